// SPDX-License-Identifier: Apache-2.0
// The client stand-in: how it starts the wrapper, bounds it, restarts it and lays
// out the slot, with small shell programs in the wrapper's place; and the client
// runtime talking to it over the real mapped file (runtime_peer, a task on the bare
// runtime with the wrapper's options).
#include "sim/client/client_sim.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "lib/filesys.h"
#include "sim/testsupport/slot_dir_test.h"

namespace {

// A missing file reads as an empty string. Several tests rely on this: expecting "" for a file in
// the slot means that it was not created, was left empty or was taken away.
std::string file_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A process counts as gone once it no longer exists or is a zombie awaiting reaping.
bool process_gone(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled.
    if (kill(pid, 0) != 0) return true;
    std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    // The command name in /proc/PID/stat stands in parentheses and may itself hold spaces or
    // parentheses, so the state letter is located from the last one: in "123 (sh) Z 1" it is two
    // characters further on. If the process vanished after the kill above, the text is empty, no
    // parenthesis is found and it counts as gone.
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

// Polls up to 500 times at 10 ms, about 5 seconds, since a killed process disappears some time
// after the signal. It returns as soon as the process is gone, so only a failure costs the full
// time.
bool wait_until_gone(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (process_gone(pid)) return true;
        usleep(10000);
    }
    return false;
}

}  // namespace

class ClientSimTest : public SlotDirTest {
  protected:
    // The slot is a subdirectory of the test's own directory, so helper files such as task.sh do
    // not mix with what the client and the wrapper put in it. Tests with a table append a number
    // to get a fresh slot for each row.
    std::string task_dir() { return slot_dir_ + "/slot"; }

    // A shell program in the wrapper's place, kept outside the slot.
    CLIENT_SIM_CONFIG shell_task(const std::string& body) {
        write_slot_file("task.sh", "#!/bin/sh\n" + body);
        CLIENT_SIM_CONFIG config;
        config.slot_dir = task_dir();
        // Running the script through /bin/sh means that the file needs no execute permission.
        config.wrapper_argv = {"/bin/sh", slot_dir_ + "/task.sh"};
        // Keeps a hanging script from blocking the test run; tests about the bound itself set
        // their own value.
        config.timeout_seconds = 30;
        return config;
    }

    // Returns a copy of the report because the simulator ends with this function. Tests that need
    // slot_dir() or segment() afterwards build their own CLIENT_SIM. The check is an EXPECT
    // because a gtest ASSERT cannot be used in a function that returns a value.
    CLIENT_REPORT run(const CLIENT_SIM_CONFIG& config) {
        CLIENT_SIM sim(config);
        std::string error;
        EXPECT_TRUE(sim.run(error)) << error;
        return sim.report();
    }

    std::string task_file(const std::string& name) { return file_text(task_dir() + "/" + name); }
};

TEST_F(ClientSimTest, StartsTheWrapperAsTheClientDoes) {
    // A descriptor the caller holds without close-on-exec (a test runner's pipe, say)
    // must not reach the wrapper.
    int held[2];
    // pipe() sets no close-on-exec flag, so both ends would be inherited by the wrapper unless the
    // simulator closes them. They have to stay open until run() is over for the check to mean
    // anything.
    ASSERT_EQ(0, pipe(held));
    // The shell reports on itself through files in the slot. $$ remains the main shell's id inside
    // $(...), so the links read are the wrapper's descriptors and not those of the substitution's
    // subshell. Splitting /proc/PID/stat into words makes $5 the process group, which equals $$
    // only if the shell leads its own group.
    CLIENT_SIM_CONFIG config = shell_task(
        "pwd > where.txt\n"
        "t=$(readlink /proc/$$/fd/0); echo \"$t\" > stdin.txt\n"
        "t=$(readlink /proc/$$/fd/1); echo \"$t\" > stdout.txt\n"
        "set -- $(cat /proc/$$/stat); echo $5 > pgid.txt; echo $$ > pid.txt\n"
        "[ -e /proc/$$/fd/$HELD_FD ] && echo held > held.txt\n"
        "echo \"$EXTRA\" > extra.txt\n"
        "echo 'wrapper writes here' >&2\n"
        "printf '0\\n' > gavra_finish_called\n");
    // Tells the script which descriptor number to look for. held.txt is written only if that
    // number is open in the wrapper, so the empty text expected below means that it was not
    // inherited.
    config.env = {"HELD_FD=" + std::to_string(held[1]), "EXTRA=from the client"};
    std::filesystem::create_directories(slot_dir_ + "/files");
    write_slot_file("files/vbox_job.xml", "<vbox_job/>\n");
    config.files_dir = slot_dir_ + "/files";
    CLIENT_REPORT report = run(config);
    close(held[0]);
    close(held[1]);

    EXPECT_EQ(task_dir() + "\n", task_file("where.txt"));
    EXPECT_EQ("/dev/null\n", task_file("stdin.txt"));
    EXPECT_EQ("/dev/null\n", task_file("stdout.txt"));
    // The process id and the group id are written by the same shell, so equal texts show that it
    // was made a group leader; killing the group then cannot reach the test.
    EXPECT_EQ(task_file("pid.txt"), task_file("pgid.txt")) << "a process group of its own";
    EXPECT_EQ("", task_file("held.txt"));
    EXPECT_EQ("from the client\n", task_file("extra.txt"));
    EXPECT_NE(std::string::npos, task_file("stderr.txt").find("wrapper writes here"));
    EXPECT_EQ("<vbox_job/>\n", task_file("vbox_job.xml")) << "the task's files are copied";

    std::string init = task_file("init_data.xml");
    EXPECT_NE(std::string::npos, init.find("<shm_key>-1</shm_key>"));
    EXPECT_NE(std::string::npos, init.find("<result_name>sim_workunit_0</result_name>"));
    struct stat sb;
    // ASSERT, because sb would hold no meaningful size if the file were missing.
    ASSERT_EQ(0, stat((task_dir() + "/gavra_mmap_file").c_str(), &sb));
    EXPECT_EQ(8192, sb.st_size);

    ASSERT_EQ(1u, report.runs.size());
    EXPECT_TRUE(report.runs[0].exited);
    EXPECT_EQ(0, report.runs[0].exit_status);
    EXPECT_TRUE(report.finished);
    EXPECT_EQ(0, report.final_status);
    EXPECT_NE(nullptr, report.find("end", "task finished with status 0 after 1 start"));
}

