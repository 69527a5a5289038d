// SPDX-License-Identifier: Apache-2.0
// The supervision loop's pass, step by step; see supervision_loop.h.
#include "wrapper/supervision_loop.h"

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/vboxlog.h"
#include "vbox/vm_states.h"
#include "wrapper/completion_ending.h"
#include "wrapper/ending_record.h"
#include "wrapper/guest_files.h"

namespace {

const char UNMANAGEABLE_REASON[] = "VM job unmanageable, restarting later.";
// Passes between two reads of the VM's network byte counters.
const double NET_CHECK_PASSES = 600;
// Seconds of elapsed time between two status report blocks in the log.
const double STATUS_REPORT_INTERVAL = 6000;
// A pass that took longer than this (the host slept, say) adds only one second.
const double LONGEST_COUNTED_PASS = 60;
// Seconds between two resumes of a pause that the driver did not ask for.
const double UNASKED_PAUSE_RESUME_INTERVAL = 60;
// A VM stopped from outside (its process killed, another program's power-off,
// VirtualBox's service gone) is started again this much later; the fourth such
// stop of one task ends it for good, as a VM that keeps failing.
const int VM_INTERRUPTION_DELAY = 600;
const int MOST_VM_INTERRUPTIONS = 3;
const char VM_INTERRUPTED_REASON[] = "The VM was stopped from outside; restarting later.";

// After an ending call of DRIVER_ENV's, which never returns: GCC does not carry
// [[noreturn]] through a virtual call, so the loop's own endings say it again.
[[noreturn]] void not_reached() { abort(); }
// Passes between two reads of the VM's CPU time: a read of its process tree, a
// few files per process, for a figure the client shows and the checkpoint records.
const int CPU_TIME_READ_PASSES = 30;

}  // namespace

SUPERVISION_LOOP::SUPERVISION_LOOP(DRIVER_STATE& state, VBOX_BASE& vm, DRIVER_ENV& env)
    : state_(state), vm_(vm), env_(env), watch_(vm, [&env] { return env.now(); }) {}

void SUPERVISION_LOOP::begin() {
    state_.loop_iteration = 1;
    state_.task_cpu_time = state_.starting_cpu_time;
    state_.last_checkpoint_cpu_time = state_.starting_cpu_time;
    state_.last_status_report_time = 0;
    state_.bytes_sent = 0;
    state_.bytes_received = 0;
    state_.report_net_usage = false;
    state_.net_check_countdown = NET_CHECK_PASSES;
    // The record is rewritten as soon as a new snapshot exists, before the older
    // ones are deleted: a wrapper stopped at any moment of a checkpoint leaves a
    // record that describes a snapshot the VM still has. The rewrite after the
    // checkpoint stays, for the checkpoints that take no snapshot.
    vm_.snapshot_taken = [this](double elapsed_time) {
        state_.checkpoint.update(elapsed_time, state_.task_cpu_time);
    };
    // The first pass then applies the user's throttles and logs the checkpoint
    // period, exactly as after a preference change.
    env_.status().reread_requested = 1;
}

void SUPERVISION_LOOP::run() {
    begin();
    for (;;) run_pass();
}

void SUPERVISION_LOOP::run_pass() {
    pass_start_time_ = env_.now();
    pass_start_requests_ = current_requests_();
    poll_vm_state_();
    write_graphics_status_();
    handle_quit_or_lost_client_();
    handle_abort_();
    handle_completion_file_();
    handle_temporary_exit_file_();
    handle_vm_end_();
    // While VirtualBox does not answer, the steps that would act on the VM through
    // it wait: each would fail, some by ending the task. The client's requests and
    // the guest's files that end the task are still acted on.
    const bool answering = watch_.answering();
    if (env_.status().suspended) {
        if (answering) pause_for_client_();
    } else {
        if (answering) resume_for_client_();
        handle_trickle_triggers_();
        every_tenth_pass_();
        update_progress_();
        report_status_();
        log_status_report_();
        if (answering) checkpoint_if_due_();
        send_periodic_trickle_();
        if (answering) apply_preference_change_();
        finish_if_job_duration_reached_();
    }
    if (answering) {
        follow_network_suspension_();
        report_network_usage_();
    }
    tick_();
}

// ---- Shared pieces of the ending paths --------------------------------------------

