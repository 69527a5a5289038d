// SPDX-License-Identifier: Apache-2.0
// The init-data record and the reader and writer of init_data.xml.
#include "runtime/app_init_data.h"

#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "lib/xml_parser.h"
#include "runtime/xml_escape.h"

// Holds the init-data record and moves it between memory and XML. Reading goes tag by tag: the
// root is checked first, then the old contents are cleared, then nested sections go to their own
// parsers and plain elements to parse_field, until the closing root tag ends the loop. Writing
// prints the elements in a fixed order that the reader does not depend on, since it matches by
// name. The project preferences are the one heap block: the record frees it on destruction, and
// copying duplicates it.
APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) { clear(); }

// The pointer must be null before copy() runs, because copy() frees the target's old text and
// would otherwise pass an uninitialised address to free(). The plain fields get their values from
// the assignment inside copy().
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) {
    copy(other);
}

// free() accepts null, so a record without project preferences needs no test here.
APP_INIT_DATA::~APP_INIT_DATA() { free(project_preferences); }

// All the work is left to copy(), so the copy constructor, the assignment and a direct copy()
// follow the same ownership rule.
APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
    if (this != &other) copy(other);
    return *this;
}

void APP_INIT_DATA::clear() {
    major_version = minor_version = release = app_version = 0;
    app_name[0] = 0;
    symstore[0] = 0;
    acct_mgr_url[0] = 0;
    // The old pointer is overwritten unread, which lets the constructor call clear() at a moment
    // when there is no earlier text to release.
    project_preferences = nullptr;
    userid = teamid = hostid = 0;
    user_name[0] = 0;
    team_name[0] = 0;
    project_dir[0] = 0;
    gavra_dir[0] = 0;
    wu_name[0] = 0;
    result_name[0] = 0;
    authenticator[0] = 0;
    slot = 0;
    client_pid = 0;
    user_total_credit = user_expavg_credit = 0;
    host_total_credit = host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear_host_info();
    proxy_info.clear();
    // The nested records are reset through their own methods, so a file without these sections
    // still gives usable settings, such as a cpu_usage_limit of 100.
    global_preferences.defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = rsc_fpops_bound = rsc_memory_bound = rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    fraction_done_end = 0;
    gpu_type[0] = 0;
    // Device numbers start at 0, so -1 marks that none was given; 0 would name a real device.
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

void APP_INIT_DATA::copy(const APP_INIT_DATA& a) {
    // Without this test a self-copy would free the text and then try to duplicate the freed block.
    if (this == &a) return;
    // The qualified call assigns just the base part. The target's own project_preferences is still
    // the old pointer afterwards, which is what the free below needs.
    APP_INIT_DATA_VALUES::operator=(a);
    // Each copy owns its own text, so either may be freed or re-read on its own.
    free(project_preferences);
    // strdup() must not be given null, so a source without text gives a null target.
    project_preferences = a.project_preferences ? strdup(a.project_preferences) : nullptr;
}

namespace {

// The plain fields, tried in the order the client's own reader has them.
bool parse_field(XML_PARSER& xp, APP_INIT_DATA& aid) {
    // Each reader compares the current tag with one name. A true result ends the search and tells
    // the caller that the element is used up.
    if (xp.parse_int("major_version", aid.major_version)) return true;
    if (xp.parse_int("minor_version", aid.minor_version)) return true;
    if (xp.parse_int("release", aid.release)) return true;
    if (xp.parse_int("app_version", aid.app_version)) return true;
    // sizeof gives the whole array because these members are arrays, not pointers. Text that does
    // not fit is cut to leave room for the terminator: 300 characters in a 256-byte field leave
    // 255.
    if (xp.parse_str("app_name", aid.app_name, sizeof(aid.app_name))) return true;
    if (xp.parse_str("symstore", aid.symstore, sizeof(aid.symstore))) return true;
    if (xp.parse_str("acct_mgr_url", aid.acct_mgr_url, sizeof(aid.acct_mgr_url))) return true;
    if (xp.parse_int("userid", aid.userid)) return true;
    if (xp.parse_int("teamid", aid.teamid)) return true;
    if (xp.parse_int("hostid", aid.hostid)) return true;
    // The client escapes these names once more than the other texts.
    if (xp.parse_str("user_name", aid.user_name, sizeof(aid.user_name))) {
        // parse_str has already unescaped once, so this is the second pass: A&amp;amp;B in the
        // file arrives here as A&amp;B and is stored as A&B.
        xml_unescape(aid.user_name);
        return true;
    }
    if (xp.parse_str("team_name", aid.team_name, sizeof(aid.team_name))) {
        xml_unescape(aid.team_name);
        return true;
    }
    if (xp.parse_str("project_dir", aid.project_dir, sizeof(aid.project_dir))) return true;
    if (xp.parse_str("gavra_dir", aid.gavra_dir, sizeof(aid.gavra_dir))) return true;
    if (xp.parse_str("authenticator", aid.authenticator, sizeof(aid.authenticator))) return true;
    if (xp.parse_str("wu_name", aid.wu_name, sizeof(aid.wu_name))) return true;
    if (xp.parse_str("result_name", aid.result_name, sizeof(aid.result_name))) return true;
    if (xp.parse_int("shm_key", aid.shm_key)) return true;
    if (xp.parse_int("slot", aid.slot)) return true;
    if (xp.parse_int("client_pid", aid.client_pid)) return true;
    if (xp.parse_double("user_total_credit", aid.user_total_credit)) return true;
    if (xp.parse_double("user_expavg_credit", aid.user_expavg_credit)) return true;
    if (xp.parse_double("host_total_credit", aid.host_total_credit)) return true;
    if (xp.parse_double("host_expavg_credit", aid.host_expavg_credit)) return true;
    if (xp.parse_double("resource_share_fraction", aid.resource_share_fraction)) return true;
    if (xp.parse_double("rsc_fpops_est", aid.rsc_fpops_est)) return true;
    if (xp.parse_double("rsc_fpops_bound", aid.rsc_fpops_bound)) return true;
    if (xp.parse_double("rsc_memory_bound", aid.rsc_memory_bound)) return true;
    if (xp.parse_double("rsc_disk_bound", aid.rsc_disk_bound)) return true;
    if (xp.parse_double("computation_deadline", aid.computation_deadline)) return true;
    if (xp.parse_double("wu_cpu_time", aid.wu_cpu_time)) return true;
    if (xp.parse_double("starting_elapsed_time", aid.starting_elapsed_time)) return true;
    if (xp.parse_bool("using_sandbox", aid.using_sandbox)) return true;
    if (xp.parse_bool("vm_extensions_disabled", aid.vm_extensions_disabled)) return true;
    if (xp.parse_double("checkpoint_period", aid.checkpoint_period)) return true;
    if (xp.parse_str("gpu_type", aid.gpu_type, sizeof(aid.gpu_type))) return true;
    if (xp.parse_int("gpu_device_num", aid.gpu_device_num)) return true;
    if (xp.parse_int("gpu_opencl_dev_index", aid.gpu_opencl_dev_index)) return true;
    if (xp.parse_double("gpu_usage", aid.gpu_usage)) return true;
    if (xp.parse_double("ncpus", aid.ncpus)) return true;
    if (xp.parse_double("fraction_done_start", aid.fraction_done_start)) return true;
    if (xp.parse_double("fraction_done_end", aid.fraction_done_end)) return true;
    if (xp.parse_bool("vbox_window", aid.vbox_window)) return true;
    // No name matched; the caller then skips the element.
    return false;
}

}  // namespace

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    MIOFILE mf;
    mf.init_file(f);
    // The parser reads through mf by address, so mf has to stay alive as long as xp does.
    XML_PARSER xp(&mf);
    // This check comes before the first change to aid, so a file of another kind leaves the
    // earlier record as it was.
    if (!xp.parse_start("app_init_data")) {
        fprintf(stderr, "%s: no start tag in app init data\n", time_to_string(dtime()));
        return ERR_XML_PARSE;
    }
    // clear() drops the pointer without freeing it, so text from an earlier read has to be
    // released first.
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    aid.fraction_done_start = 0;
    // clear() leaves the end at 0. A file that lacks both fraction elements must mean the full
    // range from 0 to 1, so the end is set here and a later element may overwrite it.
    aid.fraction_done_end = 1;

    // A non-zero result means that no further tag could be read, which leads to the missing end
    // tag error below the loop.
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) {
            fprintf(stderr, "%s: unexpected text in init_data.xml: %s\n",
                    time_to_string(dtime()), xp.token_text);
            continue;
        }
        if (xp.token_is("/app_init_data")) return 0;
        if (xp.token_is("project_preferences")) {
            // A second element replaces the first, which must not be lost unfreed.
            char* text = nullptr;
            // The element is copied straight from f, from the point where the parser stands after
            // the opening tag, and not through xp.
            int retval = dup_element(f, "project_preferences", &text);
            // Returning before the free keeps the text of an earlier element when a later one
            // fails.
            if (retval) return retval;
            free(aid.project_preferences);
            // The record takes over the block, and its destructor releases it.
            aid.project_preferences = text;
            continue;
        }
        if (xp.token_is("global_preferences")) {
            // The mask and the venue flag are outputs that parse() requires; nothing here reads
            // them.
            GLOBAL_PREFS_MASK mask;
            bool found_venue;
            int retval = aid.global_preferences.parse(xp, "", found_venue, mask);
            if (retval) return retval;
            continue;
        }
        if (xp.token_is("host_info")) {
            // Nothing is checked after this call. A section cut off by the end of the file shows
            // up as a missing end tag once the loop runs out.
            aid.host_info.parse(xp, false);
            continue;
        }
        if (xp.token_is("proxy_info")) {
            aid.proxy_info.parse(xp);
            continue;
        }
        if (parse_field(xp, aid)) continue;
        // Passes over the whole unknown element with its children, so that a nested slot is not
        // taken for the record's own.
        xp.skip_unexpected(false, "parse_init_data_file");
    }
    fprintf(stderr, "%s: parse_init_data_file: no end tag\n", time_to_string(dtime()));
    return ERR_XML_PARSE;
}

