// SPDX-License-Identifier: Apache-2.0
// The real driver environment: each call goes straight to the runtime or the library.
#include "wrapper/driver_env.h"

#include <poll.h>

#include <cmath>

#include "lib/util.h"
#include "lib/vboxlog.h"
#include "wrapper/ending_record.h"
#include "wrapper/guest_files.h"

namespace {

// How often, and how many times, a temporary exit whose file could not be
// written is tried again: every five seconds for an hour.
const double EXIT_FILE_RETRY_SECONDS = 5;
const int EXIT_FILE_TRIES = 720;
// How long a nap lasts at most when the runtime has no request descriptor.
const double REQUEST_LOOK_SECONDS = 0.25;
// The longest nap, whatever the caller asks (poll counts in int milliseconds).
const double LONGEST_NAP_SECONDS = 3600;

}  // namespace

double RUNTIME_DRIVER_ENV::now() { return dtime(); }

void RUNTIME_DRIVER_ENV::sleep(double seconds) {
    // The runtime's thread reads the client's mailboxes while this one sleeps.
    gavra_timer_release();
    gavra_sleep(seconds);
}

double RUNTIME_DRIVER_ENV::runtime_tick_in() {
    const double due_in = gavra_timer_due_in();
    ticking_ = due_in >= 0;
    return due_in;
}

bool RUNTIME_DRIVER_ENV::runtime_tick() { return gavra_timer_tick(); }

bool RUNTIME_DRIVER_ENV::nap(double seconds, const std::vector<int>& wake_fds) {
    if (!(seconds > 0)) return false;
    // A thread that does the runtime's timer work itself finds the requests at
    // its ticks; the descriptor tells only of the runtime's own thread's work.
    // Only for the nap right after the question that took the work over.
    const bool ticking = ticking_;
    ticking_ = false;
    const int request_fd = ticking ? -1 : gavra_request_fd();
    // Without the runtime's descriptor nothing tells of a request: the caller
    // then looks at the flags this often.
    if (!ticking && request_fd < 0 && seconds > REQUEST_LOOK_SECONDS) seconds = REQUEST_LOOK_SECONDS;
    if (seconds > LONGEST_NAP_SECONDS) seconds = LONGEST_NAP_SECONDS;
    // On the stack: a nap comes four times a second, and the loop watches one
    // descriptor of its own (the VM process's).
    struct pollfd few[4];
    std::vector<struct pollfd> many;
    struct pollfd* fds = few;
    if (wake_fds.size() + 1 > sizeof(few) / sizeof(few[0])) {
        many.resize(wake_fds.size() + 1);
        fds = many.data();
    }
    nfds_t n_fds = 0;
    if (request_fd >= 0) fds[n_fds++] = {request_fd, POLLIN, 0};
    const nfds_t first_wake_fd = n_fds;
    for (int fd : wake_fds) fds[n_fds++] = {fd, POLLIN, 0};
    // Rounded up: a nap that ended a little early would only be followed by
    // another of a millisecond.
    const int timeout_ms = static_cast<int>(std::ceil(seconds * 1000));
    int n = ::poll(fds, n_fds, timeout_ms);
    if (n <= 0) return false;   // the time is up, or a signal (EINTR): the caller looks again
    if (first_wake_fd > 0 && fds[0].revents) gavra_clear_request_fd();
    for (nfds_t i = first_wake_fd; i < n_fds; i++) {
        if (fds[i].revents) return true;
    }
    return false;
}

GAVRA_STATUS& RUNTIME_DRIVER_ENV::status() { return gavra_status; }

bool RUNTIME_DRIVER_ENV::is_standalone() { return gavra_is_standalone() != 0; }

void RUNTIME_DRIVER_ENV::say_how_it_ends_(TASK_ENDING::KIND kind, int status, const char* reason) {
    TASK_ENDING e;
    e.kind = kind;
    e.status = status;
    e.reason = reason;
    e.during_startup = during_startup_;
    e.abort_requested = gavra_status.abort_request != 0;
    e.guest_reported = vm_ && completion_file_exists(*vm_);
    e.guru_meditation = vm_ && vm_->vmstate_old == "gurumeditation";
    gavra_set_last_log_line(ending_line(e));
}

