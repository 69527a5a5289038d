// SPDX-License-Identifier: Apache-2.0
// The process tree from /proc: one snapshot per call, no child process started;
// the questions about one tree read only that tree.
#include "lib/procinfo.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "lib/error_numbers.h"
#include "lib/str_util.h"
#include "lib/unique_fd.h"
#include "lib/util.h"

namespace {

constexpr int KILL_WAIT_SECONDS = 10;

// The client's own executables, whose processes belong to the client.
const char* const CLIENT_COMMANDS[] = {"gavra", "gavra_client", "gavramgr", "gavrascr"};

bool is_client_command(const char* command) {
    for (const char* c : CLIENT_COMMANDS) {
        if (strcmp(c, command) == 0) return true;
    }
    return false;
}

double clock_ticks_per_second() {
    static const double ticks = [] {
        long t = sysconf(_SC_CLK_TCK);
        return t > 0 ? static_cast<double>(t) : 100.0;
    }();
    return ticks;
}

double page_bytes() {
    static const double bytes = [] {
        long b = sysconf(_SC_PAGESIZE);
        return b > 0 ? static_cast<double>(b) : 4096.0;
    }();
    return bytes;
}

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; s++) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// Reads a small file below `dir_fd` whole; false when it is gone (the process
// ended).
bool read_small_file(int dir_fd, const char* path, char* buf, size_t size) {
    UNIQUE_FD fd(openat(dir_fd, path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    size_t used = 0;
    while (used + 1 < size) {
        ssize_t n = read(fd.get(), buf + used, size - 1 - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    buf[used] = '\0';
    return used > 0;
}

// Appends a /proc file below `dir_fd` whole, however long; false when it is gone.
bool append_file(int dir_fd, const char* path, std::string& out) {
    UNIQUE_FD fd(openat(dir_fd, path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    char buf[1024];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

// One process's record from <pid>/stat below the /proc descriptor; false when it
// has ended since it was listed, or the line is not a stat line.
bool read_process(int proc_fd, const char* pid, int self, PROCINFO& p) {
    char path[300];
    char buf[2048];
    snprintf(path, sizeof(path), "%s/stat", pid);
    if (!read_small_file(proc_fd, path, buf, sizeof(buf))) return false;
    if (!parse_proc_stat(buf, p)) return false;
    p.belongs_to_client = p.pid == self || is_client_command(p.command);
    return true;
}

// Whether the kernel keeps <pid>/task/<tid>/children (not every configuration does).
bool children_lists_available() {
    static const bool available = [] {
        char path[64];
        snprintf(path, sizeof(path), "/proc/self/task/%d/children", static_cast<int>(getpid()));
        return access(path, R_OK) == 0;
    }();
    return available;
}

// The children of every thread of `pid`: a child is listed under the thread that
// started it (or that adopted it), not always under the main one.
void read_children(int proc_fd, int pid, std::vector<int>& kids) {
    kids.clear();
    char path[300];
    snprintf(path, sizeof(path), "%d/task", pid);
    int task_fd = openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (task_fd < 0) return;
    DIR* tasks = fdopendir(task_fd);
    if (!tasks) {
        close(task_fd);
        return;
    }
    std::string text;
    while (struct dirent* e = readdir(tasks)) {
        if (!all_digits(e->d_name)) continue;
        snprintf(path, sizeof(path), "%s/children", e->d_name);
        append_file(dirfd(tasks), path, text);
        text += ' ';
    }
    closedir(tasks);
    std::string_view rest = text;
    for (;;) {
        std::string_view number = leading_number(rest);
        if (number.empty()) break;
        int id;
        if (read_int(number, 1, INT_MAX, id) == INT_TEXT_NUMBER) kids.push_back(id);
        rest.remove_prefix(static_cast<size_t>(number.data() - rest.data()) + number.size());
    }
}

// Keeps only `pid` and what its children lists reach (a tree whose lists are
// already filled, so each kept record's children are kept too).
void keep_subtree(int pid, PROC_MAP& pm) {
    PROC_MAP kept;
    std::vector<int> pending = {pid};
    while (!pending.empty()) {
        int id = pending.back();
        pending.pop_back();
        if (kept.count(id)) continue;
        auto it = pm.find(id);
        if (it == pm.end()) continue;
        pending.insert(pending.end(), it->second.children.begin(), it->second.children.end());
        kept.emplace(id, std::move(it->second));
    }
    pm.swap(kept);
}

void walk_descendants(int pid, PROC_MAP& pm, std::vector<int>& pids) {
    auto it = pm.find(pid);
    if (it == pm.end() || it->second.visited) return;
    it->second.visited = true;
    for (int child : it->second.children) {
        // A snapshot is not atomic, so a reused id can close a loop; listing a
        // visited process again could put this program itself on the kill list.
        auto c = pm.find(child);
        if (c != pm.end() && c->second.visited) continue;
        pids.push_back(child);
        walk_descendants(child, pm, pids);
    }
}

}  // namespace

void PROCINFO::clear() {
    pid = 0;
    ppid = 0;
    vsz_bytes = 0;
    rss_bytes = 0;
    spare_value = 0;
    pageins = 0;
    cpu_time = 0;
    system_time = 0;
    belongs_to_client = false;
    spare_flag = false;
    memset(command, 0, sizeof(command));
    visited = false;
    memset(reserved, 0, sizeof(reserved));
    children.clear();
}

bool parse_proc_stat(const char* line, PROCINFO& p) {
    p.clear();
    // "pid (command) state ppid ...": the command may hold anything, ')' too, but
    // nothing after it can, so the last ')' closes it.
    const char* open = strchr(line, '(');
    const char* close = strrchr(line, ')');
    if (!open || !close || close < open) return false;
    std::string_view number = leading_number(line);
    int pid;
    if (read_int(number, 1, INT_MAX, pid) != INT_TEXT_NUMBER) return false;
    for (const char* s = number.data() + number.size(); s < open; s++) {
        if (*s != ' ') return false;
    }

    char state = 0;
    int ppid = 0;
    unsigned long majflt = 0, utime = 0, stime = 0, vsize = 0;
    long rss = 0;
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
    // utime stime cutime cstime priority nice num_threads itrealvalue starttime
    // vsize rss
    int n = sscanf(close + 1,
                   " %c %d %*d %*d %*d %*d %*u %*u %*u %lu %*u %lu %lu %*d %*d %*d %*d %*d %*d %*u %lu %ld",
                   &state, &ppid, &majflt, &utime, &stime, &vsize, &rss);
    if (n != 7) return false;

    p.pid = pid;
    p.ppid = ppid;
    size_t len = std::min(static_cast<size_t>(close - open - 1), sizeof(p.command) - 1);
    memcpy(p.command, open + 1, len);
    p.command[len] = '\0';
    p.vsz_bytes = static_cast<double>(vsize);
    p.rss_bytes = rss > 0 ? static_cast<double>(rss) * page_bytes() : 0;
    p.pageins = static_cast<uint32_t>(majflt);
    p.cpu_time = static_cast<double>(utime + stime) / clock_ticks_per_second();
    return true;
}

int procinfo_setup(PROC_MAP& pm) {
    pm.clear();
    DIR* dir = opendir("/proc");
    if (!dir) return ERR_FOPEN;
    int self = static_cast<int>(getpid());
    while (struct dirent* e = readdir(dir)) {
        if (!all_digits(e->d_name)) continue;
        // A process that ended since the directory was listed is simply not there.
        PROCINFO p;
        if (!read_process(dirfd(dir), e->d_name, self, p)) continue;
        pm.emplace(p.pid, std::move(p));   // an id seen twice keeps its first record
    }
    closedir(dir);
    find_children(pm);
    return 0;
}

int procinfo_setup_tree(int pid, PROC_MAP& pm) {
    pm.clear();
    if (!children_lists_available()) {
        int retval = procinfo_setup(pm);
        if (!retval) keep_subtree(pid, pm);
        return retval;
    }
    UNIQUE_FD proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.valid()) return ERR_FOPEN;
    int self = static_cast<int>(getpid());
    // Each id to read with the parent that listed it (0 for the top).
    std::vector<std::pair<int, int>> pending = {{pid, 0}};
    std::vector<int> kids;
    char name[32];
    while (!pending.empty()) {
        int id = pending.back().first;
        int listed_by = pending.back().second;
        pending.pop_back();
        if (id <= 0 || pm.count(id)) continue;
        snprintf(name, sizeof(name), "%d", id);
        PROCINFO p;
        if (!read_process(proc.get(), name, self, p)) continue;   // ended meanwhile
        // An id that ended and was reused after its parent listed it is another
        // process, outside this tree.
        if (listed_by && p.ppid != listed_by) continue;
        read_children(proc.get(), id, kids);
        for (int k : kids) pending.emplace_back(k, id);
        pm.emplace(id, std::move(p));
    }
    find_children(pm);
    return 0;
}

void find_children(PROC_MAP& pm) {
    for (auto& kv : pm) {
        auto parent = pm.find(kv.second.ppid);
        if (parent != pm.end()) parent->second.children.push_back(kv.first);
    }
}

void procinfo_app(PROCINFO& total, std::vector<int>* other_pids, PROC_MAP& pm,
                  const char* graphics_command) {
    for (auto& kv : pm) {
        PROCINFO& p = kv.second;
        bool counted = p.pid == total.pid ||
                       (other_pids && std::find(other_pids->begin(), other_pids->end(), p.pid) !=
                                          other_pids->end());
        if (counted) {
            total.cpu_time += p.cpu_time;
            total.system_time += p.system_time;
            total.vsz_bytes += p.vsz_bytes;
            total.rss_bytes += p.rss_bytes;
            p.belongs_to_client = true;
            p.visited = true;
            add_child_totals(total, pm, p);
        }
        if (graphics_command && strcmp(graphics_command, p.command) == 0) {
            p.belongs_to_client = true;
        }
    }
}

void add_child_totals(PROCINFO& total, PROC_MAP& pm, PROCINFO& p) {
    for (int id : p.children) {
        auto it = pm.find(id);
        if (it == pm.end()) continue;
        PROCINFO& c = it->second;
        // A visited child means the tree loops back on itself: stop this list.
        if (c.visited) break;
        total.cpu_time += c.cpu_time;
        total.system_time += c.system_time;
        c.visited = true;
        // Children share much of their parent's memory; summing would overstate it.
        total.vsz_bytes = std::max(total.vsz_bytes, c.vsz_bytes);
        total.rss_bytes = std::max(total.rss_bytes, c.rss_bytes);
        c.belongs_to_client = true;
        add_child_totals(total, pm, c);
    }
}

double process_tree_cpu_time(int pid) {
    PROC_MAP pm;
    if (procinfo_setup_tree(pid, pm)) return 0;
    PROCINFO total;
    total.pid = pid;
    procinfo_app(total, nullptr, pm, nullptr);
    return total.cpu_time + total.system_time;
}

void get_descendants(int pid, std::vector<int>& pids) {
    pids.clear();
    PROC_MAP pm;
    if (procinfo_setup_tree(pid, pm)) return;
    walk_descendants(pid, pm, pids);
}

bool any_process_exists(std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid <= 0) continue;   // waitpid would mean a whole process group
        int status;
        pid_t r;
        do {
            r = waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r >= 0) return true;
    }
    return false;
}

void kill_all(std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid > 0) kill(pid, SIGTERM);   // 0 or below would hit a whole group
    }
}

void kill_descendants(int child_pid) {
    std::vector<int> descendants;
    get_descendants(static_cast<int>(getpid()), descendants);
    if (child_pid == 0) {
        kill_all(descendants);
        return;
    }
    if (child_pid > 0) kill(child_pid, SIGTERM);
    for (int i = 0; i < KILL_WAIT_SECONDS; i++) {
        if (!any_process_exists(descendants)) return;
        gavra_sleep(1.0);
    }
    // Whatever is left gets the signal directly, and so does anything started
    // while we waited.
    kill_all(descendants);
    get_descendants(static_cast<int>(getpid()), descendants);
    kill_all(descendants);
}

void suspend_or_resume_descendants(bool resume) {
    std::vector<int> descendants;
    get_descendants(static_cast<int>(getpid()), descendants);
    for (int pid : descendants) {
        if (pid > 0) kill(pid, resume ? SIGCONT : SIGSTOP);
    }
}
