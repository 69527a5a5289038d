// SPDX-License-Identifier: Apache-2.0
// Sockets, used only to find a free TCP port for a port forward and to see
// whether a given one is free.
#ifndef VELMARA_LIB_NETWORK_H_
#define VELMARA_LIB_NETWORK_H_

// Stream socket of the family, close-on-exec; 0 or ERR_SOCKET.
int gavra_socket(int& fd, int protocol_family);
// A TCP port free at this moment, on 127.0.0.1 or (is_remote) all interfaces.
// 0, ERR_SOCKET or ERR_BIND.
int gavra_get_port(bool is_remote, int& port);
// True when a TCP listener could be bound to `port` now, on 127.0.0.1 or (is_remote)
// all interfaces, with SO_REUSEADDR as servers set it (so that connections of an
// earlier listener still closing do not count).
bool tcp_port_is_free(bool is_remote, int port);

#endif  // VELMARA_LIB_NETWORK_H_
