// SPDX-License-Identifier: Apache-2.0
// runtime_peer: a small task built on the client runtime alone, with the wrapper's
// options, for testing the runtime against the client stand-in over the real
// mapped file. It "works" for a number of seconds, reports status, stops working
// while suspended, sends one trickle and one upload request half way, and ends on
// quit, abort, a lost client or completion. What it sees goes to standard error as
// "peer: ..." lines with the wall-clock time.
// With --fork-worker it runs in the runtime's forked mode: the work is done by a
// forked worker (which says "worker" with its process id), the parent relays the
// client's messages to it; a step that took far longer than it should (the worker
// was stopped) is said as "time gap". At half way the worker can instead end by a
// signal (--die-half-way) or with a temporary exit (--temporary-exit-half-way).
// With --wait-for-requests it does no work and has no timer of its own: its main
// thread waits on the runtime's request descriptor alone (each wait bounded by
// --wait-bound seconds, default 20), says how each wait ended ("woken by the
// request descriptor" or "wait timed out") and each change of the request flags,
// and ends on quit, abort or a lost client. It announces both addresses and sends
// one trickle at the start; with --report-status the runtime's timer thread
// reports the CPU time each second. It counts the SIGALRMs that reach it (the
// number in its lines) and says "interval timer armed" when it finds one armed.
//   runtime_peer [--work SECONDS] [--status N] [--quit-finishes] [--fork-worker]
//                [--die-half-way] [--temporary-exit-half-way]
//   runtime_peer --wait-for-requests [--wait-bound SECONDS] [--report-status]
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "lib/util.h"
#include "runtime/gavra_api.h"

namespace {

void say(const char* what, double value = 0) {
    fprintf(stderr, "peer: %s at %.6f (%g)\n", what, dtime(), value);
    fflush(stderr);
}

volatile sig_atomic_t alarms = 0;

void count_alarm(int) { alarms = alarms + 1; }

// Every SIGALRM that reaches the process is counted instead of ending it.
void count_alarms() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = count_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
}

// Says each change of one request flag.
void say_change(int now, int& was, const char* set, const char* cleared) {
    if (now != was) say(now ? set : cleared, alarms);
    was = now;
}

// The main thread with nothing to do but wait for the client's requests.
[[noreturn]] void wait_for_requests(double bound_seconds) {
    const int fd = gavra_request_fd();
    if (fd < 0) {
        say("no request descriptor");
        gavra_finish(1);
    }
    struct itimerval timer;
    if (getitimer(ITIMER_REAL, &timer) == 0 && (timer.it_value.tv_sec || timer.it_value.tv_usec)) {
        say("interval timer armed");
    }
    gavra_web_graphics_url("http://localhost:8080");
    gavra_remote_desktop_addr("localhost:3389");
    gavra_send_trickle_up("peer", "<waiting/>\n");
    int suspended = 0, network = 0;
    const int bound_ms = static_cast<int>(std::ceil(bound_seconds * 1000));
    const double give_up = dtime() + 120;
    while (dtime() < give_up) {
        gavra_clear_request_fd();   // before the flags: a later change wakes the wait
        say_change(gavra_status.suspended, suspended, "suspended flag set", "suspended flag cleared");
        say_change(gavra_status.network_suspended, network, "network suspended", "network resumed");
        if (gavra_status.reread_requested) {
            gavra_status.reread_requested = 0;
            say("reread flag set", alarms);
        }
        if (gavra_status.abort_request) {
            say("abort request", alarms);
            gavra_finish(194);
        }
        if (gavra_status.quit_request) {
            say("quit request", alarms);
            gavra_temporary_exit(1, "quit requested", false);
        }
        if (gavra_status.no_heartbeat) {
            say("client gone", alarms);
            gavra_temporary_exit(1, "client gone", false);
        }
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, bound_ms);
        say(n > 0 ? "woken by the request descriptor" : "wait timed out", alarms);
    }
    say("gave up");
    gavra_finish(1);
}

}  // namespace

