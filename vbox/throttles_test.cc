// SPDX-License-Identifier: Apache-2.0
// Throttles and usage metrics: the commands and log lines of the limits in newer
// and older VirtualBox forms, the byte counters' sums, the never-decreasing CPU
// time, the process priority, and in the simulator a guest's busy loop and the
// network counters of a running VM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "vbox/fake_vboxmanage_test.h"
#include "vbox/sim_vm_test.h"
#include "vbox/vbox_vboxmanage.h"

namespace {

using ARGV = std::vector<std::string>;

// The version text decides which command a bandwidth limit becomes: with NEWER the cases below
// expect bandwidthctl and a limit with a unit, with OLDER modifyvm's --nicspeed1 and a bare
// number.
const char NEWER[] = "VirtualBox VBoxManage Interface (Version: 7.0.14r161095)";
const char OLDER[] = "VirtualBox VBoxManage Interface (Version: 4.2.0r80737)";

// Holds one VM object whose commands go to the fake tool. The base SetUp has to run first, and
// both names are the same, so the expected commands can name gavra_fake throughout.
class ThrottleTest : public FakeToolTest {
  protected:
    void SetUp() override {
        FakeToolTest::SetUp();
        // The waits carry the pause that vbm_popen makes between attempts and the longest time a
        // command may take, so they are set before a test provokes a failure.
        vm_.waits = waits_;
        vm_.master_name = "gavra_fake";
        vm_.vm_name = vm_.master_name;
        vm_.version_text = NEWER;
    }
    vboxmanage::VBOX_VM vm_;
};

// Each row runs one setter against the fake tool and compares its log line and the exact arguments
// received. A limit of 0 means the default: it is logged as 1024GB, and sent as 1024G in the newer
// form but as 0 in the older one.
TEST_F(ThrottleTest, LimitsBuildTheirCommandsAndLogLines) {
    using OP = int (*)(vboxmanage::VBOX_VM&);
    const struct {
        const char* why;
        const char* version;
        // A plain function pointer: the lambdas capture nothing and get the VM as their parameter.
        OP op;
        // Ends with its newline, so that a match also proves that nothing follows on that line.
        const char* log_line;
        ARGV args;
    } cases[] = {
        {"network on", NEWER, [](vboxmanage::VBOX_VM& v) { return v.set_network_access(true); },
         "Enabling network access for VM.\n",
         {"-q", "modifyvm", "gavra_fake", "--cableconnected1", "on"}},
        {"network off", NEWER, [](vboxmanage::VBOX_VM& v) { return v.set_network_access(false); },
         "Disabling network access for VM.\n",
         {"-q", "modifyvm", "gavra_fake", "--cableconnected1", "off"}},
        // A live VM's configuration is locked: its cable is switched through its session.
        {"network on, VM online", NEWER,
         [](vboxmanage::VBOX_VM& v) {
             // The online flag alone moves the cable command from modifyvm to controlvm. It is put
             // back before returning because the rows share one vm_.
             v.online = true;
             int r = v.set_network_access(true);
             v.online = false;
             return r;
         },
         "Enabling network access for VM.\n",
         {"-q", "controlvm", "gavra_fake", "setlinkstate1", "on"}},
        {"network off, VM online", NEWER,
         [](vboxmanage::VBOX_VM& v) {
             v.online = true;
             int r = v.set_network_access(false);
             v.online = false;
             return r;
         },
         "Disabling network access for VM.\n",
         {"-q", "controlvm", "gavra_fake", "setlinkstate1", "off"}},
        {"CPU cap", NEWER, [](vboxmanage::VBOX_VM& v) { return v.set_cpu_usage(42); },
         "Setting CPU throttle for VM. (42%)\n",
         {"-q", "controlvm", "gavra_fake", "cpuexecutioncap", "42"}},
        {"bandwidth limit", NEWER, [](vboxmanage::VBOX_VM& v) { return v.set_network_usage(300); },
         "Setting network throttle for VM. (300KB)\n",
         {"-q", "bandwidthctl", "gavra_fake", "set", "gavra_fake_net", "--limit", "300K"}},
        {"bandwidth default", NEWER, [](vboxmanage::VBOX_VM& v) { return v.set_network_usage(0); },
         "Setting network throttle for VM. (1024GB)\n",
         {"-q", "bandwidthctl", "gavra_fake", "set", "gavra_fake_net", "--limit", "1024G"}},
        {"older bandwidth limit", OLDER, [](vboxmanage::VBOX_VM& v) { return v.set_network_usage(300); },
         "Setting network throttle for VM. (300KB)\n",
         {"-q", "modifyvm", "gavra_fake", "--nicspeed1", "300"}},
        {"older bandwidth default", OLDER, [](vboxmanage::VBOX_VM& v) { return v.set_network_usage(0); },
         "Setting network throttle for VM. (1024GB)\n",
         {"-q", "modifyvm", "gavra_fake", "--nicspeed1", "0"}},
    };
    for (const auto& c : cases) {
        reset_count();
        // Empties the recorded arguments, so that received() holds this row's run only and index 0
        // is the right one.
        write_slot_file("fake/args", "");
        vm_.version_text = c.version;
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, c.op(vm_)) << c.why;
        std::string err = testing::internal::GetCapturedStderr();
        // The text must come directly after "): ", the end of the log line's prefix, and not just
        // anywhere in the output.
        EXPECT_NE(std::string::npos, err.find("): " + std::string(c.log_line))) << c.why << err;
        // An ASSERT, as the next line indexes element 0, which does not exist if no command ran.
        ASSERT_EQ(1u, received().size()) << c.why;
        EXPECT_EQ(c.args, received()[0]) << c.why;
    }
}

