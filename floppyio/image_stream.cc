// SPDX-License-Identifier: Apache-2.0
// The floppy image's descriptor-backed stream.
#include "floppyio/image_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FloppyIONS {

// Connects iostream calls directly to a file through pread and pwrite, with no buffer between.
// Reads and writes advance the same pos_, so a caller must seek between writing a text and reading
// another place. Single-character calls use the same transfer loops as blocks. The object owns
// fd_, which is -1 while closed; transfers then move nothing and seeks fail.
IMAGE_STREAMBUF::~IMAGE_STREAMBUF() { close(); }

bool IMAGE_STREAMBUF::open(const char* path, bool truncate) {
    // The old descriptor goes first, so a failed open leaves the stream closed, not on the
    // previous file.
    close();
    pos_ = 0;
    int flags = O_RDWR | O_CLOEXEC;
    if (truncate) flags |= O_CREAT | O_TRUNC;
    int fd;
    do {
        fd = ::open(path, flags, 0660);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // An image that already existed keeps its mode through O_CREAT; the new
    // content may hold the account key, so take away what others could read.
    struct stat st;
    if (truncate && fstat(fd, &st) == 0 && (st.st_mode & 0007)) {
        // Clears only the bits for others: 0666 becomes 0660.
        fchmod(fd, st.st_mode & 07770);
    }
    fd_ = fd;
    return true;
}

void IMAGE_STREAMBUF::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

IMAGE_STREAMBUF::pos_type IMAGE_STREAMBUF::seekoff(off_type off, std::ios_base::seekdir dir,
                                                   std::ios_base::openmode) {
    const pos_type failed(off_type(-1));
    if (fd_ < 0) return failed;
    off_t base = 0;
    if (dir == std::ios_base::cur) {
        base = pos_;
    } else if (dir == std::ios_base::end) {
        struct stat st;
        if (fstat(fd_, &st) != 0) return failed;
        base = st.st_size;
    }
    // From the end of a 28672-byte image, an offset of -2 gives 28670. A target beyond the end is
    // accepted; reads there return nothing.
    off_t target = base + static_cast<off_t>(off);
    // A refused seek leaves pos_ where it was.
    if (target < 0) return failed;
    pos_ = target;
    return pos_type(static_cast<off_type>(pos_));
}

IMAGE_STREAMBUF::pos_type IMAGE_STREAMBUF::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

std::streamsize IMAGE_STREAMBUF::xsgetn(char* s, std::streamsize n) {
    std::streamsize done = 0;
    while (fd_ >= 0 && done < n) {
        ssize_t got = ::pread(fd_, s + done, static_cast<size_t>(n - done), pos_);
        if (got < 0 && errno == EINTR) continue;
        // Zero means end of file. Either way, the bytes already read are counted and the caller
        // sees a short result.
        if (got <= 0) break;
        done += got;
        pos_ += got;
    }
    return done;
}

std::streamsize IMAGE_STREAMBUF::xsputn(const char* s, std::streamsize n) {
    std::streamsize done = 0;
    while (fd_ >= 0 && done < n) {
        ssize_t put = ::pwrite(fd_, s + done, static_cast<size_t>(n - done), pos_);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        done += put;
        pos_ += put;
    }
    return done;
}

// No get area: underflow peeks at the byte at the position, uflow takes it.
IMAGE_STREAMBUF::int_type IMAGE_STREAMBUF::underflow() {
    char c;
    off_t at = pos_;
    if (xsgetn(&c, 1) != 1) return traits_type::eof();
    // Peeking must not consume, so the advance made by xsgetn is undone.
    pos_ = at;
    return traits_type::to_int_type(c);
}

// The inherited uflow would step through a get area, and there is none here.
IMAGE_STREAMBUF::int_type IMAGE_STREAMBUF::uflow() {
    char c;
    if (xsgetn(&c, 1) != 1) return traits_type::eof();
    // The conversion maps byte 0xFF to 255, which keeps it distinct from eof.
    return traits_type::to_int_type(c);
}

IMAGE_STREAMBUF::int_type IMAGE_STREAMBUF::overflow(int_type c) {
    // Eof means there is no character to write; not_eof reports success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

// Writes are never held back, so there is nothing to flush.
int IMAGE_STREAMBUF::sync() { return fd_ >= 0 ? 0 : -1; }

}  // namespace FloppyIONS
