// SPDX-License-Identifier: Apache-2.0
// Listening sockets for a VM's forwarded ports and remote desktop server.
#include "sim/vbox/sim_host_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "sim/vbox/sim_faults.h"
#include "sim/vbox/sim_text.h"

namespace vboxsim {

namespace {

// A listening TCP socket on address:port (an empty address: every interface),
// close-on-exec so that the guest does not hold it; -1 when it cannot be had.
int listen_on(const std::string& address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    // Allows binding while old connections on the port are still in TIME_WAIT; a port on which
    // another socket listens is still refused, so conflicts show.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (address.empty() || inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The port a listening socket is bound to.
int bound_port(int fd) {
    struct sockaddr_in addr = {};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

struct WANTED {
    bool vrde = false;
    std::string address;
    int port = 0;              // NAT: the host port
    int guest_port = 0;        // NAT
    std::string ports;         // VRDE: the setting as given
};

// Each key spells out what its socket depends on, so apply can compare keys alone. A changed host
// port gives a new key and thus a new socket.
std::map<std::string, WANTED> wanted_sockets(const MACHINE& m) {
    std::map<std::string, WANTED> out;
    if (m.setting("nic1", "nat") == "nat") {
        for (const std::string& rule : m.natpf1) {
            // name,proto,hostip,hostport,guestip,guestport
            std::vector<std::string> f = split_commas(rule);
            if (f.size() != 6 || f[1] != "tcp") continue;
            WANTED w;
            w.address = f[2];
            w.port = atoi(f[3].c_str());
            w.guest_port = atoi(f[5].c_str());
            // The rule's name is not part of the key: renaming a rule keeps its socket, and rules
            // equal in these three fields share one.
            out["nat " + f[2] + " " + f[3] + " " + f[5]] = w;
        }
    }
    if (m.setting("vrde", "off") == "on" && !faults().no_extpack) {
        WANTED w;
        w.vrde = true;
        w.address = m.setting("vrdeaddress", "");
        w.ports = m.setting("vrdeport", "3389");
        out["vrde " + w.address + " " + w.ports] = w;
    }
    return out;
}

}  // namespace

// "5000,5010-5012" gives 5000, 5010, 5011, 5012.
std::vector<int> vrde_port_list(const std::string& setting) {
    std::vector<int> ports;
    for (const std::string& part : split_commas(setting)) {
        size_t dash = part.find('-');
        int first = atoi(part.c_str());
        int last = dash == std::string::npos ? first : atoi(part.c_str() + dash + 1);
        // A part that starts at 0 or is not a number adds nothing, nor does a reversed range;
        // "65534-70000" stops after 65535.
        for (int p = first; p > 0 && p <= last && p <= 65535; ++p) ports.push_back(p);
    }
    return ports;
}

HOST_PORTS::~HOST_PORTS() {
    for (const auto& kv : held_) close(kv.second);
}

PORTS_OUTCOME HOST_PORTS::apply(const MACHINE& m, VM_LOG& log) {
    std::map<std::string, WANTED> wanted = wanted_sockets(m);
    for (auto it = held_.begin(); it != held_.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        close(it->second);
        it = held_.erase(it);
    }
    PORTS_OUTCOME outcome;
    for (const auto& kv : wanted) {
        const WANTED& w = kv.second;
        if (w.vrde) outcome.vrde_port = 0;
        if (held_.count(kv.first)) {
            if (w.vrde) outcome.vrde_port = bound_port(held_[kv.first]);
            continue;
        }
        int fd = -1;
        if (w.vrde) {
            for (int port : vrde_port_list(w.ports)) {
                if (bind_refused(m.name, "vrde")) break;
                fd = listen_on(w.address, port);
                if (fd >= 0) break;
            }
            if (fd < 0) log.line(vrde_bind_failure_line(w.ports));
            if (fd >= 0) outcome.vrde_port = bound_port(fd);
        } else {
            NAT_FORWARD f;
            f.host_ip = w.address;
            f.host_port = w.port;
            f.guest_port = w.guest_port;
            if (!bind_refused(m.name, "nat")) fd = listen_on(w.address, w.port);
            if (fd < 0) log.lines(nat_bind_failure_lines(f));
            if (fd < 0) outcome.nat_failed.push_back(f);
        }
        // A failed one is tried again at the next change, as the server is restarted then.
        if (fd >= 0) held_[kv.first] = fd;
    }
    return outcome;
}

std::vector<std::pair<int, int>> HOST_PORTS::nat_listeners() const {
    std::vector<std::pair<int, int>> out;
    for (const auto& kv : held_) {
        if (kv.first.compare(0, 4, "nat ") != 0) continue;
        size_t last = kv.first.rfind(' ');
        out.emplace_back(kv.second, atoi(kv.first.c_str() + last + 1));
    }
    return out;
}

}  // namespace vboxsim
