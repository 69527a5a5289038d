// SPDX-License-Identifier: Apache-2.0
// The driver's helpers for the guest's files, the floppy payload, the throttles and
// the port announcements.
#include "wrapper/guest_files.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "lib/vboxlog.h"
#include "runtime/gavra_api.h"
#include "wrapper/shared_dir_file.h"
#include "wrapper/upload_staging.h"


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

// Passes of the loop (one a second) that a trickle which could not be written waits
// before the next try, and checks of the uploads (one each ten seconds) that a
// failed upload waits: a full disk is not hammered, nor the log filled.
const int TRICKLE_RETRY_PASSES = 10;
const int UPLOAD_RETRY_CHECKS = 6;

// What became of one trickle file's last try.
struct TRICKLE_STATE {
    int passes_until_retry = 0;
    std::string failure_logged;   // the cause last logged; "" when the last try went well
    bool waiting_logged = false;  // "waits for the client" said for this message
};

std::map<std::string, TRICKLE_STATE>& trickle_states() {
    static std::map<std::string, TRICKLE_STATE> states;
    return states;
}

// Logs `line` unless it is the cause logged last for this file.
void log_failure_once(std::string& logged, const std::string& line) {
    if (logged == line) return;
    logged = line;
    vboxlog_msg("%s", line.c_str());
}

std::string errno_text(int err) { return err ? strerror(err) : "no system error"; }

// Hands one guest trickle file to the client; the file is deleted only once its
// message is handed on, or when it can never be (too big to be a trickle). False
// when the message has to wait: the client has not taken the previous one, or it
// could not be written (a full disk); it is tried again later.
bool send_trickle_file(const std::string& name, DRIVER_ENV& env) {
    TRICKLE_STATE& state = trickle_states()[name];
    if (state.passes_until_retry > 0) {
        state.passes_until_retry--;
        return false;
    }
    std::string text;
    bool cut_short = false;
    int retval = read_shared_file(name, text, GUEST_TEXT_MAX_BYTES, false, &cut_short);
    if (retval == ERR_NOT_FOUND) return true;   // gone since the look, or not a regular file
    if (cut_short) {
        vboxlog_msg("Reporting a trickle. (%s)", name.c_str());
        vboxlog_msg("ERROR: can't read trickle trigger file %s", name.c_str());
        vboxlog_msg("  It is larger than %u bytes, the most a trickle may hold.",
                    static_cast<unsigned>(GUEST_TEXT_MAX_BYTES));
        delete_shared_file(name);
        trickle_states().erase(name);
        return true;
    }
    if (!retval) {
        errno = 0;
        retval = env.send_trickle_up(name.c_str(), text.c_str());
    }
    if (retval == ERR_IN_PROGRESS) {
        if (!state.waiting_logged) {
            vboxlog_msg("Trickle %s waits until the client has taken the previous message.", name.c_str());
            state.waiting_logged = true;
        }
        return false;
    }
    if (retval) {
        int saved = errno;
        log_failure_once(state.failure_logged,
                         "ERROR: Cannot hand the trickle " + shared_path(name) + " to the client: " +
                             gavraerror(retval) + " (" + errno_text(saved) +
                             "); the file is kept and tried again every " +
                             std::to_string(TRICKLE_RETRY_PASSES) + " seconds.");
        state.passes_until_retry = TRICKLE_RETRY_PASSES;
        return false;
    }
    vboxlog_msg("Reporting a trickle. (%s)", name.c_str());
    if (!state.failure_logged.empty()) {
        vboxlog_msg("The trickle %s was handed to the client after all.", name.c_str());
    }
    delete_shared_file(name);
    trickle_states().erase(name);
    return true;
}

