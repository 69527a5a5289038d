// SPDX-License-Identifier: Apache-2.0
// Whole-process measurements of velmara under the client stand-in and the
// VirtualBox stand-in: (1) its own CPU time (all its threads, not the VBoxManage
// runs it reaps) and peak resident memory over a long supervised task, sampled
// from /proc while it runs; (2) the delay from the client's suspend message to the
// "controlvm pause" command, from the stand-in's time-stamped report and the
// simulator's time-stamped command record; (3) the floor under (1): what the fixed
// once-a-second and ten-times-a-second work alone costs on this machine, each part
// in a process of its own. Prints a summary and RESULT lines.
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "bench/vboxmanage_cost.h"
#include "lib/child_process.h"
#include "lib/util.h"
#include "sim/client/client_sim.h"
#include "sim/client/wrapper_process.h"
#include "vbox/vbm_popen.h"

namespace {

struct OPTIONS {
    double task_seconds = 600;   // length of the long supervised run
    int suspend_cycles = 20;     // suspend/resume pairs of the latency run
    double floor_seconds = 60;   // length of each part of the floor
    int reaction_runs = 10;      // tasks per mode of the reaction run
    int wrapper_runs = 5;        // supervised tasks per mode, side by side
    int parallel = 6;            // reaction tasks at the same time
    int only_ending = -1;        // the one ending every reaction task closes with (-1: all in turn)
    // The CPU time each VBoxManage run of the stand-in burns (VBOXSIM_CPU_MS_PER_RUN),
    // as a real one costs; 0 leaves the stand-in's own.
    double cpu_ms_per_run = 30;
    std::string velmara = VELMARA_EXECUTABLE;
    std::string sim_bin = VELMARA_SIM_BIN;
};

// A scratch folder with the task's files and the stand-ins' homes; removed (with
// any VM process its logs name) when it goes.
class SCRATCH {
  public:
    explicit SCRATCH(const char* what) {
        std::string t = std::string("/tmp/velmara-bench-") + what + "-XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) dir_ = buf.data();
        std::filesystem::create_directories(files());
    }
    ~SCRATCH() {
        if (dir_.empty()) return;
        kill_vm_processes(vm_pids_in_slot(slot()));
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    bool ok() const { return !dir_.empty(); }
    std::string files() const { return dir_ + "/task"; }
    std::string slot() const { return dir_ + "/slot"; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// The environment the wrapper, the simulator and the VM get: the simulator first on
// PATH, this run's own VirtualBox home, a record of every command with its time,
// and a cap on any VM's life in case this program dies before its clean-up.
std::vector<std::string> task_env(const OPTIONS& o, const SCRATCH& s, double max_vm_seconds) {
    const char* path = getenv("PATH");
    return {"PATH=" + o.sim_bin + ":" + (path ? path : "/usr/bin:/bin"),
            "VBOX_USER_HOME=" + s.path("vbox_home"),
            "VBOXSIM_RECORD=" + s.path("record.txt"),
            "VBOXSIM_RECORD_TIMES=1",
            "VBOXSIM_MAX_VM_SECONDS=" + std::to_string(static_cast<long>(max_vm_seconds)),
            "VBOXSIM_CPU_MS_PER_RUN=" + std::to_string(o.cpu_ms_per_run)};
}

// A guest that idles the way a long computation looks from outside: one process,
// a short-lived child now and then.
const char IDLE_GUEST[] = "#!/bin/sh\nwhile :; do sleep 5; done\n";

CLIENT_SIM_CONFIG task_config(const OPTIONS& o, const SCRATCH& s, double timeout_seconds) {
    CLIENT_SIM_CONFIG c;
    c.slot_dir = s.slot();
    c.files_dir = s.files();
    c.wrapper_argv = {o.velmara};
    c.timeout_seconds = timeout_seconds;
    c.env = task_env(o, s, timeout_seconds + 60);
    c.kill_vms_at_end = true;
    return c;
}

// One look at a process in /proc: its own CPU time (every thread), the CPU time of
// the children it has reaped (the VBoxManage runs), peak and current resident size.
// The wrapper's process: the one running `exe` with `cwd` as working directory.
int find_process(const std::string& exe, const std::string& cwd) {
    DIR* d = opendir("/proc");
    if (!d) return -1;
    int found = -1;
    char target[PATH_MAX];
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::string base = std::string("/proc/") + e->d_name;
        ssize_t n = readlink((base + "/exe").c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (exe != target) continue;
        n = readlink((base + "/cwd").c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (cwd == target) {
            found = atoi(e->d_name);
            break;
        }
    }
    closedir(d);
    return found;
}

// The wall time of the first recorded command after `after` that holds `part`
// (and, when `other_than` is set, is not that command); 0 when there is none.
double first_command_after(const std::string& record, double after, const std::string& part,
                           const std::string& other_than = "") {
    std::istringstream in(record);
    std::string line;
    while (std::getline(in, line)) {
        double t = strtod(line.c_str(), nullptr);
        if (t < after || line.find(part) == std::string::npos) continue;
        if (!other_than.empty() && line.find(other_than) != std::string::npos) continue;
        return t;
    }
    return 0;
}

// The commands of the record with their wall-clock times.
struct RECORDED {
    double t;
    std::string line;
};
std::vector<RECORDED> recorded_commands(const std::string& record) {
    std::vector<RECORDED> out;
    std::istringstream in(record);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" -q ") == std::string::npos) continue;
        out.push_back({strtod(line.c_str(), nullptr), line});
    }
    return out;
}

// What one long supervised run gave; filled in a child process and passed back
// whole through a pipe (plain numbers only).
struct WRAPPER_FIGURES {
    int ok = 0;
    double sampled_s = 0, cpu_s = 0, startup_cpu_s = 0;
    double rate_ms_per_s = 0;          // own CPU in the steady part, /proc/<pid>/stat (clock ticks)
    double sched_ms_per_s = 0;         // the same from the threads' schedstat
    double main_ms_per_s = 0, other_ms_per_s = 0;   // schedstat: main thread, the others
    double wakeups_per_s = 0;          // context switches of all threads in the steady part
    double own_per_hour_s = 0;         // start-up + 3600 s at the schedstat rate
    double steady_s = 0;
    double steady_runs = 0;            // in the steady part, the checkpoint's apart
    double checkpoint_runs = 0;        // the commands of the checkpoint in the steady part
    double runs_per_hour = 0;          // an hour of the steady part with one checkpoint
    double showvminfo_per_hour = 0, other_per_hour = 0;
    double charged_per_hour_s = 0;     // the CPU time of those runs on a real VirtualBox
    double total_per_hour_s = 0;       // velmara's steady hour + charged_per_hour_s
    double hwm_kb = 0, rss_kb = 0;
    char checkpoint_commands[512] = "";   // the checkpoint's commands, by subcommand
};

// "snapshot take" for "... -q snapshot "NAME" take "x" ...": the subcommand and,
// for the commands that have one, the operation after the VM's name.
std::string command_words(const std::string& line) {
    std::vector<std::string> words;
    size_t at = line.find(" -q ");
    if (at == std::string::npos || !vbm_split_command(line.substr(at + 4), words) || words.empty()) return "?";
    std::string out = words[0];
    if ((out == "snapshot" || out == "controlvm") && words.size() > 2) out += " " + words[2];
    return out;
}

// The checkpoint's commands among `cmds`: from the pause and the state query
// just before its snapshot (a live checkpoint's own), through its last snapshot
// command (the old snapshots' listing and deletion) and the state query that
// follows it, among commands less than 3 s apart. Polling every second, the
// queries after that are the polls it makes anyway.
std::vector<bool> checkpoint_commands_of(const std::vector<RECORDED>& cmds) {
    std::vector<bool> of_checkpoint(cmds.size(), false);
    for (size_t i = 0; i < cmds.size(); i++) {
        if (command_words(cmds[i].line) != "snapshot take") continue;
        size_t first = i;
        if (first > 0 && command_words(cmds[first - 1].line) == "controlvm pause" &&
            cmds[first].t - cmds[first - 1].t <= 3) {
            first--;
            if (first > 0 && vboxmanage_kind(cmds[first - 1].line) == "showvminfo" &&
                cmds[first].t - cmds[first - 1].t <= 0.2) {
                first--;
            }
        }
        size_t last = i;   // the last snapshot command of the checkpoint
        for (size_t j = i + 1; j < cmds.size() && cmds[j].t - cmds[j - 1].t <= 3; j++) {
            if (command_words(cmds[j].line).compare(0, 9, "snapshot ") == 0) last = j;
        }
        if (last + 1 < cmds.size() && vboxmanage_kind(cmds[last + 1].line) == "showvminfo" &&
            cmds[last + 1].t - cmds[last].t <= 3) {
            last++;
        }
        for (size_t j = first; j <= last; j++) of_checkpoint[j] = true;
        break;   // one checkpoint an hour: the first one found
    }
    return of_checkpoint;
}

// The VBoxManage runs of an hour of the steady part [from, to) of `record`, one
// checkpoint included, and what they cost on a real VirtualBox. The state
// queries outside the checkpoint are the larger of their count scaled to an hour
// and the rate that the longest quiet time before one of them implies: the safety
// net comes after its period of silence, so a window of part of an hour that holds
// one of them (or that a checkpoint's queries shifted) does not undercount it.
void count_steady_runs(const std::string& record, double from, double to, WRAPPER_FIGURES& f) {
    const std::vector<RECORDED> all = recorded_commands(record);
    std::vector<RECORDED> cmds;
    double longest_quiet = 0;   // before a state query of the steady part, outside the checkpoint
    std::vector<double> before;  // the time of the command before each of `cmds`
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i].t < from || all[i].t >= to) continue;
        cmds.push_back(all[i]);
        before.push_back(i > 0 ? all[i - 1].t : all[i].t);
    }
    const std::vector<bool> of_checkpoint = checkpoint_commands_of(cmds);
    f.steady_s = to - from;
    double query_cost_ms = 0, other_ms = 0, checkpoint_ms = 0, queries = 0, other = 0, cp_queries = 0, cp_other = 0;
    for (size_t i = 0; i < cmds.size(); i++) {
        const bool query = vboxmanage_kind(cmds[i].line) == "showvminfo";
        if (of_checkpoint[i]) {
            f.checkpoint_runs++;
            std::string words = command_words(cmds[i].line);
            size_t used = strlen(f.checkpoint_commands);
            snprintf(f.checkpoint_commands + used, sizeof(f.checkpoint_commands) - used, "%s%s", used ? ", " : "",
                     words.c_str());
            checkpoint_ms += vboxmanage_cost_ms(cmds[i].line);
            (query ? cp_queries : cp_other)++;
            continue;
        }
        f.steady_runs++;
        if (query) {
            queries++;
            query_cost_ms = vboxmanage_cost_ms(cmds[i].line);
            longest_quiet = std::max(longest_quiet, cmds[i].t - before[i]);
        } else {
            other++;
            other_ms += vboxmanage_cost_ms(cmds[i].line);
        }
    }
    // The checkpoint's own span is short; the rest of the steady part is scaled.
    const double scale = 3600 / f.steady_s;
    const double queries_per_hour =
        std::max(queries * scale, longest_quiet > 0 ? 3600 / longest_quiet : 0.0);
    f.showvminfo_per_hour = queries_per_hour + cp_queries;
    f.other_per_hour = other * scale + cp_other;
    f.runs_per_hour = queries_per_hour + other * scale + f.checkpoint_runs;
    f.charged_per_hour_s = (queries_per_hour * query_cost_ms + other_ms * scale + checkpoint_ms) / 1e3;
}