// E_FAIL is not one of the codes that vbm_popen retries by itself, so the six attempts (the first
// and MAX_RETRIES = 5 more) show that the setter asks for retries. The code that comes back is the
// one printed on the Details line.
TEST_F(ThrottleTest, FailedLimitsAreRetriedAndReturned) {
    fake_output("VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    // Starts from the opposite value, so that the true found after the failed call must have been
    // set by it.
    vm_.network_suspended = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<int>(0x80004005), vm_.set_network_access(false));
    EXPECT_TRUE(vm_.network_suspended) << "the requested cable state is kept even on failure";
    // Counted before the next setter runs, whose attempts would add to the number.
    EXPECT_EQ(6, attempts());
    EXPECT_EQ(static_cast<int>(0x80004005), vm_.set_network_access(true));
    EXPECT_FALSE(vm_.network_suspended);
    EXPECT_EQ(static_cast<int>(0x80004005), vm_.set_cpu_usage(50));
    std::string err = testing::internal::GetCapturedStderr();
    // The log prints the code as a signed number: 0x80004005 is 2147500037, and less 2^32 that is
    // -2147467259.
    EXPECT_NE(std::string::npos, err.find("Error in disable network for VM: -2147467259"));
    EXPECT_NE(std::string::npos, err.find("Error in CPU throttle for VM: -2147467259"));
}

// The total takes in whole, fractional and exponent forms from different devices: 1000 + 250.5 +
// 2e3 = 3250.5. The fake gives both directions the same text, so only the recorded patterns tell
// the sent query from the received one.
TEST_F(ThrottleTest, ByteCountersSumEveryCounterValue) {
    fake_output(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n<Statistics>\n"
        "<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/E1000#0/TransmitBytes\"/>\n"
        "<Counter c=\"250.5\" unit=\"bytes\" name=\"/Devices/E1000#1/TransmitBytes\"/>\n"
        "<Counter c=\"2e3\" unit=\"bytes\" name=\"/Devices/PCNet#0/TransmitBytes\"/>\n"
        "</Statistics>\n");
    // No total can be -1, so a query that left its argument untouched would show.
    double sent = -1, received_bytes = -1;
    EXPECT_EQ(0, vm_.get_vm_network_bytes_sent(sent));
    EXPECT_DOUBLE_EQ(3250.5, sent);
    EXPECT_EQ(0, vm_.get_vm_network_bytes_received(received_bytes));
    EXPECT_DOUBLE_EQ(3250.5, received_bytes);
    auto runs = received();
    EXPECT_EQ((ARGV{"-q", "debugvm", "gavra_fake", "statistics", "--pattern",
                    "/Devices/*/TransmitBytes"}),
              runs.at(0));
    EXPECT_EQ((ARGV{"-q", "debugvm", "gavra_fake", "statistics", "--pattern",
                    "/Devices/*/ReceiveBytes"}),
              runs.at(1));

    // An empty list must overwrite the 3250.5 still in sent, and it counts as success, unlike the
    // failed query further down.
    fake_output("<Statistics>\n</Statistics>\n");
    EXPECT_EQ(0, vm_.get_vm_network_bytes_sent(sent));
    EXPECT_EQ(0, sent) << "no counter is a total of 0";

    fake_output("<Counter c=\"7");   // cut short: the value runs to the end
    EXPECT_EQ(0, vm_.get_vm_network_bytes_sent(sent));
    EXPECT_EQ(7, sent);

    fake_output("VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    // A value that none of the earlier outputs gives, so finding it afterwards means that the
    // failed query wrote nothing.
    sent = 1234;
    testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<int>(0x80004005), vm_.get_vm_network_bytes_sent(sent));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(1234, sent) << "a failed query leaves the previous total";
}

