// SPDX-License-Identifier: Apache-2.0
// The whole-process benchmarks' shared helpers; see bench_process.h.
#include "bench/bench_process.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// Reads the clocks, small files and /proc, and turns one process's /proc entries into a SAMPLE.
// sample_process parses stat and then status, and fills the sample only once both have yielded
// their figures, so a false return leaves it untouched. It then hands over to sample_threads,
// which adds the per-thread figures and also works alone on an existing sample. Nothing is kept
// between calls, so rates come from the caller's difference of two samples.
double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string whole_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    // An unreadable file inserts no characters, so the result is an empty string rather than an
    // error.
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

int count_lines(const std::string& text, const std::string& part) {
    int n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A line counts once, however often it holds the part.
        if (line.find(part) != std::string::npos) n++;
    }
    return n;
}

bool sample_process(int pid, SAMPLE& s) {
    std::string stat = whole_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself hold spaces and parentheses, as in "42 (a) b) S 1", so only the
    // last ')' marks where the fixed fields begin.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    // After the command: state ppid pgrp session tty_nr tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime.
    unsigned long utime = 0, stime = 0;
    long cutime = 0, cstime = 0;
    // Fields read with %* are not counted by sscanf, so success is 4, not 15.
    if (sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %ld %ld",
               &utime, &stime, &cutime, &cstime) != 4) {
        return false;
    }
    std::string status = whole_file("/proc/" + std::to_string(pid) + "/status");
    size_t hwm = status.find("VmHWM:");
    size_t rss = status.find("VmRSS:");
    // A zombie still has a status file but no Vm lines, and is refused here.
    if (hwm == std::string::npos || rss == std::string::npos) return false;
    // As a double it keeps fractions: at 100 ticks a second, 250 + 55 ticks give 3.05 s.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    s.t = monotonic_now();
    s.wall = wall_now();
    s.own_cpu = (utime + stime) / tick;
    s.children_cpu = (cutime + cstime) / tick;
    s.hwm_kb = strtol(status.c_str() + hwm + 6, nullptr, 10);
    s.rss_kb = strtol(status.c_str() + rss + 6, nullptr, 10);
    sample_threads(pid, s);
    return true;
}

void sample_threads(int pid, SAMPLE& s) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (!d) return;
    // The loop adds to these, so a reused sample must start from zero.
    s.main_sched = s.other_sched = 0;
    s.switches = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string base = tasks + "/" + e->d_name;
        const double ns = strtod(whole_file(base + "/schedstat").c_str(), nullptr);
        if (atoi(e->d_name) == pid) {
            s.main_sched += ns / 1e9;
        } else {
            s.other_sched += ns / 1e9;
        }
        const std::string status = whole_file(base + "/status");
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            // The newline anchors the key to a line's start; without it "voluntary_ctxt_switches:"
            // would also match inside "nonvoluntary_ctxt_switches:".
            size_t at = status.find(std::string("\n") + key);
            if (at != std::string::npos) s.switches += strtol(status.c_str() + at + 1 + strlen(key), nullptr, 10);
        }
    }
    closedir(d);
}
