// SPDX-License-Identifier: Apache-2.0
// Tests of the supervision loop with a fake controller and a fake clock: the tick
// and elapsed-time rules, the suspended mode, checkpoint timing, every ending and
// what it leaves behind, an outage of VirtualBox ridden out, progress, the periodic
// reports and preference changes.
#include "wrapper/supervision_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/testsupport/slot_dir_test.h"
#include "sim/testsupport/text_search_test.h"
#include "wrapper/driver_fakes_test.h"

namespace {

const char UNMANAGEABLE[] = "VM job unmanageable, restarting later.";

// The loop's fake world: controller (its VM online), environment, driver state and
// the loop over them. One per test, or one per case of a table.
struct WORLD {
    FAKE_VM vm;
    FAKE_ENV env;
    DRIVER_STATE state;
    SUPERVISION_LOOP loop{state, vm, env};

    // The fake clock moves inside the poll, so these worlds query the VM on every
    // pass, as --poll-every-second does; the schedule has tests of its own.
    WORLD() {
        vm.online = true;
        loop.poll_every_pass(true);
    }
    // Sets the loop's initial values; the first pass's reread returns the state's
    // own init data.
    void begin() {
        env.reread_data = state.init_data;
        loop.begin();
    }
    double total_sleep() const {
        double sum = 0;
        for (double s : env.sleeps) sum += s;
        return sum;
    }
};

class LoopTest : public SlotDirTest {
  protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        mkdir("shared", 0771);
        vm_.minimum_checkpoint_interval = 600;
        vm_.on_poll = [this](FAKE_VM&) { env_.clock += pass_seconds_; };
    }

    // The world's begin(), or with the reread data that the test has set.
    void start() {
        if (custom_reread_) {
            loop_.begin();
        } else {
            world_.begin();
        }
    }

    // Runs passes until the task ends or `max_passes` have run; true when it ended.
    bool run_passes(int max_passes) {
        for (int i = 0; i < max_passes; i++) {
            try {
                loop_.run_pass();
            } catch (const FAKE_ENDING&) {
                return true;
            }
        }
        return false;
    }

    double total_sleep() const { return world_.total_sleep(); }

    WORLD world_;
    FAKE_VM& vm_ = world_.vm;
    FAKE_ENV& env_ = world_.env;
    DRIVER_STATE& state_ = world_.state;
    SUPERVISION_LOOP& loop_ = world_.loop;
    double pass_seconds_ = 0;   // how long each pass's own work takes on the fake clock
    bool custom_reread_ = false;
};

TEST_F(LoopTest, TickSleepsTheRestOfTheSecondAndCountsElapsedTime) {
    const struct {
        double pass_seconds;
        double slept;
        double added;
    } cases[] = {
        {0.3, 0.7, 1},     // sleeps the rest and counts a whole second
        {2.5, 0, 2.5},     // a long pass does not sleep and counts what it took
        {1.0, 0, 1.0},
        {90, 1, 1},        // the host slept: only one second
        {-5, 1, 1},        // the clock stepped back
    };
    for (const auto& c : cases) {
        WORLD w;
        w.state.elapsed_time = 100;
        w.vm.on_poll = [&](FAKE_VM&) { w.env.clock += c.pass_seconds; };
        w.begin();
        w.loop.run_pass();
        double slept = w.total_sleep();
        EXPECT_NEAR(c.slept, slept, 1e-9) << c.pass_seconds;
        EXPECT_NEAR(100 + c.added, w.state.elapsed_time, 1e-9) << c.pass_seconds;
        EXPECT_EQ(2, w.state.loop_iteration) << c.pass_seconds;
    }
}

TEST_F(LoopTest, SleepWakesEarlyOnAClientRequestAndCountsOnlyRealTime) {
    // Each request arrives 0.2 s into the sleep of a pass whose work took 0.3 s.
    const struct {
        const char* why;
        bool start_suspended;
        std::atomic<int> GAVRA_STATUS::*flag;
        int value;
        double added;   // elapsed time counted for the pass
    } cases[] = {
        {"suspend", false, &GAVRA_STATUS::suspended, 1, 0},
        {"quit", false, &GAVRA_STATUS::quit_request, 1, 0.5},
        {"abort", false, &GAVRA_STATUS::abort_request, 1, 0.5},
        {"lost client", false, &GAVRA_STATUS::no_heartbeat, 1, 0.5},
        {"resume", true, &GAVRA_STATUS::suspended, 0, 0},   // the VM is still paused
    };
    for (const auto& c : cases) {
        WORLD w;
        w.env.client.suspended = c.start_suspended;
        double sleep_start = 0;
        w.vm.on_poll = [&](FAKE_VM&) {
            w.env.clock += 0.3;
            sleep_start = w.env.clock;
        };
        w.env.on_sleep = [&](FAKE_ENV& e) {
            if (e.clock >= sleep_start + 0.2 - 1e-9) e.client.*c.flag = c.value;
        };
        w.begin();
        w.loop.run_pass();
        double slept = w.total_sleep();
        EXPECT_LT(slept, 0.25 + 1e-9) << c.why;
        EXPECT_GE(slept, 0.2 - 1e-9) << c.why;
        EXPECT_NEAR(c.added, w.state.elapsed_time, 0.051) << c.why;
    }
}

TEST_F(LoopTest, SleepGoesOnWhenAFlagItDoesNotWaitForChanges) {
    // The runtime's descriptor ends a nap for every request flag; a preference
    // change or the network's suspension waits for the next pass.
    const struct {
        const char* why;
        std::atomic<int> GAVRA_STATUS::*flag;
    } cases[] = {
        {"preference change", &GAVRA_STATUS::reread_requested},
        {"network suspended", &GAVRA_STATUS::network_suspended},
    };
    for (const auto& c : cases) {
        WORLD w;
        w.state.elapsed_time = 100;
        w.vm.on_poll = [&](FAKE_VM&) { w.env.clock += 0.3; };
        w.env.on_sleep = [&](FAKE_ENV& e) { e.client.*c.flag = 1; };
        w.begin();
        w.loop.run_pass();
        EXPECT_NEAR(0.7, w.total_sleep(), 1e-9) << c.why;
        EXPECT_GT(w.env.sleeps.size(), 1u) << c.why << ": woken, and slept on";
        EXPECT_NEAR(101, w.state.elapsed_time, 1e-9) << c.why;
    }
}

