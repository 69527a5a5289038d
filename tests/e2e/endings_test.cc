// SPDX-License-Identifier: Apache-2.0
// How a task ends when something other than velmara and its guest stops the VM
// (a power-off from another program, VirtualBox's service dying, the VM process
// killed), what a guest's own power-off counts as, the guest's temporary-exit
// line, an ISO job without an image, a VM name that another slot's VM holds, and
// a velmara without the slot lock. Each is acted out by the stand-ins as the real
// VirtualBox 7.0.14 showed it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e_task_test.h"

namespace {

const char COMPLETING_JOB[] =
    "<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n"
    "<completion_trigger_file>done.txt</completion_trigger_file>\n"
    "<temporary_exit_trigger_file>later.txt</temporary_exit_trigger_file>";
const char ONLINE[] = "VM state change detected. (old = 'poweroff', new = 'running')";

void sleep_seconds(double seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string whole_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// True when a recorded command names an empty VM: "-q SUB "" ...".
bool names_an_empty_vm(const std::string& record_line) {
    for (const char* sub : {"showvminfo", "controlvm", "snapshot", "unregistervm", "bandwidthctl",
                            "storagectl", "modifyvm", "startvm"}) {
        if (record_line.find(std::string("-q ") + sub + " \"\"") != std::string::npos) return true;
    }
    return false;
}

// What happens to the VM from outside in one case.
struct OUTSIDE_STOP {
    const char* name;
    const char* faults;                                 // the stand-in's faults
    bool power_off_from_outside;                        // VBoxManage controlvm poweroff by the test
    bool kill_vm_process;                               // SIGKILL to the VM process by the test
    const char* note;                                   // velmara's line
};

const OUTSIDE_STOP OUTSIDE_STOPS[] = {
    // s-poweroff: another program powers the VM off.
    {"PowerOffByAnotherProgram", "", true, false,
     "NOTE: The VM was powered off from outside (by another program or VirtualBox itself"},
    // s-svckill: VBoxSVC dies, and VBoxHeadless with it.
    {"VirtualBoxServiceDies", "svcdie at=2 times=1\n", false, false,
     "NOTE: VirtualBox's service went away (VBoxSVC became unavailable)"},
    // s-kill9: the VM process is killed; VirtualBox says aborted.
    {"VmProcessKilled", "", false, true, "NOTE: The VM's process was killed (VirtualBox says the VM is aborted)"},
};

}  // namespace

class EndingsTest : public E2ETaskTest {
  protected:
    // Runs `config` while `act` runs beside it (on its own thread, told to stop
    // through the flag once the run is over).
    void run_beside(const CLIENT_SIM_CONFIG& config, const std::function<void(std::atomic<bool>&)>& act) {
        std::atomic<bool> over{false};
        std::thread side([&] { act(over); });
        run(config);
        over = true;
        side.join();
    }

    // Waits until the wrapper log holds `text` (false when `over` came first).
    bool wait_for_log(const std::string& text, std::atomic<bool>& over) {
        while (!over.load()) {
            if (log().find(text) != std::string::npos) return true;
            sleep_seconds(0.05);
        }
        return false;
    }

    // The VM process of the start that logged `text` last: "Successfully started VM. (PID = 'N')".
    int vm_pid_in_log() {
        const std::string started = "Successfully started VM. (PID = '";
        std::string l = log();
        size_t at = l.rfind(started);
        return at == std::string::npos ? -1 : atoi(l.c_str() + at + started.size());
    }

    int commands_naming_an_empty_vm() {
        int n = 0;
        for (const std::string& line : recorded()) n += names_an_empty_vm(line) ? 1 : 0;
        return n;
    }

