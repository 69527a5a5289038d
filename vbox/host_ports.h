// SPDX-License-Identifier: Apache-2.0
// The host ports of the VM: the web application's forward, the job's other
// forwards and the remote desktop server's port. Each is reserved for this task
// in the reservations of the VirtualBox home (lib/port_reservation.h) before
// VirtualBox gets it, checked before every start of the stopped VM (a port that
// another task reserved or that is in use on this host is replaced by a free one
// on the stopped VM: VirtualBox 7.1 and later fail a start on it), and checked
// again once the VM runs: a port that VirtualBox could not bind (its log says so,
// vbox/port_failure_patterns.h) or that another process or task holds is replaced
// by a free one on the running VM. The controller's VBOX_VM::settle_host_ports,
// free_host_ports_for_start, move_host_ports_after_failed_start and
// release_host_ports are built on these. Main thread only.
#ifndef VELMARA_VBOX_HOST_PORTS_H_
#define VELMARA_VBOX_HOST_PORTS_H_

#include <string>
#include <vector>

#include "vbox/vbox_common.h"

namespace vboxmanage {

// What a host port is for, as its reservation names it.
extern const char WEB_APPLICATION_PORT[];   // "webapp"
extern const char JOB_FORWARD_PORT[];       // "forward"
extern const char REMOTE_DESKTOP_PORT[];    // "remote_desktop"

// A free port for `kind`, reserved for this task: 0, or ERR_BIND when no port
// can be found.
int choose_host_port(VBOX_BASE& vm, const char* kind, bool is_remote, int& port);
// Keeps `port` when no other live task has reserved it and it can be bound now,
// reserving it; otherwise (and when it is 0) chooses a free one, and says why in
// the log. 0, or ERR_BIND as above.
int claim_host_port(VBOX_BASE& vm, const char* kind, bool is_remote, int& port);

// One host port that the VM serves: a NAT forwarding rule of adapter 1, or the
// remote desktop server.
struct VM_HOST_PORT {
    std::string kind;        // WEB_APPLICATION_PORT, JOB_FORWARD_PORT or REMOTE_DESKTOP_PORT
    int port = 0;
    int guest_port = 0;      // forwards only
    std::string host_ip;     // forwards: 127.0.0.1, or empty for every interface
    std::string rule_name;   // forwards: the rule's name in VirtualBox
};

// The VM's host ports from `showvminfo --machinereadable` output: its TCP
// forwarding rules (the one to the job's web application port on 127.0.0.1 named
// WEB_APPLICATION_PORT) and, with the server on, the remote desktop port.
std::vector<VM_HOST_PORT> host_ports_from_vm_info(const std::string& info, int web_guest_port);

// Why VirtualBox's log says it could not bind `p` (empty when it does not): the
// NAT forward's or the remote desktop server's failure line of the version that
// `version_text` names (vbox/port_failure_patterns.h), of any version when it
// names none.
std::string logged_bind_failure(const std::string& log, const VM_HOST_PORT& p);
std::string logged_bind_failure(const std::string& log, const VM_HOST_PORT& p, const std::string& version_text);

// The port that the running VM's remote desktop server holds, from showvminfo's
// machine-readable `vrdeport=`: 0 when the server failed, -1 when it is not
// running. False when the output has no such line.
bool bound_remote_desktop_port(const std::string& info, int& port);

}  // namespace vboxmanage

#endif  // VELMARA_VBOX_HOST_PORTS_H_
