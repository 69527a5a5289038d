// SPDX-License-Identifier: Apache-2.0
// The command runner against a scripted stand-in for VBoxManage (a small shell
// script put first on PATH): results, retries, notes, trace files, argument
// splitting, the child's environment and the time allowance.
#include "vbox/vbm_popen.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "vbox/fake_vboxmanage_test.h"

namespace {

// Written out as numbers instead of through the header's names, so a changed constant there shows
// up as a failing comparison here. The cast turns 0x80BB0007 into -2135228409, the form in which
// the code appears in log and trace.
const int SESSION_LOCKED = static_cast<int>(0x80BB0007u);
const int SERVICE_FAILED = static_cast<int>(0x80080005u);
const int SERVER_UNAVAILABLE = static_cast<int>(0x800706BAu);

// The lines of `log` that contain `text`.
int count_lines(const std::string& log, const std::string& text) {
    // Counts lines and not occurrences: the comparison with npos adds 0 or 1 per line, so a line
    // that holds the text twice still counts once.
    std::istringstream in(log);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find(text) != std::string::npos;
    return n;
}

// Joins the scripted tool of the base fixture to vbm_popen: a test scripts the tool's answers,
// runs a command, then checks the result, the attempts, the pauses and the files. Tests that check
// the rewritten command line, or need their own waits, call vbm_popen directly instead of run().
class RunnerTest : public FakeToolTest {
  protected:
    // The defaults give a logged and traced command with a 45-second allowance whose ordinary
    // failures are not repeated. A transient code is still retried with them, because
    // retry_failures does not govern those.
    int run(const std::string& args, std::string& output, bool log_error = true,
            bool retry_failures = false, unsigned int allowance = 45, bool trace = true) {
        // vbm_popen writes its prefix into the string it is given, so it gets a copy and the
        // caller's arguments stay usable for another run.
        std::string command = args;
        return vbm_popen(command, output, "test item", log_error, retry_failures, allowance,
                         trace, waits_);
    }
    // The pauses between attempts in seconds, in order. This view is const; a test that starts a
    // second scenario clears the list through recorded_pauses().
    const std::vector<double>& pauses() { return recorded_pauses(); }
};

// vbm_result depends on nothing but its two arguments, so this is a plain TEST with no tool, PATH
// or slot directory behind it.
TEST(RunnerResultTest, ResultComesFromTheOutputAndTheExitStatus) {
    // The code stands on the middle line, with a Context line after it, so a search that looked at
    // the last line alone would miss it.
    const char* const LOCKED_STARTVM =
        "VBoxManage: error: The machine 'task_vm' is already locked by a session (or being locked "
        "or unlocked)\n"
        "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
        "MachineWrap, interface IMachine, callee nsISupports\n"
        "VBoxManage: error: Context: \"LaunchVMProcess(...)\" at line 779 of file VBoxManageMisc.cpp\n";
    // The first error line already holds "(0x1)". Taking the first parenthesised number would give
    // 1; the Details line has to win and give 0x80004005.
    const char* const TERMINATED_AT_START =
        "VBoxManage: error: The virtual machine 'task_vm' has terminated unexpectedly during "
        "startup with exit code 1 (0x1).  More details may be available in '/s/Logs/VBox.log'\n"
        "VBoxManage: error: Details: code E_FAIL (0x80004005), component MachineWrap, interface "
        "IMachine\n";
    // The rows follow the order of the rules: exit status 0 first, then the last Details code,
    // then the first code on an error line, then VBM_REFUSED. With Details codes 0x80bb0001 and
    // 0x80bb0002 the second is expected; with two codes on one plain error line it is the first. A
    // Details line without a number does not end the search, and "(0x0)" outside an error line is
    // no code.
    const struct {
        const char* output;
        int exit_status;
        int expected;
    } cases[] = {
        // Exit 0: success, whatever the output holds (a result name that becomes
        // the VM's description, a path, a warning).
        {"all fine\n", 0, 0},
        {"", 0, 0},
        {"Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component X\n", 0, 0},
        {"description=\"result (0x80bb0007)\"\n", 0, 0},
        {"VBoxManage: error: Details: code X (0x80004005)\n", 0, 0},
        {"(0x1)", 0, 0},
        {"Warning: --audio is deprecated and will be removed soon. Use --audio-driver instead!\n", 0, 0},
        {"VBoxManage: error: Bandwidth groups cannot be created while the VM is running\n", 0, 0},
        // A failure: the code on the error lines only.
        {"VBoxManage: error: first (0x80bb0007) then (0x80004005)\n", 1, SESSION_LOCKED},
        {"VBoxManage: error: no closing parenthesis (0x80080005", 1, SERVICE_FAILED},
        {"name=\"vm (0x80bb0007)\"\nVBoxManage: error: failed (0x80004005)\n", 1,
         static_cast<int>(0x80004005u)},
        {"name=\"vm (0x80bb0007)\"\nVBoxManage: error: no code here\n", 1, VBM_REFUSED},
        // The service-gone name is printed by Windows builds only: the code counts.
        {"RPC_S_SERVER_UNAVAILABLE", 1, VBM_REFUSED},
        {"VBoxManage: error: Details: code RPC_S_SERVER_UNAVAILABLE (0x800706ba)\n", 1,
         SERVER_UNAVAILABLE},
        // The Details line's code, not a number in the text before it.
        {TERMINATED_AT_START, 1, static_cast<int>(0x80004005u)},
        {LOCKED_STARTVM, 1, SESSION_LOCKED},
        {"x (0x1)\nDetails: code A (0x80bb0001)\ny\nDetails: code B (0x80bb0002)\n", 1,
         static_cast<int>(0x80BB0002u)},
        {"a Details: code line without one\nVBoxManage: error: then (0x80bb0004)\n", 1,
         static_cast<int>(0x80BB0004u)},
        {"a Details: code line without one\nthen (0x80bb0004)\n", 1, VBM_REFUSED},
        // A failure status without a code: VirtualBox refused the command.
        {"VBoxManage: error: Machine 'task_vm' is not currently running.\n", 1, VBM_REFUSED},
        {"This machine does not have any snapshots\n", 1, VBM_REFUSED},
        {"VBoxManage: error: Invalid boot device 'cdrom'\n", 2, VBM_REFUSED},
        {"VBoxManage: error: Unknown option: --sataportcount\n", 2, VBM_REFUSED},
        {"", 1, VBM_REFUSED},
        {"no digits (0xZZ) here", 1, VBM_REFUSED},
        {"(0x0)", 1, VBM_REFUSED},
        {"killed by a signal", 128 + 9, VBM_REFUSED},
    };
    // Expectations that do not stop the loop, so one run shows each row that fails, with its exit
    // status and text.
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, vbm_result(c.output, c.exit_status))
            << "exit " << c.exit_status << ": " << c.output;
    }
}

