// SPDX-License-Identifier: Apache-2.0
// When the next full state query is due; see state_poll_schedule.h.
#include "vbox/state_poll_schedule.h"

#include <cmath>

bool STATE_POLL_SCHEDULE::is_due(double now) const {
    if (every_time_ || !queried_once_) return true;
    // While VirtualBox does not answer, only the pauses between tries count: a
    // query that cannot be answered tells nothing sooner.
    if (failures_ > 0) return now >= retry_at_ || now < last_failure_;
    if (unsettled_ || news_) return true;
    // Bounded by its length, so that a clock set back does not stretch it.
    if (now < follow_until_ && follow_until_ - now <= FOLLOW_NEWS_SECONDS) return true;
    // A clock set back would otherwise hold the safety net off for as long.
    return now < last_answer_ || now - last_answer_ >= safety_net_;
}

void STATE_POLL_SCHEDULE::news(double now) {
    news_ = true;
    const bool echo = own_change_ || (own_change_settled_ && now >= own_change_settled_at_ &&
                                      now - own_change_settled_at_ < ECHO_SECONDS);
    if (!echo) follow_until_ = now + FOLLOW_NEWS_SECONDS;
}

void STATE_POLL_SCHEDULE::queried(double now, bool answered, bool settled, bool log_disagrees) {
    queried_once_ = true;
    // Only the query that answers news opens the window: a log line whose state
    // the queries never report (a name read wrongly) costs five seconds, not more.
    if (answered && news_ && log_disagrees) follow_until_ = now + FOLLOW_NEWS_SECONDS;
    if (answered && settled && own_change_) {
        own_change_ = false;
        own_change_settled_ = true;
        own_change_settled_at_ = now;
    }
    if (answered) {
        failures_ = 0;
        last_answer_ = now;
        unsettled_ = !settled;
        news_ = false;
        return;
    }
    failures_++;
    last_failure_ = now;
    double pause = std::ldexp(1.0, failures_ < 8 ? failures_ - 1 : 7);
    if (pause > LONGEST_RETRY_PAUSE_SECONDS) pause = LONGEST_RETRY_PAUSE_SECONDS;
    retry_at_ = now + pause;
}
