// SPDX-License-Identifier: Apache-2.0
// The end of the task that the guest's completion file asks for, in its two
// halves: reading the file (with its log lines) and finishing with the guest's
// result once the VM is removed. The supervision loop ends so when the guest
// writes the file; the start-up sequence when it finds the file left from an
// earlier start that was stopped while it removed the VM. Main thread only.
#ifndef VELMARA_WRAPPER_COMPLETION_ENDING_H_
#define VELMARA_WRAPPER_COMPLETION_ENDING_H_

#include "vbox/vbox_common.h"
#include "wrapper/driver_env.h"
#include "wrapper/driver_state.h"
#include "wrapper/ending_record.h"

// Logs that the file was found (and `context` on a line of its own when it is not
// null), reads it into state's exit_code, is_notice and message, and logs the
// message when there is one.
void read_guest_completion(DRIVER_STATE& state, VBOX_BASE& vm, const char* context);

// Removes the VM with its media and ends the task with the guest's exit status,
// with its message as a notice when the file asked for one. Never returns.
void finish_with_guest_completion(DRIVER_STATE& state, VBOX_BASE& vm, DRIVER_ENV& env);

// Removes the VM with its media and ends the task as the ending record says (a
// notice when it holds one). Never returns.
void finish_with_recorded_ending(const ENDING_RECORD& ending, VBOX_BASE& vm,
                                              DRIVER_ENV& env);

#endif  // VELMARA_WRAPPER_COMPLETION_ENDING_H_