    // The line of the log that holds `text`, whole.
    std::string line_holding(const std::string& text) {
        std::string l = log();
        size_t at = l.find(text);
        if (at == std::string::npos) return "";
        size_t begin = l.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        size_t end = l.find('\n', at);
        return l.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
};

class OutsideStopTest : public EndingsTest, public ::testing::WithParamInterface<OUTSIDE_STOP> {};

// A VM stopped from outside is no result: the VM and the checkpoint record stay,
// the task exits temporarily, and the next start goes on until the guest's
// completion file ends it.
TEST_P(OutsideStopTest, KeepsTheVmAndTheNextStartFinishesTheJob) {
    const OUTSIDE_STOP& c = GetParam();
    job(COMPLETING_JOB);
    guest();
    env("GUEST_STEPS", "6");
    env("GUEST_COMPLETION_FILE", "done.txt");
    env("GUEST_COMPLETION_TEXT", "0\n0\n");
    if (*c.faults) faults(c.faults);
    CLIENT_SIM_CONFIG config = task();
    config.max_starts = 2;
    run_beside(config, [&](std::atomic<bool>& over) {
        if (!c.power_off_from_outside && !c.kill_vm_process) return;
        if (!wait_for_log(ONLINE, over)) return;
        sleep_seconds(1.5);
        if (c.power_off_from_outside) vboxmanage({"controlvm", vm_name(), "poweroff"});
        if (c.kill_vm_process) {
            int pid = vm_pid_in_log();
            if (pid > 0) kill(pid, SIGKILL);
        }
    });

    ASSERT_EQ(2u, report_.runs.size()) << "a stop from outside is no ending" << explain();
    EXPECT_TRUE(report_.runs[0].temporary_exit) << explain();
    EXPECT_FALSE(report_.runs[0].finish_called) << explain();
    EXPECT_LE(0, log_line(c.note)) << explain();
    EXPECT_EQ(-1, log_line("Virtual machine exited.")) << explain();
    // The first start stopped nothing itself (the second one's clean-up does).
    const int paused = log_line("Task paused: ");
    const int stopped = log_line("Successfully stopped VM.");
    EXPECT_TRUE(stopped == -1 || stopped > paused) << "nothing was stopped by velmara" << explain();
    EXPECT_EQ(1u, recorded("createvm").size()) << "the VM was kept for the second start" << explain();
    EXPECT_TRUE(report_.runs[1].finish_called) << explain();
    EXPECT_EQ("0\n", report_.runs[1].finish_file) << explain();
    EXPECT_LE(0, log_line("VM Completion File Detected.")) << explain();
    expect_nothing_registered();
}

INSTANTIATE_TEST_SUITE_P(Stops, OutsideStopTest, ::testing::ValuesIn(OUTSIDE_STOPS),
                         [](const ::testing::TestParamInfo<OUTSIDE_STOP>& i) { return std::string(i.param.name); });

// A VM process that keeps dying ends the task for good at its fourth death, with
// the count kept in the checkpoint record across the starts.
TEST_F(EndingsTest, AVmKilledAgainAndAgainEndsTheTaskAtTheFourthTime) {
    job(COMPLETING_JOB);
    guest();
    env("GUEST_STEPS", "1000");
    faults("crash at=1\n");
    CLIENT_SIM_CONFIG config = task();
    config.max_starts = 6;
    run(config);

    ASSERT_EQ(4u, report_.runs.size()) << explain();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(report_.runs[i].temporary_exit) << i << explain();
    EXPECT_TRUE(report_.runs[3].finish_called) << explain();
    EXPECT_EQ("194\n", report_.runs[3].finish_file) << explain();
    EXPECT_LE(0, log_line("The VM of this task has been stopped from outside 4 times; ending the task."))
        << explain();
    EXPECT_EQ(1u, recorded("createvm").size()) << explain();
    expect_nothing_registered();
}

// The guest's own power-off (no Console request before the VM's state changed)
// ends a job without another way to finish with success, and one whose
// completion file was never written with a failure.
TEST_F(EndingsTest, TheGuestsOwnPowerOffIsSuccessOnlyWithoutAnotherWayToFinish) {
    const struct {
        const char* why;
        const char* job;
        const char* finish;
        const char* line;
    } cases[] = {
        {"no completion file, no duration", "<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>", "0\n",
         "Virtual machine exited."},
        {"a completion file never written", COMPLETING_JOB, "194\n",
         "The guest powered the VM off without writing its completion file 'done.txt'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        set_task_dir(slot_dir_ + "/" + std::string(c.finish).substr(0, 1));
        job(c.job);
        guest();
        env("GUEST_STEPS", "1000");
        env("GUEST_SAY_AT", "2");
        env("GUEST_SAY", "VBOXSIM:POWEROFF");
        run(task());
        ASSERT_EQ(1u, report_.runs.size()) << explain();
        EXPECT_EQ(c.finish, report_.runs[0].finish_file) << explain();
        EXPECT_LE(0, log_line(c.line)) << explain();
        EXPECT_EQ(-1, log_line("from outside")) << explain();
        expect_nothing_registered();
    }
}

// The guest's temporary-exit file ends its message with a line feed: the log's
// last line is one line, with the message inside its parenthesis.
TEST_F(EndingsTest, TheTemporaryExitLineHoldsTheGuestsMessageOnOneLine) {
    job(COMPLETING_JOB);
    guest();
    env("GUEST_STEPS", "1000");
    env("GUEST_TEMP_EXIT_AT", "2");
    env("GUEST_TEMP_EXIT_FILE", "later.txt");
    env("GUEST_TEMP_EXIT_TEXT", "20\n1\nServer busy, again in 20 s\n");
    run(task());

    ASSERT_TRUE(report_.runs[0].temporary_exit) << explain();
    const std::string line = line_holding("Task paused: ");
    EXPECT_NE(std::string::npos, line.find("(Server busy, again in 20 s), and ")) << line << explain();
}

// s-iso: an ISO job with a cache disk and no vm_image.vdi on a fresh slot. The
// stand-in's showhdinfo, as 7.0.14's, answers for any existing file: that is no
// stale registration. No command names an empty VM; a start that fails before
// its VM exists deletes none of the task's media.
TEST_F(EndingsTest, AnIsoJobWithACacheDiskAndNoImageRunsAndKeepsItsFiles) {
    const std::string iso_job =
        "<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n"
        "<enable_isocontextualization/>\n<enable_cache_disk/>\n"
        "<completion_trigger_file>done.txt</completion_trigger_file>";
    const std::string program = whole_file(std::string(E2E_GUEST_DIR) + "/worker.sh");
    const struct {
        const char* why;
        const char* faults;
        bool completes;
    } cases[] = {
        {"the job runs", "", true},
        {"the creation fails", "fail cmd=createvm code=VBOX_E_FILE_ERROR\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        set_task_dir(slot_dir_ + (c.completes ? "/runs" : "/fails"));
        job(iso_job);
        task_file_to_copy("vm_isocontext.iso", program);
        task_file_to_copy("vm_cache.vdi", std::string(4096, 'c'));
        env("GUEST_STEPS", "2");
        env("GUEST_COMPLETION_FILE", "done.txt");
        env("GUEST_COMPLETION_TEXT", "0\n0\n");
        faults(c.faults);
        run(task());
        ASSERT_EQ(1u, report_.runs.size()) << explain();
        EXPECT_EQ(0, commands_naming_an_empty_vm()) << explain();
        EXPECT_EQ(-1, log_line("Error in get HDD info")) << explain();
        if (c.completes) {
            EXPECT_EQ("0\n", report_.runs[0].finish_file) << explain();
        } else {
            EXPECT_TRUE(task_file_exists("vm_isocontext.iso")) << "the task's ISO was deleted" << explain();
            EXPECT_TRUE(task_file_exists("vm_cache.vdi")) << "the task's cache disk was deleted" << explain();
        }
    }
}

// Two tasks with the same result name: the second finds the first's VM (its
// settings file in the first slot) under its name. It never touches it: it says
// so and exits temporarily.
TEST_F(EndingsTest, AnotherSlotsVmUnderTheSameNameIsLeftAlone) {
    const std::string first = slot_dir_ + "/first";
    set_task_dir(first);
    job(COMPLETING_JOB);
    guest();
    env("GUEST_STEPS", "1000");
    run(task(std::string("after-log \"") + ONLINE + "\" +1 quit\n"));
    ASSERT_TRUE(report_.runs[0].temporary_exit) << explain();
    const size_t commands_before = recorded().size();

    set_task_dir(slot_dir_ + "/second");
    job(COMPLETING_JOB);
    guest();
    run(task());
    ASSERT_EQ(1u, report_.runs.size()) << explain();
    EXPECT_TRUE(report_.runs[0].temporary_exit) << explain();
    EXPECT_LE(0, log_line("NOTE: The VM name '" + vm_name() + "' is taken by another task's VM")) << explain();
    std::vector<std::string> lines = recorded();
    for (size_t i = commands_before; i < lines.size(); ++i) {
        EXPECT_EQ(std::string::npos, lines[i].find("controlvm")) << lines[i];
        EXPECT_EQ(std::string::npos, lines[i].find("startvm")) << lines[i];
        EXPECT_EQ(std::string::npos, lines[i].find("unregistervm")) << lines[i];
        EXPECT_EQ(std::string::npos, lines[i].find("createvm")) << lines[i];
    }
    const std::string info = vboxmanage({"showvminfo", vm_name(), "--machinereadable"});
    EXPECT_NE(std::string::npos, info.find("CfgFile=\"" + first + "/")) << info;

    // A run by hand in another folder finds gavra_standalone taken the same way.
    vboxmanage({"unregistervm", vm_name(), "--delete"});
    const std::string by_hand = slot_dir_ + "/by_hand";
    set_task_dir(by_hand);
    job(COMPLETING_JOB);
    guest();
    CLIENT_SIM_CONFIG config = task();
    config.write_init_data = false;
    config.create_mmap = false;
    run_beside(config, [&](std::atomic<bool>& over) {
        if (!wait_for_log("Successfully started VM.", over)) return;
        kill(wrapper_pid(), SIGKILL);
    });
    ASSERT_NE(std::string::npos, vboxmanage({"showvminfo", "gavra_standalone"}).find(by_hand)) << explain();
    set_task_dir(slot_dir_ + "/by_hand_again");
    job(COMPLETING_JOB);
    guest();
    config = task();
    config.write_init_data = false;
    config.create_mmap = false;
    run(config);
    EXPECT_LE(0, log_line("ERROR: VirtualBox already has a VM named 'gavra_standalone' in another folder"))
        << explain();
    EXPECT_EQ(-1, log_line("Create VM.")) << "nothing was built" << explain();
    EXPECT_NE(std::string::npos, vboxmanage({"showvminfo", "gavra_standalone"}).find(by_hand));
    vboxmanage({"controlvm", "gavra_standalone", "poweroff"});
    vboxmanage({"unregistervm", "gavra_standalone", "--delete"});
}

// A second velmara without the slot lock (another process holds it) on a slot
// where not even its exit file can be written: it touches no VM, says why and
// ends at once with a status the client reads as "start it again later".
TEST_F(EndingsTest, WithoutTheSlotLockNoVmIsTouched) {
    job(COMPLETING_JOB);
    guest();
    std::filesystem::create_directories(task_dir());
    int fd = open((task_dir() + "/gavra_lockfile").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
    ASSERT_GE(fd, 0);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(0, fcntl(fd, F_SETLK, &fl));
    // The exit file is written as a temporary file first: a folder in its place
    // makes it fail, as a full disk does.
    ASSERT_EQ(0, mkdir((task_dir() + "/gavra_temporary_exit.tmp").c_str(), 0755));
    run(task());
    close(fd);

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    const RUN_OUTCOME& r = report_.runs[0];
    EXPECT_TRUE(r.exited) << explain();
    EXPECT_EQ(0, r.exit_status) << explain();
    EXPECT_FALSE(r.finish_called) << explain();
    EXPECT_TRUE(recorded().empty()) << "VirtualBox was asked something without the slot lock" << explain();
    EXPECT_LE(0, log_line("Another process holds the slot lock; exiting without touching the VM")) << explain();
    EXPECT_LE(0, log_line("Can't write the temporary exit file either")) << explain();
}

// A run by hand (no client) that ended leaves no ending record behind: the next
// run in the same folder is a new run, not the end of the last one.
TEST_F(EndingsTest, ARunByHandAgainInTheSameFolderRunsAgain) {
    job(COMPLETING_JOB);
    guest();
    env("GUEST_STEPS", "2");
    env("GUEST_COMPLETION_FILE", "done.txt");
    env("GUEST_COMPLETION_TEXT", "0\n0\n");
    CLIENT_SIM_CONFIG config = task();
    config.write_init_data = false;
    config.create_mmap = false;
    for (int run_number = 1; run_number <= 2; ++run_number) {
        SCOPED_TRACE(run_number);
        if (run_number == 2) {
            config.files_dir.clear();
            std::filesystem::remove(task_dir() + "/shared/done.txt");
            std::filesystem::copy_file(files_dir_ + "/vm_image.vdi", task_dir() + "/vm_image.vdi",
                                       std::filesystem::copy_options::overwrite_existing);
        }
        run(config);
        ASSERT_TRUE(report_.runs.back().finish_called) << explain();
        EXPECT_EQ("0\n", report_.runs.back().finish_file) << explain();
    }
    EXPECT_EQ(2u, recorded("createvm").size()) << "the second run built its VM" << explain();
    EXPECT_EQ(-1, log_line("before the wrapper was stopped")) << explain();
}