void SUPERVISION_LOOP::unmanageable_(const char* logged_message) {
    if (logged_message) vboxlog_msg("%s", logged_message);
    vm_.poweroff();
    env_.temporary_exit(TEMPORARY_EXIT_DELAY, UNMANAGEABLE_REASON, false);
    not_reached();
}

void SUPERVISION_LOOP::record_ending_(int status) {
    ENDING_RECORD ending;
    ending.status = status;
    write_ending_record(ending);
}

void SUPERVISION_LOOP::finish_after_cleanup_(int status, bool with_logs) {
    record_ending_(status);
    vm_.cleanup();
    if (with_logs) vm_.dump_hypervisor_logs(true);
    env_.finish(status);
}

void SUPERVISION_LOOP::snapshot_for_exit_() {
    // The CPU time is otherwise measured every CPU_TIME_READ_PASSES passes only: an
    // exit before that would record the start's value (0 on a first run), and a restart
    // restores the snapshot only when the recorded CPU time is above 0.
    state_.task_cpu_time = vm_.get_vm_cpu_time() + state_.starting_cpu_time;
    // The record must describe the snapshot that a restart restores, so it is
    // only rewritten when the snapshot was taken.
    if (vm_.create_snapshot(state_.elapsed_time) == 0) {
        state_.checkpoint.update(state_.elapsed_time, state_.task_cpu_time);
        env_.checkpoint_completed();
    }
}

// ---- The steps --------------------------------------------------------------------

void SUPERVISION_LOOP::poll_vm_state_() {
    if (watch_.look() == VM_WATCH::OUTCOME::GIVE_UP) give_up_on_virtualbox_();
}

bool SUPERVISION_LOOP::outage_explains_failure_() {
    const VM_WATCH::OUTCOME answer = watch_.ask_after_failure();
    if (answer == VM_WATCH::OUTCOME::GIVE_UP) give_up_on_virtualbox_();
    return answer == VM_WATCH::OUTCOME::NO_ANSWER || answer == VM_WATCH::OUTCOME::ANSWERED_LATE;
}

void SUPERVISION_LOOP::give_up_on_virtualbox_() {
    vboxlog_msg("ERROR: Velmara lost communication with VirtualBox, rescheduling task for a later time.");
    vm_.reset_vm_process_priority();
    vm_.poweroff();
    env_.temporary_exit(VIRTUALBOX_OUTAGE::GIVE_UP_DELAY, UNMANAGEABLE_REASON, false);
    not_reached();
}

void SUPERVISION_LOOP::write_graphics_status_() {
    if (!vm_.enable_graphics_support) return;
    env_.write_graphics_status(state_.task_cpu_time, state_.elapsed_time,
                               state_.fraction_done);
}

void SUPERVISION_LOOP::handle_quit_or_lost_client_() {
    GAVRA_STATUS& status = env_.status();
    if (!status.no_heartbeat && !status.quit_request) return;
    vm_.reset_vm_process_priority();
    if (vm_.enable_vm_savestate_usage) {
        snapshot_for_exit_();
        // Saved whatever the snapshot's result: a saved state resumes faster.
        vm_.stop();
    } else {
        vm_.poweroff();
    }
    env_.temporary_exit(TEMPORARY_EXIT_DELAY, nullptr, false);
}

void SUPERVISION_LOOP::handle_abort_() {
    if (!env_.status().abort_request) return;
    vm_.reset_vm_process_priority();
    finish_after_cleanup_(EXIT_ABORTED, true);
}

void SUPERVISION_LOOP::handle_completion_file_() {
    if (!completion_file_exists(vm_)) return;
    read_guest_completion(state_, vm_, nullptr);
    vm_.reset_vm_process_priority();
    finish_with_guest_completion(state_, vm_, env_);
}

void SUPERVISION_LOOP::handle_temporary_exit_file_() {
    if (!temporary_exit_file_exists(vm_)) return;
    vboxlog_msg("VM Temporary Exit File Detected.");
    read_temporary_exit_file_info(state_.temporary_exit_delay, state_.is_notice,
                                  state_.message, vm_);
    if (!state_.message.empty()) {
        vboxlog_msg("VM Temporary Exit Message: %s.", message_for_log(state_.message).c_str());
    }
    delete_temporary_exit_trigger_file(vm_);
    vm_.reset_vm_process_priority();
    snapshot_for_exit_();
    vm_.poweroff();
    if (state_.is_notice) {
        env_.temporary_exit(state_.temporary_exit_delay, state_.message.c_str(), true);
    } else {
        env_.temporary_exit(state_.temporary_exit_delay, nullptr, false);
    }
}

