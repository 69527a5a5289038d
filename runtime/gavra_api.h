// SPDX-License-Identifier: Apache-2.0
// The client runtime's public interface: the options record, the client's requests
// as recorded in `gavra_status`, the process-wide init data `aid`, and every
// gavra_* entry point the wrapper calls. All calls run on the main thread; the
// runtime's timer thread updates `gavra_status` at any time (atomic members).
#ifndef VELMARA_RUNTIME_GAVRA_API_H_
#define VELMARA_RUNTIME_GAVRA_API_H_

#include <atomic>
#include <string>

#include "lib/error_numbers.h"
#include "runtime/app_init_data.h"

// Start-up options, 0 = off. The wrapper sets slot_owner, watch_client and
// accept_control_msgs to 1 and leaves the rest 0. Copied into the runtime at start-up.
struct GAVRA_OPTIONS {
    int spare_option = 0;          // not consulted
    int slot_owner = 0;            // take gavra_lockfile; at exit write the finish file
    int watch_client = 0;          // read heartbeats and notice a client that is gone
    int accept_control_msgs = 0;   // read suspend/resume/quit/abort/reread messages
    int report_status = 0;         // the timer thread sends CPU time every second
    int act_on_control = 0;        // the runtime itself exits / holds the main thread
    int fork_worker = 0;           // run the work in a forked child (the wrapper does not)
    int control_descendants = 0;   // suspend, resume and kill descendant processes
};

// The client's requests as the timer thread records them. The driver reads them on
// every pass of its loop and clears only reread_requested. Members are atomics
// because the timer thread writes them while the main thread reads; plain reads
// and assignments (gavra_status.suspended, gavra_status.reread_requested = 0) work.
struct GAVRA_STATUS {
    std::atomic<int> no_heartbeat{0};        // the client is gone
    std::atomic<int> suspended{0};           // suspend asked, no resume yet
    std::atomic<int> quit_request{0};        // quit (to be restarted later)
    std::atomic<int> reread_requested{0};    // reread init_data.xml
    std::atomic<int> abort_request{0};       // abort the task
    std::atomic<double> wss{0};              // working-set size from the heartbeat
    std::atomic<double> max_wss{0};          // maximum working-set size from the heartbeat
    std::atomic<int> network_suspended{0};   // suspend network use (every heartbeat resets it)
};

extern GAVRA_STATUS gavra_status;

// The runtime's own copy of init_data.xml. Written only on the main thread (start-up
// and gavra_parse_init_data_file); callers usually take a copy with gavra_get_init_data.
extern APP_INIT_DATA aid;

// ---- Start-up --------------------------------------------------------------------

// The whole start-up: slot lock, init data, shared memory or standalone mode, the
// request descriptor, the timer thread and, only with act_on_control (whose SIGALRM
// handler exits and holds the main thread), the 0.1 s interval timer. 0 on success.
// With the lock held by another process twice (35 s apart) the process ends with a
// temporary exit of 600 s. Call once, on the main thread, before any other call.
// With opt.fork_worker it returns only in a forked child, the worker, which does
// the work; the parent relays the client's suspend, resume, quit and abort to it by
// signals and ends the task with the worker's exit status (runtime/forked_worker.h).
int gavra_init_options(GAVRA_OPTIONS& opt);
inline int gavra_init_options(GAVRA_OPTIONS* opt) {
    return opt ? gavra_init_options(*opt) : ERR_NULL;
}
// Lock, diagnostics, init data, shared memory, counters and the request
// descriptor; no thread, no timer.
int gavra_init_options_general(GAVRA_OPTIONS& opt);
// Creates the timer thread; 0 or the pthread_create error number.
int start_timer_thread();
// (Re)reads init_data.xml from the slot directory into `aid`.
// 0, ERR_FOPEN (missing or unreadable), or the parse error.
int gavra_parse_init_data_file();
// Writes "HH:MM:SS (pid):" into buf (cut to size bytes) and returns buf.
const char* gavra_msg_prefix(char* buf, int size);

// ---- Waiting for the client's requests --------------------------------------------

// A descriptor (close-on-exec) that becomes readable whenever the timer thread
// changes one of gavra_status's request flags (no_heartbeat, suspended,
// quit_request, reread_requested, abort_request, network_suspended), so that the
// main thread can wait for a request with poll() instead of waking up to look.
// -1 before start-up or when none could be made: the caller then looks at the
// flags on a timer of its own. The runtime owns it; never close it.
int gavra_request_fd();
// Makes the descriptor unreadable until the next change. Call it before reading
// the flags: a change after the reading then wakes the next wait.
void gavra_clear_request_fd();

