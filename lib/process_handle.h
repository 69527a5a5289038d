// SPDX-License-Identifier: Apache-2.0
// PROCESS_HANDLE: a hold on a process that need not be a child of ours (the VM's
// process), through which it is watched, signalled and reprioritised without ever
// reaching another process that later got the same id. Where the kernel has one
// (Linux 5.3 and later) the hold is a pidfd, which poll() reports readable once the
// process has ended; elsewhere it is the id with the process's start time, looked
// at again before each use. Move-only; used on one thread.
#ifndef VELMARA_LIB_PROCESS_HANDLE_H_
#define VELMARA_LIB_PROCESS_HANDLE_H_

#include "lib/unique_fd.h"

class PROCESS_HANDLE {
  public:
    PROCESS_HANDLE() = default;
    PROCESS_HANDLE(PROCESS_HANDLE&&) = default;
    PROCESS_HANDLE& operator=(PROCESS_HANDLE&&) = default;

    // Holds the process `pid` (above 0); with_pidfd false takes the id and start
    // time even where a pidfd could be had. False, and an empty handle, when no
    // such process runs.
    bool open(int pid, bool with_pidfd = true);
    void close();

    // The id held, 0 when empty. It says nothing about whether the process runs.
    int pid() const { return pid_; }
    // A descriptor that becomes readable when the process ends, or -1 (empty, or
    // no pidfd).
    int wake_fd() const { return pidfd_.get(); }
    // True once the process has ended, or when its id now names another process;
    // an empty handle has ended.
    bool has_ended() const;
    // Sends `signal_number`: 0, or ERR_KILL when the process has ended (nothing is
    // sent) or the signal could not be sent.
    int send_signal(int signal_number);
    // Sets the process's nice value; false when it has ended (nothing is set) or
    // the system refused.
    bool set_priority(int nice_value);

  private:
    int pid_ = 0;
    UNIQUE_FD pidfd_;
    // The process's start time in clock ticks since boot (/proc/<pid>/stat), which
    // tells it apart from a later process with the same id (one started in the same
    // tick, 10 ms, is not told apart); 0 when unknown.
    unsigned long long start_ticks_ = 0;
};

// The start time of a process (field 22 of /proc/<pid>/stat, clock ticks since
// boot), which tells it apart from a later process with the same id; 0 when it
// cannot be read.
long long process_start_ticks(int pid);

#endif  // VELMARA_LIB_PROCESS_HANDLE_H_
