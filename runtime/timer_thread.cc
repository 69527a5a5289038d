// SPDX-License-Identifier: Apache-2.0
// The timer thread's schedule, its once-a-second work and its handling of the
// client's messages; also the main thread's SIGALRM handler.
#include "runtime/timer_thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/diagnostics.h"
#include "lib/filesys.h"
#include "lib/procinfo.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "lib/xml_parser.h"
#include "runtime/app_ipc.h"
#include "runtime/gavra_api.h"
#include "runtime/request_fd.h"
#include "runtime/runtime_state.h"

namespace gavra_runtime {

double process_cpu_time() {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    return static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1000000.0 +
           static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1000000.0;
}

double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace gavra_runtime

using namespace gavra_runtime;

TIMER_SCHEDULE timer_schedule;

namespace {

// Work due this close to now is done now: the schedule's sums of mailbox intervals
// and of 1 s steps may differ by a rounding, and one wake-up should do both.
constexpr double DUE_SLACK_SECONDS = 0.001;
// How long the thread sleeps once it is idle (finishing): the process ends anyway.
constexpr double IDLE_WAKE_SECONDS = 1.0;
constexpr size_t UPLOAD_LINE_SIZE = 256;

bool is_due(double due, double now) { return due <= now + DUE_SLACK_SECONDS; }

// Who does the timer work: the timer thread, or the main thread in its naps.
// Whoever does it holds `work_lock` while it works, so timer_schedule and the
// moment the work is next due are only ever touched under it.
std::mutex work_lock;
std::condition_variable work_handed_back;     // the main thread released the work
std::atomic<bool> main_thread_may_work{false};
bool main_thread_works = false;               // under work_lock
double main_thread_worked_at = 0;             // under work_lock: its last tick
double work_due = 0;                          // under work_lock: the next due moment

// The due moment after `due`, one `period` on; from now when the thread fell
// behind by more than a period (the process was stopped, say), so that the missed
// work is done once and not in a burst.
double next_due(double due, double period, double now) {
    due += period;
    return due <= now ? now + period : due;
}

// Only control messages need a prompt look; the rest is read once a second.
double mailbox_check_period() { return options.accept_control_msgs ? MAILBOX_CHECK_SECONDS : 1.0; }

// One look at the client's mailboxes: a heartbeat, a trickle-down, a control
// message, each if one waits and the options read it.
void read_client_mailboxes(double now) {
    SHMEM_SEGMENT* shm = app_client_shm->shm;
    char buf[MSG_CHANNEL_BUF_SIZE];
    if (options.watch_client) handle_heartbeat_msg(now);
    if (handle_trickle_downs.load(std::memory_order_acquire) && shm->trickle_down_in.get_msg(buf)) {
        handle_trickle_down_msg(buf);
    }
    if (options.accept_control_msgs && shm->control_in.get_msg(buf)) {
        handle_control_msg(buf);
    }
}

bool has(const char* text, const char* marker) { return strstr(text, marker) != nullptr; }

// The value right after `start_tag`, when it is a finite number.
bool number_after(const char* msg, const char* start_tag, double& value) {
    const char* p = strstr(msg, start_tag);
    if (!p) return false;
    errno = 0;
    double d = strtod(p + strlen(start_tag), nullptr);
    if (errno != 0 || !gavra_is_finite(d)) return false;
    value = d;
    return true;
}

// One answer file's status: the number after "<status>" on the first line, in
// decimal, hexadecimal (0x) or octal (leading 0). False when it is not a number
// that fits an int, so an unreadable answer never counts as a success.
bool parse_upload_status_line(const char* line, int& status) {
    const char* p = strstr(line, "<status>");
    if (!p) return false;
    p += strlen("<status>");
    int v;
    if (read_int(leading_number(p, 0), INT_MIN, INT_MAX, v, 0) != INT_TEXT_NUMBER) return false;
    status = v;
    return true;
}

void send_trickle_up_notice() {
    if (standalone || !app_client_shm) return;
    // Take the flags before sending: a request queued meanwhile keeps its flag
    // and is announced next second instead of being cleared unseen.
    bool trickle = have_new_trickle_up.exchange(false, std::memory_order_acq_rel);
    bool upload = have_new_upload_file.exchange(false, std::memory_order_acq_rel);
    if (!trickle && !upload) return;
    std::string text;
    if (trickle) text += "<have_new_trickle_up/>\n";
    if (upload) text += "<have_new_upload_file/>\n";
    gavra_info("Sending Trickle Up Message");
    if (!app_client_shm->shm->trickle_up_out.send_msg(text.c_str())) {
        if (trickle) have_new_trickle_up.store(true, std::memory_order_release);
        if (upload) have_new_upload_file.store(true, std::memory_order_release);
    }
}

// Sends one address notice if it is queued and the channel is free.
void send_access_info(std::atomic<bool>& pending, const char* text, const char* tag) {
    if (!pending.load(std::memory_order_acquire)) return;
    MSG_CHANNEL& channel = app_client_shm->shm->access_info_out;
    if (channel.has_msg()) return;
    char msg[MSG_CHANNEL_BUF_SIZE];
    snprintf(msg, sizeof(msg), "<%s>%s</%s>", tag, text, tag);
    if (channel.send_msg(msg)) pending.store(false, std::memory_order_release);
}

void send_access_info_notices() {
    if (!app_client_shm) return;
    std::lock_guard<std::mutex> guard(access_info_lock);
    send_access_info(send_web_graphics_url, web_graphics_url, "web_graphics_url");
    // Both in the same second: the address waits until the client took the URL.
    send_access_info(send_remote_desktop_addr, remote_desktop_addr, "remote_desktop_addr");
}

}  // namespace

void measure_wu_cpu_time() {
    last_wu_cpu_time.store(process_cpu_time() + initial_wu_cpu_time, std::memory_order_relaxed);
}

namespace {

// The timer thread's turn: false when the main thread does the work and did it
// lately, so the thread sleeps on. A main thread that stopped doing it loses it.
bool thread_has_the_work(double now) {
    if (!main_thread_works) return true;
    if (now - main_thread_worked_at < MAIN_THREAD_STALL_SECONDS) return false;
    main_thread_works = false;
    return true;
}

}  // namespace

void* timer_thread(void*) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    std::unique_lock<std::mutex> lock(work_lock);
    work_due = monotonic_seconds();   // the first wake-up only learns the schedule
    while (true) {
        const double now = monotonic_seconds();
        if (!thread_has_the_work(now)) {
            work_handed_back.wait_for(lock, std::chrono::duration<double>(MAIN_THREAD_LOOK_SECONDS));
            continue;
        }
        if (now < work_due) {
            // Ends early when the main thread hands the work back (or for
            // nothing); the loop then looks again whose turn it is.
            work_handed_back.wait_for(lock, std::chrono::duration<double>(work_due - now));
            continue;
        }
        work_due = timer_wake(monotonic_seconds());
    }
    return nullptr;
}

