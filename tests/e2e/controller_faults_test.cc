// SPDX-License-Identifier: Apache-2.0
// Tasks against VirtualBox's real behaviour where velmara's controller once went
// wrong (a refused command taken for success, a bandwidth group on no adapter, a
// VM resumed against VirtualBox's pause, aborted-saved not a crash, logs not
// where VBOX_USER_VMLOGDIR puts them, a stale VM's removal deleting the slot's
// disk, the 7.1 extension pack name): each test states the right outcome.
#include <filesystem>
#include <fstream>

#include "tests/e2e/e2e_task_test.h"

namespace {

const char* const IDLE_JOB = "<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>";
const char* const COMPLETING_JOB =
    "<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n"
    "<completion_trigger_file>done.txt</completion_trigger_file>";

}  // namespace

class ControllerFaultTest : public E2ETaskTest {
  protected:
    void idle_task() {
        job(IDLE_JOB);
        guest();
        env("GUEST_STEPS", "1000");
    }
    void completing_task() {
        job(COMPLETING_JOB);
        guest();
        env("GUEST_STEPS", "3");
        env("GUEST_STEP_SECONDS", "0.5");
        env("GUEST_COMPLETION_FILE", "done.txt");
        env("GUEST_COMPLETION_TEXT", "0\n0\nall done\n");
    }
};

// A command that VBoxManage rejected (exit status 1, no code) is a failure.
TEST_F(ControllerFaultTest, RejectedEssentialCommandEndsTheCreation) {
    completing_task();
    faults("reject cmd=modifyvm match=\"--memory\" message=\"Invalid RAM size\" status=1\n");
    run(task());

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    EXPECT_LE(0, log_line("Error in modifymem for VM")) << explain();
    EXPECT_TRUE(recorded("startvm").empty()) << "a half-configured VM is not started";
    EXPECT_TRUE(report_.runs[0].finish_called || report_.runs[0].temporary_exit) << explain();
    EXPECT_NE("0\n", report_.runs[0].finish_file);
}

// The network throttle's bandwidth group is attached to adapter 1: a group limits
// only the adapters that name it.
TEST_F(ControllerFaultTest, NetworkLimitActsOnTheVmsAdapter) {
    job("<memory_size_mb>64</memory_size_mb>\n<enable_network/>");
    guest();
    env("GUEST_STEPS", "1000");
    run(task("after-log \"Checkpoint Interval is now\" +1 set max_bytes_sec_down 204800\n"
             "then 0 reread_app_info\n"
             "after-log \"Setting network throttle for VM. (200KB)\" +1 quit\n"));

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    EXPECT_FALSE(recorded("bandwidthctl " + vm_name() + " set " + vm_name() + "_net --limit 200K").empty())
        << explain();
    // VirtualBox's own account of adapter 1 names the group that limits it.
    std::string info = vboxmanage({"showvminfo", vm_name()});
    EXPECT_NE(std::string::npos, info.find("Bandwidth group: " + vm_name() + "_net")) << info;
}

// A VM that VirtualBox paused for low host memory is not resumed: the task is
// tried again later, as for a start without the memory.
TEST_F(ControllerFaultTest, VmPausedForLowHostMemoryIsNotResumed) {
    idle_task();
    faults("lowmem at=2 again=1\n");
    run(task("after-log \"Checkpoint Interval is now\" +12 quit\n"));

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    EXPECT_TRUE(recorded("controlvm " + vm_name() + " resume").empty())
        << "VirtualBox's pause is not undone while the host's memory is short" << explain();
    EXPECT_LE(0, log_line("NOTE: VirtualBox has failed to allocate enough memory to continue.")) << explain();
    EXPECT_TRUE(report_.runs[0].temporary_exit) << explain();
    EXPECT_EQ("VM Hypervisor was unable to allocate enough memory.", report_.runs[0].temporary_exit_reason);
}

// The state aborted-saved (a VM that died with a saved state) is a killed VM
// process: kept for a later start, never a success.
TEST_F(ControllerFaultTest, VmThatDiedWithASavedStateIsKeptForALaterStart) {
    idle_task();
    faults("crash at=2 saved\n");
    run(task());

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    const RUN_OUTCOME& r = report_.runs[0];
    EXPECT_FALSE(r.finish_called) << "a crash is never success" << explain();
    EXPECT_TRUE(r.temporary_exit) << explain();
    EXPECT_LE(0, log_line("NOTE: The VM's process was killed")) << explain();
    EXPECT_EQ(-1, log_line("Virtual machine exited."));
}

// With VBOX_USER_VMLOGDIR set the VM's logs are where showvminfo's LogFldr says.
TEST_F(ControllerFaultTest, LogsUnderUserVmLogDirAreFound) {
    completing_task();
    env("VBOX_USER_VMLOGDIR", slot_dir_ + "/vmlogs");
    run(task());

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    EXPECT_LE(0, log_line("Successfully started VM.")) << explain();
    EXPECT_LE(0, log_line("Guest Log: e2e guest: up")) << "the guest's lines are copied" << explain();
    EXPECT_EQ("0\n", report_.runs[0].finish_file) << explain();
}

// Removing a stale VM that holds the slot's disk image on a controller of another
// name keeps the image: it is detached first.
TEST_F(ControllerFaultTest, StaleVmKeepsTheSlotsDiskImage) {
    completing_task();
    // A VM of an earlier task still holds this slot's disk image, on a controller
    // of another name.
    std::filesystem::create_directories(task_dir());
    std::filesystem::copy_file(std::string(E2E_GUEST_DIR) + "/worker.sh", task_dir() + "/vm_image.vdi");
    vboxmanage({"createvm", "--name", "stale_vm", "--basefolder", slot_dir_, "--register"});
    vboxmanage({"storagectl", "stale_vm", "--name", "SATA", "--add", "sata"});
    vboxmanage({"storageattach", "stale_vm", "--storagectl", "SATA", "--port", "0", "--device", "0",
                "--type", "hdd", "--medium", task_dir() + "/vm_image.vdi"});
    ASSERT_NE(std::string::npos, vboxmanage({"showhdinfo", task_dir() + "/vm_image.vdi"}).find("stale_vm (UUID: "));
    run(task());

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    EXPECT_LE(0, log_line("Successfully started VM.")) << "the task runs on its own disk image" << explain();
    EXPECT_EQ("0\n", report_.runs[0].finish_file) << explain();
    EXPECT_EQ(std::string::npos, vboxmanage({"list", "vms"}).find("stale_vm")) << "the stale VM is gone";
}

// The extension pack is found under the name of VirtualBox 7.1 and later too.
TEST_F(ControllerFaultTest, ExtensionPackOfCurrentVirtualBoxIsFound) {
    job("<memory_size_mb>64</memory_size_mb>\n<enable_network/>\n<enable_remotedesktop/>");
    guest();
    env("GUEST_STEPS", "1000");
    faults("version text=\"7.2.18r170000\"\n");
    run(task("after-log \"Reporting VM Process ID\" +1 quit\n"));

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    EXPECT_EQ(-1, log_line("Required extension pack not installed")) << explain();
    EXPECT_FALSE(recorded(" --vrde on ").empty()) << explain();
}
