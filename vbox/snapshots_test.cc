// SPDX-License-Identifier: Apache-2.0
// Snapshots: the walk over scripted listings (current mark, missing snapshots,
// lines without a UUID, failures), the command sequence of a checkpoint, and in
// the simulator a checkpoint cycle whose restore brings the guest's state back.
#include <gtest/gtest.h>

#include <filesystem>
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

// Three nested snapshots with the current one, marked by the trailing " *", in the middle. The
// description lines carry no UUID, so a walk must pass over them. Read from the end, the UUIDs
// come as cccc-3, bbbb-2, aaaa-1.
const char LISTING[] =
    "   Name: gavra_600 (UUID: aaaa-1)\n"
    "   Description:\n"
    "   the first checkpoint of the task\n"
    "\n"
    "      Name: gavra_1200 (UUID: bbbb-2) *\n"
    "         Name: gavra_1800 (UUID: cccc-3)\n";

// Runs the snapshot methods of a real VBOX_VM against a scripted tool. Replies are chosen by call
// number, counted from 1 (fake_output, fake_status), or by subcommand (fake_response), and
// received() gives back the argument list of each command run. An expectation on order is
// therefore an expectation on the indexes of received().
class SnapshotTest : public FakeToolTest {
  protected:
    void SetUp() override {
        FakeToolTest::SetUp();
        vm_.waits = waits_;
        vm_.master_name = "gavra_fake";
        vm_.vm_name = vm_.master_name;
    }
    // The UUIDs of the delete commands, in the order they were run.
    std::vector<std::string> deleted() {
        std::vector<std::string> uuids;
        for (const auto& run : received()) {
            // A delete command reads -q, snapshot, VM name, delete, UUID. The length is tested
            // first because a list command has only four arguments, so run[4] would be out of
            // range. Failed deletions count too, as only the command is looked at.
            if (run.size() >= 5 && run[1] == "snapshot" && run[3] == "delete") uuids.push_back(run[4]);
        }
        return uuids;
    }
    vboxmanage::VBOX_VM vm_;
};

// Call 1 is the listing and the deletions follow it. The current snapshot bbbb-2 is passed over
// without ending the walk, so aaaa-1 above it is still deleted after cccc-3. Children go before
// their parents.
TEST_F(SnapshotTest, CleanupKeepsTheCurrentSnapshotAndWalksFromTheEnd) {
    fake_output(1, LISTING);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm_.cleanup_snapshots(false));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ((std::vector<std::string>{"cccc-3", "aaaa-1"}), deleted());
    EXPECT_EQ(2, count_of(err, "Deleting stale snapshot.\n"));
    EXPECT_EQ((ARGV{"-q", "snapshot", "gavra_fake", "list"}), received().at(0));
    EXPECT_EQ((ARGV{"-q", "snapshot", "gavra_fake", "delete", "cccc-3"}), received().at(1));
}

TEST_F(SnapshotTest, CleanupBeforeRemovalDeletesEverySnapshot) {
    // The current mark protects nothing when the argument is true: bbbb-2 is deleted although it
    // carries the " *", and again the deepest snapshot goes first.
    fake_output(1, "   Name: gavra_600 (UUID: aaaa-1)\n      Name: gavra_1200 (UUID: bbbb-2) *\n");
    EXPECT_EQ(0, vm_.cleanup_snapshots(true));
    EXPECT_EQ((std::vector<std::string>{"bbbb-2", "aaaa-1"}), deleted());
}

TEST_F(SnapshotTest, OnlyCompleteLinesWithAUuidCount) {
    // The first line counts although nothing precedes it; the last piece has no
    // line feed and is not looked at.
    fake_output(1, "Name: first (UUID: first-uuid)\n\nSnapshots:\nName: tail (UUID: tail-uuid)");
    // The walk starts at the last line feed, which leaves the tail piece out, then passes the
    // heading and the blank line because neither holds a UUID.
    EXPECT_EQ(0, vm_.cleanup_snapshots(false));
    EXPECT_EQ((std::vector<std::string>{"first-uuid"}), deleted());
}

