// SPDX-License-Identifier: Apache-2.0
// The driver's helpers for the guest's files, the floppy payload, the throttles and
// the port announcements.
#include "wrapper/guest_files.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/filesys.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "lib/vboxlog.h"
#include "runtime/gavra_api.h"
#include "wrapper/shared_dir_file.h"
#include "wrapper/upload_staging.h"

double last_trickle_report_time = 0;

namespace {

// The progress file is read from this many bytes before its end, in lines of up
// to 255 characters.
const size_t PROGRESS_TAIL_BYTES = 32;
const size_t PROGRESS_LINE_BUFFER = 256;
// Trigger files are read in lines of up to 1023 characters.
const size_t TRIGGER_LINE_BUFFER = 1024;
// Most of a guest text file that is read: a huge or endless file must not take
// the host's memory. A trickle message larger than this is not sent; of a
// completion or temporary-exit file only this much is looked at.
const size_t GUEST_TEXT_MAX_BYTES = 65536;

const char SLOT_INIT_DATA[] = "init_data.xml";
const char GRAPHICS_APP_FILE[] = "graphics_app";

// The text cut as fgets with a buffer of `buffer_size` bytes would return it: each
// piece ends after a line feed or after buffer_size - 1 characters, and is taken up
// to its first NUL byte, as the C string it would be.
std::vector<std::string> fgets_pieces(const std::string& text, size_t buffer_size) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = (end == std::string::npos) ? text.size() : end + 1;
        if (end - pos > buffer_size - 1) end = pos + buffer_size - 1;
        std::string piece = text.substr(pos, end - pos);
        size_t nul = piece.find('\0');
        if (nul != std::string::npos) piece.resize(nul);
        pieces.push_back(piece);
        pos = end;
    }
    return pieces;
}

// atoi, but a number beyond int's range is held at the nearest end of it instead
// of wrapping (4294967296 must not read as 0).
int text_to_int(const std::string& s) {
    int v = 0;
    read_int(leading_number(s), INT_MIN, INT_MAX, v);
    return v;
}

// Reads a trigger file's first line as a number and its second as the notice flag;
// the rest is the message. False when the file cannot be read.
bool read_trigger_file(const std::string& name, int& first, bool& is_notice,
                       std::string& message) {
    std::string text;
    bool cut_short = false;
    if (read_shared_file(name, text, GUEST_TEXT_MAX_BYTES, false, &cut_short)) return false;
    if (cut_short) {
        vboxlog_msg("WARNING: %s is larger than %u bytes; only its start is read.",
                    shared_path(name).c_str(), static_cast<unsigned>(GUEST_TEXT_MAX_BYTES));
    }
    std::vector<std::string> lines = fgets_pieces(text, TRIGGER_LINE_BUFFER);
    for (size_t i = 0; i < lines.size(); i++) {
        if (i == 0) {
            first = text_to_int(lines[i]);
        } else if (i == 1) {
            is_notice = text_to_int(lines[i]) != 0;
        } else {
            message += lines[i];
        }
    }
    return true;
}

// A double cut to a whole int; out-of-range values are held at the ends.
int whole_part(double v) { return clamp_to_int(v, INT_MIN); }

}  // namespace

void read_fraction_done(double& fraction_done, VBOX_BASE& vm) {
    std::string text;
    if (read_shared_file(vm.fraction_done_filename, text, PROGRESS_TAIL_BYTES, true)) return;
    double frac = 0;
    for (const std::string& line : fgets_pieces(text, PROGRESS_LINE_BUFFER)) {
        double v;
        // "nan" would be sent on as progress; it is no number for this purpose.
        if (sscanf(line.c_str(), "%lf", &v) == 1 && !std::isnan(v)) frac = v;
    }
    if (frac < 0) frac = 0;
    if (frac > 1) frac = 1;
    fraction_done = frac;
}

bool completion_file_exists(VBOX_BASE& vm) {
    return shared_file_exists(vm.completion_trigger_file);
}

void read_completion_file_info(unsigned long& exit_code, bool& is_notice, std::string& message,
                               VBOX_BASE& vm) {
    exit_code = 0;
    message.clear();
    int status = 0;
    if (read_trigger_file(vm.completion_trigger_file, status, is_notice, message)) {
        // Only whether the guest's status is zero is passed on.
        exit_code = status != 0 ? 1 : 0;
    }
}

std::string message_for_log(const std::string& message) {
    size_t end = message.find_last_not_of("\r\n");
    if (end == std::string::npos) return "";
    // The log line ends with its own full stop: "done." would show as "done..".
    if (message[end] == '.' && (end == 0 || message[end - 1] != '.')) {
        if (end == 0) return "";
        --end;
    }
    return message.substr(0, end + 1);
}

bool temporary_exit_file_exists(VBOX_BASE& vm) {
    return shared_file_exists(vm.temporary_exit_trigger_file);
}

void read_temporary_exit_file_info(int& delay, bool& is_notice, std::string& message,
                                   VBOX_BASE& vm) {
    delay = 0;
    message.clear();
    read_trigger_file(vm.temporary_exit_trigger_file, delay, is_notice, message);
}

void delete_temporary_exit_trigger_file(VBOX_BASE& vm) {
    delete_shared_file(vm.temporary_exit_trigger_file);
}

