// SPDX-License-Identifier: Apache-2.0
// Run control of the VM: state polling, start, savestate and poweroff, pause and
// resume, and the VM process's id and exit status.
#include "vbox/vbox_vboxmanage.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <climits>
#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "lib/vboxlog.h"
#include "vbox/vbm_popen.h"
#include "vbox/vboxmanage_output.h"
#include "vbox/vm_states.h"

namespace {

void apply_vm_state(VBOX_BASE& vm, const VM_STATE_FLAGS& s) {
    vm.online = s.online;
    vm.saving = s.saving;
    vm.restoring = s.restoring;
    vm.suspended = s.suspended;
    vm.crashed = s.crashed;
}

// Sets the state flags from the state text that poll read, and logs what
// log_state asks for.
void take_vm_state(VBOX_BASE& vm, const std::string& state, bool log_state) {
    const VM_STATE_FLAGS* flags = find_vm_state(state);
    if (flags) {
        apply_vm_state(vm, *flags);
        // A VM that runs again was resumed, by us or by someone else: a later
        // pause is VirtualBox's own unless pause() asks for it.
        if (!vm.suspended) vm.pause_requested = false;
    } else if (vm.unknown_states_logged.insert(state).second) {
        // Not a reason to end the task: the flags stay as the last known state set
        // them until VirtualBox reports one that says more.
        vboxlog_msg("VM state '%s' is not one that velmara knows; it keeps acting on the last "
                    "known state.",
                    state.c_str());
    }
    if (!log_state) return;
    if (flags && !flags->online && !flags->crashed) {
        vboxlog_msg("VM is no longer in a running state. It is in '%s'.", state.c_str());
    }
    if (state != vm.vmstate_old) {
        vboxlog_msg("VM state change detected. (old = '%s', new = '%s')", vm.vmstate_old.c_str(),
                    state.c_str());
        vm.vmstate_old = state;
    }
}

// The log texts that tell savestate and poweroff apart.
struct REST_TEXTS {
    const char* first_line;
    const char* command;
    const char* item;
    const char* still_online;
    // A VM stuck in a guru meditation is not online, yet its process and session
    // stay until it is powered off; left so, its removal fails on the session lock.
    bool also_when_crashed;
};

const REST_TEXTS STOP_TEXTS = {"Stopping VM.", "savestate", "stop VM",
                               "VM did not stop when requested.", false};
const REST_TEXTS POWEROFF_TEXTS = {"Powering off VM.", "poweroff", "poweroff VM",
                                   "VM did not power off when requested.", true};

// Saves or powers off the VM, waits for it to leave the online state, and kills
// its process when it does not.
int bring_to_rest(vboxmanage::VBOX_VM& vm, const REST_TEXTS& texts) {
    vboxlog_msg("%s", texts.first_line);
    if (!vm.online && !(texts.also_when_crashed && vm.crashed)) return 0;

    vm.tell_state_may_change();
    // Not retried: when the command fails, or the VM does not come to rest, a VM
    // still online is killed below.
    int retval = vm.vbm_once("controlvm " + vbm_quote(vm.vm_name) + " " + texts.command,
                             texts.item);
    if (!retval) {
        double deadline = dtime() + vm.waits.stop_wait_seconds;
        do {
            vm.poll(false);
            if (!vm.online && !vm.saving) break;
            gavra_sleep(1.0);
        } while (dtime() <= deadline);
    } else {
        // VirtualBox refuses the command for a VM that has just stopped by itself
        // ("not currently running"): such a VM is at rest, not one to kill.
        vm.poll(false);
        if (!vm.online) {
            vboxlog_msg("The VM was no longer running (VirtualBox refused the %s), so there was "
                        "nothing to stop.",
                        texts.command);
            return 0;
        }
    }
    if (!vm.online) {
        vboxlog_msg("Successfully stopped VM.");
        return 0;
    }

    vboxlog_msg("%s", texts.still_online);
    // Signal 9 to process id 0 would go to the wrapper's own process group, and a
    // negative id to even more processes: without a known VM process there is
    // nothing to kill.
    if (vm.vm_pid <= 0) {
        vboxlog_msg("The VM's process is not known, so it cannot be killed.");
        vboxlog_msg("VM was NOT successfully terminated.");
        return ERR_KILL;
    }
    // Through the handle: a VM process that has ended is not there to kill, and
    // its id may belong to another process by now.
    retval = vm.vm_process().send_signal(SIGKILL);
    if (!retval) {
        vboxlog_msg("VM was successfully terminated.");
        return 0;
    }
    vboxlog_msg("VM was NOT successfully terminated.");
    return retval;
}

}  // namespace

