// SPDX-License-Identifier: Apache-2.0
// Many tasks on one host: N tasks started at the same moment, each a client
// stand-in playing the client for one velmara in a slot of its own, all against
// one VirtualBox stand-in home. The job is networked (a web application forward
// and the remote desktop) and checkpoints every 20 s. Per round it counts the
// tasks that completed, the host ports that two tasks announced (a web or remote
// desktop address of one task that another task announced too), how often
// velmara found a port taken and chose again, and the lines of the VMs' logs in
// which VirtualBox could not bind a port; across the rounds velmara's own CPU
// time per task, the VBoxManage runs per task-hour and velmara's peak memory.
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

  private:
    int tasks_;
    bool keep_;
    std::string dir_;
};

// The last look at one velmara process in /proc.
// Seconds after which a velmara is past its start-up (checks, VM creation, start).
const double STARTUP_SECONDS = 30;

// What the samples of one task's velmara processes add up to.
struct USAGE {
    double own_cpu = 0;
    double children_cpu = 0;
    long hwm_kb = 0;
    double startup_cpu = 0;       // own CPU in the first STARTUP_SECONDS
    double supervision_rate = -1; // own CPU seconds per second after them; -1: too short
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
    // The sum over a task's processes, its largest peak memory, and the start-up
    // and supervision of its first process that ran long enough.
    USAGE task(int index) const {
        USAGE total;
        for (const auto& kv : seen_) {
            const SEEN& p = kv.second;
            if (p.task != index) continue;
            total.own_cpu += p.last.own_cpu;
            total.children_cpu += p.last.children_cpu;
            total.hwm_kb = std::max(total.hwm_kb, p.last.hwm_kb);
            if (total.supervision_rate < 0 && p.steady.t > 0 && p.last.t - p.steady.t >= 10) {
                total.startup_cpu = p.steady.own_cpu;
                total.supervision_rate = (p.last.own_cpu - p.steady.own_cpu) / (p.last.t - p.steady.t);
            }
        }
        return total;
    }

  private:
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
            if (p.first == 0) p.first = s.t;
            p.task = index;
            p.last = s;
            if (p.steady.t == 0 && s.t - p.first >= STARTUP_SECONDS) p.steady = s;
        }
        closedir(d);
    }

    std::string exe_;
    std::map<std::string, int> slots_;
    struct SEEN {
        int task = -1;
        double first = 0;   // when it was first seen
        SAMPLE steady;      // the first look after its start-up
        SAMPLE last;
    };
    std::map<int, SEEN> seen_;   // by pid
    std::atomic<bool> done_{false};
    std::thread thread_;
};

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
    int port_conflicts = 0;   // lines in its log: a port found taken, chosen again
    int bind_failures = 0;    // lines in its VM's log: VirtualBox could not bind a port
    double outage_seconds = 0;  // the longest time VirtualBox did not answer, as velmara logged it
    std::string failure;      // why it could not run at all
};

struct ROUND_RESULT {
    std::vector<TASK_RESULT> tasks;
    int duplicate_ports = 0;     // ports announced by two tasks or more
    int tasks_sharing = 0;       // tasks that announced such a port
    int vboxmanage_runs = 0;
    int state_polls = 0;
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
             "VBOX_USER_HOME=" + dir.path("vbox_home"), "VBOXSIM_RECORD=" + dir.path("record.txt"),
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
    for (int i = 0; i < o.tasks; i++) result.tasks[static_cast<size_t>(i)].usage = sampler.task(i);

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
    std::string record = whole_file(dir.path("record.txt"));
    result.vboxmanage_runs = count_lines(record, "");
    result.state_polls = count_lines(record, "showvminfo");
    return true;
}

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}

double max_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

void report(const OPTIONS& o, const std::vector<ROUND_RESULT>& rounds) {
    int completed = 0, temporary = 0, timed_out = 0, failed = 0, rounds_with_duplicates = 0;
    int duplicate_ports = 0, conflicts = 0, bind_failures = 0, runs = 0, polls = 0;
    std::vector<double> cpu, cpu_hour, children, hwm, busy, outages;
    std::map<int, int> delays;
    double task_hours = 0;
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
            task_hours += t.seconds / 3600;
            cpu.push_back(t.usage.own_cpu);
            if (t.usage.supervision_rate >= 0) {
                cpu_hour.push_back(t.usage.startup_cpu + t.usage.supervision_rate * 3600);
            }
            children.push_back(t.usage.children_cpu);
            hwm.push_back(t.usage.hwm_kb / 1024.0);
            if (t.outage_seconds > 0) outages.push_back(t.outage_seconds);
        }
        completed += round_completed;
        conflicts += round_conflicts;
        bind_failures += round_bind_failures;
        duplicate_ports += rr.duplicate_ports;
        if (rr.duplicate_ports) rounds_with_duplicates++;
        runs += rr.vboxmanage_runs;
        polls += rr.state_polls;
        busy.push_back(rr.host_cpu_busy);
        printf("  round %zu: %d of %d completed, %d port%s announced by two tasks (%d tasks), "
               "%d bind failure%s in VM logs, %d port%s found taken and chosen again, %.0f s, %.1f CPUs busy\n",
               r + 1, round_completed, o.tasks, rr.duplicate_ports, rr.duplicate_ports == 1 ? "" : "s",
               rr.tasks_sharing, round_bind_failures, round_bind_failures == 1 ? "" : "s", round_conflicts,
               round_conflicts == 1 ? "" : "s", rr.wall_seconds, rr.host_cpu_busy);
    }
    const int all = o.tasks * o.rounds;
    double runs_per_hour = task_hours > 0 ? runs / task_hours : 0;
    double polls_per_hour = task_hours > 0 ? polls / task_hours : 0;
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
    printf("  velmara's own CPU per task: mean %.3f s, max %.3f s\n", mean(cpu), max_of(cpu));
    if (!cpu_hour.empty()) {
        printf("  ... a one-hour task (start-up + 3600 s at the supervision rate): mean %.2f s, max %.2f s\n",
               mean(cpu_hour), max_of(cpu_hour));
    }
    printf("  CPU of the VBoxManage runs per task: mean %.3f s\n", mean(children));
    printf("  VBoxManage runs per task-hour: %.0f (state polls %.0f)\n", runs_per_hour, polls_per_hour);
    printf("  velmara's peak resident memory: mean %.2f MB, max %.2f MB\n", mean(hwm), max_of(hwm));
    printf("  host CPUs busy during a round: mean %.1f of %u\n", mean(busy), std::thread::hardware_concurrency());
    printf("RESULT many_tasks n=%d rounds=%d task_s=%.0f storm_s=%.0f completed=%d tasks=%d temporary_exit_tasks=%d "
           "timed_out=%d failed=%d dup_rounds=%d dup_ports=%d bind_failures=%d port_conflicts=%d cpu_mean_s=%.3f cpu_max_s=%.3f "
           "cpu_per_task_hour_s=%.3f children_cpu_mean_s=%.3f runs_per_task_hour=%.0f polls_per_task_hour=%.0f "
           "hwm_mean_mb=%.2f hwm_max_mb=%.2f host_busy_cpus=%.1f outage_tasks=%zu outage_max_s=%.0f\n",
           o.tasks, o.rounds, o.task_seconds, o.storm_seconds, completed, all, temporary, timed_out, failed,
           rounds_with_duplicates, duplicate_ports, bind_failures, conflicts, mean(cpu), max_of(cpu), cpu_hour.empty() ? -1 : mean(cpu_hour),
           mean(children), runs_per_hour, polls_per_hour, mean(hwm), max_of(hwm), mean(busy), outages.size(),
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
