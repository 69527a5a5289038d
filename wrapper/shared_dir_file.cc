// SPDX-License-Identifier: Apache-2.0
// Reading, copying and deleting the guest's files without following links.
#include "wrapper/shared_dir_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/unique_fd.h"
#include "lib/vboxlog.h"

namespace {

const char SHARED_DIR[] = "shared/";

bool is_plain_name(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos;
}

// Once per name for the life of the process: the loop checks every second, and a
// planted link would otherwise fill the log.
void log_not_regular(const std::string& name) {
    static std::set<std::string> logged;
    if (!logged.insert(name).second) return;
    vboxlog_msg("WARNING: Ignoring %s: not a regular file.", shared_path(name).c_str());
}

// lstat: 1 regular file, 0 missing, -1 something else (logged).
int regular_file_state(const std::string& name) {
    struct stat st;
    if (lstat(shared_path(name).c_str(), &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return 1;
    log_not_regular(name);
    return -1;
}

// O_NONBLOCK so that a FIFO swapped in after the lstat cannot block the open;
// O_NOFOLLOW so that a link swapped in fails instead of being followed.
int open_regular(const std::string& name, UNIQUE_FD& fd, off_t& size) {
    int raw;
    do {
        raw = open(shared_path(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        if (errno == ELOOP) log_not_regular(name);
        return ERR_NOT_FOUND;
    }
    fd.reset(raw);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return ERR_READ;
    if (!S_ISREG(st.st_mode)) {
        log_not_regular(name);
        return ERR_NOT_FOUND;
    }
    size = st.st_size;
    return 0;
}

// Up to `want` bytes appended to text; 0 at the end of the file or ERR_READ.
int read_some(int fd, std::string& text, size_t want) {
    char buf[8192];
    while (want > 0) {
        ssize_t n = read(fd, buf, want < sizeof(buf) ? want : sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ERR_READ;
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        want -= static_cast<size_t>(n);
    }
    return 0;
}

// Copies what `from` holds to `to_fd`: at most max_bytes, ERR_FILE_TOO_BIG when
// there is more (the guest may still be writing, whatever fstat said).
int copy_bounded(int from, int to_fd, size_t max_bytes) {
    char buf[65536];
    size_t copied = 0;
    for (;;) {
        ssize_t n = read(from, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ERR_READ;
        if (n == 0) return 0;
        copied += static_cast<size_t>(n);
        if (copied > max_bytes) return ERR_FILE_TOO_BIG;
        int retval = write_all(to_fd, buf, static_cast<size_t>(n));
        if (retval) return retval;
    }
}

// A new file at `path` for writing, replacing one left by an earlier copy that was
// cut short; a link at that name is not followed. The descriptor, or -1.
int create_for_copy(const std::string& path) {
    unlink(path.c_str());
    int fd;
    do {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::string shared_path(const std::string& name) { return SHARED_DIR + name; }

bool shared_file_exists(const std::string& name) {
    return is_plain_name(name) && regular_file_state(name) == 1;
}

int read_shared_file(const std::string& name, std::string& text, size_t max_bytes, bool tail,
                     bool* cut_short) {
    text.clear();
    if (cut_short) *cut_short = false;
    if (!is_plain_name(name)) return ERR_NOT_FOUND;
    UNIQUE_FD fd;
    off_t size = 0;
    int retval = open_regular(name, fd, size);
    if (retval) return retval;
    if (tail && size > static_cast<off_t>(max_bytes)) {
        if (lseek(fd.get(), size - static_cast<off_t>(max_bytes), SEEK_SET) < 0) return ERR_READ;
        if (cut_short) *cut_short = true;
    }
    retval = read_some(fd.get(), text, max_bytes);
    if (retval) {
        text.clear();
        return retval;
    }
    if (!tail && cut_short && text.size() == max_bytes) {
        // The size from fstat may be stale while the guest writes: ask the file.
        std::string probe;
        if (read_some(fd.get(), probe, 1) == 0 && !probe.empty()) *cut_short = true;
    }
    return 0;
}

int copy_shared_file(const std::string& name, const std::string& to, size_t max_bytes) {
    if (!is_plain_name(name)) return ERR_NOT_FOUND;
    UNIQUE_FD from;
    off_t size = 0;
    int retval = open_regular(name, from, size);
    if (retval) return retval;
    if (static_cast<uintmax_t>(size) > max_bytes) return ERR_FILE_TOO_BIG;

    const std::string tmp = to + ".tmp";
    UNIQUE_FD out(create_for_copy(tmp));
    if (!out.valid()) return ERR_OPEN;
    retval = copy_bounded(from.get(), out.get(), max_bytes);
    if (!retval && fsync(out.get()) != 0) retval = ERR_FSYNC;
    int saved = errno;
    if (close(out.release()) != 0 && !retval) {
        retval = ERR_WRITE;
        saved = errno;
    }
    if (!retval && rename(tmp.c_str(), to.c_str()) != 0) {
        retval = ERR_RENAME;
        saved = errno;
    }
    if (retval) {
        unlink(tmp.c_str());
        errno = saved;
        return retval;
    }
    sync_parent_directory(to.c_str());
    return 0;
}

int delete_shared_file(const std::string& name) {
    if (!is_plain_name(name) || regular_file_state(name) != 1) return 0;
    return gavra_delete_file(shared_path(name).c_str());
}
