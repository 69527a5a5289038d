// SPDX-License-Identifier: Apache-2.0
// VM_WATCH: how the supervision loop learns the VM's state. It owns the schedule
// of full state queries (STATE_POLL_SCHEDULE), reads the VM log's news and looks
// at the VM process's end between them, and keeps the outage of a VirtualBox that
// does not answer (VIRTUALBOX_OUTAGE). Its face: look() at each pass (a query only
// when one is due), whether VirtualBox answers, ask_after_failure() when a command
// failed, and the descriptors a pass's sleep waits on. The state itself stays in
// the controller's fields (online, suspended, vmstate_old, ...), which poll sets.
//
// The controller's operations that change the VM's state (start, stop, poweroff,
// pause, resume, the snapshots) tell the watch themselves, through the hook it
// installs in VBOX_BASE::state_changing: no caller can forget it, and the loop
// never calls the schedule.
//
// The three clocks of asking VirtualBox again, each for its own reason:
//   1. Within one query, the command runner retries the two transient codes (a
//      busy session lock, a service not yet started): up to six attempts, the
//      pause 1 s doubling, about 31 s (vbox/vbm_popen.h). A moment of contention
//      with another task's commands passes unseen by the loop.
//   2. After a failed query, the schedule asks again after 1 s, doubling up to
//      STATE_POLL_SCHEDULE::LONGEST_RETRY_PAUSE_SECONDS (10 s), while the loop's
//      passes go on (the client's requests, the guest's files).
//   3. From the first failed query, the outage is ridden out for
//      VIRTUALBOX_OUTAGE::LONGEST_SECONDS (600 s): time for a service to restart
//      or an update to end; then the task is given up for a later start.
// Main thread only.
#ifndef VELMARA_VBOX_VM_WATCH_H_
#define VELMARA_VBOX_VM_WATCH_H_

#include <functional>
#include <vector>

#include "vbox/state_poll_schedule.h"
#include "vbox/vbox_common.h"
#include "vbox/virtualbox_outage.h"

class VM_WATCH {
  public:
    // What a look or a question found.
    enum class OUTCOME {
        NOT_ASKED,   // no query was due: the cheap looks only
        ANSWERED,    // VirtualBox answered a state query
        ANSWERED_LATE,   // it answered, but refused the query first as it had the command
        NO_ANSWER,   // it did not; the outage goes on
        GIVE_UP,     // it did not, and the outage has lasted too long
    };

    // Watches `vm` by the clock `now` (seconds); installs the state hook in `vm`
    // for the watch's life.
    VM_WATCH(VBOX_BASE& vm, std::function<double()> now);
    ~VM_WATCH();
    VM_WATCH(const VM_WATCH&) = delete;
    VM_WATCH& operator=(const VM_WATCH&) = delete;

    // One look: the VM process's end and the log's news; a full query when one
    // is due.
    OUTCOME look();
    // A command failed: does VirtualBox answer a state query? (A session lock may
    // be the VM's own state, or every command failing at once.)
    OUTCOME ask_after_failure();
    // No outage is going on: the steps that act on the VM through VirtualBox may.
    bool answering() const { return !outage_.ongoing(); }
    // The descriptors whose readiness ends a pass's sleep: the VM process's, until
    // its end was seen.
    std::vector<int> wake_fds();

    // A full state query on every look, as before the schedule (the option
    // --poll-every-second), for comparison and diagnosis.
    void poll_every_time(bool on) { schedule_.poll_every_time(on); }
    // The longest time between two full queries while nothing asks for one
    // (default a minute; the option --state-poll-interval).
    void set_safety_net(double seconds) { schedule_.set_safety_net(seconds); }

  private:
    // The cheap looks: true when the log changed; news makes a query due.
    bool look_for_news_();
    void note_answer_();
    OUTCOME note_no_answer_();

    VBOX_BASE& vm_;
    std::function<double()> now_;
    STATE_POLL_SCHEDULE schedule_;
    VIRTUALBOX_OUTAGE outage_;
    bool vm_process_end_seen_ = false;
};

#endif  // VELMARA_VBOX_VM_WATCH_H_