TEST_F(SnapshotTest, NoSnapshotsMeansNothingToDelete) {
    // The note alone, the note between other lines, and the note above a current snapshot. In the
    // third the walk from the end meets the marked line first, keeps it since the argument is
    // false, and then ends at the note.
    const char* listings[] = {
        "This machine does not have any snapshots\n",
        "\nVBoxManage: note\nThis machine does not have any snapshots\nmore text\n",
        "This machine does not have any snapshots\n   Name: old (UUID: below-the-note) *\n",
    };
    for (const char* listing : listings) {
        // Both resets are needed in each round: the call count, so that reply 1 again goes to the
        // listing, and the recorded arguments, so that deleted() sees this round only.
        reset_count();
        std::filesystem::remove(slot_dir_ + "/fake/args");
        fake_output(1, listing);
        fake_status(1, 1);   // VirtualBox's answer comes with a failure status
        EXPECT_EQ(0, vm_.cleanup_snapshots(false)) << listing;
        EXPECT_TRUE(deleted().empty()) << listing;
    }
    // With the walk from the end, a snapshot line below the note is reached first.
    reset_count();
    std::filesystem::remove(slot_dir_ + "/fake/args");
    fake_output(1, "This machine does not have any snapshots\n   Name: old (UUID: below-the-note)\n");
    fake_status(1, 1);
    // Unlike the third listing above, the line has no mark and the argument is true, so it is
    // deleted before the note ends the walk with 0, despite the listing's failure status.
    EXPECT_EQ(0, vm_.cleanup_snapshots(true));
    EXPECT_EQ((std::vector<std::string>{"below-the-note"}), deleted());
}

TEST_F(SnapshotTest, AFailedDeletionStopsTheWalk) {
    fake_output(1, LISTING);
    // Reply 2 goes to the first deletion, that of cccc-3. Its UUID is still in deleted() because
    // the command was run, while aaaa-1 is never tried.
    fake_output(2, "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    testing::internal::CaptureStderr();
    int retval = vm_.cleanup_snapshots(false);
    std::string err = testing::internal::GetCapturedStderr();
    // The result is the code printed in the tool's text, held in a signed int: 0x80004005 becomes
    // -2147467259, the number that the log line shows.
    EXPECT_EQ(static_cast<int>(0x80004005), retval);
    EXPECT_EQ((std::vector<std::string>{"cccc-3"}), deleted()) << "lines above the failure are left";
    EXPECT_EQ(1, count_of(err, "Error in delete stale snapshot for VM: -2147467259\n"));
}

TEST_F(SnapshotTest, AFailedListingIsLoggedOnlyDuringSupervision) {
    // Without a call number the reply serves both calls below. The same code comes back each time,
    // but the second call, with true, must log nothing at all.
    fake_output("VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<int>(0x80004005), vm_.cleanup_snapshots(false));
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, count_of(logged, "Error in enumerate snapshot(s) for VM"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<int>(0x80004005), vm_.cleanup_snapshots(true));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // Two cleanups, two commands: one listing each.
    EXPECT_EQ(2, attempts()) << "listing failures are not retried";
}

TEST_F(SnapshotTest, CheckpointPausesTakesResumesAndCleansUp) {
    fake_response("showvminfo", "", "VMState=\"running\"\n");
    fake_response("snapshot", "", "");
    // The reply for call 5 takes the place of the general snapshot reply, so the closing cleanup
    // finds only the new snapshot. It is marked current, nothing is deleted, and the total stays
    // at five commands.
    fake_output(5, "   Name: gavra_59 (UUID: new-one) *\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm_.create_snapshot(59.9));
    std::string err = testing::internal::GetCapturedStderr();
    auto runs = received();
    // Fatal on a mismatch, because the lines below index up to runs[4].
    ASSERT_EQ(5u, runs.size());
    EXPECT_EQ((ARGV{"-q", "controlvm", "gavra_fake", "pause"}), runs[0]);
    EXPECT_EQ((ARGV{"-q", "snapshot", "gavra_fake", "take", "gavra_59"}), runs[1]);
    EXPECT_EQ((ARGV{"-q", "controlvm", "gavra_fake", "resume"}), runs[2]);
    EXPECT_EQ("showvminfo", runs[3].at(1));
    EXPECT_EQ((ARGV{"-q", "snapshot", "gavra_fake", "list"}), runs[4]);
    EXPECT_EQ(1, count_of(err, "Creating new snapshot for VM.\n"));
    EXPECT_EQ(1, count_of(err, "Checkpoint completed.\n"));
    EXPECT_FALSE(vm_.suspended);
}

TEST_F(SnapshotTest, AFailedSnapshotLeavesTheVmPaused) {
    // Only snapshot commands fail here, so the pause before them succeeds. The error must return
    // at once with suspended still true and no resume sent.
    fake_response("snapshot", "", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<int>(0x80004005), vm_.create_snapshot(600));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vm_.suspended);
    for (const auto& run : received()) EXPECT_NE("resume", run.back());
    EXPECT_EQ(1, count_of(err, "Error in create new snapshot for VM"));
    EXPECT_EQ(0, count_of(err, "Checkpoint completed."));
}

TEST_F(SnapshotTest, SnapshotNamesAreWholeSeconds) {
    const struct {
        double elapsed;
        // Fractions are cut off, not rounded: 59.9 gives gavra_59 where rounding would give
        // gavra_60, and 0.4 gives gavra_0.
        const char* name;
    } cases[] = {{59.9, "gavra_59"}, {600, "gavra_600"}, {0.4, "gavra_0"}, {86399.999, "gavra_86399"}};
    for (const auto& c : cases) {
        reset_count();
        std::filesystem::remove(slot_dir_ + "/fake/args");
        vm_.create_snapshot(c.elapsed);
        // Entry 0 is the pause and entry 1 the take command, whose last argument is the name. The
        // size check keeps the index valid if the take was never reached.
        ASSERT_GE(received().size(), 2u);
        EXPECT_EQ(c.name, received()[1].back()) << c.elapsed;
    }
}

TEST_F(SnapshotTest, DisabledCheckpointsDoNothing) {
    vm_.disable_automatic_checkpoints = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm_.create_snapshot(600));
    EXPECT_EQ(0, vm_.restore_snapshot());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // Both calls report success without running a single command, so the VM is not even paused.
    EXPECT_EQ(0, attempts());
    EXPECT_FALSE(vm_.suspended);
}

TEST_F(SnapshotTest, RestoreRunsRestorecurrent) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm_.restore_snapshot());
    // The first restore was call 1, so this error meets the second one. The opening message is
    // logged for both, the completion message only for the one that succeeded.
    fake_output(2, "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002)\n");
    EXPECT_EQ(static_cast<int>(0x80BB0002), vm_.restore_snapshot());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(2, count_of(err, "Restore from previously saved snapshot.\n"));
    EXPECT_EQ(1, count_of(err, "Restore completed.\n"));
    EXPECT_EQ((ARGV{"-q", "snapshot", "gavra_fake", "restorecurrent"}), received().at(0));
    EXPECT_EQ(2, attempts());
}

