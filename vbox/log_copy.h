// SPDX-License-Identifier: Apache-2.0
// LOG_COPY: keeps a copy of one of VirtualBox's logs in the slot directory, so
// that the log stays with the task, by appending what the log gained since the
// last look: a log that grows by N bytes costs N bytes read and written, not its
// whole size. Each look is one stat of the log and one of the copy; the log is
// opened only when it changed. A log replaced by a new file (VirtualBox renames
// the old one at each power-up), rewritten in place or cut shorter starts the copy
// afresh; a copy that someone else touched or removed is made again whole. The
// bytes read are handed to the caller as they come. Main thread only.
#ifndef VELMARA_VBOX_LOG_COPY_H_
#define VELMARA_VBOX_LOG_COPY_H_

#include <sys/types.h>
#include <time.h>

#include <functional>
#include <string>

class LOG_COPY {
  public:
    enum class LOOK {
        ABSENT,      // no log at the path, and none at the last look
        UNCHANGED,   // as at the last look
        APPENDED,    // the same file, grown: the new bytes were handed on
        NEW_FILE,    // another file than at the last look (or the first): handed on from 0
        GONE,        // the log went away since the last look
    };
    // Bytes of the log from `offset` on, in the order of the file.
    using SINK = std::function<void(const char* data, size_t length, off_t offset)>;

    // Looks at the log at `source` and brings the copy at `copy` up to date,
    // handing each byte read beyond the last look's end to `sink` (may be empty).
    // A log that cannot be read now is looked at again next time; a copy that
    // cannot be written is left until the log is replaced (said by the return of
    // copy_failed()).
    LOOK look(const std::string& source, const std::string& copy, const SINK& sink);
    // Bytes of the current file read so far.
    off_t read_to() const { return read_to_; }
    // Bytes written into copies so far, over this object's life.
    unsigned long long bytes_written() const { return bytes_written_; }
    bool copy_failed() const { return copy_failed_; }
    // The file that the last look found at the source (set before its bytes are
    // handed on); meaningful once a look found one.
    dev_t file_dev() const { return dev_; }
    ino_t file_ino() const { return ino_; }

  private:
    bool is_same_file_(const struct stat& st, int fd) const;
    bool copy_is_as_left_(const std::string& copy) const;
    // Copies the bytes [from, to) of `fd` into the copy open as `out`, handing
    // those at or after `hand_from` to `sink`; false on a failed write.
    bool stream_(int fd, int out, off_t from, off_t to, off_t hand_from, const SINK& sink);
    void remember_copy_(const std::string& copy, int out);

    bool known_ = false;   // a file was there at the last look
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    off_t size_ = 0;
    struct timespec mtime_ = {0, 0};
    struct timespec looked_at_ = {0, 0};
    off_t read_to_ = 0;
    // The last bytes before read_to_, to tell a file rewritten in place.
    std::string last_bytes_;
    std::string copy_path_;
    ino_t copy_ino_ = 0;
    off_t copy_size_ = 0;
    struct timespec copy_mtime_ = {0, 0};
    bool copy_failed_ = false;
    unsigned long long bytes_written_ = 0;
};

// True when the two times are the same to the nanosecond.
bool same_time(const struct timespec& a, const struct timespec& b);

#endif  // VELMARA_VBOX_LOG_COPY_H_