void RUNTIME_DRIVER_ENV::forget_ending_by_hand_() {
    // A client never starts an ended task again and cleans the slot itself; a
    // person who runs the job again in the same folder means a new run.
    if (is_standalone()) remove_ending_record();
}

void RUNTIME_DRIVER_ENV::finish(int status) {
    forget_ending_by_hand_();
    say_how_it_ends_(TASK_ENDING::FINAL, status, nullptr);
    // The task's final end: its host ports are free for other tasks from now on.
    if (vm_) vm_->release_host_ports();
    gavra_finish(status);
}

void RUNTIME_DRIVER_ENV::finish_message(int status, const char* message, bool is_notice) {
    forget_ending_by_hand_();
    say_how_it_ends_(TASK_ENDING::FINAL, status, nullptr);
    if (vm_) vm_->release_host_ports();
    gavra_finish_message(status, message, is_notice);
}

void RUNTIME_DRIVER_ENV::temporary_exit(int delay, const char* reason, bool is_notice) {
    // The runtime returns only when it cannot write its exit file for the client (a
    // full disk, say). The VM has been brought to rest for a later start by then;
    // going on would take the VM that was stopped on purpose for one that ended by
    // itself, remove it with its disk and report the task done. So the VM is left
    // as it is, the file tried again, and after an hour the process ends without
    // it, as a task that stopped without a result, which the client starts again.
    say_how_it_ends_(TASK_ENDING::TEMPORARY_EXIT, delay, reason);
    int retval = gavra_temporary_exit(delay, reason, is_notice);
    vboxlog_msg("Cannot write the temporary exit file for the client (%d); trying again every %d seconds.",
                retval, static_cast<int>(EXIT_FILE_RETRY_SECONDS));
    for (int i = 0; i < EXIT_FILE_TRIES; ++i) {
        gavra_sleep(EXIT_FILE_RETRY_SECONDS);
        gavra_temporary_exit(delay, reason, is_notice);
    }
    vboxlog_msg("Still cannot write the temporary exit file; ending without it.");
    gavra_set_last_log_line(
        "Task stopped without its file for the client, so the volunteer should free disk space "
        "in the client's folder (the shell sees exit status 0).");
    gavra_exit(0);
}

int RUNTIME_DRIVER_ENV::report_app_status(double cpu_time, double checkpoint_cpu_time,
                                          double fraction_done) {
    return gavra_report_app_status(cpu_time, checkpoint_cpu_time, fraction_done);
}

int RUNTIME_DRIVER_ENV::report_app_status_aux(double cpu_time, double checkpoint_cpu_time,
                                              double fraction_done, int other_pid,
                                              double bytes_sent, double bytes_received) {
    return gavra_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done,
                                       other_pid, bytes_sent, bytes_received);
}

int RUNTIME_DRIVER_ENV::write_graphics_status(double cpu_time, double elapsed_time,
                                              double fraction_done) {
    return gavra_write_graphics_status(cpu_time, elapsed_time, fraction_done);
}

bool RUNTIME_DRIVER_ENV::time_to_checkpoint() { return gavra_time_to_checkpoint() != 0; }

void RUNTIME_DRIVER_ENV::checkpoint_completed() { gavra_checkpoint_completed(); }

void RUNTIME_DRIVER_ENV::reread_init_data(APP_INIT_DATA& init_data) {
    // The runtime clears its copy before reading: a file that cannot be read
    // leaves it, and then the driver's copy, at the defaults.
    gavra_parse_init_data_file();
    gavra_get_init_data_p(&init_data);
}

int RUNTIME_DRIVER_ENV::send_trickle_up(const char* variety, const char* text) {
    return gavra_send_trickle_up(variety, text);
}

int RUNTIME_DRIVER_ENV::upload_file(const std::string& name) { return gavra_upload_file(name); }

int RUNTIME_DRIVER_ENV::upload_status(const std::string& name) { return gavra_upload_status(name); }

void RUNTIME_DRIVER_ENV::web_graphics_url(const char* url) { gavra_web_graphics_url(url); }

void RUNTIME_DRIVER_ENV::remote_desktop_addr(const char* addr) { gavra_remote_desktop_addr(addr); }
