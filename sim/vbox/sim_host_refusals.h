// SPDX-License-Identifier: Apache-2.0
// What a real host refuses or fails, by the played version, where the stand-in
// was once more lenient: a forwarded or remote desktop port that cannot be bound
// (each version's VBox.log lines; from 7.1 on a forward that cannot be bound at
// power-up fails the start), a shared folder on a path that is no folder, and
// the settings a saved VM takes. Small functions, each asked where it acts.
#ifndef VELMARA_SIM_VBOX_SIM_HOST_REFUSALS_H_
#define VELMARA_SIM_VBOX_SIM_HOST_REFUSALS_H_

#include <string>
#include <vector>

namespace vboxsim {

using REFUSAL_LINES = std::vector<std::string>;

// One forwarding rule of adapter 1 as the NAT engine names it in its lines.
struct NAT_FORWARD {
    std::string host_ip;    // empty: every interface
    int host_port = 0;
    std::string guest_ip;   // empty: the guest's address
    int guest_port = 0;
};

// The NAT engine's lines for a forward whose host port cannot be bound, at power-up or at a
// later controlvm change: 5.0 `NAT: failed to redirect ... =>`, 6.1/7.0
// `NAT: Failed to redirect ... (Address already in use)`, 7.1+ the FAIL line and
// the VMSetError pair of `NAT#0: configuration error: failed to set up redirection`.
REFUSAL_LINES nat_bind_failure_lines(const NAT_FORWARD& f);
// From 7.1 on such a forward fails the power-up.
bool nat_bind_failure_stops_power_up();
// The rest of VBox.log of that failed power-up (after each forward's lines of
// nat_bind_failure_lines) and the message startvm prints for it.
void nat_power_up_failure(const std::vector<NAT_FORWARD>& failed, REFUSAL_LINES& lines, std::string& message);

// The remote desktop server's line for ports (the setting as given) it could
// not bind: 5.0 `... can't bind to the port: P'` (quoted), 6.1+ `... port(s): P`.
std::string vrde_bind_failure_line(const std::string& ports);

// Why `sharedfolder add` refuses the host path (made absolute, as VBoxManage
// does): missing, or not a directory; "" when it takes it.
std::string shared_folder_path_problem(const std::string& absolute_path);

// Whether a saved VM takes the modifyvm option (its name without "--"): the
// port rules, the remote desktop settings, the link and attachment of an
// adapter, its bandwidth group and the description; memory, CPUs, the OS type
// and the rest are refused.
bool saved_vm_takes_option(const std::string& option);

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_HOST_REFUSALS_H_
