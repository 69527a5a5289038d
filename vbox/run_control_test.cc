// SPDX-License-Identifier: Apache-2.0
// Run control: the state table and its log lines on scripted tool outputs, the
// process id and exit status, and the whole run cycle of a VM in the simulator:
// start, pause, resume, savestate, poweroff, a crash, a guru meditation and the
// hard kill of a VM that does not stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "sim/testsupport/text_search_test.h"
#include "vbox/fake_vboxmanage_test.h"
#include "vbox/sim_vm_test.h"
#include "vbox/vbox_vboxmanage.h"

namespace {

using ARGV = std::vector<std::string>;

// Fixture for run control without a VM: a test scripts what the tool answers, calls one operation
// on vm_, then compares vm_'s flags, the captured stderr and the recorded tool arguments. Process
// ids come from a VBox.log that the test writes itself, or are set by hand.
class RunControlTest : public FakeToolTest {
  protected:
    // The base SetUp goes first because waits_ and slot_dir_, used right after it, are inherited.
    void SetUp() override {
        FakeToolTest::SetUp();
        vm_.waits = waits_;
        vm_.master_name = "gavra_fake";
        // With both names equal, the answer to a query counts as that of the task's own VM. The
        // log folder test later sets a different vm_name to get the other case.
        vm_.vm_name = vm_.master_name;
        // This is the folder that vm_log_folder_path() gives until showvminfo names another one.
        // It must exist before a test can put a VBox.log there.
        std::filesystem::create_directories(slot_dir_ + "/gavra_fake/Logs");
    }
    // Gives the smallest answer that poll() accepts, for example VMState="paused" after the name.
    // It holds no LogFldr line, so the log folder keeps its default. The answer stays in force for
    // all later queries until it is replaced, which is why one call can serve several polls.
    void vm_state_is(const std::string& state) {
        fake_response("showvminfo", "", "name=\"gavra_fake\"\nVMState=\"" + state + "\"\n");
    }
    vboxmanage::VBOX_VM vm_;
};

// Every VMState value that VirtualBox 7.2 prints (vmstate-values.txt of the facts).
TEST_F(RunControlTest, PollSetsTheFlagsFromTheStateTable) {
    // The flags are not independent. The three crash states (aborted, aborted-saved,
    // gurumeditation) are offline, and saving, restoring and suspended occur with online set. Of
    // the states with "paused" in their name, plain paused alone sets suspended;
    // teleportingpausedvm and deletingsnapshotlivepaused are just online.
    const struct {
        const char* state;
        bool online, saving, restoring, suspended, crashed;
    } cases[] = {
        {"poweroff", false, false, false, false, false},
        {"saved", false, false, false, false, false},
        {"teleported", false, false, false, false, false},
        {"aborted", false, false, false, false, true},
        {"aborted-saved", false, false, false, false, true},
        {"running", true, false, false, false, false},
        {"paused", true, false, false, true, false},
        {"gurumeditation", false, false, false, false, true},
        {"teleporting", true, false, false, false, false},
        {"livesnapshotting", true, false, false, false, false},
        {"starting", true, false, false, false, false},
        {"stopping", true, false, false, false, false},
        {"saving", true, true, false, false, false},
        {"restoring", true, false, true, false, false},
        {"teleportingpausedvm", true, false, false, false, false},
        {"teleportingin", true, false, false, false, false},
        {"deletingsnapshotlive", true, false, false, false, false},
        {"deletingsnapshotlivepaused", true, false, false, false, false},
        {"onlinesnapshotting", true, false, false, false, false},
        {"restoringsnapshot", false, false, false, false, false},
        {"deletingsnapshot", false, false, false, false, false},
        {"settingup", false, false, false, false, false},
        {"snapshotting", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        // Start from the opposite of what is expected, so every flag must be set.
        vm_.online = !c.online;
        vm_.saving = !c.saving;
        vm_.restoring = !c.restoring;
        vm_.suspended = !c.suspended;
        vm_.crashed = !c.crashed;
        vm_state_is(c.state);
        // Stderr is captured anew for each row, so the counts below belong to one state and need
        // no subtraction of earlier rows.
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, vm_.poll(true)) << c.state;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.online, vm_.online) << c.state;
        EXPECT_EQ(c.saving, vm_.saving) << c.state;
        EXPECT_EQ(c.restoring, vm_.restoring) << c.state;
        EXPECT_EQ(c.suspended, vm_.suspended) << c.state;
        EXPECT_EQ(c.crashed, vm_.crashed) << c.state;
        EXPECT_EQ(0, count_of(err, "not one that velmara knows")) << c.state;
        // The line for a VM at rest, not for a crash (its own lines follow).
        EXPECT_EQ(!c.online && !c.crashed ? 1 : 0,
                  count_of(err, std::string("VM is no longer in a running state. It is in '") +
                                    c.state + "'.\n"))
            << c.state;
    }
    ASSERT_FALSE(received().empty());
    // The query asks for --machinereadable, the key="value" form that vm_state_is() imitates, and
    // names the VM by vm_name.
    EXPECT_EQ((ARGV{"-q", "showvminfo", "gavra_fake", "--machinereadable"}), received().back());
}

// An unlisted state must not change a flag: taking it for "offline" would give up a running VM,
// and taking it for "online" would revive a stopped one. Each state is therefore tried with online
// both true and false.
TEST_F(RunControlTest, AnUnknownStateIsLoggedOnceAndKeepsTheLastKnownState) {
    // "Running" with a capital is in the list because the state table is matched with case: it is
    // as unknown as "hibernating".
    const char* const UNKNOWN[] = {"unknown", "Running", "hibernating"};
    for (bool online : {true, false}) {
        for (const char* state : UNKNOWN) {
            // The set of states already logged outlives a poll. The second pass of the outer loop
            // uses the same three states again, so without clearing the set they would be silent
            // there and the count of 1 would fail.
            vm_.unknown_states_logged.clear();
            vm_.online = online;
            vm_.suspended = online;
            vm_.crashed = false;
            vm_state_is(state);
            testing::internal::CaptureStderr();
            EXPECT_EQ(0, vm_.poll(true)) << state;
            // A poll that was not asked to log stands between two that were. The line must still
            // come out once for the three, so neither kind of poll may make the state count as new
            // again.
            EXPECT_EQ(0, vm_.poll(false)) << state;
            EXPECT_EQ(0, vm_.poll(true)) << state;
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(online, vm_.online) << state;
            EXPECT_EQ(online, vm_.suspended) << state;
            EXPECT_FALSE(vm_.crashed) << state;
            EXPECT_EQ(1, count_of(err, std::string("VM state '") + state +
                                           "' is not one that velmara knows; it keeps acting on "
                                           "the last known state.\n"))
                << err;
            EXPECT_EQ(0, count_of(err, "no longer in a running state")) << err;
            EXPECT_EQ(state, vm_.vmstate_old) << "the change is logged as any other";
        }
    }
}

