// Reading vbox_job.xml into VBOX_JOB: a loop over tags that tries one typed reader
// after another, appends the repeatable elements and expands ranges of ports.
#include "job/vbox_job.h"

#include <cstdio>
#include <string>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/unique_fd.h"
#include "lib/vboxlog.h"
#include "lib/xml_parser.h"
#include "runtime/gavra_api.h"

namespace {

const char JOB_FILE[] = "vbox_job.xml";
const int MAX_PORT = 65535;

// The guest's file names are later joined to "shared/" or the slot directory; a
// name that is empty, "." or "..", or holds a '/', would point somewhere else.
bool is_bare_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool accept_file_name(const char* element, const std::string& name) {
    if (is_bare_file_name(name)) return true;
    vboxlog_msg("VBOX_JOB::parse(): refusing %s '%s': not a plain file name in the shared directory",
                element, name.c_str());
    return false;
}

}  // namespace

void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.token_is("/port_forward")) {
            if (!host_port) {
                vboxlog_msg("VBOX_PORT_FORWARD::parse(): unspecified host port");
                return ERR_XML_PARSE;
            }
            if (!guest_port) {
                vboxlog_msg("VBOX_PORT_FORWARD::parse(): unspecified guest port");
                return ERR_XML_PARSE;
            }
            return 0;
        }
        if (xp.parse_bool("is_remote", is_remote)) continue;
        if (xp.parse_int("host_port", host_port)) continue;
        if (xp.parse_int("guest_port", guest_port)) continue;
        if (xp.parse_int("nports", nports)) continue;
        vboxlog_msg("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp.token_text);
    }
    return ERR_XML_PARSE;
}

void VBOX_INTERMEDIATE_UPLOAD::clear() {
    file.clear();
    reported = false;
    ignore = false;
}

VBOX_JOB::VBOX_JOB() { clear(); }

void VBOX_JOB::clear() {
    os_name.clear();
    vm_disk_controller_type = "ide";
    vm_disk_controller_model = "PIIX4";
    memory_size_mb = 0;
    enable_rilk_dataformat = false;
    enable_isocontextualization = false;
    enable_cache_disk = false;
    enable_network = false;
    network_bridged_mode = false;
    enable_shared_directory = false;
    enable_floppyio = false;
    enable_remotedesktop = false;
    enable_gbac = false;
    enable_graphics_support = false;
    enable_vm_savestate_usage = false;
    disable_automatic_checkpoints = false;
    job_duration = 0;
    fraction_done_filename.clear();
    pf_guest_port = 0;
    pf_host_port = 0;
    port_forwards.clear();
    minimum_checkpoint_interval = 600;
    copy_to_shared.clear();
    trickle_trigger_files.clear();
    intermediate_upload_files.clear();
    completion_trigger_file.clear();
    temporary_exit_trigger_file.clear();
}

