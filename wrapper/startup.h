// SPDX-License-Identifier: Apache-2.0
// The start-up sequence: from the parsed command line to a VM that is online, with
// the host checked, the job read, the VM and its media named, the checkpoint record
// read and the first reports made; every failure on the way ends the task.
// Main thread only. The rules it applies are exposed for tests.
#ifndef VELMARA_WRAPPER_STARTUP_H_
#define VELMARA_WRAPPER_STARTUP_H_

#include <cstdint>
#include <string>

#include "runtime/app_init_data.h"
#include "vbox/vbox_common.h"
#include "wrapper/command_line.h"
#include "wrapper/driver_env.h"
#include "wrapper/driver_state.h"

// Runs the whole sequence. 0 when the VM is online and the supervision loop is to
// begin; EXIT_JOB_ALREADY_OVER when the checkpoint record shows the job's duration
// used up (main returns it, the VM untouched). Every other end is an ending call.
int run_startup(const COMMAND_LINE& command_line, DRIVER_STATE& state, VBOX_BASE& vm,
                DRIVER_ENV& env);

// ---- The rules of the sequence ----------------------------------------------------

// What tells two tasks' checkpoint offsets apart. Tasks that a client starts
// together share the second and often the disk image, so the slot, the process id
// and the result name go in too.
struct CHECKPOINT_OFFSET_SEED {
    int64_t start_time = 0;    // seconds since the epoch
    int64_t image_mtime = 0;   // of vm_image.vdi, seconds; 0 without one
    int slot = 0;
    int pid = 0;
    std::string result_name;
};
// 0 to 599 seconds, drawn from a generator of its own seeded with all of `seed`:
// no process-wide generator state is read or changed.
int checkpoint_interval_offset_for(const CHECKPOINT_OFFSET_SEED& seed);
// True for the VirtualBox versions that the wrapper refuses to run on.
bool is_incompatible_virtualbox_version(const std::string& version_text);
// Names of the VM and its media, in normal or standalone mode.
void set_vm_names(VBOX_BASE& vm, const APP_INIT_DATA& init_data, int vmimage,
                  bool standalone);
// The most CPUs VirtualBox gives one VM.
constexpr int MAX_VM_CPUS = 64;
// The VM's CPU count as decimal text: the option, else the client's count, rounded
// up; "1" unless one of them is above 1; at most MAX_VM_CPUS (a larger count is
// logged and clamped).
std::string cpu_count_text(double init_data_ncpus, double option_ncpus);
// The VM's memory in megabytes: the option, else the job's value, rounded up, when
// one of them is above 1; otherwise the job's value as it is.
double memory_size_for(double job_memory_size_mb, double option_memory_size_mb);

// What the sequence does when the controller's run fails.
struct START_FAILURE {
    enum ACTION {
        FINISH_KEEP_VM,          // final result, the VM left as it is
        FINISH_AFTER_CLEANUP,    // final result after removing the VM
        FINISH_WITH_LOGS,        // the same, and VirtualBox's logs into the wrapper log
        TRY_LATER,               // temporary exit, the VM left for the client to clean up
    };
    ACTION action;
    int code;              // exit status of the FINISH actions
    const char* reason;    // reason of TRY_LATER
    std::string notice;    // logged on its own lines; empty: nothing logged
};
// Picks the branch for run's result `retval`, asking the controller's log checks
// in turn where the result alone does not decide.
START_FAILURE classify_start_failure(int retval, VBOX_BASE& vm);

// Address in the notice about disabled hardware virtualisation.
extern const char HARDWARE_VIRTUALIZATION_HELP_URL[];

#endif  // VELMARA_WRAPPER_STARTUP_H_
