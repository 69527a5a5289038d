// SPDX-License-Identifier: Apache-2.0
// Exit statuses, delays and VirtualBox result codes that the driver itself chooses or
// tests for when it ends the task. Shared by the start-up sequence and the loop.
#ifndef VELMARA_WRAPPER_DRIVER_CODES_H_
#define VELMARA_WRAPPER_DRIVER_CODES_H_

// VirtualBox's codes that the driver tests for come with the command runner.
#include "vbox/vbm_popen.h"

// The client asked to abort, or the VM stopped early without an exit status of its own.
constexpr int EXIT_ABORTED = 194;
// The checkpoint record shows the job's duration already used up: main returns this.
constexpr int EXIT_JOB_ALREADY_OVER = 197;
// The guest reported that it ran out of memory.
constexpr int EXIT_GUEST_OUT_OF_MEMORY = 205;

// The driver's own temporary exits ask to be restarted a day later.
constexpr int TEMPORARY_EXIT_DELAY = 86400;

#endif  // VELMARA_WRAPPER_DRIVER_CODES_H_