void set_throttles(const APP_INIT_DATA& aid, VBOX_BASE& vm) {
    const GLOBAL_PREFS& prefs = aid.global_preferences;
    double cpu = prefs.cpu_usage_limit;
    if (cpu == 0) cpu = 100;
    vm.set_cpu_usage(cpu >= 1 ? whole_part(cpu) : 1);

    double down = prefs.max_bytes_sec_down;
    double up = prefs.max_bytes_sec_up;
    double limit = (up != 0 && up <= down) ? up : down;
    if (down == 0) limit = up;
    // No limit (0) is applied too: a limit lifted in the preferences must leave
    // the VM's bandwidth group, which keeps the last one across restarts.
    if (limit == 0) {
        vm.set_network_usage(0);
        return;
    }
    // Below 1 KB/s the whole kilobytes would be 0, which the controller takes as
    // "no limit"; the tightest limit it can express is 1 KB/s.
    int kilobytes = whole_part(limit / 1024);
    if (kilobytes < 1) kilobytes = 1;
    vm.set_network_usage(kilobytes);
}

void set_floppy_image(const APP_INIT_DATA& aid, VBOX_BASE& vm) {
    if (!vm.enable_floppyio) return;
    std::string text;
    if (!vm.enable_rilk_dataformat) {
        if (read_file_string(SLOT_INIT_DATA, text)) {
            vboxlog_msg("WARNING: Cannot write init_data.xml to floppy abstraction device");
            text.clear();
        }
    } else {
        char buf[128];
        text += std::string("GAVRA_USERNAME=") + aid.user_name + "\n";
        text += std::string("GAVRA_AUTHENTICATOR=") + aid.authenticator + "\n";
        snprintf(buf, sizeof(buf), "GAVRA_USERID=%d\n", aid.userid);
        text += buf;
        snprintf(buf, sizeof(buf), "GAVRA_HOSTID=%d\n", aid.hostid);
        text += buf;
        snprintf(buf, sizeof(buf), "GAVRA_USER_TOTAL_CREDIT=%.17g\n", aid.user_total_credit);
        text += buf;
        snprintf(buf, sizeof(buf), "GAVRA_HOST_TOTAL_CREDIT=%.17g\n", aid.host_total_credit);
        text += buf;
    }
    vm.write_floppy(text);
}

void report_web_graphics_url(VBOX_BASE& vm) {
    if (!vm.pf_host_port || gavra_file_exists(GRAPHICS_APP_FILE)) return;
    char url[64];
    snprintf(url, sizeof(url), "http://localhost:%d", vm.pf_host_port);
    vboxlog_msg("Detected: Web Application Enabled (%s)", url);
    gavra_web_graphics_url(url);
}

void report_remote_desktop_info(VBOX_BASE& vm) {
    if (!vm.remote_desktop_port) return;
    char addr[64];
    snprintf(addr, sizeof(addr), "localhost:%d", vm.remote_desktop_port);
    vboxlog_msg("Detected: Remote Desktop Enabled (%s)", addr);
    gavra_remote_desktop_addr(addr);
}

void check_trickle_triggers(VBOX_BASE& vm) {
    for (const std::string& name : vm.trickle_trigger_files) {
        if (!shared_file_exists(name)) continue;
        vboxlog_msg("Reporting a trickle. (%s)", name.c_str());
        std::string text;
        bool cut_short = false;
        int retval = read_shared_file(name, text, GUEST_TEXT_MAX_BYTES, false, &cut_short);
        if (retval || cut_short) {
            vboxlog_msg("ERROR: can't read trickle trigger file %s", name.c_str());
            if (cut_short) {
                vboxlog_msg("  It is larger than %u bytes, the most a trickle may hold.",
                            static_cast<unsigned>(GUEST_TEXT_MAX_BYTES));
            }
        } else {
            retval = gavra_send_trickle_up(name.c_str(), text.c_str());
            if (retval) {
                vboxlog_msg("gavra_send_trickle_up() failed: %s (%d)", gavraerror(retval), retval);
            }
        }
        delete_shared_file(name);
    }
}

void check_intermediate_uploads(VBOX_BASE& vm) {
    for (VBOX_INTERMEDIATE_UPLOAD& upload : vm.intermediate_upload_files) {
        // A finished entry needs no look at the shared directory.
        if (upload.ignore || !shared_file_exists(upload.file)) continue;
        if (!upload.reported) {
            vboxlog_msg("Reporting an intermediate file. (%s)", upload.file.c_str());
            // The client gets the checked copy, never the guest's path.
            if (stage_intermediate_upload(upload.file)) {
                upload.ignore = true;
                continue;
            }
            int retval = gavra_upload_file(upload.file);
            if (retval) {
                vboxlog_msg("gavra_upload_file() failed: %s", gavraerror(retval));
                upload.ignore = true;
            } else {
                upload.reported = true;
            }
        } else if (gavra_upload_status(upload.file) == 0) {
            vboxlog_msg("Intermediate file uploaded. (%s)", upload.file.c_str());
            upload.ignore = true;
        }
    }
}

void check_trickle_period(double elapsed_time, double trickle_period) {
    if (elapsed_time - last_trickle_report_time < trickle_period) return;
    last_trickle_report_time = elapsed_time;
    vboxlog_msg("Status Report: Trickle-Up Event.");
    char text[512];
    snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>", last_trickle_report_time);
    int retval = gavra_send_trickle_up("cpu_time", text);
    if (retval) vboxlog_msg("Sending Trickle-Up Event failed (%d).", retval);
}
