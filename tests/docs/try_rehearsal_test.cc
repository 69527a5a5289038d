// SPDX-License-Identifier: Apache-2.0
// velmara-try against jobs that would mislead a rehearsal: a guest whose program
// crashes (the VM runs on idle, as a real one does, and the tryout says the task
// would wait), a guest that powers its VM off as its job expects, a guest doing
// its work in short-lived children (its CPU time counts, so a restart restores),
// a job without network whose guest looks for a server, and a job whose input is
// missing from its folder. Also the rehearsal against an installed VirtualBox,
// with the stand-in taking its place on PATH.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/testsupport/slot_dir_test.h"
#include "tests/docs/run_program.h"

namespace {

const double TRY_TIMEOUT = 90;
const double OUTER_TIMEOUT = 150;

class TryRehearsalTest : public SlotDirTest {
  protected:
    // A job folder DIR (under this test's directory) with vbox_job.xml and guest.sh.
    std::string job_folder(const std::string& dir, const std::string& elements, const std::string& guest) {
        std::string path = slot_dir_ + "/" + dir;
        mkdir(path.c_str(), 0755);
        std::ofstream(path + "/vbox_job.xml") << "<vbox_job>\n<os_name>Linux26</os_name>\n"
                                                 "<memory_size_mb>64</memory_size_mb>\n"
                                              << elements << "</vbox_job>\n";
        std::ofstream(path + "/guest.sh") << guest;
        return path;
    }
    void try_job(std::vector<std::string> options, const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv = {VELMARA_TRY, "--keep", slot_dir_ + "/work",
                                         "--timeout", std::to_string(static_cast<int>(TRY_TIMEOUT))};
        argv.insert(argv.end(), options.begin(), options.end());
        result_ = run_program(argv, slot_dir_ + "/try.out", OUTER_TIMEOUT, env);
    }
    bool output_has(const std::string& text) const { return result_.output.find(text) != std::string::npos; }
    std::string file_text(const std::string& path) const {
        std::ifstream f(path, std::ios::binary);
        std::ostringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The path that follows `prefix` on its line of the output.
    std::string line_after(const std::string& prefix) const {
        size_t at = result_.output.find(prefix);
        if (at == std::string::npos) return "";
        at += prefix.size();
        return result_.output.substr(at, result_.output.find('\n', at) - at);
    }

    PROGRAM_RESULT result_;
};

const char COMPLETION_JOB[] = "<enable_shared_directory/>\n<completion_trigger_file>done.txt</completion_trigger_file>\n";

// How the guest program ends decides the task: an ended program leaves the VM
// running idle (the task would wait on a volunteer's machine); a guest that powers
// its VM off ends a job without a completion file or a duration well.
TEST_F(TryRehearsalTest, GuestProgramsEndingsAreToldApart) {
    struct CASE {
        const char* name;
        const char* job;
        const char* guest;
        int exit_status;
        const char* text;
    } cases[] = {
        {"crash", COMPLETION_JOB, "#!/bin/sh\necho 'working, then crashing'\nexit 3\n", 1,
         "the guest program ended with status 3 without writing done.txt: on a volunteer's machine this task "
         "would wait until the client gives up on it"},
        {"ends", "<enable_shared_directory/>\n", "#!/bin/sh\nsleep 1\nexit 0\n", 1,
         "the guest program ended with status 0 without powering the VM off"},
        {"powers-off", "<enable_shared_directory/>\n", "#!/bin/sh\nsleep 1\nVBoxControl --nologo poweroff\n", 0,
         "velmara's last:   Task done"},
        {"asks-power-off", "<enable_shared_directory/>\n", "#!/bin/sh\nsleep 1\necho VBOXSIM:POWEROFF\nsleep 30\n", 0,
         "Virtual machine exited."},
        // A program that ends after asking for a later start: the next start's program
        // is followed, not the one that ended.
        {"restarts",
         "<enable_shared_directory/>\n<completion_trigger_file>done.txt</completion_trigger_file>\n"
         "<temporary_exit_trigger_file>later.txt</temporary_exit_trigger_file>\n",
         "#!/bin/sh\nif [ ! -e \"$VBOXSIM_STATE/asked\" ]; then\n    : > \"$VBOXSIM_STATE/asked\"\n"
         "    printf '1\\n0\\n' > \"$VBOXSIM_SHARED/later.txt\"\n    exit 0\nfi\n"
         "sleep 12\nprintf '0\\n0\\n' > \"$VBOXSIM_SHARED/done.txt\"\nwhile :; do sleep 1; done\n",
         0, "task finished with status 0 after 2 starts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A job that only the guest's power-off ends is one that --check warns of.
        try_job({"--no-check", job_folder(c.name, c.job, c.guest)});
        EXPECT_EQ(c.exit_status, result_.exit_status) << result_.output;
        EXPECT_TRUE(output_has(c.text)) << result_.output;
    }
    // The crash's output is kept, and named, beside the slot.
    try_job({job_folder("crash", COMPLETION_JOB, cases[0].guest)});
    std::string kept = line_after("guest's output:   ");
    ASSERT_FALSE(kept.empty()) << result_.output;
    EXPECT_NE(std::string::npos, file_text(kept).find("working, then crashing")) << kept;
    EXPECT_NE(std::string::npos, file_text(kept).find("guest program exited with status 3")) << kept;
    EXPECT_FALSE(output_has("velmara-try: the task finished with status 0.")) << result_.output;
}

// Each step's work is a child process that ends at once; the VM's CPU time holds it
// all the same, so the checkpoint record's CPU time is above 0 and the start after
// the quit restores the checkpoint instead of booting afresh.
TEST_F(TryRehearsalTest, WorkInShortLivedChildrenCountsAndARestartRestores) {
    // About 0.1 s of CPU time per step, all of it in awk; velmara measures the CPU
    // time every ten seconds, so the quit comes after that.
    std::string guest =
        "#!/bin/sh\nstate=$VBOXSIM_STATE/step\nstep=$(cat \"$state\" 2>/dev/null || echo 0)\n"
        "while [ \"$step\" -lt 30 ]; do\n"
        "    awk 'BEGIN { for (i = 0; i < 2000000; i++) s += i }'\n"
        "    step=$((step + 1)); echo $step > \"$state\"\n"
        "    awk -v s=$step 'BEGIN { print s / 30 }' > \"$VBOXSIM_SHARED/progress.txt\"\n"
        "    sleep 0.5\n"
        "done\nprintf '0\\n0\\nall steps\\n' > \"$VBOXSIM_SHARED/done.txt\"\nwhile :; do sleep 1; done\n";
    std::string dir = job_folder("children", std::string(COMPLETION_JOB) +
                                                 "<fraction_done_filename>progress.txt</fraction_done_filename>\n"
                                                 "<minimum_checkpoint_interval>0</minimum_checkpoint_interval>\n",
                                 guest);
    std::ofstream(dir + "/quit.script") << "after-progress 0.7 quit\n";
    try_job({"--checkpoint-after", "2", "--script", dir + "/quit.script", dir});
    ASSERT_EQ(0, result_.exit_status) << result_.output;
    EXPECT_TRUE(output_has("start 2:          restored the last checkpoint")) << result_.output;
    // The guest's own shell spends next to nothing: the time is its children's.
    std::string cpu = line_after("recorded CPU:     ");
    ASSERT_FALSE(cpu.empty()) << result_.output;
    EXPECT_GE(std::stod(cpu), 0.5) << result_.output;
}

// A job without <enable_network/> whose guest fetches its input from a server on
// the host: the guest finds none, as on a volunteer's machine.
TEST_F(TryRehearsalTest, JobWithoutNetworkReachesNoServer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(fd, 4));
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len));
    std::string port = std::to_string(ntohs(addr.sin_port));
    std::string guest = "#!/bin/bash\nif exec 3<>/dev/tcp/127.0.0.1/" + port +
                        "; then m='input fetched'; else m='no server'; fi\n"
                        "printf '0\\n0\\n%s\\n' \"$m\" > \"$VBOXSIM_SHARED/done.txt\"\nwhile :; do sleep 1; done\n";
    try_job({job_folder("offline", COMPLETION_JOB, guest)});
    close(fd);
    ASSERT_EQ(0, result_.exit_status) << result_.output;
    if (output_has("NOT enforced on this machine")) GTEST_SKIP() << "no network namespace here: " << result_.output;
    EXPECT_TRUE(output_has("VM Completion Message: no server")) << result_.output;
    EXPECT_TRUE(output_has("network:          off: the guest ran without network")) << result_.output;
}

