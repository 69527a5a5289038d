// SPDX-License-Identifier: Apache-2.0
// Text, time and file helpers of the VBoxManage simulator.
#include "sim/vbox/sim_text.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <random>

namespace vboxsim {

// Turns values into the simulator's text forms and moves whole texts between memory and files.
// Records go through join_fields, which escapes each field before putting tabs between them;
// split_fields cuts at the tabs first and unescapes afterwards, so the two must change together.
// File writes share one loop that carries on after short writes and signals, and a replaced file
// appears under its name only once complete. Most file helpers report failure through their result
// and do not throw.
std::string escape_field(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // The backslash is escaped too, so a tab (written as \t) stays distinct from a backslash
        // followed by the letter t (written as \\t).
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string unescape_field(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            out += n == 't' ? '\t' : n == 'n' ? '\n' : n;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t tab = line.find('\t', start);
        // Cutting before unescaping is sound because join_fields leaves no raw tab inside a field.
        // An empty line gives one empty field, and a trailing tab gives an empty last field.
        out.push_back(unescape_field(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return out;
}

std::string join_fields(const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += '\t';
        out += escape_field(fields[i]);
    }
    return out;
}

std::string quote_arg(const std::string& arg) {
    // An empty argument needs the quotes, or it would vanish between the blanks of the record
    // line.
    if (!arg.empty() && arg.find_first_of(" \t\"\\") == std::string::npos) return arg;
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string join_args(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        out += quote_arg(args[i]);
    }
    return out;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    // compare() clips the range to the length of s, so a text shorter than the prefix is simply
    // unequal.
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string to_lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool parse_int(const std::string& s, long long& value) {
    if (s.empty()) return false;
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // error must be wiped first. The caller's value is written only when the whole text was taken:
    // "12x" stops at the x and leaves it untouched.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    value = v;
    return true;
}

std::string new_uuid() {
    // Seeded on the first call and kept for the life of the process; pid and time are mixed in, so
    // the seed does not rest on random_device alone.
    static std::mt19937_64 gen(std::random_device{}() ^ (static_cast<unsigned long long>(getpid()) << 32) ^
                               static_cast<unsigned long long>(now_seconds() * 1e6));
    unsigned char b[16];
    for (int i = 0; i < 16; i += 8) {
        unsigned long long r = gen();
        memcpy(b + i, &r, 8);
    }
    // Sets the version digit to 4 and the two variant bits to binary 10, so the third group starts
    // with 4 and the fourth with 8, 9, a or b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[37];
    snprintf(out, sizeof(out), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
             b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

double now_seconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

std::string iso_time(double t) {
    time_t secs = static_cast<time_t>(t);
    struct tm tm;
    gmtime_r(&secs, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    char out[96];
    snprintf(out, sizeof(out), "%s.%09ldZ", buf, static_cast<long>((t - static_cast<double>(secs)) * 1e9));
    return out;
}

std::string log_stamp(double elapsed) {
    if (elapsed < 0) elapsed = 0;
    // Works in whole microseconds so that the parts cannot round apart: 3661.5 s is 3661500000 us
    // and gives 01:01:01.500000. Hours are not wrapped at 24.
    long long us = static_cast<long long>(elapsed * 1e6);
    char out[48];
    snprintf(out, sizeof(out), "%02lld:%02lld:%02lld.%06lld", us / 3600000000LL, (us / 60000000LL) % 60,
             (us / 1000000LL) % 60, us % 1000000LL);
    return out;
}

std::string absolute_path(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd))) full = std::string(cwd) + "/" + path;
    }
    // Purely textual: "." and ".." are folded without looking at the disk, so the path need not
    // exist and symbolic links are not resolved.
    return std::filesystem::path(full).lexically_normal().string();
}

std::string dir_name(const std::string& path) {
    size_t slash = path.rfind('/');
    // "a" gives ".", "/a" gives "/" and "/a/b" gives "/a".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool read_file(const std::string& path, std::string& text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // When the file cannot be opened, the caller's text keeps its old content.
    if (fd < 0) return false;
    text.clear();
    char buf[65536];
    while (true) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

static bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool write_file_atomic(const std::string& path, const std::string& text) {
    // The temporary file lies in the same directory because rename replaces a file atomically only
    // within one file system. The pid keeps two processes writing the same path from sharing a
    // temporary file.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, text);
    // Some write errors are reported only by close, so its failure also stops the rename and
    // leaves the old file in place.
    if (close(fd) != 0) ok = false;
    // No fsync: the state must survive a killed invocation, not a lost machine.
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

bool append_file(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, text);
    close(fd);
    return ok;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool make_dirs(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // Judged by whether the path exists afterwards, so a directory that was already there counts
    // as success.
    return file_exists(path);
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bool copy_tree(const std::string& src, const std::string& dst) {
    remove_tree(dst);
    std::error_code ec;
    std::filesystem::create_directories(dir_name(dst), ec);
    // A missing source counts as an empty tree: dst becomes an empty directory and the call
    // succeeds.
    if (!file_exists(src)) {
        std::filesystem::create_directories(dst, ec);
        return !ec;
    }
    std::filesystem::copy(src, dst,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                          ec);
    return !ec;
}

void sleep_seconds(double seconds) {
    if (seconds <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // An interrupted nanosleep stores the time left in ts, so the next round sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t c = text.find(',', start);
        // Nothing is unescaped here: "a,,b" gives three parts, the middle one empty, and an empty
        // text gives one empty part.
        fields.push_back(text.substr(start, c == std::string::npos ? std::string::npos : c - start));
        if (c == std::string::npos) break;
        start = c + 1;
    }
    return fields;
}

}  // namespace vboxsim
