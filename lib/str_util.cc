// SPDX-License-Identifier: Apache-2.0
// String helpers and the one table of result-code texts.
#include "lib/str_util.h"

#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/error_numbers.h"

namespace {

// HTTP status codes share the table with our own result codes.
constexpr int HTTP_STATUS_NOT_FOUND = 404;
constexpr int HTTP_STATUS_PROXY_AUTH_REQ = 407;
constexpr int HTTP_STATUS_RANGE_REQUEST_ERROR = 416;
constexpr int HTTP_STATUS_EXPECTATION_FAILED = 417;
constexpr int HTTP_STATUS_INTERNAL_SERVER_ERROR = 500;
constexpr int HTTP_STATUS_NOT_IMPLEMENTED = 501;
constexpr int HTTP_STATUS_BAD_GATEWAY = 502;
constexpr int HTTP_STATUS_SERVICE_UNAVAILABLE = 503;
constexpr int HTTP_STATUS_GATEWAY_TIMEOUT = 504;

// The text points at a string literal, which lives as long as the program, so gavraerror can hand
// the pointer out without copying it.
struct ERROR_TEXT {
    int code;
    const char* text;
};

// The texts are kept exactly as the client and the project's tools know them,
// spelling slips included.
const ERROR_TEXT error_texts[] = {
    {GAVRA_SUCCESS, "Success"},
    {HTTP_STATUS_NOT_FOUND, "HTTP file not found"},
    {HTTP_STATUS_PROXY_AUTH_REQ, "HTTP proxy authentication failure"},
    {HTTP_STATUS_RANGE_REQUEST_ERROR, "HTTP range request error"},
    {HTTP_STATUS_EXPECTATION_FAILED, "HTTP expectation failed"},
    {HTTP_STATUS_INTERNAL_SERVER_ERROR, "HTTP internal server error"},
    {HTTP_STATUS_NOT_IMPLEMENTED, "HTTP not implemented"},
    {HTTP_STATUS_BAD_GATEWAY, "HTTP bad gateway"},
    {HTTP_STATUS_SERVICE_UNAVAILABLE, "HTTP service unavailable"},
    {HTTP_STATUS_GATEWAY_TIMEOUT, "HTTP gateway timeout"},
    {ERR_SELECT, "select() failed"},
    {ERR_MALLOC, "malloc() failed"},
    {ERR_READ, "read() failed"},
    {ERR_WRITE, "write() failed"},
    {ERR_FREAD, "fread() failed"},
    {ERR_FWRITE, "fwrite() failed"},
    {ERR_IO, "system I/O error"},
    {ERR_CONNECT, "connect() failed"},
    {ERR_FOPEN, "fopen() failed"},
    {ERR_RENAME, "rename() failed"},
    {ERR_UNLINK, "unlink() failed"},
    {ERR_OPENDIR, "opendir() failed"},
    {ERR_XML_PARSE, "unexpected XML tag or syntax"},
    {ERR_GETHOSTBYNAME, "can't resolve hostname"},
    {ERR_GIVEUP_DOWNLOAD, "file download timed out"},
    {ERR_GIVEUP_UPLOAD, "file upload timed out"},
    {ERR_NULL, "unexpected null pointer"},
    {ERR_NEG, "unexpected negative value"},
    {ERR_BUFFER_OVERFLOW, "buffer overflow"},
    {ERR_MD5_FAILED, "md5 checksum failed for file"},
    {ERR_RSA_FAILED, "RSA key check failed for file"},
    {ERR_OPEN, "open() failed"},
    {ERR_DUP2, "dup() failed"},
    {ERR_NO_SIGNATURE, "no signature"},
    {ERR_THREAD, "thread failure"},
    {ERR_SIGNAL_CATCH, "caught signal"},
    {ERR_BAD_FORMAT, "bad file format"},
    {ERR_UPLOAD_TRANSIENT, "transient upload error"},
    {ERR_UPLOAD_PERMANENT, "permanent upload error"},
    {ERR_IDLE_PERIOD, "user preferences say can't start work"},
    {ERR_ALREADY_ATTACHED, "already attached to project"},
    {ERR_FILE_TOO_BIG, "file size too big"},
    {ERR_GETRUSAGE, "getrusage() failed"},
    {ERR_BENCHMARK_FAILED, "benchmark failed"},
    {ERR_BAD_HEX_FORMAT, "hex format key data bad"},
    {ERR_GETADDRINFO, "getaddrinfo() failed"},
    {ERR_DB_NOT_FOUND, "no database rows found in lookup/enumerate"},
    {ERR_DB_NOT_UNIQUE, "database lookup not unique"},
    {ERR_DB_CANT_CONNECT, "can't connect to database"},
    {ERR_GETS, "gets()/fgets() failedj"},
    {ERR_SCANF, "scanf()/fscanf() failed"},
    {ERR_READDIR, "readdir() failed"},
    {ERR_SHMGET, "shmget() failed"},
    {ERR_SHMCTL, "shmctl() failed"},
    {ERR_SHMAT, "shmat() failed"},
    {ERR_FORK, "fork() failed"},
    {ERR_EXEC, "exec() failed"},
    {ERR_NOT_EXITED, "process didn't exit"},
    {ERR_NOT_IMPLEMENTED, "system call not implemented"},
    {ERR_GETHOSTNAME, "gethostname() failed"},
    {ERR_NETOPEN, "netopen() failed"},
    {ERR_SOCKET, "socket() failed"},
    {ERR_FCNTL, "fcntl() failed"},
    {ERR_AUTHENTICATOR, "authentication error"},
    {ERR_SCHED_SHMEM, "scheduler shared memory contents bad"},
    {ERR_ASYNCSELECT, "async select() failed"},
    {ERR_BAD_RESULT_STATE, "bad result state"},
    {ERR_DB_CANT_INIT, "can't init database"},
    {ERR_NOT_UNIQUE, "state files have redundant entries"},
    {ERR_NOT_FOUND, "not found"},
    {ERR_NO_EXIT_STATUS, "no exit status in scheduler request"},
    {ERR_FILE_MISSING, "file missing"},
    {ERR_KILL, "kill() or TerminateProcess() failed"},
    {ERR_SEMGET, "semget() failed"},
    {ERR_SEMCTL, "semctl() failed"},
    {ERR_SEMOP, "semop() failed"},
    {ERR_FTOK, "ftok() failed"},
    {ERR_SOCKS_UNKNOWN_FAILURE, "SOCKS: unknown error"},
    {ERR_SOCKS_REQUEST_FAILED, "SOCKS: request failed"},
    {ERR_SOCKS_BAD_USER_PASS, "SOCKS: bad user password"},
    {ERR_SOCKS_UNKNOWN_SERVER_VERSION, "SOCKS: unknown server version"},
    {ERR_SOCKS_UNSUPPORTED, "SOCKS: unsupported"},
    {ERR_SOCKS_CANT_REACH_HOST, "SOCKS: can't reach host"},
    {ERR_SOCKS_CONN_REFUSED, "SOCKS: connection refused"},
    {ERR_TIMER_INIT, "timer init"},
    {ERR_INVALID_PARAM, "invalid parameter"},
    {ERR_SIGNAL_OP, "signal op"},
    {ERR_BIND, "bind() failed"},
    {ERR_LISTEN, "listen() failed"},
    {ERR_TIMEOUT, "timeout"},
    {ERR_PROJECT_DOWN, "project down"},
    {ERR_HTTP_TRANSIENT, "transient HTTP error"},
    {ERR_RESULT_START, "result start failed"},
    {ERR_RESULT_DOWNLOAD, "result download failed"},
    {ERR_RESULT_UPLOAD, "result upload failed"},
    {ERR_INVALID_URL, "invalid URL"},
    {ERR_MAJOR_VERSION, "bad major version"},
    {ERR_NO_OPTION, "no option"},
    {ERR_MKDIR, "mkdir() failed"},
    {ERR_INVALID_EVENT, "invalid event"},
    {ERR_ALREADY_RUNNING, "already running"},
    {ERR_NO_APP_VERSION, "no app version"},
    {ERR_WU_USER_RULE, "user already did result for this workunit"},
    {ERR_ABORTED_VIA_GUI, "result aborted via GUI"},
    {ERR_INSUFFICIENT_RESOURCE, "insufficient resources"},
    {ERR_RETRY, "retry"},
    {ERR_WRONG_SIZE, "wrong size"},
    {ERR_USER_PERMISSION, "user permission"},
    {ERR_SHMEM_NAME, "can't get shared mem segment name"},
    {ERR_NO_NETWORK_CONNECTION, "no available network connection"},
    {ERR_IN_PROGRESS, "operation in progress"},
    {ERR_BAD_EMAIL_ADDR, "bad email address"},
    {ERR_BAD_PASSWD, "bad password"},
    {ERR_ACCT_CREATION_DISABLED, "account creation disabled"},
    {ERR_ATTACH_FAIL_INIT, "Couldn't start master page download"},
    {ERR_ATTACH_FAIL_DOWNLOAD, "Couldn't download master page"},
    {ERR_ATTACH_FAIL_PARSE, "Couldn't parse master page"},
    {ERR_ATTACH_FAIL_BAD_KEY, "Invalid account key"},
    {ERR_ATTACH_FAIL_FILE_WRITE, "Couldn't write account file"},
    {ERR_FFLUSH, "fflush() failed"},
    {ERR_FSYNC, "fsync() failed"},
    {ERR_TRUNCATE, "truncate() failed"},
    {ERR_GETGRNAM, "getgrnam() failed"},
    {ERR_CHOWN, "chown() failed"},
    {ERR_HTTP_PERMANENT, "permanent HTTP error"},
    {ERR_BAD_FILENAME, "file name is empty or has '..'"},
    {ERR_TOO_MANY_EXITS, "application exited too many times"},
    {ERR_RMDIR, "rmdir() failed"},
    {ERR_SYMLINK, "symlink() failed"},
    {ERR_DB_CONN_LOST, "DB connection lost during enumeration"},
    {ERR_CRYPTO, "encryption error"},
    {ERR_ABORTED_ON_EXIT, "job was aborted on client exit"},
    {ERR_PROC_PARSE, "a /proc entry was not parsed correctly"},
    {ERR_PIPE, "pipe() failed"},
    {ERR_NEED_HTTPS, "HTTPS needed"},
};

// Compares with six fixed characters instead of asking isspace, so the locale has no say and bytes
// of 128 and more never match. Callers cast to unsigned char first.
inline bool is_ascii_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of `c` as a digit of `radix` (8, 10 or 16), or -1.
int digit_value(char c, int radix) {
    // The three tests ignore the radix, and the last line applies it: 'a' becomes 10 and is
    // refused in radix 10, '8' is refused in radix 8. A character that matches no test keeps -1,
    // which is below any radix and is returned as it is.
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    return d < radix ? d : -1;
}

// A hexadecimal digit must follow the x, so "0x" and "0xz" have no prefix and their 0 is read as a
// plain digit. The size is tested first because the three characters are then indexed directly.
bool has_hex_prefix(std::string_view digits) {
    return digits.size() >= 3 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') &&
           digit_value(digits[2], 16) >= 0;
}

// The radix of the digits that begin `digits` and the length of their prefix.
int radix_of(std::string_view digits, int base, size_t& prefix) {
    // Set before any return, so the caller can skip this many characters without asking which
    // radix was chosen.
    prefix = 0;
    // An explicit base accepts no prefix: in base 10 "0x10" is the digit 0 followed by an x that
    // is no digit.
    if (base != 0) return base;
    if (has_hex_prefix(digits)) {
        prefix = 2;
        return 16;
    }
    // The leading 0 is not counted as a prefix but stays among the digits, where it adds nothing
    // to the value: "010" is read in radix 8 and gives 8. A lone "0" falls to radix 10 with the
    // same result.
    return digits.size() >= 2 && digits[0] == '0' ? 8 : 10;
}

// Takes one sign at most. For "+-5" the rest is "-5", and its '-' then fails as a digit.
size_t sign_length(std::string_view text) {
    return !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
}

}  // namespace

