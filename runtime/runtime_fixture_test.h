// SPDX-License-Identifier: Apache-2.0
// Test support for the runtime: a slot directory with the runtime's process-wide
// state reset, a local shared block standing in for the client's and a clock that
// the test moves, plus a way to run code that ends the process (or starts the
// timer thread) in a child.
#ifndef VELMARA_RUNTIME_RUNTIME_FIXTURE_TEST_H_
#define VELMARA_RUNTIME_RUNTIME_FIXTURE_TEST_H_

#include <sys/types.h>

#include <functional>
#include <string>

#include "runtime/app_ipc.h"
#include "runtime/runtime_state.h"
#include "sim/testsupport/slot_dir_test.h"

// In a child process: on a false condition, say which and end the child with 1.
#define CHILD_CHECK(cond)                                                          \
    do {                                                                           \
        if (!(cond)) {                                                             \
            fprintf(stderr, "CHILD_CHECK failed at %s:%d: %s\n", __FILE__, __LINE__, \
                    #cond);                                                        \
            _exit(1);                                                              \
        }                                                                          \
    } while (0)

// How a child ended.
struct CHILD_RESULT {
    bool exited = false;     // ended by exit (status valid)
    int status = -1;         // its exit status
    int signal = 0;          // the signal that ended it, if any
    bool timed_out = false;  // killed by us at the deadline
};

class RuntimeTest : public SlotDirTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Puts every runtime variable and gavra_status back to its start value and
    // attaches the local block (the runtime is then "connected", not standalone).
    void reset_runtime();
    // The runtime sees no client: no block, standalone.
    void go_standalone();

    // Runs `body` in a forked child whose standard error goes to `stderr_file` in
    // the slot directory; the child ends with body's result unless body ends it
    // first. Waits at most `timeout_seconds`, then kills and reaps the child.
    CHILD_RESULT run_in_child(const std::function<int()>& body, const std::string& stderr_file,
                              double timeout_seconds = 20);
    // Waits for an already forked child, as run_in_child does.
    static CHILD_RESULT wait_child(pid_t pid, double timeout_seconds);

    // The runtime's clock in these tests. reset_runtime starts the timer thread's
    // schedule at START; run_for wakes the thread at each of its due moments, as
    // the thread itself would, until `seconds` have passed.
    static constexpr double START = 1000;
    void run_for(double seconds);
    // Starts the schedule afresh at now_ (after a test changed the options it
    // depends on, which the runtime fixes at start-up).
    void start_schedule();
    // The message waiting on a channel (taking it), or "" when it is free.
    static std::string take(MSG_CHANNEL& channel);

    double now_ = START;
    double next_wake_ = START;   // the timer thread's next due moment
    int wakeups_ = 0;            // how often run_for woke it

    SHMEM_SEGMENT* seg_ = nullptr;   // the local block, 8192 zeroed bytes
    APP_CLIENT_SHM holder_;
};

#endif  // VELMARA_RUNTIME_RUNTIME_FIXTURE_TEST_H_
