// SPDX-License-Identifier: Apache-2.0
// The watch of the VM's state; see vm_watch.h.
#include "vbox/vm_watch.h"

#include <string>
#include <utility>

#include "lib/vboxlog.h"
#include "vbox/vm_states.h"

VM_WATCH::VM_WATCH(VBOX_BASE& vm, std::function<double()> now) : vm_(vm), now_(std::move(now)) {
    vm_.state_changing = [this] { schedule_.state_may_change(); };
}

VM_WATCH::~VM_WATCH() { vm_.state_changing = nullptr; }

VM_WATCH::OUTCOME VM_WATCH::look() {
    const bool log_changed = look_for_news_();
    if (!schedule_.is_due(now_())) {
        // Between queries the failure checks' text comes from the log alone (the
        // guest's lines were copied as it was read).
        if (log_changed) vm_.follow_vm_log();
        return OUTCOME::NOT_ASKED;
    }
    if (vm_.poll(true) == 0) {
        const std::string& logged = vm_.vm_log().console_state();
        const bool log_disagrees = !logged.empty() && logged != vm_.vmstate_old;
        schedule_.queried(now_(), true, is_lasting_vm_state(vm_.vmstate_old), log_disagrees);
        note_answer_();
        return OUTCOME::ANSWERED;
    }
    return note_no_answer_();
}

VM_WATCH::OUTCOME VM_WATCH::ask_after_failure() {
    const unsigned long refused_before = vm_.transient_refusals();
    if (vm_.poll(false) == 0) {
        // Answered, but the command failed: the state is asked again next pass.
        schedule_.queried(now_(), true, false);
        note_answer_();
        if (vm_.transient_refusals() == refused_before) return OUTCOME::ANSWERED;
        // The query too was refused before an attempt got through (a storm of
        // session locks, a service that came back): the command met the same
        // refusal, which says nothing of the VM, and is tried again.
        vboxlog_msg("NOTE: VirtualBox refused the state query too before it answered; the failed command "
                    "is tried again.");
        return OUTCOME::ANSWERED_LATE;
    }
    return note_no_answer_();
}

void VM_WATCH::note_answer_() {
    const double lasted = outage_.answered(now_());
    if (lasted > 0) {
        vboxlog_msg("NOTE: VirtualBox answers again, after %.0f seconds without an answer.", lasted);
    }
}

VM_WATCH::OUTCOME VM_WATCH::note_no_answer_() {
    const double now = now_();
    // The next query waits 1 s, then longer, up to 10 s: the outage is given up
    // at the first failed query after its limit, at most that much later.
    schedule_.queried(now, false, false);
    const double lasted = outage_.failed(now);
    if (outage_.too_long(now)) return OUTCOME::GIVE_UP;
    vboxlog_msg("NOTE: VirtualBox did not answer (%.0f seconds without an answer); trying again, "
                "for up to %.0f seconds.",
                lasted, VIRTUALBOX_OUTAGE::LONGEST_SECONDS);
    return OUTCOME::NO_ANSWER;
}

bool VM_WATCH::look_for_news_() {
    // One poll() of the pidfd (or a look at /proc without one).
    if (!vm_process_end_seen_ && vm_.vm_pid > 0 && vm_.vm_process_ended()) {
        vm_process_end_seen_ = true;
        schedule_.news(now_());
    }
    const VM_LOG_NEWS news = vm_.read_vm_log();
    if (news.tells_of_state) schedule_.news(now_());
    return news.changed;
}

std::vector<int> VM_WATCH::wake_fds() {
    // An ended process's descriptor stays readable: watched on, it would end
    // every nap at once.
    if (vm_process_end_seen_ || vm_.vm_pid <= 0) return {};
    const int fd = vm_.vm_process().wake_fd();
    if (fd < 0) return {};
    return {fd};
}
