// Run control: startvm launches a detached VM process and waits until it reports
// that it runs; controlvm pauses, resumes, saves or powers it off by signals.
#include "sim/vbox/sim_commands.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "sim/vbox/sim_args.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"

namespace vboxsim {

namespace {

const double READY_TIMEOUT_SECONDS = 20;
const double STOP_TIMEOUT_SECONDS = 10;

void rotate_logs(const MACHINE& m) {
    std::string dir = m.log_folder();
    make_dirs(dir);
    for (const char* base : {"VBox.log", "VBoxStartup.log"}) {
        std::string b = dir + "/" + base;
        for (int i = 2; i >= 1; --i) rename((b + "." + std::to_string(i)).c_str(), (b + "." + std::to_string(i + 1)).c_str());
        rename(b.c_str(), (b + ".1").c_str());
    }
}

// Starts the VM process in its own session; it reports on the pipe's write end.
int spawn_vm_process(const MACHINE& m, bool resume, int& read_fd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    exe[n] = '\0';
    std::string uuid = m.uuid;
    const char* mode = resume ? "resume" : "boot";
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        setsid();
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            if (null_fd > 2) close(null_fd);
        }
        dup2(fds[1], 3);   // dup2 clears close-on-exec on the copy
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl(exe, "VBoxHeadless", "--vboxsim-vm", uuid.c_str(), "3", mode, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    read_fd = fds[0];
    return pid;
}

// Waits for the VM process's report: 'R' running, 'F' power-up failure, 0 else.
char wait_ready(int fd) {
    double deadline = now_seconds() + READY_TIMEOUT_SECONDS;
    while (true) {
        double left = deadline - now_seconds();
        if (left <= 0) return 0;
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        char c = 0;
        ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        return got == 1 ? c : 0;
    }
}

bool wait_gone(int pid, long long start, double seconds) {
    double deadline = now_seconds() + seconds;
    while (true) {
        long long s = process_start_time(pid);
        if (s == 0 || (start && s != start)) return true;
        if (now_seconds() > deadline) return false;
        sleep_seconds(0.02);
    }
}

bool wait_stopped(int pid, double seconds) {
    double deadline = now_seconds() + seconds;
    while (true) {
        char st = process_state(pid);
        if (st == 'T' || st == 't' || st == 0) return true;
        if (now_seconds() > deadline) return false;
        sleep_seconds(0.005);
    }
}

// Sets the final state of a machine whose VM process was ours (by uuid and pid).
void finish_state(const std::string& uuid, int pid, const std::string& state) {
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return;
    MACHINE* m = st.find_machine(uuid);
    if (!m || (m->pid != pid && m->pid != 0)) return;
    double now = now_seconds();
    settle_network(*m, now);
    m->state = state;
    m->state_time = now;
    m->pid = 0;
    m->pid_start = 0;
    settle_network(*m, now);
    save_state(st);
    save_settings_file(*m);
}

int set_state(STATE& st, MACHINE& m, const std::string& state) {
    double now = now_seconds();
    settle_network(m, now);
    m.state = state;
    m.state_time = now;
    settle_network(m, now);
    if (!save_state(st)) return state_error();
    return EXIT_OK;
}

int invalid_state(const std::string& state, const char* needed) {
    return vbox_error("Invalid machine state: " + state + " (must be " + needed + ")", VBOX_E_INVALID_VM_STATE,
                      "ConsoleWrap", "IConsole");
}

// Ends the VM process: poweroff (SIGTERM) or savestate (SIGUSR1), then the final state.
int stop_vm(STATE& st, MACHINE& m, bool save, STATE_LOCK* lock) {
    const std::string uuid = m.uuid;
    const int pid = m.pid;
    const long long start = m.pid_start;
    if (int rc = set_state(st, m, save ? "saving" : "stopping")) return rc;
    // Waiting must not hold the lock: the VM process may need it on its way out.
    lock->release();
    if (pid > 0) {
        kill(-pid, SIGCONT);
        kill(pid, save ? SIGUSR1 : SIGTERM);
        if (!wait_gone(pid, start, STOP_TIMEOUT_SECONDS)) {
            kill(-pid, SIGKILL);
            wait_gone(pid, start, 2);
        }
    }
    finish_state(uuid, pid, save ? "saved" : "poweroff");
    service_log(std::string(save ? "Saved" : "Powered off") + " machine {" + uuid + "}");
    print_progress();
    return EXIT_OK;
}

}  // namespace

int cmd_startvm(const ARGS& a) {
    PARSED_ARGS p = parse_args(a, 0, {{"type", 1}, {"putenv", 1}, {"password", 1}, {"password-id", 1}});
    if (!p.error.empty()) return syntax_error(p.error);
    if (p.positional.size() != 1) return syntax_error("startvm: expects one machine name or UUID");
    std::string type = p.get("type", "gui");
    if (type != "gui" && type != "headless" && type != "sdl" && type != "separate")
        return syntax_error("Invalid session type '" + type + "'");
    std::string uuid, name, log_file;
    int pid = 0, read_fd = -1;
    {
        STATE_LOCK lock;
        STATE st;
        if (!load_state(st)) return state_error();
        MACHINE* m = st.find_machine(p.positional[0]);
        if (!m) return machine_not_found(p.positional[0]);
        std::string s = effective_state(*m);
        if (is_live_state(s)) {
            return vbox_error("The machine '" + m->name + "' is already locked by a session (or being locked or "
                              "unlocked)", VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine");
        }
        for (const auto& at : m->attachments) {
            if (at.medium == "emptydrive" || file_exists(at.medium)) continue;
            return vbox_error("Could not open the medium '" + at.medium + "'. VD: error VERR_FILE_NOT_FOUND opening "
                              "image file '" + at.medium + "' (VERR_FILE_NOT_FOUND)", VBOX_E_FILE_ERROR,
                              "MediumWrap", "IMedium");
        }
        bool resume = s == "saved";
        rotate_logs(*m);
        make_dirs(m->guest_dir());
        m->pid = 0;
        m->pid_start = 0;
        if (int rc = set_state(st, *m, resume ? "restoring" : "starting")) return rc;
        pid = spawn_vm_process(*m, resume, read_fd);
        if (pid <= 0) {
            set_state(st, *m, s);
            return vbox_error("Failed to start the VM process", NS_ERROR_FAILURE);
        }
        m->pid = pid;
        m->pid_start = process_start_time(pid);
        if (int rc = set_state(st, *m, m->state)) return rc;
        uuid = m->uuid;
        name = m->name;
        log_file = m->log_folder() + "/VBox.log";
    }
    printf("Waiting for VM \"%s\" to power on...\n", name.c_str());
    fflush(stdout);
    char report = wait_ready(read_fd);
    close(read_fd);
    if (report == 'R') {
        STATE_LOCK lock;
        STATE st;
        if (!load_state(st)) return state_error();
        MACHINE* m = st.find_machine(uuid);
        if (m && m->pid == pid && (m->state == "starting" || m->state == "restoring")) set_state(st, *m, "running");
        service_log("Started machine '" + name + "' {" + uuid + "}, VM process " + std::to_string(pid));
        printf("VM \"%s\" has been successfully started.\n", name.c_str());
        return EXIT_OK;
    }
    if (report == 0) {
        kill(-pid, SIGKILL);
        wait_gone(pid, 0, 2);
    }
    finish_state(uuid, pid, "poweroff");
    service_log("Machine '" + name + "' failed to start");
    return vbox_error("The virtual machine '" + name + "' has terminated unexpectedly during startup with exit code "
                      "1 (0x1).  More details may be available in '" + log_file + "'", NS_ERROR_FAILURE,
                      "MachineWrap", "IMachine");
}

int cmd_controlvm(const ARGS& a) {
    if (a.size() < 2) return syntax_error("controlvm: expects a machine and an action");
    const std::string& action = a[1];
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE* m = st.find_machine(a[0]);
    if (!m) return machine_not_found(a[0]);
    std::string s = effective_state(*m);
    auto need_args = [&](size_t n) { return a.size() == 2 + n; };
    static const char* const KNOWN[] = {"pause", "resume", "poweroff", "savestate", "acpipowerbutton",
                                        "cpuexecutioncap", "setlinkstate1", "nic1", "natpf1", "vrde", "vrdeport",
                                        "reset"};
    bool known = false;
    for (const char* k : KNOWN) known = known || action == k;
    if (!known) return syntax_error("Invalid parameter '" + action + "'");
    if (!is_live_state(s)) return not_running_error(m->name);

    if (action == "pause") {
        if (!need_args(0)) return syntax_error("Too many parameters");
        if (s != "running") return invalid_state(s, "Running");
        kill(-m->pid, SIGSTOP);
        wait_stopped(m->pid, 2);
        return set_state(st, *m, "paused");
    }
    if (action == "resume") {
        if (!need_args(0)) return syntax_error("Too many parameters");
        if (s != "paused") return invalid_state(s, "Paused");
        kill(-m->pid, SIGCONT);
        return set_state(st, *m, "running");
    }
    if (action == "poweroff" || action == "acpipowerbutton") {
        if (!need_args(0)) return syntax_error("Too many parameters");
        return stop_vm(st, *m, false, &lock);
    }
    if (action == "savestate") {
        if (!need_args(0)) return syntax_error("Too many parameters");
        if (s != "running" && s != "paused") return invalid_state(s, "Running or Paused");
        return stop_vm(st, *m, true, &lock);
    }
    if (action == "reset") {
        return vbox_error("Resetting a machine is not supported by the simulator", VBOX_E_NOT_SUPPORTED,
                          "ConsoleWrap", "IConsole");
    }
    if (s == "gurumeditation") return invalid_state(s, "Running or Paused");
    if (!need_args(1)) return syntax_error("Missing or too many arguments for " + action);
    const std::string& v = a[2];
    if (action == "cpuexecutioncap") {
        long long cap = 0;
        if (!parse_int(v, cap) || cap < 1 || cap > 100)
            return vbox_error("Invalid CPU execution cap value: " + v, NS_ERROR_INVALID_ARG, "MachineWrap", "IMachine");
        m->cpu_cap = static_cast<int>(cap);
    } else if (action == "setlinkstate1") {
        if (v != "on" && v != "off") return syntax_error("Invalid link state '" + v + "'");
        settle_network(*m, now_seconds());
        m->settings["cableconnected1"] = v;
    } else if (action == "nic1") {
        m->settings["nic1"] = v;
    } else if (action == "natpf1") {
        std::string err = apply_natpf(*m, v);
        if (!err.empty()) return vbox_error(err, NS_ERROR_INVALID_ARG, "NATEngineWrap", "INATEngine");
    } else if (action == "vrde") {
        if (v != "on" && v != "off") return syntax_error("Invalid vrde argument '" + v + "'");
        m->settings["vrde"] = v;
    } else if (action == "vrdeport") {
        m->settings["vrdeport"] = v;
    }
    if (int rc = set_state(st, *m, m->state)) return rc;
    save_settings_file(*m);
    return EXIT_OK;
}

}  // namespace vboxsim
