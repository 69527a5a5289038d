// SPDX-License-Identifier: Apache-2.0
// Stream sockets, finding a free TCP port for a port forward, and whether a given
// port is free.
#include "lib/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/str_util.h"
#include "lib/util.h"

// Creates stream sockets and uses bind to learn about ports: gavra_get_port lets the system pick
// one, and tcp_port_is_free tries a given one. Both close their socket before returning, so the
// answer describes that moment and holds nothing for the caller.
int gavra_socket(int& fd, int protocol_family) {
    // Close-on-exec from the start: VBoxManage may start a server that outlives it.
    fd = socket(protocol_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // The calls that build the prefix may change errno, which perror needs to name the real
        // cause.
        int saved_errno = errno;
        char prefix[256];
        snprintf(prefix, sizeof(prefix), "%s: socket", time_to_string(dtime()));
        errno = saved_errno;
        perror(prefix);
        return ERR_SOCKET;
    }
    return 0;
}

int gavra_get_port(bool is_remote, int& port) {
    int fd;
    int retval = gavra_socket(fd, AF_INET);
    if (retval) return retval;

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    // Port 0 asks the system to choose a free port, which getsockname then reports.
    addr.sin_port = htons(0);
    addr.sin_addr.s_addr = htonl(is_remote ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return ERR_BIND;
    }
    socklen_t addr_len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &addr_len) != 0) {
        close(fd);
        return ERR_BIND;
    }
    port = ntohs(addr.sin_port);
    close(fd);
    return 0;
}

bool tcp_port_is_free(bool is_remote, int port) {
    // Must come before the narrowing to 16 bits: 65536 would become 0, and binding to that
    // succeeds on whatever port is free.
    if (port <= 0 || port > 65535) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    // Has to be set before bind to have any effect on it.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(is_remote ? INADDR_ANY : INADDR_LOOPBACK);
    bool free = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return free;
}