TEST_F(SnapshotTest, RestoreGoesToTheNamedSnapshotWhenTheVmHasIt) {
    // In LISTING the current snapshot is gavra_1200, so naming gavra_600 tells a named restore
    // from a plain restorecurrent. The listing is always asked for first when a name is set, which
    // puts the restore at index 1.
    vm_.restore_snapshot_name = "gavra_600";
    fake_response("snapshot", "", LISTING);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm_.restore_snapshot());
    EXPECT_EQ((ARGV{"-q", "snapshot", "gavra_fake", "restore", "gavra_600"}), received().at(1));

    // A name the listing lacks: the current snapshot, as without a name.
    write_slot_file("fake/args", "");
    vm_.restore_snapshot_name = "gavra_900";
    EXPECT_EQ(0, vm_.restore_snapshot());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ((ARGV{"-q", "snapshot", "gavra_fake", "list"}), received().at(0));
    EXPECT_EQ((ARGV{"-q", "snapshot", "gavra_fake", "restorecurrent"}), received().at(1));
    EXPECT_EQ(2, count_of(err, "Restore completed.\n"));
}

// ---- Checkpoints in the simulator ------------------------------------------------

class SnapshotCycleTest : public SimVmTest {};

TEST_F(SnapshotCycleTest, RestoreBringsTheGuestStateOfTheLastCheckpointBack) {
    // The guest keeps its "disk" in VBOXSIM_STATE; it tells which state it found.
    create_vm("#!/bin/sh\n"
              "VBoxControl --nologo writelog \"booted with $(cat \"$VBOXSIM_STATE/phase\" 2>/dev/null || echo nothing)\"\n"
              "echo one > \"$VBOXSIM_STATE/phase\"\n"
              "while true; do sleep 0.1; done\n");
    ASSERT_EQ(0, start_vm());
    // Without this wait the first checkpoint could be taken before the guest has written its phase
    // file. The script writes the file once per boot, so later changes made by the test are not
    // overwritten while it idles.
    ASSERT_TRUE(wait_for_file(guest_state_dir() + "/phase", "one\n"));

    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm_.create_snapshot(600.5));
    EXPECT_TRUE(vm_.online);
    EXPECT_FALSE(vm_.suspended);
    EXPECT_EQ("running", tool_vm_state());

    write_slot_file(vm_.master_name + "/Guest/phase", "two\n");   // the guest went on
    EXPECT_EQ(0, vm_.create_snapshot(1200));
    std::string listing = tool_output("snapshot \"" + vm_.master_name + "\" list");
    // Each snapshot has one UUID in the listing, so a count of one shows that the second
    // checkpoint removed gavra_600.
    EXPECT_EQ(1, count_of(listing, "(UUID: ")) << listing;
    EXPECT_EQ(1, count_of(listing, "Name: gavra_1200 (UUID: ")) << listing;
    EXPECT_EQ(0, count_of(listing, "gavra_600")) << listing;

    // Written after the last checkpoint, so the restore must lose it: the file goes from three
    // back to two, the content when gavra_1200 was taken.
    write_slot_file(vm_.master_name + "/Guest/phase", "three\n");
    EXPECT_EQ(0, vm_.poweroff());
    EXPECT_EQ(0, vm_.restore_snapshot());
    EXPECT_EQ("two\n", read_slot_file(vm_.master_name + "/Guest/phase"));

    // start_vm() records any pid above 0. Clearing the old one means that a start which sets none
    // adds nothing to the list of processes that TearDown kills.
    vm_.vm_pid = 0;
    ASSERT_EQ(0, start_vm());
    EXPECT_TRUE(poll_until([&] { return vm_.online; }));
    bool said = false;
    double deadline = dtime() + 10;
    // The second boot logs the phase it finds before writing "one" again. A timeout only leaves
    // `said` false, so the power-off and the cleanup below still run before it is checked.
    while (!said && dtime() < deadline) {
        vm_.poll(false);
        said = read_slot_file("VBox.log").find("Guest Log: booted with two") != std::string::npos;
        if (!said) gavra_sleep(0.1);
    }
    EXPECT_EQ(0, vm_.poweroff());
    EXPECT_EQ(0, vm_.cleanup_snapshots(true));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(said);
    EXPECT_EQ(2, count_of(err, "Checkpoint completed.\n"));
    EXPECT_EQ(1, count_of(err, "Restore completed.\n"));
    listing = tool_output("snapshot \"" + vm_.master_name + "\" list");
    EXPECT_NE(std::string::npos, listing.find("does not have any snapshots")) << listing;
}

