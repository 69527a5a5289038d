// SPDX-License-Identifier: Apache-2.0
// The runtime calls the wrapper makes on its main thread: ending the task, status
// reports, trickles and uploads, address notices, checkpoints, file names, init data.
#include "runtime/gavra_api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/diagnostics.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/procinfo.h"
#include "lib/util.h"
#include "lib/vboxlog.h"
#include "lib/xml_parser.h"
#include "runtime/app_ipc.h"
#include "runtime/forked_worker.h"
#include "runtime/runtime_state.h"

using namespace gavra_runtime;

namespace {

constexpr const char* FINISH_FILE_NAME = "gavra_finish_called";
constexpr const char* TRICKLE_UP_FILE_NAME = "trickle_up.xml";
constexpr const char* GRAPHICS_STATUS_FILE_NAME = "graphics_status.xml";
constexpr const char* TEMP_SUFFIX = ".tmp";
constexpr double FINISH_GRACE_SECONDS = 2.0;
// The longest wait for the client to take a port notice still queued.
constexpr double ACCESS_INFO_WAIT_SECONDS = 5.0;
constexpr int ABORT_EXIT_STATUS = 194;
constexpr int SOFT_LINK_LINE_SIZE = 512;

// A port notice still queued (a port moved just before the end) is given a few
// seconds to reach the client, which would otherwise keep the old port; the
// timer thread sends it once the client has taken the notice before.
void wait_for_queued_access_info() {
    if (!app_client_shm) return;
    const double deadline = monotonic_seconds() + ACCESS_INFO_WAIT_SECONDS;
    while ((send_web_graphics_url.load(std::memory_order_acquire) ||
            send_remote_desktop_addr.load(std::memory_order_acquire)) &&
           monotonic_seconds() < deadline) {
        gavra_sleep(0.1);
    }
}

// Written by gavra_exit as the log's last line; empty: none.
std::string last_log_line;

// A logical upload name becomes a file name in the slot directory, so it must be
// one plain name: not empty, no '/', not "." or "..", short enough for a file name.
bool is_valid_upload_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('/') != std::string::npos) return false;
    if (name.find('\0') != std::string::npos) return false;
    return name.size() <= UPLOAD_NAME_MAX;
}

// True while trickle_up.xml is there: the client takes the file away once it has
// read it, and a new message written over it would replace one it never saw. A
// file that an earlier run of the task left unannounced is announced once, so the
// client comes to take it.
bool trickle_up_is_pending() {
    struct stat st;
    bool pending = lstat(TRICKLE_UP_FILE_NAME, &st) == 0;
    if (pending && !looked_for_leftover_trickle_up) have_new_trickle_up.store(true, std::memory_order_release);
    looked_for_leftover_trickle_up = true;
    return pending;
}

// Sets a queued address notice; the timer thread sends it when the channel is free.
void queue_access_info(char* text, std::atomic<bool>& pending, const char* value) {
    if (standalone) return;
    std::lock_guard<std::mutex> guard(access_info_lock);
    snprintf(text, ACCESS_INFO_TEXT_SIZE, "%s", value ? value : "");
    pending.store(true, std::memory_order_release);
}

// The target that a <soft_link> file names on its first line, into target (len
// bytes, cut to fit). False, with target untouched, for a symbolic link, a file
// that cannot be read, or a first line without the element.
bool read_soft_link(const char* virtual_name, char* target, int len) {
    if (is_symlink(virtual_name)) return false;
    FILE* f = fopen(virtual_name, "re");
    if (!f) return false;
    char line[SOFT_LINK_LINE_SIZE];
    char* got = fgets(line, sizeof(line), f);
    fclose(f);
    if (!got) return false;
    return parse_str(line, "<soft_link>", target, len);
}

}  // namespace

namespace gavra_runtime {

int write_slot_file_atomically(const char* name, const std::string& text) {
    int retval = replace_file_atomically(name, text);
    if (retval == ERR_OPEN) return ERR_FOPEN;
    return retval ? ERR_WRITE : 0;
}

}  // namespace gavra_runtime

// ---- Ending the task --------------------------------------------------------------

void gavra_finish(int status) { gavra_finish_message(status, nullptr, false); }