namespace vboxmanage {

void note_log_folder(VBOX_BASE& vm, const std::string& name, const std::string& showvminfo_output) {
    // Only the task's own VM: vm_name names another during a stale VM's removal.
    if (name != vm.master_name) return;
    std::string folder;
    if (read_machine_readable_value(showvminfo_output, "LogFldr", folder) && !folder.empty()) {
        vm.vm_log_folder = folder;
    }
}

int VBOX_VM::poll(bool log_state) {
    if (started && vm_pid != 0 && vm_process_ended()) {
        vboxlog_msg("Status Report: virtualbox/vboxheadless is no longer running.");
    }

    const bool was_online = online;
    int retval = ERR_EXEC;
    std::string command = "showvminfo " + vbm_quote(vm_name) + " --machinereadable ";
    std::string output;
    std::string state;
    if (vbm_repeated_query(command, output, "VM state") == 0 &&
        read_vm_state(output, state)) {
        note_log_folder(*this, vm_name, output);
        take_vm_state(*this, state, log_state);
        if (vm_name == master_name) vm_known = true;
        retval = 0;
    }

    // Once more on the poll that finds the VM gone: what VirtualBox logged as it
    // went down (the host out of memory, say) comes with the VM's end, after the
    // last poll that saw it running, and the failure checks need it.
    if (!online && was_online) get_vm_log_for_checks(vm_log_tail);
    follow_vm_log();
    return retval;
}

int VBOX_VM::start() {
    vboxlog_msg("Starting VM. (%s, slot#%d)", vm_name.c_str(), host.slot);

    tell_state_may_change();
    std::string command = "startvm " + vbm_quote(vm_name);
    if (headless) command += " --type headless";
    std::string output;
    int retval = vbm_once(command, output, "start VM", VBM_LENGTH::LONG);
    if (retval) {
        vboxlog_msg("VM failed to start.");
        // The VM's disk image went away after it was built: the power-up could
        // not open it ("Could not open the medium '...'").
        size_t medium = output.find("Could not open the medium '");
        if (medium != std::string::npos) {
            size_t from = medium + strlen("Could not open the medium '");
            size_t to = output.find('\'', from);
            std::string path = output.substr(from, to == std::string::npos ? 0 : to - from);
            log_missing_media_file(path.substr(path.rfind('/') + 1));
            get_vm_log_for_checks(vm_log_tail);
            return ERR_FILE_MISSING;
        }
        // The caller reads why from the VM log, which polls read only while the VM
        // runs; a VM that never ran would leave the text empty.
        get_vm_log_for_checks(vm_log_tail);
        return retval;
    }
    // The started VM writes a new VBox.log whose time stamps count from its own
    // start: lines copied from an earlier log must not hold the new ones back.
    last_guest_log_time = VBOX_TIMESTAMP();
    untimed_guest_log_lines = 0;
    guest_log_lines_at_last_time = 0;
    guest_lines_muted_noted = false;

    for (int i = 0; i < waits.start_pid_tries; ++i) {
        gavra_sleep(1.0);
        get_vm_process_id();
        if (vm_pid != 0) {
            vboxlog_msg("Successfully started VM. (PID = '%d')", vm_pid);
            started = true;
            return 0;
        }
    }
    vboxlog_msg("VM failed to start.");
    get_vm_log_for_checks(vm_log_tail);
    return ERR_TIMEOUT;
}

int VBOX_VM::stop() { return bring_to_rest(*this, STOP_TEXTS); }

int VBOX_VM::poweroff() { return bring_to_rest(*this, POWEROFF_TEXTS); }

namespace {

// controlvm pause or resume. A VM already in the state asked for answers with
// VBOX_E_INVALID_VM_STATE and its own words ("Already paused", "Cannot resume the
// machine as it is not paused"): that is the state wanted, taken as it is,
// without the retries of a failure.
int pause_or_resume(VBOX_BASE& vm, const char* action, const char* already, const char* item) {
    const std::string command = "controlvm " + vbm_quote(vm.vm_name) + " " + action;
    std::string output;
    int retval = vm.vbm_try(command, output, item);
    if (retval == 0) return 0;
    if (output.find(already) != std::string::npos) {
        vboxlog_msg("The VM was %s already; taking it as it is.",
                    strcmp(action, "pause") == 0 ? "paused" : "running");
        return 0;
    }
    if (retval == VBOX_E_INVALID_OBJECT_STATE || retval == CO_E_SERVER_EXEC_FAILURE) {
        // The runner has tried these as often as it tries anything.
        vboxlog_msg("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item, retval,
                    vbm_command_line(command).c_str(), output.c_str());
        return retval;
    }
    return vm.vbm_required(command, item);
}

}  // namespace

int VBOX_VM::pause() {
    // A paused VM gets its normal priority back, so that resuming it is not slow.
    reset_vm_process_priority();
    tell_state_may_change();
    int retval = pause_or_resume(*this, "pause", "Already paused", "pause VM");
    if (!retval) suspended = pause_requested = true;
    return retval;
}

int VBOX_VM::resume() {
    lower_vm_process_priority();
    tell_state_may_change();
    int retval = pause_or_resume(*this, "resume", "as it is not paused", "resume VM");
    if (!retval) suspended = pause_requested = false;
    return retval;
}

int VBOX_VM::get_vm_process_id() {
    // VirtualBox writes the line among its first of a run: the start of the log
    // that the checks' text holds.
    read_vm_log();
    const std::string log = vm_log().checks_text();

    const std::string marker = "Process ID: ";
    size_t pos = log.find(marker);
    if (pos == std::string::npos) return ERR_NOT_FOUND;
    pos += marker.size();
    size_t end = log.find('\n', pos);
    std::string text = log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    strip_whitespace(text);
    if (text.empty()) return ERR_NOT_FOUND;

    // Leading digits count and junk gives 0, as with atoi, but a number too large
    // for a process id also gives 0 instead of undefined behaviour.
    int pid;
    if (read_int(leading_number(text), INT_MIN, INT_MAX, pid) != INT_TEXT_NUMBER) pid = 0;
    vm_pid = pid;
    return 0;
}

int VBOX_VM::get_vm_exit_code(unsigned long& exit_code) {
    int status = 0;
    // waitpid of 0 or a negative id would collect any child of the wrapper, not
    // the VM's: without a known VM process there is no status to collect.
    if (vm_pid > 0) {
        pid_t got;
        do {
            got = waitpid(vm_pid, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got != vm_pid) status = 0;   // still running, or not our child
    }
    exit_code = static_cast<unsigned int>(status);
    return 0;
}

}  // namespace vboxmanage