// An answer without a usable state makes poll() return ERR_EXEC and leave online and suspended as
// they were, so one bad query does not make a running VM look stopped.
TEST_F(RunControlTest, PollWithoutAStateLeavesTheFlags) {
    vm_.online = true;
    vm_.suspended = true;
    // VMStateChangeTime begins with the same letters as VMState. The key has to match as a whole,
    // or "x" would be read as a state and logged as an unknown one instead of giving ERR_EXEC.
    fake_response("showvminfo", "", "name=\"gavra_fake\"\nVMStateChangeTime=\"x\"\n");
    EXPECT_EQ(ERR_EXEC, vm_.poll(true));
    EXPECT_TRUE(vm_.online);
    EXPECT_TRUE(vm_.suspended);

    fake_response("showvminfo", "",
                  "VBoxManage: error: Could not find a registered machine named 'gavra_fake'\n"
                  "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n");
    testing::internal::CaptureStderr();
    // The answer carries a code, 0x80bb0001, yet poll() gives ERR_EXEC. This differs from start(),
    // pause() and resume(), which hand the tool's own code to the caller.
    EXPECT_EQ(ERR_EXEC, vm_.poll(true));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vm_.online);
    EXPECT_TRUE(vm_.suspended);
    EXPECT_EQ(std::string::npos, err.find("Error in")) << "the runner does not log a failed poll";
}

// Over the poll(true) calls the remembered state goes poweroff, poweroff, running, paused, saved.
// That is three changes, hence three change lines, and two states of rest, hence two "no longer in
// a running state" lines.
TEST_F(RunControlTest, PollLogsStateChangesOnlyWhenAsked) {
    testing::internal::CaptureStderr();
    vm_state_is("poweroff");
    vm_.poll(true);   // the remembered state starts as poweroff
    vm_state_is("running");
    vm_.poll(true);
    vm_state_is("paused");
    vm_.poll(false);  // neither logged nor remembered
    // Because the poll before it did not remember "paused", the old state is still "running" here
    // and the change is logged now. Had poll(false) stored the state, this change would be lost
    // from the log.
    vm_.poll(true);
    vm_state_is("saved");
    vm_.poll(true);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(1, count_of(err, "VM is no longer in a running state. It is in 'poweroff'.\n"));
    EXPECT_EQ(0, count_of(err, "(old = 'poweroff', new = 'poweroff')"));
    EXPECT_EQ(1, count_of(err, "VM state change detected. (old = 'poweroff', new = 'running')\n"));
    EXPECT_EQ(1, count_of(err, "VM state change detected. (old = 'running', new = 'paused')\n"));
    EXPECT_EQ(1, count_of(err, "VM state change detected. (old = 'paused', new = 'saved')\n"));
    EXPECT_EQ(1, count_of(err, "VM is no longer in a running state. It is in 'saved'.\n"));
    // The total guards the three exact counts above: a change logged with other names, or one
    // logged by poll(false), would raise it to four.
    EXPECT_EQ(3, count_of(err, "VM state change detected."));
    EXPECT_EQ("saved", vm_.vmstate_old);
}

// The failure checks look at vm_log_tail, so the tail has to be filled by a poll before a check
// can find anything. A VM that was offline and still is gets no read, and its tail stays empty.
TEST_F(RunControlTest, PollRefreshesTheLogTailWhileOnline) {
    write_slot_file("gavra_fake/Logs/VBox.log", "00:00:01.000 VERR_SVM_DISABLED\n");
    vm_state_is("poweroff");
    vm_.poll(false);
    EXPECT_EQ("", vm_.vm_log_tail) << "an offline VM's log is not read into the tail";
    vm_state_is("running");
    vm_.poll(false);
    EXPECT_EQ("00:00:01.000 VERR_SVM_DISABLED\n", vm_.vm_log_tail);
    EXPECT_TRUE(vm_.is_logged_failure_vm_extensions_disabled());
}

// The reason for a VM's death is often written after the last poll that saw it running. The poll
// that sees online go from true to false therefore reads the log once more; without it
// VERR_NO_MEMORY would not be in the tail.
TEST_F(RunControlTest, PollThatFindsTheVmGoneReadsItsLastLines) {
    write_slot_file("gavra_fake/Logs/VBox.log", "00:00:01.000 running\n");
    vm_state_is("running");
    // This poll sets online, and the last read depends on that: a VM already offline before the
    // poll would have its log left unread.
    vm_.poll(false);
    // VirtualBox logs why and the VM dies before the next poll.
    write_slot_file("gavra_fake/Logs/VBox.log", "00:00:01.000 running\n00:00:02.000 VERR_NO_MEMORY\n");
    vm_state_is("aborted");
    vm_.poll(false);
    EXPECT_FALSE(vm_.online);
    EXPECT_TRUE(vm_.is_logged_failure_host_out_of_memory()) << vm_.vm_log_tail;
    // Only that once: an offline VM's log is not read again.
    write_slot_file("gavra_fake/Logs/VBox.log", "later\n");
    // The file now holds just "later", but the tail keeps the fatal line. The checks thus still
    // give the cause of death however many polls follow.
    vm_.poll(false);
    EXPECT_TRUE(vm_.is_logged_failure_host_out_of_memory()) << vm_.vm_log_tail;
}

// A return of 0 means that something followed "Process ID:", not that it is a usable id. "12ab"
// gives 12, while "junk" and a number too big for an int both give 0, which stop() and poweroff()
// take as "process not known". Blanks up to the end of the line count as not found.
TEST_F(RunControlTest, ProcessIdComesFromTheVmLog) {
    const struct {
        const char* log;
        int result;
        int pid;
    } cases[] = {
        {"00:00:00.1 Process ID: 4242\n00:00:00.2 Package type\n", 0, 4242},
        {"Process ID:   77  \r\n", 0, 77},
        {"Process ID: 12ab\n", 0, 12},
        {"Process ID: junk\n", 0, 0},
        {"Process ID: 99999999999999999999\n", 0, 0},
        {"Process ID:     \nmore\n", ERR_NOT_FOUND, -1},
        {"Process ID: ", ERR_NOT_FOUND, -1},
        {"no id here\n", ERR_NOT_FOUND, -1},
    };
    for (const auto& c : cases) {
        write_slot_file("gavra_fake/Logs/VBox.log", c.log);
        // None of the texts parses to -1, so finding -1 afterwards shows that a failed search
        // leaves vm_pid untouched.
        vm_.vm_pid = -1;
        EXPECT_EQ(c.result, vm_.get_vm_process_id()) << c.log;
        EXPECT_EQ(c.pid, vm_.vm_pid) << c.log;
    }
}