// The sub-command comes from splitting the whole argument text. That is why the last case gives an
// empty string although its first word, x, is complete: the open quote further on makes the split
// fail.
TEST(RunnerResultTest, SubcommandIsTheFirstWordOfTheArguments) {
    EXPECT_EQ("controlvm", vbm_subcommand("controlvm \"vm one\" pause"));
    EXPECT_EQ("--version", vbm_subcommand("--version "));
    EXPECT_EQ("", vbm_subcommand("   "));
    EXPECT_EQ("", vbm_subcommand("x \"unterminated"));
}

TEST(RunnerSplitTest, SplitsLikeTheShellWithoutExpanding) {
    // Edge cases to keep: a quoted empty string is a word of its own and must not vanish, or
    // --setuuid would take the next option as its value. Pieces without a blank between them join,
    // so "c"d"e" is cde. Inside double quotes a backslash before n stays, as n is not one of the
    // characters it escapes there.
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"VBoxManage -q list hostinfo ", {"VBoxManage", "-q", "list", "hostinfo"}},
        {"modifyvm \"my vm\" --memory 2048 ", {"modifyvm", "my vm", "--memory", "2048"}},
        {"storageattach \"v\" --setuuid \"\" --medium \"/a b/c\" ",
         {"storageattach", "v", "--setuuid", "", "--medium", "/a b/c"}},
        {"x \"$(touch a)\" \"`id`\" \"a;b|c&d>e\"", {"x", "$(touch a)", "`id`", "a;b|c&d>e"}},
        {"x \"it's\" 'single \"quoted\"'", {"x", "it's", "single \"quoted\""}},
        {"x \"a\\\"b\" \"c\\\\d\" \"e\\$f\" \"g\\nh\"", {"x", "a\"b", "c\\d", "e$f", "g\\nh"}},
        {"x a\\ b \"c\"d\"e\"", {"x", "a b", "cde"}},
        {"  spaced\t\tout \n", {"spaced", "out"}},
        {"sharedfolder add \"v\" --name \"shared\" --hostpath \"/s/shared\"",
         {"sharedfolder", "add", "v", "--name", "shared", "--hostpath", "/s/shared"}},
    };
    for (const auto& c : cases) {
        // A new vector for each row, so the comparison sees the words of this split alone.
        std::vector<std::string> words;
        ASSERT_TRUE(vbm_split_command(c.text, words)) << c.text;
        EXPECT_EQ(c.words, words) << c.text;
    }
    std::vector<std::string> words;
    // For an open quote the return value is what counts; the contents of words are not checked,
    // and a caller should not use them after false.
    EXPECT_FALSE(vbm_split_command("x \"unterminated", words));
    EXPECT_FALSE(vbm_split_command("x 'unterminated", words));
}

// Ties vbm_quote to vbm_split_command: a change to the escapes of one needs the same change in the
// other, or these round trips break.
TEST(RunnerQuoteTest, AQuotedTextComesBackAsExactlyThatOneWord) {
    // Each text would go wrong if pasted between bare quotes. The one with --memory would become
    // several arguments, the one ending in a backslash would escape its own closing quote, and a
    // backslash before a line feed would be taken as an escape.
    const std::string texts[] = {
        "",
        "gavra_0123456789abcdef",
        "/slots/1 with blanks",
        "a\" --memory \"1",
        "ends in a backslash\\",
        "\\\"",
        "$(touch x) `id` ${HOME} \\$ \\`",
        "it's 'single' and \"double\"",
        "line\nfeed\\\nand continuation",
        "tab\there;|&<>*?",
    };
    for (const std::string& text : texts) {
        std::vector<std::string> words;
        // The words x and y around the quoted text show that it neither swallows a neighbour nor
        // splits into more words; the empty text must still give a word between them.
        ASSERT_TRUE(vbm_split_command("x " + vbm_quote(text) + " y", words)) << text;
        EXPECT_EQ((std::vector<std::string>{"x", text, "y"}), words) << text;
    }
    // A plain name is quoted as it always was.
    EXPECT_EQ("\"my vm\"", vbm_quote("my vm"));
}

