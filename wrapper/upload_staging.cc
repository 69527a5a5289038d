// SPDX-License-Identifier: Apache-2.0
// Copying a checked intermediate upload out of the guest's reach; see
// upload_staging.h.
#include "wrapper/upload_staging.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// Logs why the upload of `name` is not requested.
void log_not_staged(const std::string& name, const std::string& to, int retval) {
    if (retval == ERR_FILE_TOO_BIG) {
        vboxlog_msg("ERROR: %s is larger than %lu MB, the most an intermediate upload may hold; it is not uploaded.",
                    shared_path(name).c_str(),
                    static_cast<unsigned long>(UPLOAD_MAX_BYTES >> 20));
        return;
    }
    int saved = errno;
    vboxlog_msg("ERROR: Cannot copy %s to %s for the upload: %s (%s); it is not uploaded.",
                shared_path(name).c_str(), to.c_str(), gavraerror(retval),
                saved ? strerror(saved) : "no system error");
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

int stage_intermediate_upload(const std::string& name) {
    std::string to;
    bool needs_link = false;
    std::string link;
    errno = 0;
    int retval = upload_destination(name, to, needs_link);
    if (!retval && needs_link) {
        link = link_file_text(to);
        retval = link.empty() ? ERR_BAD_FILENAME : gavra_mkdir(UPLOAD_STAGING_DIR);
    }
    if (!retval) retval = copy_shared_file(name, to, UPLOAD_MAX_BYTES);
    if (retval) {
        log_not_staged(name, to.empty() ? name : to, retval);
        return retval;
    }
    if (!needs_link) return 0;
    // Written after the copy, so that the client never finds a link to nothing.
    retval = replace_file_atomically(name.c_str(), link);
    if (retval) {
        int saved = errno;
        vboxlog_msg("ERROR: Cannot write the link file %s for the upload: %s (%s); it is not uploaded.",
                    name.c_str(), gavraerror(retval), saved ? strerror(saved) : "no system error");
    }
    return retval;
}
