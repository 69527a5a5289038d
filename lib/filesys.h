// SPDX-License-Identifier: Apache-2.0
// Wrappers over the POSIX file interface that the rest of the program uses: one
// result convention (0 or a code of lib/error_numbers.h), bounded retries for
// opening and deleting, close-on-exec streams, files written to survive a crash,
// and the advisory lock on a file.
// Stateless apart from gavra_failed_file; nothing here prints.
#ifndef VELMARA_LIB_FILESYS_H_
#define VELMARA_LIB_FILESYS_H_

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

// Path of the last file that gavra_delete_file could not remove (last failure wins).
extern char gavra_failed_file[1024];

// lstat: a directory (a symbolic link to one is not).
bool is_dir(const char* path);
// lstat: a symbolic link.
bool is_symlink(const char* path);
// stat: links are followed, so a dangling link does not exist.
bool gavra_file_exists(const char* path);
// 0 with `size` in bytes, or ERR_NOT_FOUND.
int file_size(const char* path, double& size);

// 0 (also when the file is already gone) or ERR_UNLINK after retrying for about
// 5 seconds; the path is then left in gavra_failed_file.
int gavra_delete_file(const char* path);
// fopen with a few bounded retries after an interruption; the descriptor is
// close-on-exec. A missing file opened for reading fails at once. Null on failure.
FILE* gavra_fopen(const char* path, const char* mode);
// Copies the contents, the owner, group and permission bits of `from` to `to`,
// which is replaced whole (copy_file_into_dir in its directory): a link at `to`
// is replaced, never written through. 0, ERR_FOPEN or ERR_FWRITE.
int gavra_copy(const char* from, const char* to);
// What copy_file_into_dir does when something already has the name.
enum class EXISTING_NAME {
    REPLACE,   // the copy takes the name (renameat: a link there is replaced, not followed)
    KEEP,      // whatever has the name stays (linkat fails on any existing name)
};
// Copies the regular file `from` (links in its path followed: it is a file of ours)
// into the directory open as `dir_fd` under the bare `name`, safely when someone
// else may change that directory meanwhile (the guest's shared folder): the bytes
// go into a new file made with O_CREAT|O_EXCL|O_NOFOLLOW under a temporary name in
// the directory, `from`'s owner and its mode bits within `mode_bits` are set with
// fchown/fchmod on that file's descriptor, it is flushed to disk and then put in
// place with renameat or linkat in `dir_fd`. No path that could be swapped for a
// link is ever opened, truncated, chowned or chmodded. `placed` says whether the
// copy now has the name (false with KEEP when the name was taken). 0; ERR_FOPEN
// (`from` cannot be opened or is not a regular file), ERR_OPEN (no new file in
// the directory), ERR_READ, ERR_WRITE, ERR_FSYNC or ERR_RENAME, with errno kept;
// the temporary file is never left behind.
int copy_file_into_dir(const char* from, int dir_fd, const char* name, EXISTING_NAME existing,
                       mode_t mode_bits, bool* placed = nullptr);
// Creates a directory with mode 0771 whatever the file-creation mask; an existing
// directory is left alone. 0 or ERR_MKDIR.
int gavra_mkdir(const char* path);

// write(2) until all `len` bytes are written, going on after an interruption or a
// short write. 0, or ERR_WRITE with errno saying why.
int write_all(int fd, const char* data, size_t len);
// Writes `text` into a new file at `path` (mode 0666 less the file-creation mask,
// close-on-exec) and flushes it to disk. An existing file is truncated, or with
// `exclusive` left alone and the call fails. 0, ERR_OPEN, ERR_WRITE or ERR_FSYNC,
// with errno kept for the caller's log line; a file that failed is removed.
int write_file_durably(const char* path, const std::string& text, bool exclusive = false);
// Replaces `path` with a file holding `text` so that a crash at any moment leaves
// either the old or the new file, never a torn one: the text goes durably to
// path + ".tmp", which is renamed over `path`, and the directory is synced.
// 0, or the code of the step that failed (ERR_RENAME for the rename), with errno
// kept; the temporary file is never left behind.
int replace_file_atomically(const char* path, const std::string& text);
// Creates `path` holding `text` only if no such file exists; an existing one is
// left untouched and counts as success. The text goes durably to path + ".tmp",
// which is hard-linked into place: link() fails when the name exists (no race
// between looking and creating) and the file never appears half-written. Where
// the file system has no hard links, exclusive creation stands in. 0, or the code
// of the step that failed with errno kept; the temporary file is never left.
int create_once(const char* path, const std::string& text);
// fsync of the directory that holds `path`, so that a rename or link in it survives
// a power loss. Best effort: nothing is reported.
void sync_parent_directory(const char* path);

// The entries of one directory, skipping every name that begins with '.'.
class DirScanner {
  public:
    explicit DirScanner(const std::string& dir);
    ~DirScanner();
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;

    // True with the next entry's name (in the system's order); false at the end,
    // or at once when the directory could not be opened.
    bool scan(std::string& name);

  private:
    DIR* dirp_;
};

// An exclusive POSIX record lock on a whole file. It excludes other processes,
// not other threads of this one, and disappears when `fd` is closed or the process
// ends; so close no other descriptor of the same file while it is held.
struct FILE_LOCK {
    int fd;
    bool locked;

    FILE_LOCK();
    ~FILE_LOCK();   // closes fd (releasing the lock) but leaves the file
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;

    // Creates the file if needed and takes the lock without waiting.
    // 0, ERR_OPEN, or ERR_FCNTL when another process holds it (fd stays open,
    // so a later call only retries the lock).
    int lock(const char* filename);
    // Releases the lock and deletes the file. Always 0.
    int unlock(const char* filename);
};

// `path` (at least 1024 bytes) receives the working directory, followed by "/"
// and `relname` when that is not empty; cut to fit.
void relative_to_absolute(const char* relname, char* path);

#endif  // VELMARA_LIB_FILESYS_H_