// The nap during which the clock went back is not counted; the rest of the sleep
// is as usual, and the pass counts a whole second.
TEST_F(LoopTest, AClockSetBackDuringTheSleepLengthensItByOneNapAtMost) {
    for (double step : {-100.0, -0.5}) {
        WORLD w;
        w.state.elapsed_time = 100;
        w.vm.on_poll = [&](FAKE_VM&) { w.env.clock += 0.3; };
        bool stepped = false;
        w.env.on_sleep = [&](FAKE_ENV& e) {
            if (!stepped) e.clock += step;
            stepped = true;
        };
        w.begin();
        w.loop.run_pass();
        EXPECT_GE(w.total_sleep(), 0.7 - 1e-9) << step;
        EXPECT_LE(w.total_sleep(), 0.7 + w.env.tick + 1e-9) << step;
        EXPECT_NEAR(101, w.state.elapsed_time, 1e-9) << step;
    }
}

TEST_F(LoopTest, ARequestDuringThePassSkipsItsSleep) {
    pass_seconds_ = 0.3;
    vm_.on_poll = [this](FAKE_VM&) {
        env_.clock += pass_seconds_;
        env_.client.suspended = 1;
    };
    start();
    ASSERT_FALSE(run_passes(1));
    EXPECT_TRUE(vm_.called("pause"));
    EXPECT_EQ(0, total_sleep());
    EXPECT_EQ(0, state_.elapsed_time);
    ASSERT_FALSE(run_passes(1));
    EXPECT_NEAR(0.7, total_sleep(), 1e-9) << "the next pass sleeps as usual";
}

TEST_F(LoopTest, SuspendedModePausesOnceAndResumesOnTheFirstRunningPass) {
    state_.elapsed_time = 42;
    state_.fraction_done = 0.25;
    state_.starting_cpu_time = 7;
    vm_.vm_cpu_time = 100;
    env_.checkpoint_due = true;
    start();
    env_.client.suspended = 1;
    ASSERT_FALSE(run_passes(25));   // includes tenth passes
    EXPECT_EQ(1, vm_.count("pause"));
    EXPECT_EQ(42, state_.elapsed_time);
    EXPECT_EQ(0.25, state_.fraction_done);
    EXPECT_EQ(7, state_.task_cpu_time);
    EXPECT_EQ(0, env_.status_reports);
    EXPECT_EQ(0, env_.checkpoint_questions);
    EXPECT_FALSE(vm_.called("get_vm_cpu_time"));

    env_.client.suspended = 0;
    ASSERT_FALSE(run_passes(1));
    EXPECT_EQ(1, vm_.count("resume"));
    EXPECT_EQ(1, env_.status_reports);
    EXPECT_EQ(43, state_.elapsed_time);
    ASSERT_FALSE(run_passes(3));
    EXPECT_EQ(1, vm_.count("resume"));
}

TEST_F(LoopTest, PauseAndResumeFailuresOtherThanTheSessionLockAreRetried) {
    vm_.result["pause"] = -1;
    start();
    env_.client.suspended = 1;
    ASSERT_FALSE(run_passes(3));
    EXPECT_EQ(3, vm_.count("pause"));

    vm_.result.erase("pause");
    ASSERT_FALSE(run_passes(1));
    vm_.result["resume"] = -1;
    env_.client.suspended = 0;
    ASSERT_FALSE(run_passes(2));
    EXPECT_EQ(2, vm_.count("resume"));
}

// The driver resumes what it paused. A pause of VirtualBox's own (its disk full,
// say) or of another program is resumed at most once a minute, by the clock.
TEST_F(LoopTest, APauseNotAskedForIsLoggedAndResumedAtMostOnceAMinute) {
    const struct {
        const char* why;
        double pass_seconds;
        int passes;
        int resumes;
        double elapsed;   // counted only for the passes in which the VM ran again
    } cases[] = {
        {"a pass a second", 0, 150, 3, 13},
        {"a pass every ten seconds", 9.5, 30, 5, 10 + 5 * 9.5},
    };
    for (const auto& c : cases) {
        WORLD w;
        w.state.elapsed_time = 10;
        // VirtualBox pauses the VM again right after each resume.
        w.vm.on_poll = [&](FAKE_VM& vm) {
            w.env.clock += c.pass_seconds;
            vm.suspended = true;
            vm.pause_requested = false;
        };
        w.vm.vm_log_tail =
            "00:05:00.000001 Console: Machine state changed to 'Paused'\n"
            "00:05:00.000002 Console: VM runtime error: fatal=false, errorID=DrvVD_DISKFULL "
            "message=\"The host disk is full.\"\n";
        w.begin();
        testing::internal::CaptureStderr();
        for (int i = 0; i < c.passes; i++) w.loop.run_pass();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.resumes, w.vm.count("resume")) << c.why;
        EXPECT_EQ(c.resumes, count_of(log, "NOTE: VirtualBox paused the VM (runtime error "
                                           "DrvVD_DISKFULL); resuming it (at most once a minute).\n"))
            << c.why << log;
        EXPECT_FALSE(w.vm.called("pause")) << c.why;
        EXPECT_NEAR(c.elapsed, w.state.elapsed_time, 1e-9) << c.why << ": a paused VM does not count";
    }

    // Without a line of VirtualBox's own in the log: another program paused it,
    // and it is theirs to resume (a volunteer who paused the VM on purpose).
    WORLD w;
    w.vm.suspended = true;
    w.begin();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 150; i++) w.loop.run_pass();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, w.vm.count("resume"));
    EXPECT_EQ(1, count_of(log, "NOTE: The VM was paused by another program, not by velmara or VirtualBox; "
                               "velmara leaves it paused and waits until it is resumed.\n"))
        << log;
}

TEST_F(LoopTest, CheckpointsWaitForTheOffsetAndTheMinimumInterval) {
    state_.checkpoint_interval_offset = 250;
    state_.starting_cpu_time = 5;
    vm_.vm_cpu_time = 30;
    start();
    ASSERT_FALSE(run_passes(900));
    EXPECT_TRUE(vm_.calls_starting("create_snapshot").empty()) << "the runtime never said so";
    EXPECT_EQ(900, env_.checkpoint_questions);

    env_.checkpoint_due = true;
    ASSERT_FALSE(run_passes(700));   // elapsed time 900 to 1600
    EXPECT_EQ((std::vector<std::string>{"create_snapshot(900)", "create_snapshot(1500)"}),
              vm_.calls_starting("create_snapshot"));
    EXPECT_EQ(2, env_.checkpoints_completed);
    EXPECT_EQ(1500, state_.last_checkpoint_elapsed_time);
    EXPECT_EQ(0, state_.checkpoint_interval_offset);
    EXPECT_EQ(35, state_.last_checkpoint_cpu_time);
    EXPECT_NE(std::string::npos, read_slot_file("vbox_checkpoint.xml")
                                     .find("<elapsed_time>1500.000000</elapsed_time>"));
}