// The supervised task's job: it ends by its duration. With --first_checkpoint_after
// (measure_wrapper) and the client's period of 300 s, one checkpoint falls in it.
std::string wrapper_task_job(double seconds) {
    return "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
           "<enable_shared_directory/>\n<job_duration>" +
           std::to_string(static_cast<long>(seconds)) + "</job_duration>\n</vbox_job>\n";
}

// The long supervised run: a task that lasts `task_seconds` of elapsed time and
// then ends by its job duration, sampled four times a second; velmara runs with
// `args`. False when it did not run as it should.
bool measure_wrapper(const OPTIONS& o, const std::vector<std::string>& args, WRAPPER_FIGURES& f) {
    SCRATCH s("wrapper");
    if (!s.ok()) return false;
    write_file(s.files() + "/vbox_job.xml", wrapper_task_job(o.task_seconds));
    write_file(s.files() + "/vm_image.vdi", IDLE_GUEST);
    CLIENT_SIM_CONFIG config = task_config(o, s, o.task_seconds * 1.5 + 120);
    config.wrapper_argv.insert(config.wrapper_argv.end(), args.begin(), args.end());
    // The checkpoint at 420 s of run time, not at the job's 600 s minimum plus an
    // offset drawn to spread the tasks of a host (up to ten minutes more): after
    // the first safety-net query (300 s after the start-up's last one), so that the
    // steady part shows its period.
    config.wrapper_argv.insert(config.wrapper_argv.end(), {"--first_checkpoint_after", "420"});

    std::string exe = std::filesystem::canonical(o.velmara).string();
    std::string slot = std::filesystem::absolute(s.slot()).string();
    std::atomic<bool> done(false);
    std::vector<SAMPLE> samples;
    double started = monotonic_now();
    std::thread sampler([&] {
        int pid = -1;
        while (!done) {
            if (pid < 0) pid = find_process(exe, slot);
            SAMPLE x;
            if (pid > 0 && sample_process(pid, x)) samples.push_back(x);
            std::this_thread::sleep_for(std::chrono::milliseconds(pid > 0 ? 250 : 5));
        }
    });
    std::string error;
    {
        CLIENT_SIM sim(config);
        bool ran = sim.run(error);
        done = true;
        sampler.join();
        if (!ran) {
            fprintf(stderr, "wrapper run: %s\n", error.c_str());
            return false;
        }
        const CLIENT_REPORT& r = sim.report();
        if (r.timed_out || !r.finished || r.final_status != 0) {
            fprintf(stderr, "wrapper run: the task did not finish normally\n%s", r.render().c_str());
            return false;
        }
    }
    if (samples.size() < 8) {
        fprintf(stderr, "wrapper run: too few samples of the wrapper (%zu)\n", samples.size());
        return false;
    }
    // The start-up (VirtualBox checks, VM creation, start) is over well before 30 s.
    const SAMPLE& last = samples.back();
    const SAMPLE* steady = &samples.front();
    for (const SAMPLE& x : samples) {
        if (x.t - started >= 30) {
            steady = &x;
            break;
        }
    }
    std::string record = whole_file(s.path("record.txt"));
    // The steady part: from the 30-second sample until velmara's ending begins (the
    // job's duration reached: its power-off), the VM running and nothing happening
    // but the one checkpoint.
    double steady_end = first_command_after(record, steady->wall, " poweroff");
    if (steady_end <= steady->wall) steady_end = last.wall;
    const SAMPLE* end = steady;
    for (const SAMPLE& x : samples) {
        if (x.wall < steady_end) end = &x;
    }
    const double span = end->t - steady->t;
    if (span <= 0) return false;
    f.sampled_s = last.t - started;
    f.cpu_s = last.own_cpu;
    f.startup_cpu_s = steady->main_sched + steady->other_sched;
    f.rate_ms_per_s = (end->own_cpu - steady->own_cpu) / span * 1e3;
    f.main_ms_per_s = (end->main_sched - steady->main_sched) / span * 1e3;
    f.other_ms_per_s = (end->other_sched - steady->other_sched) / span * 1e3;
    f.sched_ms_per_s = f.main_ms_per_s + f.other_ms_per_s;
    f.wakeups_per_s = (end->switches - steady->switches) / span;
    f.own_per_hour_s = f.startup_cpu_s + f.sched_ms_per_s * 3.6;
    f.hwm_kb = last.hwm_kb;
    f.rss_kb = last.rss_kb;

    count_steady_runs(record, steady->wall, steady_end, f);
    f.total_per_hour_s = f.sched_ms_per_s * 3.6 + f.charged_per_hour_s;
    f.ok = 1;
    return true;
}

