// SPDX-License-Identifier: Apache-2.0
// Leaf utilities: wall-clock time and sleeping, whole-file reading, process
// existence and killing. No state between calls.
#ifndef VELMARA_LIB_UTIL_H_
#define VELMARA_LIB_UTIL_H_

#include <cstddef>
#include <string>

// Wall-clock seconds since the epoch, with microseconds.
double dtime();
// Sleeps about `seconds` (may end up to 10 ms early); <= 0 returns at once.
void gavra_sleep(double seconds);

// Reads a whole file (or its first/last max_len bytes; 0 = no limit) into a
// malloc'ed, NUL-terminated buffer that the caller frees.
// 0, ERR_NOT_FOUND, ERR_FOPEN or ERR_MALLOC.
int read_file_malloc(const char* path, char*& buf, size_t max_len = 0, bool tail = false);
int read_file_string(const char* path, std::string& s, size_t max_len = 0, bool tail = false);

// SIGKILL; 0 or ERR_KILL. Never acts on pid <= 0.
int kill_program(int pid);
// True unless kill(pid, 0) fails with ESRCH. False for pid <= 0.
bool process_exists(int pid);

bool gavra_is_finite(double x);

#endif  // VELMARA_LIB_UTIL_H_