TEST_F(LoopTest, RecordIsRewrittenAsSoonAsTheSnapshotIsTaken) {
    // The controller calls this between taking the snapshot and deleting the older
    // ones; the record then already describes the new snapshot.
    state_.starting_cpu_time = 5;
    start();
    ASSERT_TRUE(vm_.snapshot_taken);
    state_.task_cpu_time = 42.5;
    vm_.snapshot_taken(1234.5);
    std::string record = read_slot_file("vbox_checkpoint.xml");
    EXPECT_NE(std::string::npos, record.find("<elapsed_time>1234.500000</elapsed_time>")) << record;
    EXPECT_NE(std::string::npos, record.find("<cpu_time>42.500000</cpu_time>")) << record;
}

TEST_F(LoopTest, FirstCheckpointFromAFreshStartComesAfterOffsetPlusInterval) {
    state_.checkpoint_interval_offset = 250;
    env_.checkpoint_due = true;
    start();
    ASSERT_FALSE(run_passes(1500));
    EXPECT_EQ((std::vector<std::string>{"create_snapshot(850)", "create_snapshot(1450)"}),
              vm_.calls_starting("create_snapshot"));
}

// Each ending: the controller's calls (without the polls and throttles), the ending
// call, the log line, and whether the checkpoint record was written.
TEST_F(LoopTest, EveryEndingLeavesWhatItShould) {
    using K = FAKE_ENDING::KIND;
    const int LOCKED = static_cast<int>(0x80BB0007u);
    const struct {
        const char* why;
        std::function<void(FAKE_VM&, FAKE_ENV&, DRIVER_STATE&)> setup;
        std::vector<std::string> calls;
        K kind;
        int code;
        const char* reason;   // null: no reason passed
        bool is_notice;
        const char* log;
        bool checkpoint_written;
        const char* gone;     // a file the ending deletes, or null
    } cases[] = {
        {"quit, state saved", [](FAKE_VM& vm, FAKE_ENV& env, DRIVER_STATE&) {
             vm.enable_vm_savestate_usage = true;
             env.client.quit_request = 1; },
         {"reset_vm_process_priority", "get_vm_cpu_time", "create_snapshot(77)", "stop"}, K::TEMPORARY_EXIT, 86400, nullptr, false,
         "", true, nullptr},
        {"quit, snapshot fails, state saved anyway", [](FAKE_VM& vm, FAKE_ENV& env, DRIVER_STATE&) {
             vm.enable_vm_savestate_usage = true;
             vm.result["create_snapshot"] = -1;
             env.client.quit_request = 1; },
         {"reset_vm_process_priority", "get_vm_cpu_time", "create_snapshot(77)", "stop"}, K::TEMPORARY_EXIT, 86400, nullptr, false,
         "", false, nullptr},
        {"quit without state saving", [](FAKE_VM&, FAKE_ENV& env, DRIVER_STATE&) { env.client.quit_request = 1; },
         {"reset_vm_process_priority", "poweroff"}, K::TEMPORARY_EXIT, 86400, nullptr, false, "", false, nullptr},
        {"lost client", [](FAKE_VM&, FAKE_ENV& env, DRIVER_STATE&) { env.client.no_heartbeat = 1; },
         {"reset_vm_process_priority", "poweroff"}, K::TEMPORARY_EXIT, 86400, nullptr, false, "", false, nullptr},
        {"abort", [](FAKE_VM&, FAKE_ENV& env, DRIVER_STATE&) { env.client.abort_request = 1; },
         {"reset_vm_process_priority", "cleanup", "dump_hypervisor_logs(true)"}, K::FINISH, 194, nullptr, false,
         "", false, nullptr},
        {"completion with a notice", [](FAKE_VM& vm, FAKE_ENV&, DRIVER_STATE&) {
             vm.completion_trigger_file = "done";
             std::FILE* f = std::fopen("shared/done", "w");
             std::fputs("3\n1\nJob failed\n", f);
             std::fclose(f); },
         {"reset_vm_process_priority", "cleanup"}, K::FINISH_MESSAGE, 1, "Job failed\n", true,
         "VM Completion File Detected.", false, nullptr},
        {"completion", [](FAKE_VM& vm, FAKE_ENV&, DRIVER_STATE&) {
             vm.completion_trigger_file = "done";
             std::FILE* f = std::fopen("shared/done", "w");
             std::fputs("0\n0\n", f);
             std::fclose(f); },
         {"reset_vm_process_priority", "cleanup"}, K::FINISH, 0, nullptr, false,
         "VM Completion File Detected.", false, nullptr},
        {"guest temporary exit", [](FAKE_VM& vm, FAKE_ENV&, DRIVER_STATE&) {
             vm.temporary_exit_trigger_file = "later";
             std::FILE* f = std::fopen("shared/later", "w");
             std::fputs("7200\n0\nbusy\n", f);
             std::fclose(f); },
         {"reset_vm_process_priority", "get_vm_cpu_time", "create_snapshot(77)", "poweroff"}, K::TEMPORARY_EXIT, 7200, nullptr,
         false, "VM Temporary Exit Message: busy.\n", true, "shared/later"},
        {"guest temporary exit with a notice", [](FAKE_VM& vm, FAKE_ENV&, DRIVER_STATE&) {
             vm.temporary_exit_trigger_file = "later";
             std::FILE* f = std::fopen("shared/later", "w");
             std::fputs("600\n1\nback soon\n", f);
             std::fclose(f); },
         {"reset_vm_process_priority", "get_vm_cpu_time", "create_snapshot(77)", "poweroff"}, K::TEMPORARY_EXIT, 600,
         "back soon\n", true, "VM Temporary Exit File Detected.", true, "shared/later"},
        {"guest out of memory", [](FAKE_VM& vm, FAKE_ENV&, DRIVER_STATE&) { vm.guest_out_of_memory = true; },
         {"reset_vm_process_priority", "dump_hypervisor_logs(true)", "poweroff"}, K::FINISH, 205, nullptr, false,
         "ERROR: VM reports there is not enough memory to finish the task.", false, nullptr},
        {"host out of memory", [](FAKE_VM& vm, FAKE_ENV&, DRIVER_STATE&) {
             vm.online = false;
             vm.host_out_of_memory = true; },
         {"reset_vm_process_priority", "poweroff"}, K::TEMPORARY_EXIT, 86400,
         "VM Hypervisor was unable to allocate enough memory.", false,
         "NOTE: VirtualBox has failed to allocate enough memory to continue.", false, nullptr},
        {"VirtualBox paused the VM for low host memory", [](FAKE_VM& vm, FAKE_ENV&, DRIVER_STATE&) {
             vm.suspended = true;
             vm.host_memory_low = true;
             vm.host_out_of_memory = true; },
         {"reset_vm_process_priority", "poweroff"}, K::TEMPORARY_EXIT, 86400,
         "VM Hypervisor was unable to allocate enough memory.", false,
         "NOTE: VirtualBox has failed to allocate enough memory to continue.", false, nullptr},
        {"VirtualBox paused the VM for low host memory while the client suspended it",
         [](FAKE_VM& vm, FAKE_ENV& env, DRIVER_STATE&) {
             vm.suspended = true;
             vm.host_memory_low = true;
             env.client.suspended = 1; },
         {"reset_vm_process_priority", "poweroff"}, K::TEMPORARY_EXIT, 86400,
         "VM Hypervisor was unable to allocate enough memory.", false,
         "  This might be a temporary problem and so this job will be rescheduled for another time.",
         false, nullptr},
        {"the VM exited", [](FAKE_VM& vm, FAKE_ENV&, DRIVER_STATE&) { vm.online = false; },
         {"cleanup", "dump_hypervisor_logs(false)"}, K::FINISH, 0, nullptr, false, "Virtual machine exited.",
         false, nullptr},
        {"the VM crashed", [](FAKE_VM& vm, FAKE_ENV&, DRIVER_STATE&) {
             vm.online = false;
             vm.crashed = true;
             vm.vm_exit_code = 3; },
         {"get_vm_exit_code", "cleanup", "dump_hypervisor_logs(true)"}, K::FINISH, 3, nullptr, false,
         "VM Premature Shutdown Detected.", false, nullptr},
        {"the guest stopped its VM before the job's duration", [](FAKE_VM& vm, FAKE_ENV&, DRIVER_STATE&) {
             vm.online = false;
             vm.vm_log_tail = "00:00:09.000001 Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n";
             vm.job_duration = 3600; },
         {"get_vm_exit_code", "cleanup", "dump_hypervisor_logs(true)"}, K::FINISH, 194, nullptr, false,
         "VM Premature Shutdown Detected.", false, nullptr},
        {"pause fails with the session lock", [=](FAKE_VM& vm, FAKE_ENV& env, DRIVER_STATE&) {
             vm.result["pause"] = LOCKED;
             env.client.suspended = 1; },
         {"pause", "poweroff"}, K::TEMPORARY_EXIT, 86400, UNMANAGEABLE, false,
         "ERROR: VM task failed to pause, rescheduling task for a later time.", false, nullptr},
        {"resume fails with the session lock", [=](FAKE_VM& vm, FAKE_ENV&, DRIVER_STATE&) {
             vm.result["resume"] = LOCKED;
             vm.suspended = vm.pause_requested = true; },
         {"resume", "poweroff"}, K::TEMPORARY_EXIT, 86400, UNMANAGEABLE, false,
         "ERROR: VM task failed to resume, rescheduling task for a later time.", false, nullptr},
        {"checkpoint fails", [](FAKE_VM& vm, FAKE_ENV& env, DRIVER_STATE&) {
             vm.minimum_checkpoint_interval = 0;
             vm.result["create_snapshot"] = -108;
             env.checkpoint_due = true; },
         {"get_vm_cpu_time", "create_snapshot(77)", "poweroff"}, K::TEMPORARY_EXIT, 86400, UNMANAGEABLE, false,
         "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-108)", false, nullptr},
        {"job duration reached", [](FAKE_VM& vm, FAKE_ENV&, DRIVER_STATE&) { vm.job_duration = 60; },
         {"cleanup"}, K::FINISH, 0, nullptr, false, "", false, nullptr},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all("shared");
        mkdir("shared", 0771);
        std::filesystem::remove("vbox_checkpoint.xml");
        WORLD w;
        w.vm.minimum_checkpoint_interval = 600;
        w.state.elapsed_time = 77;
        c.setup(w.vm, w.env, w.state);
        w.begin();
        testing::internal::CaptureStderr();
        bool ended = false;
        try {
            w.loop.run_pass();
        } catch (const FAKE_ENDING&) {
            ended = true;
        }
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended) << c.why;
        std::vector<std::string> calls;
        for (const auto& call : w.vm.calls) {
            if (call.rfind("poll(", 0) != 0 && call.rfind("set_cpu_usage", 0) != 0 &&
                call.rfind("set_network_usage", 0) != 0) {
                calls.push_back(call);
            }
        }
        EXPECT_EQ(c.calls, calls) << c.why;
        const FAKE_ENDING& e = w.env.last_ending();
        EXPECT_EQ(c.kind, e.kind) << c.why;
        EXPECT_EQ(c.code, e.code) << c.why;
        EXPECT_EQ(c.reason != nullptr, e.has_reason) << c.why;
        if (c.reason) {
            EXPECT_EQ(c.reason, e.reason) << c.why;
        }
        EXPECT_EQ(c.is_notice, e.is_notice) << c.why;
        EXPECT_NE(std::string::npos, log.find(c.log)) << c.why << "\n" << log;
        EXPECT_EQ(c.checkpoint_written, slot_file_exists("vbox_checkpoint.xml")) << c.why;
        if (c.checkpoint_written) {
            EXPECT_EQ(1, w.env.checkpoints_completed) << c.why;
            EXPECT_NE(std::string::npos,
                      read_slot_file("vbox_checkpoint.xml").find("<elapsed_time>77.000000</elapsed_time>"))
                << c.why;
        }
        if (c.gone) {
            EXPECT_FALSE(slot_file_exists(c.gone)) << c.why;
        }
        EXPECT_FALSE(slot_file_exists("output")) << c.why;
    }
}

