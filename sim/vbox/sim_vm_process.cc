// The VM process that startvm launches (the hidden "--vboxsim-vm" entry): writes
// VBox.log and VBoxStartup.log, runs the guest program (a "#!" boot medium) as its
// child with the guest's output as "Guest Log:" lines, and obeys SIGTERM (power
// off), SIGUSR1 (save state), SIGSTOP/SIGCONT (pause/resume, sent to its group).
#include "sim/vbox/sim_commands.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "sim/vbox/sim_faults.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"

namespace vboxsim {

namespace {

volatile sig_atomic_t g_poweroff = 0;
volatile sig_atomic_t g_save = 0;
volatile sig_atomic_t g_self_term = 0;   // set while the VM signals its own group

void on_term(int) {
    if (!g_self_term) g_poweroff = 1;
}
void on_usr1(int) { g_save = 1; }

double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

class VM_LOG {
  public:
    VM_LOG(const std::string& path, double start) : start_(start) {
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    ~VM_LOG() {
        if (fd_ >= 0) close(fd_);
    }
    void line(const std::string& text) {
        if (fd_ < 0) return;
        std::string l = log_stamp(monotonic() - start_) + " " + text + "\n";
        size_t done = 0;
        while (done < l.size()) {
            ssize_t n = write(fd_, l.data() + done, l.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

  private:
    int fd_;
    double start_;
};

bool starts_script(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char b[2] = {0, 0};
    ssize_t n = read(fd, b, 2);
    close(fd);
    return n == 2 && b[0] == '#' && b[1] == '!';
}

// The first medium in boot order whose content starts with "#!".
std::string find_guest_program(const MACHINE& m) {
    const char* defaults[] = {"floppy", "dvd", "disk", "none"};
    for (int i = 0; i < 4; ++i) {
        std::string dev = m.setting("boot" + std::to_string(i + 1), defaults[i]);
        std::string type = dev == "disk" ? "hdd" : dev == "dvd" ? "dvddrive" : dev == "floppy" ? "fdd" : "";
        if (type.empty()) continue;
        for (const auto& c : m.ctls) {
            for (const auto& at : m.attachments) {
                if (at.ctl == c.name && at.type == type && at.medium != "emptydrive" && starts_script(at.medium))
                    return at.medium;
            }
        }
    }
    return "";
}

std::string shared_folder_path(const MACHINE& m) {
    for (const auto& s : m.shared_folders)
        if (s.name == "shared") return s.host_path;
    return m.shared_folders.empty() ? "" : m.shared_folders[0].host_path;
}

std::string floppy_path(const MACHINE& m) {
    for (const auto& at : m.attachments)
        if (at.type == "fdd" && at.medium != "emptydrive") return at.medium;
    return "";
}

// Interpreter argument vector of a "#!" file: interpreter, optional argument, file.
std::vector<std::string> script_command(const std::string& path) {
    std::string text;
    read_file(path, text);
    std::string first = text.substr(2, text.find('\n') == std::string::npos ? std::string::npos : text.find('\n') - 2);
    size_t b = first.find_first_not_of(" \t");
    first = b == std::string::npos ? "" : first.substr(b);
    while (!first.empty() && (first.back() == ' ' || first.back() == '\t' || first.back() == '\r')) first.pop_back();
    std::vector<std::string> cmd;
    size_t sp = first.find_first_of(" \t");
    if (sp == std::string::npos) {
        cmd.push_back(first);
    } else {
        cmd.push_back(first.substr(0, sp));
        std::string rest = first.substr(sp);
        size_t r = rest.find_first_not_of(" \t");
        if (r != std::string::npos) cmd.push_back(rest.substr(r));
    }
    cmd.push_back(path);
    return cmd;
}

pid_t start_guest(const MACHINE& m, const std::string& program, bool resumed, int& out_fd) {
    std::vector<std::string> cmd = script_command(program);
    std::vector<char*> argv;
    for (auto& s : cmd) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t vm_pid = getpid();
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The guest dies with its VM, even when the VM process is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != vm_pid) _exit(1);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, 0);
        signal(SIGPIPE, SIG_DFL);
        setenv("VBOXSIM_SHARED", shared_folder_path(m).c_str(), 1);
        std::string floppy = floppy_path(m);
        if (floppy.empty()) unsetenv("VBOXSIM_FLOPPY");
        else setenv("VBOXSIM_FLOPPY", floppy.c_str(), 1);
        setenv("VBOXSIM_STATE", m.guest_dir().c_str(), 1);
        setenv("VBOXSIM_DISK", program.c_str(), 1);
        setenv("VBOXSIM_VM_NAME", m.name.c_str(), 1);
        setenv("VBOXSIM_VM_UUID", m.uuid.c_str(), 1);
        setenv("VBOXSIM_RESUMED", resumed ? "1" : "0", 1);
        if (chdir(m.guest_dir().c_str()) != 0) _exit(1);
        execv(argv[0], argv.data());
        fprintf(stderr, "cannot run the guest program's interpreter %s\n", argv[0]);
        _exit(127);
    }
    close(fds[1]);
    out_fd = fds[0];
    return pid;
}

// Kills the machine's group when the VM process is gone, is paused and forgotten,
// or its machine no longer names it: no VM outlives its VBOX_USER_HOME. With a
// lifetime (VBOXSIM_MAX_VM_SECONDS) it also ends the VM when that has passed.
void run_watchdog(pid_t vm_pid, const std::string& uuid, double max_seconds) {
    setpgid(0, 0);   // outside the VM's group, so a pause does not stop it
    double deadline = max_seconds > 0 ? monotonic() + max_seconds : 0;
    while (true) {
        sleep_seconds(0.5);
        bool orphaned = getppid() != vm_pid || (deadline > 0 && monotonic() > deadline);
        bool forgotten = false;
        if (!orphaned) {
            STATE st;
            if (!file_exists(state_path())) {
                forgotten = true;
            } else if (load_state(st)) {
                MACHINE* m = st.find_machine(uuid);
                forgotten = !m || (m->pid != 0 && m->pid != vm_pid) || !is_live_state(m->state);
            }
        }
        if (orphaned || forgotten) {
            kill(-vm_pid, SIGCONT);
            kill(-vm_pid, SIGKILL);
            _exit(0);
        }
    }
}

class VM_RUN {
  public:
    VM_RUN(const MACHINE& m, bool resumed, VM_LOG& log, const VM_FAULTS& faults)
        : m_(m), resumed_(resumed), log_(log), faults_(faults) {}
    int run(int ready_fd);