int main(int argc, char** argv) {
    double work_seconds = 3;
    int finish_status = 0;
    bool quit_finishes = false;
    bool fork_worker = false;
    bool die_half_way = false;
    bool temporary_exit_half_way = false;
    bool wait_mode = false;
    double wait_bound = 20;
    bool report_status = false;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--work") && i + 1 < argc) work_seconds = atof(argv[++i]);
        else if (!strcmp(argv[i], "--status") && i + 1 < argc) finish_status = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--quit-finishes")) quit_finishes = true;
        else if (!strcmp(argv[i], "--fork-worker")) fork_worker = true;
        else if (!strcmp(argv[i], "--die-half-way")) die_half_way = true;
        else if (!strcmp(argv[i], "--temporary-exit-half-way")) temporary_exit_half_way = true;
        else if (!strcmp(argv[i], "--wait-for-requests")) wait_mode = true;
        else if (!strcmp(argv[i], "--wait-bound") && i + 1 < argc) wait_bound = atof(argv[++i]);
        else if (!strcmp(argv[i], "--report-status")) report_status = true;
    }
    // Before the runtime starts, so that not one signal goes uncounted; the
    // runtime installs a handler of its own only when it acts on control itself.
    if (wait_mode) count_alarms();

    GAVRA_OPTIONS options;
    options.slot_owner = 1;
    options.watch_client = 1;
    options.accept_control_msgs = 1;
    options.fork_worker = fork_worker ? 1 : 0;
    options.report_status = report_status ? 1 : 0;
    const pid_t started_as = getpid();
    int retval = gavra_init_options(options);
    say(gavra_is_standalone() ? "standalone" : "attached");
    if (wait_mode) wait_for_requests(wait_bound);
    if (fork_worker) {
        // Only the worker gets here; the parent relays until the task ends.
        say(getpid() != started_as ? "worker" : "forked mode failed", getpid());
        if (getpid() == started_as) gavra_finish(retval ? 1 : 2);
    }

    const double step = 0.02;
    double fraction = 0;
    double last_report = 0;
    bool was_suspended = false;
    bool half_way_done = false;
    bool upload_seen = false;
    // Bounded even when the client never lets it finish.
    double give_up = dtime() + 120;
    double last_step = dtime();
    while (dtime() < give_up) {
        // A step far longer than its sleep: the process was stopped meanwhile.
        double now = dtime();
        if (now - last_step > 0.5) say("time gap", now - last_step);
        last_step = now;
        bool suspended = gavra_status.suspended != 0;
        if (suspended != was_suspended) say(suspended ? "suspended flag set" : "suspended flag cleared");
        was_suspended = suspended;
        if (gavra_status.abort_request) {
            say("abort request");
            gavra_finish(194);
        }
        if (gavra_status.quit_request) {
            say("quit request");
            if (quit_finishes) gavra_finish_message(finish_status, "quit requested", true);
            gavra_temporary_exit(1, "quit requested", false);
        }
        if (gavra_status.no_heartbeat) {
            say("client gone");
            gavra_temporary_exit(1, "client gone", false);
        }
        if (gavra_status.reread_requested) {
            gavra_status.reread_requested = 0;
            gavra_parse_init_data_file();
            APP_INIT_DATA data;
            gavra_get_init_data(data);
            say("init data reread, checkpoint_period", data.checkpoint_period);
        }
        if (!suspended) {
            fraction += step / work_seconds;
            if (fraction > 1) fraction = 1;
        }
        if (!half_way_done && fraction >= 0.5) {
            half_way_done = true;
            gavra_send_trickle_up("peer", "<half_way/>\n");
            std::ofstream("peer_output.txt") << "peer output\n";
            gavra_upload_file("peer_output.txt");
            say("trickle and upload request sent");
            if (die_half_way) {
                say("dying by a signal");
                raise(SIGKILL);
            }
            if (temporary_exit_half_way) {
                say("temporary exit");
                gavra_temporary_exit(5, "worker wants a break", false);
            }
        }
        if (half_way_done && !upload_seen) {
            int status = gavra_upload_status("peer_output.txt");
            if (status != ERR_NOT_FOUND) {
                upload_seen = true;
                say("upload status", status);
            }
        }
        if (!suspended && dtime() - last_report >= 0.2) {
            last_report = dtime();
            gavra_report_app_status(0, 0, fraction);
        }
        // Without a client no answer to the upload request comes.
        if (fraction >= 1 && (upload_seen || !half_way_done || gavra_is_standalone())) {
            say("work done");
            gavra_finish(finish_status);
        }
        gavra_sleep(step);
    }
    say("gave up");
    gavra_finish(1);
}