TEST_F(RunnerTest, RunsTheToolWithThePrefixAndMergesItsErrorStream) {
    fake_output(1, "out line\n");
    // The number in the file name picks the attempt, here the first, as the first argument of
    // fake_output does for standard output.
    write_slot_file("fake/err.1", "err line\n");
    std::string command = "showvminfo \"vm one\" --machinereadable ";
    std::string output;
    // Called directly because the command string is checked afterwards: it must come back with the
    // prefix and with its trailing blank, which adds no argument to what the tool receives.
    int retval = vbm_popen(command, output, "VM state", true, false, 45, false, waits_);
    EXPECT_EQ(0, retval);
    EXPECT_EQ("VBoxManage -q showvminfo \"vm one\" --machinereadable ", command);
    // Both streams have to be in output, but their order is left open: each line is looked for on
    // its own.
    EXPECT_NE(std::string::npos, output.find("out line\n"));
    EXPECT_NE(std::string::npos, output.find("err line\n"));
    auto runs = received();
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ((std::vector<std::string>{"-q", "showvminfo", "vm one", "--machinereadable"}),
              runs[0]);
    // The call passed log_trace as false, so neither file may even be created.
    EXPECT_FALSE(slot_file_exists("vbox_trace.txt"));
    EXPECT_FALSE(slot_file_exists("vbox_replay.txt"));
}

TEST_F(RunnerTest, ACodeOnTheErrorStreamIsTheResult) {
    write_slot_file("fake/err.1", "VBoxManage: error: Details: code X (0x80bb0001)\n");
    std::string output;
    // 0x80BB0001 is not a transient code and retry_failures is off, so a single attempt is
    // expected.
    EXPECT_EQ(static_cast<int>(0x80BB0001u), run("list vms", output, false));
    EXPECT_EQ(1, attempts());
}

TEST_F(RunnerTest, HostileValuesReachTheToolAsLiteralTextAndRunNothing) {
    // These are put between plain double quotes below, without vbm_quote. That works because none
    // holds a double quote and the one backslash stands before an n, where it is kept as it is.
    const std::vector<std::string> values = {
        "$(touch pwned1)", "`touch pwned2`", "a; touch pwned3; b", "it's | touch pwned4 & > pwned5",
        "$HOME ${PATH} \\n",
    };
    for (const std::string& v : values) {
        std::string output;
        run("showvminfo \"" + v + "\" --machinereadable ", output, false);
    }
    // A double quote in a value ends the quoted piece early: the words change, but
    // still no command runs and nothing is created.
    std::string output;
    // Unquoted semicolons are ordinary characters to the splitter, so they arrive as arguments of
    // their own. A shell would have taken them as the end of one command and the start of the
    // next.
    run("showvminfo \"x\" ; touch pwned6 ; \"y\" --machinereadable ", output, false);

    auto runs = received();
    // Exactly one run for each value and one for the command after the loop. A retry would add
    // entries and shift the indexes used below.
    ASSERT_EQ(values.size() + 1, runs.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ((std::vector<std::string>{"-q", "showvminfo", values[i], "--machinereadable"}),
                  runs[i]);
    }
    EXPECT_EQ((std::vector<std::string>{"-q", "showvminfo", "x", ";", "touch", "pwned6", ";", "y",
                                        "--machinereadable"}),
              runs.back());
    // The names are relative, so a command that did run would create its file in whatever
    // directory it was started in; the slot directory and its fake and bin folders are searched.
    for (int i = 1; i <= 6; ++i) {
        std::string name = "pwned" + std::to_string(i);
        EXPECT_FALSE(slot_file_exists(name)) << name;
        EXPECT_FALSE(slot_file_exists("fake/" + name)) << name;
        EXPECT_FALSE(slot_file_exists("bin/" + name)) << name;
    }
}

TEST_F(RunnerTest, AnUnterminatedQuoteRunsNothing) {
    testing::internal::CaptureStderr();
    std::string command = "showvminfo \"half ";
    std::string output;
    int retval = vbm_popen(command, output, "VM state", false, false, 45, false, waits_);
    std::string log = testing::internal::GetCapturedStderr();
    // A line that cannot be split gives the same result as a tool that cannot be started. The
    // splitting fails before anything is spawned, hence no attempt in the tool's count.
    EXPECT_EQ(ERR_FOPEN, retval);
    EXPECT_EQ(0, attempts());
    EXPECT_NE(std::string::npos, log.find("unterminated quote"));
}

