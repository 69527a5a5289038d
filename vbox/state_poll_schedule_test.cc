// SPDX-License-Identifier: Apache-2.0
// Tests of the state query schedule: each thing that makes a full query due, the
// quiet between them, the pacing after failures, the clock set back, and the
// every-time mode.
#include "vbox/state_poll_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One step of a scenario: at `t`, do `what`, then the look at `t` is (not) due.
//   '?' nothing   'S' a query answered with a lasting state   'U' answered with a
//   passing state   'F' a query that failed   'C' a state-changing command   'N' news
//   'D' answered with a lasting state that the log's last state line contradicts
struct STEP {
    double t;
    char what;
    bool due;
};

void play(STATE_POLL_SCHEDULE& s, const std::vector<STEP>& steps, const char* name) {
    for (const STEP& step : steps) {
        switch (step.what) {
            case 'S': s.queried(step.t, true, true); break;
            case 'U': s.queried(step.t, true, false); break;
            case 'F': s.queried(step.t, false, false); break;
            case 'C': s.state_may_change(); break;
            case 'N': s.news(step.t); break;
            case 'D': s.queried(step.t, true, true, true); break;
            default: break;
        }
        EXPECT_EQ(step.due, s.is_due(step.t)) << name << ": at " << step.t << " after '" << step.what << "'";
    }
}

TEST(StatePollScheduleTest, QueriesOnlyWhenSomethingAsksOrTheSafetyNetIsDue) {
    const double net = STATE_POLL_SCHEDULE::SAFETY_NET_SECONDS;
    const struct {
        const char* name;
        std::vector<STEP> steps;
    } cases[] = {
        {"first look, then quiet until the safety net",
         {{0, '?', true}, {0, 'S', false}, {1, '?', false}, {net - 0.1, '?', false}, {net, '?', true}, {net, 'S', false}}},
        {"the first answer is a passing state",
         {{0, 'U', true}, {1, 'U', true}, {2, 'S', false}}},
        {"a command: queried until the state lasts",
         {{0, 'S', false}, {5, 'C', true}, {5, 'U', true}, {6, 'U', true}, {7, 'S', false}, {8, '?', false}}},
        {"news: a query at every look for five seconds, as the new state may show late",
         {{0, 'S', false}, {10, 'N', true}, {10, 'S', true}, {14.9, 'S', true}, {15, '?', false},
          {16, '?', false}}},
        {"news while a command settles keeps both until answered",
         {{0, 'S', false}, {1, 'C', true}, {1, 'N', true}, {2, 'S', false}}},
        {"news soon after a command settled is its echo: one query",
         {{0, 'S', false}, {1, 'C', true}, {1, 'S', false}, {2, 'N', true}, {2, 'S', false},
          {3, '?', false}, {4, 'N', true}, {4, 'S', true}, {9, '?', false}}},
        {"news soon after a command settled, but the log names another state: followed",
         {{0, 'S', false}, {1, 'C', true}, {1, 'S', false}, {2, 'N', true}, {2, 'D', true},
          {3, 'D', true}, {6.9, 'S', true}, {7, '?', false}}},
        {"a contradiction without news opens nothing",
         {{0, 'S', false}, {60, 'D', false}, {61, '?', false}}},
        {"the safety net counts from the last answer",
         {{0, 'S', false}, {30, 'N', true}, {35, 'S', false}, {35 + net - 1, '?', false}, {35 + net, '?', true}}},
        {"failures: 1, 2, 4, 8 s, then 10 s pauses",
         {{0, 'S', false}, {10, 'N', true}, {10, 'F', false}, {10.9, '?', false}, {11, '?', true},
          {11, 'F', false}, {12.9, '?', false}, {13, '?', true}, {13, 'F', false}, {16.9, '?', false},
          {17, '?', true}, {17, 'F', false}, {24.9, '?', false}, {25, '?', true}, {25, 'F', false},
          {34.9, '?', false}, {35, '?', true}, {35, 'F', false}, {45, '?', true}}},
        {"news does not hurry a retry while VirtualBox does not answer",
         {{0, 'F', false}, {0.5, 'N', false}, {0.5, 'C', false}, {1, '?', true}, {1, 'S', false}}},
        {"an answer after failures ends the pacing",
         {{0, 'F', false}, {1, 'F', false}, {3, 'S', false}, {3, 'N', true}}},
        {"a clock set back makes a query due",
         {{100, 'S', false}, {50, '?', true}, {50, 'F', false}, {40, '?', true}}},
    };
    for (const auto& c : cases) {
        STATE_POLL_SCHEDULE s;
        play(s, c.steps, c.name);
    }
}

TEST(StatePollScheduleTest, EveryTimeModeAndAnotherSafetyNet) {
    STATE_POLL_SCHEDULE every;
    every.poll_every_time(true);
    play(every, {{0, 'S', true}, {0.5, 'S', true}, {1, 'F', true}}, "every time");

    STATE_POLL_SCHEDULE longer;
    longer.set_safety_net(1e6);
    longer.set_safety_net(0);   // not above 0: ignored
    play(longer, {{0, 'S', false}, {3600, '?', false}, {3600, 'N', true}}, "a huge safety net");
}

TEST(StatePollScheduleTest, FailuresAreCountedUntilAnAnswer) {
    STATE_POLL_SCHEDULE s;
    s.queried(5, false, false);
    s.queried(6, false, false);
    s.queried(8, false, false);
    EXPECT_EQ(3, s.failures_in_a_row());
    s.queried(12, true, true);
    EXPECT_EQ(0, s.failures_in_a_row());
    s.queried(20, false, false);
    EXPECT_EQ(1, s.failures_in_a_row());
    EXPECT_FALSE(s.is_due(20.5)) << "a new run of failures starts again at a 1 s pause";
    EXPECT_TRUE(s.is_due(21));
}

}  // namespace