void SUPERVISION_LOOP::handle_vm_end_() {
    if (vm_.online) {
        if (vm_.is_logged_failure_guest_job_out_of_memory()) {
            vboxlog_msg("ERROR: VM reports there is not enough memory to finish the task.");
            vm_.reset_vm_process_priority();
            vm_.dump_hypervisor_logs(true);
            vm_.poweroff();
            env_.finish(EXIT_GUEST_OUT_OF_MEMORY);
        }
        // VirtualBox pauses a running VM when the host's memory runs short, and
        // pauses it again after every resume while it stays short.
        if (!is_paused_for_low_host_memory_()) return;
        end_for_host_out_of_memory_();
    }
    if (vm_.is_logged_failure_host_out_of_memory()) end_for_host_out_of_memory_();
    // As found by this pass's poll: powering a stuck VM off during the clean-up
    // clears the flag, but its end was a crash all the same.
    const bool crashed = vm_.crashed;
    if (crashed && is_killed_vm_state(vm_.vmstate_old)) {
        vm_interrupted_("NOTE: The VM's process was killed (VirtualBox says the VM is aborted): "
                        "not the guest's doing, perhaps the host's memory ran out or the host "
                        "shut down.");
    }
    if (!crashed) end_if_stopped_from_outside_();
    if (crashed || vm_.job_duration > state_.elapsed_time || guest_stopped_early_()) {
        vm_.get_vm_exit_code(state_.exit_code);
        const int status = state_.exit_code ? static_cast<int>(state_.exit_code) : EXIT_ABORTED;
        record_ending_(status);
        vm_.cleanup();
        vboxlog_msg("VM Premature Shutdown Detected.");
        vm_.dump_hypervisor_logs(true);
        env_.finish(status);
    }
    vboxlog_msg("Virtual machine exited.");
    record_ending_(0);
    vm_.cleanup();
    vm_.dump_hypervisor_logs(false);
    env_.finish(0);
}

bool SUPERVISION_LOOP::is_killed_vm_state(const std::string& state) {
    return state == "aborted" || state == "aborted-saved";
}

// The guest powered its VM off while the job names its own way to end (a
// completion file it never wrote): the job stopped before it was done.
bool SUPERVISION_LOOP::guest_stopped_early_() {
    if (vm_.completion_trigger_file.empty()) return false;
    vboxlog_msg("The guest powered the VM off without writing its completion file '%s'.",
                vm_.completion_trigger_file.c_str());
    return true;
}

// A power-off that velmara did not ask for ends the job only when the guest
// powered its VM off and the job has no other way to finish (no completion file,
// no job duration). One from outside the VM, or one that the log cannot place in
// a job that has another way to finish, is VirtualBox's or the host's doing: the
// VM and its snapshot stay for a later start.
void SUPERVISION_LOOP::end_if_stopped_from_outside_() {
    const VBOX_BASE::STOP_CAUSE cause = vm_.logged_stop_cause();
    if (cause == VBOX_BASE::STOP_CAUSE::SERVICE_GONE) {
        vm_interrupted_("NOTE: VirtualBox's service went away (VBoxSVC became unavailable) and "
                        "the VM went down with it: not the guest's doing.");
    }
    if (cause == VBOX_BASE::STOP_CAUSE::OUTSIDE) {
        vm_interrupted_("NOTE: The VM was powered off from outside (by another program or "
                        "VirtualBox itself, as VBox.log says), not by its guest.");
    }
    const bool other_way_to_finish = !vm_.completion_trigger_file.empty() || vm_.job_duration != 0;
    if (cause == VBOX_BASE::STOP_CAUSE::UNKNOWN && other_way_to_finish) {
        vm_interrupted_("NOTE: The VM stopped, and VBox.log does not say that its guest powered "
                        "it off; the job has another way to finish, so this is taken as "
                        "VirtualBox's or the host's doing.");
    }
}

