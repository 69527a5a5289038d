// SPDX-License-Identifier: Apache-2.0
// velmara started by hand, as the manual page describes it: in a folder with a job
// and an image but no client (standalone), against the VirtualBox stand-in. The
// media it was given stay, the VM is still removed, an unknown argument is an error,
// the missing init data is said once, and the log's last line says how it ended.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/testsupport/slot_dir_test.h"
#include "tests/docs/run_program.h"

namespace {

const double RUN_TIMEOUT = 120;

// A guest for the stand-in that writes the completion file with `status` at once.
std::string guest_ending_with(int status) {
    return "#!/bin/sh\n"
           "cd \"$VBOXSIM_SHARED\" || exit 1\n"
           "sleep 1\n"
           "printf '" + std::to_string(status) + "\\n0\\nfinished by hand\\n' > done.tmp\n"
           "mv done.tmp done.txt\n"
           "while :; do sleep 1; done\n";
}

std::string job(const std::string& extra) {
    return "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
           "<enable_shared_directory/>\n<completion_trigger_file>done.txt</completion_trigger_file>\n" +
           extra + "</vbox_job>\n";
}

std::string last_line(const std::string& text) {
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    return last;
}

size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// The names in a folder (not its subfolders' contents).
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

class ByHandTest : public SlotDirTest {
  protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        use_simulators();
    }
    PROGRAM_RESULT run_velmara(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {VELMARA_EXECUTABLE};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, slot_dir_ + "/../by_hand.out", RUN_TIMEOUT,
                           {"VBOXSIM_MAX_VM_SECONDS=" + std::to_string(static_cast<int>(RUN_TIMEOUT))});
    }
};

TEST_F(ByHandTest, StandaloneRunKeepsTheMediaItWasGiven) {
    const struct {
        const char* why;
        std::string job;
        const char* medium;
    } cases[] = {
        {"disk image", job(""), "vm_image.vdi"},
        {"ISO image", job("<enable_isocontextualization/>\n"), "vm_isocontext.iso"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        for (const char* f : {"stderr.txt", "gavra_finish_called", "shared/done.txt"}) unlink(f);
        write_slot_file("vbox_job.xml", c.job);
        const std::string guest = guest_ending_with(0);
        write_slot_file(c.medium, guest);

        PROGRAM_RESULT r = run_velmara({});
        ASSERT_TRUE(r.finished) << r.output;
        EXPECT_EQ(0, r.exit_status) << read_slot_file("stderr.txt");
        const std::string log = read_slot_file("stderr.txt");
        EXPECT_EQ(guest, read_slot_file(c.medium)) << "the medium must stay as it was\n" << log;
        // The VM itself is removed, with the media closed but not deleted.
        EXPECT_NE(std::string::npos, log.find("Removing VM from VirtualBox.")) << log;
        EXPECT_EQ(1u, count_of(log, "Can't open init data file")) << log;
        EXPECT_NE(std::string::npos, last_line(log).find("Task done: the job ended well")) << log;
    }
}

// By hand, a mistyped option is an error with the usage, and nothing is written
// into the folder; --check=FILE is the check.
TEST_F(ByHandTest, AMistypedOptionByHandIsAnErrorAndWritesNothing) {
    write_slot_file("vbox_job.xml", job(""));
    write_slot_file("vm_image.vdi", guest_ending_with(0));
    std::set<std::string> before = names_in(slot_dir_);
    for (const char* option : {"--chek", "--made-up-option", "-x"}) {
        PROGRAM_RESULT r = run_velmara({option});
        ASSERT_TRUE(r.finished) << r.output;
        EXPECT_EQ(2, r.exit_status) << option << r.output;
        EXPECT_NE(std::string::npos, r.output.find(std::string("velmara: unknown argument '") + option + "'"))
            << r.output;
        EXPECT_NE(std::string::npos, r.output.find("Usage:")) << r.output;
        EXPECT_EQ(before, names_in(slot_dir_)) << option << ": nothing is written into the folder";
    }
    PROGRAM_RESULT r = run_velmara({"--check=vbox_job.xml"});
    ASSERT_TRUE(r.finished) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("vbox_job.xml")) << r.output;
    EXPECT_NE(2, r.exit_status) << r.output;
    EXPECT_EQ(before, names_in(slot_dir_));
}

// At a terminal the person is told where the log goes; `script` gives the run one.
TEST_F(ByHandTest, AtATerminalThePersonIsToldWhereTheLogGoes) {
    if (!program_on_path("script")) GTEST_SKIP() << "script (util-linux) is not installed";
    write_slot_file("vbox_job.xml", job(""));
    write_slot_file("vm_image.vdi", guest_ending_with(0));
    // The transcript goes beside this test's own slot (not into it, where velmara
    // would see it; not into a name other tests share).
    const std::string transcript = slot_dir_ + ".script.out";
    PROGRAM_RESULT r = run_program({"script", "-qec", VELMARA_EXECUTABLE, "/dev/null"}, transcript, RUN_TIMEOUT);
    unlink(transcript.c_str());
    ASSERT_TRUE(r.finished) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("the log goes to " + slot_dir_ + "/stderr.txt"))
        << r.output;
    EXPECT_NE(std::string::npos, r.output.find("keeps the disk")) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("Task done")) << "the log itself stays in the file";
}

TEST_F(ByHandTest, LastLineOfAFailedTaskSaysWhoActsAndTheShellsStatus) {
    write_slot_file("vbox_job.xml", job(""));
    write_slot_file("vm_image.vdi", guest_ending_with(3));
    PROGRAM_RESULT r = run_velmara({});
    ASSERT_TRUE(r.finished) << r.output;
    EXPECT_EQ(1, r.exit_status);
    const std::string log = read_slot_file("stderr.txt");
    EXPECT_NE(std::string::npos, log.find("VM Completion Message: finished by hand.\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("\n.\n")) << "no line holding only the full stop\n" << log;
    std::string last = last_line(log);
    EXPECT_NE(std::string::npos, last.find("the project should look at the guest's message")) << last;
    EXPECT_NE(std::string::npos, last.find("the shell sees exit status 1)")) << last;

    // A job file that is not one: the project is told, with the shell's 144.
    write_slot_file("vbox_job.xml", "<vbox_job><os_name>Linux26</os_name>\n");
    r = run_velmara({});
    ASSERT_TRUE(r.finished) << r.output;
    EXPECT_EQ(144, r.exit_status);
    last = last_line(read_slot_file("stderr.txt"));
    EXPECT_NE(std::string::npos, last.find("the project should fix it (velmara --check")) << last;
    EXPECT_NE(std::string::npos, last.find("exit status 144, code -112)")) << last;
}

}  // namespace
