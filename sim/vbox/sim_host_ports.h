// SPDX-License-Identifier: Apache-2.0
// The host ports that a running VM holds, as VirtualBox's VM process holds them:
// a listening socket for each TCP forwarding rule of adapter 1 while it is on NAT,
// and one for the remote desktop server while that is on (with an extension pack
// installed), so that two VMs given the same port really conflict. A port that
// cannot be bound is logged as the played version logs it (sim_host_refusals.h);
// the caller decides whether the VM runs on without it.
#ifndef VELMARA_SIM_VBOX_SIM_HOST_PORTS_H_
#define VELMARA_SIM_VBOX_SIM_HOST_PORTS_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/vbox/sim_host_refusals.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_vm_log.h"

namespace vboxsim {

// What one apply left: the forwards it could not bind now, and the remote
// desktop server's port as showvminfo's vrdeport= shows it.
struct PORTS_OUTCOME {
    std::vector<NAT_FORWARD> nat_failed;
    int vrde_port = -1;   // the port bound; 0: the server failed; -1: not started (off)
};

class HOST_PORTS {
  public:
    HOST_PORTS() = default;
    ~HOST_PORTS();
    HOST_PORTS(const HOST_PORTS&) = delete;
    HOST_PORTS& operator=(const HOST_PORTS&) = delete;

    // Makes the held sockets match the machine's rules and remote desktop setting:
    // sockets of rules that are gone are closed, new ones bound. At power-up and
    // after controlvm changes a rule or the server's port.
    PORTS_OUTCOME apply(const MACHINE& m, VM_LOG& log);
    // The listening sockets of the forwarding rules, each with its guest port.
    std::vector<std::pair<int, int>> nat_listeners() const;

  private:
    std::map<std::string, int> held_;   // "nat ADDRESS PORT GUEST" or "vrde ADDRESS PORTS": socket
};

// The remote desktop server's ports as VirtualBox reads the setting: a list of
// ports and ranges ("5000,5010-5012"), tried in order.
std::vector<int> vrde_port_list(const std::string& setting);

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_HOST_PORTS_H_
