// SPDX-License-Identifier: Apache-2.0
// The decisions of run and cleanup, on a controller whose VirtualBox operations
// are scripted: which operations run, in which order, and what run returns.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "runtime/gavra_api.h"
#include "sim/testsupport/slot_dir_test.h"
#include "vbox/vbox_vboxmanage.h"

namespace {

// Replaces the operations that the inherited run and cleanup call with ones that append their name
// to calls and return a preset result. A test sets the result fields, calls run or cleanup, then
// compares the return value and the recorded order. The defaults describe a registered VM that is
// offline and whose operations all succeed, so a test sets only what departs from that.
class SCRIPTED_VM : public vboxmanage::VBOX_VM {
  public:
    int registered = 0;
    bool settings_file = false;
    bool disk_known = false;
    int register_result = 0;
    int stale_result = 0;
    int create_result = 0;
    // Copied into online by poll, which is how a test makes run find the VM still running.
    bool online_after_poll = false;
    int poweroff_result = 0;
    int restore_result = 0;
    int start_result = 0;
    std::vector<std::string> calls;
    // The value of vm_name at the moment of the poll, which shows whether run had already set the
    // name by then.
    std::string vm_name_at_poll;

    int is_registered() override { return note("is_registered", registered); }
    // The two bool queries answer from their own fields; note is called only to record them and
    // its result is dropped.
    bool is_vm_machine_configuration_available() override {
        note("is_vm_machine_configuration_available", 0);
        return settings_file;
    }
    int register_vm() override { return note("register_vm", register_result); }
    bool is_disk_image_registered() override {
        note("is_disk_image_registered", 0);
        return disk_known;
    }
    int deregister_stale_vm() override { return note("deregister_stale_vm", stale_result); }
    int create_vm() override { return note("create_vm", create_result); }
    // The argument is spelled out in the recorded name, so an expected sequence also pins which
    // value run passed.
    int poll(bool log_state) override {
        vm_name_at_poll = vm_name;
        online = online_after_poll;
        return note(log_state ? "poll(true)" : "poll(false)", 0);
    }
    int poweroff() override { return note("poweroff", poweroff_result); }
    int restore_snapshot() override { return note("restore_snapshot", restore_result); }
    int start() override { return note("start", start_result); }
    int deregister_vm(bool delete_media) override {
        return note(delete_media ? "deregister_vm(true)" : "deregister_vm(false)", 0);
    }

