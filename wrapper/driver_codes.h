// Exit statuses, delays and VirtualBox result codes that the driver itself chooses or
// tests for when it ends the task. Shared by the start-up sequence and the loop.
#ifndef VELMARA_WRAPPER_DRIVER_CODES_H_
#define VELMARA_WRAPPER_DRIVER_CODES_H_

// The client asked to abort, or the VM stopped early without an exit status of its own.
constexpr int EXIT_ABORTED = 194;
// The checkpoint record shows the job's duration already used up: main returns this.
constexpr int EXIT_JOB_ALREADY_OVER = 197;
// The guest reported that it ran out of memory.
constexpr int EXIT_GUEST_OUT_OF_MEMORY = 205;

// The driver's own temporary exits ask to be restarted a day later.
constexpr int TEMPORARY_EXIT_DELAY = 86400;

// VirtualBox's codes as the command runner returns them (negative as ints).
constexpr int VBOX_E_INVALID_OBJECT_STATE = static_cast<int>(0x80BB0007u);
constexpr int RPC_S_SERVER_UNAVAILABLE = static_cast<int>(0x800706BAu);

#endif  // VELMARA_WRAPPER_DRIVER_CODES_H_