// A start is complete when the VM's log shows a process id, not when startvm returns. In the first
// half the tool accepts the command but no log exists, so start() gives up with ERR_TIMEOUT and
// started stays false. In the second half the log is there and the id 31337 is taken from it.
TEST_F(RunControlTest, StartWaitsForTheProcessIdAndGivesUp) {
    // Bounds the search for the process id, so that the failing half ends after two looks at the
    // log.
    vm_.waits.start_pid_tries = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_TIMEOUT, vm_.start());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(vm_.started);
    EXPECT_EQ(1, count_of(err, "Starting VM. (gavra_fake, slot#0)\n"));
    EXPECT_EQ(1, count_of(err, "VM failed to start.\n"));
    EXPECT_EQ((ARGV{"-q", "startvm", "gavra_fake", "--type", "headless"}), received().at(0));

    write_slot_file("gavra_fake/Logs/VBox.log", "00:00:00.01 Process ID: 31337\n");
    vm_.headless = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm_.start());
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vm_.started);
    EXPECT_EQ(31337, vm_.vm_pid);
    EXPECT_EQ(1, count_of(err, "Successfully started VM. (PID = '31337')\n"));
    // Without headless the --type argument is left out altogether. Index 1 also shows that the
    // first start sent a single startvm and that looking for the process id runs no tool.
    EXPECT_EQ((ARGV{"-q", "startvm", "gavra_fake"}), received().at(1));
}

TEST_F(RunControlTest, StartFailureIsTheToolsCode) {
    fake_response("startvm", "", "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n");
    testing::internal::CaptureStderr();
    // The tool's code does not fit a positive int, so it is compared after the cast: 0x80004005
    // becomes -2147467259. Callers see result codes of this kind as negative numbers.
    EXPECT_EQ(static_cast<int>(0x80004005), vm_.start());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, count_of(err, "VM failed to start.\n"));
    EXPECT_EQ(1, attempts()) << "a failed start is not retried and no process id is looked for";
    EXPECT_FALSE(vm_.started);
}

// A new VBOX_VM has online false. Both operations then return 0 without running the tool; they
// still write their opening line, so the log shows that a stop was asked for.
TEST_F(RunControlTest, StopAndPoweroffOfAnOfflineVmRunNothing) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm_.stop());
    EXPECT_EQ(0, vm_.poweroff());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, attempts());
    EXPECT_EQ(1, count_of(err, "Stopping VM.\n"));
    EXPECT_EQ(1, count_of(err, "Powering off VM.\n"));
}

// The two ways to bring the VM to rest, with the controlvm action each sends.
const struct {
    // A pointer to a member function, so that one loop can drive both operations, called as
    // (vm_.*c.op)().
    int (vboxmanage::VBOX_VM::*op)();
    const char* action;
} REST_COMMANDS[] = {{&vboxmanage::VBOX_VM::stop, "savestate"}, {&vboxmanage::VBOX_VM::poweroff, "poweroff"}};

TEST_F(RunControlTest, StopAndPoweroffWaitUntilTheVmIsDown) {
    for (const auto& c : REST_COMMANDS) {
        // The files out.2 and out.3 answer the second and third run of the tool. Both the run
        // count and the recorded arguments must start again for the second operation, or its runs
        // would be numbered 4 to 6 and runs[0] would still be the savestate.
        reset_count();
        std::filesystem::remove(slot_dir_ + "/fake/args");
        vm_.online = true;
        // The VM is saving on the first look and down on the second.
        write_slot_file("fake/out.2", "VMState=\"saving\"\n");
        // The state that ends the wait need not fit the command: poweroff is satisfied by "saved"
        // too, because what counts is that the VM is no longer online.
        write_slot_file("fake/out.3", "VMState=\"saved\"\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, (vm_.*c.op)()) << c.action;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(vm_.online);
        EXPECT_EQ(1, count_of(err, "Successfully stopped VM.\n")) << c.action;
        auto runs = received();
        // One command and two queries: once the VM is found down, no further query follows.
        ASSERT_EQ(3u, runs.size()) << c.action;
        EXPECT_EQ((ARGV{"-q", "controlvm", "gavra_fake", c.action}), runs[0]);
        EXPECT_EQ("showvminfo", runs[2].at(1));
    }
}

// Signal 9 to process id 0 would end the wrapper's own process group: without a
// known VM process the kill is skipped and the VM reported as not terminated.
TEST_F(RunControlTest, NoHardKillWithoutAKnownProcess) {
    const struct {
        int (vboxmanage::VBOX_VM::*op)();
        const char* still_online;
    } cases[] = {{&vboxmanage::VBOX_VM::stop, "VM did not stop when requested.\n"},
                 {&vboxmanage::VBOX_VM::poweroff, "VM did not power off when requested.\n"}};
    for (const auto& c : cases) {
        // A refused command and one that is accepted without effect must end the same way, with
        // the late VM reported and the kill skipped.
        for (bool command_fails : {true, false}) {
            fake_response("controlvm", "",
                          command_fails ? "VBoxManage: error: code E_FAIL (0x80004005)\n" : "");
            vm_state_is("running");
            vm_.online = true;
            vm_.vm_pid = 0;
            // The scripted VM stays "running" for good, so any wait for it to stop would run to
            // its end in each of the four passes.
            vm_.waits.stop_wait_seconds = 0;
            testing::internal::CaptureStderr();
            EXPECT_EQ(ERR_KILL, (vm_.*c.op)());
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(1, count_of(err, c.still_online)) << err;
            EXPECT_EQ(1, count_of(err, "The VM's process is not known, so it cannot be killed.\n"));
            EXPECT_EQ(1, count_of(err, "VM was NOT successfully terminated.\n")) << err;
            EXPECT_EQ(0, count_of(err, "VM was successfully terminated."));
            // The VM was not brought down, so online has to stay true. Clearing it would make the
            // next stop() return at once without trying anything.
            EXPECT_TRUE(vm_.online);
        }
    }
}

TEST_F(RunControlTest, AVmThatStoppedMeanwhileIsAtRestWhenTheCommandIsRefused) {
    for (const auto& c : REST_COMMANDS) {
        // Starts the run count again so that out.1 and the exit status apply to this pass's
        // controlvm. The showvminfo that follows has no file of its own number and gets the
        // poweroff answer.
        reset_count();
        vm_.online = true;
        // With no known process a hard kill would end in ERR_KILL, as in the test above. The
        // result 0 below therefore also shows that the kill was not tried.
        vm_.vm_pid = 0;
        // The VM went down between the last poll and the command.
        write_slot_file("fake/out.1", "VBoxManage: error: Machine 'gavra_fake' is not currently running.\n");
        fake_status(1, 1);
        vm_state_is("poweroff");
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, (vm_.*c.op)()) << c.action;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(vm_.online) << c.action;
        // Nothing was stopped: the log says so, not that a stop succeeded.
        EXPECT_EQ(0, count_of(err, "Successfully stopped VM.")) << err;
        EXPECT_EQ(1, count_of(err, "was no longer running (VirtualBox refused the ")) << err;
        EXPECT_EQ(0, count_of(err, "when requested")) << err;
        EXPECT_EQ(0, count_of(err, "terminated")) << err;
    }
}

