// SPDX-License-Identifier: Apache-2.0
// Who listens on a TCP port, from Linux's /proc: the sockets in the listening
// state on the port (IPv4 and IPv6, any address) and the sockets among a
// process's open descriptors, both as socket inode numbers. Used to see whether a
// port that a VM should serve is held by the VM's process or by another one.
#ifndef VELMARA_LIB_TCP_LISTENERS_H_
#define VELMARA_LIB_TCP_LISTENERS_H_

#include <set>

// Inodes of the sockets that listen on `port`. False when neither /proc/net/tcp
// nor /proc/net/tcp6 can be read.
bool tcp_listener_inodes(int port, std::set<unsigned long>& inodes);
// Inodes of the sockets that `pid` has open. False when its descriptors cannot be
// read (no such process, or another user's).
bool process_socket_inodes(int pid, std::set<unsigned long>& inodes);

// What the two say about `port` and the process `pid` that should hold it.
enum class PORT_HOLDER {
    UNKNOWN,    // /proc could not tell
    NOBODY,     // nothing listens on it
    PROCESS,    // only that process listens on it
    OTHER,      // another process listens on it (perhaps besides that one)
};
PORT_HOLDER tcp_port_holder(int port, int pid);

#endif  // VELMARA_LIB_TCP_LISTENERS_H_
