// SPDX-License-Identifier: Apache-2.0
// Waiting for a VM process's answers.
#include "sim/vbox/sim_vm_control.h"

#include <unistd.h>

#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"

namespace vboxsim {

// Polls for the effects of a request to a VM process, since a signal brings back no reply of its
// own. Each wait looks first and checks its deadline afterwards, so even a wait of zero seconds
// tests once. The evidence is the saved machine state, the process's state or start time, or an
// answer file.
bool wait_for_state(const std::string& uuid, const std::string& wanted, double seconds) {
    double deadline = now_seconds() + seconds;
    while (true) {
        STATE st;
        // A state that cannot be loaded is not taken as an answer; the loop tries again until the
        // deadline.
        if (load_state(st)) {
            MACHINE* m = st.find_machine(uuid);
            if (!m) return false;
            std::string s = effective_state(*m);
            // Tested before the liveness check, so that a wanted state which is itself not live
            // still counts as reached.
            if (s == wanted) return true;
            if (!is_live_state(s)) return false;
        }
        if (now_seconds() > deadline) return false;
        sleep_seconds(0.005);
    }
}

bool wait_stopped(int pid, double seconds) {
    double deadline = now_seconds() + seconds;
    while (true) {
        char st = process_state(pid);
        if (st == 'T' || st == 't' || st == 0 || st == 'Z') return true;
        if (now_seconds() > deadline) return false;
        sleep_seconds(0.005);
    }
}

bool wait_gone(int pid, long long start, double seconds) {
    double deadline = now_seconds() + seconds;
    while (true) {
        long long s = process_start_time(pid);
        // A different start time means the pid now belongs to another process, so the awaited one
        // is gone.
        if (s == 0 || (start && s != start)) return true;
        if (now_seconds() > deadline) return false;
        sleep_seconds(0.02);
    }
}

std::string hold_answer_path(const std::string& machine_folder) { return machine_folder + "/vboxsim-held"; }

bool wait_hold_answer(const std::string& path, int pid, double seconds) {
    double deadline = now_seconds() + seconds;
    while (true) {
        // The file is looked for before the process, so an answer still counts when its writer has
        // already ended.
        if (access(path.c_str(), F_OK) == 0) return true;
        char st = process_state(pid);
        if (st == 0 || st == 'Z') return false;
        if (now_seconds() > deadline) return false;
        sleep_seconds(0.005);
    }
}

}  // namespace vboxsim