// The result is good until the next call that formats a time, so a caller that needs two times at
// once must copy the first. The text for 0 is a literal and leaves the buffer alone.
const char* time_to_string(double t) {
    static char buf[100];
    if (t == 0) return "---";
    time_t x = static_cast<time_t>(t);
    struct tm tm;
    // localtime_r gives null for a year that does not fit, and the || then keeps strftime from
    // reading an unset tm. When strftime returns 0 the buffer's content is unspecified, so both
    // failures end in an empty string.
    if (!localtime_r(&x, &tm) || strftime(buf, 99, "%d-%b-%Y %H:%M:%S", &tm) == 0) buf[0] = 0;
    return buf;
}

// Scans the table from the top, so the first row with the code wins. Table texts stay valid for
// good, but a numbered text shares one static buffer and lasts only until the next unknown code is
// asked for.
const char* gavraerror(int code) {
    static char buf[64];
    for (const auto& e : error_texts) {
        if (e.code == code) return e.text;
    }
    snprintf(buf, sizeof(buf), "Error %d", code);
    return buf;
}

// Works in place on a writable, terminated string. First the bounds are narrowed, then the kept
// part is moved: for "  a b\n" start becomes 2 and n goes from 6 to 5, so 3 characters move to the
// front and s[3] is set to 0. An all-blank text ends with start equal to n and becomes empty.
void strip_whitespace(char* s) {
    size_t n = strlen(s);
    size_t start = 0;
    while (start < n && is_ascii_space(static_cast<unsigned char>(s[start]))) start++;
    while (n > start && is_ascii_space(static_cast<unsigned char>(s[n - 1]))) n--;
    // Source and target overlap whenever the kept part is longer than the blanks before it, which
    // memmove allows and memcpy does not.
    if (start) memmove(s, s + start, n - start);
    s[n - start] = 0;
}