TEST_F(LoopTest, JobDurationReachedWritesTheOutputFileForTheKeyValueFormat) {
    vm_.job_duration = 3600;
    vm_.enable_rilk_dataformat = true;
    state_.elapsed_time = 3600;
    start();
    ASSERT_FALSE(run_passes(1)) << "3600 is not yet beyond the duration";
    EXPECT_EQ(1, env_.last_fraction_done);
    ASSERT_TRUE(run_passes(1));
    EXPECT_EQ(FAKE_ENDING::FINISH, env_.last_ending().kind);
    EXPECT_EQ(0, env_.last_ending().code);
    EXPECT_TRUE(vm_.called("cleanup"));
    EXPECT_EQ("Work Unit completed!\n", read_slot_file("output"));
}

TEST_F(LoopTest, ProgressFollowsTheJobDurationOrTheGuestsFile) {
    const struct {
        const char* why;
        double job_duration;
        const char* progress_file;   // null: no file name in the job
        const char* progress_text;
        double expected;
    } cases[] = {
        {"job duration", 3600, nullptr, nullptr, 1800.0 / 3600},
        {"job duration wins over the file", 7200, "progress", "0.9\n", 0.25},
        {"progress file", 0, "progress", "0.25\n0.5\n", 0.5},
        {"progress file above 1", 0, "progress", "1.7\n", 1},
        {"no duration, no file: unchanged", 0, nullptr, nullptr, 0.125},
        {"file named but missing: unchanged", 0, "missing", nullptr, 0.125},
    };
    for (const auto& c : cases) {
        WORLD w;
        w.vm.job_duration = c.job_duration;
        if (c.progress_file) w.vm.fraction_done_filename = c.progress_file;
        if (c.progress_text) write_slot_file(std::string("shared/") + c.progress_file, c.progress_text);
        w.state.elapsed_time = 1800;
        w.state.fraction_done = 0.125;
        w.begin();
        w.loop.run_pass();
        EXPECT_DOUBLE_EQ(c.expected, w.env.last_fraction_done) << c.why;
        EXPECT_DOUBLE_EQ(c.expected, w.state.fraction_done) << c.why;
    }
}

