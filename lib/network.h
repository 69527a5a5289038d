// Sockets, used only to find a free TCP port for a port forward.
#ifndef VELMARA_LIB_NETWORK_H_
#define VELMARA_LIB_NETWORK_H_

// Stream socket of the family, close-on-exec; 0 or ERR_SOCKET.
int gavra_socket(int& fd, int protocol_family);
// A TCP port free at this moment, on 127.0.0.1 or (is_remote) all interfaces.
// 0, ERR_SOCKET or ERR_BIND.
int gavra_get_port(bool is_remote, int& port);

#endif  // VELMARA_LIB_NETWORK_H_