void SUPERVISION_LOOP::vm_interrupted_(const char* why) {
    vboxlog_msg("%s", why);
    vm_.reset_vm_process_priority();
    // A damaged record's count is no reason to stop counting.
    if (state_.checkpoint.interruptions < 0) state_.checkpoint.interruptions = 0;
    const int count = ++state_.checkpoint.interruptions;
    state_.checkpoint.write();
    if (count > MOST_VM_INTERRUPTIONS) {
        vboxlog_msg("The VM of this task has been stopped from outside %d times; ending the task.",
                    count);
        finish_after_cleanup_(EXIT_ABORTED, true);
    }
    vboxlog_msg("Keeping the VM and its snapshot: the next start goes on from the last "
                "checkpoint (stop %d of at most %d).",
                count, MOST_VM_INTERRUPTIONS);
    vm_.dump_hypervisor_logs(true);
    env_.temporary_exit(VM_INTERRUPTION_DELAY, VM_INTERRUPTED_REASON, false);
}

void SUPERVISION_LOOP::pause_for_client_() {
    if (vm_.suspended) return;
    // Other failures are tried again on the next pass.
    if (vm_.pause() == VBOX_E_INVALID_OBJECT_STATE && !outage_explains_failure_()) {
        unmanageable_("ERROR: VM task failed to pause, rescheduling task for a later time.");
    }
}

void SUPERVISION_LOOP::resume_for_client_() {
    if (!vm_.suspended) {
        unasked_pause_noted_ = false;   // a later pause is noted anew
        return;
    }
    // The driver resumes what it paused; a pause of VirtualBox's own has a reason.
    if (!vm_.pause_requested) {
        resume_unasked_pause_();
        return;
    }
    if (vm_.resume() == VBOX_E_INVALID_OBJECT_STATE && !outage_explains_failure_()) {
        unmanageable_("ERROR: VM task failed to resume, rescheduling task for a later time.");
    }
}

bool SUPERVISION_LOOP::is_paused_for_low_host_memory_() {
    return vm_.suspended && !vm_.pause_requested && vm_.is_logged_failure_host_memory_low();
}

void SUPERVISION_LOOP::end_for_host_out_of_memory_() {
    vboxlog_msg("NOTE: VirtualBox has failed to allocate enough memory to continue.");
    vboxlog_msg("  This might be a temporary problem and so this job will be rescheduled for another time.");
    vm_.reset_vm_process_priority();
    vm_.poweroff();
    env_.temporary_exit(TEMPORARY_EXIT_DELAY, "VM Hypervisor was unable to allocate enough memory.",
                        false);
    not_reached();
}

void SUPERVISION_LOOP::resume_unasked_pause_() {
    // A pause of another program's (a volunteer's VirtualBox window, a script)
    // is theirs to undo: only VirtualBox's own pauses, which its log names, are
    // resumed.
    if (!vm_.is_logged_pause_of_virtualbox()) {
        if (unasked_pause_noted_) return;
        unasked_pause_noted_ = true;
        vboxlog_msg("NOTE: The VM was paused by another program, not by velmara or VirtualBox; velmara "
                    "leaves it paused and waits until it is resumed.");
        return;
    }
    // By the clock, not by passes: the loop need not pass every second. A clock
    // that stepped back allows the next try at once.
    const double now = env_.now();
    if (unasked_resume_tried_ && now >= last_unasked_resume_ &&
        now - last_unasked_resume_ < UNASKED_PAUSE_RESUME_INTERVAL) {
        return;
    }
    unasked_resume_tried_ = true;
    last_unasked_resume_ = now;
    std::string why = vm_.logged_runtime_error();
    if (why.empty()) {
        vboxlog_msg("NOTE: VirtualBox paused the VM; resuming it (at most once a minute).");
    } else {
        vboxlog_msg("NOTE: VirtualBox paused the VM (runtime error %s); resuming it (at most once "
                    "a minute).",
                    why.c_str());
    }
    // A failure is tried again a minute later.
    vm_.resume();
}

void SUPERVISION_LOOP::handle_trickle_triggers_() {
    // A stat of each trigger file's name: cheap enough for every pass, so that a
    // trickle goes out within about a second.
    check_trickle_triggers(vm_, env_);
}

void SUPERVISION_LOOP::every_tenth_pass_() {
    if (state_.loop_iteration % 10 != 0) return;
    check_intermediate_uploads(vm_, env_);
    if (state_.loop_iteration % CPU_TIME_READ_PASSES != 0) return;
    state_.task_cpu_time = vm_.get_vm_cpu_time() + state_.starting_cpu_time;
}