// The job's input comes from its folder; a missing one is named in the summary.
TEST_F(TryRehearsalTest, InputsComeFromTheJobsFolderAndAMissingOneIsNamed) {
    std::string guest = "#!/bin/sh\ncd \"$VBOXSIM_SHARED\" || exit 1\n"
                        "if [ -f input.dat ]; then m=\"input: $(cat input.dat)\"; else m='defaults'; fi\n"
                        "echo 42 > answer.dat\nprintf '0\\n0\\n%s\\n' \"$m\" > done.txt\nwhile :; do sleep 1; done\n";
    std::string job = std::string(COMPLETION_JOB) + "<copy_to_shared>input.dat</copy_to_shared>\n";
    std::string dir = job_folder("with-input", job, guest);
    std::ofstream(dir + "/input.dat") << "seven";
    try_job({"--result", "answer.dat", dir});
    ASSERT_EQ(0, result_.exit_status) << result_.output;
    EXPECT_TRUE(output_has("VM Completion Message: input: seven")) << result_.output;
    EXPECT_FALSE(output_has("missing input:")) << result_.output;
    EXPECT_TRUE(output_has("result:           shared/answer.dat (3 bytes)")) << result_.output;
    EXPECT_TRUE(output_has("left in shared/:  nothing the job does not name")) << result_.output;

    try_job({job_folder("without-input", job, guest)});
    EXPECT_TRUE(output_has("VM Completion Message: defaults")) << result_.output;
    EXPECT_TRUE(output_has("missing input:    input.dat (copy_to_shared")) << result_.output;
    EXPECT_TRUE(output_has("not named by the job: answer.dat")) << "no --result given" << result_.output;
}

