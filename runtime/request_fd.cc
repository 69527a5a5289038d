// SPDX-License-Identifier: Apache-2.0
// The request descriptor: an eventfd on Linux, a pipe elsewhere; see request_fd.h.
#include "runtime/request_fd.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Both ends are the same eventfd on Linux. Set once on the main thread before the
// timer thread exists, and never closed: the process ends with them.
std::atomic<int> read_fd{-1};
std::atomic<int> write_fd{-1};

#ifndef __linux__
bool set_flags(int fd) {
    return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 &&
           fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}
#endif

// Both ends, non-blocking and close-on-exec (a VBoxManage server started by the
// wrapper must not hold them); false with errno set when none could be made.
bool make_descriptor(int& r, int& w) {
#ifdef __linux__
    r = w = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return r >= 0;
#else
    int fds[2];
    if (pipe(fds) != 0) return false;
    if (!set_flags(fds[0]) || !set_flags(fds[1])) {
        int saved = errno;
        close(fds[0]);
        close(fds[1]);
        errno = saved;
        return false;
    }
    r = fds[0];
    w = fds[1];
    return true;
#endif
}

}  // namespace

REQUEST_FLAGS read_request_flags() {
    REQUEST_FLAGS f;
    f.no_heartbeat = gavra_status.no_heartbeat;
    f.suspended = gavra_status.suspended;
    f.quit_request = gavra_status.quit_request;
    f.reread_requested = gavra_status.reread_requested;
    f.abort_request = gavra_status.abort_request;
    f.network_suspended = gavra_status.network_suspended;
    return f;
}

void open_request_fd() {
    char buf[256];
    if (read_fd.load(std::memory_order_acquire) >= 0) return;
    int r = -1, w = -1;
    if (!make_descriptor(r, w)) {
        // Nothing is lost but the prompt wake-up: the waiting side then looks at
        // the flags on a schedule of its own.
        fprintf(stderr, "%s Can't make the request descriptor (%s); client requests are looked for on a timer instead.\n",
                gavra_msg_prefix(buf, sizeof(buf)), strerror(errno));
        return;
    }
    write_fd.store(w, std::memory_order_release);
    read_fd.store(r, std::memory_order_release);
}

void signal_request_change() {
    int fd = write_fd.load(std::memory_order_acquire);
    if (fd < 0) return;
#ifdef __linux__
    const uint64_t one = 1;
    const void* data = &one;
    const size_t size = sizeof(one);
#else
    const char one = 1;
    const void* data = &one;
    const size_t size = sizeof(one);
#endif
    // A full counter or pipe is readable already: nothing is lost by EAGAIN.
    while (write(fd, data, size) < 0 && errno == EINTR) {
    }
}

int gavra_request_fd() { return read_fd.load(std::memory_order_acquire); }

void gavra_clear_request_fd() {
    int fd = read_fd.load(std::memory_order_acquire);
    if (fd < 0) return;
    char buf[64];   // an eventfd gives its whole count in 8 bytes; a pipe may hold more
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;   // empty (EAGAIN), or nothing more to read
    }
}
