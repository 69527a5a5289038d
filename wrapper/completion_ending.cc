// SPDX-License-Identifier: Apache-2.0
// The completion-file ending shared by the loop and the start-up; see
// completion_ending.h.
#include "wrapper/completion_ending.h"

#include "lib/vboxlog.h"
#include "wrapper/guest_files.h"

void read_guest_completion(DRIVER_STATE& state, VBOX_BASE& vm, const char* context) {
    vboxlog_msg("VM Completion File Detected.");
    if (context) vboxlog_msg("%s", context);
    read_completion_file_info(state.exit_code, state.is_notice, state.message, vm);
    if (!state.message.empty()) {
        vboxlog_msg("VM Completion Message: %s.", message_for_log(state.message).c_str());
    }
}

void finish_with_guest_completion(DRIVER_STATE& state, VBOX_BASE& vm, DRIVER_ENV& env) {
    vm.cleanup();
    int status = static_cast<int>(state.exit_code);
    if (state.is_notice) env.finish_message(status, state.message.c_str(), true);
    env.finish(status);
}
