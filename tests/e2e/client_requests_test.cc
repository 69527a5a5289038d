// SPDX-License-Identifier: Apache-2.0
// The client's requests besides suspend, resume, quit and abort: network
// suspension carried by the heartbeat, and a preference change that re-applies the
// VM's throttles.
#include "tests/e2e/e2e_task_test.h"

class ClientRequestsTest : public E2ETaskTest {};

TEST_F(ClientRequestsTest, NetworkSuspensionFollowsTheHeartbeat) {
    job("<memory_size_mb>64</memory_size_mb>\n<enable_network/>");
    guest();
    env("GUEST_STEPS", "1000");
    run(task("after-log \"Checkpoint Interval is now\" +1 suspend_network\n"
             "after-log \"Disabling network access for VM.\" +1 resume_network\n"
             "after-log \"Enabling network access for VM.\" +1 quit\n"));

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    EXPECT_TRUE(report_.runs[0].temporary_exit) << explain();
    int off = log_line("Disabling network access for VM.");
    int on = log_line("Enabling network access for VM.", off);
    EXPECT_LE(0, off) << explain();
    EXPECT_LT(off, on) << explain();
    // The cable is switched with either command VirtualBox offers for it.
    auto switched = [&](const char* state) {
        return !recorded(vm_name() + " --cableconnected1 " + std::string(state)).empty() ||
               !recorded(vm_name() + " setlinkstate1 " + std::string(state)).empty();
    };
    EXPECT_TRUE(switched("off")) << explain();
    EXPECT_TRUE(switched("on")) << explain();
    // The switch happened while the network was asked off and back on, once each way.
    EXPECT_EQ(-1, log_line("Disabling network access for VM.", on));
}

TEST_F(ClientRequestsTest, PreferenceChangeReappliesThrottles) {
    job("<memory_size_mb>64</memory_size_mb>\n<enable_network/>");
    guest();
    env("GUEST_STEPS", "1000");
    run(task("after-log \"Checkpoint Interval is now\" +1 set cpu_usage_limit 50\n"
             "then 0 set max_bytes_sec_down 204800\n"
             "then 0 set checkpoint_period 7\n"
             "then 0 reread_app_info\n"
             "after-log \"Checkpoint Interval is now 7 seconds.\" +0.5 quit\n"));

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    EXPECT_TRUE(report_.runs[0].temporary_exit) << explain();
    // The first pass applies the preferences as a change too.
    int first = log_line("Preference change detected");
    int second = log_line("Preference change detected", first);
    EXPECT_LE(0, first) << explain();
    EXPECT_LT(first, second) << explain();
    EXPECT_LT(first, log_line("Setting CPU throttle for VM. (100%)", first));
    EXPECT_LT(second, log_line("Setting CPU throttle for VM. (50%)", second)) << explain();
    EXPECT_LT(second, log_line("Setting network throttle for VM. (200KB)", second)) << explain();
    EXPECT_LT(second, log_line("Checkpoint Interval is now 7 seconds.", second));
    EXPECT_FALSE(recorded("controlvm " + vm_name() + " cpuexecutioncap 50").empty());
    EXPECT_FALSE(recorded("bandwidthctl " + vm_name() + " set " + vm_name() + "_net --limit 200K").empty())
        << explain();
}

// A limit lifted in the preferences (0) leaves the VM's bandwidth group.
TEST_F(ClientRequestsTest, ALiftedNetworkLimitIsApplied) {
    job("<memory_size_mb>64</memory_size_mb>\n<enable_network/>");
    guest();
    env("GUEST_STEPS", "1000");
    run(task("after-log \"Checkpoint Interval is now\" +1 set max_bytes_sec_down 204800\n"
             "then 0 reread_app_info\n"
             "after-log \"Setting network throttle for VM. (200KB)\" +1 set max_bytes_sec_down 0\n"
             "then 0 reread_app_info\n"
             "then 3 quit\n"));

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    int limited = log_line("Setting network throttle for VM. (200KB)");
    EXPECT_LE(0, limited) << explain();
    EXPECT_LT(limited, log_line("Setting network throttle for VM. (1024GB)", limited)) << explain();
    std::string groups = vboxmanage({"bandwidthctl", vm_name(), "list", "--machinereadable"});
    EXPECT_EQ(std::string::npos, groups.find(",Network,204800")) << groups;
    EXPECT_NE(std::string::npos, groups.find(",Network,1099511627776")) << groups;
}
