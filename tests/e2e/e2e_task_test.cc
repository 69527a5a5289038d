// The end-to-end fixture: task files, the stand-in's configuration, and the views
// of what happened.
#include "tests/e2e/e2e_task_test.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/md5.h"
#include "sim/client/wrapper_process.h"

namespace {

// Reads the bytes unchanged. A file that is missing or can't be opened gives an empty string, so
// callers can't tell it from an empty file.
std::string whole_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

// The base SetUp runs before slot_dir_ is used here. The record path put into env_ is the one
// recorded() opens, so both must name the same file.
void E2ETaskTest::SetUp() {
    SlotDirTest::SetUp();
    use_simulators();
    files_dir_ = slot_dir_ + "/task";
    std::filesystem::create_directories(files_dir_);
    env_.push_back("VBOXSIM_RECORD=" + slot_dir_ + "/record.txt");
}

void E2ETaskTest::TearDown() {
    // VMs live in sessions of their own: end every one the logs or reports name.
    std::vector<pid_t> pids = vm_pids_in_slot(task_dir());
    for (const STATUS_REPORT& s : report_.statuses) {
        // Values of 1 and below are skipped: 1 is init, and kill(2) takes 0 and negative numbers
        // to mean process groups.
        if (s.other_pid > 1) pids.push_back(s.other_pid);
    }
    kill_vm_processes(pids);
    SlotDirTest::TearDown();
}

void E2ETaskTest::job(const std::string& elements) {
    raw_job("<vbox_job>\n" + elements + "\n</vbox_job>\n");
}

// Writes the text as given, without the enclosing element job() adds, so a test can supply
// malformed XML. A later call replaces the file.
void E2ETaskTest::raw_job(const std::string& text) {
    std::ofstream(files_dir_ + "/vbox_job.xml", std::ios::trunc) << text;
}

void E2ETaskTest::guest(const std::string& program) {
    std::filesystem::copy_file(std::string(E2E_GUEST_DIR) + "/" + program,
                               files_dir_ + "/vm_image.vdi",
                               std::filesystem::copy_options::overwrite_existing);
}

void E2ETaskTest::guest_env(const std::string& name, const std::string& value) {
    env_.push_back(name + "=" + value);
}

// Each call empties the file first, so only the last text counts: faults meant for the same run go
// into one string.
void E2ETaskTest::faults(const std::string& text) {
    std::string path = slot_dir_ + "/faults.txt";
    std::ofstream(path, std::ios::trunc) << text;
    env_.push_back("VBOXSIM_FAULTS=" + path);
}

CLIENT_SIM_CONFIG E2ETaskTest::task(const std::string& script, const std::vector<std::string>& args) {
    CLIENT_SIM_CONFIG config;
    config.slot_dir = task_dir();
    config.files_dir = files_dir_;
    config.wrapper_argv = {VELMARA_EXECUTABLE};
    config.wrapper_argv.insert(config.wrapper_argv.end(), args.begin(), args.end());
    config.init_data.checkpoint_period = 1;
    config.timeout_seconds = 90;
    config.restart_delay_max = 0.2;
    std::string error;
    // A script that does not parse fails the test here, but the config is still returned and the
    // test goes on.
    EXPECT_TRUE(config.script.parse(script, error)) << error;
    return config;
}

const CLIENT_REPORT& E2ETaskTest::run(const CLIENT_SIM_CONFIG& config) {
    CLIENT_SIM_CONFIG c = config;
    c.env = env_;   // the fixture's variables first, the test's own after them
    c.env.insert(c.env.end(), config.env.begin(), config.env.end());
    CLIENT_SIM sim(c);
    std::string error;
    EXPECT_TRUE(sim.prepare(error)) << error;
    if (fix_checkpoint_offset_) {
        // Time 0 for both access and modification gives the image the same timestamp in every run.
        // This has to come after prepare(), since utimensat fails on a file that is not there yet,
        // and before the wrapper starts.
        struct timespec times[2] = {{0, 0}, {0, 0}};
        EXPECT_EQ(0, utimensat(AT_FDCWD, (task_dir() + "/vm_image.vdi").c_str(), times, 0));
    }
    EXPECT_TRUE(sim.run(error)) << error;
    // Stored before the timeout check, because explain() builds its message from report_.
    report_ = sim.report();
    EXPECT_FALSE(report_.timed_out) << explain();
    return report_;
}

std::string E2ETaskTest::task_file(const std::string& name) const {
    return whole_file(task_dir() + "/" + name);
}

bool E2ETaskTest::task_file_exists(const std::string& name) const {
    struct stat sb;
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return lstat((task_dir() + "/" + name).c_str(), &sb) == 0;
}

// Keeps the order of the record. A missing record file gives an empty list, the same as no match.
std::vector<std::string> E2ETaskTest::recorded(const std::string& part) const {
    std::vector<std::string> lines;
    std::istringstream in(whole_file(slot_dir_ + "/record.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(part) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

std::string E2ETaskTest::vboxmanage(const std::string& args) const {
    // A fixed program and fixed words from the test itself.
    std::string command = std::string(VELMARA_SIM_BIN) + "/VBoxManage -q " + args + " 2>&1";
    FILE* p = popen(command.c_str(), "re");
    if (!p) return "(popen failed)";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string E2ETaskTest::vm_name() const {
    return "gavra_" + md5_string(std::string(CLIENT_SIM_CONFIG().init_data.result_name)).substr(0, 16);
}

std::string E2ETaskTest::explain() const {
    return "\n" + report_.render() + "---- wrapper log ----\n" + log();
}

int E2ETaskTest::log_line(const std::string& text, int from) const {
    std::istringstream in(log());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (n > from && line.find(text) != std::string::npos) return n;
        ++n;
    }
    return -1;
}