// Each read is one of the VM's process tree: every thirtieth pass.
TEST_F(LoopTest, CpuTimeIsMeasuredEveryThirtiethPass) {
    state_.starting_cpu_time = 100;
    vm_.vm_cpu_time = 12.5;
    start();
    ASSERT_FALSE(run_passes(29));
    EXPECT_FALSE(vm_.called("get_vm_cpu_time"));
    EXPECT_EQ(100, env_.last_cpu_time);
    ASSERT_FALSE(run_passes(1));
    EXPECT_EQ(1, vm_.count("get_vm_cpu_time"));
    EXPECT_EQ(112.5, state_.task_cpu_time);
    EXPECT_EQ(112.5, env_.last_cpu_time);
    ASSERT_FALSE(run_passes(30));
    EXPECT_EQ(2, vm_.count("get_vm_cpu_time"));
}

// A quit or a guest's temporary exit before the tenth pass, the first that measures
// the CPU time: the record must still say how much the VM used, since a restart
// restores the snapshot only when the recorded CPU time is above 0.
TEST_F(LoopTest, EarlyExitWithASnapshotRecordsTheCpuTimeMeasuredThen) {
    const struct {
        const char* why;
        bool quit;          // else the guest's temporary-exit file
        int passes_before;  // passes that run before the ending one
        double starting_cpu_time;
        const char* recorded;
    } cases[] = {
        {"quit in the first pass", true, 0, 0, "<cpu_time>3.250000</cpu_time>"},
        {"quit in the ninth pass", true, 8, 0, "<cpu_time>3.250000</cpu_time>"},
        {"quit after a restart", true, 3, 100, "<cpu_time>103.250000</cpu_time>"},
        {"temporary exit in the first pass", false, 0, 0, "<cpu_time>3.250000</cpu_time>"},
        {"temporary exit in the fifth pass", false, 4, 100, "<cpu_time>103.250000</cpu_time>"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove("vbox_checkpoint.xml");
        WORLD w;
        w.vm.minimum_checkpoint_interval = 600;
        w.vm.enable_vm_savestate_usage = true;
        w.vm.temporary_exit_trigger_file = "later";
        w.vm.vm_cpu_time = 3.25;
        w.state.starting_cpu_time = c.starting_cpu_time;
        w.begin();
        for (int i = 0; i < c.passes_before; i++) w.loop.run_pass();
        ASSERT_FALSE(w.vm.called("get_vm_cpu_time")) << c.why;
        if (c.quit) {
            w.env.client.quit_request = 1;
        } else {
            write_slot_file("shared/later", "600\n0\n");
        }
        EXPECT_THROW(w.loop.run_pass(), FAKE_ENDING) << c.why;
        EXPECT_EQ(FAKE_ENDING::TEMPORARY_EXIT, w.env.last_ending().kind) << c.why;
        std::string record = read_slot_file("vbox_checkpoint.xml");
        EXPECT_NE(std::string::npos, record.find(c.recorded)) << c.why << "\n" << record;
        EXPECT_EQ(c.starting_cpu_time + 3.25, w.state.task_cpu_time) << c.why;
    }
}

TEST_F(LoopTest, StatusReportBlockEvery6000SecondsOfElapsedTime) {
    const struct {
        double daily_xfer_limit_mb;
        bool network_lines;
    } cases[] = {{0, false}, {50, true}};
    for (const auto& c : cases) {
        WORLD w;
        w.vm.job_duration = 100000;
        w.state.elapsed_time = 5998;
        w.state.init_data.global_preferences.daily_xfer_limit_mb = c.daily_xfer_limit_mb;
        w.begin();
        testing::internal::CaptureStderr();
        for (int i = 0; i < 5; i++) w.loop.run_pass();   // elapsed time 5998 to 6003
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(1, w.vm.count("dump_hypervisor_status_reports"));
        EXPECT_NE(std::string::npos, log.find("Status Report: Job Duration: '100000.000000'"));
        EXPECT_NE(std::string::npos, log.find("Status Report: Elapsed Time: '6000.000000'"));
        EXPECT_NE(std::string::npos, log.find("Status Report: CPU Time: '0.000000'"));
        EXPECT_EQ(c.network_lines,
                  log.find("Status Report: Network Bytes Sent (Total): '0.000000'") != std::string::npos);
        EXPECT_EQ(c.network_lines,
                  log.find("Status Report: Network Bytes Received (Total): '0.000000'") != std::string::npos);
        EXPECT_EQ(6000, w.state.last_status_report_time);
    }
}

TEST_F(LoopTest, NetworkCountersAreReadEvery600thQualifyingPass) {
    state_.init_data.global_preferences.daily_xfer_limit_mb = 100;
    vm_.enable_network = true;
    vm_.vm_pid = 4242;
    vm_.net_sent = 5000;
    vm_.net_received = 9000;
    start();
    ASSERT_FALSE(run_passes(599));
    EXPECT_FALSE(vm_.called("get_vm_network_bytes_sent"));
    EXPECT_TRUE(env_.aux_reports.empty());
    ASSERT_FALSE(run_passes(1));
    EXPECT_EQ(1, vm_.count("get_vm_network_bytes_sent"));
    EXPECT_EQ(1, vm_.count("get_vm_network_bytes_received"));
    ASSERT_EQ(1u, env_.aux_reports.size());
    EXPECT_EQ(4242, env_.aux_reports[0][3]);
    EXPECT_EQ(5000, env_.aux_reports[0][4]);
    EXPECT_EQ(9000, env_.aux_reports[0][5]);

    // Unchanged totals are not reported again; a refused report is retried.
    ASSERT_FALSE(run_passes(600));
    EXPECT_EQ(2, vm_.count("get_vm_network_bytes_sent"));
    EXPECT_EQ(1u, env_.aux_reports.size());
    vm_.net_received = 9500;
    env_.aux_result = -103;
    ASSERT_FALSE(run_passes(603));   // the query on the 600th, three retries
    EXPECT_EQ(5u, env_.aux_reports.size());
    EXPECT_EQ(9500, env_.aux_reports.back()[5]);
    env_.aux_result = 0;
    ASSERT_FALSE(run_passes(2));
    EXPECT_EQ(6u, env_.aux_reports.size());
}

TEST_F(LoopTest, NoNetworkCountersWithoutADailyLimitOrNetworkOrWhilePaused) {
    const struct {
        const char* why;
        double limit;
        bool network;
        bool suspended;
    } cases[] = {
        {"no daily limit", 0, true, false},
        {"no network", 100, false, false},
        {"client suspended", 100, true, true},
    };
    for (const auto& c : cases) {
        WORLD w;
        w.vm.enable_network = c.network;
        w.state.init_data.global_preferences.daily_xfer_limit_mb = c.limit;
        w.env.client.suspended = c.suspended;
        w.begin();
        for (int i = 0; i < 650; i++) w.loop.run_pass();
        EXPECT_FALSE(w.vm.called("get_vm_network_bytes_sent")) << c.why;
        EXPECT_TRUE(w.env.aux_reports.empty()) << c.why;
    }
}

TEST_F(LoopTest, FirstPassAppliesPreferencesAsAfterAChange) {
    custom_reread_ = true;
    env_.reread_data.checkpoint_period = 300.7;
    env_.reread_data.global_preferences.cpu_usage_limit = 50;
    start();
    EXPECT_EQ(1, env_.client.reread_requested);
    testing::internal::CaptureStderr();
    ASSERT_FALSE(run_passes(1));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, env_.rereads);
    EXPECT_EQ(0, env_.client.reread_requested);
    EXPECT_EQ(300.7, state_.init_data.checkpoint_period);
    EXPECT_EQ((std::vector<std::string>{"set_cpu_usage(50)"}), vm_.calls_starting("set_cpu_usage"));
    EXPECT_NE(std::string::npos, log.find("Preference change detected"));
    EXPECT_NE(std::string::npos, log.find("Checkpoint Interval is now 300 seconds."));

    ASSERT_FALSE(run_passes(3));
    EXPECT_EQ(1, env_.rereads);
    env_.reread_data.global_preferences.cpu_usage_limit = 25;
    env_.client.reread_requested = 1;
    ASSERT_FALSE(run_passes(1));
    EXPECT_EQ(2, env_.rereads);
    EXPECT_EQ((std::vector<std::string>{"set_cpu_usage(50)", "set_cpu_usage(25)"}),
              vm_.calls_starting("set_cpu_usage"));
}

