// SPDX-License-Identifier: Apache-2.0
// The stand-in's sub-commands. Each takes the arguments after its own name and
// returns VBoxManage's exit status (0, 1 for a failure, 2 for a syntax error).
#ifndef VELMARA_SIM_VBOX_SIM_COMMANDS_H_
#define VELMARA_SIM_VBOX_SIM_COMMANDS_H_

#include <string>
#include <vector>

namespace vboxsim {

using ARGS = std::vector<std::string>;

int cmd_list(const ARGS& a);
int cmd_showvminfo(const ARGS& a);
int cmd_showhdinfo(const ARGS& a);

int cmd_createvm(const ARGS& a);
int cmd_registervm(const ARGS& a);
int cmd_unregistervm(const ARGS& a);
int cmd_modifyvm(const ARGS& a);
int cmd_storagectl(const ARGS& a);
int cmd_storageattach(const ARGS& a);
int cmd_closemedium(const ARGS& a);
int cmd_bandwidthctl(const ARGS& a);
int cmd_sharedfolder(const ARGS& a);

int cmd_startvm(const ARGS& a);
int cmd_controlvm(const ARGS& a);
int cmd_snapshot(const ARGS& a);
int cmd_debugvm(const ARGS& a);
int cmd_discardstate(const ARGS& a);

// The hidden entry of a VM process: "--vboxsim-vm UUID READY_FD SESSION_FD MODE LOG_FOLDER".
int vm_process_main(const ARGS& a);

struct MACHINE;
struct STATE;
// Finds a machine by name or UUID in a loaded state, or prints FindMachine's
// failure (with the context of the calling command's source file) and gives null.
MACHINE* find_machine_or_fail(STATE& st, const std::string& name_or_uuid, const char* file, int line);
// 0 when the machine's settings may change (not saved); otherwise prints
// VirtualBox's failure and returns the exit status.
int check_mutable(const MACHINE& m);
// The same for the settings VirtualBox also changes on a running VM (shared
// folders, attachments): "not mutable or running".
int check_mutable_or_running(const MACHINE& m);
// Adds a port-forward rule of adapter 1 ("name,tcp,hostip,hostport,guestip,guestport",
// an empty name made up as VirtualBox does) or deletes one ("delete NAME");
// returns an error message or "".
std::string apply_natpf(MACHINE& m, const std::string& value);

// Appends a line to VBOX_USER_HOME/VBoxSVC.log (the service's log).
void service_log(const std::string& message);
// The failure for a state file that cannot be read.
int state_error();

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_COMMANDS_H_
