// SPDX-License-Identifier: Apache-2.0
// Taking the CPU time of the guest's ended processes on the VM process.
#include "sim/vbox/sim_guest_cpu.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "sim/vbox/sim_text.h"

namespace vboxsim {

namespace {

double seconds_of(const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// CPU seconds of the collected children of `pid` (cutime and cstime of its stat
// line), 0 when it cannot be read.
double collected_children_seconds(pid_t pid) {
    std::string stat;
    if (pid <= 0 || !read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return 0;
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return 0;
    // Fields after the command: state is field 3; cutime and cstime are 16 and 17.
    const char* p = stat.c_str() + close_paren + 1;
    unsigned long long cutime = 0, cstime = 0;
    int field = 2;
    while (*p && field < 17) {
        while (*p == ' ') ++p;
        ++field;
        if (field == 16) cutime = strtoull(p, nullptr, 10);
        if (field == 17) cstime = strtoull(p, nullptr, 10);
        while (*p && *p != ' ') ++p;
    }
    long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<double>(cutime + cstime) / static_cast<double>(ticks) : 0;
}

double own_thread_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

void GUEST_CPU::collect_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

void GUEST_CPU::take_on(pid_t guest_pid, double max_seconds) {
    struct rusage children;
    double ended = 0;
    if (getrusage(RUSAGE_CHILDREN, &children) == 0) ended = seconds_of(children.ru_utime) + seconds_of(children.ru_stime);
    ended += collected_children_seconds(guest_pid);
    double owed = ended - taken_;
    // Below a clock tick the reader could not tell.
    if (owed < 0.01) return;
    double spend = owed < max_seconds ? owed : max_seconds;
    double start = own_thread_seconds();
    volatile unsigned long spin = 0;
    while (own_thread_seconds() - start < spend) {
        for (int i = 0; i < 10000; ++i) spin = spin + 1;
    }
    taken_ += own_thread_seconds() - start;
}

}  // namespace vboxsim
