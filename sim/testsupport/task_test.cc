// SPDX-License-Identifier: Apache-2.0
// The task fixture: task files, the stand-in's configuration, the process-table
// lookups and the views of what happened; see task_test.h.
#include "sim/testsupport/task_test.h"

#include <dirent.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "lib/child_process.h"
#include "lib/md5.h"
#include "sim/client/wrapper_process.h"
#include "sim/testsupport/text_search_test.h"

namespace {

// Runs a wrapper task in a temporary slot and lets a test look at what it did. A test puts job,
// guest and fault files in place, builds a configuration with task() and passes it to run(), which
// keeps every report for explain() and for teardown. Leftover processes are found through /proc by
// program and working directory, and VMs through their logs and the reports. Files and environment
// entries must be set before run(), which copies the environment as it then stands.
std::string whole_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Links under /proc hold resolved paths, so a path with a symbolic link in it must be resolved
// before it is compared with them. A path that cannot be resolved is returned unchanged.
std::string real_path(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

std::string link_target(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    // readlink adds no terminating NUL, so the length comes from its result. A failure gives "",
    // which matches no real program or directory.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The arguments are separated by NUL bytes; the string keeps them all, so a search covers the
// whole command line.
std::string command_line_of(pid_t pid) {
    return whole_file("/proc/" + std::to_string(pid) + "/cmdline");
}

// Every process whose program is `program` and whose working directory is `cwd`.
std::vector<pid_t> processes_of(const std::string& program, const std::string& cwd) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Skips entries that are not process ids: for "self", strtol stops at the first letter and
        // *end is not NUL.
        if (!end || *end || pid <= 1) continue;
        std::string base = std::string("/proc/") + e->d_name;
        if (link_target(base + "/exe") != program) continue;
        if (link_target(base + "/cwd") != cwd) continue;
        out.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return out;
}

// VBoxManage commands (not VM processes, which run the same program) started in cwd.
std::vector<pid_t> vboxmanage_commands_in(const std::string& cwd) {
    std::vector<pid_t> out;
    std::string program = real_path(std::string(VELMARA_SIM_BIN) + "/VBoxManage");
    for (pid_t pid : processes_of(program, cwd)) {
        if (command_line_of(pid).find("--vboxsim-vm") == std::string::npos) out.push_back(pid);
    }
    return out;
}

void sleep_seconds(double seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    // The fraction becomes nanoseconds: 0.025 gives 0 s and 25000000 ns.
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // After a signal, nanosleep has put the remaining time in ts, so the loop sleeps only the
    // rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

TaskTest::TaskTest(std::string wrapper, std::string guest_dir, std::string default_guest)
    : wrapper_(std::move(wrapper)),
      guest_dir_(std::move(guest_dir)),
      default_guest_(std::move(default_guest)) {}

void TaskTest::SetUp() {
    // The base comes first, since it creates slot_dir_, from which the paths below are built.
    SlotDirTest::SetUp();
    use_simulators();
    files_dir_ = slot_dir_ + "/task";
    task_dir_ = slot_dir_ + "/slot";
    std::filesystem::create_directories(files_dir_);
    env_.push_back("VBOXSIM_RECORD=" + record_path());
    // A safety net: a VM that a failed test leaves behind ends by itself.
    env_.push_back("VBOXSIM_MAX_VM_SECONDS=240");
}

// The order matters: commands are killed first so that they start nothing more, and the logs are
// read for VM ids before the base class deletes the directory that holds them.
void TaskTest::TearDown() {
    if (getenv("VELMARA_TASK_SHOW_LOG")) printf("%s", explain().c_str());
    std::string cwd = real_path(task_dir_);
    for (pid_t pid : vboxmanage_commands_in(cwd)) kill(pid, SIGKILL);
    // VMs live in sessions of their own: end every one the logs or reports name.
    std::vector<pid_t> pids = vm_pids_in_slot(task_dir_);
    for (const CLIENT_REPORT& r : reports_) {
        for (const STATUS_REPORT& s : r.statuses) {
            if (s.other_pid > 1) pids.push_back(s.other_pid);
        }
    }
    // Ids may be repeated or long gone; kill_vm_processes checks the program name of each before
    // it sends a signal.
    kill_vm_processes(pids);
    SlotDirTest::TearDown();
}

void TaskTest::job(const std::string& elements) {
    raw_job("<vbox_job>\n" + elements + "\n</vbox_job>\n");
}

void TaskTest::raw_job(const std::string& text) { task_file_to_copy("vbox_job.xml", text); }

void TaskTest::guest(const std::string& program) {
    // An empty name picks the fixture's default guest. Whichever program is chosen takes the
    // image's place under the fixed name vm_image.vdi, replacing an earlier one.
    std::filesystem::copy_file(guest_dir_ + "/" + (program.empty() ? default_guest_ : program),
                               files_dir_ + "/vm_image.vdi",
                               std::filesystem::copy_options::overwrite_existing);
}

void TaskTest::task_file_to_copy(const std::string& name, const std::string& text) {
    std::ofstream(files_dir_ + "/" + name, std::ios::binary | std::ios::trunc) << text;
}

void TaskTest::faults(const std::string& text) {
    std::string path = slot_dir_ + "/faults.txt";
    std::ofstream(path, std::ios::trunc) << text;
    // Only runs started after this call see the variable.
    env_.push_back("VBOXSIM_FAULTS=" + path);
}

// Returns a configuration that the test may still change before run(). The short checkpoint period
// and restart delay keep tests quick, and a script that does not parse fails the test here.
CLIENT_SIM_CONFIG TaskTest::task(const std::string& script, const std::vector<std::string>& args) {
    CLIENT_SIM_CONFIG config;
    config.slot_dir = task_dir_;
    config.files_dir = files_dir_;
    config.wrapper_argv = {wrapper_};
    config.wrapper_argv.insert(config.wrapper_argv.end(), args.begin(), args.end());
    config.init_data.checkpoint_period = 1;
    config.timeout_seconds = 90;
    config.restart_delay_max = 0.2;
    std::string error;
    EXPECT_TRUE(config.script.parse(script, error)) << error;
    return config;
}

// The returned reference is to report_, which the next run overwrites; a test that compares two
// runs must copy the first.
const CLIENT_REPORT& TaskTest::run(const CLIENT_SIM_CONFIG& config) {
    CLIENT_SIM_CONFIG c = config;
    c.env = env_;   // the fixture's variables first, the test's own after them
    c.env.insert(c.env.end(), config.env.begin(), config.env.end());
    CLIENT_SIM sim(c);
    std::string error;
    EXPECT_TRUE(sim.prepare(error)) << error;
    EXPECT_TRUE(sim.run(error)) << error;
    report_ = sim.report();
    reports_.push_back(report_);
    EXPECT_FALSE(report_.timed_out) << explain();
    return report_;
}

std::string TaskTest::task_file(const std::string& name) const {
    return whole_file(task_dir_ + "/" + name);
}

bool TaskTest::task_file_exists(const std::string& name) const {
    struct stat sb;
    // lstat does not follow links, so a symbolic link counts as present even when its target is
    // missing.
    return lstat((task_dir_ + "/" + name).c_str(), &sb) == 0;
}

int TaskTest::log_line(const std::string& text, int from) const {
    return line_with(log(), text, from);
}

int TaskTest::log_count(const std::string& text) const {
    return static_cast<int>(lines_with(log(), text).size());
}

std::vector<std::string> TaskTest::recorded(const std::string& part) const {
    return lines_with(whole_file(record_path()), part);
}

// Standard error is merged into the returned text, so a command that fails with a message does not
// look like one with nothing to list.
std::string TaskTest::vboxmanage(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {std::string(VELMARA_SIM_BIN) + "/VBoxManage", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    SPAWN_OPTIONS options;
    options.out = {CHILD_STREAM::PIPE};
    options.err = {CHILD_STREAM::AS_STDOUT};
    CHILD_PROCESS child;
    if (child.spawn(argv, options) != 0) return "(spawn failed)";
    // Bounded: a command that hangs is ended with the handle.
    std::string out;
    char buf[4096];
    // Only waits without data count: 600 of 100 ms each allow about 60 s of silence in total,
    // however much output arrives in between.
    for (int waits = 0; waits < 600;) {
        struct pollfd p = {child.out_fd(), POLLIN, 0};
        int n = poll(&p, 1, 100);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ++waits;
            continue;
        }
        ssize_t got = read(child.out_fd(), buf, sizeof(buf));
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 bytes means that the pipe's writers have closed it, the normal end of the
        // loop.
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    child.wait_for(10);
    return out;
}

std::string TaskTest::vm_name() const {
    // Built from the default result name, so it does not fit a run whose configuration sets
    // another one. The first 16 characters of the MD5 text are used.
    return "gavra_" +
           md5_string(std::string(CLIENT_SIM_CONFIG().init_data.result_name)).substr(0, 16);
}

void TaskTest::expect_nothing_registered() const {
    // Empty output is the whole test, so a spawn failure or an error message fails it too.
    EXPECT_EQ("", vboxmanage({"list", "vms"})) << explain();
    EXPECT_EQ("", vboxmanage({"list", "hdds"})) << explain();
    EXPECT_EQ("", vboxmanage({"list", "floppies"})) << explain();
    EXPECT_EQ("", vboxmanage({"list", "dvds"})) << explain();
}

std::string TaskTest::explain() const {
    std::string out = "\n";
    for (const CLIENT_REPORT& r : reports_) out += r.render();
    return out + "---- wrapper log ----\n" + log();
}

pid_t TaskTest::wrapper_pid() const {
    std::vector<pid_t> pids = processes_of(real_path(wrapper_), real_path(task_dir_));
    // -1 means that no wrapper runs in the task's directory; with several, the first one found in
    // /proc is taken.
    return pids.empty() ? -1 : pids.front();
}

void TaskTest::wait_for_leftover_commands() const {
    std::string cwd = real_path(task_dir_);
    // Polls up to 600 times at 25 ms, about 15 s plus the time of the scans, and stops as soon as
    // none is left.
    for (int i = 0; i < 600 && !vboxmanage_commands_in(cwd).empty(); ++i) sleep_seconds(0.025);
    EXPECT_TRUE(vboxmanage_commands_in(cwd).empty()) << "a VBoxManage command still runs";
}