double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `o.wrapper_runs` supervised tasks in each mode, all at the same time, each in a
// child process of its own; prints each run's figures and, per mode, the median,
// min and max of each.
int measure_wrappers(const OPTIONS& o) {
    const struct {
        const char* name;
        std::vector<std::string> args;
    } modes[] = {{"schedule", {}}, {"every_second", {"--poll-every-second"}}};
    struct RUNNING {
        int mode;
        pid_t pid;
        int fd;
    };
    std::vector<RUNNING> running;
    fflush(stdout);
    fflush(stderr);
    for (int i = 0; i < o.wrapper_runs; i++) {
        for (int m = 0; m < 2; m++) {
            int fds[2];
            if (pipe(fds) != 0) return 1;
            pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                close(fds[0]);
                WRAPPER_FIGURES f;
                measure_wrapper(o, modes[m].args, f);
                ssize_t ignored = write(fds[1], &f, sizeof(f));
                (void)ignored;
                _exit(0);
            }
            close(fds[1]);
            running.push_back({m, pid, fds[0]});
        }
    }
    std::vector<WRAPPER_FIGURES> got[2];
    int status = 0;
    for (const RUNNING& r : running) {
        WRAPPER_FIGURES f;
        if (read(r.fd, &f, sizeof(f)) == static_cast<ssize_t>(sizeof(f)) && f.ok) {
            got[r.mode].push_back(f);
        } else {
            status = 1;
        }
        close(r.fd);
        waitpid(r.pid, nullptr, 0);
    }
    for (int m = 0; m < 2; m++) {
        const std::vector<WRAPPER_FIGURES>& v = got[m];
        if (v.empty()) return 1;
        printf("velmara (%s), %zu supervised tasks of %.0f s side by side:\n", modes[m].name, v.size(),
               o.task_seconds);
        for (const WRAPPER_FIGURES& f : v) {
            printf("  own %.3f s/h (start-up %.3f s; %.3f ms/s: main %.3f, timer %.3f; stat %.3f), %.1f wake-ups/s, "
                   "%.0f runs/h (%.0f steady in %.0f s + %.0f of the checkpoint), charged %.2f s/h, total %.2f s/h\n",
                   f.own_per_hour_s, f.startup_cpu_s, f.sched_ms_per_s, f.main_ms_per_s, f.other_ms_per_s,
                   f.rate_ms_per_s, f.wakeups_per_s, f.runs_per_hour, f.steady_runs, f.steady_s, f.checkpoint_runs,
                   f.charged_per_hour_s, f.total_per_hour_s);
        }
        printf("CHECKPOINT mode=%s %s\n", modes[m].name, v[0].checkpoint_commands);
        std::string line = std::string("RESULT wrapper mode=") + modes[m].name + " n=" + std::to_string(v.size()) +
                           " task_s=" + std::to_string(static_cast<long>(o.task_seconds));
        const struct {
            const char* key;
            double WRAPPER_FIGURES::*field;
        } keys[] = {
            {"own_per_hour_s", &WRAPPER_FIGURES::own_per_hour_s},
            {"startup_cpu_s", &WRAPPER_FIGURES::startup_cpu_s},
            {"sched_ms_per_s", &WRAPPER_FIGURES::sched_ms_per_s},
            {"stat_ms_per_s", &WRAPPER_FIGURES::rate_ms_per_s},
            {"main_ms_per_s", &WRAPPER_FIGURES::main_ms_per_s},
            {"other_ms_per_s", &WRAPPER_FIGURES::other_ms_per_s},
            {"wakeups_per_s", &WRAPPER_FIGURES::wakeups_per_s},
            {"runs_per_hour", &WRAPPER_FIGURES::runs_per_hour},
            {"steady_runs", &WRAPPER_FIGURES::steady_runs},
            {"steady_s", &WRAPPER_FIGURES::steady_s},
            {"checkpoint_runs", &WRAPPER_FIGURES::checkpoint_runs},
            {"showvminfo_per_hour", &WRAPPER_FIGURES::showvminfo_per_hour},
            {"other_per_hour", &WRAPPER_FIGURES::other_per_hour},
            {"charged_per_hour_s", &WRAPPER_FIGURES::charged_per_hour_s},
            {"total_per_hour_s", &WRAPPER_FIGURES::total_per_hour_s},
            {"hwm_kb", &WRAPPER_FIGURES::hwm_kb},
            {"rss_kb", &WRAPPER_FIGURES::rss_kb},
        };
        for (const auto& k : keys) {
            std::vector<double> values;
            for (const WRAPPER_FIGURES& f : v) values.push_back(f.*(k.field));
            char kv[160];
            snprintf(kv, sizeof(kv), " %s=%.4g %s_min=%.4g %s_max=%.4g", k.key, median_of(values), k.key,
                     *std::min_element(values.begin(), values.end()), k.key,
                     *std::max_element(values.begin(), values.end()));
            line += kv;
        }
        printf("%s\n", line.c_str());
    }
    return status;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    double pos = p * (v.size() - 1);
    size_t i = static_cast<size_t>(pos);
    if (i + 1 >= v.size()) return v.back();
    return v[i] + (pos - i) * (v[i + 1] - v[i]);
}

