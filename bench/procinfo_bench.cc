// CPU time of one snapshot of the process tree: read from /proc by procinfo_setup,
// against the same seven values read by spawning `ps` and parsing its output.
// The CPU time counted is this process's and its reaped children's (ps's own).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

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

struct RESULT {
    double cpu_per_snapshot = 0;
    size_t processes = 0;
};
RESULT from_proc, from_ps;

template <int (*SNAPSHOT)(PROC_MAP&)>
void run(benchmark::State& state, RESULT& result) {
    double total = 0;
    PROC_MAP pm;
    for (auto _ : state) {
        double t0 = cpu_seconds();
        if (SNAPSHOT(pm) != 0) {
            state.SkipWithError("snapshot failed");
            return;
        }
        benchmark::DoNotOptimize(pm);
        double t = cpu_seconds() - t0;
        total += t;
        state.SetIterationTime(t);
    }
    result.cpu_per_snapshot = total / static_cast<double>(state.iterations());
    result.processes = pm.size();
    state.counters["processes"] = static_cast<double>(pm.size());
}

void BM_ProcessTreeFromProc(benchmark::State& state) { run<procinfo_setup>(state, from_proc); }
void BM_ProcessTreeFromPs(benchmark::State& state) { run<snapshot_from_ps>(state, from_ps); }

// Manual time: the CPU seconds of this process and of ps, not the wall clock.
BENCHMARK(BM_ProcessTreeFromProc)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ProcessTreeFromPs)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (from_proc.cpu_per_snapshot > 0 && from_ps.cpu_per_snapshot > 0) {
        printf("\nCPU time per process-tree snapshot (this process + children):\n");
        printf("  read from /proc:  %9.1f us  (%zu processes)\n", from_proc.cpu_per_snapshot * 1e6,
               from_proc.processes);
        printf("  spawning ps:      %9.1f us  (%zu processes)\n", from_ps.cpu_per_snapshot * 1e6,
               from_ps.processes);
        printf("  ratio ps / proc:  %9.1f\n", from_ps.cpu_per_snapshot / from_proc.cpu_per_snapshot);
    }
    return 0;
}