int write_init_data_file(FILE* f, APP_INIT_DATA& ai) {
    MIOFILE mf;
    // f and mf write to the same stream, so the order of the calls below is the order of the
    // elements in the file.
    mf.init_file(f);
    fprintf(f,
            "<app_init_data>\n"
            "<major_version>%d</major_version>\n"
            "<minor_version>%d</minor_version>\n"
            "<release>%d</release>\n"
            "<app_version>%d</app_version>\n"
            "<userid>%d</userid>\n"
            "<teamid>%d</teamid>\n"
            "<hostid>%d</hostid>\n",
            ai.major_version, ai.minor_version, ai.release, ai.app_version, ai.userid,
            ai.teamid, ai.hostid);
    // An empty text is left out; the reader clears the record first, so a missing element comes
    // back as the same empty text.
    if (ai.app_name[0]) fprintf(f, "<app_name>%s</app_name>\n", ai.app_name);
    if (ai.symstore[0]) fprintf(f, "<symstore>%s</symstore>\n", ai.symstore);
    if (ai.acct_mgr_url[0]) fprintf(f, "<acct_mgr_url>%s</acct_mgr_url>\n", ai.acct_mgr_url);
    if (ai.project_preferences && ai.project_preferences[0]) {
        // The stored text already has its own project_preferences tags, so the file holds one pair
        // inside another.
        fprintf(f, "<project_preferences>\n%s</project_preferences>\n", ai.project_preferences);
    }
    // The two names go through the escaping writer, the counterpart of the extra unescape in
    // parse_field.
    if (ai.team_name[0]) write_escaped_element(mf, "", "team_name", ai.team_name);
    if (ai.user_name[0]) write_escaped_element(mf, "", "user_name", ai.user_name);
    if (ai.project_dir[0]) fprintf(f, "<project_dir>%s</project_dir>\n", ai.project_dir);
    if (ai.gavra_dir[0]) fprintf(f, "<gavra_dir>%s</gavra_dir>\n", ai.gavra_dir);
    if (ai.authenticator[0]) fprintf(f, "<authenticator>%s</authenticator>\n", ai.authenticator);
    if (ai.wu_name[0]) fprintf(f, "<wu_name>%s</wu_name>\n", ai.wu_name);
    if (ai.result_name[0]) fprintf(f, "<result_name>%s</result_name>\n", ai.result_name);
    fprintf(f, "<shm_key>%d</shm_key>\n", ai.shm_key);
    // printf matches values to formats by position, so a new element needs its format and its
    // argument at the same place in both lists. %f keeps six decimals, so 12.5 becomes 12.500000.
    // These elements appear even when zero or empty, gpu_type included.
    fprintf(f,
            "<slot>%d</slot>\n"
            "<client_pid>%d</client_pid>\n"
            "<wu_cpu_time>%f</wu_cpu_time>\n"
            "<starting_elapsed_time>%f</starting_elapsed_time>\n"
            "<using_sandbox>%d</using_sandbox>\n"
            "<vm_extensions_disabled>%d</vm_extensions_disabled>\n"
            "<user_total_credit>%f</user_total_credit>\n"
            "<user_expavg_credit>%f</user_expavg_credit>\n"
            "<host_total_credit>%f</host_total_credit>\n"
            "<host_expavg_credit>%f</host_expavg_credit>\n"
            "<resource_share_fraction>%f</resource_share_fraction>\n"
            "<checkpoint_period>%f</checkpoint_period>\n"
            "<fraction_done_start>%f</fraction_done_start>\n"
            "<fraction_done_end>%f</fraction_done_end>\n"
            "<gpu_type>%s</gpu_type>\n"
            "<gpu_device_num>%d</gpu_device_num>\n"
            "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
            "<gpu_usage>%f</gpu_usage>\n"
            "<ncpus>%f</ncpus>\n"
            "<rsc_fpops_est>%f</rsc_fpops_est>\n"
            "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
            "<rsc_memory_bound>%f</rsc_memory_bound>\n"
            "<rsc_disk_bound>%f</rsc_disk_bound>\n"
            "<computation_deadline>%f</computation_deadline>\n"
            "<vbox_window>%d</vbox_window>\n",
            ai.slot, ai.client_pid, ai.wu_cpu_time, ai.starting_elapsed_time,
            ai.using_sandbox ? 1 : 0, ai.vm_extensions_disabled ? 1 : 0, ai.user_total_credit,
            ai.user_expavg_credit, ai.host_total_credit, ai.host_expavg_credit,
            ai.resource_share_fraction, ai.checkpoint_period, ai.fraction_done_start,
            ai.fraction_done_end, ai.gpu_type, ai.gpu_device_num, ai.gpu_opencl_dev_index,
            ai.gpu_usage, ai.ncpus, ai.rsc_fpops_est, ai.rsc_fpops_bound, ai.rsc_memory_bound,
            ai.rsc_disk_bound, ai.computation_deadline, ai.vbox_window ? 1 : 0);
    ai.host_info.write(mf, true, true);
    ai.proxy_info.write(mf);
    ai.global_preferences.write(mf);
    fprintf(f, "</app_init_data>\n");
    return 0;
}