TEST_F(RunnerTest, TheChildHasNullInputItsOwnGroupAndACleanSignalState) {
    // The signal state is read by grep from its own status: the shell blocks every
    // signal for a moment while it forks, and what it passes on is what it got.
    write_slot_file("fake/script.1",
                    "if read x; then echo \"stdin:$x\"; else echo stdin:eof; fi\n"
                    "echo \"pgid:$(cut -d' ' -f5 /proc/$$/stat) pid:$$\"\n"
                    "grep -E '^Sig(Blk|Ign):' /proc/self/status\n"
                    "ls -l /proc/$$/fd > \"$d/fds\"\n");
    // A blocked signal mask and ignored signals are inherited through fork and exec, unlike
    // handlers. Blocking two signals and ignoring SIGUSR1 here makes the test fail if the runner
    // does not reset both for the child.
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    struct sigaction ignore = {}, old_usr1 = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ignore, &old_usr1);

    std::string output;
    int retval = run("list vms", output, false);

    // The test's own signal state is put back before the first check, because a failing ASSERT
    // leaves the function at once and would pass the changed state on to later tests.
    sigaction(SIGUSR1, &old_usr1, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    EXPECT_EQ(0, retval);
    EXPECT_NE(std::string::npos, output.find("stdin:eof"));
    std::smatch m;
    // The script prints field 5 of its stat file, the process group, next to its own process id.
    // The two are equal exactly when the tool leads its group.
    ASSERT_TRUE(std::regex_search(output, m, std::regex("pgid:(\\d+) pid:(\\d+)")));
    EXPECT_EQ(m[1], m[2]) << "the tool leads its own process group";
    // The group must also differ from the test's own, since the runner ends a whole group on a
    // time-out and would otherwise end its caller as well.
    EXPECT_NE(std::to_string(getpgrp()), m[1].str());
    EXPECT_NE(std::string::npos, output.find("SigBlk:\t0000000000000000")) << output;
    // The C library keeps its two internal signals (32 and 33) to itself; every
    // ordinary signal, SIGUSR1 included, must be back at its default.
    ASSERT_TRUE(std::regex_search(output, m, std::regex("SigIgn:\t([0-9a-f]+)")));
    // Bit n-1 of the mask stands for signal n, so 0x7fffffff keeps signals 1 to 31 and drops 32
    // and above. An inherited ignore of SIGUSR1, signal 10, would show as 0x200.
    EXPECT_EQ(0u, std::stoull(m[1].str(), nullptr, 16) & 0x7fffffffull) << output;
    // Standard error is the pipe's write end; its read end must not reach the tool.
    std::string fds = read_slot_file("fake/fds");
    std::smatch inode;
    // The inode number identifies the pipe. Comparing it keeps other pipes, which the tool may
    // have inherited from whatever started the test, from being mistaken for the runner's own.
    ASSERT_TRUE(std::regex_search(fds, inode, std::regex(" 2 -> pipe:\\[(\\d+)\\]"))) << fds;
    // In the listing a descriptor open for reading alone starts with lr-x, so this looks for the
    // read end of that same pipe. If the tool held it, writing after the runner had closed its end
    // would not fail with a broken pipe.
    EXPECT_FALSE(std::regex_search(fds, std::regex("lr-x.* -> pipe:\\[" + inode[1].str() + "\\]")))
        << fds;
}

TEST_F(RunnerTest, AMissingToolIsAStartFailure) {
    // PATH is replaced, not extended, so a VBoxManage installed on the machine cannot be found
    // either.
    setenv("PATH", (slot_dir_ + "/fake").c_str(), 1);
    testing::internal::CaptureStderr();
    // Filled beforehand to show that output is emptied even when no tool ran, so a caller never
    // reads the answer of an earlier command.
    std::string output = "stale";
    int retval = run("list vms", output, false);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ERR_FOPEN, retval);
    EXPECT_EQ("", output);
    // The 2 is errno ENOENT: no such file on PATH.
    EXPECT_NE(std::string::npos, log.find("vbm_popen popen failed! (2)."));
}