// A child that waits until it is killed.
pid_t start_waiting_child() {
    // The child must never return from here, or it would carry on with the test in a second
    // process. pause() comes back after a handled signal, hence the loop. A failed fork returns
    // -1, which callers check before using the id.
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

// A child that burns CPU until it is killed.
pid_t start_busy_child() {
    pid_t pid = fork();
    if (pid == 0) {
        // volatile makes each addition a real memory access; without it the compiler could drop a
        // loop that has no visible effect.
        volatile unsigned long x = 0;
        while (true) x = x + 1;
    }
    return pid;
}

// Kills and also reaps the child, so that no zombie stays and its id is free again on return. A
// signal that interrupts the wait only repeats it. The id must be positive: kill with -1 would
// signal every process the user may reach, so the tests assert the fork's result first.
void end_child(pid_t pid) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

TEST_F(ThrottleTest, CpuTimeNeverDecreases) {
    pid_t busy = start_busy_child();
    ASSERT_GT(busy, 0);
    vm_.vm_pid = busy;
    double first = vm_.get_vm_cpu_time();
    // A busy child can use up to about 1.2 s of CPU time here; the bound of 0.3 below leaves room
    // for a loaded machine.
    gavra_sleep(1.2);
    double second = vm_.get_vm_cpu_time();
    end_child(busy);
    EXPECT_GE(second, first);
    EXPECT_GT(second, 0.3);
    // The process has gone: its tree measures 0, the VM's time stays.
    EXPECT_EQ(second, vm_.get_vm_cpu_time());
    // current_cpu_time is the figure the getter will not go below: a measurement smaller than 1e9
    // leaves it as it is.
    vm_.current_cpu_time = 1e9;
    EXPECT_EQ(1e9, vm_.get_vm_cpu_time());
}

TEST_F(ThrottleTest, PriorityChangesOnlyTheVmProcess) {
    errno = 0;
    int own_before = getpriority(PRIO_PROCESS, 0);
    // For setpriority, process 0 means the caller, so a VM without a process must be skipped. The
    // call still reports 0.
    vm_.vm_pid = 0;
    EXPECT_EQ(0, vm_.lower_vm_process_priority());
    EXPECT_EQ(own_before, getpriority(PRIO_PROCESS, 0)) << "process id 0 is the wrapper itself";

    pid_t child = start_waiting_child();
    ASSERT_GE(child, 0);
    vm_.vm_pid = child;
    EXPECT_EQ(0, vm_.lower_vm_process_priority());
    EXPECT_EQ(10, getpriority(PRIO_PROCESS, static_cast<id_t>(child)));
    EXPECT_EQ(own_before, getpriority(PRIO_PROCESS, 0));
    EXPECT_EQ(0, vm_.reset_vm_process_priority());
    // Raising a priority again needs privileges; an ordinary user keeps nice 10.
    int after_reset = getpriority(PRIO_PROCESS, static_cast<id_t>(child));
    if (geteuid() == 0) {
        EXPECT_EQ(0, after_reset);
    }

    // resume lowers the priority and pause restores it, whatever the command does.
    fake_output("");
    EXPECT_EQ(0, vm_.resume());
    // As root the reset above had brought the child back to 0, so the 10 seen here is resume's
    // doing. For an ordinary user it had stayed at 10 all along.
    EXPECT_EQ(10, getpriority(PRIO_PROCESS, static_cast<id_t>(child)));
    EXPECT_EQ(0, vm_.pause());
    if (geteuid() == 0) {
        EXPECT_EQ(0, getpriority(PRIO_PROCESS, static_cast<id_t>(child)));
    }
    end_child(child);
}

// Once the VM process has ended, its id is not acted on again: a later process
// that gets the id is neither reprioritised, killed nor measured. A new vm_pid is
// held afresh.
TEST_F(ThrottleTest, AnEndedVmProcessIsNeverActedOnThroughItsId) {
    pid_t child = start_waiting_child();
    ASSERT_GE(child, 0);
    // Assigned while the child is alive, so that the VM object takes hold of this very process
    // before it ends.
    vm_.vm_pid = child;
    EXPECT_FALSE(vm_.vm_process_ended());
    EXPECT_EQ(0, vm_.lower_vm_process_priority());
    EXPECT_EQ(10, getpriority(PRIO_PROCESS, static_cast<id_t>(child)));
    // The child is reaped too, not only killed: from here on the kernel may give its id to another
    // process, which is the situation under test.
    end_child(child);
    EXPECT_TRUE(vm_.vm_process_ended());
    vm_.current_cpu_time = 5;
    EXPECT_EQ(5, vm_.get_vm_cpu_time()) << "no tree of whatever has the id now";
    // The signal is refused with ERR_KILL instead of being sent to whatever process the number may
    // now denote.
    EXPECT_EQ(ERR_KILL, vm_.vm_process().send_signal(SIGKILL));
    // The same id again is the ended process, not whatever process may have it now.
    vm_.vm_pid = child;
    EXPECT_TRUE(vm_.vm_process_ended());

    pid_t next = start_waiting_child();
    ASSERT_GE(next, 0);
    vm_.vm_pid = next;
    EXPECT_FALSE(vm_.vm_process_ended()) << "a new VM process is held afresh";
    EXPECT_EQ(0, vm_.lower_vm_process_priority());
    EXPECT_EQ(10, getpriority(PRIO_PROCESS, static_cast<id_t>(next)));
    end_child(next);
}

// ---- Usage of a VM in the simulator ----------------------------------------------

class VmUsageTest : public SimVmTest {};

// The guest script spins in a shell, so the time comes from a descendant of the VM process and not
// from that process alone. Samples taken about every 0.5 s over 2.5 s may stay equal but not fall.
TEST_F(VmUsageTest, TheGuestsBusyLoopIsMeasuredAndNeverGoesDown) {
    create_vm("#!/bin/sh\nwhile :; do :; done\n");
    ASSERT_EQ(0, start_vm());
    double last = vm_.get_vm_cpu_time();
    double deadline = dtime() + 2.5;
    while (dtime() < deadline) {
        gavra_sleep(0.5);
        double now = vm_.get_vm_cpu_time();
        EXPECT_GE(now, last);
        last = now;
    }
    EXPECT_GT(last, 0.8) << "the guest's busy loop is part of the VM's process tree";

    EXPECT_EQ(0, vm_.pause());
    double paused = vm_.get_vm_cpu_time();
    // Not an exact match: the guest may have used more CPU between the last sample and the pause.
    EXPECT_GE(paused, last);
    EXPECT_EQ(0, vm_.poweroff());
    EXPECT_EQ(paused, vm_.get_vm_cpu_time()) << "a VM that has gone keeps its CPU time";
}

// Runs the VM twice, first with the cable out and then with it in, so that the zeros of the first
// run can be told from counters that never move.
TEST_F(VmUsageTest, NetworkCountersFollowTheCableAndTheLimits) {
    create_vm(idle_guest_script());
    // Cable unplugged before the start: the VM sends and receives nothing.
    EXPECT_EQ(0, vm_.set_network_access(false));
    EXPECT_TRUE(vm_.network_suspended);
    ASSERT_EQ(0, start_vm());
    ASSERT_TRUE(poll_until([&] { return vm_.online; }));
    double sent = -1, got = -1;
    // Gives the counters time to grow, so that a total of 0 is due to the cable and not to an
    // early reading.
    gavra_sleep(0.3);
    EXPECT_EQ(0, vm_.get_vm_network_bytes_sent(sent));
    EXPECT_EQ(0, vm_.get_vm_network_bytes_received(got));
    EXPECT_EQ(0, sent);
    EXPECT_EQ(0, got);

    EXPECT_EQ(0, vm_.set_cpu_usage(60));
    EXPECT_EQ(0, vm_.set_network_usage(2));
    std::string info = tool_output("showvminfo \"" + vm_.master_name + "\" --machinereadable");
    EXPECT_NE(std::string::npos, info.find("cpuexecutioncap=60\n")) << info;
    // The limit is given in KB and shown in bytes: 2 * 1024 = 2048. The group's name is the VM's
    // name with _net added.
    EXPECT_NE(std::string::npos, info.find("BandwidthGroup0=\"gavra_simtest_net\",Network,2048\n")) << info;
    EXPECT_EQ(0, vm_.poweroff());

    // Plugged in again, the counters grow while the VM runs.
    EXPECT_EQ(0, vm_.set_network_access(true));
    // 0 selects the default of 1024G in place of the 2 KB limit set during the first run.
    EXPECT_EQ(0, vm_.set_network_usage(0));
    // Drops the id of the first run's process, which has ended, before a new one is started.
    vm_.vm_pid = 0;
    ASSERT_EQ(0, start_vm());
    ASSERT_TRUE(poll_until([&] { return vm_.online; }));
    EXPECT_EQ(0, vm_.get_vm_network_bytes_sent(sent));
    gavra_sleep(0.5);
    double sent_later = 0;
    EXPECT_EQ(0, vm_.get_vm_network_bytes_sent(sent_later));
    EXPECT_EQ(0, vm_.get_vm_network_bytes_received(got));
    EXPECT_GT(sent_later, sent);
    EXPECT_GT(got, 0);
}

TEST_F(VmUsageTest, CableOfARunningVmIsSwitchedWhileItRuns) {
    create_vm(idle_guest_script());
    ASSERT_EQ(0, start_vm());
    ASSERT_TRUE(poll_until([&] { return vm_.online; }));
    ASSERT_EQ(0, vm_.set_network_access(false)) << "the session lock refuses modifyvm here";
    EXPECT_TRUE(vm_.network_suspended);
    double before = -1, after = -1;
    // The cable was in when the VM started, so this total need not be 0; the test compares two
    // readings instead.
    EXPECT_EQ(0, vm_.get_vm_network_bytes_received(before));
    gavra_sleep(0.4);
    EXPECT_EQ(0, vm_.get_vm_network_bytes_received(after));
    EXPECT_EQ(before, after) << "nothing arrives through an unplugged cable";

    EXPECT_EQ(0, vm_.pause());
    EXPECT_EQ(0, vm_.set_network_access(true)) << "a paused VM has its session too";
    EXPECT_FALSE(vm_.network_suspended);
    EXPECT_EQ(0, vm_.resume());
    gavra_sleep(0.4);
    // before still holds the reading taken while unplugged. Growth is expected only after resume,
    // as a paused guest does not run.
    EXPECT_EQ(0, vm_.get_vm_network_bytes_received(after));
    EXPECT_GT(after, before);
    EXPECT_EQ(0, vm_.poweroff());
}

// controlvm and debugvm reach only a running VM; for one that has stopped
// VirtualBox prints "Machine '...' is not currently running." without a code.
TEST_F(VmUsageTest, ACommandForARunningVmThatReachesAStoppedOneFails) {
    // A refusal without a code may be retried, with a pause of 1 s that does not grow: up to 5 s
    // for each failing command unless the pauses are skipped.
    vm_.waits.pause = no_pause;
    create_vm(idle_guest_script());
    ASSERT_EQ(0, start_vm());
    ASSERT_TRUE(poll_until([&] { return vm_.online; }));
    double sent = -1;
    EXPECT_EQ(0, vm_.get_vm_network_bytes_sent(sent));
    EXPECT_EQ(0, vm_.poweroff());
    // Confirms through the tool itself that the VM is off; otherwise the refusals below would have
    // another cause.
    ASSERT_EQ("poweroff", tool_vm_state());

    testing::internal::CaptureStderr();
    // The message holds no "(0x...)", so vbm_result finds no code to return and the failure status
    // of the command becomes VBM_REFUSED, logged as -158.
    EXPECT_EQ(VBM_REFUSED, vm_.set_cpu_usage(50)) << "the cap was not applied";
    double kept = sent;
    EXPECT_EQ(VBM_REFUSED, vm_.get_vm_network_bytes_sent(kept));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sent, kept) << "a failed query leaves the previous total";
    EXPECT_NE(std::string::npos, err.find("Error in CPU throttle for VM: -158")) << err;
    EXPECT_NE(std::string::npos,
              err.find("Machine '" + vm_.master_name + "' is not currently running.")) << err;
}

