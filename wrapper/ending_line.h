// SPDX-License-Identifier: Apache-2.0
// The last line of the log: one sentence that says how the task ended, who should
// act (the volunteer, and what to do; or the project, and what is wrong with the
// job; or nobody) and the exit status as the shell sees it. Built from the ending
// call and what the driver knows at that moment, in one place for every ending.
#ifndef VELMARA_WRAPPER_ENDING_LINE_H_
#define VELMARA_WRAPPER_ENDING_LINE_H_

#include <string>

struct TASK_ENDING {
    enum KIND {
        FINAL,            // a final result (gavra_finish)
        TEMPORARY_EXIT,   // a restart later (gavra_temporary_exit); the process exits with 0
        ALREADY_OVER,     // main returns: the job's duration was used up before this start
    };
    KIND kind = FINAL;
    int status = 0;                 // FINAL: the task's status; the delay for TEMPORARY_EXIT
    const char* reason = nullptr;   // TEMPORARY_EXIT: the reason given to the client
    bool during_startup = true;     // the supervision loop had not begun
    bool abort_requested = false;   // the client asked to abort the task
    bool guest_reported = false;    // the guest's completion file is there
    bool guru_meditation = false;   // the VM's last known state was a guru meditation
};

// The exit status that a shell sees for a status passed to exit: its low 8 bits.
int shell_exit_status(int status);

// The sentence, without the log's time stamp.
std::string ending_line(const TASK_ENDING& ending);

#endif  // VELMARA_WRAPPER_ENDING_LINE_H_