void allow_main_thread_timer_work() {
    if (!options.act_on_control) main_thread_may_work.store(true, std::memory_order_release);
}

double gavra_timer_due_in() {
    if (!main_thread_may_work.load(std::memory_order_acquire)) return -1;
    std::lock_guard<std::mutex> guard(work_lock);
    const double now = monotonic_seconds();
    if (!main_thread_works) {
        main_thread_works = true;
        main_thread_worked_at = now;
    }
    return work_due > now ? work_due - now : 0;
}

bool gavra_timer_tick() {
    if (!main_thread_may_work.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> guard(work_lock);
    const double now = monotonic_seconds();
    main_thread_works = true;
    main_thread_worked_at = now;
    if (!is_due(work_due, now)) return false;
    bool changed = false;
    work_due = timer_work(now, changed);
    return changed;
}

void gavra_timer_release() {
    if (!main_thread_may_work.load(std::memory_order_acquire)) return;
    {
        std::lock_guard<std::mutex> guard(work_lock);
        if (!main_thread_works) return;
        main_thread_works = false;
    }
    work_handed_back.notify_one();
}

void start_timer_schedule(double now) {
    timer_schedule.next_check = now + mailbox_check_period();
    timer_schedule.next_second = now + 1.0;
    heartbeat_giveup_time.store(now + HEARTBEAT_GIVEUP_SECONDS, std::memory_order_relaxed);
    next_client_probe_time.store(now + CLIENT_PID_PROBE_SECONDS, std::memory_order_relaxed);
}

double timer_wake(double now) {
    bool changed = false;
    const double due = timer_work(now, changed);
    if (changed) signal_request_change();
    return due;
}

double timer_work(double now, bool& changed) {
    changed = false;
    if (gavra_disable_timer_thread.load(std::memory_order_acquire)) return now + IDLE_WAKE_SECONDS;
    if (finishing.load(std::memory_order_acquire)) {
        if (options.report_status) {
            measure_wu_cpu_time();
            update_app_progress(last_wu_cpu_time, last_checkpoint_cpu_time);
        }
        gavra_disable_timer_thread.store(true, std::memory_order_release);
        return now + IDLE_WAKE_SECONDS;
    }
    const REQUEST_FLAGS before = read_request_flags();
    if (app_client_shm && is_due(timer_schedule.next_check, now)) {
        read_client_mailboxes(now);
        timer_schedule.next_check = next_due(timer_schedule.next_check, mailbox_check_period(), now);
    }
    if (is_due(timer_schedule.next_second, now)) {
        timer_once_a_second(now);
        timer_schedule.next_second = next_due(timer_schedule.next_second, 1.0, now);
    }
    // After the whole wake-up, so that a flag that a heartbeat clears and sets
    // again in one message (network_suspended) is no change.
    changed = read_request_flags() != before;
    if (!app_client_shm) return timer_schedule.next_second;
    return std::min(timer_schedule.next_check, timer_schedule.next_second);
}

void timer_once_a_second(double now) {
    char buf[256];
    if (!ready_to_checkpoint.load(std::memory_order_relaxed)) {
        if (time_until_checkpoint.fetch_sub(1, std::memory_order_relaxed) - 1 <= 0) {
            ready_to_checkpoint.store(true, std::memory_order_release);
        }
    }
    if (options.watch_client && client_dead(now)) {
        fprintf(stderr, "%s timer handler: client dead, exiting\n", gavra_msg_prefix(buf, sizeof(buf)));
        if (options.act_on_control && in_critical_section.load() == 0) {
            exit_from_timer_thread(0);
        }
        gavra_status.no_heartbeat = 1;
    }
    if (options.report_status && !gavra_status.suspended) {
        measure_wu_cpu_time();
        update_app_progress(last_wu_cpu_time, last_checkpoint_cpu_time);
    }
    send_trickle_up_notice();
    send_access_info_notices();
}

void handle_heartbeat_msg(double now) {
    char msg[MSG_CHANNEL_BUF_SIZE];
    if (!app_client_shm || !app_client_shm->shm->heartbeat_in.get_msg(msg)) return;
    gavra_status.network_suspended = 0;
    if (has(msg, "<heartbeat/>")) {
        heartbeat_giveup_time.store(now + HEARTBEAT_GIVEUP_SECONDS, std::memory_order_relaxed);
    }
    double d;
    if (number_after(msg, "<wss>", d)) gavra_status.wss = d;
    if (number_after(msg, "<max_wss>", d)) gavra_status.max_wss = d;
    bool suspend_network = false;
    if (parse_bool(msg, "suspend_network", suspend_network)) {
        gavra_status.network_suspended = suspend_network ? 1 : 0;
    }
}

bool client_dead(double now) {
    char buf[256];
    int pid = aid_client_pid.load(std::memory_order_relaxed);
    const char* why = nullptr;
    if (pid) {
        // The client names its process: only its disappearance counts.
        double probe = next_client_probe_time.load(std::memory_order_relaxed);
        if (is_due(probe, now)) {
            next_client_probe_time.store(next_due(probe, CLIENT_PID_PROBE_SECONDS, now),
                                         std::memory_order_relaxed);
            if (!process_exists(pid)) why = " Gavra client no longer exists - exiting\n";
        }
    } else if (now > heartbeat_giveup_time.load(std::memory_order_relaxed) + DUE_SLACK_SECONDS) {
        // More than 30 s since the last "<heartbeat/>" (the slack only absorbs the
        // schedule's rounding).
        why = " No heartbeat from client for 30 sec - exiting\n";
    }
    if (!why) return false;
    fprintf(stderr, "%s%s", gavra_msg_prefix(buf, sizeof(buf)), why);
    return true;
}

void handle_control_msg(const char* msg) {
    std::unique_lock<std::mutex> lock(mutex);
    if (has(msg, "<suspend/>")) {
        gavra_info("Received suspend message");
        if (!options.act_on_control) {
            gavra_status.suspended = 1;
        } else if (in_critical_section.load() == 0) {
            gavra_status.suspended = 1;
            suspend_request = false;
            if (options.control_descendants) suspend_or_resume_descendants(false);
        } else {
            suspend_request = true;
        }
    }
    if (has(msg, "<resume/>")) {
        gavra_info("Received resume message");
        if (options.act_on_control) {
            if (gavra_status.suspended) {
                if (options.control_descendants) suspend_or_resume_descendants(true);
            } else {
                suspend_request = false;
            }
        }
        gavra_status.suspended = 0;
    }
    if (gavra_status.quit_request || has(msg, "<quit/>")) {
        gavra_info("Received quit message");
        gavra_status.quit_request = 1;
        if (options.act_on_control && in_critical_section.load() == 0) {
            lock.unlock();
            exit_from_timer_thread(0);
        }
    }
    if (gavra_status.abort_request || has(msg, "<abort/>")) {
        gavra_info("Received abort message");
        gavra_status.abort_request = 1;
        if (options.act_on_control && in_critical_section.load() == 0) {
            // The crash reporter's backtrace has no public entry point here; the
            // abort is recorded, and the exit status says the rest.
            diagnostics_set_aborted_via_gui();
            lock.unlock();
            exit_from_timer_thread(194);
        }
    }
    if (has(msg, "<reread_app_info/>")) gavra_status.reread_requested = 1;
    // "<network_available/>" is accepted and changes nothing here.
}

void handle_trickle_down_msg(const char* msg) {
    gavra_info("Received Trickle Down Message");
    // "<have_trickle_down/>" needs nothing further in this program.
    if (has(msg, "<upload_file_status/>")) handle_upload_file_status();
}

void handle_upload_file_status() {
    char buf[256];
    char dir[1024];
    relative_to_absolute("", dir);
    DirScanner scanner(dir);
    std::string entry;
    const size_t prefix_len = strlen(UPLOAD_RESULT_PREFIX);
    while (scanner.scan(entry)) {
        if (entry.size() > 255) entry.resize(255);
        if (entry.compare(0, prefix_len, UPLOAD_RESULT_PREFIX) != 0) continue;
        std::string name = entry.substr(prefix_len);
        std::string path = std::string(dir) + "/" + entry;
        FILE* f = fopen(path.c_str(), "re");
        if (!f) {
            fprintf(stderr, "%s handle_file_upload_status: can't open %s\n",
                    gavra_msg_prefix(buf, sizeof(buf)), entry.c_str());
            continue;
        }
        char line[UPLOAD_LINE_SIZE];
        line[0] = '\0';
        if (!fgets(line, sizeof(line), f)) line[0] = '\0';
        fclose(f);
        int status = 0;
        if (!parse_upload_status_line(line, status)) {
            fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n",
                    gavra_msg_prefix(buf, sizeof(buf)), line);
            continue;
        }
        std::lock_guard<std::mutex> guard(upload_file_status_lock);
        upload_file_status.push_back(UPLOAD_FILE_STATUS{name, status});
    }
}