int VBOX_JOB::parse() {
    char path[1024];
    gavra_resolve_filename(JOB_FILE, path, sizeof(path));
    UNIQUE_FILE f(gavra_fopen(path, "r"), fclose);
    if (!f) {
        vboxlog_msg("VBOX_JOB::parse(): can't open job file %s", path);
        return ERR_FOPEN;
    }
    MIOFILE mf;
    mf.init_file(f.get());
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_job")) return ERR_XML_PARSE;

    std::string name;
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) {
            vboxlog_msg("VBOX_JOB::parse(): unexpected text %s", xp.token_text);
            continue;
        }
        if (xp.token_is("/vbox_job")) return 0;

        if (xp.parse_string("vm_disk_controller_type", vm_disk_controller_type)) continue;
        if (xp.parse_string("vm_disk_controller_model", vm_disk_controller_model)) continue;
        if (xp.parse_string("os_name", os_name)) continue;
        if (xp.parse_double("memory_size_mb", memory_size_mb)) continue;
        if (xp.parse_double("job_duration", job_duration)) continue;
        if (xp.parse_double("minimum_checkpoint_interval", minimum_checkpoint_interval)) continue;
        if (xp.parse_string("fraction_done_filename", name)) {
            if (accept_file_name("fraction_done_filename", name)) fraction_done_filename = name;
            continue;
        }
        if (xp.parse_bool("enable_rilk_dataformat", enable_rilk_dataformat)) continue;
        if (xp.parse_bool("enable_network", enable_network)) continue;
        if (xp.parse_bool("network_bridged_mode", network_bridged_mode)) continue;
        if (xp.parse_bool("enable_shared_directory", enable_shared_directory)) continue;
        if (xp.parse_bool("enable_floppyio", enable_floppyio)) continue;
        if (xp.parse_bool("enable_cache_disk", enable_cache_disk)) continue;
        if (xp.parse_bool("enable_isocontextualization", enable_isocontextualization)) continue;
        if (xp.parse_bool("enable_remotedesktop", enable_remotedesktop)) continue;
        if (xp.parse_bool("enable_gbac", enable_gbac)) continue;
        if (xp.parse_bool("enable_graphics_support", enable_graphics_support)) continue;
        if (xp.parse_bool("enable_vm_savestate_usage", enable_vm_savestate_usage)) continue;
        if (xp.parse_bool("disable_automatic_checkpoints", disable_automatic_checkpoints)) continue;
        if (xp.parse_int("pf_guest_port", pf_guest_port)) continue;
        if (xp.parse_int("pf_host_port", pf_host_port)) continue;
        if (parse_guest_file_(xp)) continue;
        if (xp.token_is("port_forward")) {
            parse_port_forward_(xp);
            continue;
        }
        // The unknown element's content and end tag come round as further tokens.
        vboxlog_msg("VBOX_JOB::parse(): unexpected text %s", xp.token_text);
    }
    return ERR_XML_PARSE;
}

// The elements that name guest files, read into one scratch string; true when the
// tag was one of them (whether or not its name was accepted).
bool VBOX_JOB::parse_guest_file_(XML_PARSER& xp) {
    std::string name;
    if (xp.parse_string("copy_to_shared", name)) {
        if (accept_file_name("copy_to_shared", name)) copy_to_shared.push_back(name);
    } else if (xp.parse_string("trickle_trigger_file", name)) {
        if (accept_file_name("trickle_trigger_file", name)) trickle_trigger_files.push_back(name);
    } else if (xp.parse_string("completion_trigger_file", name)) {
        if (accept_file_name("completion_trigger_file", name)) completion_trigger_file = name;
    } else if (xp.parse_string("temporary_exit_trigger_file", name)) {
        if (accept_file_name("temporary_exit_trigger_file", name)) temporary_exit_trigger_file = name;
    } else if (xp.parse_string("intermediate_upload_file", name)) {
        if (accept_file_name("intermediate_upload_file", name)) {
            VBOX_INTERMEDIATE_UPLOAD upload;
            upload.file = name;
            intermediate_upload_files.push_back(upload);
        }
    } else {
        return false;
    }
    return true;
}

// A rule without a host or guest port would make VM creation fail, so it is left
// out (its parse has logged why). So is a range with a port outside 1 to 65535:
// its numbers would wrap or reach port 0, and a huge count would exhaust memory.
void VBOX_JOB::parse_port_forward_(XML_PARSER& xp) {
    VBOX_PORT_FORWARD rule;
    if (rule.parse(xp)) return;
    if (rule.nports == 0) {
        port_forwards.push_back(rule);
        return;
    }
    long long last_host = static_cast<long long>(rule.host_port) + rule.nports - 1;
    long long last_guest = static_cast<long long>(rule.guest_port) + rule.nports - 1;
    if (rule.nports > 0 && (rule.host_port < 1 || rule.guest_port < 1 || last_host > MAX_PORT ||
                            last_guest > MAX_PORT)) {
        vboxlog_msg("VBOX_JOB::parse(): port_forward of %d ports from host port %d to guest port %d "
                    "does not fit in the port numbers; left out",
                    rule.nports, rule.host_port, rule.guest_port);
        return;
    }
    VBOX_PORT_FORWARD one = rule;
    one.nports = 0;
    for (int i = 0; i < rule.nports; ++i) {
        port_forwards.push_back(one);
        ++one.host_port;
        ++one.guest_port;
    }
}
