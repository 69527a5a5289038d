// SPDX-License-Identifier: Apache-2.0
// Tests of the command line: each option, missing and non-numeric values, unknown
// arguments, and the --help / --version answers of the real executable.
#include "wrapper/command_line.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/testsupport/slot_dir_test.h"

namespace {

// Parser cases call the parser in-process through a small helper, which puts a program name in
// front of the arguments, and compare the resulting fields with literal rows. The texts for help,
// version and the standalone hint are checked as strings. The last tests fork the built executable
// in a slot directory, capture its standard output through a pipe and compare it and the exit
// status with what the in-process functions return or with fixed text.
COMMAND_LINE parse(std::vector<const char*> args) {
    args.insert(args.begin(), "velmara");
    return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineTest, OptionsAndTheirValues) {
    // Rows give the complete expected result, so an option that leaks into another field fails
    // too. In the row "--trickle", "--ncpus", "8", the first option takes "--ncpus" as its value,
    // which reads as 0; "8" is then a stray argument, and ncpus stays 0.
    const struct {
        const char* why;
        std::vector<const char*> args;
        double trickle, ncpus, memory;
        int vmimage;
        bool register_only;
    } cases[] = {
        {"no arguments", {}, 0, 0, 0, 0, false},
        {"every option", {"--trickle", "3600", "--ncpus", "2.5", "--memory_size_mb", "1.5",
                          "--vmimage", "3", "--register_only"}, 3600, 2.5, 1.5, 3, true},
        {"order does not matter", {"--register_only", "--vmimage", "7", "--trickle", "60.5"},
         60.5, 0, 0, 7, true},
        {"unknown arguments change nothing", {"-x", "--ncpus", "4", "extra", "--NCPUS", "9"},
         0, 4, 0, 0, false},
        {"a value that is not a number is 0", {"--trickle", "soon", "--vmimage", "three"},
         0, 0, 0, 0, false},
        {"the value is the next argument, whatever it is", {"--trickle", "--ncpus", "8"},
         0, 0, 0, 0, false},
        {"value missing at the end", {"--vmimage", "2", "--memory_size_mb"}, 0, 0, 0, 2, false},
        {"the last of a repeated option wins", {"--ncpus", "2", "--ncpus", "6"}, 0, 6, 0, 0, false},
    };
    for (const auto& c : cases) {
        COMMAND_LINE cl = parse(c.args);
        // Exact comparison of doubles works here because values such as 2.5 and 60.5 have exact
        // binary forms.
        EXPECT_EQ(c.trickle, cl.trickle) << c.why;
        EXPECT_EQ(c.ncpus, cl.ncpus) << c.why;
        EXPECT_EQ(c.memory, cl.memory_size_mb) << c.why;
        EXPECT_EQ(c.vmimage, cl.vmimage) << c.why;
        EXPECT_EQ(c.register_only, cl.register_only) << c.why;
        EXPECT_FALSE(cl.help) << c.why;
        EXPECT_FALSE(cl.version) << c.why;
    }
}

TEST(CommandLineTest, HelpAndVersionAreRecognisedAnywhere) {
    EXPECT_TRUE(parse({"--ncpus", "2", "--help"}).help);
    EXPECT_TRUE(parse({"-h"}).help);
    EXPECT_TRUE(parse({"--version", "x"}).version);
    // Consumed as a value, it is not a request.
    EXPECT_FALSE(parse({"--trickle", "--help"}).help);
}

TEST(CommandLineTest, UnknownArgumentsAreCollectedForTheLog) {
    // "4" is missing from the expected list because --ncpus consumes it. Names are case-sensitive,
    // so "--NCPUS" is unknown and its "9" is collected as a second stray argument.
    COMMAND_LINE cl = parse({"-x", "--ncpus", "4", "extra", "--NCPUS", "9", "--help"});
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ((std::vector<std::string>{"-x", "extra", "--NCPUS", "9"}), cl.unknown);
    EXPECT_TRUE(parse({"--trickle", "60", "--register_only"}).unknown.empty());
}

TEST(CommandLineTest, CheckTakesAnOptionalFile) {
    // Unlike the options with a required value, --check does not swallow a following option: in
    // the third row "--ncpus" is still parsed with its "2", so nothing is unknown and the default
    // file name stays. Only one file is taken, and a bare name without --check is merely unknown.
    const struct {
        std::vector<const char*> args;
        bool check;
        const char* file;
        std::vector<std::string> unknown;
    } cases[] = {
        {{"--check"}, true, "vbox_job.xml", {}},
        {{"--check", "jobs/a.xml"}, true, "jobs/a.xml", {}},
        {{"--check", "--ncpus", "2"}, true, "vbox_job.xml", {}},
        {{"--check", "a.xml", "b.xml"}, true, "a.xml", {"b.xml"}},
        {{"a.xml"}, false, "vbox_job.xml", {"a.xml"}},
    };
    for (const auto& c : cases) {
        COMMAND_LINE cl = parse(c.args);
        EXPECT_EQ(c.check, cl.check) << c.file;
        EXPECT_EQ(c.file, cl.check_file);
        EXPECT_EQ(c.unknown, cl.unknown) << c.file;
    }
    EXPECT_EQ(90, parse({"--first_checkpoint_after", "90"}).first_checkpoint_after);
    EXPECT_EQ(0, parse({"--first_checkpoint_after"}).first_checkpoint_after);
}

TEST(CommandLineTest, StandaloneHintSaysWhereTheLogGoesAndWhatIsKept) {
    std::string hint = standalone_hint_text("/home/ann/job/stderr.txt");
    EXPECT_NE(std::string::npos, hint.find("/home/ann/job/stderr.txt")) << hint;
    EXPECT_NE(std::string::npos, hint.find("keeps the disk")) << hint;
    EXPECT_NE(std::string::npos, hint.find("standalone")) << hint;
}

TEST(CommandLineTest, UsageNamesEveryOption) {
    std::string usage = velmara_usage_text();
    // The comma in "-h," matters: a plain "-h" would also be found inside "--help" and prove
    // nothing about the short form.
    for (const char* option : {"--trickle", "--ncpus", "--memory_size_mb", "--vmimage",
                               "--register_only", "--first_checkpoint_after", "--check", "-h,",
                               "--help", "--version"}) {
        EXPECT_NE(std::string::npos, usage.find(option)) << option;
    }
    EXPECT_STREQ("velmara 7.5.26166\n", velmara_version_text());
}

// The real executable answers --help and --version on standard output, exits 0 and
// leaves the slot directory untouched (no stderr.txt, no lock file).
class CommandLineExecutableTest : public SlotDirTest {
  protected:
    // Returns the child's exit status, or -1 when the pipe cannot be made or a signal killed the
    // child. Output is appended to `out`, which is not cleared first.
    int run_velmara(const char* arg, std::string& out) {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execl(VELMARA_EXECUTABLE, "velmara", arg, static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process, and 127 matches no status expected below.
            _exit(127);
        }
        // The parent must drop its own write end, or the read loop would never see the end of the
        // output.
        close(fds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, n);
        close(fds[0]);
        int status = 0;
        // Waiting comes after the pipe is drained: a child with more output than the pipe holds
        // would otherwise block while the parent waits for it. A wait interrupted by a signal is
        // repeated.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(CommandLineExecutableTest, HelpAndVersionExitBeforeAnythingElse) {
    std::string help, short_help, version;
    EXPECT_EQ(0, run_velmara("--help", help));
    EXPECT_EQ(velmara_usage_text(), help);
    // By hand, -h is help too: it must not run a task in the folder.
    write_slot_file("vbox_job.xml", "<vbox_job></vbox_job>");
    write_slot_file("vm_image.vdi", "a disk image");
    EXPECT_EQ(0, run_velmara("-h", short_help));
    EXPECT_EQ(velmara_usage_text(), short_help);
    // The disk's unchanged content shows that -h did not treat the folder as a task to run.
    EXPECT_EQ("a disk image", read_slot_file("vm_image.vdi"));
    EXPECT_EQ(0, run_velmara("--version", version));
    EXPECT_EQ(velmara_version_text(), version);
    EXPECT_FALSE(slot_file_exists("stderr.txt"));
    EXPECT_FALSE(slot_file_exists("gavra_lockfile"));
}

TEST_F(CommandLineExecutableTest, CheckAnswersWithItsStatusAndTouchesNothing) {
    // One string collects the output of all three runs. The exact comparison after the second run
    // therefore also requires that the first printed nothing on standard output.
    std::string out;
    EXPECT_EQ(2, run_velmara("--check", out)) << "no vbox_job.xml here";
    write_slot_file("vm_image.vdi", "disk");
    write_slot_file("vbox_job.xml",
                    "<vbox_job><os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>"
                    "<job_duration>60</job_duration></vbox_job>\n");
    EXPECT_EQ(0, run_velmara("--check", out));
    EXPECT_EQ("vbox_job.xml: no problems\n", out);
    write_slot_file("vbox_job.xml", "<vbox_job><job_duration>1h</job_duration></vbox_job>\n");
    EXPECT_EQ(1, run_velmara("--check", out));
    // A search rather than an equality, since `out` still begins with the previous run's line.
    EXPECT_NE(std::string::npos, out.find("vbox_job.xml:1: job_duration '1h'")) << out;
    EXPECT_FALSE(slot_file_exists("stderr.txt"));
    EXPECT_FALSE(slot_file_exists("gavra_lockfile"));
}

}  // namespace
