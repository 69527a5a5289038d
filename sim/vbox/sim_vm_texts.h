// SPDX-License-Identifier: Apache-2.0
// The texts a VM process writes into VBox.log, as VirtualBox writes them: the
// header, the failures of a power-up, the guru meditation block, the low host
// memory pause, and the guest additions' first lines. Each function gives the
// lines without their time stamps (VM_LOG adds those).
#ifndef VELMARA_SIM_VBOX_SIM_VM_TEXTS_H_
#define VELMARA_SIM_VBOX_SIM_VM_TEXTS_H_

#include <string>
#include <vector>

namespace vboxsim {

using LINES = std::vector<std::string>;

// The header of every VBox.log, up to the Package type line.
LINES log_header(int pid, const std::string& executable, const std::string& opened);
// "Installed Extension Packs:" and its list.
LINES extension_pack_lines();

// A power-up that fails. `reason` is one of vtx-disabled, vtx-all-disabled,
// amdv-disabled, vtx-in-use, amdv-in-use, no-vtx, no-amdv, host-memory,
// no-driver; `memory_mb` is the VM's RAM. The lines follow
// "Console: Machine state changed to 'Starting'"; `message` gets what startvm
// prints (the progress error's text). False for a reason the stand-in does not know.
bool power_up_failure(const std::string& reason, int memory_mb, LINES& lines, std::string& message);
// VirtualBox 5.0 runs a 32-bit one-CPU guest without VT-x: the line it logs
// instead of failing, or "" when the VM fails as power_up_failure says.
std::string raw_mode_fallback(const std::string& reason, bool guest_64_bit, int cpus);

// The guru meditation block (tens of kilobytes), from the line of 70 '!' on.
LINES guru_block(const std::string& code_name);
// The numeric status of a VERR_ name the block knows (-2404 for VERR_TRPM_PANIC).
int status_number(const std::string& code_name);

// The PGM and runtime-error lines of a VM that VirtualBox pauses for low host
// memory: the lines before the pause's state changes, and the one after them.
LINES low_memory_before_pause(int memory_mb);
std::string low_memory_after_pause();

// "12 791 204": nanoseconds with blanks between the thousands (PDMR3Suspend).
std::string run_time_text(long long nanoseconds);

// The host-side lines of the guest additions' arrival (not guest lines).
LINES additions_report(bool guest_64_bit);
// The guest-side pid that the guest's VBoxService reports for the host's guest
// program (a number no host process can have).
long long guest_pid_number(int host_pid);
// What VBoxService sends through the guest log as it starts: each line with the
// guest's clock and its thread column, as the guest's logger writes them.
LINES vboxservice_header(int guest_pid);

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_VM_TEXTS_H_