void SUPERVISION_LOOP::update_progress_() {
    if (vm_.job_duration != 0) {
        state_.fraction_done = state_.elapsed_time / vm_.job_duration;
    } else if (!vm_.fraction_done_filename.empty()) {
        read_fraction_done(state_.fraction_done, vm_);
    }
    if (state_.fraction_done > 1) state_.fraction_done = 1;
}

void SUPERVISION_LOOP::report_status_() {
    env_.report_app_status(state_.task_cpu_time, state_.last_checkpoint_cpu_time,
                           state_.fraction_done);
}

void SUPERVISION_LOOP::log_status_report_() {
    if (state_.elapsed_time - state_.last_status_report_time < STATUS_REPORT_INTERVAL) return;
    if (vm_.job_duration != 0) {
        vboxlog_msg("Status Report: Job Duration: '%f'", vm_.job_duration);
    }
    if (state_.elapsed_time != 0) {
        vboxlog_msg("Status Report: Elapsed Time: '%f'", state_.elapsed_time);
    }
    vboxlog_msg("Status Report: CPU Time: '%f'", state_.task_cpu_time);
    if (state_.init_data.global_preferences.daily_xfer_limit_mb != 0) {
        vboxlog_msg("Status Report: Network Bytes Sent (Total): '%f'", state_.bytes_sent);
        vboxlog_msg("Status Report: Network Bytes Received (Total): '%f'",
                    state_.bytes_received);
    }
    vm_.dump_hypervisor_status_reports();
    state_.last_status_report_time = state_.elapsed_time;
}

void SUPERVISION_LOOP::checkpoint_if_due_() {
    // The runtime is asked first on every pass, as its countdown expects.
    if (!env_.time_to_checkpoint()) return;
    if (state_.elapsed_time < vm_.minimum_checkpoint_interval +
                                  state_.last_checkpoint_elapsed_time +
                                  state_.checkpoint_interval_offset) {
        return;
    }
    // The record must carry the VM's CPU time as of this snapshot (otherwise read
    // every CPU_TIME_READ_PASSES passes only): a restart restores only when it is
    // above 0.
    state_.task_cpu_time = vm_.get_vm_cpu_time() + state_.starting_cpu_time;
    int retval = vm_.create_snapshot(state_.elapsed_time);
    // The runtime still says a checkpoint is due: it is taken once VirtualBox
    // answers again.
    if (retval && outage_explains_failure_()) return;
    if (retval) {
        char text[160];
        snprintf(text, sizeof(text),
                 "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)",
                 retval);
        unmanageable_(text);
    }
    state_.checkpoint.update(state_.elapsed_time, state_.task_cpu_time);
    state_.last_checkpoint_elapsed_time = state_.elapsed_time;
    env_.checkpoint_completed();
    state_.checkpoint_interval_offset = 0;
    state_.last_checkpoint_cpu_time = state_.task_cpu_time;
}

void SUPERVISION_LOOP::send_periodic_trickle_() {
    if (state_.trickle_period == 0) return;
    check_trickle_period(state_, env_);
}

void SUPERVISION_LOOP::apply_preference_change_() {
    GAVRA_STATUS& status = env_.status();
    if (!status.reread_requested) return;
    status.reread_requested = 0;
    vboxlog_msg("Preference change detected");
    env_.reread_init_data(state_.init_data);
    set_throttles(state_.init_data, vm_);
    vboxlog_msg("Checkpoint Interval is now %d seconds.",
                static_cast<int>(state_.init_data.checkpoint_period));
}

void SUPERVISION_LOOP::finish_if_job_duration_reached_() {
    // Written so that a time that is no number (NaN) never counts as the end.
    if (vm_.job_duration == 0 || !(state_.elapsed_time > vm_.job_duration)) return;
    record_ending_(0);
    vm_.cleanup();
    if (vm_.enable_rilk_dataformat) {
        // The project's validator looks for this exact text.
        FILE* f = fopen("output", "we");
        if (f) {
            fputs("Work Unit completed!\n", f);
            fclose(f);
        }
    }
    env_.finish(0);
}

void SUPERVISION_LOOP::follow_network_suspension_() {
    if (!vm_.enable_network) return;
    // Read once: the timer thread may change the flag between two reads.
    bool client_suspended_network = env_.status().network_suspended != 0;
    if (client_suspended_network && !vm_.network_suspended) {
        vm_.set_network_access(false);
    } else if (!client_suspended_network && vm_.network_suspended) {
        vm_.set_network_access(true);
    }
}

