// SPDX-License-Identifier: Apache-2.0
// The wrapper log line format.
#include "lib/vboxlog.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

// Builds one line on stderr in three steps: local time and process id, the formatted message, then
// the newline. A format of "x=%d" with 7 returns 3.
int vboxlog_msg(const char* format, ...) {
    if (!format) return 0;
    char stamp[256];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, 255, "%Y-%m-%d %H:%M:%S", &local);
    fprintf(stderr, "%s (%d): ", stamp, static_cast<int>(getpid()));
    va_list args;
    va_start(args, format);
    int n = vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    return n;
}