// The folder comes from the LogFldr line of the same answer that holds the state. It replaces the
// default path and is kept until a later answer for the task's own VM names another.
TEST_F(RunControlTest, PollTakesTheLogFolderThatVirtualBoxNames) {
    fake_response("showvminfo", "",
                  "name=\"gavra_fake\"\nCfgFile=\"/s/gavra_fake/gavra_fake.vbox\"\n"
                  "LogFldr=\"/vmlogs/gavra_fake\"\nVMState=\"running\"\n");
    EXPECT_EQ(0, vm_.poll(false));
    EXPECT_EQ("/vmlogs/gavra_fake", vm_.vm_log_folder);
    EXPECT_EQ("/vmlogs/gavra_fake", vm_.vm_log_folder_path());

    // A name with " or \ in it: VirtualBox 7 escapes them, older versions do not;
    // the folder that exists is the one.
    const std::string odd = slot_dir_ + "/a \"q\" \\ b";
    const std::string escaped = slot_dir_ + "/a \\\"q\\\" \\\\ b";
    // Just the folder with the plain name is created. Printed with escapes, the name must be
    // unescaped to reach it; printed plainly, the same unescaping would spoil it, so what is on
    // disk decides.
    std::filesystem::create_directories(odd + "/gavra_fake");
    for (const std::string& printed : {escaped, odd}) {
        fake_response("showvminfo", "", "LogFldr=\"" + printed + "/gavra_fake\"\nVMState=\"running\"\n");
        vm_.poll(false);
        EXPECT_EQ(odd + "/gavra_fake", vm_.vm_log_folder_path()) << printed;
    }

    // A stale VM's answer is not the task's VM's.
    vm_.vm_name = "5f0b2c1e-8a4d-4c1f-9b2e-3d6a7c8e9f01";
    fake_response("showvminfo", "", "LogFldr=\"/other\"\nVMState=\"poweroff\"\n");
    vm_.poll(false);
    EXPECT_EQ(odd + "/gavra_fake", vm_.vm_log_folder_path());

    // This object has not polled, so its path is built from the slot directory and master_name.
    vboxmanage::VBOX_VM fresh;
    fresh.master_name = "gavra_fake";
    EXPECT_EQ(slot_dir_ + "/gavra_fake/Logs", fresh.vm_log_folder_path()) << "until it is known";
}

// suspended says that the VM is paused, pause_requested that the wrapper asked for it. pause()
// sets the request; resume() clears it, and so does a poll that finds the VM running. A poll that
// finds it paused leaves the request alone, so a pause by VirtualBox itself shows as suspended
// without a request.
TEST_F(RunControlTest, APauseIsOursOnlyWhilePauseAskedForIt) {
    fake_response("controlvm", "", "");
    vm_state_is("running");
    vm_.poll(false);
    EXPECT_FALSE(vm_.pause_requested);
    EXPECT_EQ(0, vm_.pause());
    EXPECT_TRUE(vm_.pause_requested);
    vm_state_is("paused");
    vm_.poll(false);
    EXPECT_TRUE(vm_.suspended);
    EXPECT_TRUE(vm_.pause_requested) << "still the pause we asked for";
    EXPECT_EQ(0, vm_.resume());
    EXPECT_FALSE(vm_.pause_requested);

    // Paused by us, resumed by someone else, then paused by VirtualBox.
    EXPECT_EQ(0, vm_.pause());
    vm_state_is("running");
    // This poll has to see "running" between the two pauses. It is the moment when the earlier
    // request ends; without it the next "paused" could not be told from the pause asked for
    // before.
    vm_.poll(false);
    EXPECT_FALSE(vm_.pause_requested);
    vm_state_is("paused");
    vm_.poll(false);
    EXPECT_TRUE(vm_.suspended);
    EXPECT_FALSE(vm_.pause_requested) << "VirtualBox's pause, not ours";
}

// The real 7.0.14's answer when the VM's disk image is gone at its start.
TEST_F(RunControlTest, AStartWithoutItsDiskImageNamesTheMissingFile) {
    fake_response("startvm", "",
                  "Waiting for VM \"gavra_fake\" to power on...\n"
                  "VBoxManage: error: Could not open the medium '/slots/3/vm_image.vdi'.\n"
                  "VBoxManage: error: VD: error VERR_FILE_NOT_FOUND opening image file "
                  "'/slots/3/vm_image.vdi' (VERR_FILE_NOT_FOUND)\n"
                  "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
                  "MediumWrap, interface IMedium\n");
    testing::internal::CaptureStderr();
    // The answer also carries 0x80004005, which start() would otherwise return as it is. The
    // missing file takes precedence, and the message gives just the file's own name, vm_image.vdi,
    // not the path that the tool printed.
    EXPECT_EQ(ERR_FILE_MISSING, vm_.start());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, attempts()) << "not retried";
    EXPECT_NE(std::string::npos,
              err.find("ERROR: The disk image 'vm_image.vdi' is missing from the slot directory: the "
                       "project should ship it with the task"))
        << err;
}

// suspended changes when the command succeeds, not when it is sent. After a failed pause it stays
// false and after a failed resume it stays true, so the flag goes on describing the VM's real
// state.
TEST_F(RunControlTest, PauseAndResumeRetryAndKeepTheFlagOnFailure) {
    fake_response("controlvm", "", "VBoxManage: error: Details: code (0x80bb0007)\n");
    vm_.suspended = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<int>(0x80BB0007), vm_.pause());
    EXPECT_FALSE(vm_.suspended);
    // One try and five repeats. This is unlike startvm, which is sent once, and unlike a pause of
    // a VM that is paused already, which is taken as success at the first answer.
    EXPECT_EQ(6, attempts());
    vm_.suspended = true;
    EXPECT_EQ(static_cast<int>(0x80BB0007), vm_.resume());
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vm_.suspended);

    fake_response("controlvm", "", "");
    EXPECT_EQ(0, vm_.resume());
    EXPECT_FALSE(vm_.suspended);
    EXPECT_EQ(0, vm_.pause());
    EXPECT_TRUE(vm_.suspended);
    auto runs = received();
    EXPECT_EQ((ARGV{"-q", "controlvm", "gavra_fake", "resume"}), runs.at(runs.size() - 2));
    EXPECT_EQ((ARGV{"-q", "controlvm", "gavra_fake", "pause"}), runs.back());
}

