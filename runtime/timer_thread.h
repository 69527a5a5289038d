// The runtime's timer thread: every 0.1 s it takes the client's heartbeat, control
// and trickle-down messages and turns them into gavra_status; once a second it
// counts down to the next checkpoint, watches the client and sends queued notices.
// Internal to runtime/. timer_tick() is the whole work of one tick after the sleep.
#ifndef VELMARA_RUNTIME_TIMER_THREAD_H_
#define VELMARA_RUNTIME_TIMER_THREAD_H_

// The thread body: blocks SIGALRM, then sleeps 0.1 s and ticks, forever.
void* timer_thread(void*);
// One tick: the finishing checks, the messages, and every tenth tick the
// once-a-second work.
void timer_tick();
// The once-a-second work: countdown, client watch, status, notices.
void timer_once_a_second();

// Reads one heartbeat message if one waits.
void handle_heartbeat_msg();
// Acts on one control message's text (takes `mutex` itself).
void handle_control_msg(const char* msg);
// Acts on one trickle-down message's text.
void handle_trickle_down_msg(const char* msg);
// Scans the slot directory for the client's upload answers and appends them.
void handle_upload_file_status();
// True (and says why on standard error) when the client is gone.
bool client_dead();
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
