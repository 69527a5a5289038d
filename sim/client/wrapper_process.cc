// Spawning, reaping and killing the wrapper; finding and ending the VMs it left.
#include "sim/client/wrapper_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace {

// The caller's environment with `extra` NAME=VALUE entries replacing or adding.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    auto put = [&](const std::string& entry) {
        size_t eq = entry.find('=');
        std::string name = eq == std::string::npos ? entry : entry.substr(0, eq);
        if (!vars.count(name)) order.push_back(name);
        vars[name] = entry;
    };
    for (char** e = environ; e && *e; ++e) put(*e);
    for (const std::string& entry : extra) put(entry);
    std::vector<std::string> out;
    for (const std::string& name : order) out.push_back(vars[name]);
    return out;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (std::string& s : v) out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

void sleep_seconds(double seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// First word of /proc/PID/cmdline ("" when the process is gone).
std::string program_name(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(f, argv0, '\0');
    size_t slash = argv0.rfind('/');
    return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

// The VM process's id from a VM log: the header's "Process ID:" line, the first
// line that says, after its time stamp, nothing but that. A guest's VBoxService
// writes its own "Process ID:" too, inside a "Guest Log:" line; that is a pid of
// the guest, which on the host may belong to any process at all.
void collect_pids(const std::string& path, std::vector<pid_t>& pids) {
    std::ifstream f(path);
    std::string line;
    const std::string key = "Process ID: ";
    while (std::getline(f, line)) {
        size_t blank = line.find(' ');
        if (blank == std::string::npos || line.compare(blank + 1, key.size(), key) != 0) continue;
        long pid = strtol(line.c_str() + blank + 1 + key.size(), nullptr, 10);
        if (pid > 1 && std::find(pids.begin(), pids.end(), pid) == pids.end()) {
            pids.push_back(static_cast<pid_t>(pid));
        }
        return;
    }
}

}  // namespace

WRAPPER_PROCESS::~WRAPPER_PROCESS() { kill_group(); }

bool WRAPPER_PROCESS::start(const std::vector<std::string>& argv, const std::string& slot_dir,
                            const std::vector<std::string>& env, std::string& error) {
    if (running()) {
        error = "the wrapper is already running";
        return false;
    }
    if (argv.empty()) {
        error = "no wrapper program";
        return false;
    }
    std::vector<std::string> args = argv;
    // The file actions change directory before the program is looked up, so a
    // relative program path must be made absolute against our own directory.
    if (args[0].find('/') != std::string::npos && args[0][0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd))) args[0] = std::string(cwd) + "/" + args[0];
    }
    std::vector<std::string> envs = merged_environment(env);
    std::vector<char*> c_args = c_strings(args);
    std::vector<char*> c_envs = c_strings(envs);
    std::string stderr_path = slot_dir + "/stderr.txt";

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Whatever the caller holds open (a test runner's pipes among them) must not
    // reach the wrapper, or the caller would wait on it for an EOF.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawn_file_actions_addchdir_np(&fa, slot_dir.c_str());
    sigset_t empty_set, full_set;
    sigemptyset(&empty_set);
    sigfillset(&full_set);
    posix_spawnattr_setsigmask(&attr, &empty_set);
    posix_spawnattr_setsigdefault(&attr, &full_set);
    // Its own process group, as the client gives it: a signal to the group reaches
    // the wrapper and its VBoxManage children, and nothing of ours.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int err = posix_spawn(&pid, c_args[0], &fa, &attr, c_args.data(), c_envs.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        error = "cannot start " + argv[0] + ": " + strerror(err);
        return false;
    }
    pid_ = pid;
    return true;
}

bool WRAPPER_PROCESS::poll_exit(int* status) {
    if (!running()) return false;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r < 0) st = 0;   // not our child any more: count it as gone
    if (status) *status = st;
    pid_ = -1;
    return true;
}

void WRAPPER_PROCESS::kill_group() {
    if (!running()) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    // SIGKILL cannot be caught; the wait is bounded all the same.
    for (int i = 0; i < 500 && running(); ++i) {
        if (!poll_exit(nullptr)) sleep_seconds(0.01);
    }
    pid_ = -1;
}

bool WRAPPER_PROCESS::signal_group(int signal_number) {
    if (!running()) return false;
    return kill(-pid_, signal_number) == 0;
}

std::vector<pid_t> vm_pids_in_slot(const std::string& slot_dir) {
    std::vector<pid_t> pids;
    collect_pids(slot_dir + "/VBox.log", pids);
    DIR* d = opendir(slot_dir.c_str());
    if (!d) return pids;
    std::vector<std::string> logs;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string log_dir = slot_dir + "/" + name + "/Logs";
        DIR* ld = opendir(log_dir.c_str());
        if (!ld) continue;
        while (struct dirent* le = readdir(ld)) {
            std::string log = le->d_name;
            if (log.rfind("VBox.log", 0) == 0 || log.rfind("VBoxStartup.log", 0) == 0) {
                logs.push_back(log_dir + "/" + log);
            }
        }
        closedir(ld);
    }
    closedir(d);
    std::sort(logs.begin(), logs.end());
    for (const std::string& log : logs) collect_pids(log, pids);
    return pids;
}

std::vector<pid_t> kill_vm_processes(const std::vector<pid_t>& pids) {
    std::vector<pid_t> killed;
    for (pid_t pid : pids) {
        if (pid <= 1 || pid == getpid()) continue;
        if (program_name(pid).rfind("VBox", 0) != 0) continue;
        // The VM process leads its own session and group; its guest follows it.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        killed.push_back(pid);
    }
    return killed;
}