// ---- Doing the runtime's timer work on the main thread ----------------------------

// The runtime's timer thread wakes four times a second to read the client's
// mailboxes. A main thread that waits anyway can do that work in its own naps, so
// that one thread wakes instead of two. gavra_timer_due_in() takes the work over
// from the timer thread and gives the seconds until it is next due (0 when due
// now), or -1 when the main thread cannot do it (the runtime acts on control
// messages itself, or has no timer thread): the caller then waits on
// gavra_request_fd as before. gavra_timer_tick() does the work that is due (none
// if nothing is) and says whether a request flag of gavra_status changed, which
// the descriptor is then not told of. gavra_timer_release() hands the work back
// before the main thread blocks in something else (a VBoxManage run, a sleep), so
// that mailboxes, heartbeats and status go on meanwhile; the next due_in or tick
// takes it again. Main thread only.
double gavra_timer_due_in();
bool gavra_timer_tick();
void gavra_timer_release();

// ---- Ending the task (do not return) ---------------------------------------------

// Final result: gavra_finish_message(status, nullptr, false).
[[noreturn]] void gavra_finish(int status);
// Final result; with slot_owner writes gavra_finish_called ("%d\n", then, with a
// message, "%s\n%s\n" with the message and "notice" or ""), releases the lock, _exit.
[[noreturn]] void gavra_finish_message(int status, const char* message, bool is_notice);
// A line for the wrapper log that gavra_exit writes last, just before the process
// ends (the driver's one-sentence account of the ending). Main thread only.
void gavra_set_last_log_line(const std::string& line);
// The runtime's exit path: unlock, finish diagnostics, flush, _exit(status).
[[noreturn]] void gavra_exit(int status);
// Restart requested after `delay` seconds: writes gavra_temporary_exit ("%d\n", then
// the reason and, for a notice, "notice") and exits with 0. Returns ERR_FOPEN only
// when that file cannot be created; the process then goes on.
int gavra_temporary_exit(int delay, const char* reason = nullptr, bool is_notice = false);

// ---- Reports and messages --------------------------------------------------------

// Status message on the status channel. 0, also in standalone mode (nothing sent),
// or ERR_WRITE when the channel is still full (the report is lost).
int gavra_report_app_status_aux(double cpu_time, double checkpoint_cpu_time,
                                double fraction_done, int other_pid, double bytes_sent,
                                double bytes_received);
int gavra_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
// Writes trickle_up.xml and has the client told within a second. While the client
// has not yet taken the previous message (trickle_up.xml is still there) nothing
// is written and the result is ERR_IN_PROGRESS: the caller keeps its message and
// tries again later, so none is lost or overtaken. 0, ERR_IN_PROGRESS, ERR_FOPEN
// or ERR_WRITE (errno kept).
int gavra_send_trickle_up(const char* variety, const char* text);
// Asks the client to upload the slot file `name` (writes gavra_ufr_<name>).
// 0, ERR_FOPEN, or ERR_BAD_FILENAME for a name that is empty, ".", "..", holds a
// '/' or is too long for a file name.
int gavra_upload_file(const std::string& name);
// The first status the client reported for `name`, or ERR_NOT_FOUND.
int gavra_upload_status(const std::string& name);
// Announce the guest's web interface / remote desktop (cut to 255 characters).
// Nothing in standalone mode; a later call before the notice went out replaces it.
void gavra_web_graphics_url(const char* url);
void gavra_remote_desktop_addr(const char* addr);
// Rewrites graphics_status.xml; 0 (skipped quietly if it cannot be created).
int gavra_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done);

// ---- Checkpoints -----------------------------------------------------------------

// 1 when the client's checkpoint period has run out (and opens a critical section), else 0.
int gavra_time_to_checkpoint();
// Restarts the checkpoint countdown and closes one critical-section level; 0.
int gavra_checkpoint_completed();
// Closes one critical-section level (never below 0).
void gavra_end_critical_section();

// ---- Files and init data ---------------------------------------------------------

// Logical to physical file name (follows a <soft_link> file). 0, or ERR_NULL.
int gavra_resolve_filename(const char* virtual_name, char* physical_name, int len);
int gavra_resolve_filename_s(const char* virtual_name, std::string& physical_name);
// Full copies of `aid`; 0 (ERR_NULL for a null pointer).
int gavra_get_init_data(APP_INIT_DATA& data);
int gavra_get_init_data_p(APP_INIT_DATA* data);
// 1 when there is no usable client connection, else 0.
int gavra_is_standalone();

#endif  // VELMARA_RUNTIME_GAVRA_API_H_
