// SPDX-License-Identifier: Apache-2.0
// Who listens on a port, as /proc tells it: this process, another one, nobody.
#include "lib/tcp_listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/network.h"

namespace {

// A listening socket on a free port of 127.0.0.1 (IPv4) or ::1 (IPv6).
int listen_somewhere(bool ipv6, int& port) {
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The zeroed address leaves the port at 0, so bind() lets the kernel pick a free one instead
    // of colliding over a fixed number.
    struct sockaddr_storage ss = {};
    socklen_t len;
    if (ipv6) {
        auto* a = reinterpret_cast<struct sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<struct sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*a);
    }
    // getsockname() comes last because the port is known only after bind(); it overwrites `ss`
    // with the bound address. If any of the three calls fails, the descriptor is closed and `port`
    // keeps the caller's value.
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&ss), len) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(ipv6 ? reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port
                      : reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
    return fd;
}

TEST(TcpListenersTest, TheListenerIsThisProcessAnotherOneOrNobody) {
    for (bool ipv6 : {false, true}) {
        int port = 0;
        int fd = listen_somewhere(ipv6, port);
        if (fd < 0 && ipv6) continue;   // a host without IPv6
        ASSERT_GE(fd, 0);
        EXPECT_EQ(PORT_HOLDER::PROCESS, tcp_port_holder(port, static_cast<int>(getpid()))) << ipv6;
        // A child that has no socket of its own: the listener is not its.
        pid_t child = fork();
        if (child == 0) {
            close(fd);
            pause();
            _exit(0);
        }
        EXPECT_EQ(PORT_HOLDER::OTHER, tcp_port_holder(port, child)) << ipv6;
        kill(child, SIGKILL);
        // Reaping has to come before the next check: a killed child stays a zombie with a /proc
        // entry until waitpid() collects it.
        waitpid(child, nullptr, 0);
        EXPECT_EQ(PORT_HOLDER::UNKNOWN, tcp_port_holder(port, child)) << "an ended process tells nothing";
        // The child's inherited copy ended with the child, so this close() drops the last
        // reference and the port stops listening.
        close(fd);
        EXPECT_EQ(PORT_HOLDER::NOBODY, tcp_port_holder(port, static_cast<int>(getpid()))) << ipv6;
    }
}

TEST(TcpListenersTest, AConnectedSocketIsNoListener) {
    int port = 0;
    int server = listen_somewhere(false, port);
    ASSERT_GE(server, 0);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect() succeeds without an accept(), because the kernel finishes the handshake and queues
    // the connection. Three sockets now involve this port (the listener, the client and the queued
    // server end), but only the first is in the listening state.
    ASSERT_EQ(0, connect(client, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)));
    std::set<unsigned long> listening;
    ASSERT_TRUE(tcp_listener_inodes(port, listening));
    EXPECT_EQ(1u, listening.size()) << "the server, not the two ends of the connection";
    close(client);
    close(server);
}

}  // namespace