TEST_F(ClientSimTest, SlotLayoutForEachKindOfClient) {
    // Each row switches one or two parts of the layout and states which files must then exist. In
    // the 4096 row the file is created at the size asked for, yet segment() must be null:
    // existence of the file and usable channels are separate results.
    const struct {
        const char* why;
        bool write_init_data;
        bool create_mmap;
        size_t mmap_size;
        bool expect_init_data;
        long expect_mmap_size;   // -1: no file
        bool expect_channels;
    } cases[] = {
        {"a normal client", true, true, 8192, true, 8192, true},
        {"a larger block", true, true, 16384, true, 16384, true},
        {"a block too short to use", true, true, 4096, true, 4096, false},
        {"no channels", true, false, 8192, true, -1, false},
        {"no client at all", false, false, 8192, false, -1, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        CLIENT_SIM_CONFIG config = shell_task("exit 0\n");
        // A slot of its own for each row, since a file left by an earlier row would make "no file"
        // expectations fail.
        config.slot_dir = task_dir() + std::to_string(n++);
        config.write_init_data = c.write_init_data;
        config.create_mmap = c.create_mmap;
        config.mmap_size = c.mmap_size;
        CLIENT_SIM sim(config);
        std::string error;
        // Only prepare() is called, never run(), so the checks see the slot as the client lays it
        // out, without changes made by a wrapper.
        ASSERT_TRUE(sim.prepare(error)) << c.why << ": " << error;
        struct stat sb;
        EXPECT_EQ(c.expect_init_data, stat((sim.slot_dir() + "/init_data.xml").c_str(), &sb) == 0)
            << c.why;
        bool has_mmap = stat((sim.slot_dir() + "/gavra_mmap_file").c_str(), &sb) == 0;
        EXPECT_EQ(c.expect_mmap_size >= 0, has_mmap) << c.why;
        // sb is filled only when stat succeeded, so the size is compared only then. For the rows
        // with -1 the check above has already required that there is no file.
        if (has_mmap) {
            EXPECT_EQ(c.expect_mmap_size, sb.st_size) << c.why;
        }
        EXPECT_EQ(c.expect_channels, sim.segment() != nullptr) << c.why;
    }
}

TEST_F(ClientSimTest, TimeoutOrStopEndsTheWholeProcessGroup) {
    // Set before run() is called, so the stop is pending from the very start and the second row
    // does not depend on timing.
    static volatile sig_atomic_t stop_now = 1;
    // One row per way of cutting a task short. The stop row has a bound of 60 seconds, so that the
    // timeout cannot be what ends it.
    const struct {
        const char* why;
        double timeout_seconds;
        const volatile sig_atomic_t* stop_flag;
        const char* kind;
    } cases[] = {
        {"the bound", 1, nullptr, "timeout"},
        {"a stop request", 60, &stop_now, "interrupted"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The shell starts a sleep in the background, records its id and waits, so the group holds
        // two processes. Ending only the shell would leave the sleep running for ten minutes,
        // which the last check of the row would notice.
        CLIENT_SIM_CONFIG config = shell_task("sleep 600 &\necho $! > child.pid\nwait\n");
        config.slot_dir = task_dir() + std::to_string(n++);
        config.timeout_seconds = c.timeout_seconds;
        config.stop_flag = c.stop_flag;
        // With the stop already asked, the wrapper may not have forked its child yet.
        CLIENT_SIM sim(config);
        std::string error;
        ASSERT_TRUE(sim.run(error)) << error;
        const CLIENT_REPORT& report = sim.report();
        // Exactly one of the two flags may be set: the row without a stop flag must time out, the
        // other must be interrupted.
        EXPECT_EQ(c.stop_flag == nullptr, report.timed_out);
        EXPECT_EQ(c.stop_flag != nullptr, report.interrupted);
        EXPECT_NE(nullptr, report.find(c.kind)) << report.render();
        EXPECT_NE(nullptr, report.find("kill", "wrapper process group"));
        // A task that was cut short counts as neither finished nor ended, so the report must have
        // no "end" event at all.
        EXPECT_FALSE(report.finished);
        EXPECT_EQ(nullptr, report.find("end"));
        // A missing or empty child.pid gives 0. The guards for values above 1 matter because
        // kill() with 0 addresses the test's own process group instead of one process.
        pid_t child = atoi(file_text(sim.slot_dir() + "/child.pid").c_str());
        if (c.stop_flag == nullptr) {
            // The script had a full second before the bound, so here the child must exist;
            // otherwise the group check would be skipped unnoticed.
            ASSERT_GT(child, 1);
        }
        if (child > 1) {
            EXPECT_TRUE(wait_until_gone(child)) << "the wrapper's own children die with it";
        }
    }
}

TEST_F(ClientSimTest, TemporaryExitAndRestart) {
    // first_done tells the starts apart. The first start creates it and asks for a temporary exit;
    // the second finds it, notes in stale.txt whether the old exit file is still there, and
    // finishes with status 0. This works only because the slot is kept between starts.
    const char* task =
        "if [ -e first_done ]; then\n"
        "  [ -e gavra_temporary_exit ] && echo stale > stale.txt\n"
        "  printf '0\\n' > gavra_finish_called; exit 0\n"
        "fi\n"
        "touch first_done\n"
        "printf '86400\\nbusy\\nnotice\\n' > gavra_temporary_exit\n";
    // The same script runs in both rows and only the number of starts allowed differs: with 2 the
    // second start finishes the task, with 1 the temporary exit is the last thing that happens.
    const struct {
        int max_starts;
        size_t expect_runs;
        bool expect_finished;
        const char* expect_end;
    } cases[] = {
        {2, 2, true, "task finished with status 0 after 2 starts"},
        {1, 1, false, "temporary exit (86400 s) after 1 start, no restart left"},
    };
    int n = 0;
    for (const auto& c : cases) {
        CLIENT_SIM_CONFIG config = shell_task(task);
        config.slot_dir = task_dir() + std::to_string(n++);
        config.max_starts = c.max_starts;
        // Caps the wait between starts. The task asks for 86400 seconds, but the client starts it
        // again after 0.1, which the report shows as "0.100 s".
        config.restart_delay_max = 0.1;
        CLIENT_SIM sim(config);
        std::string error;
        ASSERT_TRUE(sim.run(error)) << error;
        const CLIENT_REPORT& report = sim.report();
        ASSERT_EQ(c.expect_runs, report.runs.size()) << c.max_starts;
        // In both rows the temporary exit belongs to the first run. Its file has three lines, and
        // the checks below take them apart: the delay in seconds, the reason and the word that
        // marks a notice.
        const RUN_OUTCOME& first = report.runs[0];
        EXPECT_TRUE(first.temporary_exit);
        EXPECT_EQ(86400, first.temporary_exit_delay);
        EXPECT_EQ("busy", first.temporary_exit_reason);
        EXPECT_TRUE(first.temporary_exit_notice);
        EXPECT_EQ(c.expect_finished, report.finished);
        EXPECT_NE(nullptr, report.find("end", c.expect_end)) << report.render();
        if (c.max_starts > 1) {
            EXPECT_NE(nullptr, report.find("restart", "asked for 86400 s, starting again in 0.100 s"));
            EXPECT_EQ("", file_text(sim.slot_dir() + "/stale.txt"))
                << "the client takes the exit file away before starting again";
        }
    }
}

// ---- The client runtime against the stand-in ------------------------------------

class RuntimePeerTest : public ClientSimTest {
  protected:
    // Builds a task whose wrapper is the runtime_peer program, with the client's side given as
    // script text. The slot is task_dir() itself, so a test that runs several tasks has to empty
    // it in between.
    CLIENT_SIM_CONFIG peer_task(const std::vector<std::string>& args, const std::string& script) {
        CLIENT_SIM_CONFIG config;
        config.slot_dir = task_dir();
        config.wrapper_argv = {std::string(VELMARA_SIM_BIN) + "/runtime_peer"};
        config.wrapper_argv.insert(config.wrapper_argv.end(), args.begin(), args.end());
        config.timeout_seconds = 60;
        std::string error;
        EXPECT_TRUE(config.script.parse(script, error)) << error;
        return config;
    }

    // "peer: WHAT at WALL (VALUE)" lines of the task's log: WHAT -> WALL, first one.
    std::map<std::string, double> peer_lines() {
        // Takes a line apart around the first " at ": "peer: work done at 12.5 (1)" gives the key
        // "work done", from offset 6 up to that mark, and the time 12.5, where atof stops at the
        // space.
        std::map<std::string, double> out;
        std::istringstream in(task_file("stderr.txt"));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("peer: ", 0) != 0) continue;
            size_t at = line.find(" at ");
            if (at == std::string::npos) continue;
            std::string what = line.substr(6, at - 6);
            // Keeps the first time something was seen, which is what the order checks need; a
            // message repeated later does not move it.
            if (!out.count(what)) out[what] = atof(line.c_str() + at + 4);
        }
        return out;
    }
    // How many "peer: WHAT at" lines the task's log holds.
    int peer_count(const std::string& what) {
        // The text compared includes the " at " that follows the name, so a longer name with the
        // same beginning is not counted.
        std::istringstream in(task_file("stderr.txt"));
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            if (line.rfind("peer: " + what + " at ", 0) == 0) n++;
        }
        return n;
    }
    // The same lines' values: WHAT -> VALUE (the number in parentheses), first one.
    std::map<std::string, double> peer_values() {
        std::map<std::string, double> out;
        std::istringstream in(task_file("stderr.txt"));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("peer: ", 0) != 0) continue;
            size_t at = line.find(" at ");
            // The value is read after the last opening parenthesis. A line without one is skipped
            // here although peer_lines() keeps it, so the two maps can have different keys.
            size_t paren = line.rfind('(');
            if (at == std::string::npos || paren == std::string::npos) continue;
            std::string what = line.substr(6, at - 6);
            if (!out.count(what)) out[what] = atof(line.c_str() + paren + 1);
        }
        return out;
    }
};

