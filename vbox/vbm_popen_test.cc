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

const int SESSION_LOCKED = static_cast<int>(0x80BB0007u);
const int SERVICE_FAILED = static_cast<int>(0x80080005u);
const int SERVER_UNAVAILABLE = static_cast<int>(0x800706BAu);

class RunnerTest : public FakeToolTest {
  protected:
    int run(const std::string& args, std::string& output, bool log_error = true,
            bool retry_failures = false, unsigned int allowance = 45, bool trace = true) {
        std::string command = args;
        return vbm_popen(command, output, "test item", log_error, retry_failures, allowance,
                         trace, waits_);
    }
    const std::vector<double>& pauses() { return recorded_pauses(); }
};

TEST(RunnerResultTest, ResultCodeComesFromTheOutputText) {
    const struct {
        const char* output;
        int expected;
    } cases[] = {
        {"all fine\n", 0},
        {"", 0},
        {"Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component X\n",
         static_cast<int>(0x80BB0001u)},
        {"first (0x80bb0007) then (0x80004005)\n", SESSION_LOCKED},
        {"no closing parenthesis (0x80080005", SERVICE_FAILED},
        {"no digits (0xZZ) here", 0},
        {"(0x80004005) and RPC_S_SERVER_UNAVAILABLE", SERVER_UNAVAILABLE},
        {"RPC_S_SERVER_UNAVAILABLE", SERVER_UNAVAILABLE},
        {"(0x1)", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, vbm_result_from_output(c.output)) << c.output;
    }
}

TEST(RunnerSplitTest, SplitsLikeTheShellWithoutExpanding) {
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
        std::vector<std::string> words;
        ASSERT_TRUE(vbm_split_command(c.text, words)) << c.text;
        EXPECT_EQ(c.words, words) << c.text;
    }
    std::vector<std::string> words;
    EXPECT_FALSE(vbm_split_command("x \"unterminated", words));
    EXPECT_FALSE(vbm_split_command("x 'unterminated", words));
}

TEST(RunnerQuoteTest, AQuotedTextComesBackAsExactlyThatOneWord) {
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
        ASSERT_TRUE(vbm_split_command("x " + vbm_quote(text) + " y", words)) << text;
        EXPECT_EQ((std::vector<std::string>{"x", text, "y"}), words) << text;
    }
    // A plain name is quoted as it always was.
    EXPECT_EQ("\"my vm\"", vbm_quote("my vm"));
}

TEST_F(RunnerTest, RunsTheToolWithThePrefixAndMergesItsErrorStream) {
    fake_output(1, "out line\n");
    write_slot_file("fake/err.1", "err line\n");
    std::string command = "showvminfo \"vm one\" --machinereadable ";
    std::string output;
    int retval = vbm_popen(command, output, "VM state", true, false, 45, false, waits_);
    EXPECT_EQ(0, retval) << "a non-zero exit status alone is not a failure";
    EXPECT_EQ("VBoxManage -q showvminfo \"vm one\" --machinereadable ", command);
    EXPECT_NE(std::string::npos, output.find("out line\n"));
    EXPECT_NE(std::string::npos, output.find("err line\n"));
    auto runs = received();
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ((std::vector<std::string>{"-q", "showvminfo", "vm one", "--machinereadable"}),
              runs[0]);
    EXPECT_FALSE(slot_file_exists("vbox_trace.txt"));
    EXPECT_FALSE(slot_file_exists("vbox_replay.txt"));
}

TEST_F(RunnerTest, ACodeOnTheErrorStreamIsTheResult) {
    write_slot_file("fake/err.1", "VBoxManage: error: Details: code X (0x80bb0001)\n");
    std::string output;
    EXPECT_EQ(static_cast<int>(0x80BB0001u), run("list vms", output, false));
    EXPECT_EQ(1, attempts());
}