// Wall-clock times of the recorded commands that hold `part`.
std::vector<double> command_times(const std::string& record, const std::string& part) {
    std::vector<double> times;
    std::istringstream in(record);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < part.size() || line.compare(line.size() - part.size(), part.size(), part) != 0) continue;
        times.push_back(strtod(line.c_str(), nullptr));
    }
    return times;
}

// For each request, the delay to the first command at or after it.
std::vector<double> delays(const std::vector<double>& requests, const std::vector<double>& commands) {
    std::vector<double> out;
    for (double r : requests) {
        auto it = std::lower_bound(commands.begin(), commands.end(), r);
        if (it != commands.end()) out.push_back(*it - r);
    }
    return out;
}

// The latency run: once the VM runs, `suspend_cycles` suspend and resume messages
// at irregular intervals that spread them evenly over every point of the
// wrapper's one-second schedule, then an abort that removes the VM.
int measure_suspend(const OPTIONS& o, const char* mode, const std::vector<std::string>& args) {
    SCRATCH s("suspend");
    if (!s.ok()) return 1;
    write_file(s.files() + "/vbox_job.xml",
               "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
               "<enable_shared_directory/>\n</vbox_job>\n");
    write_file(s.files() + "/vm_image.vdi", IDLE_GUEST);
    std::string script = "after-log \"Reporting VM Process ID\" +2 suspend\n";
    // A message's delay depends on where it falls against velmara's own
    // schedule (its pass, the runtime's looks at the mailboxes). Gaps drawn at
    // random leave a score of messages bunched at a few points of that schedule,
    // and the median then hangs on where the first one fell, which the start-up's
    // length decides. So the point within the second of each message is chosen
    // instead, from the golden-ratio sequence, which spreads any number of points
    // evenly over the second and over each of its fractions; the resumes' points
    // are the suspends' moved by half a second. Each gap (1.2 to 2.2 s) reaches
    // the next point. The stand-in fires each line up to one of its 10 ms steps
    // late, which moves the later points a little; that is not corrected.
    const double golden = (std::sqrt(5.0) - 1) / 2;
    double at = 0;   // the first suspend's point, seconds into its second
    for (int i = 0; i < o.suspend_cycles; i++) {
        for (const char* action : {"suspend", "resume"}) {
            if (i == 0 && action[0] == 's') continue;   // the first suspend is above
            double want = std::fmod(i * golden + (action[0] == 's' ? 0 : 0.5), 1.0);
            double gap = 1.2 + std::fmod(want - std::fmod(at + 1.2, 1.0) + 2.0, 1.0);
            at += gap;
            char line[64];
            snprintf(line, sizeof(line), "then %.3f %s\n", gap, action);
            script += line;
        }
    }
    script += "then 2 abort\n";
    double timeout = 60 + o.suspend_cycles * 5.0;
    CLIENT_SIM_CONFIG config = task_config(o, s, timeout);
    config.wrapper_argv.insert(config.wrapper_argv.end(), args.begin(), args.end());
    std::string error;
    if (!config.script.parse(script, error)) {
        fprintf(stderr, "suspend run: script: %s\n", error.c_str());
        return 1;
    }
    std::vector<double> suspends, resumes;
    {
        CLIENT_SIM sim(config);
        if (!sim.run(error)) {
            fprintf(stderr, "suspend run: %s\n", error.c_str());
            return 1;
        }
        const CLIENT_REPORT& r = sim.report();
        if (r.timed_out) {
            fprintf(stderr, "suspend run: timed out\n%s", r.render().c_str());
            return 1;
        }
        for (const CLIENT_EVENT& e : r.events) {
            if (e.kind != "control") continue;
            if (e.text == "<suspend/>") suspends.push_back(e.wall);
            if (e.text == "<resume/>") resumes.push_back(e.wall);
        }
    }
    std::string record = whole_file(s.path("record.txt"));
    if (getenv("WRAPPER_RUN_DEBUG")) {   // everything the delays were taken from
        for (double t : suspends) printf("suspend %.3f\n", t);
        for (double t : resumes) printf("resume %.3f\n", t);
        printf("%s", record.c_str());
        printf("%s", whole_file(s.slot() + "/stderr.txt").c_str());
    }
    std::vector<double> pause_delays = delays(suspends, command_times(record, " pause"));
    std::vector<double> resume_delays = delays(resumes, command_times(record, " resume"));
    if (pause_delays.size() != suspends.size() || suspends.empty()) {
        fprintf(stderr, "suspend run: %zu suspend messages but %zu pauses matched\n", suspends.size(),
                pause_delays.size());
        return 1;
    }
    auto ms = [](double s) { return s * 1e3; };
    printf("delay from the client's suspend message to \"controlvm pause\" (%s), %zu suspends:\n", mode,
           pause_delays.size());
    printf("  median %.0f ms, 90th percentile %.0f ms, min %.0f ms, max %.0f ms\n",
           ms(percentile(pause_delays, 0.5)), ms(percentile(pause_delays, 0.9)),
           ms(percentile(pause_delays, 0.0)), ms(percentile(pause_delays, 1.0)));
    if (!resume_delays.empty()) {
        printf("  (resume message to \"controlvm resume\": median %.0f ms, max %.0f ms)\n",
               ms(percentile(resume_delays, 0.5)), ms(percentile(resume_delays, 1.0)));
    }
    printf("RESULT suspend mode=%s n=%zu median_ms=%.1f p90_ms=%.1f min_ms=%.1f max_ms=%.1f resume_median_ms=%.1f "
           "resume_max_ms=%.1f resume_p90_ms=%.1f\n",
           mode, pause_delays.size(), ms(percentile(pause_delays, 0.5)), ms(percentile(pause_delays, 0.9)),
           ms(percentile(pause_delays, 0.0)), ms(percentile(pause_delays, 1.0)),
           resume_delays.empty() ? 0 : ms(percentile(resume_delays, 0.5)),
           resume_delays.empty() ? 0 : ms(percentile(resume_delays, 1.0)),
           resume_delays.empty() ? 0 : ms(percentile(resume_delays, 0.9)));
    return 0;
}

