// SPDX-License-Identifier: Apache-2.0
// Runtime start-up: slot lock, init data, shared memory or standalone mode,
// counters, the request descriptor, the timer thread and, when the runtime acts on
// control messages itself, the 0.1-second interval timer.
#include "runtime/gavra_api.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "runtime/app_ipc.h"
#include "runtime/forked_worker.h"
#include "runtime/request_fd.h"
#include "runtime/runtime_state.h"
#include "runtime/timer_thread.h"

using namespace gavra_runtime;

namespace {

// The diagnostics flags the runtime starts with when the entry has not set them up.
constexpr int RUNTIME_DIAGNOSTICS_FLAGS = 0x227;
constexpr const char* INIT_DATA_FILE_NAME = "init_data.xml";
// The interval timer's period: 0.1 s.
constexpr suseconds_t TIMER_PERIOD_USEC = 100000;

// 32 KB is plenty for the thread's work; sanitizers need far more stack per frame.
#if defined(VELMARA_TSAN) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMARA_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMARA_SANITIZED_BUILD 1
#endif
#endif
#ifdef VELMARA_SANITIZED_BUILD
constexpr size_t TIMER_THREAD_STACK_SIZE = 1024 * 1024;
#else
constexpr size_t TIMER_THREAD_STACK_SIZE = 32768;
#endif

// Copies the fields the timer thread reads out of `aid`.
void publish_aid_fields() {
    aid_client_pid.store(aid.client_pid, std::memory_order_relaxed);
    aid_fraction_done_start.store(aid.fraction_done_start, std::memory_order_relaxed);
    aid_fraction_done_end.store(aid.fraction_done_end, std::memory_order_relaxed);
}

// After the init data is read: the client's shared block, or standalone mode when
// there is none to attach.
void attach_client_channels() {
    char buf[256];
    if (standalone) {
        fprintf(stderr, "%s Standalone mode, so not using shared memory.\n",
                gavra_msg_prefix(buf, sizeof(buf)));
        return;
    }
    app_client_shm = new APP_CLIENT_SHM;
    void* p = nullptr;
    int retval = (aid.shm_key == -1) ? attach_shmem_mmap(MMAPPED_FILE_NAME, &p)
                                     : attach_shmem(aid.shm_key, &p);
    app_client_shm->shm = static_cast<SHMEM_SEGMENT*>(p);
    if (retval || !app_client_shm->shm) {
        delete app_client_shm;
        app_client_shm = nullptr;
        // The number is always -1, whatever the failure was.
        fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                gavra_msg_prefix(buf, sizeof(buf)), -1);
        standalone = true;
    }
}

}  // namespace

namespace gavra_runtime {

namespace {

// Without the slot lock another process may own the slot and its VM: this one
// touches nothing and asks the client to start the task again later. When even
// that file cannot be written (a full disk), it ends without a finish file,
// which the client also takes as "start it again later".
[[noreturn]] void end_without_slot_lock(const char* why) {
    char buf[256];
    fprintf(stderr, "%s %s; exiting without touching the VM\n", gavra_msg_prefix(buf, sizeof(buf)), why);
    gavra_temporary_exit(LOCKFILE_TEMPORARY_EXIT_DELAY, "Waiting to acquire lock", false);
    fprintf(stderr,
            "%s Can't write the temporary exit file either; ending without it, so the client "
            "starts the task again later\n",
            gavra_msg_prefix(buf, sizeof(buf)));
    gavra_exit(0);
    _exit(0);   // gavra_exit does not return; this only says so to the compiler
}

}  // namespace

void acquire_slot_lock(int wait_seconds) {
    char buf[256];
    // Forked mode takes it before the fork, and the parent's start-up asks again.
    if (file_lock.locked) return;
    int retval = file_lock.lock(LOCKFILE_NAME);
    if (!retval) return;
    if (retval == ERR_OPEN) {
        // No lock file can be made: no wait mends that.
        const int error = errno;
        char why[512];
        snprintf(why, sizeof(why),
                 "Can't create lockfile (%s): the slot folder cannot be written, so the "
                 "volunteer's host should make the client's data folder writable (and free its "
                 "disk space)",
                 strerror(error));
        end_without_slot_lock(why);
    }
    fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n",
            gavra_msg_prefix(buf, sizeof(buf)), retval, wait_seconds);
    gavra_sleep(wait_seconds);
    retval = file_lock.lock(LOCKFILE_NAME);
    if (!retval) return;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n",
            gavra_msg_prefix(buf, sizeof(buf)), retval);
    end_without_slot_lock("Another process holds the slot lock");
}

int checkpoint_period_seconds() {
    double period = aid.checkpoint_period;
    int seconds = 0;
    if (std::isfinite(period) && period > 0) {
        seconds = clamp_to_int(period, 0);
    }
    seconds = std::max(seconds, app_min_checkpoint_period);
    return seconds > 0 ? seconds : DEFAULT_CHECKPOINT_PERIOD;
}

}  // namespace gavra_runtime

