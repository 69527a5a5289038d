// SPDX-License-Identifier: Apache-2.0
// The client stand-in's account of one task: every event of the conversation with
// the wrapper, time-stamped from the start, and the values tests look at (status
// reports, trickles, uploads, address notices, how each start of the wrapper ended).
// A plain record filled by CLIENT_SIM on the caller's thread.
#ifndef VELMARA_SIM_CLIENT_CLIENT_REPORT_H_
#define VELMARA_SIM_CLIENT_CLIENT_REPORT_H_

#include <string>
#include <vector>

// One line of the report. `kind` is one word of a fixed vocabulary (README.md):
// start, control, heartbeat, network, set, note, signal, status, trickle-up,
// trickle, upload, trickle-down, access, exit, finish-file,
// temporary-exit-file, restart, timeout, interrupted, kill, end.
struct CLIENT_EVENT {
    double t = 0;      // seconds since the stand-in started (monotonic clock)
    double wall = 0;   // wall-clock time of the event (seconds since the epoch)
    int run = 0;       // which start of the wrapper (1 = first; 0 before any)
    std::string kind;
    std::string text;
};

// One message from the status channel, its numbers parsed.
struct STATUS_REPORT {
    double t = 0;
    int run = 0;
    double current_cpu_time = 0;
    double checkpoint_cpu_time = 0;
    bool has_fraction_done = false;
    double fraction_done = 0;
    int other_pid = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    std::string text;   // the message as sent
};

// One trickle-up message, read from trickle_up.xml after the notice.
struct TRICKLE_MESSAGE {
    double t = 0;
    int run = 0;
    std::string variety;
    std::string text;   // everything after the variety line
};

// What the client would send for one upload request, read when it answered it.
struct UPLOADED_FILE {
    int run = 0;
    std::string name;      // the logical name of the request
    std::string path;      // where the client looked (the slot's file, or its link's target)
    bool found = false;
    std::string content;   // the whole file, links followed
};

// How one start of the wrapper ended.
struct RUN_OUTCOME {
    int run = 0;
    bool exited = false;         // it exited by itself (else a signal or our kill)
    int exit_status = -1;        // when exited
    int signal_number = 0;       // when killed by a signal
    bool finish_called = false;  // gavra_finish_called was there
    std::string finish_file;     // its whole text
    bool temporary_exit = false; // gavra_temporary_exit was there
    std::string temporary_exit_file;
    int temporary_exit_delay = 0;          // its first line
    std::string temporary_exit_reason;     // its second line, if any
    bool temporary_exit_notice = false;    // a later last line "notice"
};

struct CLIENT_REPORT {
    std::string wrapper_command;   // as started, for the report's head
    std::string slot_dir;
    std::vector<CLIENT_EVENT> events;
    std::vector<STATUS_REPORT> statuses;
    std::vector<TRICKLE_MESSAGE> trickles;
    std::vector<std::string> upload_requests;   // logical names, in order
    std::vector<UPLOADED_FILE> uploads;         // one per request, in order
    std::vector<std::string> web_graphics_urls;
    std::vector<std::string> remote_desktop_addrs;
    std::vector<RUN_OUTCOME> runs;
    int status_messages = 0;   // all of them, also those not written as lines
    bool timed_out = false;
    bool interrupted = false;   // ended early on the caller's request (stop_flag)
    // The task's end as a client sees it: true when the last start ended with
    // gavra_finish_called, whose first line is then final_status.
    bool finished = false;
    int final_status = 0;

    // First event of `kind` whose text contains `part` (any text when empty),
    // searching from index `from`; null when none. Index in *index if given.
    const CLIENT_EVENT* find(const std::string& kind, const std::string& part = "",
                             size_t from = 0, size_t* index = nullptr) const;
    int count(const std::string& kind, const std::string& part = "") const;
    // The readable report: a head, one line per event ("%9.3f [run] kind text").
    std::string render() const;
};

// One line of text for the report: line feeds as \n, other control bytes as \xNN.
std::string one_line(const std::string& text);

#endif  // VELMARA_SIM_CLIENT_CLIENT_REPORT_H_