void update_app_progress(double cpu_time, double checkpoint_cpu_time) {
    if (standalone || !app_client_shm) return;
    char msg[1024];
    int n = snprintf(msg, sizeof(msg),
                     "<current_cpu_time>%e</current_cpu_time>\n"
                     "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
                     cpu_time, checkpoint_cpu_time);
    double fd = fraction_done.load(std::memory_order_relaxed);
    if (fd >= 0 && n > 0 && static_cast<size_t>(n) < sizeof(msg)) {
        double start = aid_fraction_done_start.load(std::memory_order_relaxed);
        double end = aid_fraction_done_end.load(std::memory_order_relaxed);
        snprintf(msg + n, sizeof(msg) - static_cast<size_t>(n), "<fraction_done>%e</fraction_done>\n",
                 fd * (end - start) + start);
    }
    app_client_shm->shm->status_out.send_msg(msg);   // dropped when the channel is full
}

void worker_signal_handler(int) {
    if (worker_thread_exit_flag.load(std::memory_order_acquire)) {
        gavra_exit(worker_thread_exit_status.load(std::memory_order_relaxed));
    }
    if (options.act_on_control) {
        while (gavra_status.suspended && in_critical_section.load() == 0) {
            gavra_sleep(1.0);
        }
    }
}

void exit_from_timer_thread(int status) {
    worker_thread_exit_status.store(status, std::memory_order_relaxed);
    worker_thread_exit_flag.store(true, std::memory_order_release);
    pthread_exit(nullptr);
}
