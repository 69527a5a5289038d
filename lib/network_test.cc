// SPDX-License-Identifier: Apache-2.0
// Tests of socket creation and of the free-port lookup.
#include "lib/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/error_numbers.h"

namespace {

// Tests socket creation, its error report and the free-port lookup against the real network stack.
// The lookup is checked by binding and listening on the returned port through can_bind,
// independently of the code under test. Another process could take the port between the two steps,
// since nothing holds it.
TEST(NetworkTest, SocketIsCloseOnExec) {
    int fd = -1;
    ASSERT_EQ(0, gavra_socket(fd, AF_INET));
    ASSERT_GE(fd, 0);
    int flags = fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    close(fd);
}

TEST(NetworkTest, SocketFailureIsReported) {
    int fd = 0;
    testing::internal::CaptureStderr();
    // 12345 is not an address family the system knows, so socket fails and the message goes to the
    // captured stderr.
    EXPECT_EQ(ERR_SOCKET, gavra_socket(fd, 12345));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find(": socket: ")) << err;
}

// Binds a fresh TCP socket to the address and port; true on success.
bool can_bind(uint32_t addr_host_order, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(addr_host_order);
    // Listening as well shows that the port can serve, not merely be bound.
    bool ok = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0 &&
              listen(fd, 1) == 0;
    close(fd);
    return ok;
}

TEST(NetworkTest, FreePortCanBeBoundRightAfter) {
    for (bool is_remote : {false, true}) {
        int port = 0;
        ASSERT_EQ(0, gavra_get_port(is_remote, port));
        EXPECT_GE(port, 1);
        EXPECT_LE(port, 65535);
        // Uses the same address scope as the lookup, because a port free on loopback may be taken
        // on another interface.
        EXPECT_TRUE(can_bind(is_remote ? INADDR_ANY : INADDR_LOOPBACK, port)) << port;
    }
}

}  // namespace