TEST_F(SnapshotCycleTest, RecordHookRunsWhileTheOlderSnapshotStillExists) {
    create_vm("#!/bin/sh\n"
              "echo one > \"$VBOXSIM_STATE/phase\"\n"
              "while true; do sleep 0.1; done\n");
    ASSERT_EQ(0, start_vm());
    ASSERT_TRUE(wait_for_file(guest_state_dir() + "/phase", "one\n"));
    std::vector<std::string> listings;
    std::vector<double> hooked;
    // The hook lists the snapshots from inside create_snapshot(), which fixes its place: after the
    // new snapshot is taken and before the older one is deleted. A record written here never names
    // a snapshot that is not there yet.
    vm_.snapshot_taken = [&](double elapsed) {
        hooked.push_back(elapsed);
        listings.push_back(tool_output("snapshot \"" + vm_.master_name + "\" list"));
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm_.create_snapshot(600));
    write_slot_file(vm_.master_name + "/Guest/phase", "two\n");
    EXPECT_EQ(0, vm_.create_snapshot(1200));
    // Fatal, since listings[1] exists only if the hook ran twice; both vectors grow together.
    ASSERT_EQ((std::vector<double>{600, 1200}), hooked);
    EXPECT_NE(std::string::npos, listings[1].find("Name: gavra_600 (UUID: ")) << listings[1];
    EXPECT_NE(std::string::npos, listings[1].find("Name: gavra_1200 (UUID: ")) << listings[1];

    // A wrapper stopped after its next snapshot, before its record named it: the
    // record still names gavra_1200, which is what a restart goes back to.
    write_slot_file(vm_.master_name + "/Guest/phase", "three\n");
    // Taken through the tool directly, so neither the hook nor the cleanup runs. gavra_1800 is now
    // current and holds "three"; a plain restorecurrent would bring that back instead of "two".
    tool_output("snapshot \"" + vm_.master_name + "\" take gavra_1800");
    EXPECT_EQ(0, vm_.poweroff());
    vm_.restore_snapshot_name = "gavra_1200";
    EXPECT_EQ(0, vm_.restore_snapshot());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("two\n", read_slot_file(vm_.master_name + "/Guest/phase"));
    std::string listing = tool_output("snapshot \"" + vm_.master_name + "\" list");
    size_t at = listing.find("Name: gavra_1200 (UUID: ");
    ASSERT_NE(std::string::npos, at) << listing;
    std::string line = listing.substr(at, listing.find('\n', at) - at);
    // The line starts with the text searched for, so it is long enough for the last two characters
    // to be cut out.
    EXPECT_EQ(" *", line.substr(line.size() - 2)) << "the restored snapshot is the current one\n"
                                                  << listing;
}

}  // namespace