TEST_F(RunnerTest, SessionLockIsRetriedSixTimesWithDoublingPausesAndOneNote) {
    fake_output("VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
    testing::internal::CaptureStderr();
    std::string command = "modifyvm \"v\" --cableconnected1 off ";
    std::string output;
    // retry_failures is false here; the session lock is retried all the same.
    int retval = vbm_popen(command, output, "disable network", true, false, 45, false, waits_);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(SESSION_LOCKED, retval);
    EXPECT_EQ(6, attempts());
    // Six attempts have five pauses between them, 31 seconds in all, and none after the last
    // attempt.
    EXPECT_EQ((std::vector<double>{1, 2, 4, 8, 16}), pauses());
    const std::string note =
        "\nNotes:\n\n"
        "Another VirtualBox management application has locked the session for\n"
        "this VM. Gavra cannot properly monitor this VM\n"
        "and so this job will be aborted.\n\n";
    // Output holds the last attempt's text once, followed by the note once, not six copies of
    // either.
    EXPECT_EQ("VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n" + note,
              output);
    // The logged message ends with the output including its notes, so the notes have to be
    // appended before the message is written.
    std::string message = "Error in disable network for VM: " + std::to_string(SESSION_LOCKED) +
                          "\nCommand:\nVBoxManage -q modifyvm \"v\" --cableconnected1 off \nOutput:\n" +
                          output;
    EXPECT_NE(std::string::npos, log.find(message)) << log;
}

// Odd attempts report the session lock and even ones the service failure. The sixth is even, so
// 0x80080005 is the final result, while both notes appear once each. The pauses go on doubling
// although the code changes from one attempt to the next.
TEST_F(RunnerTest, BothTransientNotesAreGatheredOnceEach) {
    for (int i = 1; i <= 6; ++i) {
        fake_output(i, i % 2 ? "VBoxManage: error: x (0x80bb0007)\n" : "VBoxManage: error: y (0x80080005)\n");
    }
    testing::internal::CaptureStderr();
    std::string output;
    int retval = run("list vms", output, true, false);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(SERVICE_FAILED, retval);
    EXPECT_EQ(6, attempts());
    EXPECT_EQ((std::vector<double>{1, 2, 4, 8, 16}), pauses());
    EXPECT_EQ("VBoxManage: error: y (0x80080005)\n\nNotes:\n\n"
              "Another VirtualBox management application has locked the session for\n"
              "this VM. Gavra cannot properly monitor this VM\n"
              "and so this job will be aborted.\n\n"
              "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
              "be reinstalled.\n\n",
              output);
}

// The note for the first attempt's code must be dropped when a later attempt succeeds, and output
// must hold the second answer alone. Otherwise a caller that parses output would find text
// VirtualBox never printed.
TEST_F(RunnerTest, ATransientFailureFollowedBySuccessLeavesOnlyTheRetryLine) {
    fake_output(1, "VBoxManage: error: first (0x80080005)\n");
    fake_output(2, "second try worked\n");
    testing::internal::CaptureStderr();
    std::string output;
    int retval = run("list vms", output, true, false);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, retval);
    EXPECT_EQ(2, attempts());
    EXPECT_EQ((std::vector<double>{1}), pauses());
    EXPECT_EQ("second try worked\n", output);
    EXPECT_EQ(1, count_lines(log, "VirtualBox command failed with code")) << log;
    EXPECT_EQ(std::string::npos, log.find("Error in")) << log;
}

TEST_F(RunnerTest, ARetriedCommandIsLoggedOnceWithItsCodeAndPause) {
    // The retry line says at most 5 times because the first of the six attempts is already over. A
    // refusal has no VirtualBox code, so its line shows VBM_REFUSED: -158, which as 32 bits is
    // 0xFFFFFF62. Exit status 2 stops the retries even when they were asked for.
    const struct {
        const char* name;
        const char* output;
        int status;
        bool retry_failures;
        int attempts;
        const char* line;   // the retry line's start, or nullptr for none
        unsigned long refusals;   // counted as transient (vbm_transient_refusals)
    } cases[] = {
        {"session lock", "VBoxManage: error: x (0x80bb0007)\n", 1, false, 6,
         "VirtualBox command failed with code -2135228409 (0x80BB0007); trying it again in 1 "
         "second, at most 5 times: VBoxManage -q list vms", 6},
        {"ordinary code on request", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n", 1, true, 6,
         "VirtualBox command failed with code -2147467259 (0x80004005); trying it again in 1 "
         "second, at most 5 times: VBoxManage -q list vms", 0},
        {"refused on request", "VBoxManage: error: Machine 'v' is not currently running.\n", 1, true,
         6, "VirtualBox command failed with code -158 (0xFFFFFF62)", 0},
        {"syntax error even on request", "VBoxManage: error: Unknown option: --x\n", 2, true, 1,
         nullptr, 0},
        {"ordinary code, one attempt", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n", 1, false, 1, nullptr,
         0},
    };
    for (const auto& c : cases) {
        // The counter belongs to the process and earlier tests have raised it, so the difference
        // over this one command is compared.
        const unsigned long refused_before = vbm_transient_refusals();
        // Attempt count and pauses carry over between the rows unless they are reset, and the
        // expected values are for one command each.
        reset_count();
        recorded_pauses().clear();
        fake_output(c.output);
        fake_status(c.status);
        testing::internal::CaptureStderr();
        std::string output;
        EXPECT_NE(0, run("list vms", output, false, c.retry_failures)) << c.name;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.attempts, attempts()) << c.name;
        EXPECT_EQ(c.refusals, vbm_transient_refusals() - refused_before) << c.name;
        if (c.line) {
            EXPECT_EQ(1, count_lines(log, "VirtualBox command failed with code")) << c.name << log;
            EXPECT_NE(std::string::npos, log.find(c.line)) << c.name << log;
        } else {
            // With log_error off and no retry nothing at all may reach standard error, so the
            // whole capture is compared and not just searched.
            EXPECT_EQ("", log) << c.name;
        }
    }
}