// ---- Reactions: from an event to velmara's answer ----

// The endings a reaction task closes with, one per task.
enum ENDING { QUIT, ABORT, VM_END, COMPLETION, TEMP_EXIT, ENDINGS };
const char* const ENDING_NAMES[ENDINGS] = {"quit", "abort", "vm_end", "completion", "temp_exit"};

struct REACTIONS {
    std::vector<double> ending[ENDINGS];
    std::vector<double> trickle;   // a trickle file written -> velmara has taken it
    std::vector<double> logged;    // another program paused the VM -> velmara asks its state
};

double wall_now() { return dtime(); }

// Sleeps until `moment` on the monotonic clock.
void sleep_until(double moment) {
    double left = moment - monotonic_now();
    if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

// Waits (bounded) until `done` holds, looking every 5 ms; the wall time then, or 0.
template <typename F>
double wall_when(F done, double bound_seconds) {
    double until = monotonic_now() + bound_seconds;
    while (monotonic_now() < until) {
        if (done()) return wall_now();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// The VM's name, from the record's startvm line.
std::string started_vm_name(const std::string& record) {
    size_t at = record.find(" startvm ");
    if (at == std::string::npos) return "";
    at += 9;
    size_t end = record.find_first_of(" \n", at);
    return record.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// True while the process `pid` has a child, reaped or not, in any of its threads.
// For velmara: one of its VBoxManage runs is going on (the VM process is not its
// child: startvm's run leaves it in a session of its own and ends).
bool has_children(int pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (!d) return false;
    bool found = false;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (whole_file(tasks + "/" + e->d_name + "/children").find_first_of("0123456789") != std::string::npos) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// Kills the VM's processes at a moment when none of velmara's commands is going
// on, waiting for one to end (at most `bound_seconds`, the time in `waited`), and
// returns the wall time taken just before the look that found none. A state query
// that began before the kill but reads the state after it sees the end, and then
// the record (which holds when each run began) has no command of velmara's after
// the kill: the answer could not be told. Placed so, the kill is answered by a
// command that velmara began after it: the query its watch of the VM process makes.
double kill_vm_between_commands(const std::string& slot, int wrapper_pid, double bound_seconds, double& waited) {
    const double start = monotonic_now(), until = start + bound_seconds;
    double t0 = wall_now();
    while (wrapper_pid > 0 && has_children(wrapper_pid) && monotonic_now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        t0 = wall_now();
    }
    waited = monotonic_now() - start;
    kill_vm_processes(vm_pids_in_slot(slot));
    return t0;
}

// One reaction task with velmara's `args`: once the VM runs (from `phase` of a
// second on, so that the events fall at every point of velmara's pass), three
// trickle files one after another, then a pause of the VM by another program
// (VBoxManage run from outside, which VirtualBox logs; velmara asks the VM's
// state once it read that, and leaves such a pause to its program), then the
// task's `ending`: the client's quit or abort, the VM's processes killed (between
// two of velmara's commands), or the guest's completion or temporary-exit file.
int reaction_task(const OPTIONS& o, const std::vector<std::string>& args, ENDING ending, double phase,
                  REACTIONS& out) {
    SCRATCH s("reaction");
    if (!s.ok()) return 1;
    write_file(s.files() + "/vbox_job.xml",
               "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
               "<enable_shared_directory/>\n<completion_trigger_file>done.txt</completion_trigger_file>\n"
               "<temporary_exit_trigger_file>stop.txt</temporary_exit_trigger_file>\n"
               "<trickle_trigger_file>result.xml</trickle_trigger_file>\n</vbox_job>\n");
    write_file(s.files() + "/vm_image.vdi", IDLE_GUEST);
    CLIENT_SIM_CONFIG config = task_config(o, s, 90);
    config.wrapper_argv.insert(config.wrapper_argv.end(), args.begin(), args.end());
    const double ending_at = 14 + phase;   // seconds after the VM process is reported
    std::string error;
    if (ending == QUIT || ending == ABORT) {
        char line[96];
        snprintf(line, sizeof(line), "after-log \"Reporting VM Process ID\" +%.3f %s\n", ending_at,
                 ending == QUIT ? "quit" : "abort");
        if (!config.script.parse(line, error)) return 1;
    }
    const std::string shared = s.slot() + "/shared/";
    const std::string log = s.slot() + "/stderr.txt";
    std::atomic<bool> over(false);
    double trickle_t0[3] = {0, 0, 0}, trickle_gone[3] = {0, 0, 0};
    double pause_t0 = 0, ending_t0 = 0, kill_waited = 0;
    std::thread events([&] {
        auto vm_up = [&] { return over || whole_file(log).find("Reporting VM Process ID") != std::string::npos; };
        if (!wall_when(vm_up, 60) || over) return;
        const double up = monotonic_now();
        int wrapper = -1;   // velmara's process, whose commands the kill waits out
        if (ending == VM_END) {
            wrapper = find_process(std::filesystem::canonical(o.velmara).string(),
                                   std::filesystem::absolute(s.slot()).string());
            if (wrapper <= 0) fprintf(stderr, "reaction run: velmara's process not found\n");
        }
        for (int i = 0; i < 3 && !over; i++) {
            sleep_until(up + phase + 2 + 1.5 * i);
            write_file(shared + "result.xml.part", "<r>1</r>\n");
            trickle_t0[i] = wall_now();
            rename((shared + "result.xml.part").c_str(), (shared + "result.xml").c_str());
            trickle_gone[i] = wall_when([&] { return over || !exists(shared + "result.xml"); }, 5);
        }
        sleep_until(up + phase + 8);
        std::string record = whole_file(s.path("record.txt"));
        CHILD_PROCESS pause_run;
        SPAWN_OPTIONS so;
        so.env = config.env;
        if (pause_run.spawn({o.sim_bin + "/VBoxManage", "-q", "controlvm", started_vm_name(record), "pause"}, so) == 0 &&
            pause_run.wait_for(20)) {
            pause_t0 = wall_now();
        }
        sleep_until(up + ending_at);
        if (over) return;
        if (ending == VM_END) {
            ending_t0 = kill_vm_between_commands(s.slot(), wrapper, 5, kill_waited);
        } else if (ending == COMPLETION || ending == TEMP_EXIT) {
            const std::string name = ending == COMPLETION ? "done.txt" : "stop.txt";
            write_file(shared + name + ".part", ending == COMPLETION ? "0\n0\n" : "60\n");
            ending_t0 = wall_now();
            rename((shared + name + ".part").c_str(), (shared + name).c_str());
        }
    });
    bool ran;
    {
        CLIENT_SIM sim(config);
        ran = sim.run(error);
        over = true;
        events.join();
        if (!ran) {
            fprintf(stderr, "reaction run: %s\n", error.c_str());
            return 1;
        }
        const CLIENT_REPORT& r = sim.report();
        if (r.timed_out) {
            fprintf(stderr, "reaction run (%s): timed out\n%s", ENDING_NAMES[ending], r.render().c_str());
            return 1;
        }
        for (const CLIENT_EVENT& e : r.events) {
            if (e.kind == "control" && (e.text == "<quit/>" || e.text == "<abort/>")) ending_t0 = e.wall;
        }
    }
    std::string record = whole_file(s.path("record.txt"));
    // Everything the delays were taken from; flushed, as this runs in a child
    // process that ends with _exit.
    const std::string evidence = std::string("ending ") + ENDING_NAMES[ending] + " at " + std::to_string(ending_t0) +
                                 " (the kill waited " + std::to_string(kill_waited * 1e3) +
                                 " ms for velmara's command to end), pause at " + std::to_string(pause_t0) + "\n" +
                                 record + whole_file(s.slot() + "/stderr.txt");
    if (getenv("WRAPPER_RUN_DEBUG")) {
        fputs(evidence.c_str(), stdout);
        fflush(stdout);
    }
    for (int i = 0; i < 3; i++) {
        if (trickle_t0[i] > 0 && trickle_gone[i] > 0) out.trickle.push_back(trickle_gone[i] - trickle_t0[i]);
    }
    if (pause_t0 > 0) {
        double seen = first_command_after(record, pause_t0, " showvminfo ");
        if (seen > 0) out.logged.push_back(seen - pause_t0);
    }
    // velmara's answer to the ending: its first command after it other than a
    // state query (the power-off, or for a temporary exit the snapshot); for the
    // VM process's end, the state query it makes when it sees it (a VM stopped
    // from outside is kept for a later start: nothing is powered off).
    double answered = 0;
    if (ending_t0 > 0) {
        answered = ending == VM_END ? first_command_after(record, ending_t0, " -q ")
                                    : first_command_after(record, ending_t0, " -q ", " showvminfo ");
    }
    if (answered > 0) {
        out.ending[ending].push_back(answered - ending_t0);
    } else {
        // Its files go with the scratch folder: what it saw is kept here.
        fprintf(stderr, "reaction run (%s): no answer found\n%s", ENDING_NAMES[ending], evidence.c_str());
        return 1;
    }
    return 0;
}

void print_delays(const char* mode, const char* name, const std::vector<double>& v) {
    if (v.empty()) {
        printf("RESULT reaction mode=%s event=%s n=0\n", mode, name);
        return;
    }
    printf("  %-12s n=%2zu median %6.0f ms  90th percentile %6.0f ms  max %6.0f ms\n", name, v.size(),
           percentile(v, 0.5) * 1e3, percentile(v, 0.9) * 1e3, percentile(v, 1.0) * 1e3);
    printf("RESULT reaction mode=%s event=%s n=%zu median_ms=%.1f p90_ms=%.1f max_ms=%.1f\n", mode, name,
           v.size(), percentile(v, 0.5) * 1e3, percentile(v, 0.9) * 1e3, percentile(v, 1.0) * 1e3);
}

// The endings in turn: a crash and a completion file three times as often as the
// others, so that their distributions have as many samples as the suspend's.
const ENDING ENDING_TURNS[] = {VM_END, COMPLETION, QUIT, VM_END, COMPLETION, ABORT, VM_END, COMPLETION, TEMP_EXIT};

// One reaction task in a child process of its own; its delays come back as text
// lines through `fd` ("ending N SECONDS", "trickle SECONDS", "logged SECONDS").
pid_t start_reaction_child(const OPTIONS& o, const std::vector<std::string>& args, ENDING ending, double phase,
                           int& fd) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fds[0]);
        REACTIONS r;
        int status = reaction_task(o, args, ending, phase, r);
        std::string text;
        char line[64];
        for (int e = 0; e < ENDINGS; e++) {
            for (double d : r.ending[e]) {
                snprintf(line, sizeof(line), "ending %d %.6f\n", e, d);
                text += line;
            }
        }
        for (double d : r.trickle) {
            snprintf(line, sizeof(line), "trickle %.6f\n", d);
            text += line;
        }
        for (double d : r.logged) {
            snprintf(line, sizeof(line), "logged %.6f\n", d);
            text += line;
        }
        ssize_t ignored = write(fds[1], text.data(), text.size());
        (void)ignored;
        _exit(status);
    }
    close(fds[1]);
    fd = fds[0];
    return pid;
}

// Reads a finished child's delays into `r`.
void read_reaction_child(int fd, REACTIONS& r) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    std::istringstream in(text);
    std::string kind;
    while (in >> kind) {
        int e = 0;
        double d = 0;
        if (kind == "ending" && in >> e >> d && e >= 0 && e < ENDINGS) r.ending[e].push_back(d);
        if (kind == "trickle" && in >> d) r.trickle.push_back(d);
        if (kind == "logged" && in >> d) r.logged.push_back(d);
    }
}

// `reaction_runs` reaction tasks in each mode, the endings taken in turn, up to
// `parallel` tasks (of both modes) at the same time.
int measure_reactions(const OPTIONS& o) {
    const struct {
        const char* name;
        std::vector<std::string> args;
    } modes[] = {{"schedule", {}}, {"every_second", {"--poll-every-second"}}};
    const double golden = (std::sqrt(5.0) - 1) / 2;
    const int turns = static_cast<int>(sizeof(ENDING_TURNS) / sizeof(ENDING_TURNS[0]));
    struct RUNNING {
        int mode;
        int fd;
    };
    std::map<pid_t, RUNNING> running;
    REACTIONS r[2];
    int status = 0;
    auto reap_one = [&] {
        int wstatus = 0;
        pid_t pid = waitpid(-1, &wstatus, 0);
        auto it = running.find(pid);
        if (it == running.end()) return;
        read_reaction_child(it->second.fd, r[it->second.mode]);
        if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) status = 1;
        running.erase(it);
    };
    for (int i = 0; i < o.reaction_runs; i++) {
        for (int m = 0; m < 2; m++) {
            while (static_cast<int>(running.size()) >= std::max(1, o.parallel)) reap_one();
            int fd = -1;
            const ENDING ending = o.only_ending >= 0 ? static_cast<ENDING>(o.only_ending) : ENDING_TURNS[i % turns];
            pid_t pid = start_reaction_child(o, modes[m].args, ending, std::fmod(i * golden, 1.0), fd);
            if (pid < 0) return 1;
            running[pid] = {m, fd};
        }
    }
    while (!running.empty()) reap_one();
    for (int m = 0; m < 2; m++) {
        printf("reactions, %s (%d tasks, up to %d at a time):\n", modes[m].name, o.reaction_runs, o.parallel);
        for (int e = 0; e < ENDINGS; e++) print_delays(modes[m].name, ENDING_NAMES[e], r[m].ending[e]);
        print_delays(modes[m].name, "trickle", r[m].trickle);
        print_delays(modes[m].name, "logged", r[m].logged);
    }
    return status;
}