void gavra_finish_message(int status, const char* message, bool is_notice) {
    char buf[256];
    fraction_done = 1;
    fprintf(stderr, "%s called gavra_finish(%d)\n", gavra_msg_prefix(buf, sizeof(buf)), status);
    wait_for_queued_access_info();
    finishing.store(true, std::memory_order_release);
    // Time for the timer thread to send a last status and go idle: it does that
    // work again from here, if the main thread did it.
    gavra_timer_release();
    gavra_sleep(FINISH_GRACE_SECONDS);
    gavra_disable_timer_thread.store(true, std::memory_order_release);
    if (options.slot_owner) {
        std::string text = std::to_string(status) + "\n";
        if (message) {
            text += std::string(message) + "\n" + (is_notice ? "notice" : "") + "\n";
        }
        // A file that cannot be written is skipped; the exit goes on.
        write_slot_file_atomically(FINISH_FILE_NAME, text);
    }
    gavra_exit(status);
}

void gavra_set_last_log_line(const std::string& line) { last_log_line = line; }

void gavra_exit(int status) {
    char buf[256];
    if (options.slot_owner && file_lock.locked) {
        int retval = file_lock.unlock(LOCKFILE_NAME);
        if (retval) {
            fprintf(stderr, "%s Can't unlock lockfile (%d)\n", gavra_msg_prefix(buf, sizeof(buf)), retval);
            perror("file unlock failed");
        }
    }
    if (options.control_descendants) kill_descendants(0);
    // Forked mode: the worker never outlives the parent's end.
    end_forked_worker();
    // After the runtime's own lines, so that it is the log's last.
    if (!last_log_line.empty()) vboxlog_msg("%s", last_log_line.c_str());
    gavra_finish_diag();
    snprintf(buf, sizeof(buf), "Exit Status: %d", status);
    gavra_info(buf);
    fflush(nullptr);
    _exit(status);
}

int gavra_temporary_exit(int delay, const char* reason, bool is_notice) {
    std::string text = std::to_string(delay) + "\n";
    if (reason) {
        text += std::string(reason) + "\n";
        if (is_notice) text += "notice\n";
    }
    if (write_slot_file_atomically(TEMPORARY_EXIT_FILE_NAME, text)) return ERR_FOPEN;
    gavra_exit(0);
}

// ---- Reports and messages ---------------------------------------------------------

int gavra_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received) {
    if (standalone || !app_client_shm) return 0;
    char msg[MSG_CHANNEL_SIZE];
    std::string text;
    snprintf(msg, sizeof(msg),
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
             "<fraction_done>%e</fraction_done>\n",
             cpu_time, checkpoint_cpu_time, fraction_done);
    text = msg;
    if (other_pid != 0) {
        snprintf(msg, sizeof(msg), "<other_pid>%d</other_pid>\n", other_pid);
        text += msg;
    }
    if (bytes_sent != 0) {
        snprintf(msg, sizeof(msg), "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
        text += msg;
    }
    if (bytes_received != 0) {
        snprintf(msg, sizeof(msg), "<bytes_received>%f</bytes_received>\n", bytes_received);
        text += msg;
    }
    return app_client_shm->shm->status_out.send_msg(text.c_str()) ? 0 : ERR_WRITE;
}

int gavra_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return gavra_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

int gavra_send_trickle_up(const char* variety, const char* text) {
    if (trickle_up_is_pending()) return ERR_IN_PROGRESS;
    std::string content = std::string("<variety>") + (variety ? variety : "") + "</variety>\n";
    if (text) content += text;
    int retval = write_slot_file_atomically(TRICKLE_UP_FILE_NAME, content);
    if (retval) return retval;
    have_new_trickle_up.store(true, std::memory_order_release);
    return 0;
}

int gavra_upload_file(const std::string& name) {
    char buf[256];
    if (!is_valid_upload_name(name)) {
        fprintf(stderr, "%s gavra_upload_file: refusing file name '%s'\n",
                gavra_msg_prefix(buf, sizeof(buf)), name.c_str());
        return ERR_BAD_FILENAME;
    }
    std::string physical;
    gavra_resolve_filename_s(name.c_str(), physical);
    std::string request = std::string(UPLOAD_REQUEST_PREFIX) + name;
    FILE* f = fopen(request.c_str(), "we");
    if (!f) return ERR_FOPEN;
    fclose(f);
    have_new_upload_file.store(true, std::memory_order_release);
    handle_trickle_downs.store(true, std::memory_order_release);
    return 0;
}

int gavra_upload_status(const std::string& name) {
    std::lock_guard<std::mutex> guard(upload_file_status_lock);
    for (const UPLOAD_FILE_STATUS& ufs : upload_file_status) {
        if (ufs.name == name) return ufs.status;
    }
    return ERR_NOT_FOUND;
}

void gavra_web_graphics_url(const char* url) {
    queue_access_info(web_graphics_url, send_web_graphics_url, url);
}

void gavra_remote_desktop_addr(const char* addr) {
    queue_access_info(remote_desktop_addr, send_remote_desktop_addr, addr);
}

int gavra_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
    std::string tmp = std::string(GRAPHICS_STATUS_FILE_NAME) + TEMP_SUFFIX;
    FILE* f = fopen(tmp.c_str(), "we");
    if (!f) return 0;   // a viewer's file; skipped when it cannot be written
    MIOFILE mf;
    mf.init_file(f);
    mf.printf(
        "<graphics_status>\n"
        "    <updated_time>%f</updated_time>\n"
        "    <cpu_time>%f</cpu_time>\n"
        "    <elapsed_time>%f</elapsed_time>\n"
        "    <fraction_done>%f</fraction_done>\n"
        "    <gavra_status>\n"
        "        <no_heartbeat>%d</no_heartbeat>\n"
        "        <suspended>%d</suspended>\n"
        "        <quit_request>%d</quit_request>\n"
        "        <abort_request>%d</abort_request>\n"
        "        <network_suspended>%d</network_suspended>\n"
        "    </gavra_status>\n"
        "</graphics_status>\n",
        dtime(), cpu_time, elapsed_time, fraction_done, gavra_status.no_heartbeat.load(),
        gavra_status.suspended.load(), gavra_status.quit_request.load(),
        gavra_status.abort_request.load(), gavra_status.network_suspended.load());
    // Replace the old file whole, so a viewer never reads half of it.
    if (fclose(f) != 0 || rename(tmp.c_str(), GRAPHICS_STATUS_FILE_NAME) != 0) unlink(tmp.c_str());
    return 0;
}

