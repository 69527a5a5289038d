// SPDX-License-Identifier: Apache-2.0
// Wall-clock time, sleeping, whole-file reading and process existence/killing.
#include "lib/util.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "lib/error_numbers.h"

double dtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

void gavra_sleep(double seconds) {
    if (!(seconds > 0)) return;
    // May end up to 10 ms early, so that a caller pacing itself once a second
    // never oversleeps a whole tick. Signals cut sleep() short; the loop then
    // sleeps what is left toward the same end time.
    double end_time = dtime() + seconds - 0.01;
    double left = seconds;
    while (left > 0) {
        if (left >= 1) {
            double whole = std::floor(left);
            sleep(whole > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(whole));
        } else {
            usleep(static_cast<useconds_t>(static_cast<long>(left * 1000000) % 1000000));
        }
        left = end_time - dtime();
    }
}

int read_file_malloc(const char* path, char*& buf, size_t max_len, bool tail) {
    // A stat of its own rather than filesys's file_size: lib/filesys.cc builds
    // on this file, not the other way round.
    struct stat st;
    if (stat(path, &st) != 0) return ERR_NOT_FOUND;
    const double size_bytes = static_cast<double>(st.st_size);
    FILE* f = fopen(path, "rbe");
    if (!f) return ERR_FOPEN;

    size_t size = static_cast<size_t>(size_bytes);
    if (max_len && max_len < size) {
        if (tail) fseeko(f, static_cast<off_t>(size - max_len), SEEK_SET);
        size = max_len;
    }
    char* p = static_cast<char*>(malloc(size + 1));
    if (!p) {
        fclose(f);
        return ERR_MALLOC;
    }
    size_t n = 0;
    while (n < size) {
        size_t got = fread(p + n, 1, size - n, f);
        n += got;
        if (got == 0) {
            // The interval timer can interrupt a read; anything else ends it.
            if (ferror(f) && errno == EINTR) {
                clearerr(f);
                continue;
            }
            break;
        }
    }
    p[n] = 0;
    fclose(f);
    buf = p;
    return 0;
}

int read_file_string(const char* path, std::string& s, size_t max_len, bool tail) {
    s.clear();
    char* buf;
    int retval = read_file_malloc(path, buf, max_len, tail);
    if (retval) return retval;
    s = buf;
    free(buf);
    return 0;
}

int kill_program(int pid) {
    // kill() with 0 or a negative id would hit a whole process group or every
    // process we may signal.
    if (pid <= 0) return ERR_KILL;
    if (kill(pid, SIGKILL)) return ERR_KILL;
    return 0;
}

bool process_exists(int pid) {
    if (pid <= 0) return false;
    if (kill(pid, 0) == 0) return true;
    // EPERM: it exists but belongs to someone else.
    return errno != ESRCH;
}

bool gavra_is_finite(double x) { return std::isfinite(x); }
