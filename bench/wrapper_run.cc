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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/util.h"
#include "sim/client/client_sim.h"
#include "sim/client/wrapper_process.h"
#include "vbox/vbm_popen.h"

namespace {

struct OPTIONS {
    double task_seconds = 600;   // length of the long supervised run
    int suspend_cycles = 20;     // suspend/resume pairs of the latency run
    double floor_seconds = 60;   // length of each part of the floor
    std::string velmara = VELMARA_EXECUTABLE;
    std::string sim_bin = VELMARA_SIM_BIN;
};

double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string whole_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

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
            "VBOXSIM_MAX_VM_SECONDS=" + std::to_string(static_cast<long>(max_vm_seconds))};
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
struct SAMPLE {
    double t = 0;   // monotonic
    double own_cpu = 0;
    double children_cpu = 0;
    long hwm_kb = 0;
    long rss_kb = 0;
};

bool sample_process(int pid, SAMPLE& s) {
    std::string stat = whole_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    // After the command: state ppid pgrp session tty_nr tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime.
    unsigned long utime = 0, stime = 0;
    long cutime = 0, cstime = 0;
    if (sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %ld %ld",
               &utime, &stime, &cutime, &cstime) != 4) {
        return false;
    }
    std::string status = whole_file("/proc/" + std::to_string(pid) + "/status");
    size_t hwm = status.find("VmHWM:");
    size_t rss = status.find("VmRSS:");
    if (hwm == std::string::npos || rss == std::string::npos) return false;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    s.t = monotonic_now();
    s.own_cpu = (utime + stime) / tick;
    s.children_cpu = (cutime + cstime) / tick;
    s.hwm_kb = strtol(status.c_str() + hwm + 6, nullptr, 10);
    s.rss_kb = strtol(status.c_str() + rss + 6, nullptr, 10);
    return true;
}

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

int count_lines(const std::string& text, const std::string& part) {
    int n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(part) != std::string::npos) n++;
    }
    return n;
}

// The long supervised run: a task that lasts `task_seconds` of elapsed time and
// then ends by its job duration, sampled four times a second.
int measure_wrapper(const OPTIONS& o) {
    SCRATCH s("wrapper");
    if (!s.ok()) return 1;
    write_file(s.files() + "/vbox_job.xml",
               "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
               "<enable_shared_directory/>\n<job_duration>" +
                   std::to_string(static_cast<long>(o.task_seconds)) + "</job_duration>\n</vbox_job>\n");
    write_file(s.files() + "/vm_image.vdi", IDLE_GUEST);
    CLIENT_SIM_CONFIG config = task_config(o, s, o.task_seconds * 1.5 + 120);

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
    bool ran;
    {
        CLIENT_SIM sim(config);
        ran = sim.run(error);
        done = true;
        sampler.join();
        if (!ran) {
            fprintf(stderr, "wrapper run: %s\n", error.c_str());
            return 1;
        }
        const CLIENT_REPORT& r = sim.report();
        if (r.timed_out || !r.finished || r.final_status != 0) {
            fprintf(stderr, "wrapper run: the task did not finish normally\n%s", r.render().c_str());
            return 1;
        }
    }
    if (samples.size() < 8) {
        fprintf(stderr, "wrapper run: too few samples of the wrapper (%zu)\n", samples.size());
        return 1;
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
    double span = last.t - steady->t;
    double rate = span > 0 ? (last.own_cpu - steady->own_cpu) / span : 0;   // CPU s per s
    double run_seconds = last.t - started;
    double startup_cpu = steady->own_cpu;
    std::string record = whole_file(s.path("record.txt"));
    int runs = count_lines(record, " -q ");
    int polls = count_lines(record, " showvminfo ");
    double per_hour = startup_cpu + rate * 3600;

    printf("velmara over a %.0f-second supervised task (%.0f s of wall time sampled):\n", o.task_seconds,
           run_seconds);
    printf("  own CPU time, whole run:          %7.3f s  (start-up to 30 s: %.3f s)\n", last.own_cpu, startup_cpu);
    printf("  own CPU time, supervision:        %7.3f s over %.0f s = %.3f ms per second\n",
           last.own_cpu - steady->own_cpu, span, rate * 1e3);
    printf("  extrapolated to a 1-hour task:    %7.3f s  (start-up + 3600 s of supervision)\n", per_hour);
    printf("  VBoxManage runs it reaped:        %7.3f s of their CPU, %d runs (%d state polls)\n",
           last.children_cpu, runs, polls);
    printf("  peak resident memory (VmHWM):     %7.2f MB  (resident at the end %.2f MB)\n", last.hwm_kb / 1024.0,
           last.rss_kb / 1024.0);
    printf("RESULT wrapper task_s=%.0f sampled_s=%.1f cpu_s=%.3f startup_cpu_s=%.3f rate_ms_per_s=%.4f "
           "cpu_per_hour_s=%.3f children_cpu_s=%.3f runs=%d polls=%d hwm_kb=%ld rss_kb=%ld\n",
           o.task_seconds, run_seconds, last.own_cpu, startup_cpu, rate * 1e3, per_hour, last.children_cpu, runs,
           polls, last.hwm_kb, last.rss_kb);
    return 0;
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
int measure_suspend(const OPTIONS& o) {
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
    printf("delay from the client's suspend message to \"controlvm pause\", %zu suspends:\n", pause_delays.size());
    printf("  median %.0f ms, 90th percentile %.0f ms, min %.0f ms, max %.0f ms\n",
           ms(percentile(pause_delays, 0.5)), ms(percentile(pause_delays, 0.9)),
           ms(percentile(pause_delays, 0.0)), ms(percentile(pause_delays, 1.0)));
    if (!resume_delays.empty()) {
        printf("  (resume message to \"controlvm resume\": median %.0f ms, max %.0f ms)\n",
               ms(percentile(resume_delays, 0.5)), ms(percentile(resume_delays, 1.0)));
    }
    printf("RESULT suspend n=%zu median_ms=%.1f p90_ms=%.1f min_ms=%.1f max_ms=%.1f resume_median_ms=%.1f "
           "resume_max_ms=%.1f\n",
           pause_delays.size(), ms(percentile(pause_delays, 0.5)), ms(percentile(pause_delays, 0.9)),
           ms(percentile(pause_delays, 0.0)), ms(percentile(pause_delays, 1.0)),
           resume_delays.empty() ? 0 : ms(percentile(resume_delays, 0.5)),
           resume_delays.empty() ? 0 : ms(percentile(resume_delays, 1.0)));
    return 0;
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

void usage() {
    fprintf(stderr,
            "usage: wrapper_run [--seconds S] [--cycles N] [--floor S] [--velmara PATH] [--sim-bin DIR]\n"
            "  --seconds S   length of the supervised task (default 600; 0 skips it)\n"
            "  --cycles N    suspend/resume pairs of the latency run (default 20; 0 skips it)\n"
            "  --floor S     length of the floor's parts, run side by side (default 60; 0 skips it)\n");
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
    if (o.suspend_cycles > 0) status |= measure_suspend(o);
    if (o.task_seconds > 0) status |= measure_wrapper(o);
    return status;
}