  private:
    void end_guest(double grace_seconds);
    void handle_output(bool flush_all);
    void handle_line(const std::string& line);
    void guru_meditation(const char* reason);
    void power_off_by_guest(const std::string& why);
    bool reap_guest();

    MACHINE m_;
    bool resumed_;
    VM_LOG& log_;
    VM_FAULTS faults_;
    pid_t guest_ = -1;
    int guest_fd_ = -1;
    std::string partial_;
    bool guru_ = false;
    bool power_off_requested_ = false;
};

void VM_RUN::end_guest(double grace_seconds) {
    g_self_term = 1;
    kill(-getpgrp(), SIGTERM);   // the guest and whatever it started
    g_self_term = 0;
    if (guest_ <= 0) return;
    double deadline = monotonic() + grace_seconds;
    while (monotonic() < deadline && !reap_guest()) sleep_seconds(0.02);
    if (guest_ > 0) {
        kill(guest_, SIGKILL);
        while (waitpid(guest_, nullptr, 0) < 0 && errno == EINTR) {
        }
        guest_ = -1;
    }
}

bool VM_RUN::reap_guest() {
    if (guest_ <= 0) return true;
    int status = 0;
    pid_t r;
    while ((r = waitpid(-1, &status, WNOHANG)) > 0) {
        if (r != guest_) continue;
        guest_ = -1;
        char buf[128];
        if (WIFEXITED(status)) snprintf(buf, sizeof(buf), "Guest program exited with status %d", WEXITSTATUS(status));
        else snprintf(buf, sizeof(buf), "Guest program ended by signal %d", WTERMSIG(status));
        log_.line(buf);
        return true;
    }
    return false;
}

void VM_RUN::handle_line(const std::string& line) {
    if (line == "VBOXSIM:GURU") return guru_meditation("guest request");
    if (line == "VBOXSIM:ABORT") {
        log_.line("VBOXSIM: the guest asked for an abort");
        kill(-getpgrp(), SIGKILL);
        return;
    }
    if (line == "VBOXSIM:POWEROFF") {
        power_off_requested_ = true;
        return;
    }
    if (starts_with(line, "VBOXSIM:LOG ")) return log_.line(line.substr(12));
    log_.line("VMMDev: Guest Log: " + line);
}

void VM_RUN::handle_output(bool flush_all) {
    if (guest_fd_ < 0) return;
    while (true) {
        struct pollfd pfd = {guest_fd_, POLLIN, 0};
        int r = poll(&pfd, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[4096];
        ssize_t n = read(guest_fd_, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(guest_fd_);
            guest_fd_ = -1;
            break;
        }
        partial_.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = partial_.find('\n')) != std::string::npos) {
            std::string line = partial_.substr(0, nl);
            partial_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            handle_line(line);
        }
        if (partial_.size() > 65536) {
            handle_line(partial_);
            partial_.clear();
        }
    }
    if ((flush_all || guest_fd_ < 0) && !partial_.empty()) {
        handle_line(partial_);
        partial_.clear();
    }
}

void VM_RUN::guru_meditation(const char* reason) {
    if (guru_) return;
    guru_ = true;
    log_.line("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    log_.line("!!");
    log_.line("!!         VCPU0: Guru Meditation -2701 (VERR_TRPM_PANIC)");
    log_.line(std::string("!!         (") + reason + ")");
    log_.line("!!");
    log_.line("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    log_.line("Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'");
    end_guest(0.5);
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return;
    MACHINE* m = st.find_machine(m_.uuid);
    if (!m || m->pid != getpid()) return;
    settle_network(*m, now_seconds());
    m->state = "gurumeditation";
    m->state_time = now_seconds();
    settle_network(*m, now_seconds());
    save_state(st);
}

void VM_RUN::power_off_by_guest(const std::string& why) {
    log_.line(why);
    log_.line("Changing the VM state from 'RUNNING' to 'POWERING_OFF'");
    log_.line("Changing the VM state from 'POWERING_OFF' to 'OFF'");
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return;
    MACHINE* m = st.find_machine(m_.uuid);
    if (!m || m->pid != getpid()) return;
    if (m->state != "running" && m->state != "starting" && m->state != "restoring") return;
    double now = now_seconds();
    settle_network(*m, now);
    m->state = "poweroff";
    m->state_time = now;
    m->pid = 0;
    m->pid_start = 0;
    settle_network(*m, now);
    save_state(st);
    save_settings_file(*m);
}

int VM_RUN::run(int ready_fd) {
    std::string program = find_guest_program(m_);
    if (program.empty()) {
        log_.line("No boot medium holds a guest program: the guest idles");
    } else {
        log_.line("Guest program: " + program);
        guest_ = start_guest(m_, program, resumed_, guest_fd_);
        if (guest_ < 0) log_.line("VERR_PROCESS_NOT_FOUND: could not start the guest program");
    }
    log_.line(std::string("Changing the VM state from '") + (resumed_ ? "RESTORING" : "POWERING_ON") +
              "' to 'RUNNING'");
    log_.line("Console: Machine state changed to 'Running'");
    ssize_t w;
    do {
        w = write(ready_fd, "R", 1);
    } while (w < 0 && errno == EINTR);
    close(ready_fd);

    double guest_time = 0;
    double last = monotonic();
    while (true) {
        struct pollfd pfd = {guest_fd_, POLLIN, 0};
        poll(&pfd, guest_fd_ >= 0 ? 1 : 0, 100);
        double now = monotonic();
        double step = now - last;
        last = now;
        // A long step means the process was stopped (paused): that is not guest time.
        if (!guru_) guest_time += step < 0.5 ? step : 0.5;
        handle_output(false);
        if (g_poweroff) {
            log_.line("Changing the VM state from 'RUNNING' to 'POWERING_OFF'");
            end_guest(2.0);
            handle_output(true);
            log_.line("Changing the VM state from 'POWERING_OFF' to 'OFF'");
            return 0;
        }
        if (g_save) {
            log_.line("Changing the VM state from 'RUNNING' to 'SAVING'");
            end_guest(0);
            handle_output(true);
            log_.line("Changing the VM state from 'SAVING' to 'SUSPENDED'");
            return 0;
        }
        if (faults_.crash_at >= 0 && guest_time >= faults_.crash_at) kill(-getpgrp(), SIGKILL);
        if (faults_.guru_at >= 0 && guest_time >= faults_.guru_at) guru_meditation("scripted fault");
        if (power_off_requested_) {
            end_guest(1.0);
            power_off_by_guest("The guest asked for a power off");
            return 0;
        }
        if (!guru_ && guest_ > 0 && reap_guest()) {
            handle_output(true);
            power_off_by_guest("The guest shut down");
            end_guest(0);
            return 0;
        }
    }
}

}  // namespace

int vm_process_main(const ARGS& a) {
    if (a.size() != 3) return EXIT_SYNTAX;
    std::string uuid = a[0];
    int ready_fd = atoi(a[1].c_str());
    bool resumed = a[2] == "resume";
    fcntl(ready_fd, F_SETFD, FD_CLOEXEC);
    signal(SIGTERM, on_term);
    signal(SIGUSR1, on_usr1);
    signal(SIGPIPE, SIG_IGN);

    STATE st;
    load_state(st);
    MACHINE* found = st.find_machine(uuid);
    if (!found) return EXIT_FAILURE_RC;
    MACHINE m = *found;
    double start = monotonic();
    make_dirs(m.log_folder());
    VM_FAULTS vf = vm_start_faults(m.name);

    VM_LOG startup(m.log_folder() + "/VBoxStartup.log", start);
    startup.line("VBoxHeadless: starting VM '" + m.name + "' {" + m.uuid + "}");
    startup.line("Process ID: " + std::to_string(getpid()));

    VM_LOG log(m.log_folder() + "/VBox.log", start);
    std::string v = version_text();
    log.line("VirtualBox VM " + v + " linux.amd64 (simulated) release log");
    log.line("Log opened " + iso_time(now_seconds()));
    log.line("Build Type: release");
    log.line("OS Product: Linux");
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    log.line("Executable: " + std::string(exe, n > 0 ? static_cast<size_t>(n) : 0));
    log.line("Process ID: " + std::to_string(getpid()));
    log.line("Package type: LINUX_64BITS_GENERIC");
    log.line("Machine name: '" + m.name + "' {" + m.uuid + "}");
    log.line("Settings file: " + m.cfg_file);
    log.line("Guest OS type: '" + m.ostype + "'");
    log.line("RAM size: " + m.setting("memory", "128") + " MB; CPUs: " + m.setting("cpus", "1") +
             "; CPU execution cap: " + std::to_string(m.cpu_cap) + "%");
    for (const auto& at : m.attachments)
        log.line("Attachment '" + at.ctl + "' port " + std::to_string(at.port) + " device " +
                 std::to_string(at.device) + ": " + at.type + " '" + at.medium + "'");
    for (const auto& s : m.shared_folders) log.line("Shared folder '" + s.name + "' -> '" + s.host_path + "'");
    log.line(std::string("Changing the VM state from 'CREATED' to '") + (resumed ? "RESTORING" : "POWERING_ON") + "'");
    for (const auto& l : vf.vmlog) log.line(l);
    if (vf.startfail) {
        log.line("Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))");
        log.line("Changing the VM state from 'POWERING_ON' to 'OFF'");
        ssize_t w;
        do {
            w = write(ready_fd, "F", 1);
        } while (w < 0 && errno == EINTR);
        return 1;
    }

    pid_t vm_pid = getpid();
    pid_t dog = fork();
    if (dog == 0) {
        close(ready_fd);
        const char* max = getenv("VBOXSIM_MAX_VM_SECONDS");
        run_watchdog(vm_pid, m.uuid, max ? atof(max) : 0);
        _exit(0);
    }
    VM_RUN vm(m, resumed, log, vf);
    return vm.run(ready_fd);
}

}  // namespace vboxsim