// --virtualbox runs the installed VirtualBox (here the stand-in, first on PATH)
// with a home of its own, says so, and refuses the stand-in's faults.
TEST_F(TryRehearsalTest, InstalledVirtualBoxRunsWithAHomeOfItsOwn) {
    std::string dir = job_folder("real", COMPLETION_JOB, "");
    std::ofstream(dir + "/vm_image.vdi") << "#!/bin/sh\nprintf '0\\n0\\nimage ran\\n' > \"$VBOXSIM_SHARED/done.txt\"\n"
                                            "while :; do sleep 1; done\n";
    std::string sim_bin = std::string(VELMARA_BINARY_DIR) + "/sim/bin";
    std::string user_home = slot_dir_ + "/users-vbox-home";
    std::vector<std::string> env = {"PATH=" + sim_bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
                                    "VBOX_USER_HOME=" + user_home};
    try_job({"--virtualbox", dir}, env);
    ASSERT_EQ(0, result_.exit_status) << result_.output;
    EXPECT_TRUE(output_has("running against the VirtualBox installed on PATH (" + sim_bin + "/VBoxManage"))
        << result_.output;
    EXPECT_TRUE(output_has("with a VirtualBox home of its own (" + slot_dir_ + "/work/vbox-home)")) << result_.output;
    EXPECT_TRUE(output_has("your own VMs and settings are not touched")) << result_.output;
    EXPECT_TRUE(output_has("VM Completion Message: image ran")) << result_.output;
    EXPECT_NE(0, access(user_home.c_str(), F_OK)) << "the user's VirtualBox home was used";

    std::ofstream(slot_dir_ + "/faults.txt") << "crash at=1\n";
    try_job({"--virtualbox", "--faults", slot_dir_ + "/faults.txt", dir}, env);
    EXPECT_EQ(2, result_.exit_status) << result_.output;
    EXPECT_TRUE(output_has("--faults acts out failures of the stand-in")) << result_.output;
}

}  // namespace
