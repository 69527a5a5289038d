// SPDX-License-Identifier: Apache-2.0
// A guest without network, and forwarded ports for a guest with it.
#include "sim/vbox/sim_guest_network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/vbox/sim_guest.h"

namespace vboxsim {

namespace {

bool write_proc_file(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// The loopback interface of a new namespace is down; a guest's own services use it.
void bring_up_loopback() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
}

const size_t RELAY_BUFFER = 65536;

// Copies what one side has sent to the other; false once that side is done.
bool pass_on(int from, int to) {
    char buf[RELAY_BUFFER];
    ssize_t n;
    do {
        n = read(from, buf, sizeof(buf));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        shutdown(to, SHUT_WR);
        return false;
    }
    for (ssize_t done = 0; done < n;) {
        ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += w;
    }
    return true;
}

// Both directions until both are done (or either side fails).
void relay(int a, int b) {
    bool a_open = true, b_open = true;
    while (a_open || b_open) {
        struct pollfd pfds[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                                 {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
        if (poll(pfds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (a_open && (pfds[0].revents & (POLLIN | POLLHUP | POLLERR))) a_open = pass_on(a, b);
        if (b_open && (pfds[1].revents & (POLLIN | POLLHUP | POLLERR))) b_open = pass_on(b, a);
        if ((pfds[0].revents | pfds[1].revents) & POLLERR) return;
    }
}

int connect_to_guest(int guest_port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(guest_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The child that carries one connection: it holds nothing of the VM's but the
// connection, and dies with the VM.
void start_relay(int client, int guest_port) {
    pid_t vm = getpid();
    pid_t pid = fork();
    if (pid != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != vm) _exit(0);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != client) close(fd);
    signal(SIGPIPE, SIG_IGN);
    int guest = connect_to_guest(guest_port);
    if (guest >= 0) relay(client, guest);
    _exit(0);
}

}  // namespace

bool guest_network_off(const MACHINE& m) {
    std::string nic = m.setting("nic1", "nat");
    return m.setting("cableconnected1", "on") == "off" || nic == "none" || nic == "null";
}

std::string isolate_guest_network() {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return std::string("network cable disconnected, but this machine gives the guest no network namespace "
                           "(unshare: ") + strerror(errno) +
               "): the guest HAS the host's network here, which it would not have on a volunteer's machine";
    }
    // The same user inside as outside, so that the guest's files are the user's.
    write_proc_file("/proc/self/setgroups", "deny");
    write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
    write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
    bring_up_loopback();
    return "network cable disconnected: the guest runs without network (a network namespace of its own, "
           "loopback only)";
}

void PORT_FORWARDER::forward(const std::vector<std::pair<int, int>>& listeners, bool guest_network,
                             const MACHINE& m) {
    for (const auto& l : listeners) {
        struct pollfd pfd = {l.first, POLLIN, 0};
        while (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) {
            int client = accept4(l.first, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) break;
            if (guest_network) {
                start_relay(client, l.second);
            } else if (noted_.insert(l.second).second) {
                guest_debug_note(m, "a connection to the forwarded port of guest port " + std::to_string(l.second) +
                                        " was closed: the guest has no network (cable disconnected)");
            }
            close(client);
            pfd.revents = 0;
        }
    }
}

}  // namespace vboxsim
