// SPDX-License-Identifier: Apache-2.0
// The completion-file ending shared by the loop and the start-up; see
// completion_ending.h.
#include "wrapper/completion_ending.h"

#include "lib/vboxlog.h"
#include "wrapper/ending_record.h"
#include "wrapper/guest_files.h"

// Splits the guest's ending in two: this half only logs and fills the driver's state, and the
// other uses that state after the VM is gone, so reading must come first.
void read_guest_completion(DRIVER_STATE& state, VBOX_BASE& vm, const char* context) {
    vboxlog_msg("VM Completion File Detected.");
    if (context) vboxlog_msg("%s", context);
    read_completion_file_info(state.exit_code, state.is_notice, state.message, vm);
    if (!state.message.empty()) {
        vboxlog_msg("VM Completion Message: %s.", message_for_log(state.message).c_str());
    }
}

void finish_with_guest_completion(DRIVER_STATE& state, VBOX_BASE& vm, DRIVER_ENV& env) {
    // The completion file stays in the shared folder, but the record says the
    // same for every kind of ending, so that a restart needs to look at one file.
    ENDING_RECORD ending;
    ending.status = static_cast<int>(state.exit_code);
    ending.is_notice = state.is_notice;
    ending.message = state.message;
    write_ending_record(ending);
    finish_with_recorded_ending(ending, vm, env);
}

void finish_with_recorded_ending(const ENDING_RECORD& ending, VBOX_BASE& vm, DRIVER_ENV& env) {
    vm.cleanup();
    if (ending.is_notice) env.finish_message(ending.status, ending.message.c_str(), true);
    env.finish(ending.status);
}