// get_vm_exit_code() gives the status in the form of wait(), not the exit code itself, and
// collects just the process in vm_pid. It returns 0 even when there was nothing to collect.
TEST_F(RunControlTest, ExitCodeIsTheRawStatusOfTheVmProcessOnly) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit leaves without running the exit handlers or flushing the stdio buffers that the child
    // shares with the test program by copy, so no test output appears twice.
    if (child == 0) _exit(3);
    siginfo_t info;
    // Waits until the child has ended but, with WNOWAIT, leaves it to be collected. Its status is
    // then surely ready for the calls below, which need no wait or retry.
    ASSERT_EQ(0, waitid(P_PID, child, &info, WEXITED | WNOWAIT));

    // Without a known VM process nothing is collected: another child's status
    // stays with whoever waits for it.
    unsigned long code = 99;
    vm_.vm_pid = 0;
    EXPECT_EQ(0, vm_.get_vm_exit_code(code));
    EXPECT_EQ(0u, code);
    // This waitid succeeds only while the child is still uncollected, so it proves that the call
    // with vm_pid 0 did not take just any child's status.
    ASSERT_EQ(0, waitid(P_PID, child, &info, WEXITED | WNOWAIT)) << "the child was reaped";

    vm_.vm_pid = child;
    EXPECT_EQ(0, vm_.get_vm_exit_code(code));
    // A normal exit has its code in the second byte of the status: _exit(3) gives 3 << 8, which is
    // 768.
    EXPECT_EQ(3u << 8, code);
    EXPECT_EQ(0, vm_.get_vm_exit_code(code));
    EXPECT_EQ(0u, code) << "already collected";

    vm_.vm_pid = getpid();   // not a child
    EXPECT_EQ(0, vm_.get_vm_exit_code(code));
    // A process that is not a child leaves the code at 0, the same value as a normal exit with
    // code 0. A 0 here is therefore no proof that the VM process ended well.
    EXPECT_EQ(0u, code);
}

// ---- The run cycle in the simulator ----------------------------------------------

class RunCycleTest : public SimVmTest {};

// A pause of a paused VM ("Already paused") and a resume of a running one
// ("Cannot resume the machine as it is not paused") are the state wanted: one
// attempt each, no retries, the state taken as it is.
TEST_F(RunCycleTest, PauseOfAPausedVmAndResumeOfARunningOneAreTakenAsTheyAre) {
    create_vm("#!/bin/sh\nwhile true; do sleep 0.1; done\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, start_vm());
    ASSERT_TRUE(poll_until([&] { return vm_.poll(true) == 0 && vm_.online; }));
    ASSERT_EQ(0, tool("controlvm \"" + vm_.master_name + "\" pause"));   // paused from outside
    // Puts the flag back to what the wrapper would believe if it had not polled since the pause
    // from outside, so pause() really sends its command and meets the refusal.
    vm_.suspended = false;
    // Drops the commands recorded during the start, so that the comparison at the end can be with
    // the whole file. The commands sent through tool() do not show up in that record.
    unlink((slot_dir_ + "/vbox_replay.txt").c_str());

    EXPECT_EQ(0, vm_.pause());
    EXPECT_TRUE(vm_.suspended);
    EXPECT_EQ(0, tool("controlvm \"" + vm_.master_name + "\" resume"));
    EXPECT_EQ(0, vm_.resume());
    EXPECT_FALSE(vm_.suspended);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("The VM was paused already; taking it as it is.")) << err;
    EXPECT_NE(std::string::npos, err.find("The VM was running already; taking it as it is.")) << err;
    EXPECT_EQ(std::string::npos, err.find("trying it again")) << err;
    EXPECT_EQ(std::string::npos, err.find("Error in")) << err;
    // One command each.
    EXPECT_EQ("VBoxManage -q controlvm \"" + vm_.master_name + "\" pause\n" +
                  "VBoxManage -q controlvm \"" + vm_.master_name + "\" resume\n",
              read_slot_file("vbox_replay.txt"));
    EXPECT_EQ("running", tool_vm_state());
}