// During a snapshot of the running VM (state onlinesnapshotting) the VM is still
// online: its cable goes through its session, as modifyvm would meet the lock.
TEST_F(VmUsageTest, CableOfAVmInAnOnlineSnapshotIsSwitchedThroughItsSession) {
    create_vm(idle_guest_script());
    ASSERT_EQ(0, start_vm());
    ASSERT_TRUE(poll_until([&] { return vm_.online; }));
    // Makes the simulator report this state without a real snapshot; the poll that follows lets
    // vm_ take it in before online is checked.
    write_faults("vmstate text=onlinesnapshotting\n");
    vm_.poll(false);
    ASSERT_TRUE(vm_.online);
    EXPECT_EQ(0, vm_.set_network_access(false));
    std::string record = read_file_text(slot_dir_ + "/vboxsim_record.txt");
    // The record lists the commands as the simulator received them. The positive and the negative
    // search together show that the session was used and modifyvm was not tried first.
    EXPECT_NE(std::string::npos, record.find("-q controlvm gavra_simtest setlinkstate1 off\n")) << record;
    EXPECT_EQ(std::string::npos, record.find("modifyvm gavra_simtest --cableconnected1")) << record;
    // The faked state is lifted before the power-off, so that it meets the VM's real state.
    write_faults("");
    EXPECT_EQ(0, vm_.poweroff());
}

}  // namespace
