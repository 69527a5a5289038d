// SPDX-License-Identifier: Apache-2.0
// LOG_COPY: what a copy of a VirtualBox log in the slot directory was last made
// from, and what the copy looked like just after, so that an unchanged log is not
// copied again. The controller keeps one per copy (vbox/vbox_logs.cc).
#ifndef VELMARA_VBOX_VBOX_LOG_COPY_H_
#define VELMARA_VBOX_VBOX_LOG_COPY_H_

#include <sys/types.h>
#include <time.h>

struct LOG_COPY {
    dev_t source_dev;
    ino_t source_ino;
    off_t source_size;
    struct timespec source_mtime;
    struct timespec copied_at;
    ino_t copy_ino;
    off_t copy_size;
    struct timespec copy_mtime;
};

#endif  // VELMARA_VBOX_VBOX_LOG_COPY_H_
