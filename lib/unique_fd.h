// SPDX-License-Identifier: Apache-2.0
// Owners for a file descriptor and a FILE*: they release quietly when they go out
// of scope, so an early return leaks nothing. On a write path, close explicitly
// and check the result instead, because a failed close can mean lost data.
#ifndef VELMARA_LIB_UNIQUE_FD_H_
#define VELMARA_LIB_UNIQUE_FD_H_

#include <unistd.h>

#include <cstdio>
#include <memory>

class UNIQUE_FD {
  public:
    explicit UNIQUE_FD(int fd = -1) : fd_(fd) {}
    UNIQUE_FD(UNIQUE_FD&& o) noexcept : fd_(o.release()) {}
    UNIQUE_FD& operator=(UNIQUE_FD&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UNIQUE_FD(const UNIQUE_FD&) = delete;
    UNIQUE_FD& operator=(const UNIQUE_FD&) = delete;
    ~UNIQUE_FD() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Never retried: on Linux the descriptor is gone even when close() fails.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// UNIQUE_FILE f(gavra_fopen(path, "r"), fclose);
using UNIQUE_FILE = std::unique_ptr<FILE, int (*)(FILE*)>;

#endif  // VELMARA_LIB_UNIQUE_FD_H_
