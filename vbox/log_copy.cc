// SPDX-License-Identifier: Apache-2.0
// The appending copy of a VirtualBox log; see log_copy.h.
#include "vbox/log_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/filesys.h"
#include "lib/unique_fd.h"

namespace {

// The bytes before the read position compared at each look: a log rewritten in
// place with a size at least as large shows there.
const size_t COMPARED_BYTES = 64;
// The piece read and written at once.
const size_t CHUNK = 65536;

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Up to `want` bytes of `fd` at `offset`; fewer at the file's end, -1 on an error.
ssize_t read_at(int fd, char* buf, size_t want, off_t offset) {
    ssize_t n;
    do {
        n = pread(fd, buf, want, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool LOG_COPY::is_same_file_(const struct stat& st, int fd) const {
    if (!known_ || st.st_dev != dev_ || st.st_ino != ino_ || st.st_size < read_to_) return false;
    if (last_bytes_.empty()) return true;
    char buf[COMPARED_BYTES];
    const off_t at = read_to_ - static_cast<off_t>(last_bytes_.size());
    return read_at(fd, buf, last_bytes_.size(), at) == static_cast<ssize_t>(last_bytes_.size()) &&
           last_bytes_.compare(0, last_bytes_.size(), buf, last_bytes_.size()) == 0;
}

bool LOG_COPY::copy_is_as_left_(const std::string& copy) const {
    if (copy != copy_path_) return false;
    struct stat now;
    if (lstat(copy.c_str(), &now) != 0) return false;
    return now.st_ino == copy_ino_ && now.st_size == copy_size_ && same_time(now.st_mtim, copy_mtime_);
}

void LOG_COPY::remember_copy_(const std::string& copy, int out) {
    struct stat made;
    copy_path_ = copy;
    if (fstat(out, &made) != 0) {
        copy_path_.clear();
        return;
    }
    copy_ino_ = made.st_ino;
    copy_size_ = made.st_size;
    copy_mtime_ = made.st_mtim;
}

bool LOG_COPY::stream_(int fd, int out, off_t from, off_t to, off_t hand_from, const SINK& sink) {
    char buf[CHUNK];
    bool written = true;
    while (from < to) {
        const size_t want = to - from < static_cast<off_t>(CHUNK) ? static_cast<size_t>(to - from) : CHUNK;
        const ssize_t n = read_at(fd, buf, want, from);
        if (n <= 0) break;   // cut since the stat: what is there is read
        if (out >= 0 && written) {
            written = write_all(out, buf, static_cast<size_t>(n)) == 0;
            if (written) bytes_written_ += static_cast<unsigned long long>(n);
        }
        if (from + n > hand_from) {
            const off_t skip = hand_from > from ? hand_from - from : 0;
            if (sink) sink(buf + skip, static_cast<size_t>(n - skip), from + skip);
            read_to_ = from + n;
            const size_t keep = static_cast<size_t>(n) < COMPARED_BYTES ? static_cast<size_t>(n) : COMPARED_BYTES;
            last_bytes_.append(buf + n - keep, keep);
            if (last_bytes_.size() > COMPARED_BYTES) last_bytes_.erase(0, last_bytes_.size() - COMPARED_BYTES);
        }
        from += n;
    }
    return written;
}

LOG_COPY::LOOK LOG_COPY::look(const std::string& source, const std::string& copy, const SINK& sink) {
    struct stat st;
    if (stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // The log went away (the VM was removed, or its folder is elsewhere now):
        // the copy keeps what it had.
        const bool was = known_;
        known_ = false;
        return was ? LOOK::GONE : LOOK::ABSENT;
    }
    const bool quiet = known_ && st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == size_ &&
                       same_time(st.st_mtim, mtime_) &&
                       st.st_mtim.tv_sec + 1 < looked_at_.tv_sec;
    const bool copy_as_left = copy_is_as_left_(copy);
    // Unchanged for over a second before the last look (so that a change within
    // the clock's granularity would show as a newer time), and the copy as left.
    if (quiet && (copy_failed_ || copy_as_left)) return LOOK::UNCHANGED;

    UNIQUE_FD fd(open_retrying(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return known_ ? LOOK::UNCHANGED : LOOK::ABSENT;   // asked again next time
    const bool same = is_same_file_(st, fd.get());
    const bool grown = same && st.st_size > read_to_;
    LOOK result = same ? (grown ? LOOK::APPENDED : LOOK::UNCHANGED) : LOOK::NEW_FILE;
    if (!same) {
        read_to_ = 0;
        last_bytes_.clear();
        copy_failed_ = false;
    }
    clock_gettime(CLOCK_REALTIME, &looked_at_);
    known_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    size_ = st.st_size;
    mtime_ = st.st_mtim;
    if (same && !grown && (copy_failed_ || copy_as_left)) return result;

    // A fresh copy for a new file or a copy someone else changed; else the new
    // bytes are appended to the copy as it is.
    const bool fresh = !same || !copy_as_left;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (fresh ? O_TRUNC : O_APPEND);
    UNIQUE_FD out(copy_failed_ ? -1 : open_retrying(copy.c_str(), flags, 0644));
    bool written = out.get() >= 0;
    const off_t old_end = read_to_;
    if (written && fresh && same) written = stream_(fd.get(), out.get(), 0, old_end, old_end, SINK());
    written = stream_(fd.get(), written ? out.get() : -1, old_end, st.st_size, old_end, sink) && written;
    if (written) {
        remember_copy_(copy, out.get());
    } else if (!copy_failed_) {
        copy_failed_ = true;   // tried again when the log is replaced
        copy_path_.clear();
    }
    return result;
}