// ---- Checkpoints ------------------------------------------------------------------

int gavra_time_to_checkpoint() {
    if (!ready_to_checkpoint.load(std::memory_order_acquire)) return 0;
    in_critical_section.fetch_add(1);
    return 1;
}

int gavra_checkpoint_completed() {
    last_wu_cpu_time = process_cpu_time() + aid.wu_cpu_time;
    last_checkpoint_cpu_time = last_wu_cpu_time.load();
    time_until_checkpoint = checkpoint_period_seconds();
    gavra_end_critical_section();
    ready_to_checkpoint.store(false, std::memory_order_release);
    return 0;
}

void gavra_end_critical_section() {
    if (in_critical_section.fetch_sub(1) - 1 < 0) in_critical_section = 0;
    if (in_critical_section.load() != 0 || !options.act_on_control) return;
    if (gavra_status.no_heartbeat || gavra_status.quit_request) gavra_exit(0);
    if (gavra_status.abort_request) gavra_exit(ABORT_EXIT_STATUS);
    std::unique_lock<std::mutex> lock(mutex);
    if (!suspend_request) return;
    suspend_request = false;
    gavra_status.suspended = 1;
    lock.unlock();
    if (options.control_descendants) suspend_or_resume_descendants(false);
    while (gavra_status.suspended) gavra_sleep(1.0);
}

// ---- Files and init data ----------------------------------------------------------

int gavra_resolve_filename(const char* virtual_name, char* physical_name, int len) {
    if (!virtual_name || !physical_name || len <= 0) return ERR_NULL;
    snprintf(physical_name, static_cast<size_t>(len), "%s", virtual_name);
    read_soft_link(virtual_name, physical_name, len);
    return 0;
}

int gavra_resolve_filename_s(const char* virtual_name, std::string& physical_name) {
    if (!virtual_name) return ERR_NULL;
    physical_name = virtual_name;
    // The value is part of a line of at most 511 characters, so this buffer never cuts it.
    char target[SOFT_LINK_LINE_SIZE];
    if (read_soft_link(virtual_name, target, sizeof(target))) physical_name = target;
    return 0;
}

int gavra_get_init_data(APP_INIT_DATA& data) {
    data = aid;
    return 0;
}

int gavra_get_init_data_p(APP_INIT_DATA* data) {
    if (!data) return ERR_NULL;
    *data = aid;
    return 0;
}

int gavra_is_standalone() { return standalone ? 1 : 0; }