// Stages one upload and asks the client for it. A failure that may pass is tried
// again UPLOAD_RETRY_CHECKS checks later and logged once for as long as its cause
// stays the same; a lasting one (a refused name) gives the upload up.
void request_upload(VBOX_INTERMEDIATE_UPLOAD& upload, DRIVER_ENV& env) {
    if (upload.checks_until_retry > 0) {
        upload.checks_until_retry--;
        return;
    }
    if (upload.failure_logged.empty()) {
        vboxlog_msg("Reporting an intermediate file. (%s)", upload.file.c_str());
    }
    std::string failure;
    // The client gets the checked copy, never the guest's path.
    int retval = stage_intermediate_upload(upload.file, failure);
    if (!retval) {
        errno = 0;
        retval = env.upload_file(upload.file);
        if (retval) {
            failure = std::string("gavra_upload_file() failed: ") + gavraerror(retval) + " (" +
                      errno_text(errno) + ")";
        }
    }
    if (!retval) {
        if (!upload.failure_logged.empty()) {
            vboxlog_msg("The intermediate file %s was handed to the client after all.", upload.file.c_str());
        }
        upload.reported = true;
        upload.failure_logged.clear();
        return;
    }
    if (retval == ERR_BAD_FILENAME || is_lasting_staging_failure(retval)) {
        vboxlog_msg("%s", failure.c_str());
        upload.ignore = true;
        return;
    }
    if (upload.failure_logged != failure) {
        vboxlog_msg("%s", failure.c_str());
        vboxlog_msg("  The upload of %s is tried again in about a minute.", upload.file.c_str());
        upload.failure_logged = failure;
    }
    upload.checks_until_retry = UPLOAD_RETRY_CHECKS;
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

void report_web_graphics_url(VBOX_BASE& vm, DRIVER_ENV& env) {
    if (!vm.pf_host_port || gavra_file_exists(GRAPHICS_APP_FILE)) return;
    char url[64];
    snprintf(url, sizeof(url), "http://localhost:%d", vm.pf_host_port);
    vboxlog_msg("Detected: Web Application Enabled (%s)", url);
    env.web_graphics_url(url);
}

void report_remote_desktop_info(VBOX_BASE& vm, DRIVER_ENV& env) {
    if (!vm.remote_desktop_port) return;
    char addr[64];
    snprintf(addr, sizeof(addr), "localhost:%d", vm.remote_desktop_port);
    vboxlog_msg("Detected: Remote Desktop Enabled (%s)", addr);
    env.remote_desktop_addr(addr);
}

void check_trickle_triggers(VBOX_BASE& vm, DRIVER_ENV& env) {
    for (const std::string& name : vm.trickle_trigger_files) {
        if (!shared_file_exists(name)) continue;
        // The messages go one at a time, in the job's order: while one waits, the
        // ones after it wait too, or they would overtake it.
        if (!send_trickle_file(name, env)) return;
    }
}

void check_intermediate_uploads(VBOX_BASE& vm, DRIVER_ENV& env) {
    for (VBOX_INTERMEDIATE_UPLOAD& upload : vm.intermediate_upload_files) {
        // A finished entry needs no look at the shared directory.
        if (upload.ignore || !shared_file_exists(upload.file)) continue;
        if (!upload.reported) {
            request_upload(upload, env);
        } else if (env.upload_status(upload.file) == 0) {
            vboxlog_msg("Intermediate file uploaded. (%s)", upload.file.c_str());
            upload.ignore = true;
        }
    }
}

void check_trickle_period(DRIVER_STATE& state, DRIVER_ENV& env) {
    static int failure_logged = 0;
    if (state.elapsed_time - state.last_trickle_report_time < state.trickle_period) return;
    char text[512];
    snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>", state.elapsed_time);
    errno = 0;
    int retval = env.send_trickle_up("cpu_time", text);
    // Not sent (the client has the previous message still, or the disk is full):
    // the event is tried again at the next pass, with the elapsed time of then.
    if (retval == ERR_IN_PROGRESS) return;
    if (retval) {
        if (failure_logged != retval) {
            vboxlog_msg("Sending Trickle-Up Event failed (%d): %s; tried again every second.", retval,
                        errno_text(errno).c_str());
        }
        failure_logged = retval;
        return;
    }
    failure_logged = 0;
    state.last_trickle_report_time = state.elapsed_time;
    vboxlog_msg("Status Report: Trickle-Up Event.");
}