// Goes by size() and not by a terminator, so a NUL inside the string is kept like any other
// character. For an all-blank string start equals the size, which substr accepts and answers with
// an empty string.
void strip_whitespace(std::string& s) {
    size_t n = s.size();
    size_t start = 0;
    while (start < n && is_ascii_space(static_cast<unsigned char>(s[start]))) start++;
    while (n > start && is_ascii_space(static_cast<unsigned char>(s[n - 1]))) n--;
    s = s.substr(start, n - start);
}

// Each byte is read before the copy can overwrite it, as long as dst is not behind src. With dst
// inside the source text the terminator would be overwritten before it is reached. strcpy itself
// promises nothing for overlapping buffers.
void strcpy_overlap(char* dst, const char* src) {
    while ((*dst++ = *src++) != 0) {
    }
}

INT_TEXT read_int(std::string_view text, int lo, int hi, int& value, int base) {
    const size_t sign = sign_length(text);
    std::string_view digits = text.substr(sign);
    size_t prefix = 0;
    const int radix = radix_of(digits, base, prefix);
    digits.remove_prefix(prefix);
    // Catches "" and a lone sign. A bare "0x" in base 0 does not end here: it has no prefix, so
    // the loop refuses its x.
    if (digits.empty()) return INT_TEXT_NOT_A_NUMBER;
    // Anything beyond this is beyond every int bound; growing no further keeps the
    // sum from overflowing however many digits follow.
    const long long beyond = static_cast<long long>(UINT_MAX) + 1;
    long long magnitude = 0;
    for (char c : digits) {
        int d = digit_value(c, radix);
        if (d < 0) return INT_TEXT_NOT_A_NUMBER;
        // Before the step magnitude is at most 4294967295, so even radix 16 brings it no higher
        // than 68719476735. The loop still visits the remaining characters after growth stops, so
        // a bad one behind a very long run of digits makes the text not a number instead of a
        // clamped one.
        if (magnitude < beyond) magnitude = magnitude * radix + d;
    }
    // The sign is applied in long long, because the magnitude of INT_MIN, 2147483648, does not fit
    // an int.
    const long long number = sign && text[0] == '-' ? -magnitude : magnitude;
    // Expects lo <= hi. With bounds 1 and 100, "-3" gives 1 and "101" gives 100; whatever passes
    // both tests fits an int, so the cast below loses nothing.
    if (number < lo) {
        value = lo;
        return INT_TEXT_CLAMPED;
    }
    if (number > hi) {
        value = hi;
        return INT_TEXT_CLAMPED;
    }
    value = static_cast<int>(number);
    return INT_TEXT_NUMBER;
}

