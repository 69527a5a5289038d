// SPDX-License-Identifier: Apache-2.0
// Copying a checked intermediate upload out of the guest's reach; see
// upload_staging.h.
#include "wrapper/upload_staging.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "job/reserved_names.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "lib/vboxlog.h"
#include "lib/xml_parser.h"
#include "runtime/gavra_api.h"
#include "runtime/xml_escape.h"
#include "wrapper/shared_dir_file.h"

const char UPLOAD_STAGING_DIR[] = "intermediate_uploads";
const size_t UPLOAD_MAX_BYTES = static_cast<size_t>(1) << 30;

namespace {

// The slot's link file that leads the client to `target` ("" when the name cannot
// be written so that it reads back the same).
std::string link_file_text(const std::string& target) {
    char escaped[1024];
    xml_escape(target.c_str(), escaped, sizeof(escaped));
    std::string text = std::string("<soft_link>") + escaped + "</soft_link>\n";
    std::string back;
    if (!parse_str(text.c_str(), "<soft_link>", back) || back != target) return "";
    return text;
}

// printf into a string, for the lines that say why an upload is not requested.
std::string text_of(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string text_of(const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    return buf;
}

// Why the upload of `name` is not requested.
std::string not_staged(const std::string& name, const std::string& to, int retval, int saved) {
    if (retval == ERR_FILE_TOO_BIG) {
        return text_of("ERROR: %s is larger than %lu MB, the most an intermediate upload may hold; it is not uploaded.",
                       shared_path(name).c_str(), static_cast<unsigned long>(UPLOAD_MAX_BYTES >> 20));
    }
    return text_of("ERROR: Cannot copy %s to %s for the upload: %s (%s); it is not uploaded.",
                   shared_path(name).c_str(), to.c_str(), gavraerror(retval),
                   saved ? strerror(saved) : "no system error");
}

// The (device, inode) of what `path` leads to, links followed; false when nothing.
bool file_identity(const std::string& path, dev_t& dev, ino_t& ino) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

// The slot's other name (a file, or a link or link file to it) that leads to the
// same file as `destination`, or "" when none does: the client's link file of an
// upload leads to that upload's own file, and one that leads to a file of the task
// (its job, an image, an input) must not be written with the guest's bytes.
std::string other_name_of(const std::string& name, const std::string& destination) {
    dev_t dev;
    ino_t ino;
    if (!file_identity(destination, dev, ino)) return "";
    DirScanner scanner(".");
    std::string entry;
    while (scanner.scan(entry)) {
        if (entry == name) continue;
        std::string physical;
        gavra_resolve_filename_s(entry.c_str(), physical);
        dev_t d;
        ino_t i;
        if (file_identity(physical, d, i) && d == dev && i == ino) return entry;
    }
    return "";
}

}  // namespace

int upload_destination(const std::string& name, std::string& destination, bool& needs_link) {
    needs_link = false;
    gavra_resolve_filename_s(name.c_str(), destination);
    if (destination != name) return 0;   // the slot's link file says where
    if (is_symlink(name.c_str())) {
        // A link that the client made in the slot: the copy goes where it points.
        char* target = realpath(name.c_str(), nullptr);
        if (!target) return ERR_NOT_FOUND;
        destination = target;
        free(target);
        return 0;
    }
    // Nothing in the slot says where: a copy of velmara's own, and a link file to
    // it under the logical name. The guest's bytes never stand at that name, where
    // they could be read as a link file.
    destination = std::string(UPLOAD_STAGING_DIR) + "/" + name;
    needs_link = true;
    return 0;
}

int stage_intermediate_upload(const std::string& name, std::string& failure) {
    failure.clear();
    if (const char* what = reserved_slot_name(name)) {
        failure = text_of("ERROR: Refusing to upload %s: it is the name of %s in the slot.", name.c_str(), what);
        return ERR_BAD_FILENAME;
    }
    std::string to;
    bool needs_link = false;
    std::string link;
    errno = 0;
    int retval = upload_destination(name, to, needs_link);
    if (!retval && !needs_link) {
        std::string other = other_name_of(name, to);
        if (!other.empty()) {
            failure = text_of("ERROR: Refusing to upload %s: its link leads to %s, the slot's file %s; "
                              "the project should give the upload a file of its own.",
                              name.c_str(), to.c_str(), other.c_str());
            return ERR_BAD_FILENAME;
        }
    }
    if (!retval && needs_link) {
        link = link_file_text(to);
        retval = link.empty() ? ERR_BAD_FILENAME : gavra_mkdir(UPLOAD_STAGING_DIR);
    }
    if (!retval) retval = copy_shared_file(name, to, UPLOAD_MAX_BYTES);
    if (retval) {
        failure = not_staged(name, to.empty() ? name : to, retval, errno);
        return retval;
    }
    if (!needs_link) return 0;
    // Written after the copy, so that the client never finds a link to nothing.
    retval = replace_file_atomically(name.c_str(), link);
    if (retval) {
        int saved = errno;
        failure = text_of("ERROR: Cannot write the link file %s for the upload: %s (%s); it is not uploaded.",
                          name.c_str(), gavraerror(retval), saved ? strerror(saved) : "no system error");
    }
    return retval;
}

bool is_lasting_staging_failure(int retval) { return retval == ERR_BAD_FILENAME; }