void SUPERVISION_LOOP::report_network_usage_() {
    if (state_.init_data.global_preferences.daily_xfer_limit_mb != 0 &&
        vm_.enable_network && !vm_.suspended) {
        if (state_.net_check_countdown - 1 > 0) {
            state_.net_check_countdown -= 1;
        } else {
            state_.net_check_countdown = NET_CHECK_PASSES;
            double total;
            // A failed query keeps the old total.
            if (vm_.get_vm_network_bytes_sent(total) == 0 && total != state_.bytes_sent) {
                state_.bytes_sent = total;
                state_.report_net_usage = true;
            }
            if (vm_.get_vm_network_bytes_received(total) == 0 &&
                total != state_.bytes_received) {
                state_.bytes_received = total;
                state_.report_net_usage = true;
            }
        }
    }
    if (!state_.report_net_usage) return;
    // A report the status channel could not take is tried again next pass.
    if (env_.report_app_status_aux(state_.task_cpu_time, state_.last_checkpoint_cpu_time,
                                   state_.fraction_done, vm_.vm_pid, state_.bytes_sent,
                                   state_.bytes_received) == 0) {
        state_.report_net_usage = false;
    }
}

void SUPERVISION_LOOP::tick_() {
    double pass_seconds = env_.now() - pass_start_time_;
    if (pass_seconds < 0 || pass_seconds > LONGEST_COUNTED_PASS) pass_seconds = 0;
    double counted = pass_seconds;
    if (1 - pass_seconds > 0) {
        double wanted = 1 - pass_seconds;
        double slept = sleep_watching_requests_(wanted);
        // A sleep cut short by a client request counts only the time that really
        // passed; a full one makes the pass count as one second.
        counted = slept < wanted ? pass_seconds + slept : 1;
    }
    if (!env_.status().suspended && !vm_.suspended) state_.elapsed_time += counted;
    state_.loop_iteration++;
}

SUPERVISION_LOOP::CLIENT_REQUESTS SUPERVISION_LOOP::current_requests_() {
    GAVRA_STATUS& status = env_.status();
    CLIENT_REQUESTS r;
    r.suspended = status.suspended;
    r.quit_request = status.quit_request;
    r.abort_request = status.abort_request;
    r.no_heartbeat = status.no_heartbeat;
    return r;
}

double SUPERVISION_LOOP::sleep_watching_requests_(double seconds) {
    // Compared with the pass's start, so that a request that came in while the
    // pass worked is acted on at once too. One that stays set (the client keeps
    // the task suspended) does not shorten the following sleeps.
    // Descriptors whose readiness ends the sleep as a request does.
    const std::vector<int> wake_fds = watch_.wake_fds();
    // Only the clock's steps forward count as sleep: a clock set back lengthens
    // the sleep by the one nap it happened in at most, and never ends it early.
    double slept = 0;
    double last = env_.now();
    auto count_time = [&] {
        double now = env_.now();
        if (now > last) slept += now - last;
        last = now;
    };
    // Bounded even if the clock stands still or the naps keep ending early for
    // nothing: no more than one look per 10 ms of the sleep.
    const int max_naps = static_cast<int>(std::ceil(seconds / 0.01)) + 4;
    for (int i = 0; i < max_naps; i++) {
        if (slept >= seconds) break;
        if (current_requests_() != pass_start_requests_) return slept;
        // This thread does the runtime's timer work (the looks at the client's
        // mailboxes, four a second) in its naps, so that one thread wakes instead
        // of two: each nap lasts until that work is due, a request it finds is
        // acted on at once (above), and the pass comes at the tick nearest to the
        // sleep's end (every fourth tick of a pass that took no time).
        const double tick_in = env_.runtime_tick_in();
        const double left = seconds - slept;
        if (tick_in >= 0 && left < tick_in / 2) return seconds;
        // Otherwise each nap ends when the runtime says a request flag changed.
        const bool woken = env_.nap(tick_in >= 0 ? tick_in : left, wake_fds);
        count_time();
        if (woken) return slept < seconds ? slept : seconds;
        if (tick_in >= 0) env_.runtime_tick();
    }
    return seconds;
}
