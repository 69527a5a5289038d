// SPDX-License-Identifier: Apache-2.0
// Between two full state queries velmara learns what happens to the VM from the
// VM process's end, the VM log and the shared folder. Each task here runs with a
// safety-net interval far longer than the test's bound, so that every reaction
// shown comes from those looks (or from the client's requests), never from a
// query that came round by itself: a reaction that waited for one would leave the
// task running until the client stand-in gives up.
#include <string>
#include <vector>

#include "tests/e2e/e2e_task_test.h"

namespace {

const std::vector<std::string> NO_SAFETY_NET = {"--state-poll-interval", "100000"};

struct REACTION {
    const char* name;
    const char* fault;        // the stand-in's scripted fault, or ""
    const char* say;          // what the guest tells the stand-in at its second step, or ""
    const char* guest_file;   // a file the guest writes at its second step: "temp", "trickle", "done"
    const char* log_text;     // a line velmara logs when it reacts
    bool finishes;            // the task finishes (else a temporary exit)
};

const REACTION REACTIONS[] = {
    // The VM process dies (its groups killed), and VirtualBox logs nothing: not
    // the guest's doing, so the task is started again later.
    {"VmProcessKilled", "crash at=3\n", "", "", "NOTE: The VM's process was killed", false},
    // The VM powers itself off: its process ends. The job names a completion
    // file that the guest never wrote: it stopped too early.
    {"VmPowersOffFromInside", "", "VBOXSIM:POWEROFF", "",
     "The guest powered the VM off without writing its completion file", true},
    // A guru meditation: the VM process stays; only the log tells.
    {"GuruMeditationInTheLog", "guru at=3\n", "", "", "(old = 'running', new = 'gurumeditation')", true},
    // VirtualBox's own pause for low host memory: the process stays; only the log tells.
    {"VirtualBoxsOwnPauseInTheLog", "lowmem at=3\n", "", "",
     "NOTE: VirtualBox has failed to allocate enough memory to continue.", false},
    {"CompletionFile", "", "", "done", "", true},
    {"TemporaryExitFile", "", "", "temp", "VM Temporary Exit File Detected.", false},
    {"TrickleFile", "", "", "trickle", "Reporting a trickle. (result.xml)", true},
};

}  // namespace

class StateWatchTest : public E2ETaskTest, public ::testing::WithParamInterface<REACTION> {
  protected:
    void reacting_task(const REACTION& r) {
        job("<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n"
            "<completion_trigger_file>done.txt</completion_trigger_file>\n"
            "<temporary_exit_trigger_file>stop.txt</temporary_exit_trigger_file>\n"
            "<trickle_trigger_file>result.xml</trickle_trigger_file>");
        guest();
        env("GUEST_STEP_SECONDS", "1");
        const std::string file = r.guest_file;
        // The completion ends the task after the trickle; the others idle on.
        env("GUEST_STEPS", file == "trickle" ? "4" : file == "done" ? "2" : "1000");
        if (file == "trickle" || file == "done") {
            env("GUEST_COMPLETION_FILE", "done.txt");
            env("GUEST_COMPLETION_TEXT", "0\n0\n");
        }
        if (file == "trickle") {
            env("GUEST_TRICKLE_AT", "2");
            env("GUEST_TRICKLE_FILE", "result.xml");
            env("GUEST_TRICKLE_TEXT", "<r>1</r>\n");
        }
        if (file == "temp") {
            env("GUEST_TEMP_EXIT_AT", "2");
            env("GUEST_TEMP_EXIT_FILE", "stop.txt");
            env("GUEST_TEMP_EXIT_TEXT", "60\n");
        }
        if (*r.say) {
            env("GUEST_SAY_AT", "2");
            env("GUEST_SAY", r.say);
        }
        if (*r.fault) faults(r.fault);
    }
};

