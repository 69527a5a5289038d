// SPDX-License-Identifier: Apache-2.0
// Fuzzes the readers of the VM's host ports with arbitrary texts as showvminfo
// output and as VBox.log: the forwarding rules and remote desktop port taken from
// the info, and VirtualBox's bind failure lines for each of them. Checks that every
// port is a real one, that a rule's name and numbers are pieces of the text, that
// at most one rule is the web application's, that a failure is reported only
// where the log holds a line naming that port, and that the running server's
// port read is one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vbox/host_ports.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

size_t occurrences(const std::string& text, const std::string& marker) {
    size_t n = 0;
    for (size_t pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos + 1)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (int web_guest_port : {0, 80}) {
        std::vector<vboxmanage::VM_HOST_PORT> ports = vboxmanage::host_ports_from_vm_info(text, web_guest_port);
        check(ports.size() <= occurrences(text, "Forwarding(") + 1);
        int web = 0, desk = 0;
        for (const vboxmanage::VM_HOST_PORT& p : ports) {
            check(p.port >= 1 && p.port <= 65535);
            if (p.kind == vboxmanage::REMOTE_DESKTOP_PORT) {
                ++desk;
                check(text.find("vrdeports=\"" + std::to_string(p.port) + "\"") != std::string::npos);
            } else {
                check(p.guest_port >= 1 && p.guest_port <= 65535);
                check(text.find(p.rule_name + ",tcp," + p.host_ip + "," + std::to_string(p.port) + ",") !=
                      std::string::npos);
                if (p.kind == vboxmanage::WEB_APPLICATION_PORT) {
                    ++web;
                    check(web_guest_port != 0 && p.guest_port == web_guest_port && p.host_ip == "127.0.0.1");
                } else {
                    check(p.kind == vboxmanage::JOB_FORWARD_PORT);
                }
            }
            // The same text as the VM's log.
            // Some version's line (vbox/port_failure_patterns.cc) names the port.
            if (!vboxmanage::logged_bind_failure(text, p).empty()) {
                const std::string port = std::to_string(p.port);
                const std::string ip = p.host_ip.empty() ? "0.0.0.0" : p.host_ip;
                check(p.kind == vboxmanage::REMOTE_DESKTOP_PORT
                          ? text.find("bind to the port: " + port) != std::string::npos ||
                                text.find("bind to the port(s): " + port) != std::string::npos
                          : text.find("redirection of " + port + " to ") != std::string::npos ||
                                text.find("redirect TCP " + ip + ":" + port + " ") != std::string::npos);
            }
        }
        check(web <= 1 && desk <= 1);
    }
    int bound = 0;
    if (vboxmanage::bound_remote_desktop_port(text, bound)) {
        check(bound >= -1 && bound <= 65535 && text.find("vrdeport=") != std::string::npos);
    }
    return 0;
}
