// SPDX-License-Identifier: Apache-2.0
// The table of the slot's own file names; see reserved_names.h.
#include "job/reserved_names.h"

#include <cctype>
#include <cstring>

namespace {

// Rows are compared with == against a name already put in lower case, so a row holding a capital
// letter would never match.
struct RESERVED_NAME {
    const char* name;   // in lower case
    const char* what;
};

const char MEDIA[] = "one of the VM's media";
const char VIRTUALBOX_LOG_COPY[] = "velmara's copy of a VirtualBox log";

const RESERVED_NAME EXACT[] = {
    {"vbox_job.xml", "the job file"},
    {"vbox_checkpoint.xml", "velmara's checkpoint record"},
    {"vbox_webapi.xml", "velmara's web application port file"},
    {"vbox_remote_desktop.xml", "velmara's remote desktop port file"},
    {"vbox_trace.txt", "velmara's record of VirtualBox commands"},
    {"vbox_replay.txt", "velmara's record of VirtualBox commands"},
    {"init_data.xml", "the client's init data"},
    {"stderr.txt", "the task's log"},
    {"stdout.txt", "the task's output"},
    {"trickle_up.xml", "the client's trickle message file"},
    {"graphics_status.xml", "velmara's status file for a graphics viewer"},
    {"graphics_app", "the project's graphics program"},
    {"output", "the file velmara writes at the end of a timed job"},
    {"shared", "the shared folder"},
    {"intermediate_uploads", "velmara's folder of upload copies"},
    {"vm_image.vdi", MEDIA},
    {"vm_isocontext.iso", MEDIA},
    {"vm_cache.vdi", MEDIA},
    {"vm_floppy.img", MEDIA},
    {"vbox.log", VIRTUALBOX_LOG_COPY},
    {"vboxsvc.log", VIRTUALBOX_LOG_COPY},
    {"vboxstartup.log", VIRTUALBOX_LOG_COPY},
    {"vboxhardening.log", VIRTUALBOX_LOG_COPY},
};

// Names made of a prefix, any number (the slot or --vmimage) and a suffix.
const struct {
    const char* prefix;
    const char* suffix;
} NUMBERED_MEDIA[] = {
    {"vm_image_", ".vdi"},
    {"vm_floppy_", ".img"},
};

// The client's lock, exit, memory-map and upload request and answer files, and the
// VM's folder and snapshots, all begin so.
const char CLIENT_PREFIX[] = "gavra_";
const char TEMP_SUFFIX[] = ".tmp";

std::string lower(const std::string& s) {
    std::string out = s;
    // The cast to unsigned char matters for names with bytes above 127: where char is signed they
    // are negative, and tolower is undefined for such values.
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

bool starts_with(const std::string& s, const char* prefix) {
    // A string shorter than the prefix is compared as it is and comes out unequal, so no length
    // test is needed here.
    return s.compare(0, strlen(prefix), prefix) == 0;
}

bool ends_with(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    // The length is tested first because s.size() - n would wrap round for a shorter string, and
    // compare would then throw.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool is_numbered_medium(const std::string& s) {
    for (const auto& m : NUMBERED_MEDIA) {
        size_t p = strlen(m.prefix), q = strlen(m.suffix);
        // At least one character must stand between prefix and suffix: vm_image_.vdi has 13,
        // exactly 9 + 4, and is passed over, while in vm_image_12.vdi the loop below checks the
        // "12".
        if (s.size() <= p + q || !starts_with(s, m.prefix) || !ends_with(s, m.suffix)) continue;
        bool digits = true;
        for (size_t i = p; i < s.size() - q; i++) digits = digits && isdigit(static_cast<unsigned char>(s[i]));
        if (digits) return true;
    }
    return false;
}

// Expects s in lower case already. The text returned has static storage, so callers may keep the
// pointer and must not free it.
const char* reserved_exactly(const std::string& s) {
    for (const RESERVED_NAME& r : EXACT) {
        if (s == r.name) return r.what;
    }
    if (is_numbered_medium(s)) return MEDIA;
    if (starts_with(s, CLIENT_PREFIX)) return "the client's lock, exit, message and upload files and the VM's folder";
    return nullptr;
}

}  // namespace

const char* reserved_slot_name(const std::string& name) {
    const std::string s = lower(name);
    if (const char* what = reserved_exactly(s)) return what;
    // The suffix comes off only after the whole name has failed to match. VBOX_JOB.XML.tmp is
    // lowered, matches nothing, loses its last four characters and is then found as vbox_job.xml,
    // giving "the job file".
    if (ends_with(s, TEMP_SUFFIX)) return reserved_exactly(s.substr(0, s.size() - strlen(TEMP_SUFFIX)));
    return nullptr;
}
