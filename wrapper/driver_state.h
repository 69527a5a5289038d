// SPDX-License-Identifier: Apache-2.0
// The values that main keeps for the whole run of the wrapper: one local record of
// main, passed by reference to the start-up sequence and the supervision loop.
// Main thread only; the VM controller is held beside it, not in it.
#ifndef VELMARA_WRAPPER_DRIVER_STATE_H_
#define VELMARA_WRAPPER_DRIVER_STATE_H_

#include <string>

#include "runtime/app_init_data.h"
#include "wrapper/driver_codes.h"
#include "wrapper/vbox_checkpoint.h"

struct DRIVER_STATE {
    APP_INIT_DATA init_data;            // the driver's copy; refreshed on a preference change
    VBOX_CHECKPOINT checkpoint;         // read at start-up, rewritten after each checkpoint
    double elapsed_time = 0;            // seconds of the task's unsuspended run
    double starting_cpu_time = 0;       // CPU seconds of the checkpoint record read at start-up
    double task_cpu_time = 0;           // VM's CPU seconds + starting_cpu_time
    double last_checkpoint_cpu_time = 0;
    double last_checkpoint_elapsed_time = 0;
    double checkpoint_interval_offset = 0;   // seconds, added to the first checkpoint only
    double fraction_done = 0;           // 0 to 1
    double trickle_period = 0;          // seconds; 0: no periodic trickle
    double last_trickle_report_time = 0;   // elapsed_time of the last periodic trickle
    unsigned long exit_code = 0;        // from the guest's completion file or the VM process
    bool is_notice = false;             // the guest's message is to be shown as a notice
    std::string message;                // text of a guest trigger file
    int temporary_exit_delay = TEMPORARY_EXIT_DELAY;   // seconds
    int loop_iteration = 1;             // pass counter, from 1
    double last_status_report_time = 0; // elapsed_time of the last status report block
    double bytes_sent = 0;              // last known network totals of the VM
    double bytes_received = 0;
    bool report_net_usage = false;      // a network usage report is pending
    double net_check_countdown = 600;   // passes left until the network counters are read
};

#endif  // VELMARA_WRAPPER_DRIVER_STATE_H_
