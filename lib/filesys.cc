// SPDX-License-Identifier: Apache-2.0
// File-system wrappers: retries, close-on-exec streams, copying and the file lock.
#include "lib/filesys.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/unique_fd.h"
#include "lib/util.h"

char gavra_failed_file[1024];

namespace {

constexpr int FOPEN_RETRIES = 5;
constexpr double DELETE_RETRY_SECONDS = 5.0;
constexpr size_t COPY_BLOCK_BYTES = 65536;

// A random fraction in [0, 1], spreading retries of processes that collide.
double random_fraction() { return rand() / 2147483647.0; }

// `mode` with glibc's 'e' added, so the descriptor is close-on-exec from the
// moment it exists (a thread that forks and execs meanwhile cannot inherit it).
void cloexec_mode(const char* mode, char* out, size_t out_size) {
    size_t n = strlen(mode);
    if (strchr(mode, 'e') || n + 2 > out_size) {
        snprintf(out, out_size, "%s", mode);
        return;
    }
    memcpy(out, mode, n);
    out[n] = 'e';
    out[n + 1] = '\0';
}

}  // namespace

bool is_dir(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_symlink(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool gavra_file_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

int file_size(const char* path, double& size) {
    struct stat st;
    if (stat(path, &st) != 0) return ERR_NOT_FOUND;
    size = static_cast<double>(st.st_size);
    return 0;
}

int gavra_delete_file(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    if (unlink(path) == 0) return 0;
    double first_failure = dtime();
    for (;;) {
        gavra_sleep(random_fraction() * 2);
        if (unlink(path) == 0) return 0;
        // Someone else removed it meanwhile: that is what was wanted.
        if (errno == ENOENT) return 0;
        if (dtime() - first_failure >= DELETE_RETRY_SECONDS) break;
    }
    snprintf(gavra_failed_file, sizeof(gavra_failed_file), "%s", path);
    return ERR_UNLINK;
}

FILE* gavra_fopen(const char* path, const char* mode) {
    struct stat st;
    // A file that is not there will not appear by waiting for it.
    if (strchr(mode, 'r') && stat(path, &st) != 0) return nullptr;

    char m[16];
    cloexec_mode(mode, m, sizeof(m));
    FILE* f = fopen(path, m);
    if (!f) {
        int err = errno;
        // Only an interrupted open is worth another attempt; any other failure
        // still costs one random pause, which spreads colliding processes.
        for (int i = 0; i < FOPEN_RETRIES; i++) {
            gavra_sleep(random_fraction());
            if (err != EINTR) break;
            f = fopen(path, m);
            if (f) break;
            err = errno;
        }
        if (!f) {
            errno = err;
            return nullptr;
        }
    }
    // Already set through the mode on glibc; kept for a mode that was too long.
    fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
    return f;
}

namespace {

// Tries at making a temporary name that nobody holds: another process (the guest)
// may have planted files under names it guessed.
constexpr int TEMP_NAME_TRIES = 16;

// A new file for the copy under a fresh temporary name in dir_fd, made with
// O_EXCL|O_NOFOLLOW so that nothing already there, a link above all, is opened.
int create_temp_in_dir(int dir_fd, std::string& temp_name) {
    static unsigned counter = 0;
    for (int i = 0; i < TEMP_NAME_TRIES; i++) {
        char buf[96];
        snprintf(buf, sizeof(buf), ".velmara-copy-%ld-%u-%d", static_cast<long>(getpid()),
                 counter++, rand());
        int fd;
        do {
            fd = openat(dir_fd, buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            temp_name = buf;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

// The source, opened without blocking on a FIFO and checked to be a regular file.
int open_copy_source(const char* from, struct stat& st) {
    int fd;
    do {
        fd = open(from, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// All of in_fd into out_fd. 0, ERR_READ or ERR_WRITE.
int copy_descriptor(int in_fd, int out_fd) {
    char* buf = static_cast<char*>(malloc(COPY_BLOCK_BYTES));
    if (!buf) return ERR_MALLOC;
    int retval = 0;
    for (;;) {
        ssize_t n = read(in_fd, buf, COPY_BLOCK_BYTES);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            retval = ERR_READ;
            break;
        }
        if (n == 0) break;
        retval = write_all(out_fd, buf, static_cast<size_t>(n));
        if (retval) break;
    }
    free(buf);
    return retval;
}

// The copy under its temporary name takes `name`: renameat replaces whatever is
// there (a link itself, not what it points to); linkat fails on any existing name.
int place_copy(int dir_fd, const std::string& temp, const char* name, EXISTING_NAME existing,
               bool& placed) {
    if (existing == EXISTING_NAME::REPLACE) {
        if (renameat(dir_fd, temp.c_str(), dir_fd, name) != 0) return ERR_RENAME;
        placed = true;
        return 0;
    }
    if (linkat(dir_fd, temp.c_str(), dir_fd, name, 0) == 0) {
        placed = true;
    } else if (errno != EEXIST) {
        return ERR_RENAME;
    }
    unlinkat(dir_fd, temp.c_str(), 0);
    return 0;
}

}  // namespace

int copy_file_into_dir(const char* from, int dir_fd, const char* name, EXISTING_NAME existing,
                       mode_t mode_bits, bool* placed) {
    bool done = false;
    if (placed) *placed = false;
    struct stat st;
    UNIQUE_FD in(open_copy_source(from, st));
    if (!in.valid()) return ERR_FOPEN;
    std::string temp;
    UNIQUE_FD out(create_temp_in_dir(dir_fd, temp));
    if (!out.valid()) return ERR_OPEN;
    int retval = copy_descriptor(in.get(), out.get());
    if (!retval) {
        // Ownership is a courtesy (only root may give a file away); the mode is set
        // after it, since a change of owner may clear mode bits.
        int ignored = fchown(out.get(), st.st_uid, st.st_gid);
        (void)ignored;
        if (fchmod(out.get(), st.st_mode & mode_bits) != 0) retval = ERR_WRITE;
    }
    if (!retval && fsync(out.get()) != 0) retval = ERR_FSYNC;
    int saved = errno;
    if (close(out.release()) != 0 && !retval) {
        retval = ERR_WRITE;
        saved = errno;
    }
    if (!retval) {
        retval = place_copy(dir_fd, temp, name, existing, done);
        saved = errno;
    }
    if (retval) {
        unlinkat(dir_fd, temp.c_str(), 0);
        errno = saved;
        return retval;
    }
    fsync(dir_fd);   // the copy is whole already; this only makes its name durable
    if (placed) *placed = done;
    return 0;
}

int gavra_copy(const char* from, const char* to) {
    const char* slash = strrchr(to, '/');
    std::string dir = slash ? std::string(to, static_cast<size_t>(slash - to)) : ".";
    if (dir.empty()) dir = "/";
    const char* name = slash ? slash + 1 : to;
    UNIQUE_FD dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid() || !*name) return ERR_FOPEN;
    int retval = copy_file_into_dir(from, dir_fd.get(), name, EXISTING_NAME::REPLACE, 07777);
    if (retval == ERR_FOPEN || retval == ERR_OPEN) return ERR_FOPEN;
    return retval ? ERR_FWRITE : 0;
}

int gavra_mkdir(const char* path) {
    if (is_dir(path)) return 0;
    if (mkdir(path, 0771) != 0) return ERR_MKDIR;
    // Set the mode afterwards instead of clearing the process-wide file-creation
    // mask, which would loosen files that other threads create meanwhile.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        int ignored = fchmod(fd, 0771);   // the directory exists; that is the result
        (void)ignored;
        close(fd);
    }
    return 0;
}

int write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ERR_WRITE;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int write_file_durably(const char* path, const std::string& text, bool exclusive) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    int fd;
    do {
        fd = open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ERR_OPEN;
    int retval = write_all(fd, text.data(), text.size());
    if (!retval && fsync(fd) != 0) retval = ERR_FSYNC;
    int saved = errno;
    if (close(fd) != 0 && !retval) {
        retval = ERR_WRITE;
        saved = errno;
    }
    if (retval) {
        unlink(path);
        errno = saved;
    }
    return retval;
}

int replace_file_atomically(const char* path, const std::string& text) {
    std::string tmp = std::string(path) + ".tmp";
    int retval = write_file_durably(tmp.c_str(), text);
    if (retval) return retval;
    if (rename(tmp.c_str(), path) != 0) {
        int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        return ERR_RENAME;
    }
    sync_parent_directory(path);
    return 0;
}

int create_once(const char* path, const std::string& text) {
    std::string tmp = std::string(path) + ".tmp";
    int retval = write_file_durably(tmp.c_str(), text);
    if (retval) return retval;
    int linked = link(tmp.c_str(), path);
    int saved = errno;
    unlink(tmp.c_str());
    if (linked == 0) {
        sync_parent_directory(path);
        return 0;
    }
    if (saved == EEXIST) return 0;
    // A file system without hard links: exclusive creation still avoids the race.
    retval = write_file_durably(path, text, true);
    if (retval && errno == EEXIST) return 0;
    return retval;
}

void sync_parent_directory(const char* path) {
    const char* slash = strrchr(path, '/');
    std::string dir = slash ? std::string(path, static_cast<size_t>(slash - path)) : ".";
    if (dir.empty()) dir = "/";
    int fd;
    do {
        fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    fsync(fd);   // the rename is atomic already; this only makes it durable
    close(fd);
}

DirScanner::DirScanner(const std::string& dir) : dirp_(opendir(dir.c_str())) {}

DirScanner::~DirScanner() {
    if (dirp_) closedir(dirp_);
}

bool DirScanner::scan(std::string& name) {
    if (!dirp_) return false;
    while (struct dirent* e = readdir(dirp_)) {
        if (e->d_name[0] == '.') continue;
        name = e->d_name;
        return true;
    }
    return false;
}

FILE_LOCK::FILE_LOCK() : fd(-1), locked(false) {}

FILE_LOCK::~FILE_LOCK() {
    if (fd >= 0) close(fd);
}

namespace {

// True when the open file is still the one that `filename` names: a holder that
// released the lock deletes the name, and a lock taken on the unlinked file
// would be a second holder beside whoever creates the name anew.
bool names_open_file(int fd, const char* filename) {
    struct stat open_sb, named_sb;
    if (fstat(fd, &open_sb) != 0 || stat(filename, &named_sb) != 0) return false;
    return open_sb.st_dev == named_sb.st_dev && open_sb.st_ino == named_sb.st_ino;
}

// The lock tries to open the name again after finding its file unlinked: a few
// times, as each try needs another process to release and delete in between.
const int LOCK_REOPEN_TRIES = 8;

}  // namespace

int FILE_LOCK::lock(const char* filename) {
    for (int attempt = 0; attempt < LOCK_REOPEN_TRIES; ++attempt) {
        if (fd < 0) {
            do {
                fd = open(filename, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0) return ERR_OPEN;
        }
        struct flock fl;
        memset(&fl, 0, sizeof(fl));
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;   // the whole file, however long it grows
        int r;
        do {
            r = fcntl(fd, F_SETLK, &fl);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            // Held by another process; a file that lost its name is let go, so
            // that the next call opens the name's file.
            if (!names_open_file(fd, filename)) {
                close(fd);
                fd = -1;
            }
            return ERR_FCNTL;
        }
        if (names_open_file(fd, filename)) {
            locked = true;
            return 0;
        }
        // Locked a file that its last holder deleted: that is no lock at all.
        close(fd);
        fd = -1;
    }
    return ERR_FCNTL;
}

int FILE_LOCK::unlock(const char* filename) {
    // The name goes while the lock is still held: a process that opened the file
    // and locks it after the close sees that it lost its name (lock above).
    gavra_delete_file(filename);
    if (fd >= 0) close(fd);
    fd = -1;
    locked = false;
    return 0;
}

void relative_to_absolute(const char* relname, char* path) {
    constexpr size_t PATH_BYTES = 1024;
    if (!getcwd(path, PATH_BYTES)) path[0] = '\0';
    if (relname && relname[0]) {
        size_t n = strlen(path);
        snprintf(path + n, PATH_BYTES - n, "/%s", relname);
    }
}