TEST_F(RunnerTest, AFailureStatusWithoutACodeIsARefusal) {
    fake_output("VBoxManage: error: Invalid RAM size\n");
    // Status 1 and not 2: both give VBM_REFUSED, but 2 is the syntax error that is never repeated.
    fake_status(1);
    testing::internal::CaptureStderr();
    std::string command = "modifyvm \"v\" --memory 2048 ";
    std::string output;
    int retval = vbm_popen(command, output, "modifymem", true, false, 45, true, waits_);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(VBM_REFUSED, retval);
    EXPECT_NE(std::string::npos,
              log.find("Error in modifymem for VM: " + std::to_string(VBM_REFUSED) +
                       "\nCommand:\nVBoxManage -q modifyvm \"v\" --memory 2048 \nOutput:\n"
                       "VBoxManage: error: Invalid RAM size\n"))
        << log;
    // The trace's exit code is the result vbm_popen derived, -158, and not the tool's own exit
    // status, which was 1.
    EXPECT_NE(std::string::npos, read_slot_file("vbox_trace.txt").find("Exit Code: -158\n"));
}

TEST_F(RunnerTest, SessionLockNoteSaysWhatTheLockMeansForTheCommand) {
    const char* const CHANGING = "VirtualBox was opening or closing the VM's session";
    const char* const OTHER_APPLICATION = "Another VirtualBox management application";
    // The note depends on the sub-command: controlvm, snapshot and debugvm get the text about a
    // session being opened or closed, modifyvm and startvm the one about another application.
    const struct {
        const char* args;
        const char* note;
    } cases[] = {
        {"controlvm \"v\" pause", CHANGING},
        {"snapshot \"v\" take gavra_600", CHANGING},
        {"debugvm \"v\" statistics --pattern \"/Devices/*/TransmitBytes\" ", CHANGING},
        {"modifyvm \"v\" --cableconnected1 off ", OTHER_APPLICATION},
        {"startvm \"v\" --type headless", OTHER_APPLICATION},
    };
    fake_output("VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
    fake_status(1);
    for (const auto& c : cases) {
        reset_count();
        testing::internal::CaptureStderr();
        std::string output;
        EXPECT_EQ(SESSION_LOCKED, run(c.args, output, true, false)) << c.args;
        testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, output.find(c.note)) << c.args << output;
        // Compares pointers, not text. This holds because the rows store the two constants above
        // themselves; a row with its own string literal would need a comparison of the contents.
        const char* other = c.note == CHANGING ? OTHER_APPLICATION : CHANGING;
        EXPECT_EQ(std::string::npos, output.find(other)) << c.args << output;
    }
}

TEST_F(RunnerTest, OrdinaryFailuresAreRetriedOnlyOnRequestWithOneSecondPauses) {
    fake_output("VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n");
    testing::internal::CaptureStderr();
    std::string output;
    // Ordinary codes keep the pause at one second, 5 seconds over six attempts, where a transient
    // code would have reached 16 seconds for the last pause alone.
    EXPECT_EQ(static_cast<int>(0x80004005u), run("list vms", output, true, true));
    EXPECT_EQ(6, attempts());
    EXPECT_EQ((std::vector<double>{1, 1, 1, 1, 1}), pauses());
    EXPECT_EQ(std::string::npos, output.find("Notes:")) << "no notes for ordinary codes";

    // Starts the second scenario from zero: without the resets its single attempt would be counted
    // on top of the six before it.
    reset_count();
    recorded_pauses().clear();
    EXPECT_EQ(static_cast<int>(0x80004005u), run("list vms", output, true, false));
    EXPECT_EQ(1, attempts());
    EXPECT_TRUE(pauses().empty());

    reset_count();
    fake_output("VBoxManage: error: Details: code RPC_S_SERVER_UNAVAILABLE (0x800706ba)\n");
    EXPECT_EQ(SERVER_UNAVAILABLE, run("list vms", output, true, false));
    EXPECT_EQ(1, attempts()) << "the service failure is not a retried code";
    // Ends the capture so that later output reaches the terminal again; the text itself is not
    // checked here.
    testing::internal::GetCapturedStderr();
}

TEST_F(RunnerTest, WithoutLogErrorOnlyTheRetryIsLoggedAndNoNotesAdded) {
    fake_output("VBoxManage: error: x (0x80bb0007)\n");
    testing::internal::CaptureStderr();
    std::string output;
    EXPECT_EQ(SESSION_LOCKED, run("list vms", output, false, false));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, count_lines(log, "VirtualBox command failed with code")) << log;
    EXPECT_EQ(std::string::npos, log.find("Error in")) << log;
    // The notes are tied to log_error: without it output is exactly what the tool printed, even
    // after six refused attempts.
    EXPECT_EQ("VBoxManage: error: x (0x80bb0007)\n", output);
    EXPECT_EQ(6, attempts());
}

