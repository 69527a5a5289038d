// SPDX-License-Identifier: Apache-2.0
// Listening sockets and a process's sockets from /proc; see tcp_listeners.h.
#include "lib/tcp_listeners.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The state of a listening socket in /proc/net/tcp (TCP_LISTEN).
const unsigned LISTEN_STATE = 0x0A;

// Adds the listening sockets on `port` from one /proc/net table; false when it
// cannot be read. Each line after the head: "sl: local rem st tx:rx tr:when
// retrnsmt uid timeout inode ...", addresses as HEX:PORT.
bool read_table(const char* path, int port, std::set<unsigned long>& inodes) {
    FILE* f = fopen(path, "re");
    if (!f) return false;
    char line[512];
    bool head = true;
    while (fgets(line, sizeof(line), f)) {
        if (head) {
            head = false;
            continue;
        }
        unsigned local_port = 0, state = 0;
        unsigned long inode = 0;
        if (sscanf(line, " %*u: %*[0-9A-Fa-f]:%X %*[0-9A-Fa-f]:%*X %X %*X:%*X %*X:%*X %*X %*u %*u %lu",
                   &local_port, &state, &inode) != 3) {
            continue;
        }
        if (state == LISTEN_STATE && static_cast<int>(local_port) == port && inode != 0) {
            inodes.insert(inode);
        }
    }
    fclose(f);
    return true;
}

}  // namespace

bool tcp_listener_inodes(int port, std::set<unsigned long>& inodes) {
    bool v4 = read_table("/proc/net/tcp", port, inodes);
    bool v6 = read_table("/proc/net/tcp6", port, inodes);
    return v4 || v6;
}

bool process_socket_inodes(int pid, std::set<unsigned long>& inodes) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    char target[PATH_MAX];
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        // A socket's link reads "socket:[INODE]".
        if (strncmp(target, "socket:[", 8) != 0) continue;
        inodes.insert(strtoul(target + 8, nullptr, 10));
    }
    closedir(d);
    return true;
}

PORT_HOLDER tcp_port_holder(int port, int pid) {
    std::set<unsigned long> listening;
    if (!tcp_listener_inodes(port, listening)) return PORT_HOLDER::UNKNOWN;
    if (listening.empty()) return PORT_HOLDER::NOBODY;
    std::set<unsigned long> own;
    if (pid <= 0 || !process_socket_inodes(pid, own)) return PORT_HOLDER::UNKNOWN;
    for (unsigned long inode : listening) {
        if (!own.count(inode)) return PORT_HOLDER::OTHER;
    }
    return PORT_HOLDER::PROCESS;
}
