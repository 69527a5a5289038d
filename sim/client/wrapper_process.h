// SPDX-License-Identifier: Apache-2.0
// Starting the wrapper as the client does (in the slot, in a process group of its
// own, standard error appended to the slot's stderr.txt, no inherited pipes) and
// ending what it leaves: its process group and any VM process that the VirtualBox
// logs in the slot name. Used on the stand-in's one thread.
#ifndef VELMARA_SIM_CLIENT_WRAPPER_PROCESS_H_
#define VELMARA_SIM_CLIENT_WRAPPER_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/child_process.h"

class WRAPPER_PROCESS {
  public:
    WRAPPER_PROCESS() = default;
    WRAPPER_PROCESS(const WRAPPER_PROCESS&) = delete;
    WRAPPER_PROCESS& operator=(const WRAPPER_PROCESS&) = delete;
    // A wrapper still running is killed with its group and reaped: no process
    // outlives its owner.
    ~WRAPPER_PROCESS();

    // Spawns argv (argv[0] a path) with `slot_dir` as working directory; `env`
    // entries NAME=VALUE replace or extend the caller's environment.
    // Standard input and output are /dev/null, standard error appends to
    // slot_dir/stderr.txt; every other descriptor is closed. false with `error`.
    bool start(const std::vector<std::string>& argv, const std::string& slot_dir,
               const std::vector<std::string>& env, std::string& error);
    // Non-blocking: true once the process has ended (and was reaped); the wait
    // status is in *status.
    bool poll_exit(int* status);
    // SIGKILL to the whole process group, then reaps (bounded; the group's leader
    // cannot ignore SIGKILL). Nothing when not running.
    void kill_group();
    // A signal to the whole group; false when not running.
    bool signal_group(int signal_number);

    bool running() const { return process_.running(); }
    pid_t pid() const { return process_.pid(); }

  private:
    CHILD_PROCESS process_;
};

// Process ids named by "Process ID: N" in the VirtualBox logs under slot_dir
// (NAME/Logs/VBox.log and its rotated copies, and slot_dir/VBox.log).
std::vector<pid_t> vm_pids_in_slot(const std::string& slot_dir);

// Kills (SIGKILL, whole process group) each of `pids` that is still a VM process
// (its program name begins with "VBox"), so a foreign process that reused the id is
// never touched. Returns the ids that were killed.
std::vector<pid_t> kill_vm_processes(const std::vector<pid_t>& pids);

#endif  // VELMARA_SIM_CLIENT_WRAPPER_PROCESS_H_
