// SPDX-License-Identifier: Apache-2.0
// Forked mode (GAVRA_OPTIONS::fork_worker): the task's work runs in a forked child,
// the worker, with the runtime set up afresh for it; this process, the parent,
// keeps the slot lock, talks to the client and relays its control messages to the
// worker by signals, and ends the task when the worker ends. Internal to runtime/;
// gavra_init_options calls it.
#ifndef VELMARA_RUNTIME_FORKED_WORKER_H_
#define VELMARA_RUNTIME_FORKED_WORKER_H_

#include <sys/types.h>

#include "runtime/gavra_api.h"

// Forks. Returns in the worker only, with its start-up's result. In the parent it
// returns only when the parent's own start-up fails (the worker then killed), with
// that code, or ERR_FORK when there is no worker; otherwise the parent relays until
// the task ends and never returns.
int init_forked_mode(GAVRA_OPTIONS& opt);

// What the parent does when the worker has ended with `wait_status`: a worker that
// made a temporary exit (status 0 and its exit file written) is not turned into a
// final result.
enum WORKER_END_KIND { WORKER_FINISHED, WORKER_TEMPORARY_EXIT };
struct WORKER_END {
    WORKER_END_KIND kind;
    int status;   // the exit status to finish with
};
// The worker's exit status; DIAG_SIGNAL_EXIT_CODE for a worker that a signal ended,
// as for a process that a fatal signal ends.
WORKER_END worker_end(int wait_status, bool temporary_exit_file_written);

// Kills the worker (signal 9) if it runs and waits a bounded time for it to go.
void end_forked_worker();

#endif  // VELMARA_RUNTIME_FORKED_WORKER_H_
