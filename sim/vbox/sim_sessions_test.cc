// SPDX-License-Identifier: Apache-2.0
// Sessions and states of the stand-in as VirtualBox has them: a machine's lock is
// its own, so commands on one machine contend and commands on others do not; the
// windows in which a VM's session opens or closes refuse shared access; and the
// transient states of starting, stopping and snapshotting show meanwhile.
#include <thread>

#include "sim/vbox/sim_test_fixture.h"

namespace {

class VBoxSimSessionsTest : public VBoxSimTest {
  protected:
    void faults(const std::string& text) {
        write_slot_file("faults.txt", text);
        setenv("VBOXSIM_FAULTS", (slot_dir_ + "/faults.txt").c_str(), 1);
    }
    void idle_vm(const std::string& vm) {
        write_slot_file(vm + ".vdi", "idle disk");
        create_vm(vm, vm + ".vdi", false);
    }
    // Runs `args` on a thread of its own; join() gives its result.
    struct BACKGROUND {
        std::thread thread;
        VBM_RESULT result;
        VBM_RESULT join() {
            thread.join();
            return result;
        }
    };
    void in_background(BACKGROUND& b, const std::vector<std::string>& args) {
        b.thread = std::thread([&b, args, this] { b.result = vbm(args); });
    }
};

TEST_F(VBoxSimSessionsTest, AStartThatHangsRefusesSharedAccessMeanwhile) {
    idle_vm("vm1");
    faults("stuck phase=starting seconds=3 times=1\n");
    BACKGROUND start;
    in_background(start, {"startvm", "vm1", "--type", "headless"});
    ASSERT_TRUE(wait_for([&] { return vm_state("vm1") == "starting"; }));
    VBM_RESULT pause = vbm({"controlvm", "vm1", "pause"});
    EXPECT_EQ(1, pause.status);
    EXPECT_NE(std::string::npos, pause.output.find("The machine 'vm1' already has a lock request pending\n")) << pause.output;
    EXPECT_NE(std::string::npos, pause.output.find("(0x80bb0007)"));
    EXPECT_NE(std::string::npos, vbm({"snapshot", "vm1", "take", "s"}).output.find("(0x80bb0007)"));
    EXPECT_EQ("starting", vm_state("vm1")) << "showvminfo never fails on the lock";
    VBM_RESULT started = start.join();
    EXPECT_EQ(0, started.status) << started.output;
    if (int pid = vm_pid("vm1")) vm_pids_.push_back(pid);
    EXPECT_EQ("running", vm_state("vm1"));
    EXPECT_EQ(0, vbm({"controlvm", "vm1", "pause"}).status);
}

TEST_F(VBoxSimSessionsTest, APowerOffThatHangsRefusesSharedAccessMeanwhile) {
    idle_vm("vm1");
    faults("stuck phase=stopping seconds=3\n");
    start_vm("vm1");
    BACKGROUND off;
    in_background(off, {"controlvm", "vm1", "poweroff"});
    ASSERT_TRUE(wait_for([&] { return vm_state("vm1") == "stopping"; }));
    usleep(200 * 1000);
    VBM_RESULT cap = vbm({"controlvm", "vm1", "cpuexecutioncap", "50"});
    EXPECT_EQ(1, cap.status);
    EXPECT_NE(std::string::npos, cap.output.find("is already locked for a session (or being unlocked)")) << cap.output;
    EXPECT_NE(std::string::npos, cap.output.find("(0x80bb0007)"));
    EXPECT_NE(std::string::npos, vbm({"modifyvm", "vm1", "--memory", "64"}).output.find("(0x80bb0007)"));
    EXPECT_EQ("stopping", vm_state("vm1"));
    EXPECT_EQ(0, off.join().status);
    EXPECT_EQ("poweroff", vm_state("vm1"));
    EXPECT_EQ(0, vbm({"modifyvm", "vm1", "--memory", "64"}).status);
}

// A snapshot of a running VM holds it still (onlinesnapshotting) while a second
// command on the same machine shares its session and one on another machine
// is not held up; a snapshot of a stopped VM holds the machine's lock alone.
TEST_F(VBoxSimSessionsTest, SnapshotsShowTheirStateAndLockOnlyTheirMachine) {
    idle_vm("vm1");
    idle_vm("vm2");
    faults("stuck phase=snapshot seconds=3 times=2\n");
    start_vm("vm1");
    BACKGROUND take;
    in_background(take, {"snapshot", "vm1", "take", "online"});
    ASSERT_TRUE(wait_for([&] { return vm_state("vm1") == "onlinesnapshotting"; }));
    EXPECT_EQ(0, vbm({"bandwidthctl", "vm1", "set", "vm1_net", "--limit", "2M"}).status) << "the session is shared";
    EXPECT_EQ(0, vbm({"modifyvm", "vm2", "--memory", "64"}).status);
    EXPECT_EQ("onlinesnapshotting", vm_state("vm1")) << "the other machine's command did not wait for this one";
    EXPECT_EQ(0, take.join().status);
    EXPECT_EQ("running", vm_state("vm1"));
    std::string log = read_slot_file("vm1/Logs/VBox.log");
    EXPECT_NE(std::string::npos, log.find("Console: Machine state changed to 'OnlineSnapshotting'\n")) << log;

    BACKGROUND offline;
    in_background(offline, {"snapshot", "vm2", "take", "offline"});
    ASSERT_TRUE(wait_for([&] { return vm_state("vm2") == "snapshotting"; }));
    VBM_RESULT locked = vbm({"modifyvm", "vm2", "--memory", "128"});
    EXPECT_EQ(1, locked.status);
    EXPECT_NE(std::string::npos, locked.output.find("The machine 'vm2' is already locked for a session (or being unlocked)"))
        << locked.output;
    EXPECT_NE(std::string::npos, vbm({"startvm", "vm2", "--type", "headless"}).output.find(
                                     "is already locked by a session (or being locked or unlocked)"));
    EXPECT_EQ(0, offline.join().status);
    EXPECT_EQ("poweroff", vm_state("vm2"));
    EXPECT_EQ(0, vbm({"modifyvm", "vm2", "--memory", "128"}).status);
}

}  // namespace
