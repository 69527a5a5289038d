// SPDX-License-Identifier: Apache-2.0
// What the build installs and packages works where it lands: `cmake --install` into
// a temporary prefix gives a velmara, both manual pages, a README of installed
// commands and a velmara-try that finds its stand-ins and runs the installed
// minimal example; the Debian package that CPack builds unpacks into a temporary
// root and runs, and lintian (when it is installed) finds no error or warning in it.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/testsupport/slot_dir_test.h"
#include "tests/docs/run_program.h"

namespace {

// The compiler joins the adjacent literals around the VELMARA_VERSION macro into one string. Both
// tests compare it with the whole captured output, standard error included, so one extra line from
// the program fails them.
const char VERSION_LINE[] = "velmara " VELMARA_VERSION "\n";

// A file that cannot be opened reads as an empty string, so a missing README shows up as a failed
// search for its expected text.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// stat follows symbolic links, so a link to a regular file counts, while a directory or a dangling
// link does not.
bool is_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class InstallTest : public SlotDirTest {};

TEST_F(InstallTest, InstalledTreeRunsTheMinimalExample) {
    const std::string prefix = slot_dir_ + "/prefix";
    // `cmake --install` only copies what is already built, so the build tree must be complete
    // before this test runs. Everything below reads the prefix, hence the ASSERT on the exit
    // status.
    PROGRAM_RESULT install = run_program(
        {CMAKE_COMMAND_PATH, "--install", VELMARA_BINARY_DIR, "--prefix", prefix},
        slot_dir_ + "/install.out", 120);
    ASSERT_EQ(0, install.exit_status) << install.output;

    for (const char* file : {"bin/velmara", "bin/velmara-try", "libexec/velmara/VBoxManage",
                             "libexec/velmara/guest/VBoxControl",
                             "libexec/velmara/gavra-client-sim", "share/doc/velmara/job-file.md",
                             "share/doc/velmara/copyright",
                             "share/doc/velmara/examples/minimal/guest.sh"}) {
        EXPECT_TRUE(is_file(prefix + "/" + file)) << file;
    }
    for (const char* page : {"velmara.1", "velmara-try.1"}) {
        std::string path = prefix + "/share/man/man1/" + page;
        // Either form of the page will do here; the package test accepts only the compressed one.
        EXPECT_TRUE(is_file(path + ".gz") || is_file(path)) << page;
    }
    // The installed README speaks of the installed commands, not of the source tree's.
    std::string readme = read_file(prefix + "/share/doc/velmara/README.md");
    EXPECT_NE(std::string::npos, readme.find("velmara --check")) << readme;
    EXPECT_NE(std::string::npos, readme.find("velmara-try ")) << readme;
    // The search also matches inside "cmake ", so the installed README can hold neither command
    // followed by a space.
    EXPECT_EQ(std::string::npos, readme.find("make ")) << readme;

    PROGRAM_RESULT version =
        run_program({prefix + "/bin/velmara", "--version"}, slot_dir_ + "/version.out", 30);
    EXPECT_EQ(0, version.exit_status);
    EXPECT_EQ(VERSION_LINE, version.output);

    // The installed velmara-try finds velmara and the stand-ins from where it lies.
    PROGRAM_RESULT tryout = run_program(
        {prefix + "/bin/velmara-try", "--keep", slot_dir_ + "/work", "--timeout", "90",
         prefix + "/share/doc/velmara/examples/minimal"},
        slot_dir_ + "/try.out", 150);
    // exit_status stays -1 when the program cannot start or is killed at the deadline, so this
    // check covers those cases too.
    EXPECT_EQ(0, tryout.exit_status) << tryout.output;
    // The full path shows that the velmara under the prefix was used, not one from the build tree
    // or PATH.
    EXPECT_NE(std::string::npos, tryout.output.find("wrapper: " + prefix + "/bin/velmara"))
        << tryout.output;
    EXPECT_NE(std::string::npos, tryout.output.find("VM Completion Message: The minimal job is done."))
        << tryout.output;
    EXPECT_NE(std::string::npos, tryout.output.find("Guest Log: working: step 10 of 10"))
        << "the guest's lines reach the log through the installed VBoxControl\n" << tryout.output;
}

TEST_F(InstallTest, DebianPackageUnpacksAndRuns) {
    if (!program_on_path("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
    const std::string out_dir = slot_dir_ + "/package";
    // -B sends the package to this test's own directory, so the search below cannot pick up a .deb
    // left in the build tree.
    PROGRAM_RESULT pack = run_program({CPACK_COMMAND_PATH, "--config",
                                       std::string(VELMARA_BINARY_DIR) + "/CPackConfig.cmake",
                                       "-B", out_dir},
                                      slot_dir_ + "/cpack.out", 240);
    ASSERT_EQ(0, pack.exit_status) << pack.output;

    std::string deb;
    // If the directory cannot be opened, deb stays empty and the ASSERT after the loop reports it
    // with cpack's output.
    if (DIR* d = opendir(out_dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // The length test must come first: for "." the size is 1, and 1 - 4 wraps to a huge
            // position, at which compare would throw.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0) deb = out_dir + "/" + name;
        }
        closedir(d);
    }
    ASSERT_FALSE(deb.empty()) << pack.output;

    // The comparison is exact, so a Debian revision such as "-1" after the version would fail it.
    PROGRAM_RESULT fields =
        run_program({"dpkg-deb", "-f", deb, "Package", "Version"}, slot_dir_ + "/fields.out", 30);
    EXPECT_EQ("Package: velmara\nVersion: " VELMARA_VERSION "\n", fields.output);

    const std::string root = slot_dir_ + "/root";
    // -x only extracts the files: no maintainer script runs and the system's package database
    // stays untouched.
    PROGRAM_RESULT unpack = run_program({"dpkg-deb", "-x", deb, root}, slot_dir_ + "/x.out", 60);
    ASSERT_EQ(0, unpack.exit_status) << unpack.output;
    for (const char* file : {"usr/bin/velmara-try", "usr/share/man/man1/velmara.1.gz",
                             "usr/libexec/velmara/VBoxManage", "usr/libexec/velmara/guest/VBoxControl",
                             "usr/libexec/velmara/gavra-client-sim"}) {
        EXPECT_TRUE(is_file(root + "/" + file)) << file;
    }
    // Unpacking installs no dependencies, so the program runs with the libraries this machine
    // already has.
    PROGRAM_RESULT version =
        run_program({root + "/usr/bin/velmara", "--version"}, slot_dir_ + "/version.out", 30);
    EXPECT_EQ(0, version.exit_status);
    EXPECT_EQ(VERSION_LINE, version.output);
    PROGRAM_RESULT help =
        run_program({root + "/usr/bin/velmara-try", "--help"}, slot_dir_ + "/help.out", 30);
    EXPECT_EQ(0, help.exit_status) << help.output;
    for (const char* file : {"usr/share/man/man1/velmara-try.1.gz", "usr/share/doc/velmara/copyright",
                             "usr/share/doc/velmara/changelog.gz", "usr/share/lintian/overrides/velmara",
                             "usr/share/doc/velmara/client-script.md",
                             "usr/share/doc/velmara/virtualbox-stand-in.md"}) {
        EXPECT_TRUE(is_file(root + "/" + file)) << file;
    }

    // The skip comes this late so that the checks above run without lintian too; a failure among
    // them still fails the test.
    if (!program_on_path("lintian")) GTEST_SKIP() << "lintian is not installed";
    // --display-info makes lintian print its informational tags. Without it the hardening search
    // below would find nothing and pass whatever flags the build used.
    PROGRAM_RESULT lint = run_program({"lintian", "--fail-on", "error,warning", "--display-info", deb},
                                      slot_dir_ + "/lintian.out", 240);
    EXPECT_EQ(0, lint.exit_status) << lint.output;
    EXPECT_EQ(std::string::npos, lint.output.find("E: ")) << lint.output;
    EXPECT_EQ(std::string::npos, lint.output.find("W: ")) << lint.output;
    // Built with the hardening flags Debian uses: lintian's informational
    // hardening-no-* tags would name any that were missing. (The sanitizer builds
    // leave _FORTIFY_SOURCE out.)
    if (!VELMARA_SANITIZED) {
        EXPECT_EQ(std::string::npos, lint.output.find("hardening-")) << lint.output;
    }
}

}  // namespace
