// SPDX-License-Identifier: Apache-2.0
// The guest's network. A VM whose adapter has its cable disconnected (or no
// adapter) has no network: the stand-in runs its guest in a network namespace of
// its own, with only a loopback interface, so that a job that fetches its input
// without <enable_network/> fails here as it would on a volunteer's machine.
// Where the host gives no namespace, the guest keeps the host's network and its
// log says so. A guest with network shares the host's, and the VM passes the
// connections to its forwarded host ports on to the guest ports on the loopback
// address, as VirtualBox's NAT does, so that a web application can be tried.
#ifndef VELMARA_SIM_VBOX_SIM_GUEST_NETWORK_H_
#define VELMARA_SIM_VBOX_SIM_GUEST_NETWORK_H_

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/vbox/sim_state.h"

namespace vboxsim {

// Whether the machine's guest has no network at power-on.
bool guest_network_off(const MACHINE& m);
// In the guest's process, before it runs the program: a namespace without
// network. Returns the note for the guest's log, which says which it got.
std::string isolate_guest_network();

// Accepts the waiting connections on the forwarding rules' sockets and passes
// each to its guest port, in a child process of its own that ends with the VM.
// Without guest network the connection is closed, as nothing answers it, and the
// first one of each port noted in the guest's log.
class PORT_FORWARDER {
  public:
    void forward(const std::vector<std::pair<int, int>>& listeners, bool guest_network, const MACHINE& m);

  private:
    std::set<int> noted_;
};

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_GUEST_NETWORK_H_
