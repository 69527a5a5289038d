// SPDX-License-Identifier: Apache-2.0
// A task's life end to end: creation, running, the client's suspend, resume and
// abort, completion and removal; and the same task without any client.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "tests/e2e/e2e_task_test.h"

namespace {

const char* const COMPLETING_JOB =
    "<os_name>Linux26</os_name>\n"
    "<memory_size_mb>64</memory_size_mb>\n"
    "<enable_shared_directory/>\n"
    "<fraction_done_filename>progress.txt</fraction_done_filename>\n"
    "<completion_trigger_file>completion.txt</completion_trigger_file>";

// Signal 0 only probes for the process, and a zombie still answers it, so the state letter in
// /proc decides. The name in parentheses may itself hold spaces or parentheses, hence the search
// for the last one: in "4242 (VBox (x)) Z 1" it is at 14 and the state at 16. A process that
// vanishes after the probe leaves the text empty, which also counts as gone.
bool process_gone(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

}  // namespace

class LifecycleTest : public E2ETaskTest {
  protected:
    // The two file names must match those in COMPLETING_JOB, or the wrapper would watch for files
    // the guest never writes. The last line of the completion text is what the log shows as the
    // completion message.
    void completing_guest(int steps) {
        guest();
        env("GUEST_STEPS", std::to_string(steps));
        env("GUEST_PROGRESS_FILE", "progress.txt");
        env("GUEST_COMPLETION_FILE", "completion.txt");
        env("GUEST_COMPLETION_TEXT", "0\n0\nall done\n");
    }
};

TEST_F(LifecycleTest, TypicalTaskFromCreationToRemoval) {
    job(COMPLETING_JOB);
    completing_guest(4);
    run(task());

    ASSERT_TRUE(report_.finished) << explain();
    EXPECT_EQ(0, report_.final_status);
    // An ASSERT, since the lines below index runs[0].
    ASSERT_EQ(1u, report_.runs.size());
    EXPECT_EQ(0, report_.runs[0].exit_status);
    EXPECT_EQ("0\n", report_.runs[0].finish_file);
    EXPECT_FALSE(report_.runs[0].temporary_exit);

    // The wrapper's account, in order.
    int banner = log_line("velmara (7.5.26166): starting");
    // Each search starts from the previous hit, so the same text earlier in the log cannot satisfy
    // a later step.
    int create = log_line("Create VM. (" + vm_name() + ", slot#0)", banner);
    int started = log_line("Successfully started VM.", create);
    int reported = log_line("Reporting VM Process ID to Gavra.", started);
    int completion = log_line("VM Completion File Detected.", reported);
    int message = log_line("VM Completion Message: all done", completion);
    int removed = log_line("Deregistering VM. (" + vm_name(), message);
    // log_line() gives -1 for a missing line. With the banner known to be at 0 or later, a missing
    // successor fails its comparison with the line before it.
    EXPECT_LE(0, banner) << explain();
    EXPECT_LT(banner, create);
    EXPECT_LT(create, started);
    EXPECT_LT(started, reported);
    EXPECT_LT(reported, completion);
    EXPECT_LT(completion, message);
    EXPECT_LT(message, removed) << explain();

    // What VirtualBox was told, and what it keeps: nothing.
    EXPECT_EQ(1u, recorded("createvm --name " + vm_name()).size());
    EXPECT_EQ(1u, recorded("startvm " + vm_name()).size());
    EXPECT_EQ(1u, recorded("unregistervm " + vm_name() + " --delete").size());
    expect_nothing_registered();

    // The client heard the VM's process id and the guest's progress.
    ASSERT_FALSE(report_.statuses.empty());
    int vm_pid = report_.statuses[0].other_pid;
    EXPECT_LT(1, vm_pid) << "the first report names the VM process";
    double best = 0;
    for (const STATUS_REPORT& s : report_.statuses) best = std::max(best, s.fraction_done);
    EXPECT_GE(best, 0.5) << explain();
    EXPECT_LE(best, 1.0);
    // kill() takes 0 as the caller's own process group, so probing such a value would say nothing
    // about the VM.
    if (vm_pid > 1) {
        bool gone = false;
        // Up to 300 waits of 10 ms, about three seconds, for a process that outlives the wrapper
        // briefly.
        for (int i = 0; i < 300 && !gone; ++i) {
            gone = process_gone(vm_pid);
            if (!gone) usleep(10000);
        }
        EXPECT_TRUE(gone) << "the VM process ended with the task";
    }
}

TEST_F(LifecycleTest, SuspendPausesTheVmAndStopsTheClock) {
    // A timed job: its progress is elapsed time over duration, so a pause that
    // did not stop the clock would show as a jump.
    job("<memory_size_mb>64</memory_size_mb>\n<job_duration>6</job_duration>");
    guest();
    env("GUEST_STEPS", "1000");
    run(task("after-log \"Reporting VM Process ID\" +1.5 suspend\n"
             "then 3 resume\n"));

    ASSERT_TRUE(report_.finished) << explain();
    EXPECT_EQ(0, report_.final_status);
    std::vector<std::string> pauses = recorded("controlvm " + vm_name() + " pause");
    std::vector<std::string> resumes = recorded("controlvm " + vm_name() + " resume");
    EXPECT_EQ(1u, pauses.size()) << "paused exactly once" << explain();
    EXPECT_EQ(1u, resumes.size()) << explain();
    int paused = log_line("(old = 'running', new = 'paused')");
    int running = log_line("(old = 'paused', new = 'running')", paused);
    EXPECT_LE(0, paused) << explain();
    EXPECT_LT(paused, running) << explain();

    const CLIENT_EVENT* resume = report_.find("control", "<resume/>");
    ASSERT_NE(nullptr, resume);
    const STATUS_REPORT* before = nullptr;
    const STATUS_REPORT* after = nullptr;
    // Leaves the last report before the resume and the first one after it. With reports at 1, 2, 5
    // and 6 and a resume at 4.5, these are 2 and 5.
    for (const STATUS_REPORT& s : report_.statuses) {
        if (s.t < resume->t) before = &s;
        if (s.t > resume->t && !after) after = &s;
    }
    // Three paused seconds counted as running would add 3/6 = 0.5, above the 2/6 allowed below.
    ASSERT_NE(nullptr, before);
    ASSERT_NE(nullptr, after);
    // Three seconds suspended; at most a pass or two of running time in between.
    EXPECT_LE(after->fraction_done - before->fraction_done, 2.0 / 6 + 1e-9) << explain();
    EXPECT_EQ(1.0, report_.statuses.back().fraction_done) << "the job ran its full duration";
    expect_nothing_registered();
}

TEST_F(LifecycleTest, AbortRemovesTheVmAndFinishesWith194) {
    job(COMPLETING_JOB);
    // So many steps keep the guest from completing before the abort.
    completing_guest(1000);
    run(task("after-log \"Reporting VM Process ID\" +1 abort\n"));

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    EXPECT_EQ(194, report_.runs[0].exit_status);
    EXPECT_EQ("194\n", report_.runs[0].finish_file);
    EXPECT_LE(0, log_line("Deregistering VM.")) << explain();
    // This line belongs to a VM that ends by itself, so its absence shows that the abort ended the
    // task.
    EXPECT_EQ(-1, log_line("Virtual machine exited."));
    expect_nothing_registered();
}

TEST_F(LifecycleTest, StandaloneTaskWithoutAClient) {
    job(COMPLETING_JOB);
    completing_guest(2);
    CLIENT_SIM_CONFIG config = task();
    // Without the init data and the shared memory the wrapper has no client to talk to, which is
    // why no status arrives below.
    config.write_init_data = false;
    config.create_mmap = false;
    run(config);

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    EXPECT_EQ(0, report_.runs[0].exit_status);
    EXPECT_EQ("0\n", report_.runs[0].finish_file) << "the slot still gets its finish file";
    EXPECT_TRUE(report_.statuses.empty());
    EXPECT_LE(0, log_line("Can't open init data file - running in standalone mode")) << explain();
    EXPECT_LE(0, log_line("Detected: Headless Mode Disabled"));
    EXPECT_LE(0, log_line("Create VM. (gavra_standalone, slot#0)")) << explain();
    std::vector<std::string> starts = recorded("startvm gavra_standalone");
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(std::string::npos, starts[0].find("headless")) << "started with a window";
    expect_nothing_registered();
}
