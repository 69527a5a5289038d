// SPDX-License-Identifier: Apache-2.0
// A read-write stream over a file descriptor that the floppy channel keeps for its
// image: opened close-on-exec (VBoxManage's servers must not inherit it), new
// files with mode 0660, reads and writes at the seek position, retried on EINTR.
#ifndef VELMARA_FLOPPYIO_IMAGE_STREAM_H_
#define VELMARA_FLOPPYIO_IMAGE_STREAM_H_

#include <sys/types.h>

#include <iostream>
#include <streambuf>

namespace FloppyIONS {

// Unbuffered: every read and write goes straight to the file, so the peer sees a
// written byte at once. One position serves both reading and writing.
class IMAGE_STREAMBUF : public std::streambuf {
  public:
    IMAGE_STREAMBUF() = default;
    ~IMAGE_STREAMBUF() override;
    IMAGE_STREAMBUF(const IMAGE_STREAMBUF&) = delete;
    IMAGE_STREAMBUF& operator=(const IMAGE_STREAMBUF&) = delete;

    // Opens `path` for reading and writing; with `truncate` also creating and
    // emptying it. Returns false when the file cannot be opened.
    bool open(const char* path, bool truncate);
    bool is_open() const { return fd_ >= 0; }
    void close();

  protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
    std::streamsize xsgetn(char* s, std::streamsize n) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type underflow() override;
    int_type uflow() override;
    int_type overflow(int_type c) override;
    int sync() override;

  private:
    int fd_ = -1;
    off_t pos_ = 0;
};

class IMAGE_STREAM : public std::iostream {
  public:
    IMAGE_STREAM() : std::iostream(nullptr) { rdbuf(&buf_); }
    bool open(const char* path, bool truncate) { return buf_.open(path, truncate); }
    bool is_open() const { return buf_.is_open(); }

  private:
    IMAGE_STREAMBUF buf_;
};

}  // namespace FloppyIONS

#endif  // VELMARA_FLOPPYIO_IMAGE_STREAM_H_