TEST_F(RuntimePeerTest, EveryEndingReachesTheClient) {
    // A null file column means that this outcome must be absent, not that it is ignored. The quit
    // and abort rows ask for 30 units of work, so the request arrives long before the work could
    // end. In the row with two starts the expected status and files describe the second start; the
    // first is checked separately at the end of the loop.
    const struct {
        const char* why;
        std::vector<std::string> args;
        const char* script;
        int max_starts;
        const char* peer_line;   // must be in the task's log
        int exit_status;
        const char* finish_file;   // null: no gavra_finish_called
        const char* temporary_exit_file;
    } cases[] = {
        {"work done", {"--work", "1"}, "", 1, "work done", 0, "0\n", nullptr},
        {"quit", {"--work", "30"}, "after-message fraction_done quit\n", 1, "quit request", 0,
         nullptr, "1\nquit requested\n"},
        {"quit ending with a notice", {"--work", "30", "--quit-finishes", "--status", "3"},
         "after-message fraction_done quit\n", 1, "quit request", 3,
         "3\nquit requested\nnotice\n", nullptr},
        {"abort", {"--work", "30"}, "after-message fraction_done abort\n", 1, "abort request", 194,
         "194\n", nullptr},
        {"quit, then a new start that finishes", {"--work", "1"},
         "after-message fraction_done quit\n", 2, "work done", 0, "0\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::error_code ec;
        // The slot is reused from row to row. Finish and exit files or the log of the previous row
        // would otherwise be taken for this one's. The form with an error code does not throw if
        // removal fails.
        std::filesystem::remove_all(task_dir(), ec);
        CLIENT_SIM_CONFIG config = peer_task(c.args, c.script);
        config.max_starts = c.max_starts;
        config.restart_delay_max = 0.1;
        CLIENT_REPORT report = run(config);
        // Comes first because after a timeout the remaining expectations would fail too and hide
        // the cause.
        ASSERT_FALSE(report.timed_out) << report.render();
        EXPECT_TRUE(peer_lines().count("attached")) << "the runtime found the mapped file";
        EXPECT_TRUE(peer_lines().count(c.peer_line)) << task_file("stderr.txt");
        EXPECT_LT(0, report.status_messages) << "status reports arrive";
        // The count must match exactly: the row with two starts has to use its restart, and the
        // others must not start again.
        ASSERT_EQ(static_cast<size_t>(c.max_starts), report.runs.size()) << report.render();
        const RUN_OUTCOME& last = report.runs.back();
        EXPECT_TRUE(last.exited);
        EXPECT_EQ(c.exit_status, last.exit_status);
        EXPECT_EQ(c.finish_file != nullptr, last.finish_called);
        // A null pointer must not reach the comparison with a std::string, so the contents are
        // compared only when the row names a file.
        if (c.finish_file) {
            EXPECT_EQ(c.finish_file, last.finish_file);
        }
        EXPECT_EQ(c.temporary_exit_file != nullptr, last.temporary_exit);
        if (c.temporary_exit_file) {
            EXPECT_EQ(c.temporary_exit_file, last.temporary_exit_file);
        }
        if (c.max_starts > 1) {
            EXPECT_TRUE(report.runs[0].temporary_exit) << "the quit asked for a later start";
        }
    }
}

TEST_F(RuntimePeerTest, SuspendAndResumeSetAndClearTheFlag) {
    // The suspend is sent 0.2 seconds after the first progress report, when the task is certain to
    // be running, and the resume a second later.
    CLIENT_SIM_CONFIG config = peer_task({"--work", "1"},
                                         "after-message fraction_done +0.2 suspend\n"
                                         "then 1 resume\n");
    CLIENT_REPORT report = run(config);
    ASSERT_TRUE(report.finished) << report.render();
    const CLIENT_EVENT* suspend = report.find("control", "<suspend/>");
    const CLIENT_EVENT* resume = report.find("control", "<resume/>");
    ASSERT_NE(nullptr, suspend);
    ASSERT_NE(nullptr, resume);
    std::map<std::string, double> seen = peer_lines();
    // Checking the keys first matters: operator[] on a missing one would insert a time of 0 and
    // give misleading failures below.
    ASSERT_TRUE(seen.count("suspended flag set")) << task_file("stderr.txt");
    ASSERT_TRUE(seen.count("suspended flag cleared")) << task_file("stderr.txt");
    // Both sides read the same wall clock, so the order is meaningful; the delay
    // itself is recorded, not asserted (speed belongs to the benchmarks).
    EXPECT_GE(seen["suspended flag set"], suspend->wall - 0.001);
    EXPECT_GE(seen["suspended flag cleared"], resume->wall - 0.001);
    EXPECT_LT(seen["suspended flag set"], seen["suspended flag cleared"]);
    // Stored as a property in the test's result output, where the delay can be read without the
    // test ever failing on it.
    RecordProperty("suspend_to_flag_ms",
                   std::to_string(static_cast<int>((seen["suspended flag set"] - suspend->wall) * 1000)));
    // The task worked only while not suspended: its progress never went backwards
    // and reached the end.
    double last = 0;
    // Equal neighbours are allowed, since progress may be reported twice without change; only a
    // step backwards fails.
    for (const STATUS_REPORT& s : report.statuses) {
        ASSERT_TRUE(s.has_fraction_done);
        EXPECT_GE(s.fraction_done, last);
        last = s.fraction_done;
    }
    EXPECT_EQ(0, report.final_status);
}

TEST_F(RuntimePeerTest, TrickleUploadAndPreferenceChange) {
    // The order of the script matters: the preference is changed first and the reread request
    // follows at once, so the init data the task reads again already holds 77. The log line with
    // (77) shows that the new value got through.
    CLIENT_SIM_CONFIG config = peer_task({"--work", "1", "--status", "0"},
                                         "after-message fraction_done set checkpoint_period 77\n"
                                         "then 0 reread_app_info\n");
    config.upload_status = 0;
    CLIENT_REPORT report = run(config);
    ASSERT_TRUE(report.finished) << report.render();

    // The peer sends its trickle once, so a second entry would mean that the client had read the
    // same file twice.
    ASSERT_EQ(1u, report.trickles.size());
    EXPECT_EQ("peer", report.trickles[0].variety);
    EXPECT_EQ("<half_way/>\n", report.trickles[0].text);
    EXPECT_EQ(std::vector<std::string>{"peer_output.txt"}, report.upload_requests);
    // The client's answer is a file in the slot named after the upload, holding the configured
    // upload_status. The peer's "upload status" line, checked below, shows that the task received
    // it.
    EXPECT_EQ("<status>0</status>\n", task_file("gavra_ufs_peer_output.txt"));
    EXPECT_NE(nullptr, report.find("trickle-down", "<upload_file_status/>"));
    EXPECT_EQ("", task_file("trickle_up.xml")) << "the client took the trickle away";

    std::string log = task_file("stderr.txt");
    EXPECT_NE(std::string::npos, log.find("peer: upload status at"));
    EXPECT_NE(std::string::npos, log.find("init data reread, checkpoint_period at"));
    EXPECT_NE(std::string::npos, log.find("(77)")) << log;
    EXPECT_NE(nullptr, report.find("set", "checkpoint_period = 77"));
}

// runtime_peer --wait-for-requests: a main thread with no timer of its own, asleep
// on the runtime's request descriptor. Each request reaches it through the
// descriptor (no wait ends at its bound), and no SIGALRM reaches the process with
// the wrapper's options.
TEST_F(RuntimePeerTest, RequestsWakeAMainThreadThatWaitsOnTheDescriptorAlone) {
    // The script spaces the five requests a second apart, at about 1, 2, 3, 4 and 5 seconds, so
    // that each has to wake the sleeping thread anew and cannot be picked up along with the
    // previous one.
    CLIENT_SIM_CONFIG config = peer_task({"--wait-for-requests"},
                                         "at 1 suspend\n"
                                         "then 1 resume\n"
                                         "then 1 suspend_network\n"
                                         "then 1 reread_app_info\n"
                                         "then 1 quit\n");
    CLIENT_REPORT report = run(config);
    ASSERT_FALSE(report.timed_out) << report.render();
    std::map<std::string, double> when = peer_lines();
    // The number in parentheses on these lines is the count of SIGALRM signals the process had
    // received by then, so it must still be 0 at every request.
    std::map<std::string, double> alarms = peer_values();
    const char* seen_in_order[] = {"suspended flag set", "suspended flag cleared", "network suspended",
                                   "reread flag set", "quit request"};
    double last = 0;
    for (const char* what : seen_in_order) {
        ASSERT_TRUE(when.count(what)) << what << "\n" << task_file("stderr.txt");
        // Strictly later than the one before, starting from 0: this proves that all five were
        // seen, and in the order they were sent.
        EXPECT_GT(when[what], last) << what;
        last = when[what];
        EXPECT_EQ(0, alarms[what]) << what << ": SIGALRMs counted by then";
    }
    EXPECT_GE(when["suspended flag set"], report.find("control", "<suspend/>")->wall - 0.001);
    EXPECT_GE(when["suspended flag cleared"], report.find("control", "<resume/>")->wall - 0.001);
    // At least one wake-up for each of the five requests. More are allowed; what must not happen
    // is a wait that ends at its bound, checked next.
    EXPECT_LE(5, peer_count("woken by the request descriptor")) << task_file("stderr.txt");
    EXPECT_EQ(0, peer_count("wait timed out")) << "every request came through the descriptor";
    EXPECT_EQ(0, peer_count("interval timer armed"));
    ASSERT_EQ(1u, report.runs.size());
    EXPECT_EQ("1\nquit requested\n", report.runs[0].temporary_exit_file);
    EXPECT_EQ(0, report.status_messages) << "the task reports nothing itself, nor the runtime without report_status";
}

// With report_status the timer thread reports the CPU time each second, also now
// that it no longer ticks ten times a second; the queued notices go out too.
TEST_F(RuntimePeerTest, TheTimerThreadReportsEachSecondAndSendsTheNotices) {
    // One report a second leaves room for about six before the quit at 6.5 seconds. Five are
    // required, so a slow start does not fail the test.
    CLIENT_SIM_CONFIG config = peer_task({"--wait-for-requests", "--report-status"}, "at 6.5 quit\n");
    CLIENT_REPORT report = run(config);
    ASSERT_FALSE(report.timed_out) << report.render();
    ASSERT_LE(5u, report.statuses.size()) << report.render();
    // Compares each report with the one before it. Ten reports a second would give gaps near 0.1
    // and a skipped report one near 2, and both fall outside the limits of 0.5 and 1.5.
    for (size_t i = 1; i < report.statuses.size(); i++) {
        double gap = report.statuses[i].t - report.statuses[i - 1].t;
        EXPECT_GT(gap, 0.5) << "report " << i << "\n" << report.render();
        EXPECT_LT(gap, 1.5) << "report " << i << "\n" << report.render();
    }
    for (const STATUS_REPORT& st : report.statuses) {
        // A position of 0 means that the message begins with this element, not merely that it
        // contains it.
        EXPECT_EQ(0u, st.text.find("<current_cpu_time>")) << st.text;
    }
    ASSERT_EQ(1u, report.trickles.size());
    EXPECT_EQ("<waiting/>\n", report.trickles[0].text);
    // Comparing whole lists also checks that each notice was sent exactly once.
    EXPECT_EQ(std::vector<std::string>{"http://localhost:8080"}, report.web_graphics_urls);
    EXPECT_EQ(std::vector<std::string>{"localhost:3389"}, report.remote_desktop_addrs);
    EXPECT_EQ(0, peer_count("wait timed out"));
}

// No heartbeat at all: the runtime counts the client gone after 30 s and not
// before, on its clock rather than by counting wake-ups, and the waiting main
// thread learns it through the descriptor.
TEST_F(RuntimePeerTest, HeartbeatLossIsSeenAfterThirtySecondsAndNotBefore) {
    // The limits are staggered: the loss is due after 30 seconds, the thread's own wait ends at 50
    // and the client's bound is 55. If the descriptor does not wake the thread, "wait timed out"
    // appears in the log before the simulator ends the task, so the two failures can be told
    // apart.
    CLIENT_SIM_CONFIG config = peer_task({"--wait-for-requests", "--wait-bound", "50"},
                                         "at 0 heartbeat off\n");
    config.timeout_seconds = 55;
    CLIENT_REPORT report = run(config);
    ASSERT_FALSE(report.timed_out) << report.render();
    const CLIENT_EVENT* start = report.find("start");
    ASSERT_NE(nullptr, start);
    std::map<std::string, double> when = peer_lines();
    ASSERT_TRUE(when.count("client gone")) << task_file("stderr.txt");
    // Measured from the event that records the wrapper's start. Only the lower limit is checked
    // here; a late detection shows up as a wait that timed out.
    EXPECT_GE(when["client gone"] - start->wall, 30.0) << task_file("stderr.txt");
    EXPECT_NE(std::string::npos, task_file("stderr.txt").find(" No heartbeat from client for 30 sec - exiting\n"));
    EXPECT_NE(std::string::npos, task_file("stderr.txt").find(" timer handler: client dead, exiting\n"));
    EXPECT_EQ(0, peer_count("wait timed out")) << "the descriptor woke it";
    ASSERT_EQ(1u, report.runs.size());
    EXPECT_EQ("1\nclient gone\n", report.runs[0].temporary_exit_file);
}

// ---- The runtime's forked mode against the stand-in ------------------------------

// runtime_peer --fork-worker: the process the client started takes the slot lock and
// talks to the client; a forked worker does the work and sends the status reports,
// trickles and upload requests.
class ForkedPeerTest : public RuntimePeerTest {
  protected:
    // The process id the client started the task as.
    pid_t started_pid(const CLIENT_REPORT& report) {
        // The id is read from the event's text right after the fixed prefix, and atoi stops at the
        // first character that is not a digit. Without such an event the result is 0.
        const CLIENT_EVENT* start = report.find("start", "wrapper started (pid ");
        return start ? static_cast<pid_t>(atoi(start->text.c_str() + strlen("wrapper started (pid "))) : 0;
    }
};

TEST_F(ForkedPeerTest, TheWorkerWorksAndEveryEndReachesTheClient) {
    // Each row pairs a way of ending with the status and files the parent must leave, since the
    // client sees only the process it started. Quit and abort differ from the unforked runs: no
    // finish or temporary exit file may appear, only the exit status. A null file column means
    // that the outcome must be absent.
    const struct {
        const char* why;
        std::vector<std::string> args;
        const char* script;
        bool with_client;           // false: no init data, both sides standalone
        const char* worker_line;    // must be in the worker's log lines
        int exit_status;
        const char* finish_file;    // null: no gavra_finish_called
        const char* temporary_exit_file;
    } cases[] = {
        {"the worker finishes: its status, written by the parent", {"--work", "1", "--status", "3"}, "",
         true, "work done", 3, "3\n", nullptr},
        {"quit: the worker is ended, no file", {"--work", "30"}, "after-message fraction_done quit\n",
         true, "attached", 0, nullptr, nullptr},
        {"abort: the worker is ended, 194", {"--work", "30"}, "after-message fraction_done abort\n",
         true, "attached", 194, nullptr, nullptr},
        // A raw wait status would be 9 here, and 768 for an exit status of 3 (which
        // the client would read as 0).
        {"the worker dies by a signal: 193", {"--work", "1", "--die-half-way"}, "", true,
         "dying by a signal", 193, "193\n", nullptr},
        {"the worker's temporary exit stays one", {"--work", "1", "--temporary-exit-half-way"}, "", true,
         "temporary exit", 0, nullptr, "5\nworker wants a break\n"},
        {"standalone", {"--work", "1"}, "", false, "work done", 0, "0\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::error_code ec;
        std::filesystem::remove_all(task_dir(), ec);
        // The rows are const, so the option that turns on forking is put in front of a copy of
        // their arguments.
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--fork-worker");
        CLIENT_SIM_CONFIG config = peer_task(args, c.script);
        // Without init data both processes run standalone. The mapped file is left as configured;
        // only init_data.xml is withheld.
        config.write_init_data = c.with_client;
        CLIENT_REPORT report = run(config);
        ASSERT_FALSE(report.timed_out) << report.render();

        std::map<std::string, double> seen = peer_values();
        ASSERT_TRUE(seen.count("worker")) << task_file("stderr.txt");
        // The "worker" line carries the worker's process id as its value. It passes through a
        // double, which holds any process id exactly.
        const pid_t worker = static_cast<pid_t>(seen["worker"]);
        EXPECT_NE(started_pid(report), worker) << "the work is done in a forked process";
        // Which of the two lines must appear depends on the row, so a worker that wrongly ran
        // standalone under a client would fail here.
        EXPECT_TRUE(seen.count(c.with_client ? "attached" : "standalone")) << task_file("stderr.txt");
        EXPECT_TRUE(seen.count(c.worker_line)) << task_file("stderr.txt");
        if (c.with_client) {
            EXPECT_LT(0, report.status_messages) << "the worker's status reports reach the client";
        }
        ASSERT_EQ(1u, report.runs.size()) << report.render();
        const RUN_OUTCOME& r = report.runs[0];
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(c.exit_status, r.exit_status) << report.render();
        EXPECT_EQ(c.finish_file != nullptr, r.finish_called) << r.finish_file;
        if (c.finish_file) {
            EXPECT_EQ(c.finish_file, r.finish_file);
        }
        EXPECT_EQ(c.temporary_exit_file != nullptr, r.temporary_exit) << r.temporary_exit_file;
        if (c.temporary_exit_file) {
            EXPECT_EQ(c.temporary_exit_file, r.temporary_exit_file);
        }
        // The worker is a child of the process the client started, not of the test, so waitpid()
        // cannot be used and its end is observed by polling.
        EXPECT_TRUE(wait_until_gone(worker)) << "the worker outlived the task";
        EXPECT_FALSE(std::filesystem::exists(task_dir() + "/gavra_lockfile")) << "the parent let the slot go";
    }
}

TEST_F(ForkedPeerTest, TheWorkersTrickleAndUploadReachTheClient) {
    // The same work as in the unforked test, but the trickle and the upload request now come from
    // the forked worker and have to reach the client all the same.
    CLIENT_SIM_CONFIG config = peer_task({"--fork-worker", "--work", "1"}, "");
    CLIENT_REPORT report = run(config);
    ASSERT_TRUE(report.finished) << report.render();
    ASSERT_EQ(1u, report.trickles.size());
    EXPECT_EQ("<half_way/>\n", report.trickles[0].text);
    EXPECT_EQ(std::vector<std::string>{"peer_output.txt"}, report.upload_requests);
    // The worker waits for the upload's answer, which only it reads, before it ends.
    EXPECT_TRUE(peer_lines().count("upload status")) << task_file("stderr.txt");
    EXPECT_EQ(0, report.final_status);
}

TEST_F(ForkedPeerTest, SuspendStopsTheWorkerUntilResume) {
    // Two units of work leave enough to do after the suspend, and a stop of 1.5 seconds is long
    // enough for the worker to notice on its clock.
    CLIENT_SIM_CONFIG config = peer_task({"--fork-worker", "--work", "2"},
                                         "after-message fraction_done +0.2 suspend\n"
                                         "then 1.5 resume\n");
    CLIENT_REPORT report = run(config);
    ASSERT_TRUE(report.finished) << report.render();
    EXPECT_EQ(0, report.final_status);
    const CLIENT_EVENT* suspend = report.find("control", "<suspend/>");
    const CLIENT_EVENT* resume = report.find("control", "<resume/>");
    ASSERT_NE(nullptr, suspend);
    ASSERT_NE(nullptr, resume);
    std::map<std::string, double> when = peer_lines();
    std::map<std::string, double> value = peer_values();
    // The worker was stopped, not told: it never saw the flag, only lost the time.
    EXPECT_FALSE(when.count("suspended flag set")) << task_file("stderr.txt");
    ASSERT_TRUE(value.count("time gap")) << task_file("stderr.txt");
    // The worker sees the stop only as a jump in time between two of its steps. Half the interval
    // is demanded as a lenient limit: for 1.5 seconds between suspend and resume the gap must be
    // at least 0.75.
    EXPECT_GE(value["time gap"], 0.5 * (resume->wall - suspend->wall)) << task_file("stderr.txt");
    EXPECT_GE(when["time gap"], resume->wall - 0.001) << "it went on only after the resume";
    // No work while stopped: the progress reported never went backwards.
    double last = 0;
    for (const STATUS_REPORT& s : report.statuses) {
        EXPECT_GE(s.fraction_done, last);
        last = s.fraction_done;
    }
}

TEST_F(ForkedPeerTest, ALostClientEndsTheWorker) {
    // 50 units of work lie between the 30 seconds after which the client counts as gone and the 60
    // second bound of peer_task(). The loss must therefore end the task before the work is
    // complete, and well before the simulator would step in.
    CLIENT_SIM_CONFIG config = peer_task({"--fork-worker", "--work", "50"},
                                         "after-message fraction_done heartbeat off\n");
    CLIENT_REPORT report = run(config);
    ASSERT_FALSE(report.timed_out) << report.render();
    ASSERT_EQ(1u, report.runs.size());
    // The parent exits with 0 and leaves neither file, unlike the unforked runtime, which writes a
    // temporary exit when the client is gone.
    EXPECT_EQ(0, report.runs[0].exit_status);
    EXPECT_FALSE(report.runs[0].finish_called);
    EXPECT_FALSE(report.runs[0].temporary_exit);
    EXPECT_NE(std::string::npos, task_file("stderr.txt").find("No heartbeat from client for 30 sec - exiting"));
    std::map<std::string, double> value = peer_values();
    ASSERT_TRUE(value.count("worker")) << task_file("stderr.txt");
    EXPECT_TRUE(wait_until_gone(static_cast<pid_t>(value["worker"])));
    // Confirms that the worker was ended in the middle of its work and did not just run to
    // completion without a client.
    EXPECT_FALSE(peer_lines().count("work done"));
}

// The slot lock is taken before the fork: while another process holds it, no worker
// ever starts in the slot, and the task asks to be started again later.
TEST_F(ForkedPeerTest, NoWorkerRunsInALockedSlot) {
    // The lock file lives in the slot, which the simulator has not created yet, so the directory
    // has to be made first.
    std::filesystem::create_directories(task_dir());
    FILE_LOCK held;
    // The lock is held by the test process during the whole run, so the started task meets a lock
    // that belongs to another process.
    ASSERT_EQ(0, held.lock((task_dir() + "/gavra_lockfile").c_str()));
    CLIENT_SIM_CONFIG config = peer_task({"--fork-worker", "--work", "1"}, "");
    CLIENT_REPORT report = run(config);
    // Released before the first ASSERT, which would leave the test early on failure and skip any
    // statement after it.
    held.unlock((task_dir() + "/gavra_lockfile").c_str());
    ASSERT_FALSE(report.timed_out) << report.render();
    ASSERT_EQ(1u, report.runs.size());
    EXPECT_EQ(0, report.runs[0].exit_status);
    // A delay of 600 seconds and the reason, without a notice line. With no restart configured,
    // this single run is all the client does.
    EXPECT_EQ("600\nWaiting to acquire lock\n", report.runs[0].temporary_exit_file);
    // The peer logs a "worker" line in every forked run that gets going, so its absence shows that
    // the lock was refused before the fork.
    EXPECT_FALSE(peer_lines().count("worker")) << task_file("stderr.txt");
    EXPECT_FALSE(peer_lines().count("attached")) << task_file("stderr.txt");
}
