// SPDX-License-Identifier: Apache-2.0
// The runtime's timer thread: it sleeps until its next due moment, takes the
// client's heartbeat, control and trickle-down messages and turns them into
// gavra_status (telling the main thread through the request descriptor); once a
// second it counts down to the next checkpoint, watches the client and sends queued
// notices. Internal to runtime/. timer_wake() is the whole work of one wake-up.
// The main thread may take that work over while it waits (gavra_timer_tick in
// gavra_api.h): the thread then sleeps until it is handed the work back.
#ifndef VELMARA_RUNTIME_TIMER_THREAD_H_
#define VELMARA_RUNTIME_TIMER_THREAD_H_

// How often the client's mailboxes are looked at while control messages are
// accepted, in seconds. The client's shared block cannot wake us, so a message
// waits for the next look: 0.125 s on average, 0.25 s at most. The look is the
// main thread's own tick (or the timer thread's, which wakes the main thread
// through the request descriptor), and the thread that finds a request acts on
// it at once. Measured side by side over 32 suspends each, suspend to the VM's
// pause: median / 90th percentile / max 110 / 187 / 208 ms at 0.25 s, 115 / 189
// / 198 ms at 0.2 s (targets: 0.15 s and 0.3 s; where the messages fall between
// two looks moves the median of a score of them by some 30 ms either way). Four
// wake-ups a second instead of five take a fifth off velmara's own CPU time,
// which is mostly the wake-ups; anything shorter costs every task CPU time for
// speed that nothing asks for. Without control messages the mailboxes
// (heartbeats and trickle-downs, which nothing waits for) are read with the
// once-a-second work.
constexpr double MAILBOX_CHECK_SECONDS = 0.25;

// The timer thread's next wake-ups, on the runtime's clock (monotonic_seconds).
// Used by whichever thread does the timer work, under the work's lock (tests drive
// timer_wake in its place).
struct TIMER_SCHEDULE {
    double next_check = 0;    // the next look at the client's mailboxes
    double next_second = 0;   // the next once-a-second work
};
extern TIMER_SCHEDULE timer_schedule;

// The thread body: blocks SIGALRM, then sleeps until each due moment and wakes;
// while the main thread does the work, it sleeps until handed it back, looking
// every MAIN_THREAD_LOOK_SECONDS that the main thread still does it.
void* timer_thread(void*);
// While the main thread does the timer work, the thread looks this often whether
// it still does; one that has not done it for MAIN_THREAD_STALL_SECONDS (blocked
// somewhere that did not hand the work back) loses it to the thread. Rare looks:
// each is a wake-up, which is what the main thread's doing the work saves.
constexpr double MAIN_THREAD_LOOK_SECONDS = 10;
constexpr double MAIN_THREAD_STALL_SECONDS = 1;
// Lets the main thread do the timer work (gavra_timer_tick); set at start-up once
// the thread runs, and only when the runtime does not act on control messages
// itself (that work may end the thread it runs on).
void allow_main_thread_timer_work();
// Starts the schedule, the heartbeat deadline and the client probe from `now`:
// the first look at the mailboxes one interval later, the first once-a-second work
// and probe a second and ten seconds later, the heartbeat deadline 30 s later.
void start_timer_schedule(double now);
// One wake-up at `now`: the finishing checks, the mailboxes when a look is due, the
// once-a-second work when its second is due, and a signal on the request
// descriptor when a request flag changed. Returns the next due moment.
double timer_wake(double now);
// The same work without the signal: `changed` tells whether a request flag changed.
double timer_work(double now, bool& changed);
// The once-a-second work: countdown, client watch, status, notices.
void timer_once_a_second(double now);

// Reads one heartbeat message if one waits.
void handle_heartbeat_msg(double now);
// Acts on one control message's text (takes `mutex` itself).
void handle_control_msg(const char* msg);
// Acts on one trickle-down message's text.
void handle_trickle_down_msg(const char* msg);
// Scans the slot directory for the client's upload answers and appends them.
void handle_upload_file_status();
// True (and says why on standard error) when the client is gone at `now`.
bool client_dead(double now);
// Sends the CPU-time status message; nothing in standalone mode.
void update_app_progress(double cpu_time, double checkpoint_cpu_time);
// Stores the process's CPU time (plus earlier runs') in last_wu_cpu_time.
void measure_wu_cpu_time();
// SIGALRM on the main thread: performs an exit asked for by the timer thread, and
// holds the main thread while suspended when the runtime acts on control messages.
void worker_signal_handler(int signal);
// Asks the main thread to exit with `status` and ends the timer thread.
[[noreturn]] void exit_from_timer_thread(int status);

#endif  // VELMARA_RUNTIME_TIMER_THREAD_H_