// ---- The floor: the wrapper's fixed work, part by part ----

void on_alarm(int) {}

// Ten SIGALRMs a second on this thread, as the runtime's interval timer sends them,
// with the thread napping until the next one as the supervision loop does.
void arm_interval_timer() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_alarm;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval v = {{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &v, nullptr);
}

// A second thread that wakes ten times a second, as the runtime's timer thread.
void start_ticking_thread() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    std::thread([] {
        for (;;) gavra_sleep(0.1);
    }).detach();
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
}

enum FLOOR_PART { SIGNALS = 1, TICKS = 2, POLLS = 4 };

// Runs the parts for `seconds` in this (forked) process and returns its own CPU
// seconds: every thread, not the VBoxManage runs it reaped.
double run_floor_part(int parts, double seconds) {
    if (parts & TICKS) start_ticking_thread();
    if (parts & SIGNALS) arm_interval_timer();
    struct rusage r0;
    getrusage(RUSAGE_SELF, &r0);
    const double end = monotonic_now() + seconds;
    double next_poll = monotonic_now();
    while (monotonic_now() < end) {
        if ((parts & POLLS) && monotonic_now() >= next_poll) {
            std::string command = "showvminfo \"floor_vm\" --machinereadable", output;
            vbm_popen(command, output, "poll", false, false, 45, false);
            next_poll += 1.0;
        }
        double wake = (parts & POLLS) ? std::min(next_poll, end) : end;
        double left = wake - monotonic_now();
        if (left <= 0) continue;
        if ((parts & SIGNALS) && left > 0.25) left = 0.25;   // a nap, cut short by a signal
        if (left > 0.9) left = 0.9;
        struct timespec ts = {0, static_cast<long>(left * 1e9)};   // under a second
        nanosleep(&ts, nullptr);
    }
    struct rusage r1;
    getrusage(RUSAGE_SELF, &r1);
    auto secs = [](const struct timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return secs(r1.ru_utime) - secs(r0.ru_utime) + secs(r1.ru_stime) - secs(r0.ru_stime);
}

int measure_floor(const OPTIONS& o) {
    SCRATCH s("floor");
    if (!s.ok()) return 1;
    const char* path = getenv("PATH");
    setenv("PATH", (o.sim_bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    setenv("VBOX_USER_HOME", s.path("vbox_home").c_str(), 1);
    unsetenv("VBOXSIM_RECORD");
    unsetenv("VBOXSIM_FAULTS");
    if (chdir(s.path("").c_str()) != 0) return 1;
    std::string command = "createvm --name \"floor_vm\" --basefolder \"" + s.path("") + "\" --register";
    std::string output;
    if (vbm_popen(command, output, "create", true, false, 45, false) != 0) {
        fprintf(stderr, "floor: could not create the machine\n%s\n", output.c_str());
        return 1;
    }
    const struct {
        const char* name;
        const char* what;
        int parts;
    } cases[] = {
        {"signals", "interval-timer signals, 10 a second, the loop napping", SIGNALS},
        {"ticks", "a second thread waking 10 times a second", TICKS},
        {"polls", "one VBoxManage state poll a second (runner)", POLLS},
        {"all", "all three together", SIGNALS | TICKS | POLLS},
    };
    // The four run at the same time, each in a process of its own.
    struct RUNNING {
        pid_t pid;
        int fd;
    };
    std::vector<RUNNING> running;
    fflush(stdout);
    fflush(stderr);
    for (const auto& c : cases) {
        int fds[2];
        if (pipe(fds) != 0) return 1;
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(fds[0]);
            double cpu = run_floor_part(c.parts, o.floor_seconds);
            ssize_t ignored = write(fds[1], &cpu, sizeof(cpu));
            (void)ignored;
            _exit(0);
        }
        close(fds[1]);
        running.push_back({pid, fds[0]});
    }
    std::vector<double> cpu(running.size(), -1);
    for (size_t i = 0; i < running.size(); i++) {
        double v;
        if (read(running[i].fd, &v, sizeof(v)) == static_cast<ssize_t>(sizeof(v))) cpu[i] = v;
        close(running[i].fd);
        waitpid(running[i].pid, nullptr, 0);
    }
    command = "unregistervm \"floor_vm\" --delete";
    vbm_popen(command, output, "delete", false, false, 45, false);
    if (chdir("/") != 0) return 1;
    printf("the floor on this machine, each part alone for %.0f s (own CPU, not the VBoxManage runs):\n",
           o.floor_seconds);
    std::string line = "RESULT floor";
    for (size_t i = 0; i < running.size(); i++) {
        if (cpu[i] < 0) return 1;
        double rate = cpu[i] / o.floor_seconds;
        printf("  %-56s %6.3f ms per second = %6.3f s per hour\n", cases[i].what, rate * 1e3, rate * 3600);
        char kv[80];
        snprintf(kv, sizeof(kv), " %s_ms_per_s=%.4f", cases[i].name, rate * 1e3);
        line += kv;
    }
    printf("%s\n", line.c_str());
    return 0;
}

// The ending of that name ("crash" for the VM process's end), or -1.
int ending_named(const std::string& name) {
    if (name == "crash") return VM_END;
    for (int e = 0; e < ENDINGS; e++) {
        if (name == ENDING_NAMES[e]) return e;
    }
    return -1;
}

void usage() {
    fprintf(stderr,
            "usage: wrapper_run [--seconds S] [--cycles N] [--floor S] [--velmara PATH] [--sim-bin DIR]\n"
            "  --seconds S   length of the supervised task (default 600; 0 skips it)\n"
            "  --cycles N    suspend/resume pairs of the latency run (default 20; 0 skips it)\n"
            "  --floor S     length of the floor's parts, run side by side (default 60; 0 skips it)\n"
            "  --reactions N tasks per mode of the reaction run (default 10; 0 skips it)\n"
            "  --cpu-ms-per-run MS  CPU time each VBoxManage run of the stand-in burns (default 30)\n"
            "  --runs N      supervised tasks per mode, all side by side (default 5)\n"
            "  --parallel N  reaction tasks run at the same time (default 6)\n"
            "  --only-ending NAME  every reaction task ends the same way: quit, abort, crash (the VM\n"
            "                process's end), completion or temp_exit (default: all in turn)\n");
}

}  // namespace

int main(int argc, char** argv) {
    OPTIONS o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        std::string v = argv[++i];
        if (a == "--seconds") {
            o.task_seconds = atof(v.c_str());
        } else if (a == "--cycles") {
            o.suspend_cycles = atoi(v.c_str());
        } else if (a == "--floor") {
            o.floor_seconds = atof(v.c_str());
        } else if (a == "--cpu-ms-per-run") {
            o.cpu_ms_per_run = atof(v.c_str());
        } else if (a == "--runs") {
            o.wrapper_runs = atoi(v.c_str());
        } else if (a == "--parallel") {
            o.parallel = atoi(v.c_str());
        } else if (a == "--reactions") {
            o.reaction_runs = atoi(v.c_str());
        } else if (a == "--only-ending") {
            o.only_ending = ending_named(v);
            if (o.only_ending < 0) {
                usage();
                return 2;
            }
        } else if (a == "--velmara") {
            o.velmara = v;
        } else if (a == "--sim-bin") {
            o.sim_bin = v;
        } else {
            usage();
            return 2;
        }
    }
    int status = 0;
    // The floor first: its processes fork, and no thread of ours runs yet.
    if (o.floor_seconds > 0) status |= measure_floor(o);
    if (o.suspend_cycles > 0) {
        status |= measure_suspend(o, "schedule", {});
        status |= measure_suspend(o, "every_second", {"--poll-every-second"});
    }
    if (o.task_seconds > 0) status |= measure_wrappers(o);
    if (o.reaction_runs > 0) status |= measure_reactions(o);
    return status;
}
