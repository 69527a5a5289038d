// SPDX-License-Identifier: Apache-2.0
// Copying the job's inputs into the guest's shared folder; see shared_inputs.h.
#include "wrapper/shared_inputs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "lib/unique_fd.h"
#include "lib/vboxlog.h"
#include "runtime/gavra_api.h"

namespace {

const char SHARED_DIR[] = "shared";
// The copies are the guest's to read and change, but never set-user-id files.
const mode_t INPUT_MODE_BITS = 0777;

// True when anything, even a dangling link, has the name in the folder.
bool name_is_taken(int dir_fd, const std::string& name) {
    struct stat st;
    return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The slot file behind `name`: itself, or the file its <soft_link> names.
std::string input_source(const std::string& name) {
    std::string source;
    gavra_resolve_filename_s(name.c_str(), source);
    return source;
}

void log_missing(const std::string& name, const std::string& source) {
    std::string where = source == name ? "in the slot" : "where its link file points (" + source + ")";
    vboxlog_msg("ERROR: Input '%s' (copy_to_shared in vbox_job.xml) is not %s; the guest starts without it. "
                "The project should ship it with the task, or correct the name in vbox_job.xml.",
                name.c_str(), where.c_str());
}

void copy_one(int dir_fd, const std::string& name) {
    // An existing copy is left as it is; a name taken meanwhile is kept too.
    if (name_is_taken(dir_fd, name)) return;
    const std::string source = input_source(name);
    struct stat st;
    if (stat(source.c_str(), &st) != 0 && errno == ENOENT) {
        log_missing(name, source);
        return;
    }
    bool placed = false;
    errno = 0;
    int retval = copy_file_into_dir(source.c_str(), dir_fd, name.c_str(), EXISTING_NAME::KEEP,
                                    INPUT_MODE_BITS, &placed);
    if (retval) {
        int saved = errno;
        vboxlog_msg("Failed to copy '%s' to the shared directory: %s (%s); the guest starts without it. "
                    "The volunteer's host should have room and permission in the slot.",
                    name.c_str(), gavraerror(retval), saved ? strerror(saved) : "no system error");
        return;
    }
    if (placed) vboxlog_msg("Successfully copied '%s' to the shared directory.", name.c_str());
}

}  // namespace

void copy_inputs_to_shared(const std::vector<std::string>& names) {
    if (names.empty()) return;
    int raw;
    do {
        raw = open(SHARED_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    UNIQUE_FD dir_fd(raw);
    if (!dir_fd.valid()) {
        int saved = errno;
        for (const std::string& name : names) {
            vboxlog_msg("Failed to copy '%s' to the shared directory: it cannot be opened (%s).",
                        name.c_str(), strerror(saved));
        }
        return;
    }
    for (const std::string& name : names) copy_one(dir_fd.get(), name);
}
