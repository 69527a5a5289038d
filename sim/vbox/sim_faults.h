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
};

// The parsed fault file (parsed once per process; empty when VBOXSIM_FAULTS is unset).
const FAULTS& faults();

// Applies the fail/rpc/hang faults of this invocation: hangs, and returns true with
// exit_status set when it printed a failure in place of the command.
bool apply_invocation_faults(const std::string& subcommand, const std::string& record_line, int& exit_status);

// What a VM process of the named machine does at start (each counted fault used up).
struct VM_FAULTS {
    double crash_at = -1;         // guest seconds; the VM process dies (state aborted)
    double guru_at = -1;          // guest seconds; guru meditation
    std::vector<std::string> vmlog;   // lines written into VBox.log at start
    bool startfail = false;       // the VM fails while powering up
};
VM_FAULTS vm_start_faults(const std::string& vm_name);

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_FAULTS_H_