// Takes one VM through running, paused, running, saved, running and poweroff. At each step the
// flags that the operation sets itself are checked before a poll can correct them, then the tool
// is asked for its own view of the state.
TEST_F(RunCycleTest, StartPausesResumesSavesAndPowersOff) {
    // Only the first boot speaks: the resumed one starts its log's clock anew.
    create_vm("#!/bin/sh\n"
              "[ \"$VBOXSIM_RESUMED\" = 1 ] || VBoxControl --nologo writelog 'guest says 100% done: %s %d %n %%'\n"
              "while true; do sleep 0.1; done\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, start_vm());
    EXPECT_TRUE(vm_.started);
    ASSERT_GT(vm_.vm_pid, 0);
    EXPECT_TRUE(process_exists(vm_.vm_pid));

    EXPECT_EQ(0, vm_.poll(true));
    EXPECT_TRUE(vm_.online);
    EXPECT_FALSE(vm_.suspended);
    EXPECT_NE(std::string::npos, vm_.vm_log_tail.find("Process ID: "));
    // The guest's line reaches the wrapper log once, however often the log is read.
    EXPECT_TRUE(poll_until([&] { return vm_.last_guest_log_time.seconds +
                                        vm_.last_guest_log_time.fraction > 0; }));
    // These polls read the same log again. The guest's line must not be copied a second time,
    // which the count of 1 at the end checks.
    for (int i = 0; i < 3; ++i) vm_.poll(true);

    EXPECT_EQ(0, vm_.pause());
    EXPECT_TRUE(vm_.suspended);
    EXPECT_EQ(0, vm_.poll(true));
    EXPECT_TRUE(vm_.online);
    EXPECT_TRUE(vm_.suspended);
    EXPECT_EQ("paused", tool_vm_state());

    EXPECT_EQ(0, vm_.resume());
    EXPECT_FALSE(vm_.suspended);
    EXPECT_EQ(0, vm_.poll(true));
    EXPECT_TRUE(vm_.online);
    EXPECT_FALSE(vm_.suspended);

    int first_pid = vm_.vm_pid;
    EXPECT_EQ(0, vm_.stop());
    EXPECT_FALSE(vm_.online);
    EXPECT_FALSE(vm_.saving);
    EXPECT_TRUE(process_gone(first_pid));
    EXPECT_EQ(0, vm_.poll(true));
    EXPECT_EQ("saved", tool_vm_state());

    // A saved VM starts again from its saved state, in a new process.
    vm_.vm_pid = 0;
    // vm_pid was set to 0 before this start, so the id compared next is one that this start found
    // and not a leftover of the first process.
    ASSERT_EQ(0, start_vm());
    EXPECT_NE(first_pid, vm_.vm_pid);
    EXPECT_TRUE(poll_until([&] { return vm_.online; }));
    EXPECT_EQ(0, vm_.poll(true));

    int second_pid = vm_.vm_pid;
    EXPECT_EQ(0, vm_.poweroff());
    EXPECT_FALSE(vm_.online);
    EXPECT_TRUE(process_gone(second_pid));
    EXPECT_EQ(0, vm_.poll(true));
    EXPECT_EQ("poweroff", tool_vm_state());
    std::string err = testing::internal::GetCapturedStderr();

    // The guest's text is full of printf conversions and has to arrive unchanged, with both
    // percent signs at its end. Used as a format string it would read arguments that do not exist,
    // and %n would even write to memory.
    EXPECT_EQ(1, count_of(err, "): Guest Log: guest says 100% done: %s %d %n %%\n")) << err;
    EXPECT_EQ(1, count_of(err, "Successfully started VM. (PID = '" + std::to_string(first_pid) + "')"));
    // The six changes form one chain, each old state being the new state of the line before. A
    // count of 1 for each also shows that the queries made inside stop() and poweroff() do not
    // cause a change to be logged twice.
    EXPECT_EQ(1, count_of(err, "(old = 'poweroff', new = 'running')"));
    EXPECT_EQ(1, count_of(err, "(old = 'running', new = 'paused')"));
    EXPECT_EQ(1, count_of(err, "(old = 'paused', new = 'running')"));
    EXPECT_EQ(1, count_of(err, "(old = 'running', new = 'saved')"));
    EXPECT_EQ(1, count_of(err, "(old = 'saved', new = 'running')"));
    EXPECT_EQ(1, count_of(err, "(old = 'running', new = 'poweroff')"));
    // stop() and poweroff() share this success line, hence two.
    EXPECT_EQ(2, count_of(err, "Successfully stopped VM.\n"));
    EXPECT_EQ(0, count_of(err, "terminated"));

    const std::string record = read_slot_file("vboxsim_record.txt");
    EXPECT_NE(std::string::npos, record.find("-q startvm gavra_simtest --type headless\n"));
    EXPECT_NE(std::string::npos, record.find("-q controlvm gavra_simtest savestate\n"));
    EXPECT_NE(std::string::npos, record.find("-q controlvm gavra_simtest poweroff\n"));
}

// A guest that logs "first boot", and "second boot" when its VM is started again.
const char* const TWO_BOOTS_GUEST =
    "#!/bin/sh\n"
    "if [ \"$VBOXSIM_RESUMED\" = 1 ]; then VBoxControl --nologo writelog 'second boot'; "
    "else VBoxControl --nologo writelog 'first boot'; fi\n"
    "while true; do sleep 0.1; done\n";

// last_guest_log_time marks how far the guest's lines have been copied, and the times in a VM's
// log begin near zero at each start. A start must reset the mark: measured against an old mark of
// five hours, a line written one second into the new run would look like one copied long ago.
TEST_F(RunCycleTest, AStartedVmsGuestLinesAreCopiedWhateverTheOldLogSaid) {
    create_vm(TWO_BOOTS_GUEST);
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, start_vm());
    EXPECT_TRUE(poll_until([&] { return vm_.last_guest_log_time.seconds +
                                        vm_.last_guest_log_time.fraction > 0; }));
    EXPECT_EQ(0, vm_.stop());
    // As if the earlier log had run for hours: the new VM's log starts near zero.
    vm_.last_guest_log_time.hours = 5;
    vm_.vm_pid = 0;
    ASSERT_EQ(0, start_vm());
    // Both parts are needed. hours == 0 shows that the old mark is gone, and a time above zero
    // shows that a line of the new log has been taken.
    bool copied = poll_until([&] { return vm_.last_guest_log_time.hours == 0 &&
                                          vm_.last_guest_log_time.seconds +
                                          vm_.last_guest_log_time.fraction > 0; });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(copied);
    EXPECT_EQ(1, count_of(err, "Guest Log: first boot\n")) << err;
    EXPECT_EQ(1, count_of(err, "Guest Log: second boot\n")) << err;
}

// A wrapper started again (after a quit, say) finds the earlier run's log: its
// guest lines were copied by the wrapper of that run, and only the new run's
// lines are new.
TEST_F(RunCycleTest, ARestartedWrapperCopiesOnlyTheNewRunsGuestLines) {
    create_vm(TWO_BOOTS_GUEST);
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, start_vm());
    EXPECT_TRUE(poll_until([&] { return vm_.last_guest_log_time.seconds + vm_.last_guest_log_time.fraction > 0; }));
    EXPECT_EQ(0, vm_.stop());
    testing::internal::GetCapturedStderr();

    // Plays the restarted wrapper: it gets the names and settings but neither the process id nor
    // the time of the last guest line copied, so it cannot know from memory that "first boot" was
    // handled.
    vboxmanage::VBOX_VM again;
    again.master_name = vm_.master_name;
    again.vbox_home_dir = vm_.vbox_home_dir;
    again.version_text = vm_.version_text;
    again.waits = vm_.waits;
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, again.run(false));
    // run() is called directly on this second object, so its process is entered in the fixture's
    // list by hand.
    started_pids_.push_back(again.vm_pid);
    double deadline = dtime() + 15;
    // The loop is written out because the object to be polled is `again`, while poll_until()
    // serves vm_. The deadline keeps a guest that says nothing from hanging the test.
    while (again.last_guest_log_time.seconds + again.last_guest_log_time.fraction == 0 && dtime() < deadline) {
        again.poll(false);
        gavra_sleep(0.1);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, count_of(err, "Guest Log: first boot\n")) << err;
    EXPECT_EQ(1, count_of(err, "Guest Log: second boot\n")) << err;
}

