// SPDX-License-Identifier: Apache-2.0
// Host ports reserved by the tasks that share one folder (the VirtualBox home):
// a free port found by binding port 0 is free only at that moment, and nothing
// holds it until VirtualBox binds it, so two tasks starting together could be
// handed the same one. Each task reserves its ports in one small file before
// handing them to VirtualBox and keeps them while its wrapper process lives.
//
// The file, velmara-ports.txt, has one reservation a line: port, owner's process
// id, the owner's start time (clock ticks since boot, from /proc), the time it was
// taken, what the port is for, and the owner's slot directory (the rest of the
// line). It is read and replaced (temporary file, flushed, renamed) only under an
// fcntl lock of velmara-ports.lock in the same folder, so concurrent reservers
// never both take a port and a crash never leaves a torn file; the kernel drops
// the lock of a process that dies. Entries whose owner is gone (no such process,
// or one that started at another time: a process id reused), or whose slot
// directory no longer exists, count as free and are dropped at the next change.
// Main thread only: fcntl locks belong to the process.
#ifndef VELMARA_LIB_PORT_RESERVATION_H_
#define VELMARA_LIB_PORT_RESERVATION_H_

#include <string>
#include <vector>

extern const char PORT_RESERVATION_FILENAME[];        // "velmara-ports.txt"
extern const char PORT_RESERVATION_LOCK_FILENAME[];   // "velmara-ports.lock"

struct PORT_RESERVATION {
    int port = 0;
    int pid = 0;
    long long pid_start = 0;   // the owner's start time, clock ticks since boot
    long long time = 0;        // seconds since the epoch when it was taken
    std::string kind;          // one word: what the port is for
    std::string slot;          // the owner's slot directory
};

enum class PORT_OUTCOME {
    RESERVED,     // the port is this process's in the file (it may have been before)
    TAKEN,        // another live owner holds it
    UNRECORDED,   // the file could not be used (lock, read or write): nothing reserved
    NO_PORT,      // no free port could be found (choose only)
};

class PORT_RESERVATIONS {
  public:
    // Reservations in `folder`, which must exist. The slot is recorded with each
    // reservation of this process.
    PORT_RESERVATIONS(const std::string& folder, const std::string& slot);

    // Finds a port that this host lets us bind now (127.0.0.1, or every interface
    // with is_remote) and that no live reservation holds, and reserves it for
    // `kind`. RESERVED with `port`; UNRECORDED with a port found by binding alone;
    // NO_PORT when binding fails.
    PORT_OUTCOME choose(bool is_remote, const std::string& kind, int& port);
    // Reserves a given port for `kind`. TAKEN with `holder` filled when another
    // live owner has it; RESERVED when it is this process's now. Whether the port
    // can be bound is not looked at.
    PORT_OUTCOME reserve(int port, const std::string& kind, PORT_RESERVATION* holder = nullptr);
    // Drops this process's reservation of `port` (all of them with 0). False when
    // the file could not be changed.
    bool release(int port = 0);
    // The live reservations, this process's included. False when the file could
    // not be read.
    bool list(std::vector<PORT_RESERVATION>& live);

    // How long a change waits for another process's lock before giving up.
    double lock_timeout_seconds = 10;
    // Why the last UNRECORDED happened, for the caller's log line.
    const std::string& last_error() const { return last_error_; }

  private:
    class LOCKED_FILE;
    bool load_(std::vector<PORT_RESERVATION>& live);
    bool save_(const std::vector<PORT_RESERVATION>& live);
    PORT_RESERVATION mine_(int port, const std::string& kind) const;

    std::string folder_;
    std::string slot_;
    int pid_;
    long long pid_start_;
    std::string last_error_;
};

#endif  // VELMARA_LIB_PORT_RESERVATION_H_
