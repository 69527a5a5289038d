// SPDX-License-Identifier: Apache-2.0
// Init-data fields by name, the default task record, and writing init_data.xml.
#include "sim/client/init_data_fields.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// Turns a field name and its text into a change of an APP_INIT_DATA record, and writes such a
// record to disk. Small parsers accept a text whole or refuse it; the two field tables and the
// preferences' own table pair names with setters built on them. A lookup walks task fields, then
// preferences, then host fields, and the chosen setter works on a copy that replaces the caller's
// record only on success. The list of names walks the same tables in the same order. The file
// writer goes through a temporary file beside the target.
bool parse_double_text(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(text.c_str(), &end);
    // errno must be cleared before strtod, since success does not reset it. *end refuses trailing
    // text such as "5x", and isfinite refuses "inf" and "nan", which strtod itself accepts without
    // an error.
    if (errno || !end || *end || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool parse_int_text(const std::string& text, int& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 reads the prefix: "0x10" gives 16 and "010" gives 8, not 10.
    long v = strtol(text.c_str(), &end, 0);
    // Where long has 64 bits, 99999999999 parses without an error, so the range test is what keeps
    // the cast below from changing the value.
    if (errno || !end || *end || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

// Exactly these four spellings count, in lower case; on any other text `out` is left alone.
bool parse_bool_text(const std::string& text, bool& out) {
    if (text == "1" || text == "true") {
        out = true;
    } else if (text == "0" || text == "false") {
        out = false;
    } else {
        return false;
    }
    return true;
}

// `size` counts the terminating NUL, so a 64-byte field takes at most 63 characters. A longer text
// is refused rather than cut, and the field keeps its old content.
bool copy_text(char* field, size_t size, const std::string& text) {
    if (text.size() >= size) return false;
    memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

using SETTER = std::function<bool(APP_INIT_DATA&, const std::string&)>;

// One row of a table: an element name and the function that parses a text into the matching
// member. The setter returns false when the text does not suit the member.
struct FIELD {
    const char* name;
    SETTER set;
};

// `path` is pasted after `a.`, so a nested member such as host_info.p_ncpus works as well as a
// top-level one.
#define INT_FIELD(path, name) \
    {name, [](APP_INIT_DATA& a, const std::string& v) { return parse_int_text(v, a.path); }}
#define DOUBLE_FIELD(path, name) \
    {name, [](APP_INIT_DATA& a, const std::string& v) { return parse_double_text(v, a.path); }}
#define BOOL_FIELD(path, name) \
    {name, [](APP_INIT_DATA& a, const std::string& v) { return parse_bool_text(v, a.path); }}
// sizeof is taken on the member itself, so this suits only char arrays; on a pointer member it
// would give the pointer's size.
#define TEXT_FIELD(path, name)                                 \
    {name, [](APP_INIT_DATA& a, const std::string& v) {        \
         return copy_text(a.path, sizeof(a.path), v);          \
     }}

// The top-level fields, in the order of the record.
const FIELD TASK_FIELDS[] = {
    INT_FIELD(major_version, "major_version"),
    INT_FIELD(minor_version, "minor_version"),
    INT_FIELD(release, "release"),
    INT_FIELD(app_version, "app_version"),
    TEXT_FIELD(app_name, "app_name"),
    TEXT_FIELD(symstore, "symstore"),
    TEXT_FIELD(acct_mgr_url, "acct_mgr_url"),
    {"project_preferences",
     [](APP_INIT_DATA& a, const std::string& v) {
         // This member is a heap string of any length, so it cannot use TEXT_FIELD. The old string
         // is released before the new one takes its place, and an empty text is stored as a null
         // pointer.
         free(a.project_preferences);
         a.project_preferences = v.empty() ? nullptr : strdup(v.c_str());
         return true;
     }},
    INT_FIELD(userid, "userid"),
    INT_FIELD(teamid, "teamid"),
    INT_FIELD(hostid, "hostid"),
    TEXT_FIELD(user_name, "user_name"),
    TEXT_FIELD(team_name, "team_name"),
    TEXT_FIELD(project_dir, "project_dir"),
    TEXT_FIELD(gavra_dir, "gavra_dir"),
    TEXT_FIELD(wu_name, "wu_name"),
    TEXT_FIELD(result_name, "result_name"),
    TEXT_FIELD(authenticator, "authenticator"),
    INT_FIELD(slot, "slot"),
    INT_FIELD(client_pid, "client_pid"),
    DOUBLE_FIELD(user_total_credit, "user_total_credit"),
    DOUBLE_FIELD(user_expavg_credit, "user_expavg_credit"),
    DOUBLE_FIELD(host_total_credit, "host_total_credit"),
    DOUBLE_FIELD(host_expavg_credit, "host_expavg_credit"),
    DOUBLE_FIELD(resource_share_fraction, "resource_share_fraction"),
    DOUBLE_FIELD(starting_elapsed_time, "starting_elapsed_time"),
    BOOL_FIELD(using_sandbox, "using_sandbox"),
    BOOL_FIELD(vm_extensions_disabled, "vm_extensions_disabled"),
    DOUBLE_FIELD(rsc_fpops_est, "rsc_fpops_est"),
    DOUBLE_FIELD(rsc_fpops_bound, "rsc_fpops_bound"),
    DOUBLE_FIELD(rsc_memory_bound, "rsc_memory_bound"),
    DOUBLE_FIELD(rsc_disk_bound, "rsc_disk_bound"),
    DOUBLE_FIELD(computation_deadline, "computation_deadline"),
    DOUBLE_FIELD(fraction_done_start, "fraction_done_start"),
    DOUBLE_FIELD(fraction_done_end, "fraction_done_end"),
    TEXT_FIELD(gpu_type, "gpu_type"),
    INT_FIELD(gpu_device_num, "gpu_device_num"),
    INT_FIELD(gpu_opencl_dev_index, "gpu_opencl_dev_index"),
    DOUBLE_FIELD(gpu_usage, "gpu_usage"),
    DOUBLE_FIELD(ncpus, "ncpus"),
    BOOL_FIELD(vbox_window, "vbox_window"),
    DOUBLE_FIELD(checkpoint_period, "checkpoint_period"),
    INT_FIELD(shm_key, "shm_key"),
    DOUBLE_FIELD(wu_cpu_time, "wu_cpu_time"),
};

// The host description's numbers and texts.
const FIELD HOST_FIELDS[] = {
    INT_FIELD(host_info.p_ncpus, "p_ncpus"),
    TEXT_FIELD(host_info.p_vendor, "p_vendor"),
    TEXT_FIELD(host_info.p_model, "p_model"),
    TEXT_FIELD(host_info.p_features, "p_features"),
    BOOL_FIELD(host_info.p_vm_extensions_disabled, "p_vm_extensions_disabled"),
    DOUBLE_FIELD(host_info.m_nbytes, "m_nbytes"),
    DOUBLE_FIELD(host_info.m_swap, "m_swap"),
    DOUBLE_FIELD(host_info.d_total, "d_total"),
    DOUBLE_FIELD(host_info.d_free, "d_free"),
    TEXT_FIELD(host_info.os_name, "os_name"),
    TEXT_FIELD(host_info.os_version, "os_version"),
    TEXT_FIELD(host_info.virtualbox_version, "virtualbox_version"),
};

#undef INT_FIELD
#undef DOUBLE_FIELD
#undef BOOL_FIELD
#undef TEXT_FIELD

// The user's preferences are those of the preferences' own table, by element
// name. A value is kept as a client keeps what the user set (a percentage as its
// fraction, since the file holds the percentage), out of range or not: the
// task's reader applies each preference's rule, as it does to a real client's
// file. day_prefs is an element of its own, not a value.
bool is_settable(const PREF_FIELD& f) { return f.member.type != PREF_MEMBER::NONE; }

// The member's type selects both the parser and the pointer-to-member that is valid for this
// preference. Numbers are parsed into a local first, so a bad text never reaches set_written.
bool set_preference(GLOBAL_PREFS& prefs, const PREF_FIELD& f, const std::string& text) {
    switch (f.member.type) {
    case PREF_MEMBER::TEXT:
        return copy_text(prefs.*f.member.text, sizeof(prefs.*f.member.text), text);
    case PREF_MEMBER::FLAG:
        return parse_bool_text(text, prefs.*f.member.flag);
    case PREF_MEMBER::NUMBER: {
        double value;
        if (!parse_double_text(text, value)) return false;
        // set_written takes the number as the file shows it and does the conversion: "40" for
        // ram_max_used_busy_pct ends up as the fraction 0.4.
        f.set_written(prefs, value);
        return true;
    }
    case PREF_MEMBER::WHOLE: {
        int value;
        if (!parse_int_text(text, value)) return false;
        f.set_written(prefs, value);
        return true;
    }
    // find_setter already passes over these entries; the case ends in the same false as a value
    // that does not parse.
    case PREF_MEMBER::NONE:
        break;
    }
    return false;
}

// The setter of the field `name`, or none.
SETTER find_setter(const std::string& name) {
    for (const FIELD& f : TASK_FIELDS) {
        if (name == f.name) return f.set;
    }
    // The order of the three loops decides which table wins if a name stands in two of them.
    for (const PREF_FIELD& f : pref_fields()) {
        if (name != f.tag || !is_settable(f)) continue;
        // The lambda holds a reference to the table's entry, not a copy, so the entry must outlive
        // the setter.
        return [&f](APP_INIT_DATA& a, const std::string& v) {
            return set_preference(a.global_preferences, f, v);
        };
    }
    for (const FIELD& f : HOST_FIELDS) {
        if (name == f.name) return f.set;
    }
    return nullptr;
}

}  // namespace

bool set_init_data_field(APP_INIT_DATA& aid, const std::string& name,
                         const std::string& value, std::string& error) {
    // The name is resolved before the value is looked at, so an unknown name is reported as such
    // even when its value is bad too.
    SETTER set = find_setter(name);
    if (!set) {
        error = "unknown init-data field " + name;
        return false;
    }
    APP_INIT_DATA changed(aid);   // a bad value leaves the caller's record as it was
    if (!set(changed, value)) {
        error = "bad value '" + value + "' for init-data field " + name;
        return false;
    }
    aid = changed;
    return true;
}

// A table added to find_setter has to be added here too, or its names would be accepted but not
// listed. Entries without a settable member, such as day_prefs, are left out by the same test as
// in the lookup.
std::vector<std::string> init_data_field_names() {
    std::vector<std::string> names;
    for (const FIELD& f : TASK_FIELDS) names.push_back(f.name);
    for (const PREF_FIELD& f : pref_fields()) {
        if (is_settable(f)) names.push_back(f.tag);
    }
    for (const FIELD& f : HOST_FIELDS) names.push_back(f.name);
    return names;
}

APP_INIT_DATA default_task_init_data() {
    // Members not assigned below keep what the record's constructor gives them.
    APP_INIT_DATA aid;
    aid.major_version = 7;
    aid.minor_version = 20;
    aid.release = 2;
    aid.app_version = 100;
    strcpy(aid.app_name, "velmara_sim_app");
    strcpy(aid.user_name, "sim_user");
    strcpy(aid.team_name, "sim_team");
    strcpy(aid.authenticator, "sim_authenticator");
    aid.userid = 1;
    aid.teamid = 1;
    aid.hostid = 1;
    strcpy(aid.wu_name, "sim_workunit");
    strcpy(aid.result_name, "sim_workunit_0");
    aid.slot = 0;
    aid.shm_key = -1;
    aid.ncpus = 1;
    aid.checkpoint_period = 300;
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;
    aid.host_info.p_ncpus = 2;
    // 8 GiB, 8589934592 bytes. The leading 8.0 makes the product a double; in int arithmetic it
    // would overflow.
    aid.host_info.m_nbytes = 8.0 * 1024 * 1024 * 1024;
    // A space-separated list in the style of Linux's CPU flags; vmx is the one for Intel's
    // hardware virtualization.
    strcpy(aid.host_info.p_features, "fpu vme de pse tsc msr pae vmx sse sse2");
    return aid;
}

bool write_init_data_xml(const std::string& path, APP_INIT_DATA& aid, std::string& error) {
    // The temporary name is in the target's own directory, because rename replaces a file
    // atomically only within one file system.
    std::string tmp = path + ".tmp";
    // The "e" sets close-on-exec, so a program started meanwhile does not inherit the descriptor.
    FILE* f = fopen(tmp.c_str(), "we");
    if (!f) {
        error = "cannot create " + tmp + ": " + strerror(errno);
        return false;
    }
    write_init_data_file(f, aid);
    // fflush hands the stdio buffer to the kernel and fsync then pushes it to the disk; the other
    // way round, fsync would miss the buffered part.
    bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    // The stream is closed even after a failed flush, and a failing close also prevents the
    // rename.
    if (fclose(f) != 0) ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        error = "cannot write " + path + ": " + strerror(errno);
        // On failure the partial file goes away, and an earlier file at `path` stays as it was.
        unlink(tmp.c_str());
    }
    return ok;
}