TEST_F(LoopTest, NetworkFollowsTheClientsNetworkSuspension) {
    vm_.enable_network = true;
    start();
    env_.client.network_suspended = 1;
    ASSERT_FALSE(run_passes(3));
    env_.client.suspended = 1;   // also followed while the task is suspended
    env_.client.network_suspended = 0;
    ASSERT_FALSE(run_passes(3));
    EXPECT_EQ((std::vector<std::string>{"set_network_access(false)", "set_network_access(true)"}),
              vm_.calls_starting("set_network_access"));

    WORLD w;
    w.env.client.network_suspended = 1;
    w.begin();
    w.loop.run_pass();
    EXPECT_TRUE(w.vm.calls_starting("set_network_access").empty()) << "the job has no network";
}

TEST_F(LoopTest, GraphicsStatusIsWrittenEveryPassWhenEnabled) {
    vm_.enable_graphics_support = true;
    start();
    env_.client.suspended = 1;
    ASSERT_FALSE(run_passes(3));
    EXPECT_EQ(3, env_.graphics_writes);
}

}  // namespace

// ---- An outage of VirtualBox ---------------------------------------------------------

namespace {

// Every command refused with the session lock between `from` and `until` on the
// fake clock (a storm from other tasks, a service restarting); each failed state
// query costs the runner's 31 s of retries. Outside it everything succeeds.
void storm(WORLD& w, double from, double until) {
    w.vm.on_poll = [&w, from, until](FAKE_VM& vm) {
        const bool down = w.env.clock >= from && w.env.clock < until;
        for (const char* op : {"poll", "pause", "resume", "create_snapshot"}) {
            if (down) {
                vm.result[op] = static_cast<int>(0x80BB0007u);
            } else {
                vm.result.erase(op);
            }
        }
        if (down) w.env.clock += 31;
    };
}

// Passes until the task ends or the fake clock reaches `until`; true when it ended.
bool run_until(WORLD& w, double until) {
    while (w.env.clock < until) {
        try {
            w.loop.run_pass();
        } catch (const FAKE_ENDING&) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST_F(LoopTest, AnOutageOfAFewMinutesIsRiddenOutAndTheLoopCatchesUp) {
    const struct {
        const char* why;
        std::function<void(WORLD&)> before;   // just before the storm
        const char* caught_up;                // made once, after VirtualBox answers again
    } cases[] = {
        {"nothing else happens", [](WORLD&) {}, nullptr},
        {"the client suspends meanwhile", [](WORLD& w) { w.env.client.suspended = 1; }, "pause"},
        {"a checkpoint falls due meanwhile", [](WORLD& w) { w.env.checkpoint_due = true; },
         "create_snapshot"},
    };
    for (const auto& c : cases) {
        WORLD w;
        w.vm.minimum_checkpoint_interval = 150;   // due at elapsed time 150, in the storm
        storm(w, 1100, 1280);                     // three minutes
        w.begin();
        testing::internal::CaptureStderr();
        ASSERT_FALSE(run_until(w, 1100)) << c.why;
        c.before(w);
        const int polls_before = w.vm.count("poll(true)");
        EXPECT_FALSE(run_until(w, 1280)) << c.why;
        const int failed_polls = w.vm.count("poll(true)") - polls_before;
        const size_t made_in_storm = c.caught_up ? w.vm.calls_starting(c.caught_up).size() : 0;
        EXPECT_FALSE(run_until(w, 1300)) << c.why << ": VirtualBox answers again";
        std::string log = testing::internal::GetCapturedStderr();

        EXPECT_TRUE(w.env.endings.empty()) << c.why;
        EXPECT_GE(failed_polls, 5) << c.why << ": the loop keeps asking";
        EXPECT_EQ(failed_polls, count_of(log, "NOTE: VirtualBox did not answer (")) << c.why << log;
        EXPECT_EQ(1, count_of(log, "NOTE: VirtualBox answers again, after ")) << c.why << log;
        EXPECT_EQ(0, count_of(log, "lost communication")) << c.why;
        if (c.caught_up) {
            EXPECT_EQ(0u, made_in_storm) << c.why << ": nothing is tried while VirtualBox is silent";
            EXPECT_EQ(1u, w.vm.calls_starting(c.caught_up).size()) << c.why;
        }
    }
}

// The commands whose refusal the loop weighs against an outage of VirtualBox, each
// with what makes the loop send it at its next pass.
struct REFUSED_COMMAND {
    const char* why;
    const char* op;
    std::function<void(WORLD&)> setup;
};
std::vector<REFUSED_COMMAND> refused_commands() {
    return {
        {"pause", "pause", [](WORLD& w) { w.env.client.suspended = 1; }},
        {"resume", "resume", [](WORLD& w) { w.vm.suspended = w.vm.pause_requested = true; }},
        {"checkpoint", "create_snapshot",
         [](WORLD& w) {
             w.vm.minimum_checkpoint_interval = 0;
             w.env.checkpoint_due = true;
         }},
    };
}

// Begins the loop and runs two passes, the log captured; true when they ended the
// task.
bool two_passes_end_task(WORLD& w, std::string& log) {
    w.begin();
    testing::internal::CaptureStderr();
    bool ended = false;
    try {
        w.loop.run_pass();
        w.loop.run_pass();
    } catch (const FAKE_ENDING&) {
        ended = true;
    }
    log = testing::internal::GetCapturedStderr();
    return ended;
}

// The storm begins between the pass's state query and the command that fails: the
// command's failure is the outage's, not the VM's, and is tried again afterwards.
TEST_F(LoopTest, ACommandRefusedWhileVirtualBoxIsSilentWaitsForTheOutageToEnd) {
    for (const REFUSED_COMMAND& c : refused_commands()) {
        WORLD w;
        c.setup(w);
        w.vm.result[c.op] = static_cast<int>(0x80BB0007u);
        // The first query of the pass is answered, the one after the failure not.
        int polls = 0;
        w.vm.on_poll = [&](FAKE_VM& vm) {
            if (++polls == 2) vm.result["poll"] = static_cast<int>(0x80BB0007u);
            if (polls == 3) vm.result.clear();
        };
        // The command fails, and VirtualBox does not answer; then it answers, and
        // the command is tried again.
        std::string log;
        const bool ended = two_passes_end_task(w, log);
        EXPECT_FALSE(ended) << c.why << log;
        EXPECT_EQ(2u, w.vm.calls_starting(c.op).size()) << c.why << ": tried again once answered";
        EXPECT_EQ(1, count_of(log, "NOTE: VirtualBox did not answer (")) << c.why << log;
        EXPECT_EQ(0, count_of(log, "rescheduling task")) << c.why << log;
    }
}

// The storm ends while the runner retries the state query that follows the failed
// command: the query is refused first, then answered. The command met the same
// refusal; it is tried again, and the task is neither powered off nor put off for
// a day (as 4 of 64 tasks were when a storm ended during their checkpoint).
TEST_F(LoopTest, ACommandRefusedJustBeforeAStormEndsIsTriedAgain) {
    for (const REFUSED_COMMAND& c : refused_commands()) {
        WORLD w;
        c.setup(w);
        w.vm.result[c.op] = static_cast<int>(0x80BB0007u);
        // The first query of the pass is answered at once; the one after the
        // failure only after refused attempts, and the command then succeeds.
        int polls = 0;
        w.vm.on_poll = [&](FAKE_VM& vm) {
            if (++polls != 2) return;
            vm.refusals += 3;
            vm.result.clear();
        };
        std::string log;
        const bool ended = two_passes_end_task(w, log);
        EXPECT_FALSE(ended) << c.why << log;
        EXPECT_TRUE(w.env.endings.empty()) << c.why;
        EXPECT_FALSE(w.vm.called("poweroff")) << c.why;
        EXPECT_EQ(2u, w.vm.calls_starting(c.op).size()) << c.why << ": tried again";
        EXPECT_EQ(1, count_of(log, "NOTE: VirtualBox refused the state query too before it answered")) << c.why
                                                                                                      << log;
        EXPECT_EQ(0, count_of(log, "rescheduling task")) << c.why << log;
    }
}

TEST_F(LoopTest, AnOutageOfOverTenMinutesEndsTheTaskForARestartSoon) {
    WORLD w;
    storm(w, 1010, 1e9);
    w.begin();
    testing::internal::CaptureStderr();
    ASSERT_FALSE(run_until(w, 1010));
    ASSERT_FALSE(run_until(w, 1010 + 590)) << "ridden out for ten minutes";
    ASSERT_TRUE(run_until(w, 1010 + 700));
    std::string log = testing::internal::GetCapturedStderr();
    const FAKE_ENDING& e = w.env.last_ending();
    EXPECT_EQ(FAKE_ENDING::TEMPORARY_EXIT, e.kind);
    EXPECT_EQ(1800, e.code) << "a passing fault, not a day";
    EXPECT_EQ(UNMANAGEABLE, e.reason);
    EXPECT_GE(w.env.clock, 1010 + 600);
    EXPECT_EQ(1, count_of(log, "ERROR: Velmara lost communication with VirtualBox, rescheduling task "
                               "for a later time.\n"))
        << log;
    EXPECT_EQ("poweroff", w.vm.calls.back());
}

TEST_F(LoopTest, AGuestThatFinishesDuringAnOutageEndsWithItsResult) {
    WORLD w;
    w.vm.completion_trigger_file = "done";
    storm(w, 1010, 1e9);
    w.begin();
    ASSERT_FALSE(run_until(w, 1200));
    std::FILE* f = std::fopen("shared/done", "w");
    std::fputs("3\n0\n", f);
    std::fclose(f);
    ASSERT_TRUE(run_until(w, 1300));
    const FAKE_ENDING& e = w.env.last_ending();
    EXPECT_EQ(FAKE_ENDING::FINISH, e.kind);
    EXPECT_EQ(1, e.code) << "the guest's failure, as without an outage";
    EXPECT_TRUE(w.vm.called("cleanup"));
}

// ---- The schedule of state queries ---------------------------------------------------

// The loop does the runtime's timer work in its naps: it naps until each tick, a
// pass comes at the tick nearest to its second (every fifth of ticks 0.2 s apart),
// and a request that a tick finds (the client's
// suspend read from its mailbox) is acted on in a pass at that tick, not a second
// later.
TEST_F(LoopTest, TheLoopNapsFromTickToTickAndActsOnARequestAtItsTick) {
    WORLD w;
    w.env.tick = 10;   // no nap ends early for nothing
    w.env.tick_period = 0.2;
    int request_tick = -1;        // the tick at which the suspend came
    int tick_at_first_look = -1;  // the tick count when a pass first saw it
    w.env.on_tick = [&](FAKE_ENV& env) {
        if (env.runtime_ticks == 53) {
            env.client.suspended = 1;
            request_tick = env.runtime_ticks;
        }
    };
    w.vm.on_poll = [&](FAKE_VM&) {
        if (w.env.client.suspended && tick_at_first_look < 0) tick_at_first_look = w.env.runtime_ticks;
    };
    w.begin();
    ASSERT_FALSE(run_until(w, 1010));
    EXPECT_NEAR(50, w.env.runtime_ticks, 1) << "five ticks a pass";
    EXPECT_NEAR(10, w.state.loop_iteration - 1, 1);
    EXPECT_NEAR(10, w.state.elapsed_time, 0.21);
    const size_t naps_before = w.env.sleeps.size();
    ASSERT_FALSE(run_until(w, 1012));
    EXPECT_EQ(53, request_tick);
    EXPECT_EQ(request_tick, tick_at_first_look) << "acted on at the tick that found it";
    EXPECT_TRUE(w.vm.called("pause"));
    for (size_t i = naps_before; i < w.env.sleeps.size(); i++) {
        EXPECT_LE(w.env.sleeps[i], 0.2 + 1e-9) << "no nap outlasts a tick";
    }
}

// Without --poll-every-second the VM is queried at the start, after the loop's own
// state-changing commands, and once a safety-net interval; not on every pass.
TEST_F(LoopTest, StateQueriesFollowTheScheduleNotThePasses) {
    const double net = STATE_POLL_SCHEDULE::SAFETY_NET_SECONDS;
    const double horizon = 2.5 * net;   // two safety-net queries after the first
    const struct {
        const char* why;
        std::function<void(WORLD&)> at_100;   // 100 s into the run
        int polls;                            // state queries over the horizon
        double elapsed;                       // the elapsed time counted
    } cases[] = {
        {"nothing happens: the first, then one a safety-net interval", [](WORLD&) {}, 1 + 2, horizon},
        {"the client suspends: one more after the pause", [](WORLD& w) { w.env.client.suspended = 1; }, 1 + 1 + 2,
         100},
        {"a checkpoint: one more after the snapshot",
         [](WORLD& w) {
             w.vm.minimum_checkpoint_interval = 0;
             w.env.checkpoint_due = true;
         },
         1 + 1 + 2, horizon},
    };
    for (const auto& c : cases) {
        WORLD w;
        w.loop.poll_every_pass(false);
        w.vm.minimum_checkpoint_interval = 1e6;
        w.begin();
        ASSERT_FALSE(run_until(w, 1100)) << c.why;
        c.at_100(w);
        ASSERT_FALSE(run_until(w, 1101)) << c.why;
        w.env.checkpoint_due = false;   // taken
        ASSERT_FALSE(run_until(w, 1000 + horizon - 0.5)) << c.why;
        EXPECT_EQ(c.polls, w.vm.count("poll(true)")) << c.why;
        EXPECT_NEAR(c.elapsed, w.state.elapsed_time, 1.01) << c.why;
    }
}

// VirtualBox logs a change of state a moment before showvminfo reports it. A pause
// of VirtualBox's own logged right after the start settled looks like the start's
// echo; the query after it may still find "running". The log's Console line says
// "Paused", so the looks that follow are queries for a few seconds.
TEST_F(LoopTest, AQueryThatContradictsTheLogIsFollowedByMore) {
    WORLD w;
    w.loop.poll_every_pass(false);
    w.vm.vm_log_folder = slot_dir_ + "/logs";
    std::filesystem::create_directories(w.vm.vm_log_folder);
    const std::string log_path = w.vm.vm_log_folder + "/VBox.log";
    std::ofstream(log_path) << "00:00:00.5 Console: Machine state changed to 'Running'\n";
    std::string reported = "running";
    int polls_until_reported = -1;   // the queries that still find "running"
    w.vm.on_poll = [&](FAKE_VM& vm) {
        w.env.clock += 0.2;
        if (polls_until_reported > 0) polls_until_reported--;
        if (polls_until_reported == 0) reported = "paused";
        vm.vmstate_old = reported;
    };
    w.begin();
    w.loop.run_pass();   // the start's query: running, settled
    std::ofstream(log_path, std::ios::app)
        << "00:00:01.0 PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY cHandyPages=0x0\n"
           "00:00:01.1 Console: Machine state changed to 'Paused'\n";
    polls_until_reported = 2;
    ASSERT_FALSE(run_until(w, w.env.clock + 4));
    EXPECT_EQ("paused", w.vm.vmstate_old) << "the pause is seen within seconds, not at the safety net";
}

// A failed query is tried again after 1, 2, 4, 8, then 10 s, while the pass goes
// on; the outage is given up ten minutes after its first failure, as with a query
// on every pass.
TEST_F(LoopTest, AnOutageUnderTheScheduleIsAskedAboutLessOftenAndEndsAsBefore) {
    WORLD w;
    w.loop.poll_every_pass(false);
    storm(w, 1010, 1e9);
    w.begin();
    testing::internal::CaptureStderr();
    ASSERT_FALSE(run_until(w, 1010));
    const int polls_before = w.vm.count("poll(true)");
    // The safety net's query (at 1060 with a net of a minute) finds VirtualBox
    // silent; it fails 31 s later, after the runner's retries, which is when the
    // outage counts from.
    const double first_failure = 1000 + STATE_POLL_SCHEDULE::SAFETY_NET_SECONDS + 31;
    ASSERT_FALSE(run_until(w, first_failure + 590)) << "ridden out for ten minutes";
    ASSERT_TRUE(run_until(w, first_failure + 700));
    std::string log = testing::internal::GetCapturedStderr();
    const FAKE_ENDING& e = w.env.last_ending();
    EXPECT_EQ(FAKE_ENDING::TEMPORARY_EXIT, e.kind);
    EXPECT_EQ(1800, e.code);
    EXPECT_GE(w.env.clock, first_failure + 600);
    EXPECT_LE(w.env.clock, first_failure + 600 + 10 + 31 + 2) << "given up at the first query after the limit";
    // 600 s of failed queries of 31 s each, with pauses of up to 10 s between them.
    const int failed = w.vm.count("poll(true)") - polls_before;
    EXPECT_LE(failed, 600 / 31 + 2);
    EXPECT_GE(failed, 600 / (31 + 10));
    EXPECT_EQ(failed - 1, count_of(log, "NOTE: VirtualBox did not answer (")) << log;
    EXPECT_GT(w.state.loop_iteration, failed + 50) << "the passes go on between the queries";
}
