// SPDX-License-Identifier: Apache-2.0
// Standard-error redirection into the slot's log and the fatal-signal handlers.
#include "lib/diagnostics.h"

#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/filesys.h"

namespace {

constexpr size_t PATH_BYTES = 1024;
constexpr int MAX_FRAMES = 64;

bool diagnostics_initialized = false;
int flags = 0;
char stdout_log[PATH_BYTES];
char stdout_archive[PATH_BYTES];
char stderr_log[PATH_BYTES];
char stderr_archive[PATH_BYTES];
FILE* stderr_file = nullptr;
FILE* stdout_file = nullptr;
bool aborted_via_gui = false;
const int signal_exit_code = DIAG_SIGNAL_EXIT_CODE;

// Set when standard error itself is a pipe without a reader. Writing to it again
// from the SIGPIPE handler would raise SIGPIPE again as soon as the handler
// returned, and the program would do nothing else for ever.
volatile sig_atomic_t stderr_broken = 0;

// Signal-safe output: write(2) only, no stdio, no allocation.
void write_stderr(const char* text) {
    if (stderr_broken) return;
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, text, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) stderr_broken = 1;
            return;
        }
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// Decimal text of a non-negative number into `buf` (at least 12 bytes).
const char* format_count(int n, char* buf) {
    char* p = buf + 11;
    *p = '\0';
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0 && p > buf);
    return p;
}

// The crashing thread's stack with the names the dynamic symbol table knows
// (addresses and offsets otherwise, for addr2line). backtrace_symbols_fd writes
// straight to the descriptor without allocating.
void print_backtrace() {
    void* frames[MAX_FRAMES];
    int n = backtrace(frames, MAX_FRAMES);
    char count[12];
    write_stderr("Stack trace (");
    write_stderr(format_count(n, count));
    write_stderr(" frames):\n");
    if (!stderr_broken) backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

const char* signal_line(int sig) {
    switch (sig) {
    case SIGILL: return "SIGILL: illegal instruction\n";
    case SIGABRT: return "SIGABRT: abort called\n";
    case SIGBUS: return "SIGBUS: bus error\n";
    case SIGSEGV: return "SIGSEGV: segmentation violation\n";
    case SIGSYS: return "SIGSYS: system call given invalid argument\n";
    case SIGPIPE: return "SIGPIPE: write on a pipe with no reader\n";
    default: return nullptr;
    }
}

bool contradictory(int f) {
    return ((f & DIAG_REDIRECT_STDERR) && (f & DIAG_REDIRECT_STDERR_OVERWRITE)) ||
           ((f & DIAG_REDIRECT_STDOUT) && (f & DIAG_REDIRECT_STDOUT_OVERWRITE));
}

// "<dir>/<name><ext>" or "<name><ext>", cut to fit like every path here.
void make_path(char* out, const char* dir, const char* name, const char* ext) {
    int n = dir ? snprintf(out, PATH_BYTES, "%s/%s%s", dir, name, ext)
                : snprintf(out, PATH_BYTES, "%s%s", name, ext);
    if (n < 0) out[0] = '\0';
}

void build_paths(const char* stdout_name, const char* stderr_name) {
    char dir[PATH_BYTES];
    const char* in_dir = nullptr;
    if (flags & DIAG_PER_USER_LOG_FILES) {
        const char* home = getenv("HOME");
        int n = snprintf(dir, PATH_BYTES, "%s/Library/Application Support/Gavra", home ? home : "");
        if (n < 0) dir[0] = '\0';
        if (!is_dir(dir)) gavra_mkdir(dir);
        in_dir = dir;
    }
    make_path(stdout_log, in_dir, stdout_name, ".txt");
    make_path(stdout_archive, in_dir, stdout_name, ".old");
    make_path(stderr_log, in_dir, stderr_name, ".txt");
    make_path(stderr_archive, in_dir, stderr_name, ".old");
}

// Redirects one standard stream; an unbuffered stream stays unbuffered so that
// every message reaches the file at once.
int redirect(const char* path, const char* mode, FILE* stream, bool unbuffered, FILE*& out) {
    out = freopen(path, mode, stream);
    if (!out) return ERR_FOPEN;
    if (unbuffered) setbuf(out, nullptr);
    return 0;
}

}  // namespace

int gavra_init_diagnostics(int f) {
    return diagnostics_init(f | DIAG_RESERVED_0X1000, "stdout", "stderr");
}

int diagnostics_init(int f, const char* stdout_name, const char* stderr_name) {
    if (diagnostics_initialized) return ERR_INVALID_PARAM;
    diagnostics_initialized = true;
    flags = f;
    stdout_log[0] = stdout_archive[0] = stderr_log[0] = stderr_archive[0] = '\0';
    if (contradictory(flags) || !stdout_name || !stderr_name) return ERR_INVALID_PARAM;

    build_paths(stdout_name, stderr_name);
    if (flags & DIAG_ARCHIVE_STDERR) gavra_copy(stderr_log, stderr_archive);
    if (flags & DIAG_ARCHIVE_STDOUT) gavra_copy(stdout_log, stdout_archive);

    int retval = 0;
    if (flags & DIAG_REDIRECT_STDERR) {
        retval = redirect(stderr_log, "a", stderr, true, stderr_file);
    } else if (flags & DIAG_REDIRECT_STDERR_OVERWRITE) {
        retval = redirect(stderr_log, "w", stderr, true, stderr_file);
    }
    if (retval) return retval;
    if (flags & DIAG_REDIRECT_STDOUT) {
        retval = redirect(stdout_log, "a", stdout, false, stdout_file);
    } else if (flags & DIAG_REDIRECT_STDOUT_OVERWRITE) {
        retval = redirect(stdout_log, "w", stdout, false, stdout_file);
    }
    if (retval) return retval;

    gavra_install_signal_handlers();
    return 0;
}

bool diagnostics_is_initialized() { return diagnostics_initialized; }

int gavra_finish_diag() {
    diagnostics_initialized = false;
    return 0;
}

int diagnostics_set_aborted_via_gui() {
    aborted_via_gui = true;
    return 0;
}

int gavra_install_signal_handlers() {
    // The first backtrace() loads the unwinder, which allocates; do it now so that
    // the handler does not have to.
    void* warm_up[1];
    backtrace(warm_up, 1);

    const int signals[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};
    for (int sig : signals) gavra_set_signal_handler(sig, gavra_catch_signal);
    return 0;
}

void gavra_set_signal_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) return;
    if (sa.sa_handler == SIG_IGN) return;
    sa.sa_handler = handler;
    // The handler takes one argument; a three-argument action's flag must go.
    sa.sa_flags &= ~SA_SIGINFO;
    sigaction(sig, &sa, nullptr);
}

void gavra_catch_signal(int sig) {
    int saved_errno = errno;
    const char* line = signal_line(sig);
    if (line) {
        write_stderr(line);
    } else {
        char number[12];
        write_stderr("caught signal ");
        write_stderr(format_count(sig, number));
        write_stderr("\n");
    }
    if (sig == SIGPIPE) {
        // The interrupted write reports EPIPE to its caller, who deals with it.
        errno = saved_errno;
        return;
    }
    print_backtrace();
    write_stderr("\nExiting...\n");
    _exit(signal_exit_code);
}

void gavra_info(const char* message) { (void)message; }
