// SPDX-License-Identifier: Apache-2.0
// STATE_POLL_SCHEDULE: when the VM's state needs a full query of VirtualBox
// (showvminfo) instead of the cheap looks in between (the VM process's pidfd, a
// stat of its log): before the first one; after a command that changes the state,
// until a query finds a state that the VM keeps by itself; when the VM's process
// ended or its log told of a state change or an error; after a failed query, again
// after a pause that grows from 1 s to 10 s; and at least once a safety-net
// interval (five minutes). Polling every time is the old way, kept for comparison and
// diagnosis. Times are the caller's clock in seconds; a clock that stepped back
// makes a query due. Bookkeeping only, no I/O; main thread.
#ifndef VELMARA_VBOX_STATE_POLL_SCHEDULE_H_
#define VELMARA_VBOX_STATE_POLL_SCHEDULE_H_

class STATE_POLL_SCHEDULE {
  public:
    // The longest time between two full queries while nothing else asks for one.
    // Rare, because what it could catch is seen sooner another way: VirtualBox
    // logs every change of the VM's state (the log is looked at every pass), and
    // the VM process's end wakes the loop through its pidfd. What is left for it:
    // a change that VirtualBox did not log and that left the process running (a
    // log rotated or truncated under the look, a name written in a way the look
    // does not know). A query costs some 90 ms of CPU time in VirtualBox's three
    // processes; five minutes is 12 an hour.
    static constexpr double SAFETY_NET_SECONDS = 300;
    // The pauses before the queries after a failed one: 1 s, doubling, at most this.
    static constexpr double LONGEST_RETRY_PAUSE_SECONDS = 10;

    // Every look is a full query (the option --poll-every-second).
    void poll_every_time(bool on) { every_time_ = on; }
    bool polls_every_time() const { return every_time_; }
    // Another safety-net interval (above 0), for diagnosis and tests.
    void set_safety_net(double seconds) {
        if (seconds > 0) safety_net_ = seconds;
    }

    // A command that changes the VM's state was sent: query until it settles.
    void state_may_change() { unsettled_ = own_change_ = true; }
    // The seconds after news during which every look is a query: VirtualBox logs a
    // change of state before its machine reports the new state, so the first
    // query after the log line may still find the old one.
    static constexpr double FOLLOW_NEWS_SECONDS = 5;

    // The VM's process ended, or its log told of a change at `now`: query at the
    // next look, and, unless the news may be the echo of a command of the caller's
    // own (not settled yet, or settled within ECHO_SECONDS), at every look
    // for FOLLOW_NEWS_SECONDS.
    void news(double now);
    // How soon after a command's change settled the log's lines count as its echo:
    // the next look, a pass later.
    static constexpr double ECHO_SECONDS = 1.5;

    // True when the look at `now` should be a full query.
    bool is_due(double now) const;
    // A full query ended at `now`: it gave a state (`answered`), and that state is
    // one the VM stays in until something happens (`settled`). `log_disagrees`: the
    // VM log's last state line names another state, so the query after news may
    // have come before VirtualBox reported the change; then the looks that follow
    // are queries for FOLLOW_NEWS_SECONDS, even when the news looked like an echo.
    void queried(double now, bool answered, bool settled, bool log_disagrees = false);
    // Full queries in a row that VirtualBox did not answer. (How long to go on
    // without an answer is the caller's to decide.)
    int failures_in_a_row() const { return failures_; }

  private:
    bool every_time_ = false;
    double safety_net_ = SAFETY_NET_SECONDS;
    bool queried_once_ = false;
    bool unsettled_ = true;
    bool news_ = false;
    double follow_until_ = 0;
    // A command's change not settled yet: at first the start of the VM, whose
    // state lines the first look at the log finds.
    bool own_change_ = true;
    bool own_change_settled_ = false;     // one settled, at own_change_settled_at_
    double own_change_settled_at_ = 0;
    double last_answer_ = 0;
    int failures_ = 0;
    double last_failure_ = 0;
    double retry_at_ = 0;
};

#endif  // VELMARA_VBOX_STATE_POLL_SCHEDULE_H_