  private:
    // Hands the result back unchanged, so that an override can record and answer in one
    // expression.
    int note(const char* what, int result) {
        calls.push_back(what);
        return result;
    }
};

using CALLS = std::vector<std::string>;

class RunSequenceTest : public SlotDirTest {
  protected:
    // gavra_status outlives a single test, and either flag left set would make run stop before the
    // start, so both are cleared here and again in TearDown.
    void SetUp() override {
        SlotDirTest::SetUp();
        gavra_status.no_heartbeat = 0;
        gavra_status.quit_request = 0;
        vm_.master_name = "gavra_0123456789abcdef";
        // Differs from master_name on purpose: a run that failed to switch to the master name
        // would be noticed.
        vm_.vm_name = "something else";
        // The disk image the job boots from, which a creation needs.
        vm_.image_file = "vm_image.vdi";
        write_slot_file("vm_image.vdi", "disk");
    }
    void TearDown() override {
        gavra_status.no_heartbeat = 0;
        gavra_status.quit_request = 0;
        SlotDirTest::TearDown();
    }
    SCRIPTED_VM vm_;
};

// The 7 is no error code of interest; it shows that run returns the result of start unchanged.
TEST_F(RunSequenceTest, ANewVmIsCreatedThenStarted) {
    vm_.registered = ERR_NOT_FOUND;
    vm_.start_result = 7;
    EXPECT_EQ(7, vm_.run(false));
    EXPECT_EQ((CALLS{"is_registered", "is_vm_machine_configuration_available",
                     "is_disk_image_registered", "create_vm", "poll(false)", "start"}),
              vm_.calls);
    EXPECT_EQ(vm_.master_name, vm_.vm_name_at_poll);
}

TEST_F(RunSequenceTest, ARegisteredVmIsStartedAsItIs) {
    // An unexpected answer of the registration query counts as registered.
    for (int registered : {0, static_cast<int>(0x80004005u), static_cast<int>(ERR_FOPEN)}) {
        // A new object for each answer, because calls is never emptied and would carry over the
        // previous sequence.
        SCRIPTED_VM vm;
        vm.master_name = "m";
        vm.registered = registered;
        EXPECT_EQ(0, vm.run(false)) << registered;
        EXPECT_EQ((CALLS{"is_registered", "poll(false)", "start"}), vm.calls) << registered;
    }
}

// Unlike the unexpected answers above, a timeout is not taken as registered: run gives up after
// the query and no later operation is called.
TEST_F(RunSequenceTest, ATimedOutRegistrationQueryIsRecoverable) {
    vm_.registered = ERR_TIMEOUT;
    EXPECT_EQ(ERR_RECOVERABLE_VM_FAILURE, vm_.run(false));
    EXPECT_EQ((CALLS{"is_registered"}), vm_.calls);
}

// With a settings file present, register_vm takes the place of both the disk query and create_vm.
// Its failure is returned as it is, before any poll.
TEST_F(RunSequenceTest, ASettingsFileLeftInTheSlotIsRegistered) {
    vm_.registered = ERR_NOT_FOUND;
    vm_.settings_file = true;
    EXPECT_EQ(0, vm_.run(false));
    EXPECT_EQ((CALLS{"is_registered", "is_vm_machine_configuration_available", "register_vm",
                     "poll(false)", "start"}),
              vm_.calls);

    SCRIPTED_VM failing;
    failing.image_file = vm_.image_file;
    failing.registered = ERR_NOT_FOUND;
    failing.settings_file = true;
    failing.register_result = static_cast<int>(0x80BB0004u);
    EXPECT_EQ(static_cast<int>(0x80BB0004u), failing.run(false));
    EXPECT_EQ((CALLS{"is_registered", "is_vm_machine_configuration_available", "register_vm"}),
              failing.calls);
}

TEST_F(RunSequenceTest, AStaleVmHoldingTheDiskIsRemovedFirst) {
    vm_.registered = ERR_NOT_FOUND;
    vm_.disk_known = true;
    EXPECT_EQ(0, vm_.run(false));
    EXPECT_EQ((CALLS{"is_registered", "is_vm_machine_configuration_available",
                     "is_disk_image_registered", "deregister_stale_vm", "create_vm", "poll(false)",
                     "start"}),
              vm_.calls);

    SCRIPTED_VM failing;
    // The check for the disk image file comes before the disk query, so the new object needs the
    // image name as well to get as far as the removal.
    failing.image_file = vm_.image_file;
    failing.registered = ERR_NOT_FOUND;
    failing.disk_known = true;
    failing.stale_result = static_cast<int>(0x80BB0001u);
    EXPECT_EQ(static_cast<int>(0x80BB0001u), failing.run(false));
    EXPECT_EQ(failing.calls.back(), "deregister_stale_vm") << "no creation after a failed removal";
}

TEST_F(RunSequenceTest, ACreationFailureEndsTheRun) {
    vm_.registered = ERR_NOT_FOUND;
    vm_.create_result = ERR_INVALID_PARAM;
    EXPECT_EQ(ERR_INVALID_PARAM, vm_.run(false));
    EXPECT_EQ("create_vm", vm_.calls.back());
}

// With register_only, run returns ERR_FOPEN even though registration succeeded, and neither polls
// nor starts. The last recorded call tells which way was taken: in the third row, ERR_NOT_FOUND
// without a settings file leads to create_vm.
TEST_F(RunSequenceTest, RegisterOnlyStopsAfterRegistration) {
    const struct {
        const char* why;
        int registered;
        bool settings_file;
        const char* last;
    } cases[] = {
        {"already registered", 0, false, "is_registered"},
        {"registered from the settings file", ERR_NOT_FOUND, true, "register_vm"},
        {"created", ERR_NOT_FOUND, false, "create_vm"},
    };
    for (const auto& c : cases) {
        SCRIPTED_VM vm;
        vm.image_file = vm_.image_file;
        vm.register_only = true;
        vm.registered = c.registered;
        vm.settings_file = c.settings_file;
        EXPECT_EQ(ERR_FOPEN, vm.run(false)) << c.why;
        EXPECT_EQ(c.last, vm.calls.back()) << c.why;
    }
}

// The poll result decides on the power-off. A failed one is reported as ERR_NOT_EXITED, not as the
// code poweroff returned, here ERR_KILL, and the start is skipped.
TEST_F(RunSequenceTest, AVmStillRunningIsPoweredOffFirst) {
    vm_.online_after_poll = true;
    EXPECT_EQ(0, vm_.run(false));
    EXPECT_EQ((CALLS{"is_registered", "poll(false)", "poweroff", "start"}), vm_.calls);

    SCRIPTED_VM stuck;
    stuck.online_after_poll = true;
    stuck.poweroff_result = ERR_KILL;
    EXPECT_EQ(ERR_NOT_EXITED, stuck.run(false));
    EXPECT_EQ("poweroff", stuck.calls.back());
}

// The argument of run asks for the restore, which falls between the poll and the start. A failing
// restore returns its own code.
TEST_F(RunSequenceTest, RestoreComesBeforeTheStartAndItsFailureEndsTheRun) {
    EXPECT_EQ(0, vm_.run(true));
    EXPECT_EQ((CALLS{"is_registered", "poll(false)", "restore_snapshot", "start"}), vm_.calls);

    SCRIPTED_VM failing;
    failing.restore_result = static_cast<int>(0x80BB0003u);
    EXPECT_EQ(static_cast<int>(0x80BB0003u), failing.run(true));
    EXPECT_EQ("restore_snapshot", failing.calls.back());
}

// Both flags take effect after the poll, so the VM is already registered when run stops with a
// recoverable failure.
TEST_F(RunSequenceTest, AQuitRequestOrAMissingClientPreventsTheStart) {
    gavra_status.quit_request = 1;
    EXPECT_EQ(ERR_RECOVERABLE_VM_FAILURE, vm_.run(false));
    EXPECT_EQ((CALLS{"is_registered", "poll(false)"}), vm_.calls);

    // Cleared before the other flag is set, so that the second result can come only from
    // no_heartbeat.
    gavra_status.quit_request = 0;
    gavra_status.no_heartbeat = 1;
    SCRIPTED_VM other;
    EXPECT_EQ(ERR_RECOVERABLE_VM_FAILURE, other.run(false));
    EXPECT_EQ("poll(false)", other.calls.back());
}

// The failing power-off must not stop the sequence: deregister_vm(true) still follows it.
TEST_F(RunSequenceTest, CleanupPowersOffAndDeletesTheMedia) {
    vm_.settings_file = true;
    vm_.poweroff_result = ERR_KILL;   // results are not looked at
    vm_.cleanup();
    EXPECT_EQ((CALLS{"is_vm_machine_configuration_available", "poweroff", "deregister_vm(true)"}),
              vm_.calls);
}

// A VM never built in the slot has nothing to power off or remove.
TEST_F(RunSequenceTest, CleanupOfAVmNeverBuiltDoesNothing) {
    vm_.cleanup();
    EXPECT_EQ((CALLS{"is_vm_machine_configuration_available"}), vm_.calls);
}

TEST_F(RunSequenceTest, AMissingDiskImageEndsTheRunBeforeVirtualBoxIsAsked) {
    // Takes away the file that SetUp wrote. The check sits between the settings file query and the
    // disk query, so neither is_disk_image_registered nor create_vm is recorded.
    unlink((slot_dir_ + "/vm_image.vdi").c_str());
    vm_.registered = ERR_NOT_FOUND;
    // Capturing has to begin before run, as the message about the missing image is written during
    // the call.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_FILE_MISSING, vm_.run(false));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ((CALLS{"is_registered", "is_vm_machine_configuration_available"}), vm_.calls);
    EXPECT_NE(std::string::npos, log.find("ERROR: The disk image 'vm_image.vdi' is missing")) << log;
}

TEST_F(RunSequenceTest, TheSettingsFileIsLookedForUnderTheMasterName) {
    // The real class, since SCRIPTED_VM overrides the very query under test.
    vboxmanage::VBOX_VM vm;
    vm.master_name = "gavra_abc";
    vm.vm_name = "other";
    EXPECT_FALSE(vm.is_vm_machine_configuration_available());
    // Neither a file named after vm_name nor, further down, an empty directory named after
    // master_name is enough. Only gavra_abc/gavra_abc.vbox, with the master name as both directory
    // and file name, turns the answer to true.
    write_slot_file("other.vbox", "x");
    EXPECT_FALSE(vm.is_vm_machine_configuration_available());
    std::filesystem::create_directories(slot_dir_ + "/gavra_abc");
    EXPECT_FALSE(vm.is_vm_machine_configuration_available());
    write_slot_file("gavra_abc/gavra_abc.vbox", "<VirtualBox/>");
    EXPECT_TRUE(vm.is_vm_machine_configuration_available());
}

}  // namespace