// The record is written per attempt, not per command, so a command that needed two attempts stands
// twice in the replay file and has two trace records with different codes.
TEST_F(RunnerTest, EveryTracedAttemptAddsATraceRecordAndAReplayLine) {
    fake_output(1, "VBoxManage: error: busy (0x80bb0007)\n");
    fake_output(2, "done\n");
    std::string command = "startvm \"v\" --type headless";
    std::string output;
    EXPECT_EQ(0, vbm_popen(command, output, "start VM", true, false, 0, true, waits_));

    EXPECT_EQ("VBoxManage -q startvm \"v\" --type headless\n"
              "VBoxManage -q startvm \"v\" --type headless\n",
              read_slot_file("vbox_replay.txt"));
    std::string trace = read_slot_file("vbox_trace.txt");
    std::string pid = std::to_string(getpid());
    // One record: time stamp, process id in brackets, command, code, output and an empty line. The
    // output group takes a single line, which suffices for the two answers scripted here.
    std::regex record("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(" + pid +
                      "\\): \nCommand: VBoxManage -q startvm \"v\" --type headless\n"
                      "Exit Code: (-?\\d+)\nOutput:\n([^\n]*)\n\n");
    std::vector<std::string> codes, outputs;
    // The iterator refers to both trace and record, so both must be named variables that outlive
    // the loop.
    for (std::sregex_iterator it(trace.begin(), trace.end(), record), end; it != end; ++it) {
        codes.push_back((*it)[1]);
        outputs.push_back((*it)[2]);
    }
    EXPECT_EQ((std::vector<std::string>{std::to_string(SESSION_LOCKED), "0"}), codes) << trace;
    EXPECT_EQ((std::vector<std::string>{"VBoxManage: error: busy (0x80bb0007)", "done"}), outputs);
}

TEST_F(RunnerTest, TraceFilesThatCannotBeWrittenDoNotChangeTheResult) {
    // Directories with the names of the two files make every attempt to open them for writing
    // fail, also for root, whom permission bits would not stop.
    mkdir((slot_dir_ + "/vbox_trace.txt").c_str(), 0755);
    mkdir((slot_dir_ + "/vbox_replay.txt").c_str(), 0755);
    fake_output("fine\n");
    std::string output;
    EXPECT_EQ(0, run("list vms", output, true, false, 45, true));
    EXPECT_EQ("fine\n", output);
}

TEST_F(RunnerTest, TheCommandKeepsItsPrefixAfterAFailure) {
    fake_output("VBoxManage: error: (0x80004005)");
    testing::internal::CaptureStderr();
    std::string command = "list vms";
    std::string output;
    // A caller may print the command after a failure, so the full line has to be left in the
    // string on this path too.
    vbm_popen(command, output, "x", true, false, 45, false, waits_);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("VBoxManage -q list vms", command);
}

// Waits (bounded) until the process is gone or only a zombie awaiting its parent.
bool process_gone(int pid) {
    // At most 100 rounds of 50 ms, about 5 seconds. A killed process does not vanish at once, so a
    // single look could fail by chance.
    for (int i = 0; i < 100; ++i) {
        // Signal 0 sends nothing and just checks that the process exists. Errors other than ESRCH,
        // such as EPERM, mean that it is still there.
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        // If the process ends between the two looks, the text is empty, no bracket is found and
        // the next round gets ESRCH.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The program name stands in brackets and may itself hold blanks or brackets, so the last
        // closing one is taken. In "1234 (sleep) Z 1" it is at index 11 and the state letter at
        // 13. A zombie still answers signal 0 until its parent collects it, so Z counts as gone.
        size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') {
            return true;
        }
        usleep(50 * 1000);
    }
    return false;
}

TEST_F(RunnerTest, ACommandPastItsAllowanceIsEndedWithItsWholeGroup) {
    write_slot_file("fake/script.1",
                    "echo partial\n"
                    "sleep 600 &\n"
                    "echo $! > \"$d/child_pid\"\n"
                    "echo $$ > \"$d/tool_pid\"\n"
                    "wait\n");
    testing::internal::CaptureStderr();
    std::string output;
    // An allowance of one second against a script that waits for a sleep of 600, so the runner has
    // to end it.
    int retval = run("list vms", output, false, false, 1);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(ERR_TIMEOUT, retval);
    EXPECT_EQ(1, attempts()) << "a time-out is not one of the retried codes";
    // What the tool wrote before it was ended stays in output.
    EXPECT_NE(std::string::npos, output.find("partial"));
    EXPECT_NE(std::string::npos, log.find("still running after 1 seconds"));
    int child = std::atoi(read_slot_file("fake/child_pid").c_str());
    int tool = std::atoi(read_slot_file("fake/tool_pid").c_str());
    // The ids are used with kill, where 0 means the caller's whole process group. atoi gives 0 for
    // a missing or empty file, so without this check the last line could end the test run itself.
    ASSERT_GT(child, 0);
    ASSERT_GT(tool, 0);
    // The sleep is a child of the tool, not of the runner. It goes away because the signal is sent
    // to the group; ending the tool alone would leave it running.
    EXPECT_TRUE(process_gone(child));
    EXPECT_TRUE(process_gone(tool));
    if (!process_gone(child)) kill(child, SIGKILL);
}

TEST_F(RunnerTest, ACommandWithoutAllowanceIsStillEndedAtTheLongestWait) {
    // exec turns the shell into the sleep, so the id written before it is that of the process to
    // be ended.
    write_slot_file("fake/script.1", "echo $$ > \"$d/tool_pid\"\nexec sleep 600\n");
    VBOX_WAITS waits = waits_;
    // An allowance of 0 falls back to this limit. Lowering it in a copy of the waits lets the
    // fallback be seen after one second, and is why vbm_popen is called here without run().
    waits.longest_command_seconds = 1;
    testing::internal::CaptureStderr();
    std::string command = "snapshot vm take x";
    std::string output;
    int retval = vbm_popen(command, output, "test item", false, false, 0, true, waits);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(ERR_TIMEOUT, retval);
    EXPECT_NE(std::string::npos, log.find("still running after 1 seconds"));
    int tool = std::atoi(read_slot_file("fake/tool_pid").c_str());
    ASSERT_GT(tool, 0);
    EXPECT_TRUE(process_gone(tool));
}