// Every command that changes the VM's state tells the watch itself, so that the
// state is queried until it settles; no caller has to remember it.
TEST_F(RunCycleTest, StateChangingOperationsTellTheWatch) {
    create_vm(idle_guest_script());
    std::vector<std::string> told;
    std::string current;
    // Notes which operation was running when the watch was told. current is set before each call,
    // so a notice can be matched to its operation by name.
    vm_.state_changing = [&] { told.push_back(current); };
    // The order matters, as each operation needs the state left by the one before: a resume needs
    // a paused VM, and a stop of an offline VM would return without sending anything.
    const struct {
        const char* name;
        std::function<int()> op;
    } ops[] = {
        {"start", [&] { return start_vm(); }},
        {"pause", [&] { return vm_.pause(); }},
        {"resume", [&] { return vm_.resume(); }},
        {"create_snapshot", [&] { return vm_.create_snapshot(60); }},
        {"stop", [&] { return vm_.stop(); }},
    };
    testing::internal::CaptureStderr();
    for (const auto& o : ops) {
        current = o.name;
        EXPECT_EQ(0, o.op()) << o.name;
        if (std::string(o.name) == "start") {
            EXPECT_TRUE(poll_until([&] { return vm_.online; }));
        }
        // One notice at the least is asked for; an operation may tell the watch more than once.
        EXPECT_NE(told.end(), std::find(told.begin(), told.end(), o.name)) << o.name;
    }
    testing::internal::GetCapturedStderr();
    // The callback holds references to told and current, which end with this function, while vm_
    // belongs to the fixture and lives on. Left in place, a state change during the teardown would
    // write to dead variables.
    vm_.state_changing = nullptr;
}

TEST_F(RunCycleTest, ACrashedVmIsAborted) {
    write_faults("crash at=0.5\n");
    create_vm(idle_guest_script());
    ASSERT_EQ(0, start_vm());
    int pid = vm_.vm_pid;
    testing::internal::CaptureStderr();
    bool crashed = poll_until([&] { return vm_.crashed; });
    bool gone = process_gone(pid);
    // This is the first poll here that logs. Those made while waiting neither logged nor
    // remembered a state, so the line reads from 'poweroff' to 'aborted' although the VM ran in
    // between.
    vm_.poll(true);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(crashed);
    EXPECT_FALSE(vm_.online);
    EXPECT_TRUE(gone);
    EXPECT_NE(std::string::npos, err.find("Status Report: virtualbox/vboxheadless is no longer running."));
    // aborted is a known state: a state change, not the line for other states.
    EXPECT_NE(std::string::npos, err.find("VM state change detected. (old = 'poweroff', new = 'aborted')"));
    EXPECT_EQ(std::string::npos, err.find("VM is no longer in a running state."));

    // Nothing is left to stop.
    EXPECT_EQ(0, vm_.poweroff());
}

// A guru meditation is offline and crashed for the wrapper, yet its process still exists. Code
// that takes online == false to mean "the process is gone" would be wrong for this state.
TEST_F(RunCycleTest, AGuruMeditationCountsAsACrash) {
    write_faults("guru at=0.5\n");
    create_vm(idle_guest_script());
    ASSERT_EQ(0, start_vm());
    ASSERT_TRUE(poll_until([&] { return vm_.crashed; }));
    EXPECT_FALSE(vm_.online);
    EXPECT_EQ("gurumeditation", tool_vm_state());
    // The VM process is still there until the VM is powered off.
    EXPECT_TRUE(process_exists(vm_.vm_pid));
    // Set by hand because poweroff() of an offline VM sends no command, and this VM needs one to
    // leave the guru meditation.
    vm_.online = true;
    EXPECT_EQ(0, vm_.poweroff());
    EXPECT_FALSE(vm_.online);
}

// With a known process id, a stop that fails still ends in 0: the process is killed and the VM is
// at rest. Nothing was saved, so VirtualBox reports "aborted" and not "saved".
TEST_F(RunCycleTest, AFailedSavestateEndsInAHardKill) {
    write_faults("fail cmd=controlvm match=savestate code=0x80004005 message=\"Saving failed\"\n");
    create_vm(idle_guest_script());
    ASSERT_EQ(0, start_vm());
    ASSERT_TRUE(poll_until([&] { return vm_.online; }));
    int pid = vm_.vm_pid;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm_.stop());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("VM did not stop when requested.\n"));
    EXPECT_NE(std::string::npos, err.find("VM was successfully terminated.\n"));
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ("aborted", tool_vm_state());
}

// A savestate that the tool accepts but that never takes the VM down: a stand-in
// in front of the simulator swallows the savestate request.
TEST_F(RunCycleTest, ASavestateThatNeverCompletesEndsInAHardKill) {
    create_vm(idle_guest_script());
    ASSERT_EQ(0, start_vm());
    ASSERT_TRUE(poll_until([&] { return vm_.online; }));
    int pid = vm_.vm_pid;

    mkdir((slot_dir_ + "/stub").c_str(), 0755);
    // The script ends with 0 as soon as one argument is savestate and passes any other command on
    // to the simulator. Thus stop() sees an accepted command, while its queries go on finding a
    // running VM.
    write_slot_file("stub/VBoxManage",
                    "#!/bin/sh\n"
                    "for a in \"$@\"; do [ \"$a\" = savestate ] && exit 0; done\n"
                    "exec \"" VELMARA_SIM_BIN "/VBoxManage\" \"$@\"\n");
    chmod((slot_dir_ + "/stub/VBoxManage").c_str(), 0755);
    // Copied into a string because the setenv that follows may invalidate the pointer that getenv
    // returned.
    std::string old_path = getenv("PATH");
    setenv("PATH", (slot_dir_ + "/stub:" + old_path).c_str(), 1);
    // The wait has to run out in full before the kill, so it is cut to two seconds.
    vm_.waits.stop_wait_seconds = 2;
    testing::internal::CaptureStderr();
    int retval = vm_.stop();
    std::string err = testing::internal::GetCapturedStderr();
    // Restored before the checks, so that the poll below and the rest of the test program find the
    // simulator itself again.
    setenv("PATH", old_path.c_str(), 1);

    EXPECT_EQ(0, retval);
    EXPECT_NE(std::string::npos, err.find("VM did not stop when requested.\n"));
    EXPECT_NE(std::string::npos, err.find("VM was successfully terminated.\n"));
    EXPECT_TRUE(process_gone(pid));
    vm_.poll(false);
    EXPECT_TRUE(vm_.crashed) << "a killed VM process leaves an aborted VM";
}