TEST_P(StateWatchTest, ReactsWithoutWaitingForTheSafetyNet) {
    const REACTION& r = GetParam();
    reacting_task(r);
    run(task("", NO_SAFETY_NET));

    ASSERT_FALSE(report_.timed_out) << "the reaction waited for a state query" << explain();
    ASSERT_EQ(1u, report_.runs.size()) << explain();
    const RUN_OUTCOME& run = report_.runs[0];
    EXPECT_EQ(r.finishes, run.finish_called) << explain();
    EXPECT_EQ(!r.finishes, run.temporary_exit) << explain();
    if (*r.log_text) {
        EXPECT_LE(0, log_line(r.log_text)) << explain();
    }
    if (std::string(r.guest_file) == "trickle") {
        ASSERT_EQ(1u, report_.trickles.size()) << explain();
        EXPECT_EQ("<r>1</r>\n", report_.trickles[0].text);
    }
}

INSTANTIATE_TEST_SUITE_P(Reactions, StateWatchTest, ::testing::ValuesIn(REACTIONS),
                         [](const ::testing::TestParamInfo<REACTION>& i) { return std::string(i.param.name); });

class StateQueryCountTest : public E2ETaskTest {
  protected:
    // An idle task that the client suspends, resumes and then quits, run with
    // `args`; the showvminfo runs from the VM's start to the quit's power-off.
    size_t queries_of_a_quiet_task(const std::vector<std::string>& args) {
        job("<memory_size_mb>64</memory_size_mb>");
        guest();
        env("GUEST_STEPS", "1000");
        run(task("after-log \"Reporting VM Process ID\" +3 suspend\n"
                 "then 2 resume\n"
                 "then 12 quit\n",
                 args));
        EXPECT_EQ(1u, report_.runs.size()) << explain();
        EXPECT_TRUE(!report_.runs.empty() && report_.runs[0].temporary_exit) << explain();
        EXPECT_EQ(1u, recorded("controlvm " + vm_name() + " pause").size()) << explain();
        EXPECT_EQ(1u, recorded("controlvm " + vm_name() + " resume").size()) << explain();
        EXPECT_EQ(1u, recorded("controlvm " + vm_name() + " poweroff").size()) << explain();
        size_t queries = 0;
        bool started = false;
        for (const std::string& line : recorded()) {
            if (line.find("startvm") != std::string::npos) started = true;
            if (line.find(" poweroff") != std::string::npos) break;
            if (started && line.find("showvminfo " + vm_name()) != std::string::npos) queries++;
        }
        return queries;
    }
};

// A VM left alone is queried when supervision begins and after the commands that
// change its state, not on every pass; the client's suspend, resume and quit are
// acted on all the same.
TEST_F(StateQueryCountTest, QuietVmIsNotQueriedEveryPass) {
    size_t queries = queries_of_a_quiet_task(NO_SAFETY_NET);
    EXPECT_LE(1u, queries) << explain();
    EXPECT_GE(8u, queries) << "some 17 passes, a pause and a resume" << explain();
}

// Polling every second stays available for comparison and diagnosis.
TEST_F(StateQueryCountTest, PollEverySecondQueriesEveryPass) {
    EXPECT_LE(14u, queries_of_a_quiet_task({"--poll-every-second"})) << explain();
    EXPECT_LE(0, log_line("Feature: VM state polled every second (--poll-every-second)"));
}

// A pause that another program made (a volunteer who paused the VM on purpose)
// is theirs to undo: velmara says so once and leaves the VM paused, while the
// client's requests are still acted on.
TEST_F(StateQueryCountTest, APauseOfAnotherProgramIsLeftAlone) {
    job("<memory_size_mb>64</memory_size_mb>");
    guest("outside_pause.sh");
    run(task("after-log \"paused by another program\" +5 quit\n", NO_SAFETY_NET));
    ASSERT_FALSE(report_.timed_out) << explain();
    EXPECT_LE(0, log_line("NOTE: The VM was paused by another program, not by velmara or VirtualBox; velmara "
                          "leaves it paused and waits until it is resumed."))
        << explain();
    EXPECT_EQ(0u, recorded("controlvm " + vm_name() + " resume").size()) << explain();
}
