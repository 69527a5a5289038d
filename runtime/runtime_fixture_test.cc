// SPDX-License-Identifier: Apache-2.0
// Test support for the runtime: state reset, local shared block, child processes.
#include "runtime/runtime_fixture_test.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "lib/util.h"
#include "runtime/timer_thread.h"

using namespace gavra_runtime;

// Gives each runtime test a fresh shared block, reset process-wide state and a clock that moves
// only when the test says so. SetUp allocates the block before reset_runtime attaches it and
// starts the timer schedule; run_for then calls timer_wake at each due moment without a real
// thread. Code that would end the process runs in a forked child, whose fate wait_child turns into
// a CHILD_RESULT. TearDown searches the children's output before the base class tears down the
// slot.
void RuntimeTest::SetUp() {
    SlotDirTest::SetUp();
    seg_ = new SHMEM_SEGMENT();   // value-initialised: every byte 0
    reset_runtime();
}

void RuntimeTest::TearDown() {
    // Children write their standard error into the slot: a sanitizer report there
    // would otherwise go unseen.
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(slot_dir_, ec)) {
        if (!e.is_regular_file(ec)) continue;
        // The extra 1 drops the slash: with a slot directory /tmp/s, the path /tmp/s/a/err becomes
        // a/err.
        std::string rel = e.path().string().substr(slot_dir_.size() + 1);
        if (read_slot_file(rel).find("Sanitizer") != std::string::npos) {
            ADD_FAILURE() << "sanitizer report in " << rel << ":\n" << read_slot_file(rel);
        }
    }
    // Detached before the delete, so the global doesn't lead to a freed block between tests.
    app_client_shm = nullptr;
    delete seg_;
    seg_ = nullptr;
    SlotDirTest::TearDown();
}

void RuntimeTest::reset_runtime() {
    options = GAVRA_OPTIONS();
    options.slot_owner = 1;
    options.watch_client = 1;
    options.accept_control_msgs = 1;
    standalone = false;
    holder_.shm = seg_;
    app_client_shm = &holder_;
    if (file_lock.fd >= 0) close(file_lock.fd);
    file_lock.fd = -1;
    file_lock.locked = false;

    gavra_status.no_heartbeat = 0;
    gavra_status.suspended = 0;
    gavra_status.quit_request = 0;
    gavra_status.reread_requested = 0;
    gavra_status.abort_request = 0;
    gavra_status.wss = 0;
    gavra_status.max_wss = 0;
    gavra_status.network_suspended = 0;

    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    aid.checkpoint_period = DEFAULT_CHECKPOINT_PERIOD;
    aid_client_pid = 0;
    aid_fraction_done_start = 0;
    aid_fraction_done_end = 1;

    initial_wu_cpu_time = 0;
    last_wu_cpu_time = 0;
    last_checkpoint_cpu_time = 0;
    fraction_done = -1;
    time_until_checkpoint = DEFAULT_CHECKPOINT_PERIOD;
    app_min_checkpoint_period = 0;

    ready_to_checkpoint = false;
    in_critical_section = 0;
    suspend_request = false;
    gavra_disable_timer_thread = false;
    finishing = false;
    handle_trickle_downs = false;
    have_new_trickle_up = false;
    looked_for_leftover_trickle_up = false;
    have_new_upload_file = false;
    {
        std::lock_guard<std::mutex> guard(upload_file_status_lock);
        upload_file_status.clear();
    }
    {
        std::lock_guard<std::mutex> guard(access_info_lock);
        web_graphics_url[0] = '\0';
        remote_desktop_addr[0] = '\0';
        send_web_graphics_url = false;
        send_remote_desktop_addr = false;
    }
    worker_thread_exit_flag = false;
    worker_thread_exit_status = 0;
    now_ = START;
    start_schedule();
}

void RuntimeTest::start_schedule() {
    start_timer_schedule(now_);
    // As the thread's first wake-up, which finds nothing due and learns the schedule.
    next_wake_ = timer_wake(now_);
    // Zeroed after the call above, so that run_for's count leaves out that first wake-up.
    wakeups_ = 0;
}

// The block stays allocated for TearDown to delete, and the schedule is not restarted here.
void RuntimeTest::go_standalone() {
    standalone = true;
    app_client_shm = nullptr;
    options.watch_client = 0;
}

CHILD_RESULT RuntimeTest::run_in_child(const std::function<int()>& body,
                                       const std::string& stderr_file, double timeout_seconds) {
    fflush(nullptr);   // nothing buffered may be written twice
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open((slot_dir_ + "/" + stderr_file).c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // The copy made by dup2 does not inherit close-on-exec, so standard error survives an
            // exec in the child while the original descriptor does not.
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
        int rc = body();
        fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the test process,
        // and stdio flushing too, hence the fflush before it. Only the low 8 bits of rc arrive: -1
        // is seen as 255.
        _exit(rc);
    }
    CHILD_RESULT r;
    if (pid < 0) return r;
    return wait_child(pid, timeout_seconds);
}

CHILD_RESULT RuntimeTest::wait_child(pid_t pid, double timeout_seconds) {
    CHILD_RESULT r;
    double deadline = dtime() + timeout_seconds;
    int wstatus = 0;
    while (true) {
        pid_t got = waitpid(pid, &wstatus, WNOHANG);
        if (got == pid) break;
        // An interrupted call falls through to the deadline check and is tried again; any other
        // error returns the default result, with exited false and status -1.
        if (got < 0 && errno != EINTR) return r;
        if (dtime() > deadline) {
            kill(pid, SIGKILL);
            // Waits without WNOHANG so the killed child is reaped. The result is still decoded
            // below, so a timeout normally shows signal SIGKILL as well as timed_out.
            while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
            }
            r.timed_out = true;
            break;
        }
        usleep(10000);
    }
    if (WIFEXITED(wstatus)) {
        r.exited = true;
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r.signal = WTERMSIG(wstatus);
    }
    return r;
}

void RuntimeTest::run_for(double seconds) {
    const double end = now_ + seconds;
    // Sums of the test's steps are not exact in binary; a billionth is no moment.
    while (next_wake_ <= end + 1e-9) {
        now_ = next_wake_;
        next_wake_ = timer_wake(now_);
        wakeups_++;
        // A wake-up that doesn't move forward would keep this loop going forever, so it fails the
        // test and stops.
        if (next_wake_ <= now_) {
            ADD_FAILURE() << "the timer thread's next wake-up " << next_wake_ << " is not after " << now_;
            break;
        }
    }
    // The clock ends at the requested moment even between wake-ups. From 1000 with a wake-up due
    // at 1000.7, run_for(0.5) wakes nothing, and a second run_for(0.5) wakes it once and ends at
    // 1001.
    now_ = end;
}

std::string RuntimeTest::take(MSG_CHANNEL& channel) {
    char buf[MSG_CHANNEL_BUF_SIZE];
    if (!channel.get_msg(buf)) return "";
    return buf;
}