int gavra_parse_init_data_file() {
    char buf[256];
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    aid.checkpoint_period = DEFAULT_CHECKPOINT_PERIOD;
    publish_aid_fields();

    // A file that exists but cannot be read is treated like a missing one.
    FILE* f = gavra_file_exists(INIT_DATA_FILE_NAME) ? fopen(INIT_DATA_FILE_NAME, "re") : nullptr;
    // A start reads the file three times (runtime, driver, first pass of the loop):
    // a missing file is said once, until a read succeeds again.
    static bool said_missing = false;
    if (!f) {
        if (!said_missing) {
            fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
                    gavra_msg_prefix(buf, sizeof(buf)));
        }
        said_missing = true;
        return ERR_FOPEN;
    }
    said_missing = false;
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    publish_aid_fields();
    if (retval) {
        fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
                gavra_msg_prefix(buf, sizeof(buf)));
        return retval;
    }
    return 0;
}

int gavra_init_options_general(GAVRA_OPTIONS& opt) {
    options = opt;
    if (!diagnostics_is_initialized()) {
        int retval = gavra_init_diagnostics(RUNTIME_DIAGNOSTICS_FLAGS);
        if (retval) return retval;
    }
    gavra_status.no_heartbeat = 0;
    gavra_status.suspended = 0;
    gavra_status.quit_request = 0;
    gavra_status.abort_request = 0;

    if (options.slot_owner) acquire_slot_lock(LOCKFILE_RETRY_WAIT_SECONDS);

    if (gavra_parse_init_data_file()) {
        standalone = true;
    } else {
        attach_client_channels();
    }

    initial_wu_cpu_time = aid.wu_cpu_time;
    last_checkpoint_cpu_time = aid.wu_cpu_time;
    last_wu_cpu_time = aid.wu_cpu_time;
    fraction_done = -1;
    time_until_checkpoint = checkpoint_period_seconds();
    if (standalone) options.watch_client = 0;   // no heartbeat is expected
    start_timer_schedule(monotonic_seconds());
    open_request_fd();
    return 0;
}

int start_timer_thread() {
    char buf[256];
    worker_thread_handle = pthread_self();

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stack_size = TIMER_THREAD_STACK_SIZE;
#ifdef PTHREAD_STACK_MIN
    stack_size = std::max(stack_size, static_cast<size_t>(PTHREAD_STACK_MIN));
#endif
    pthread_attr_setstacksize(&attr, stack_size);

    // The thread is born with SIGALRM blocked, so no tick can reach it before it
    // blocks the signal itself; the main thread gets its mask back afterwards.
    sigset_t alarm_set, old_set;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_set, &old_set);
    int retval = pthread_create(&timer_thread_handle, &attr, timer_thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    pthread_attr_destroy(&attr);

    if (retval) {
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
                gavra_msg_prefix(buf, sizeof(buf)), retval);
        return retval;
    }
    return 0;
}

int gavra_init_options(GAVRA_OPTIONS& opt) {
    // The caller's record decides; the worker of forked mode calls again with
    // fork_worker cleared.
    if (opt.fork_worker) return init_forked_mode(opt);
    int retval = gavra_init_options_general(opt);
    if (retval) return retval;
    retval = start_timer_thread();
    if (retval) return retval;
    allow_main_thread_timer_work();
    // The handler does something only for a runtime that acts on control
    // messages itself (it exits, or holds the main thread while suspended).
    // Otherwise no timer is armed: the main thread gets no signal from the
    // runtime, and waits for requests on the request descriptor instead.
    if (!options.act_on_control) return 0;

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = worker_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    retval = sigaction(SIGALRM, &sa, nullptr);
    if (retval) {
        perror("gavra start_timer_thread() sigaction");
        return retval;
    }

    struct itimerval value;
    value.it_value.tv_sec = 0;
    value.it_value.tv_usec = TIMER_PERIOD_USEC;
    value.it_interval = value.it_value;
    retval = setitimer(ITIMER_REAL, &value, nullptr);
    if (retval) {
        perror("gavra start_timer_thread() setitimer");
        return retval;
    }
    return 0;
}

const char* gavra_msg_prefix(char* buf, int size) {
    if (!buf || size <= 0) return buf;
    auto fail = [&](const char* text) {
        snprintf(buf, static_cast<size_t>(size), "%s", text);
        return buf;
    };
    time_t t = time(nullptr);
    if (t == static_cast<time_t>(-1)) return fail("time() failed");
    struct tm tm_buf;
    // localtime_r: the timer thread prints too.
    if (!localtime_r(&t, &tm_buf)) return fail("localtime() failed");
    char tbuf[256];
    // The date too, as velmara's own lines have it, so that the lines of a log
    // that runs over midnight, or of several logs, can be put in order.
    if (strftime(tbuf, sizeof(tbuf) - 1, "%Y-%m-%d %H:%M:%S", &tm_buf) == 0) return fail("strftime() failed");
    if (snprintf(buf, static_cast<size_t>(size), "%s (%d):", tbuf, static_cast<int>(getpid())) < 0) {
        return fail("sprintf() failed");
    }
    return buf;
}
