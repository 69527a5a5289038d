// SPDX-License-Identifier: Apache-2.0
// VirtualBox's VBox.log lines for a host port it could not bind, by version, in
// one table: the NAT engine's line for a forward and the remote desktop server's
// line, whose words changed from 5.0 to 6.1 and again (for the NAT engine) in
// 7.1, where a forward that cannot be bound also fails the VM's start. A new
// version's wording is one more row.
#ifndef VELMARA_VBOX_PORT_FAILURE_PATTERNS_H_
#define VELMARA_VBOX_PORT_FAILURE_PATTERNS_H_

#include <string>

namespace vboxmanage {

// VirtualBox's version as the controller's version text gives it
// ("VirtualBox VboxManage Interface (Version: 7.0.14r161095)"); all 0 when the
// text holds none, and then every version's lines count.
struct VBOX_RELEASE {
    int major = 0, minor = 0, build = 0;
    bool known() const { return major > 0; }
};
VBOX_RELEASE release_of(const std::string& version_text);

// The port a failure line would name.
struct PORT_FAILURE_QUERY {
    bool remote_desktop = false;   // else a NAT forward of adapter 1
    std::string host_ip;           // forwards: the rule's, empty for every interface
    int port = 0;
    int guest_port = 0;            // forwards
};

// True when `log` holds the failure line that `release` writes for q.
bool has_port_failure_line(const std::string& log, const PORT_FAILURE_QUERY& q, const VBOX_RELEASE& release);

// From 7.1 on a forward whose host port cannot be bound fails the VM's start
// (startvm exits 1); before, the VM starts without the forward. False for an
// unknown release.
bool taken_forward_fails_start(const VBOX_RELEASE& release);

}  // namespace vboxmanage

#endif  // VELMARA_VBOX_PORT_FAILURE_PATTERNS_H_
