// SPDX-License-Identifier: Apache-2.0
// CPU cost of one VBoxManage run (the once-a-second state poll, "showvminfo NAME
// --machinereadable", against the VirtualBox stand-in) through the runner
// vbm_popen, through popen and /bin/sh, and through a bare posix_spawn with a pipe
// and waitpid; and the same three ways of running /bin/true, which leaves only the
// cost of the way itself. CPU counted: this process's and its reaped children's
// (the shell's and the tool's), as rusage gives them. Each way is measured back to
// back (Google Benchmark), and then with a 50 ms pause before every run, closer to
// the wrapper's one run a second (a process that has slept starts on cold caches),
// the three ways taking turns so that a change in the machine's load hits all of
// them alike. The summary gives the median CPU time per run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/unique_fd.h"
#include "vbox/vbm_popen.h"

extern char** environ;

namespace {

const char VM_NAME[] = "bench_vm";
std::string tool_path;   // the stand-in's VBoxManage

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

enum TOOL { SIM, TRUE_TOOL };
enum WAY { RUNNER, POPEN, SPAWN };
const char* const TOOL_NAMES[] = {"vboxmanage", "true"};
const char* const WAY_NAMES[] = {"runner", "popen_sh", "spawn"};

std::vector<std::string> tool_words(TOOL tool) {
    if (tool == TRUE_TOOL) return {"/bin/true"};
    return {tool_path, "-q", "showvminfo", VM_NAME, "--machinereadable"};
}

// The runner as the controller calls it (prefix added, no retries needed), or one
// attempt of it for /bin/true, which the prefix would not fit.
bool run_runner(TOOL tool, std::string& output) {
    if (tool == TRUE_TOOL) {
        std::string command = "/bin/true";
        return vbm_popen_raw(command, output, 45) == 0;
    }
    std::string command = std::string("showvminfo \"") + VM_NAME + "\" --machinereadable";
    return vbm_popen(command, output, "bench", true, false, 45, false) == 0;
}

// The same text through the shell, read in 256-byte pieces.
bool run_popen(TOOL tool, std::string& output) {
    std::string command = tool == TRUE_TOOL
                              ? std::string("/bin/true 2>&1")
                              : std::string("VBoxManage -q showvminfo \"") + VM_NAME + "\" --machinereadable 2>&1";
    FILE* f = popen(command.c_str(), "re");
    if (!f) return false;
    output.clear();
    char buf[256];
    while (fgets(buf, sizeof(buf), f)) output += buf;
    return pclose(f) == 0;
}

// The least a runner that captures the output can do: spawn, read the pipe to its
// end, wait.
bool run_spawn(TOOL tool, std::string& output) {
    std::vector<std::string> words = tool_words(tool);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    UNIQUE_FD read_end(fds[0]), write_end(fds[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, write_end.get(), 2);
    pid_t pid;
    int err = posix_spawn(&pid, words[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    write_end.reset();
    if (err != 0) return false;
    output.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(read_end.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct KEY {
    TOOL tool;
    WAY way;
    int gap_ms;
    bool operator<(const KEY& o) const {
        if (tool != o.tool) return tool < o.tool;
        if (gap_ms != o.gap_ms) return gap_ms < o.gap_ms;
        return way < o.way;
    }
};
std::map<KEY, double> cpu_per_run;   // median
size_t output_bytes = 0;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One run the given way; its CPU seconds in `t`. False when the command failed.
bool run_once(TOOL tool, WAY way, std::string& output, double& t) {
    double t0 = cpu_seconds();
    bool ok = way == RUNNER ? run_runner(tool, output) : way == POPEN ? run_popen(tool, output) : run_spawn(tool, output);
    t = cpu_seconds() - t0;
    if (tool == SIM && ok) output_bytes = output.size();
    return ok && (tool != SIM || output.find("VMState=") != std::string::npos);
}

void measure(benchmark::State& state, KEY key) {
    std::string output;
    std::vector<double> times;
    for (auto _ : state) {
        double t;
        if (!run_once(key.tool, key.way, output, t)) {
            state.SkipWithError("the command failed");
            return;
        }
        times.push_back(t);
        state.SetIterationTime(t);
    }
    cpu_per_run[key] = median(times);
}

void register_all() {
    for (TOOL tool : {SIM, TRUE_TOOL}) {
        for (WAY way : {RUNNER, POPEN, SPAWN}) {
            std::string name = std::string(TOOL_NAMES[tool]) + "/" + WAY_NAMES[way] + "/back_to_back";
            auto* b = benchmark::RegisterBenchmark(name.c_str(), measure, KEY{tool, way, 0});
            // Manual time: CPU seconds of this process and its children.
            b->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
        }
    }
}

// The three ways in turn, each run after a pause of its own. False on a failure.
bool measure_with_pauses(int rounds, int gap_ms) {
    std::string output;
    for (TOOL tool : {SIM, TRUE_TOOL}) {
        std::map<WAY, std::vector<double>> times;
        for (int i = 0; i < rounds; i++) {
            for (int k = 0; k < 3; k++) {
                WAY way = static_cast<WAY>((i + k) % 3);
                struct timespec gap = {0, gap_ms * 1000000L};
                while (nanosleep(&gap, &gap) != 0 && errno == EINTR) {
                }
                double t;
                if (!run_once(tool, way, output, t)) return false;
                times[way].push_back(t);
            }
        }
        for (auto& kv : times) cpu_per_run[{tool, kv.first, gap_ms}] = median(kv.second);
    }
    return true;
}

void print_summary() {
    printf("\nMedian CPU time per run (this process + children), VBoxManage output %zu bytes:\n", output_bytes);
    printf("  %-28s %10s %10s %10s   %-10s %-10s\n", "tool / pause before each run", "runner", "popen+sh",
           "spawn", "sh/runner", "runner/spawn");
    std::string line = "RESULT runner";
    for (TOOL tool : {SIM, TRUE_TOOL}) {
        for (int gap : {50, 0}) {
            double r = cpu_per_run[{tool, RUNNER, gap}];
            double p = cpu_per_run[{tool, POPEN, gap}];
            double s = cpu_per_run[{tool, SPAWN, gap}];
            if (r <= 0 || p <= 0 || s <= 0) continue;
            char what[64];
            snprintf(what, sizeof(what), "%s, %d ms", TOOL_NAMES[tool], gap);
            printf("  %-28s %8.1f us %8.1f us %8.1f us   %-10.2f %-10.2f\n", what, r * 1e6, p * 1e6, s * 1e6, p / r,
                   r / s);
            char kv[200];
            snprintf(kv, sizeof(kv), " %s_gap%d_runner_us=%.1f %s_gap%d_popen_us=%.1f %s_gap%d_spawn_us=%.1f",
                     TOOL_NAMES[tool], gap, r * 1e6, TOOL_NAMES[tool], gap, p * 1e6, TOOL_NAMES[tool], gap, s * 1e6);
            line += kv;
        }
    }
    // One line for bench/run-all to collect.
    printf("%s output_bytes=%zu\n", line.c_str(), output_bytes);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // A scratch home for the stand-in with one registered machine, the stand-in
    // first on PATH, and this process working in the scratch folder.
    char dir_template[] = "/tmp/velmara-bench-runner-XXXXXX";
    if (!mkdtemp(dir_template)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = dir_template;
    const char* sim_bin = getenv("VELMARA_SIM_BIN");
    if (!sim_bin || !*sim_bin) sim_bin = VELMARA_SIM_BIN;
    tool_path = std::string(sim_bin) + "/VBoxManage";
    const char* path = getenv("PATH");
    setenv("PATH", (std::string(sim_bin) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    setenv("VBOX_USER_HOME", (dir + "/vbox_home").c_str(), 1);
    unsetenv("VBOXSIM_RECORD");
    unsetenv("VBOXSIM_FAULTS");
    int status = 1;
    if (chdir(dir.c_str()) == 0) {
        std::string command = std::string("createvm --name \"") + VM_NAME + "\" --basefolder \"" + dir +
                              "\" --ostype \"Linux26_64\" --register";
        std::string output;
        if (vbm_popen(command, output, "create", true, false, 45, false) == 0) {
            register_all();
            benchmark::RunSpecifiedBenchmarks();
            fprintf(stderr, "with a 50 ms pause before each run, the three ways in turn ...\n");
            status = measure_with_pauses(200, 50) ? 0 : 1;
            if (status) fprintf(stderr, "a command failed\n");
        } else {
            fprintf(stderr, "could not create the machine:\n%s\n", output.c_str());
        }
        command = std::string("unregistervm \"") + VM_NAME + "\" --delete";
        vbm_popen(command, output, "delete", false, false, 45, false);
    }
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (status == 0) print_summary();
    return status;
}
