// SPDX-License-Identifier: Apache-2.0
// Forked mode: the fork, the parent's start-up and its relay loop, and the end of
// the worker; see forked_worker.h.
#include "runtime/forked_worker.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/diagnostics.h"
#include "lib/filesys.h"
#include "lib/util.h"
#include "runtime/app_ipc.h"
#include "runtime/runtime_state.h"
#include "runtime/timer_thread.h"

using namespace gavra_runtime;

namespace {

constexpr double RELAY_TICK_SECONDS = 0.1;
// The worker's end is looked for every this many ticks.
constexpr int WORKER_CHECK_TICKS = 10;
constexpr int ABORT_EXIT_STATUS = 194;
// How long a killed worker is waited for before the parent goes on without it.
constexpr double WORKER_KILL_WAIT_SECONDS = 5;
constexpr int RUNTIME_DIAGNOSTICS_FLAGS = 0x227;
// The task's status when the worker's own cannot be had.
constexpr int WORKER_LOST_EXIT_STATUS = 1;

bool has(const char* text, const char* marker) { return strstr(text, marker) != nullptr; }

// The child's side of the fork: the runtime set up again for the worker, which
// neither owns the slot nor listens to the client; the parent does both.
int start_worker(pid_t parent) {
#ifdef __linux__
    // A worker must not go on alone in the slot when the parent dies: the client
    // would start the task again beside it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
#else
    (void)parent;
#endif
    options.slot_owner = 0;
    options.watch_client = 0;
    options.accept_control_msgs = 0;
    options.fork_worker = 0;
    options.control_descendants = 0;
    return gavra_init_options(options);
}

// The worker has ended: the task ends with it.
[[noreturn]] void finish_with_worker(int wait_status) {
    forked_worker_pid = 0;
    WORKER_END end = worker_end(wait_status, gavra_file_exists(TEMPORARY_EXIT_FILE_NAME));
    if (end.kind == WORKER_TEMPORARY_EXIT) gavra_exit(0);   // its exit file stays for the client
    gavra_finish(end.status);
}

// The worker can no longer be waited for (the program set SIGCHLD to be ignored,
// say): it is gone, and how it ended is not known. Relaying on would never end.
[[noreturn]] void worker_lost() {
    char buf[256];
    fprintf(stderr, "%s forked mode: the worker is gone and its exit status cannot be had: %s\n",
            gavra_msg_prefix(buf, sizeof(buf)), strerror(errno));
    forked_worker_pid = 0;
    gavra_finish(WORKER_LOST_EXIT_STATUS);
}

// One control message, relayed to the worker. False when it ends the relay (quit).
bool relay_control_msg(const char* msg) {
    const pid_t worker = forked_worker_pid;
    if (has(msg, "<suspend/>")) kill(worker, SIGSTOP);
    if (has(msg, "<resume/>")) kill(worker, SIGCONT);
    if (has(msg, "<quit/>")) return false;
    if (has(msg, "<abort/>")) {
        end_forked_worker();
        gavra_exit(ABORT_EXIT_STATUS);
    }
    return true;
}

// The parent until the task ends: ten ticks a second of the client's heartbeat and
// control messages, and once a second a look at whether the worker has ended.
[[noreturn]] void relay_loop() {
    for (int tick = 1;; tick++) {
        gavra_sleep(RELAY_TICK_SECONDS);
        if (app_client_shm) {
            const double now = monotonic_seconds();
            handle_heartbeat_msg(now);
            char msg[MSG_CHANNEL_BUF_SIZE];
            if (app_client_shm->shm->control_in.get_msg(msg) && !relay_control_msg(msg)) break;
            if (client_dead(now)) break;
        }
        if (tick % WORKER_CHECK_TICKS == 0) {
            int wait_status = 0;
            pid_t r;
            do {
                r = waitpid(forked_worker_pid, &wait_status, WNOHANG);
            } while (r < 0 && errno == EINTR);
            if (r == forked_worker_pid) finish_with_worker(wait_status);
            if (r < 0) worker_lost();
        }
    }
    end_forked_worker();
    gavra_exit(0);
}

}  // namespace

WORKER_END worker_end(int wait_status, bool temporary_exit_file_written) {
    if (WIFEXITED(wait_status)) {
        int status = WEXITSTATUS(wait_status);
        if (status == 0 && temporary_exit_file_written) return {WORKER_TEMPORARY_EXIT, 0};
        return {WORKER_FINISHED, status};
    }
    return {WORKER_FINISHED, DIAG_SIGNAL_EXIT_CODE};
}

void end_forked_worker() {
    const pid_t worker = forked_worker_pid;
    if (worker <= 0) return;
    forked_worker_pid = 0;
    kill(worker, SIGKILL);
    const double deadline = dtime() + WORKER_KILL_WAIT_SECONDS;
    for (;;) {
        pid_t r = waitpid(worker, nullptr, WNOHANG);
        if (r == worker || (r < 0 && errno != EINTR)) return;
        if (dtime() > deadline) return;
        gavra_sleep(0.01);
    }
}

int init_forked_mode(GAVRA_OPTIONS& opt) {
    char buf[256];
    options = opt;
    // Before the fork, so that the worker never runs in a slot that another
    // process holds, and so that only one process archives and redirects the
    // standard streams.
    if (!diagnostics_is_initialized()) {
        int retval = gavra_init_diagnostics(RUNTIME_DIAGNOSTICS_FLAGS);
        if (retval) return retval;
    }
    if (options.slot_owner) acquire_slot_lock(LOCKFILE_RETRY_WAIT_SECONDS);
    // An exit file that the worker writes later is how its temporary exit is told
    // from a final result; one left by an earlier start was read before this one.
    gavra_delete_file(TEMPORARY_EXIT_FILE_NAME);

    const pid_t parent = getpid();
    fflush(nullptr);   // nothing buffered is written twice
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "%s forked mode: fork() failed: %s\n", gavra_msg_prefix(buf, sizeof(buf)),
                strerror(errno));
        return ERR_FORK;
    }
    if (pid == 0) return start_worker(parent);

    forked_worker_pid = pid;
    options.report_status = 0;
    int retval = gavra_init_options_general(options);
    if (retval) {
        end_forked_worker();
        return retval;
    }
    relay_loop();
}
