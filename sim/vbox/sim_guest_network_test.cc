// SPDX-License-Identifier: Apache-2.0
// The guest's network as the stand-in gives it: a VM whose cable is disconnected
// runs its guest without network (a server on the host's loopback address is out
// of its reach), one with its cable connected reaches it, and a forwarded host
// port leads to the guest's own port, as VirtualBox's NAT does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/vbox/sim_test_fixture.h"

namespace {

// A listening socket on 127.0.0.1 at a port of the system's choosing.
int listen_on_loopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// What 127.0.0.1:port sends before it closes ("" if it cannot be reached), read
// for at most two seconds.
std::string read_from(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) {
        struct pollfd pfd = {fd, POLLIN, 0};
        char buf[256];
        ssize_t n;
        while (poll(&pfd, 1, 2000) > 0 && (n = read(fd, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

class VBoxSimGuestNetworkTest : public VBoxSimTest {};

TEST_F(VBoxSimGuestNetworkTest, DisconnectedCableLeavesTheGuestWithoutNetwork) {
    int port = 0;
    int server = listen_on_loopback(&port);
    ASSERT_GE(server, 0);
    struct CASE {
        const char* cable;
        const char* seen;        // what the guest found
        const char* note;        // the stand-in's note in the guest's output ("" for none)
    } cases[] = {
        {"off", "unreachable", "the guest runs without network"},
        {"on", "reached", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cable);
        std::string vm = "vm" + std::to_string(++n);
        // bash reaches a TCP port through /dev/tcp; the result goes to the guest's disk.
        write_slot_file(vm + ".vdi", "#!/bin/bash\nif exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                                         "; then echo reached; else echo unreachable; fi > \"$VBOXSIM_STATE/seen\"\n"
                                         "while :; do sleep 1; done\n");
        create_vm(vm, vm + ".vdi", false);
        ASSERT_EQ(0, vbm({"modifyvm", vm, "--cableconnected1", c.cable}).status);
        start_vm(vm);
        std::string seen_file = vm + "/Guest/seen";
        EXPECT_TRUE(wait_for([&] { return read_slot_file(seen_file).find('\n') != std::string::npos; }));
        std::string guest_log = read_slot_file(vm + "/Logs/vboxsim-guest.log");
        if (guest_log.find("gives the guest no network namespace") != std::string::npos) {
            // A machine without namespaces: the log says so, and the guest has network.
            EXPECT_EQ("reached\n", read_slot_file(seen_file));
        } else {
            EXPECT_EQ(std::string(c.seen) + "\n", read_slot_file(seen_file));
            if (*c.note) {
                EXPECT_NE(std::string::npos, guest_log.find(c.note)) << guest_log;
            }
        }
        if (*c.note == 0) {
            EXPECT_EQ(std::string::npos, guest_log.find("network cable")) << guest_log;
        }
        EXPECT_EQ(0, vbm({"controlvm", vm, "poweroff"}).status);
    }
    close(server);
}

TEST_F(VBoxSimGuestNetworkTest, ForwardedPortLeadsToTheGuestsPort) {
    const int host_port = free_port(), guest_port = free_port();
    ASSERT_NE(host_port, guest_port);
    // A one-answer server in the guest, on its port of the loopback address.
    write_slot_file("web.vdi", "#!/bin/sh\nexec python3 -c '\nimport socket\ns = socket.socket()\n"
                               "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                               "s.bind((\"127.0.0.1\", " + std::to_string(guest_port) + "))\ns.listen(1)\n"
                               "while True:\n    c, _ = s.accept()\n    c.sendall(b\"hello from the guest\\n\")\n"
                               "    c.close()\n'\n");
    create_vm("web", "web.vdi", false);
    std::string rule = "web,tcp,127.0.0.1," + std::to_string(host_port) + ",," + std::to_string(guest_port);
    ASSERT_EQ(0, vbm({"modifyvm", "web", "--natpf1", rule}).status);
    start_vm("web");
    EXPECT_TRUE(wait_for([&] { return read_from(host_port) == "hello from the guest\n"; }))
        << read_slot_file("web/Logs/vboxsim-guest.log");
    EXPECT_EQ(0, vbm({"controlvm", "web", "poweroff"}).status);
}

}  // namespace