TEST_F(RunCycleTest, FailureChecksSeeScriptedVmLogLines) {
    // Each row pairs a log line with the check that must find it. The checks belong to VBOX_BASE
    // and are called on vm_ through member pointers.
    const struct {
        const char* line;
        bool (VBOX_BASE::*check)();
    } cases[] = {
        {"HM: VERR_VMX_MSR_LOCKED_OR_DISABLED", &VBOX_BASE::is_logged_failure_vm_extensions_disabled},
        {"HM: VERR_SVM_IN_USE", &VBOX_BASE::is_logged_failure_vm_extensions_in_use},
        {"HM: VERR_SVM_NO_SVM", &VBOX_BASE::is_logged_failure_vm_extensions_not_supported},
        {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))",
         &VBOX_BASE::is_logged_failure_vm_powerup},
        {"PGM: VERR_NO_MEMORY", &VBOX_BASE::is_logged_failure_host_out_of_memory},
        {"Guest Log: job ended with EXIT_OUT_OF_MEMORY", &VBOX_BASE::is_logged_failure_guest_job_out_of_memory},
    };
    create_vm(idle_guest_script());
    for (const auto& c : cases) {
        write_faults(std::string("vmlog times=1 text=\"") + c.line + "\"\n");
        ASSERT_EQ(0, start_vm()) << c.line;
        ASSERT_TRUE(poll_until([&] { return vm_.online; })) << c.line;
        EXPECT_TRUE((vm_.*c.check)()) << c.line;
        // A line meant for another check must not set off the first one. For the first row the
        // second operand is false, so that row passes here although its own check is true.
        EXPECT_FALSE(vm_.is_logged_failure_vm_extensions_disabled() &&
                     c.check != &VBOX_BASE::is_logged_failure_vm_extensions_disabled)
            << c.line;
        EXPECT_EQ(0, vm_.poweroff()) << c.line;
        vm_.vm_pid = 0;
        std::filesystem::remove(slot_dir_ + "/vboxsim_faults.txt");
        // The simulator's count goes with the script. Each script says times=1, and a count kept
        // from the case before could make the next line seem used up already.
        std::filesystem::remove(vbox_home_ + "/vboxsim-faults.count");
    }
}

// VirtualBox's own "unknown" (or a state of a later version) says nothing about
// the VM: the running VM stays online for the controller.
TEST_F(RunCycleTest, AStateThatSaysNothingKeepsTheRunningVmOnline) {
    create_vm(idle_guest_script());
    ASSERT_EQ(0, start_vm());
    ASSERT_TRUE(poll_until([&] { return vm_.online; }));
    write_faults("vmstate text=unknown\n");
    testing::internal::CaptureStderr();
    // Three polls and one line in the log: with a VM that stays in such a state for hours, a line
    // for each poll would flood the log.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, vm_.poll(true));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vm_.online);
    EXPECT_FALSE(vm_.crashed);
    EXPECT_EQ(1, count_of(err, "VM state 'unknown' is not one that velmara knows")) << err;
    // Without the override the tool reports the real state again, and the next poll acts on it as
    // usual.
    write_faults("");
    EXPECT_EQ(0, vm_.poll(true));
    EXPECT_TRUE(vm_.online);
    EXPECT_EQ(0, vm_.poweroff());
}

// After 32768 guest lines in one run VirtualBox's log drops the rest.
TEST_F(RunCycleTest, MutedGuestLinesAreNotedOnce) {
    create_vm("#!/bin/sh\n"
              "VBoxControl --nologo writelog $(seq 1 32800)\n"
              "while true; do sleep 0.1; done\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, start_vm());
    // Waits for VirtualBox's own muting line to be in the log, read through get_vm_log(). Checking
    // sooner could miss the note just because the guest was still writing its 32800 lines.
    bool noted = poll_until([&] {
        std::string log;
        vm_.get_vm_log(log, true, 16384);
        return log.find("muting it.") != std::string::npos;
    });
    // At least one of these polls comes after the muting line is in the log, so the note must
    // exist by then; the others would show it if it were repeated.
    for (int i = 0; i < 3; ++i) vm_.poll(false);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(noted);
    // On failure just the last 2000 characters are printed, because the captured text can hold
    // tens of thousands of guest lines.
    EXPECT_EQ(1, count_of(err, "NOTE: VirtualBox writes no more of the guest's lines into the VM log "
                               "in this run (it says: 32768 messages from group DEV_VMM_BACKDOOR"))
        << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
    // The guest sends 32800 lines, 32 more than the limit, so its last one must be among those
    // dropped. Finding it would mean that the limit was not reached and the test proved nothing.
    EXPECT_EQ(0, count_of(err, "Guest Log: 32800\n")) << "dropped by VirtualBox";
    EXPECT_EQ(0, vm_.poweroff());
}

TEST_F(RunCycleTest, DumpHypervisorLogsShowsTheVmsLogs) {
    create_vm(idle_guest_script());
    ASSERT_EQ(0, start_vm());
    ASSERT_TRUE(poll_until([&] { return vm_.online; }));
    testing::internal::CaptureStderr();
    vm_.dump_hypervisor_logs(true);
    std::string err = testing::internal::GetCapturedStderr();
    size_t system = err.find("\n    Hypervisor System Log:\n\n");
    size_t execution = err.find("\n    VM Execution Log:\n\n");
    size_t startup = err.find("\n    VM Startup Log:\n\n");
    size_t trace = err.find("\n    VM Trace Log:\n\n");
    // The system log's heading is the very start of the output, so nothing is printed before it.
    // ASSERT is used for all four positions because the cuts below would be meaningless with npos.
    ASSERT_EQ(0u, system);
    ASSERT_NE(std::string::npos, execution);
    ASSERT_NE(std::string::npos, startup);
    ASSERT_NE(std::string::npos, trace);
    EXPECT_LT(execution, startup);
    EXPECT_LT(startup, trace);
    // Each section is cut from its own heading to the next one, so a line that was printed under
    // the wrong heading fails the check.
    EXPECT_NE(std::string::npos, err.substr(system, execution - system).find("Started machine"));
    EXPECT_NE(std::string::npos, err.substr(execution, startup - execution).find("Process ID: "));
    // VirtualBox writes no start-up log on Linux: that section stays empty.
    EXPECT_EQ("\n    VM Startup Log:\n\n", err.substr(startup, trace - startup));
    EXPECT_NE(std::string::npos, err.substr(trace).find("Command: VBoxManage -q startvm"));
    // The VM is still running, so there is no exit code to show.
    EXPECT_EQ(std::string::npos, err.find("VM Exit Code"));
    // These files are looked for at the top of the slot directory, not in the VM's Logs folder.
    // VBoxStartup.log is absent, in line with the empty start-up section above.
    EXPECT_TRUE(slot_file_exists("VBoxSVC.log"));
    EXPECT_TRUE(slot_file_exists("VBox.log"));
    EXPECT_FALSE(slot_file_exists("VBoxStartup.log"));
}

}  // namespace
