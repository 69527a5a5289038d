// SPDX-License-Identifier: Apache-2.0
// Tests of the job's inputs copied into the shared folder: what is copied, what is
// left alone, what the log says about an input that is not there, and a guest that
// swaps a link to a host file in while the copy is made.
#include "wrapper/shared_inputs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "sim/testsupport/slot_dir_test.h"

namespace {

class SharedInputsTest : public SlotDirTest {
  protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        ASSERT_EQ(0, mkdir("shared", 0771));
    }
    std::string copy_logging(const std::vector<std::string>& names) {
        testing::internal::CaptureStderr();
        copy_inputs_to_shared(names);
        return testing::internal::GetCapturedStderr();
    }
};

// Every name in the folder, the hidden ones too.
size_t entries_of(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (struct dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
        }
        closedir(d);
    }
    return n;
}

struct stat stat_of(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st;
}

TEST_F(SharedInputsTest, InputsAreCopiedWithTheirModeAndLinkFilesFollowed) {
    write_slot_file("plain.dat", "plain input\n");
    ASSERT_EQ(0, chmod("plain.dat", 04755));
    ASSERT_EQ(0, mkdir("project", 0771));
    write_slot_file("project/real_input.dat", "the project's input\n");
    write_slot_file("linked.dat", "<soft_link>project/real_input.dat</soft_link>\n");
    write_slot_file("shared/kept.dat", "the guest's own\n");
    write_slot_file("kept.dat", "slot version\n");

    std::string log = copy_logging({"plain.dat", "linked.dat", "kept.dat"});
    EXPECT_EQ("plain input\n", read_slot_file("shared/plain.dat"));
    // Set-user-id is dropped: the guest must not be handed such a file.
    EXPECT_EQ(0755u, stat_of("shared/plain.dat").st_mode & 07777);
    EXPECT_EQ("the project's input\n", read_slot_file("shared/linked.dat")) << "the file the link names";
    EXPECT_EQ("the guest's own\n", read_slot_file("shared/kept.dat"));
    EXPECT_NE(std::string::npos, log.find("Successfully copied 'plain.dat' to the shared directory.")) << log;
    EXPECT_NE(std::string::npos, log.find("Successfully copied 'linked.dat' to the shared directory.")) << log;
    EXPECT_EQ(std::string::npos, log.find("'kept.dat'")) << log;
    // No temporary file is left in the guest's folder.
    for (const char* name : {"shared/plain.dat", "shared/linked.dat", "shared/kept.dat"}) {
        EXPECT_TRUE(S_ISREG(stat_of(name).st_mode)) << name;
    }
    EXPECT_EQ(3u, entries_of("shared"));
}

TEST_F(SharedInputsTest, AMissingInputIsNamedWithWhoShouldAct) {
    write_slot_file("dangling.dat", "<soft_link>project/gone.dat</soft_link>\n");
    const struct {
        const char* name;
        const char* logged;
    } cases[] = {
        {"absent.dat",
         "ERROR: Input 'absent.dat' (copy_to_shared in vbox_job.xml) is not in the slot; the guest "
         "starts without it. The project should ship it with the task, or correct the name in vbox_job.xml."},
        {"dangling.dat",
         "ERROR: Input 'dangling.dat' (copy_to_shared in vbox_job.xml) is not where its link file "
         "points (project/gone.dat); the guest starts without it."},
    };
    for (const auto& c : cases) {
        std::string log = copy_logging({c.name});
        EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
        EXPECT_FALSE(slot_file_exists(std::string("shared/") + c.name));
    }
}

// The guest deletes its copy and renames a link to a host file over the name, again
// and again, while velmara copies the input: whatever the timing, the host file's
// content, owner and mode stay as they were.
TEST_F(SharedInputsTest, ALinkSwappedInMidCopyNeverChangesTheHostFile) {
    const std::string secret = "host secret\n";
    write_slot_file("host_secret", secret);
    ASSERT_EQ(0, chmod("host_secret", 0600));
    write_slot_file("input.dat", std::string(200000, 'i'));
    ASSERT_EQ(0, chmod("input.dat", 0666));
    // As root the input can belong to someone else, so a chown through the link shows.
    if (geteuid() == 0) {
        ASSERT_EQ(0, chown("input.dat", 65534, 65534));
    }
    const struct stat before = stat_of("host_secret");
    const std::string target = slot_dir_ + "/host_secret";

    std::atomic<bool> stop{false};
    std::thread guest([&] {
        for (int i = 0; !stop; i++) {
            unlink("shared/input.dat");
            if (i % 3 == 0) std::this_thread::yield();
            if (symlink(target.c_str(), "shared/swap.tmp") == 0) rename("shared/swap.tmp", "shared/input.dat");
        }
    });
    testing::internal::CaptureStderr();
    for (int i = 0; i < 1500; i++) copy_inputs_to_shared({"input.dat"});
    stop = true;
    guest.join();
    testing::internal::GetCapturedStderr();

    const struct stat after = stat_of("host_secret");
    EXPECT_EQ(secret, read_slot_file("host_secret"));
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(before.st_uid, after.st_uid);
    EXPECT_EQ(before.st_gid, after.st_gid);
}

}  // namespace
