// SPDX-License-Identifier: Apache-2.0
// VBOX_WAITS: every bound and pause of the VM controller's waits on VirtualBox in
// one place, owned by the controller and passed to the command runner. The
// product keeps the defaults; tests shorten them so that retries, time-outs and
// slow starts cost no time.
#ifndef VELMARA_VBOX_VBOX_WAITS_H_
#define VELMARA_VBOX_VBOX_WAITS_H_

#include "lib/util.h"

// The bound on a command given no time allowance of its own: one hour, far beyond
// any snapshot or start that VirtualBox finishes at all.
constexpr unsigned int VBM_LONGEST_WAIT_SECONDS = 3600;

struct VBOX_WAITS {
    // The runner's pause between two attempts of a command.
    void (*pause)(double seconds) = gavra_sleep;
    // The runner's bound on a command given no time allowance (a LONG one).
    unsigned int longest_command_seconds = VBM_LONGEST_WAIT_SECONDS;
    // One-second tries of start for the VM's process id.
    int start_pid_tries = 46;
    // Seconds that stop and poweroff wait for the VM to leave the online state.
    double stop_wait_seconds = 300;
};

#endif  // VELMARA_VBOX_VBOX_WAITS_H_