TEST_F(RunnerTest, HostileValuesReachTheToolAsLiteralTextAndRunNothing) {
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
    run("showvminfo \"x\" ; touch pwned6 ; \"y\" --machinereadable ", output, false);

    auto runs = received();
    ASSERT_EQ(values.size() + 1, runs.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ((std::vector<std::string>{"-q", "showvminfo", values[i], "--machinereadable"}),
                  runs[i]);
    }
    EXPECT_EQ((std::vector<std::string>{"-q", "showvminfo", "x", ";", "touch", "pwned6", ";", "y",
                                        "--machinereadable"}),
              runs.back());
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

    sigaction(SIGUSR1, &old_usr1, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    EXPECT_EQ(0, retval);
    EXPECT_NE(std::string::npos, output.find("stdin:eof"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(output, m, std::regex("pgid:(\\d+) pid:(\\d+)")));
    EXPECT_EQ(m[1], m[2]) << "the tool leads its own process group";
    EXPECT_NE(std::to_string(getpgrp()), m[1].str());
    EXPECT_NE(std::string::npos, output.find("SigBlk:\t0000000000000000")) << output;
    // The C library keeps its two internal signals (32 and 33) to itself; every
    // ordinary signal, SIGUSR1 included, must be back at its default.
    ASSERT_TRUE(std::regex_search(output, m, std::regex("SigIgn:\t([0-9a-f]+)")));
    EXPECT_EQ(0u, std::stoull(m[1].str(), nullptr, 16) & 0x7fffffffull) << output;
    // Standard error is the pipe's write end; its read end must not reach the tool.
    std::string fds = read_slot_file("fake/fds");
    std::smatch inode;
    ASSERT_TRUE(std::regex_search(fds, inode, std::regex(" 2 -> pipe:\\[(\\d+)\\]"))) << fds;
    EXPECT_FALSE(std::regex_search(fds, std::regex("lr-x.* -> pipe:\\[" + inode[1].str() + "\\]")))
        << fds;
}

TEST_F(RunnerTest, AMissingToolIsAStartFailure) {
    setenv("PATH", (slot_dir_ + "/fake").c_str(), 1);
    testing::internal::CaptureStderr();
    std::string output = "stale";
    int retval = run("list vms", output, false);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ERR_FOPEN, retval);
    EXPECT_EQ("", output);
    EXPECT_NE(std::string::npos, log.find("vbm_popen popen failed! (2)."));
}

TEST_F(RunnerTest, SessionLockIsRetriedSixTimesWithDoublingPausesAndOneNote) {
    fake_output("VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
    testing::internal::CaptureStderr();
    std::string command = "controlvm \"v\" pause";
    std::string output;
    int retval = vbm_popen(command, output, "pause VM", true, false, 45, false, waits_);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(SESSION_LOCKED, retval);
    EXPECT_EQ(6, attempts());
    EXPECT_EQ((std::vector<double>{1, 2, 4, 8, 16}), pauses());
    const std::string note =
        "\nNotes:\n\n"
        "Another VirtualBox management application has locked the session for\n"
        "this VM. Gavra cannot properly monitor this VM\n"
        "and so this job will be aborted.\n\n";
    EXPECT_EQ("VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n" + note,
              output);
    std::string message = "Error in pause VM for VM: " + std::to_string(SESSION_LOCKED) +
                          "\nCommand:\nVBoxManage -q controlvm \"v\" pause\nOutput:\n" + output;
    EXPECT_NE(std::string::npos, log.find(message)) << log;
}

TEST_F(RunnerTest, BothTransientNotesAreGatheredOnceEach) {
    for (int i = 1; i <= 6; ++i) {
        fake_output(i, i % 2 ? "x (0x80bb0007)\n" : "y (0x80080005)\n");
    }
    testing::internal::CaptureStderr();
    std::string output;
    int retval = run("list vms", output, true, false);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(SERVICE_FAILED, retval);
    EXPECT_EQ(6, attempts());
    EXPECT_EQ((std::vector<double>{1, 2, 4, 8, 16}), pauses());
    EXPECT_EQ("y (0x80080005)\n\nNotes:\n\n"
              "Another VirtualBox management application has locked the session for\n"
              "this VM. Gavra cannot properly monitor this VM\n"
              "and so this job will be aborted.\n\n"
              "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
              "be reinstalled.\n\n",
              output);
}

TEST_F(RunnerTest, ATransientFailureFollowedBySuccessLeavesNoTrace) {
    fake_output(1, "first (0x80080005)\n");
    fake_output(2, "second try worked\n");
    testing::internal::CaptureStderr();
    std::string output;
    int retval = run("list vms", output, true, false);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, retval);
    EXPECT_EQ(2, attempts());
    EXPECT_EQ((std::vector<double>{1}), pauses());
    EXPECT_EQ("second try worked\n", output);
    EXPECT_EQ("", log);
}

TEST_F(RunnerTest, OrdinaryFailuresAreRetriedOnlyOnRequestWithOneSecondPauses) {
    fake_output("Details: code NS_ERROR_FAILURE (0x80004005)\n");
    testing::internal::CaptureStderr();
    std::string output;
    EXPECT_EQ(static_cast<int>(0x80004005u), run("list vms", output, true, true));
    EXPECT_EQ(6, attempts());
    EXPECT_EQ((std::vector<double>{1, 1, 1, 1, 1}), pauses());
    EXPECT_EQ(std::string::npos, output.find("Notes:")) << "no notes for ordinary codes";

    reset_count();
    recorded_pauses().clear();
    EXPECT_EQ(static_cast<int>(0x80004005u), run("list vms", output, true, false));
    EXPECT_EQ(1, attempts());
    EXPECT_TRUE(pauses().empty());

    reset_count();
    fake_output("RPC_S_SERVER_UNAVAILABLE (0x80bb0007)\n");
    EXPECT_EQ(SERVER_UNAVAILABLE, run("list vms", output, true, false));
    EXPECT_EQ(1, attempts()) << "the service failure is not a retried code";
    testing::internal::GetCapturedStderr();
}

TEST_F(RunnerTest, WithoutLogErrorNothingIsLoggedAndNoNotesAdded) {
    fake_output("x (0x80bb0007)\n");
    testing::internal::CaptureStderr();
    std::string output;
    EXPECT_EQ(SESSION_LOCKED, run("list vms", output, false, false));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", log);
    EXPECT_EQ("x (0x80bb0007)\n", output);
    EXPECT_EQ(6, attempts());
}

TEST_F(RunnerTest, EveryTracedAttemptAddsATraceRecordAndAReplayLine) {
    fake_output(1, "busy (0x80bb0007)\n");
    fake_output(2, "done\n");
    std::string command = "startvm \"v\" --type headless";
    std::string output;
    EXPECT_EQ(0, vbm_popen(command, output, "start VM", true, false, 0, true, waits_));

    EXPECT_EQ("VBoxManage -q startvm \"v\" --type headless\n"
              "VBoxManage -q startvm \"v\" --type headless\n",
              read_slot_file("vbox_replay.txt"));
    std::string trace = read_slot_file("vbox_trace.txt");
    std::string pid = std::to_string(getpid());
    std::regex record("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(" + pid +
                      "\\): \nCommand: VBoxManage -q startvm \"v\" --type headless\n"
                      "Exit Code: (-?\\d+)\nOutput:\n([^\n]*)\n\n");
    std::vector<std::string> codes, outputs;
    for (std::sregex_iterator it(trace.begin(), trace.end(), record), end; it != end; ++it) {
        codes.push_back((*it)[1]);
        outputs.push_back((*it)[2]);
    }
    EXPECT_EQ((std::vector<std::string>{std::to_string(SESSION_LOCKED), "0"}), codes) << trace;
    EXPECT_EQ((std::vector<std::string>{"busy (0x80bb0007)", "done"}), outputs);
}

TEST_F(RunnerTest, TraceFilesThatCannotBeWrittenDoNotChangeTheResult) {
    mkdir((slot_dir_ + "/vbox_trace.txt").c_str(), 0755);
    mkdir((slot_dir_ + "/vbox_replay.txt").c_str(), 0755);
    fake_output("fine\n");
    std::string output;
    EXPECT_EQ(0, run("list vms", output, true, false, 45, true));
    EXPECT_EQ("fine\n", output);
}

TEST_F(RunnerTest, TheCommandKeepsItsPrefixAfterAFailure) {
    fake_output("(0x80004005)");
    testing::internal::CaptureStderr();
    std::string command = "list vms";
    std::string output;
    vbm_popen(command, output, "x", true, false, 45, false, waits_);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("VBoxManage -q list vms", command);
}

// Waits (bounded) until the process is gone or only a zombie awaiting its parent.
bool process_gone(int pid) {
    for (int i = 0; i < 100; ++i) {
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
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
    int retval = run("list vms", output, false, false, 1);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(ERR_TIMEOUT, retval);
    EXPECT_EQ(1, attempts()) << "a time-out is not one of the retried codes";
    EXPECT_NE(std::string::npos, output.find("partial"));
    EXPECT_NE(std::string::npos, log.find("still running after 1 seconds"));
    int child = std::atoi(read_slot_file("fake/child_pid").c_str());
    int tool = std::atoi(read_slot_file("fake/tool_pid").c_str());
    ASSERT_GT(child, 0);
    ASSERT_GT(tool, 0);
    EXPECT_TRUE(process_gone(child));
    EXPECT_TRUE(process_gone(tool));
    if (!process_gone(child)) kill(child, SIGKILL);
}

TEST_F(RunnerTest, ACommandWithoutAllowanceIsStillEndedAtTheLongestWait) {
    write_slot_file("fake/script.1", "echo $$ > \"$d/tool_pid\"\nexec sleep 600\n");
    VBOX_WAITS waits = waits_;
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
    ASSERT_GT(child, 0);
    kill(child, SIGKILL);
}

}  // namespace
