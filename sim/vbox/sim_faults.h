// SPDX-License-Identifier: Apache-2.0
// Scripted faults: the file named by VBOXSIM_FAULTS, one fault per line. Counted
// faults ("times=N") keep their use counts in VBOX_USER_HOME/vboxsim-faults.count,
// updated under the state lock, so "the first N calls" holds across invocations.
#ifndef VELMARA_SIM_VBOX_SIM_FAULTS_H_
#define VELMARA_SIM_VBOX_SIM_FAULTS_H_

#include <map>
#include <string>
#include <vector>

namespace vboxsim {

struct FAULT {
    std::string kind;                         // fail, rpc, hang, crash, guru, abort, vmlog, startfail, ...
    std::map<std::string, std::string> keys;  // cmd, code, times, match, message, seconds, at, text, vm
    std::string line;                         // the line as written: the key of its use count
};

struct FAULTS {
    std::vector<FAULT> list;
    std::string version;          // "version text=..." (empty: the simulator's own)
    bool no_extpack = false;
    bool kernel_warning = false;
    bool no_bridgedifs = false;
    bool no_additions = false;    // the guest has no guest additions (no VBoxService)
};

// The parsed fault file (parsed once per process; empty when VBOXSIM_FAULTS is unset).
const FAULTS& faults();

// Applies the fail/rpc/hang faults of this invocation: hangs, and returns true with
// exit_status set when it printed a failure in place of the command.
bool apply_invocation_faults(const std::string& subcommand, const std::string& record_line, int& exit_status);

// What a VM process of the named machine does (each counted fault used up at its
// start). Times are guest seconds: the VM's run time, pauses not counted.
struct VM_FAULTS {
    double crash_at = -1;             // the VM process dies (state aborted)
    double svcdie_at = -1;            // VirtualBox's service dies; the VM process powers off and ends
    bool crash_saved = false;         // ... while a saved state exists (aborted-saved)
    double guru_at = -1;              // guru meditation
    std::string guru_code = "VERR_TRPM_PANIC";
    std::vector<std::string> vmlog;   // lines written into VBox.log at start
    bool startfail = false;           // the VM fails while powering up
    std::string startfail_reason;     // "" (the VM process ends), vtx-disabled, ...
    double lowmem_at = -1;            // VirtualBox pauses the VM for low host memory
    double lowmem_again = 1;          // ... and again this long after each resume
    double lowmem_until = -1;         // ... while the guest time is below this (-1: always)
    double stuck_starting = 0;        // seconds the start hangs before the VM runs
    double stuck_stopping = 0;        // seconds a power-off or save hangs
};
VM_FAULTS vm_start_faults(const std::string& vm_name);

// Seconds that a snapshot operation of the machine hangs in its transient state
// ("stuck phase=snapshot"), its counted use spent; 0 without such a fault.
double snapshot_stuck_seconds(const std::string& vm_name);
// The VMState that showvminfo shows for the machine in place of its own
// ("vmstate text=NAME"), or "" (read without the lock, never counted).
std::string forced_vmstate(const std::string& vm_name);
// Whether the VM process of the named machine fails its next bind of a host port
// ("bindfail [vm=NAME] [what=nat|vrde] [times=N]"), as if another program had
// taken the port since velmara chose it; spends one use.
bool bind_refused(const std::string& vm_name, const std::string& what);
// Seconds that the VM process takes to act on a controlvm change of its NAT
// rules ("portlag [vm=NAME] seconds=S"; never counted), 0 without one: natpf1
// then returns at once, as VirtualBox's does, before the socket is bound.
double port_change_lag(const std::string& vm_name);
// The block that Linux's VBoxManage wrapper script prints before every output
// when the vboxdrv module is not loaded ("" without the kernel-warning fault).
std::string kernel_warning_block();

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_FAULTS_H_
