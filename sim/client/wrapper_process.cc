// SPDX-License-Identifier: Apache-2.0
// Spawning, reaping and killing the wrapper; finding and ending the VMs it left.
#include "sim/client/wrapper_process.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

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
    SPAWN_OPTIONS options;
    options.err = {CHILD_STREAM::FILE_APPEND, slot_dir + "/stderr.txt"};
    options.directory = slot_dir;
    options.env = env;
    // Its own process group, as the client gives it: a signal to the group reaches
    // the wrapper and its VBoxManage children, and nothing of ours.
    options.own_process_group = true;
    // Whatever the caller holds open (a test runner's pipes among them) must not
    // reach the wrapper, or the caller would wait on it for an EOF: the spawner
    // passes on only the three standard streams.
    int err = process_.spawn(argv, options);
    if (err != 0) {
        error = "cannot start " + argv[0] + ": " + strerror(err);
        return false;
    }
    return true;
}

bool WRAPPER_PROCESS::poll_exit(int* status) { return process_.try_reap(status); }

void WRAPPER_PROCESS::kill_group() { process_.kill_and_reap(); }

bool WRAPPER_PROCESS::signal_group(int signal_number) { return process_.signal(signal_number); }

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