// Returns a view into the caller's characters, valid only as long as they are. It checks no range:
// a run of twenty digits comes back whole, and read_int with the same base then clamps it.
std::string_view leading_number(std::string_view text, int base) {
    size_t start = 0;
    while (start < text.size() && is_ascii_space(static_cast<unsigned char>(text[start]))) start++;
    std::string_view rest = text.substr(start);
    const size_t sign = sign_length(rest);
    size_t prefix = 0;
    const int radix = radix_of(rest.substr(sign), base, prefix);
    // The scan starts behind the sign and prefix, but both stay in the result so that read_int can
    // interpret them again: "-0x1fz" in base 0 gives "-0x1f".
    size_t end = sign + prefix;
    while (end < rest.size() && digit_value(rest[end], radix) >= 0) end++;
    // A sign without a digit counts as no number, so it is dropped too. The empty view still
    // points into the text.
    if (end == sign + prefix) return text.substr(start, 0);
    return rest.substr(0, end);
}

int clamp_to_int(double v, int if_nan) {
    // NaN has to go first: it compares false with both bounds and would reach the cast, which is
    // undefined for it.
    if (std::isnan(v)) return if_nan;
    // The bounds are tested before the cast because converting a double outside int's range is
    // undefined. Both bounds are exact as doubles, and infinities stop here as well.
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

bool contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char small[512];
    int n = vsnprintf(small, sizeof(small), fmt, ap);
    va_end(ap);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
    // "%f" of a huge double runs to hundreds of digits.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(&big[0], big.size(), fmt, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    return big;
}
