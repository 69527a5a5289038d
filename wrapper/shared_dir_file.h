// SPDX-License-Identifier: Apache-2.0
// Access to the files that the guest writes into the slot's "shared" directory.
// The guest controls that directory, so a name there may be a symbolic link to a
// host file, a directory or a FIFO: links are never followed, and anything that is
// not a regular file counts as absent (logged once per name). Main thread only.
#ifndef VELMARA_WRAPPER_SHARED_DIR_FILE_H_
#define VELMARA_WRAPPER_SHARED_DIR_FILE_H_

#include <cstddef>
#include <string>

// "shared/" + name.
std::string shared_path(const std::string& name);

// True when shared/<name> is a regular file itself (not through a link). An empty
// name, or one holding '/', is never a guest file.
bool shared_file_exists(const std::string& name);

// Reads shared/<name> into `text`: its first max_bytes bytes, or with `tail` its
// last max_bytes. `cut_short` (when given) says whether the file held more than
// was read. 0, ERR_NOT_FOUND (missing or not a regular file) or ERR_READ.
int read_shared_file(const std::string& name, std::string& text, size_t max_bytes,
                     bool tail = false, bool* cut_short = nullptr);

// Copies shared/<name> to `to`, a path the guest cannot reach, from the one
// descriptor that was checked to be a regular file: a link or anything else swapped
// in later is never read. The copy goes durably to `to` + ".tmp" and is renamed
// into place. 0; ERR_NOT_FOUND (missing or not a regular file), ERR_FILE_TOO_BIG
// (more than max_bytes; nothing is left at `to`), ERR_READ, or the code of the
// step that failed on the way to `to` (ERR_OPEN, ERR_WRITE, ERR_FSYNC, ERR_RENAME)
// with errno kept for the caller's log line.
int copy_shared_file(const std::string& name, const std::string& to, size_t max_bytes);

// Deletes shared/<name> if it is a regular file (gavra_delete_file); something else
// at that name is left alone. 0 when nothing is left to delete, or ERR_UNLINK.
int delete_shared_file(const std::string& name);

#endif  // VELMARA_WRAPPER_SHARED_DIR_FILE_H_