// The background sleep inherits the tool's standard output and keeps the pipe open after the tool
// has exited. A runner that read until end of file would wait 600 seconds, so the exit of the tool
// has to end the reading, with the text written so far kept.
TEST_F(RunnerTest, AProcessLeftHoldingTheOutputDoesNotHoldTheRunner) {
    // Like a VM process that the tool starts and leaves running.
    write_slot_file("fake/script.1",
                    "sleep 600 &\n"
                    "echo $! > \"$d/child_pid\"\n"
                    "echo started\n"
                    "exit 0\n");
    std::string output;
    int retval = run("startvm \"v\"", output, false, false, 0);
    int child = std::atoi(read_slot_file("fake/child_pid").c_str());
    EXPECT_EQ(0, retval);
    EXPECT_NE(std::string::npos, output.find("started"));
    // Guards the kill below for the same reason as above: an id of 0 would address the test's own
    // group.
    ASSERT_GT(child, 0);
    kill(child, SIGKILL);
}

}  // namespace

// vbm_result looks at the exit status before the text, so the lock code in a printed name counts
// for nothing. Both logging and retrying are on: if the code were taken for a failure, the log and
// the attempt count would show it.
TEST_F(RunnerTest, ACodeInASuccessfulCommandsOutputIsNotAFailure) {
    // A result name holding "(0x80bb0007)" becomes the VM's description, which
    // showvminfo prints back.
    fake_output("name=\"task (0x80bb0007)\"\ndescription=\"task (0x80bb0007)\"\nVMState=\"running\"\n");
    testing::internal::CaptureStderr();
    std::string output;
    EXPECT_EQ(0, run("showvminfo \"v\" --machinereadable", output, true, true));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(1, attempts());
}

TEST_F(RunnerTest, ARejectedValueIsNotRetried) {
    fake_output("VBoxManage: error: Invalid RAM size: 3000000 MB (must be in range [4, 2097152] MB)\n"
                "VBoxManage: error: Details: code NS_ERROR_INVALID_ARG (0x80070057), component "
                "SessionMachine, interface IMachine, callee nsISupports\n");
    testing::internal::CaptureStderr();
    std::string output;
    // retry_failures is on, yet one attempt is expected: 3000000 lies outside the range that
    // VirtualBox names and would be refused each time.
    EXPECT_EQ(static_cast<int>(0x80070057u), run("modifyvm \"v\" --memory 3000000 ", output, true, true));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, attempts());
    // Only the retry line must be missing; log_error is on, so the final failure itself may be
    // logged.
    EXPECT_EQ(0, count_lines(log, "trying it again")) << log;
}

// 3145728 bytes are more than the 1 MB kept at each end and far less than the 64 MB limit, so the
// output is cut in the middle but the command runs to its end.
TEST_F(RunnerTest, AHugeOutputKeepsItsHeadAndTailAndSaysItCut) {
    // 3 MB between a first and a last line.
    write_slot_file("fake/script.1",
                    "echo first line; head -c 3145728 /dev/zero | tr '\\0' 'x'; echo; "
                    "echo 'VBoxManage: error: Details: code X (0x80bb0001)'; exit 1\n");
    testing::internal::CaptureStderr();
    std::string output;
    // The code is on the very last line. It is found because the tail is kept; keeping just the
    // head would turn this failure into VBM_REFUSED.
    EXPECT_EQ(static_cast<int>(0x80BB0001u), run("list vms", output, false, false, 45, false));
    std::string log = testing::internal::GetCapturedStderr();
    // Two kept ends of 1048576 bytes each, with 200 bytes of room for the line that replaces the
    // middle.
    EXPECT_LE(output.size(), 2 * VBM_OUTPUT_KEPT_BYTES + 200);
    EXPECT_EQ(0u, output.find("first line\n"));
    EXPECT_NE(std::string::npos, output.find("bytes of VBoxManage's output left out here]"));
    EXPECT_NE(std::string::npos, log.find("kept the first and the last 1024 KB")) << log;
}

TEST_F(RunnerTest, AnOutputThatNeverStopsIsEndedAndNotRetried) {
    write_slot_file("fake/script.1", "exec yes 'endless answer'\n");
    testing::internal::CaptureStderr();
    std::string output;
    // With no allowance of its own the command is stopped by the amount written, not by time.
    // retry_failures is on, but this result is never retried, since a repeat would write just as
    // much.
    EXPECT_EQ(ERR_FILE_TOO_BIG, run("list vms", output, true, true, 0, false));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, attempts());
    // More than 64 MB was written, yet output stays at the two kept ends, so a runaway tool does
    // not fill the memory either.
    EXPECT_LE(output.size(), 2 * VBM_OUTPUT_KEPT_BYTES + 200);
    EXPECT_NE(std::string::npos, log.find("was still writing; ended it")) << log;
}
