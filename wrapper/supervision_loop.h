// SPDX-License-Identifier: Apache-2.0
// The supervision loop: once the VM is online, one pass a second that looks at the
// VM (a full state query of VirtualBox only when one is due, the VM process and its
// log in between), acts on the client's requests and the guest's trigger files,
// keeps elapsed and CPU time, reports to the client, checkpoints, and ends the task
// through one of the runtime's ending calls. Main thread only; holds references to
// the driver's state, controller and environment, which it does not own.
#ifndef VELMARA_WRAPPER_SUPERVISION_LOOP_H_
#define VELMARA_WRAPPER_SUPERVISION_LOOP_H_

#include <string>
#include <vector>

#include "vbox/vbox_common.h"
#include "vbox/vm_watch.h"
#include "wrapper/driver_env.h"
#include "wrapper/driver_state.h"

class SUPERVISION_LOOP {
  public:
    SUPERVISION_LOOP(DRIVER_STATE& state, VBOX_BASE& vm, DRIVER_ENV& env);

    // Sets the loop's initial values and asks for a preference reread, so that the
    // first pass applies the user's throttles.
    void begin();
    // One pass. Returns unless a step ended the task.
    void run_pass();
    // begin(), then passes until the task ends.
    [[noreturn]] void run();

    // A full state query on every pass, as before the schedule (the option
    // --poll-every-second), for comparison and diagnosis.
    void poll_every_pass(bool on) { watch_.poll_every_time(on); }
    // The longest time between two full state queries while nothing asks for one
    // (default five minutes; the option --state-poll-interval).
    void set_safety_net_seconds(double seconds) { watch_.set_safety_net(seconds); }

  private:
    // The steps of a pass, in order. A step that ends the task does not return.
    void poll_vm_state_();
    void write_graphics_status_();
    void handle_quit_or_lost_client_();
    void handle_abort_();
    void handle_completion_file_();
    void handle_temporary_exit_file_();
    void handle_trickle_triggers_();
    void handle_vm_end_();
    void pause_for_client_();
    void resume_for_client_();
    void every_tenth_pass_();
    void update_progress_();
    void report_status_();
    void log_status_report_();
    void checkpoint_if_due_();
    void send_periodic_trickle_();
    void apply_preference_change_();
    void finish_if_job_duration_reached_();
    void follow_network_suspension_();
    void report_network_usage_();
    void tick_();

    // Shared pieces of the ending paths; those that end the task never return.
    [[noreturn]] void unmanageable_(const char* logged_message);
    void snapshot_for_exit_();
    // Records the ending (ending_record.h) before anything is deleted.
    void record_ending_(int status);
    // Records the ending, removes the VM with its media, then ends the task.
    void finish_after_cleanup_(int status, bool with_logs);
    // The VM stopped by something other than velmara or its guest: kept for a
    // later start, unless this happened too often to this task. Never returns.
    void vm_interrupted_(const char* why);
    void end_if_stopped_from_outside_();
    bool guest_stopped_early_();
    static bool is_killed_vm_state(const std::string& state);
    // After a command failed, asks the watch whether VirtualBox answers a state
    // query: true (an outage) when it does not. An outage that has lasted too
    // long ends the task (give_up_on_virtualbox_).
    bool outage_explains_failure_();
    [[noreturn]] void give_up_on_virtualbox_();
    // The host-out-of-memory ending: notice, power off, temporary exit.
    [[noreturn]] void end_for_host_out_of_memory_();
    // The VM is paused, not by the driver, and VirtualBox says for low host memory.
    bool is_paused_for_low_host_memory_();
    // A pause that the driver did not ask for: resumed, at most once a minute,
    // when VirtualBox made it (its log says so); another program's is logged
    // once and left to that program.
    void resume_unasked_pause_();
    // Sleeps up to `seconds`, waking early when the client's suspend, resume, quit
    // or abort request differs from the pass's start (the runtime's request
    // descriptor ends each nap when a flag changes, or this thread finds it doing
    // the runtime's timer work in its naps); returns the seconds slept, or
    // `seconds` when the sleep ended at the runtime's tick nearest to its end.
    double sleep_watching_requests_(double seconds);

    // The client's requests that end a pass's sleep early when they change.
    struct CLIENT_REQUESTS {
        int suspended = 0;
        int quit_request = 0;
        int abort_request = 0;
        int no_heartbeat = 0;
        bool operator!=(const CLIENT_REQUESTS& o) const {
            return suspended != o.suspended || quit_request != o.quit_request ||
                   abort_request != o.abort_request || no_heartbeat != o.no_heartbeat;
        }
    };
    CLIENT_REQUESTS current_requests_();

    DRIVER_STATE& state_;
    VBOX_BASE& vm_;
    DRIVER_ENV& env_;
    double pass_start_time_ = 0;
    CLIENT_REQUESTS pass_start_requests_;
    // How the loop learns the VM's state: the schedule of queries, the log's
    // news, the VM process's end, the outage.
    VM_WATCH watch_;
    // When the last resume of a pause that the driver did not ask for was tried.
    bool unasked_resume_tried_ = false;
    double last_unasked_resume_ = 0;
    // The current pause of another program's was logged.
    bool unasked_pause_noted_ = false;
};

#endif  // VELMARA_WRAPPER_SUPERVISION_LOOP_H_
