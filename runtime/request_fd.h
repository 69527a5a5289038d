// SPDX-License-Identifier: Apache-2.0
// The descriptor that tells the main thread of a change of the client's requests:
// the timer thread signals it after it changed a request flag of gavra_status, the
// main thread waits on it with poll() and clears it (gavra_request_fd and
// gavra_clear_request_fd in gavra_api.h). Internal to runtime/ (and its tests).
#ifndef VELMARA_RUNTIME_REQUEST_FD_H_
#define VELMARA_RUNTIME_REQUEST_FD_H_

#include "runtime/gavra_api.h"

// The request flags of gavra_status, read at one moment.
struct REQUEST_FLAGS {
    int no_heartbeat = 0;
    int suspended = 0;
    int quit_request = 0;
    int reread_requested = 0;
    int abort_request = 0;
    int network_suspended = 0;

    bool operator==(const REQUEST_FLAGS& o) const {
        return no_heartbeat == o.no_heartbeat && suspended == o.suspended &&
               quit_request == o.quit_request && reread_requested == o.reread_requested &&
               abort_request == o.abort_request && network_suspended == o.network_suspended;
    }
    bool operator!=(const REQUEST_FLAGS& o) const { return !(*this == o); }
};

REQUEST_FLAGS read_request_flags();

// Makes the descriptor once, on the main thread before the timer thread starts; a
// later call keeps the one there is. When the system cannot make one (no
// descriptors left, say), it says so and gavra_request_fd stays -1.
void open_request_fd();
// Makes the descriptor readable (the timer thread, after a change of the flags).
void signal_request_change();

#endif  // VELMARA_RUNTIME_REQUEST_FD_H_
