// SPDX-License-Identifier: Apache-2.0
// How VBoxManage commands talk to a VM process: signals for the requests, and the
// machine's state (which the VM process writes) or /proc for the answers.
#ifndef VELMARA_SIM_VBOX_SIM_VM_CONTROL_H_
#define VELMARA_SIM_VBOX_SIM_VM_CONTROL_H_

#include <signal.h>

#include <string>

namespace vboxsim {

// The requests, each a signal to the VM process.
inline int sig_poweroff() { return SIGTERM; }
inline int sig_savestate() { return SIGUSR1; }
inline int sig_pause() { return SIGRTMIN; }
inline int sig_resume() { return SIGRTMIN + 1; }
// Held still (guest stopped) for a snapshot, and let go again.
inline int sig_hold() { return SIGRTMIN + 2; }
inline int sig_release() { return SIGRTMIN + 3; }
// The forwarding rules or the remote desktop port changed: the VM process takes
// up what the machine's state says now.
inline int sig_ports() { return SIGRTMIN + 4; }

// Waits until the machine's state is `wanted`, the VM process is gone, or the
// time is up; true in the first case.
bool wait_for_state(const std::string& uuid, const std::string& wanted, double seconds);
// Waits until the process is stopped (or gone); true then.
bool wait_stopped(int pid, double seconds);
// Waits until the process (with that start time, when not 0) is gone; true then.
bool wait_gone(int pid, long long start, double seconds);

// The VM process's answer to a hold: a file in the machine's folder, made once it
// holds the VM (or found it could not), so that the snapshot command goes on only
// then, as VirtualBox's returns only after the VM was suspended. Without it a VM
// process slow to take the signal took the hold after the command had ended, and
// told a live snapshot from an online one by the state of then.
std::string hold_answer_path(const std::string& machine_folder);
// Waits until the answer is there or the VM process is gone; true in the first case.
bool wait_hold_answer(const std::string& path, int pid, double seconds);

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_VM_CONTROL_H_
