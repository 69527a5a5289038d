// SPDX-License-Identifier: Apache-2.0
// CPU cost of the process-tree CPU-time read: process_tree_cpu_time on a tree shaped
// like a VM's (VM process, its watchdog, the guest and the guest's child), against
// the same answer from spawning `ps` for the whole table and walking it, and the
// whole table read from /proc for comparison. CPU counted: this process's and its
// reaped children's (ps's own), as rusage gives them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/procinfo.h"
#include "lib/unique_fd.h"

namespace {

double cpu_seconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage ru;
        getrusage(who, &ru);
        total += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
        total += ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    }
    return total;
}

// Runs ps with an empty environment and returns its standard output.
bool run_ps(std::string& out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    UNIQUE_FD read_end(fds[0]), write_end(fds[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char arg0[] = "ps", arg1[] = "-e", arg2[] = "-o", arg3[] = "pid=,ppid=,rss=,vsz=,maj_flt=,time=,comm=";
    char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
    char* envp[] = {nullptr};
    pid_t pid;
    int err = posix_spawnp(&pid, "ps", &fa, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    write_end.reset();
    if (err != 0) return false;
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(read_end.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One ps line: pid ppid rss(KB) vsz(KB) majflt [DD-]HH:MM:SS command.
bool parse_ps_line(const char* line, PROCINFO& p) {
    p.clear();
    unsigned long rss = 0, vsz = 0, majflt = 0;
    char time_text[32];
    int used = 0;
    if (sscanf(line, "%d %d %lu %lu %lu %31s %n", &p.pid, &p.ppid, &rss, &vsz, &majflt, time_text, &used) < 6) {
        return false;
    }
    int days = 0, h = 0, m = 0, s = 0;
    if (sscanf(time_text, "%d-%d:%d:%d", &days, &h, &m, &s) != 4) {
        days = 0;
        if (sscanf(time_text, "%d:%d:%d", &h, &m, &s) != 3) return false;
    }
    p.cpu_time = ((days * 24.0 + h) * 60 + m) * 60 + s;
    p.rss_bytes = rss * 1024.0;
    p.vsz_bytes = vsz * 1024.0;
    p.pageins = static_cast<uint32_t>(majflt);
    snprintf(p.command, sizeof(p.command), "%s", line + used);
    p.command[strcspn(p.command, "\n")] = '\0';
    return true;
}

int snapshot_from_ps(PROC_MAP& pm) {
    pm.clear();
    std::string out;
    if (!run_ps(out)) return -1;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        PROCINFO p;
        if (parse_ps_line(out.substr(start, end - start).c_str(), p)) pm.emplace(p.pid, std::move(p));
        start = end + 1;
    }
    find_children(pm);
    return 0;
}

// The tree the controller asks about: a stand-in VM process with a watchdog, and
// a guest with one child of its own. Every process waits for a signal.
pid_t vm_root = -1;

void start_vm_tree() {
    fflush(stdout);
    fflush(stderr);
    vm_root = fork();
    if (vm_root != 0) return;
    int null_fd = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; fd++) dup2(null_fd, fd);
    setpgid(0, 0);
    // Each goes when its parent goes, so a benchmark that dies leaves nothing behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (fork() == 0) {   // the watchdog
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) pause();
    }
    if (fork() == 0) {   // the guest, and a child of the guest
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (fork() == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) pause();
        }
        for (;;) pause();
    }
    for (;;) pause();
}

void stop_vm_tree() {
    if (vm_root <= 0) return;
    kill(-vm_root, SIGKILL);   // the whole group: root, watchdog, guest, its child
    while (waitpid(vm_root, nullptr, 0) < 0 && errno == EINTR) {
    }
    vm_root = -1;
}

// The tree's CPU time the way the table-reading code got it.
double tree_cpu_time_from_ps(int pid) {
    PROC_MAP pm;
    if (snapshot_from_ps(pm)) return -1;
    PROCINFO total;
    total.pid = pid;
    procinfo_app(total, nullptr, pm, nullptr);
    return total.cpu_time + total.system_time;
}

int tree_processes(int pid) {
    PROC_MAP pm;
    procinfo_setup_tree(pid, pm);
    return static_cast<int>(pm.size());
}

struct RESULT {
    double cpu_per_call = 0;
    size_t processes = 0;
};
RESULT tree_proc, tree_ps, table_proc;

template <typename FN>
void measure(benchmark::State& state, RESULT& result, FN fn) {
    double total = 0;
    for (auto _ : state) {
        double t0 = cpu_seconds();
        if (!fn()) {
            state.SkipWithError("read failed");
            return;
        }
        double t = cpu_seconds() - t0;
        total += t;
        state.SetIterationTime(t);
    }
    result.cpu_per_call = total / static_cast<double>(state.iterations());
}

void BM_TreeCpuTimeFromProc(benchmark::State& state) {
    measure(state, tree_proc, [] {
        double t = process_tree_cpu_time(vm_root);
        benchmark::DoNotOptimize(t);
        return t >= 0;
    });
    tree_proc.processes = static_cast<size_t>(tree_processes(vm_root));
    state.counters["processes"] = static_cast<double>(tree_proc.processes);
}

void BM_TreeCpuTimeFromPs(benchmark::State& state) {
    measure(state, tree_ps, [] {
        double t = tree_cpu_time_from_ps(vm_root);
        benchmark::DoNotOptimize(t);
        return t >= 0;
    });
    tree_ps.processes = tree_proc.processes;
}

void BM_WholeTableFromProc(benchmark::State& state) {
    PROC_MAP pm;
    measure(state, table_proc, [&pm] {
        bool ok = procinfo_setup(pm) == 0;
        benchmark::DoNotOptimize(pm);
        return ok;
    });
    table_proc.processes = pm.size();
    state.counters["processes"] = static_cast<double>(pm.size());
}

// Manual time: the CPU seconds of this process and of ps, not the wall clock.
BENCHMARK(BM_TreeCpuTimeFromProc)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_TreeCpuTimeFromPs)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_WholeTableFromProc)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    start_vm_tree();
    // Until all four processes of the tree are up.
    for (int i = 0; i < 500 && tree_processes(vm_root) < 4; i++) usleep(10000);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_vm_tree();
    if (tree_proc.cpu_per_call > 0 && tree_ps.cpu_per_call > 0) {
        size_t host = table_proc.processes;
        printf("\nCPU time per process-tree CPU-time read (this process + children):\n");
        printf("  tree from /proc (process_tree_cpu_time): %9.1f us  (%zu processes in the tree)\n",
               tree_proc.cpu_per_call * 1e6, tree_proc.processes);
        printf("  spawning ps, whole table, tree walked:   %9.1f us\n", tree_ps.cpu_per_call * 1e6);
        if (table_proc.cpu_per_call > 0) {
            printf("  whole table from /proc (procinfo_setup): %9.1f us  (%zu processes on the host)\n",
                   table_proc.cpu_per_call * 1e6, host);
        }
        printf("  ratio ps / tree from /proc:              %9.1f\n",
               tree_ps.cpu_per_call / tree_proc.cpu_per_call);
        // One line for bench/run-all to collect.
        printf("RESULT procinfo tree_us=%.1f ps_us=%.1f table_us=%.1f tree_processes=%zu host_processes=%zu\n",
               tree_proc.cpu_per_call * 1e6, tree_ps.cpu_per_call * 1e6, table_proc.cpu_per_call * 1e6,
               tree_proc.processes, host);
    }
    return 0;
}
