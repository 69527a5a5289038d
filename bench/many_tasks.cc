// SPDX-License-Identifier: Apache-2.0
// Many tasks on one host: N tasks started at the same moment, each a client
// stand-in playing the client for one velmara in a slot of its own, all against
// one VirtualBox stand-in home. The job is networked (a web application forward
// and the remote desktop) and checkpoints every 20 s once its first checkpoint,
// which velmara puts off by an offset it draws, is due. Per round it counts the
// tasks that completed, the host ports that two tasks announced (a web or remote
// desktop address of one task that another task announced too), how often
// velmara found a port taken and chose again, and the lines of the VMs' logs in
// which VirtualBox could not bind a port; across the rounds velmara's own CPU
// time (its threads' schedstat) and VBoxManage runs, over the whole task and over
// its steady part (past the start-up, before the ending), the checkpoints' runs
// apart, and velmara's peak memory.
// With --storm every VBoxManage command of every task is refused with the session
// lock for a time window, and the report says how each task ended and the
// longest time without an answer that velmara logged. Prints a summary and
// RESULT lines.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "sim/client/client_sim.h"
#include "sim/client/wrapper_process.h"

namespace {

struct OPTIONS {
    int tasks = 16;
    int rounds = 1;
    double task_seconds = 120;      // each task's job duration
    double checkpoint_seconds = 20; // the client's period and the job's minimum interval
    double storm_seconds = 0;       // length of the session-lock storm (0: none)
    double storm_at = 60;           // its start, seconds after the round's start
    int restarts = 0;               // starts after a temporary exit the client allows
    bool keep = false;              // leave the round folders for a look
    std::string velmara = VELMARA_EXECUTABLE;
    std::string sim_bin = VELMARA_SIM_BIN;
};

// A guest that computes without end: the job's duration ends the task.
const char IDLE_GUEST[] = "#!/bin/sh\nwhile :; do sleep 5; done\n";

std::string job_text(const OPTIONS& o) {
    char text[1024];
    snprintf(text, sizeof(text),
             "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
             "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n<enable_remotedesktop/>\n"
             "<enable_shared_directory/>\n<minimum_checkpoint_interval>%.0f</minimum_checkpoint_interval>\n"
             "<job_duration>%.0f</job_duration>\n</vbox_job>\n",
             o.checkpoint_seconds, o.task_seconds);
    return text;
}

// One round's folder: the task's files, the shared VirtualBox home, the command
// record, the fault file and one slot per task. Removed with every VM process its
// slots' logs name, unless kept.
class ROUND_DIR {
  public:
    ROUND_DIR(int tasks, bool keep) : tasks_(tasks), keep_(keep) {
        char t[] = "/tmp/velmara-many-XXXXXX";
        if (mkdtemp(t)) dir_ = t;
        std::filesystem::create_directories(files());
    }
    ~ROUND_DIR() {
        if (dir_.empty()) return;
        for (int i = 0; i < tasks_; i++) kill_vm_processes(vm_pids_in_slot(slot(i)));
        if (keep_) {
            fprintf(stderr, "kept %s\n", dir_.c_str());
            return;
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    bool ok() const { return !dir_.empty(); }
    std::string files() const { return dir_ + "/task"; }
    std::string slot(int i) const { return dir_ + "/slots/" + std::to_string(i); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // The task's own record of its VBoxManage runs, each with its start's wall time.
    std::string record(int i) const { return dir_ + "/record." + std::to_string(i) + ".txt"; }

  private:
    int tasks_;
    bool keep_;
    std::string dir_;
};

// Seconds after which a velmara is past its start-up (checks, VM creation, start).
const double STARTUP_SECONDS = 30;

// One look at a velmara process: when, and its CPU time from its threads'
// schedstat (nanoseconds on a CPU, not the 10-ms clock ticks of /proc/<pid>/stat,
// which a task of a fraction of a second of CPU time cannot resolve).
struct LOOK {
    double t = 0;      // monotonic
    double wall = 0;   // seconds since the epoch, as the command record has them
    double cpu = 0;    // seconds, every thread that it ever had
};

// What the samples of one task's velmara processes add up to.
struct USAGE {
    double own_cpu = 0;        // schedstat, every process of the task
    double children_cpu = 0;   // the VBoxManage runs it reaped, in clock ticks
    long hwm_kb = 0;
    std::vector<LOOK> looks;   // of its first process, in time order
};

std::string link_target(const std::string& path) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Every velmara process of the round, by pid, with the slot it runs in; sampled
// twice a second until the round ends. A restarted task is a new pid.
class SAMPLER {
  public:
    SAMPLER(const std::string& exe, const std::map<std::string, int>& slots) : exe_(exe), slots_(slots) {}
    void start() {
        thread_ = std::thread([this] { loop(); });
    }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The sum over a task's processes, its largest peak memory, and the looks at
    // the first of them.
    USAGE task(int index) const {
        USAGE total;
        const SEEN* first = nullptr;
        for (const auto& kv : seen_) {
            const SEEN& p = kv.second;
            if (p.task != index || p.looks.empty()) continue;
            total.own_cpu += p.looks.back().cpu;
            total.children_cpu += p.last.children_cpu;
            total.hwm_kb = std::max(total.hwm_kb, p.last.hwm_kb);
            if (!first || p.looks.front().t < first->looks.front().t) first = &p;
        }
        if (first) total.looks = first->looks;
        return total;
    }

  private:
    struct SEEN {
        int task = -1;
        SAMPLE last;                     // memory and the reaped children's CPU
        std::map<int, double> threads;   // schedstat seconds, by thread id
        std::vector<LOOK> looks;
    };

    void loop() {
        while (!done_) {
            scan();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    void scan() {
        DIR* d = opendir("/proc");
        if (!d) return;
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            int pid = atoi(e->d_name);
            std::string base = std::string("/proc/") + e->d_name;
            auto known = seen_.find(pid);
            int index = -1;
            if (known != seen_.end()) {
                index = known->second.task;
            } else {
                if (link_target(base + "/exe") != exe_) continue;
                auto slot = slots_.find(link_target(base + "/cwd"));
                if (slot == slots_.end()) continue;
                index = slot->second;
            }
            SAMPLE s;
            if (!sample_process(pid, s)) continue;
            SEEN& p = seen_[pid];
            p.task = index;
            p.last = s;
            read_threads(base, p.threads);
            LOOK look;
            look.t = s.t;
            look.wall = s.wall;
            for (const auto& kv : p.threads) look.cpu += kv.second;
            p.looks.push_back(look);
        }
        closedir(d);
    }
    // Each thread's CPU time so far; a thread that ended keeps its last reading.
    static void read_threads(const std::string& base, std::map<int, double>& threads) {
        DIR* d = opendir((base + "/task").c_str());
        if (!d) return;
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            const std::string stat = whole_file(base + "/task/" + e->d_name + "/schedstat");
            if (stat.empty()) continue;   // it ended meanwhile
            threads[atoi(e->d_name)] = strtod(stat.c_str(), nullptr) / 1e9;
        }
        closedir(d);
    }

    std::string exe_;
    std::map<std::string, int> slots_;
    std::map<int, SEEN> seen_;   // by pid
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// One VBoxManage run of a task's record: its start's wall time and its words
// after "-q".
struct RUN {
    double t = 0;
    std::vector<std::string> words;
    bool is(const char* command, const char* operation = nullptr) const {
        if (words.empty() || words[0] != command) return false;
        return !operation || (words.size() > 2 && words[2] == operation);
    }
};

std::vector<RUN> recorded_runs(const std::string& record) {
    std::vector<RUN> runs;
    std::istringstream in(record);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(" -q ");
        if (at == std::string::npos) continue;
        RUN r;
        r.t = strtod(line.c_str(), nullptr);
        std::istringstream words(line.substr(at + 4));
        for (std::string w; words >> w;) r.words.push_back(w);
        runs.push_back(r);
    }
    return runs;
}

// Runs closer than this to the one before belong to the same burst.
const double BURST_GAP_SECONDS = 3;

// The steady part of a task: from STARTUP_SECONDS after velmara was first seen
// until its ending begins (the first power-off after that), the VM running; what
// velmara spent in it and the VBoxManage runs it made, the checkpoints' apart.
struct STEADY {
    bool ok = false;
    double seconds = 0;
    double cpu = 0;            // velmara's own, schedstat
    double startup_cpu = 0;    // before it
    int runs = 0, polls = 0;   // polls: the state queries (showvminfo)
    int checkpoints = 0;       // snapshots taken
    int checkpoint_runs = 0, checkpoint_polls = 0;
};

// A checkpoint's runs: the burst of runs, each less than BURST_GAP_SECONDS after
// the one before, that holds a snapshot taken (the pause and the state query
// before it, the snapshot, the resume, the older snapshot's listing and deletion,
// the state queries until the VM runs again). Marks them in `of_checkpoint`.
int mark_checkpoints(const std::vector<RUN>& runs, std::vector<bool>& of_checkpoint) {
    int checkpoints = 0;
    of_checkpoint.assign(runs.size(), false);
    for (size_t i = 0; i < runs.size(); i++) {
        if (!runs[i].is("snapshot", "take")) continue;
        checkpoints++;
        size_t first = i, last = i;
        while (first > 0 && runs[first].t - runs[first - 1].t < BURST_GAP_SECONDS) first--;
        while (last + 1 < runs.size() && runs[last + 1].t - runs[last].t < BURST_GAP_SECONDS) last++;
        for (size_t j = first; j <= last; j++) of_checkpoint[j] = true;
    }
    return checkpoints;
}

STEADY steady_part(const std::vector<LOOK>& looks, const std::vector<RUN>& all) {
    STEADY s;
    const LOOK* from = nullptr;
    for (const LOOK& l : looks) {
        if (l.t - looks.front().t >= STARTUP_SECONDS) {
            from = &l;
            break;
        }
    }
    if (!from) return s;
    double ending = looks.back().wall;
    for (const RUN& r : all) {
        if (r.t >= from->wall && r.is("controlvm", "poweroff")) {
            ending = r.t;
            break;
        }
    }
    const LOOK* to = from;
    for (const LOOK& l : looks) {
        if (l.wall < ending && l.t > to->t) to = &l;
    }
    s.seconds = to->t - from->t;
    if (s.seconds < 10) return s;
    s.ok = true;
    s.cpu = to->cpu - from->cpu;
    s.startup_cpu = from->cpu;
    std::vector<RUN> runs;   // the runs of [from, to), the same span as the CPU time's
    for (const RUN& r : all) {
        if (r.t >= from->wall && r.t < to->wall) runs.push_back(r);
    }
    std::vector<bool> of_checkpoint;
    s.checkpoints = mark_checkpoints(runs, of_checkpoint);
    for (size_t i = 0; i < runs.size(); i++) {
        const bool poll = runs[i].is("showvminfo");
        s.runs++;
        s.polls += poll;
        if (!of_checkpoint[i]) continue;
        s.checkpoint_runs++;
        s.checkpoint_polls += poll;
    }
    return s;
}

// Busy and total jiffies of the whole host, from /proc/stat.
void host_jiffies(double& busy, double& total) {
    std::istringstream in(whole_file("/proc/stat"));
    std::string cpu;
    double v[10] = {0};
    in >> cpu;
    for (double& x : v) in >> x;
    total = 0;
    for (double x : v) total += x;
    busy = total - v[3] - v[4];   // less idle and iowait
}

// The port at the end of "http://localhost:P" or "localhost:P"; 0 if none.
int port_of(const std::string& address) {
    size_t colon = address.rfind(':');
    return colon == std::string::npos ? 0 : atoi(address.c_str() + colon + 1);
}

struct TASK_RESULT {
    bool completed = false;
    int temporary_exits = 0;
    std::vector<int> temporary_exit_delays;
    bool timed_out = false;
    std::set<int> ports;   // every web and remote desktop port it announced
    double seconds = 0;    // from its first start to its end
    USAGE usage;
    int runs = 0, polls = 0;  // its VBoxManage runs, of them state queries (showvminfo)
    int checkpoints = 0;      // snapshots taken
    STEADY steady;
    int port_conflicts = 0;   // lines in its log: a port found taken, chosen again
    int bind_failures = 0;    // lines in its VM's log: VirtualBox could not bind a port
    double outage_seconds = 0;  // the longest time VirtualBox did not answer, as velmara logged it
    std::string failure;      // why it could not run at all
};

struct ROUND_RESULT {
    std::vector<TASK_RESULT> tasks;
    int duplicate_ports = 0;     // ports announced by two tasks or more
    int tasks_sharing = 0;       // tasks that announced such a port
    double host_cpu_busy = 0;    // CPUs busy on average during the round
    double wall_seconds = 0;
};

// The velmara log lines that say a port was found taken and chosen again, and
// that VirtualBox answers again after an outage (followed by its seconds).
const char PORT_CONFLICT_LINE[] = "choosing another";
const char OUTAGE_END_LINE[] = "VirtualBox answers again, after ";

// The largest number that follows `part` on a line of `text`.
double largest_after(const std::string& text, const std::string& part) {
    double largest = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        largest = std::max(largest, atof(text.c_str() + at + part.size()));
    }
    return largest;
}

TASK_RESULT run_task(const OPTIONS& o, const ROUND_DIR& dir, int index, double storm_end) {
    TASK_RESULT t;
    CLIENT_SIM_CONFIG c;
    c.slot_dir = dir.slot(index);
    c.files_dir = dir.files();
    c.wrapper_argv = {o.velmara};
    c.timeout_seconds = o.task_seconds * 2 + 300 + (storm_end > 0 ? o.storm_seconds + o.storm_at : 0);
    const char* path = getenv("PATH");
    c.env = {"PATH=" + o.sim_bin + ":" + (path ? path : "/usr/bin:/bin"),
             "VBOX_USER_HOME=" + dir.path("vbox_home"), "VBOXSIM_RECORD=" + dir.record(index), "VBOXSIM_RECORD_TIMES=1",
             "VBOXSIM_MAX_VM_SECONDS=" + std::to_string(static_cast<long>(c.timeout_seconds + 60))};
    if (storm_end > 0) c.env.push_back("VBOXSIM_FAULTS=" + dir.path("faults.txt"));
    snprintf(c.init_data.result_name, sizeof(c.init_data.result_name), "many_task_%d_0", index);
    snprintf(c.init_data.wu_name, sizeof(c.init_data.wu_name), "many_task_%d", index);
    c.init_data.slot = index;
    c.init_data.checkpoint_period = o.checkpoint_seconds;
    c.max_starts = 1 + o.restarts;
    c.restart_delay_max = 1;
    c.kill_vms_at_end = true;
    CLIENT_SIM sim(c);
    std::string error;
    if (!sim.run(error)) {
        t.failure = error;
        return t;
    }
    const CLIENT_REPORT& r = sim.report();
    t.completed = r.finished && r.final_status == 0;
    t.timed_out = r.timed_out;
    for (const RUN_OUTCOME& run : r.runs) {
        if (!run.temporary_exit) continue;
        t.temporary_exits++;
        t.temporary_exit_delays.push_back(run.temporary_exit_delay);
    }
    for (const std::string& a : r.web_graphics_urls) t.ports.insert(port_of(a));
    for (const std::string& a : r.remote_desktop_addrs) t.ports.insert(port_of(a));
    t.ports.erase(0);
    const CLIENT_EVENT* first = r.find("start");
    if (first && !r.events.empty()) t.seconds = r.events.back().t - first->t;
    const std::string log = whole_file(dir.slot(index) + "/stderr.txt");
    t.port_conflicts = count_lines(log, PORT_CONFLICT_LINE);
    t.outage_seconds = largest_after(log, OUTAGE_END_LINE);
    // The copy of the VM's log that velmara keeps in the slot.
    const std::string vm_log = whole_file(dir.slot(index) + "/VBox.log");
    t.bind_failures = count_lines(vm_log, "failed to set up redirection of") +
                      count_lines(vm_log, "can't bind to the port:");
    return t;
}

// A gate that lets every task's thread go at the same moment.
class START_GATE {
  public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

bool run_round(const OPTIONS& o, ROUND_RESULT& result) {
    ROUND_DIR dir(o.tasks, o.keep);
    if (!dir.ok()) return false;
    write_file(dir.files() + "/vbox_job.xml", job_text(o));
    write_file(dir.files() + "/vm_image.vdi", IDLE_GUEST);
    std::filesystem::create_directories(dir.path("vbox_home"));
    double storm_end = 0;
    if (o.storm_seconds > 0) {
        // Every command of every task refused with the session lock meanwhile.
        double from = wall_now() + o.storm_at;
        storm_end = from + o.storm_seconds;
        char line[256];
        snprintf(line, sizeof(line), "fail cmd=* code=0x80BB0007 from=%.3f until=%.3f\n", from, storm_end);
        write_file(dir.path("faults.txt"), line);
    }
    std::map<std::string, int> slots;
    for (int i = 0; i < o.tasks; i++) {
        std::filesystem::create_directories(dir.slot(i));
        slots[std::filesystem::canonical(dir.slot(i)).string()] = i;
    }
    SAMPLER sampler(std::filesystem::canonical(o.velmara).string(), slots);
    result.tasks.assign(static_cast<size_t>(o.tasks), TASK_RESULT());
    START_GATE gate;
    std::vector<std::thread> threads;
    for (int i = 0; i < o.tasks; i++) {
        threads.emplace_back([&, i] {
            gate.wait();
            result.tasks[static_cast<size_t>(i)] = run_task(o, dir, i, storm_end);
        });
    }
    double busy0, total0, busy1, total1;
    host_jiffies(busy0, total0);
    double started = monotonic_now();
    sampler.start();
    gate.open();
    for (std::thread& t : threads) t.join();
    sampler.stop();
    result.wall_seconds = monotonic_now() - started;
    host_jiffies(busy1, total1);
    if (total1 > total0) {
        result.host_cpu_busy = (busy1 - busy0) / (total1 - total0) * std::thread::hardware_concurrency();
    }
    for (int i = 0; i < o.tasks; i++) {
        TASK_RESULT& t = result.tasks[static_cast<size_t>(i)];
        t.usage = sampler.task(i);
        const std::vector<RUN> runs = recorded_runs(whole_file(dir.record(i)));
        t.runs = static_cast<int>(runs.size());
        for (const RUN& r : runs) {
            t.polls += r.is("showvminfo");
            t.checkpoints += r.is("snapshot", "take");
        }
        t.steady = steady_part(t.usage.looks, runs);
    }

    std::map<int, int> holders;   // port: tasks that announced it
    for (const TASK_RESULT& t : result.tasks) {
        for (int p : t.ports) holders[p]++;
    }
    for (const auto& kv : holders) {
        if (kv.second > 1) result.duplicate_ports++;
    }
    for (const TASK_RESULT& t : result.tasks) {
        for (int p : t.ports) {
            if (holders[p] > 1) {
                result.tasks_sharing++;
                break;
            }
        }
    }
    return true;
}

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}

double max_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// What the tasks cost, over the whole task and over its steady part.
struct COSTS {
    // Whole task: from the client's first start of velmara to the task's end.
    double task_hours = 0;
    int runs = 0, polls = 0, checkpoints_whole = 0, checkpointing_whole = 0;
    std::vector<double> cpu, children, hwm;
    // Steady part (the tasks that had one).
    int steady_tasks = 0, checkpointing_tasks = 0;   // the latter: with a checkpoint in it
    double steady_hours = 0;
    int steady_runs = 0, steady_polls = 0, checkpoints = 0, checkpoint_runs = 0, checkpoint_polls = 0;
    std::vector<double> steady_cpu_per_hour, startup_cpu, steady_seconds;

    void add(const TASK_RESULT& t) {
        task_hours += t.seconds / 3600;
        runs += t.runs;
        polls += t.polls;
        checkpoints_whole += t.checkpoints;
        checkpointing_whole += t.checkpoints > 0;
        cpu.push_back(t.usage.own_cpu);
        children.push_back(t.usage.children_cpu);
        hwm.push_back(t.usage.hwm_kb / 1024.0);
        const STEADY& s = t.steady;
        if (!s.ok) return;
        steady_tasks++;
        steady_hours += s.seconds / 3600;
        steady_runs += s.runs;
        steady_polls += s.polls;
        checkpoints += s.checkpoints;
        checkpointing_tasks += s.checkpoints > 0;
        checkpoint_runs += s.checkpoint_runs;
        checkpoint_polls += s.checkpoint_polls;
        steady_cpu_per_hour.push_back(s.cpu / s.seconds * 3600);
        startup_cpu.push_back(s.startup_cpu);
        steady_seconds.push_back(s.seconds);
    }
    static double per(double count, double hours) { return hours > 0 ? count / hours : 0; }
    double cpu_per_task_hour() const {
        double sum = 0;
        for (double x : cpu) sum += x;
        return per(sum, task_hours);
    }
    double per_checkpoint(int count) const { return checkpoints > 0 ? static_cast<double>(count) / checkpoints : 0; }

    void print() const {
        printf("  whole task (start-up, supervision, ending; %.0f s on average):\n",
               cpu.empty() ? 0 : task_hours * 3600 / static_cast<double>(cpu.size()));
        printf("    velmara's own CPU per task (schedstat): mean %.3f s, max %.3f s; %.2f s per task-hour\n",
               mean(cpu), max_of(cpu), cpu_per_task_hour());
        printf("    CPU of the VBoxManage runs per task (clock ticks): mean %.3f s\n", mean(children));
        printf("    VBoxManage runs per task-hour: %.0f (state queries %.0f)\n", per(runs, task_hours),
               per(polls, task_hours));
        printf("    checkpoints: %d, in %d of %zu tasks\n", checkpoints_whole, checkpointing_whole, cpu.size());
        if (steady_tasks == 0) {
            printf("  steady part: none long enough\n");
            return;
        }
        printf("  steady part (%.0f s after velmara's start to its power-off; %.1f s on average, %d task%s):\n",
               STARTUP_SECONDS, mean(steady_seconds), steady_tasks, steady_tasks == 1 ? "" : "s");
        printf("    velmara's own CPU per hour of it (schedstat): mean %.3f s, max %.3f s; before it: mean %.3f s\n",
               mean(steady_cpu_per_hour), max_of(steady_cpu_per_hour), mean(startup_cpu));
        printf("    VBoxManage runs per hour of it: %.0f (state queries %.0f)\n", per(steady_runs, steady_hours),
               per(steady_polls, steady_hours));
        printf("    checkpoints in it: %d in %d task%s, %.0f an hour; runs per checkpoint %.2f (state queries %.2f)\n",
               checkpoints, checkpointing_tasks, checkpointing_tasks == 1 ? "" : "s", per(checkpoints, steady_hours),
               per_checkpoint(checkpoint_runs), per_checkpoint(checkpoint_polls));
        printf("    runs outside the checkpoints per hour of it: %.0f (state queries %.0f)\n",
               per(steady_runs - checkpoint_runs, steady_hours), per(steady_polls - checkpoint_polls, steady_hours));
    }
    // The RESULT line's part for these figures.
    void print_result() const {
        printf(" cpu_mean_s=%.3f cpu_max_s=%.3f cpu_per_task_hour_s=%.3f children_cpu_mean_s=%.3f"
               " runs_per_task_hour=%.0f polls_per_task_hour=%.0f checkpoints=%d checkpoint_tasks=%d"
               " hwm_mean_mb=%.2f hwm_max_mb=%.2f",
               mean(cpu), max_of(cpu), cpu_per_task_hour(), mean(children), per(runs, task_hours),
               per(polls, task_hours), checkpoints_whole, checkpointing_whole, mean(hwm), max_of(hwm));
        printf(" steady_tasks=%d steady_s=%.1f startup_cpu_s=%.3f steady_cpu_per_hour_s=%.3f"
               " steady_cpu_per_hour_max_s=%.3f steady_runs_per_hour=%.0f steady_polls_per_hour=%.0f"
               " steady_checkpoints=%d steady_checkpoint_tasks=%d checkpoints_per_hour=%.0f runs_per_checkpoint=%.2f polls_per_checkpoint=%.2f"
               " between_runs_per_hour=%.0f between_polls_per_hour=%.0f",
               steady_tasks, mean(steady_seconds), mean(startup_cpu), mean(steady_cpu_per_hour),
               max_of(steady_cpu_per_hour), per(steady_runs, steady_hours), per(steady_polls, steady_hours),
               checkpoints, checkpointing_tasks, per(checkpoints, steady_hours), per_checkpoint(checkpoint_runs),
               per_checkpoint(checkpoint_polls), per(steady_runs - checkpoint_runs, steady_hours),
               per(steady_polls - checkpoint_polls, steady_hours));
    }
};

void report(const OPTIONS& o, const std::vector<ROUND_RESULT>& rounds) {
    int completed = 0, temporary = 0, timed_out = 0, failed = 0, rounds_with_duplicates = 0;
    int duplicate_ports = 0, conflicts = 0, bind_failures = 0;
    std::vector<double> busy, outages;
    std::map<int, int> delays;
    COSTS costs;
    printf("many_tasks: %d task%s at once, %d round%s, %.0f s tasks, checkpoints every %.0f s%s\n", o.tasks,
           o.tasks == 1 ? "" : "s", o.rounds, o.rounds == 1 ? "" : "s", o.task_seconds, o.checkpoint_seconds,
           o.storm_seconds > 0 ? ", with a session-lock storm" : "");
    for (size_t r = 0; r < rounds.size(); r++) {
        const ROUND_RESULT& rr = rounds[r];
        int round_completed = 0, round_conflicts = 0, round_bind_failures = 0;
        for (const TASK_RESULT& t : rr.tasks) {
            if (!t.failure.empty()) {
                failed++;
                fprintf(stderr, "  a task could not run: %s\n", t.failure.c_str());
            }
            if (t.completed) round_completed++;
            if (t.temporary_exits) temporary++;
            for (int d : t.temporary_exit_delays) delays[d]++;
            if (t.timed_out) timed_out++;
            round_conflicts += t.port_conflicts;
            round_bind_failures += t.bind_failures;
            costs.add(t);
            if (t.outage_seconds > 0) outages.push_back(t.outage_seconds);
        }
        completed += round_completed;
        conflicts += round_conflicts;
        bind_failures += round_bind_failures;
        duplicate_ports += rr.duplicate_ports;
        if (rr.duplicate_ports) rounds_with_duplicates++;
        busy.push_back(rr.host_cpu_busy);
        printf("  round %zu: %d of %d completed, %d port%s announced by two tasks (%d tasks), "
               "%d bind failure%s in VM logs, %d port%s found taken and chosen again, %.0f s, %.1f CPUs busy\n",
               r + 1, round_completed, o.tasks, rr.duplicate_ports, rr.duplicate_ports == 1 ? "" : "s",
               rr.tasks_sharing, round_bind_failures, round_bind_failures == 1 ? "" : "s", round_conflicts,
               round_conflicts == 1 ? "" : "s", rr.wall_seconds, rr.host_cpu_busy);
    }
    const int all = o.tasks * o.rounds;
    printf("  tasks completed: %d of %d (%d with a temporary exit, %d timed out)\n", completed, all, temporary,
           timed_out);
    for (const auto& kv : delays) printf("    temporary exits asking for %d s: %d\n", kv.first, kv.second);
    printf("  rounds with a port announced by two tasks: %d of %d (%d such ports)\n", rounds_with_duplicates,
           o.rounds, duplicate_ports);
    printf("  ports a VM could not bind (VirtualBox's log): %d; ports velmara found taken and chose again: %d\n",
           bind_failures, conflicts);
    if (!outages.empty()) {
        printf("  tasks that logged VirtualBox answering again after an outage: %zu, longest %.0f s, mean %.0f s\n",
               outages.size(), max_of(outages), mean(outages));
    }
    costs.print();
    printf("  velmara's peak resident memory: mean %.2f MB, max %.2f MB\n", mean(costs.hwm), max_of(costs.hwm));
    printf("  host CPUs busy during a round: mean %.1f of %u\n", mean(busy), std::thread::hardware_concurrency());
    printf("RESULT many_tasks n=%d rounds=%d task_s=%.0f storm_s=%.0f completed=%d tasks=%d temporary_exit_tasks=%d "
           "timed_out=%d failed=%d dup_rounds=%d dup_ports=%d bind_failures=%d port_conflicts=%d",
           o.tasks, o.rounds, o.task_seconds, o.storm_seconds, completed, all, temporary, timed_out, failed,
           rounds_with_duplicates, duplicate_ports, bind_failures, conflicts);
    costs.print_result();
    printf(" host_busy_cpus=%.1f outage_tasks=%zu outage_max_s=%.0f\n", mean(busy), outages.size(),
           max_of(outages));
}

void usage() {
    fprintf(stderr,
            "usage: many_tasks [--tasks N] [--rounds R] [--seconds S] [--checkpoint S] [--storm S [--storm-at S]]\n"
            "                  [--restarts N] [--keep] [--velmara PATH] [--sim-bin DIR]\n"
            "  --tasks N       tasks started at once (default 16)\n"
            "  --rounds R      mass starts, one after the other (default 1)\n"
            "  --seconds S     each task's job duration (default 120)\n"
            "  --checkpoint S  checkpoint period and minimum interval (default 20)\n"
            "  --storm S       every VBoxManage command refused with the session lock for S seconds\n"
            "  --storm-at S    the storm's start, seconds after the round's start (default 60)\n"
            "  --restarts N    starts after a temporary exit that the client allows (default 0)\n"
            "  --keep          keep each round's folder (slots, logs, command record)\n");
}

}  // namespace

int main(int argc, char** argv) {
    OPTIONS o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--keep") {
            o.keep = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        std::string v = argv[++i];
        if (a == "--tasks") o.tasks = atoi(v.c_str());
        else if (a == "--rounds") o.rounds = atoi(v.c_str());
        else if (a == "--seconds") o.task_seconds = atof(v.c_str());
        else if (a == "--checkpoint") o.checkpoint_seconds = atof(v.c_str());
        else if (a == "--storm") o.storm_seconds = atof(v.c_str());
        else if (a == "--storm-at") o.storm_at = atof(v.c_str());
        else if (a == "--restarts") o.restarts = atoi(v.c_str());
        else if (a == "--velmara") o.velmara = v;
        else if (a == "--sim-bin") o.sim_bin = v;
        else {
            usage();
            return 2;
        }
    }
    if (o.tasks < 1 || o.rounds < 1 || o.task_seconds <= 0) {
        usage();
        return 2;
    }
    std::vector<ROUND_RESULT> rounds;
    for (int r = 0; r < o.rounds; r++) {
        ROUND_RESULT rr;
        if (!run_round(o, rr)) {
            fprintf(stderr, "many_tasks: could not make a round's folder\n");
            return 1;
        }
        rounds.push_back(rr);
        fprintf(stderr, "round %d of %d done (%.0f s)\n", r + 1, o.rounds, rr.wall_seconds);
    }
    report(o, rounds);
    return 0;
}
