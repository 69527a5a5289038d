// SPDX-License-Identifier: Apache-2.0
// CLIENT_SIM: plays the Gavra client for one task. It makes the slot directory with
// the task's files, init_data.xml and the mapped message file, starts the wrapper
// there, keeps up the heartbeat, sends control messages on a script, takes every
// message the wrapper sends, answers trickle-up and upload notices, and collects the
// exit status and exit files, restarting after a temporary exit when asked. Every
// wait is bounded by the overall timeout. Single-threaded: run() works on the
// caller's thread and returns when the task is over.
#ifndef VELMARA_SIM_CLIENT_CLIENT_SIM_H_
#define VELMARA_SIM_CLIENT_CLIENT_SIM_H_

#include <csignal>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "runtime/app_init_data.h"
#include "runtime/app_ipc.h"
#include "sim/client/client_report.h"
#include "sim/client/client_script.h"
#include "sim/client/init_data_fields.h"
#include "sim/client/wrapper_process.h"

struct CLIENT_SIM_CONFIG {
    std::string slot_dir;                  // made if missing; made absolute
    std::string files_dir;                 // its regular files are copied into the slot
    std::vector<std::string> wrapper_argv; // the program (a path) and its arguments
    std::vector<std::string> env;          // NAME=VALUE for the wrapper's environment

    APP_INIT_DATA init_data = default_task_init_data();
    bool write_init_data = true;   // false: no init_data.xml (the wrapper runs standalone)
    bool create_mmap = true;       // false: no gavra_mmap_file
    size_t mmap_size = SHMEM_SEGMENT_SIZE;
    // Name our own process as client_pid and send no heartbeats (network suspension
    // still goes on the heartbeat channel, when it changes).
    bool client_pid_mode = false;
    double heartbeat_period = 1.0;

    CLIENT_SCRIPT script;
    double timeout_seconds = 120;   // for the whole task, all starts together
    int max_starts = 1;             // starts of the wrapper, the first included
    double restart_delay_max = 1;   // a temporary exit's delay, shortened to this
    int upload_status = 0;          // what the answer to each upload request says
    bool all_status = false;        // one report line for every status message
    bool kill_vms_at_end = false;   // also end VM processes left after a normal end
    // When set (by a signal handler, say) the task is ended as at the timeout.
    const volatile sig_atomic_t* stop_flag = nullptr;
};

class CLIENT_SIM {
  public:
    explicit CLIENT_SIM(const CLIENT_SIM_CONFIG& config);
    CLIENT_SIM(const CLIENT_SIM&) = delete;
    CLIENT_SIM& operator=(const CLIENT_SIM&) = delete;
    // Kills a wrapper still running (with its group) and unmaps the block.
    ~CLIENT_SIM();

    // Slot directory, the task's files, init_data.xml, gavra_mmap_file and its
    // mapping. false with `error`.
    bool prepare(std::string& error);
    // prepare() when not yet done, then the whole task: every start of the wrapper
    // until it finishes, exits for good, or the timeout ends it. false only when
    // the task could not be started at all (`error`); otherwise the report says.
    bool run(std::string& error);

    const CLIENT_REPORT& report() const { return report_; }
    const std::string& slot_dir() const { return config_.slot_dir; }
    SHMEM_SEGMENT* segment() { return segment_; }

  private:
    struct LINE_STATE {
        bool fired = false;
        bool armed = false;   // condition met, waiting out its delay
        double fire_at = 0;
        double fired_at = 0;
    };

    bool start_wrapper(std::string& error);
    void run_until_exit();
    void step();
    void run_script();
    bool condition_met(size_t index);
    void fire(const SCRIPT_LINE& line);
    void send_pending();
    void send_heartbeat();
    void take_messages();
    void take_status(const std::string& msg);
    void take_trickle_notice(const std::string& msg);
    void take_access_info(const std::string& msg);
    void read_trickle_up();
    void answer_upload_requests();
    void read_new_log();
    void finish_run(int wait_status);
    void on_timeout();
    void end_early(const std::string& kind, const std::string& why);
    bool stop_asked() const { return config_.stop_flag && *config_.stop_flag; }
    void end_vms(const char* why);

    void event(const std::string& kind, const std::string& text);
    double now() const;
    double run_time() const { return now() - run_started_; }
    std::string slot_path(const std::string& name) const;

    CLIENT_SIM_CONFIG config_;
    CLIENT_REPORT report_;
    bool prepared_ = false;
    double started_ = 0;   // monotonic
    double deadline_ = 0;

    void* map_ = nullptr;
    size_t map_size_ = 0;
    SHMEM_SEGMENT* segment_ = nullptr;

    WRAPPER_PROCESS wrapper_;
    int run_ = 0;
    double run_started_ = 0;
    size_t log_offset_ = 0;
    std::string run_log_;        // what the wrapper wrote to stderr.txt in this start
    std::string run_messages_;   // every message taken in this start
    double run_fraction_ = -1;   // last fraction_done of this start
    double run_cpu_ = -1;        // last current_cpu_time of this start
    std::vector<LINE_STATE> lines_;

    std::deque<std::string> control_queue_;
    int trickle_down_pending_ = 0;
    bool heartbeat_on_ = true;
    bool network_suspended_ = false;
    bool network_changed_ = false;
    double last_heartbeat_ = -1e9;
    bool heartbeat_full_noted_ = false;
    STATUS_REPORT last_logged_status_;
    bool logged_a_status_ = false;
};

#endif  // VELMARA_SIM_CLIENT_CLIENT_SIM_H_
