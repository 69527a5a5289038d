// SPDX-License-Identifier: Apache-2.0
// The VM process that startvm launches (the hidden "--vboxsim-vm" entry). It keeps
// the machine's session, writes VBox.log as VirtualBox's VM process does (header,
// state changes, failures), runs the guest program (a "#!" boot medium) as its
// child in a process group of its own, and passes what the guest sends through
// the backdoor (VBoxControl writelog) into the log as guest lines. The guest's
// plain output goes to vboxsim-guest.log in the log folder, for debugging only.
// It obeys SIGTERM (power off), SIGUSR1 (save state) and the real-time signals of
// sim_vm_control.h (pause, resume, hold for a snapshot, release).
#include "sim/vbox/sim_commands.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>

#include "sim/vbox/sim_faults.h"
#include "sim/vbox/sim_guest.h"
#include "sim/vbox/sim_guest_cpu.h"
#include "sim/vbox/sim_guest_network.h"
#include "sim/vbox/sim_host_ports.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"
#include "sim/vbox/sim_version.h"
#include "sim/vbox/sim_vm_control.h"
#include "sim/vbox/sim_vm_log.h"
#include "sim/vbox/sim_vm_texts.h"

namespace vboxsim {

namespace {

// The handler does no more than set these; the loop in run() acts on them between its steps. Power
// off and save are plain flags because either one ends the loop. Pause, resume, hold and release
// are counted so that repeated requests are answered one by one.
volatile sig_atomic_t g_poweroff = 0;
volatile sig_atomic_t g_save = 0;
volatile sig_atomic_t g_pause = 0;
volatile sig_atomic_t g_resume = 0;
volatile sig_atomic_t g_hold = 0;
volatile sig_atomic_t g_release = 0;
volatile sig_atomic_t g_ports = 0;

void on_signal(int sig) {
    if (sig == sig_poweroff()) g_poweroff = 1;
    else if (sig == sig_savestate()) g_save = 1;
    else if (sig == sig_pause()) ++g_pause;
    else if (sig == sig_resume()) ++g_resume;
    else if (sig == sig_hold()) ++g_hold;
    else if (sig == sig_release()) ++g_release;
    else if (sig == sig_ports()) ++g_ports;
}

void install_handlers() {
    struct sigaction sa;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART is left out, so a signal interrupts a blocking system call with EINTR. Code that
    // must finish its call, such as report(), has to retry.
    sa.sa_flags = 0;
    sa.sa_handler = on_signal;
    for (int sig : {sig_poweroff(), sig_savestate(), sig_pause(), sig_resume(), sig_hold(), sig_release(),
                    sig_ports()})
        sigaction(sig, &sa, nullptr);
    // Writing to a pipe whose reader has gone now returns an error, where the default action would
    // end the VM process.
    signal(SIGPIPE, SIG_IGN);
}

double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The launcher gets single lines over this descriptor: "W seconds" for a start that hangs, "F
// message" for a failed one and "R" once the VM runs. A text must therefore contain no newline of
// its own.
void report(int fd, const std::string& line) {
    std::string l = line + "\n";
    ssize_t w;
    do {
        w = write(fd, l.data(), l.size());
    } while (w < 0 && errno == EINTR);
}

// Changes the machine's stored state, when the machine still names this process.
void update_machine(const std::string& uuid, const std::function<void(MACHINE&)>& change) {
    // The lock spans the load, the change and the save; released in between, it would let another
    // command's update be overwritten with older data.
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return;
    MACHINE* m = st.find_machine(uuid);
    // A machine that names another process has been started anew, and this process must not touch
    // its record. A pid of 0 is accepted, since then no other process claims the machine.
    if (!m || (m->pid != getpid() && m->pid != 0)) return;
    double now = now_seconds();
    // The network is settled on both sides of the change with the same time, so the old state
    // counts up to that instant and the new one from it.
    settle_network(*m, now);
    change(*m);
    settle_network(*m, now);
    save_state(st);
}

void set_stored_state(const std::string& uuid, const std::string& state, bool ended = false) {
    update_machine(uuid, [&](MACHINE& m) {
        m.state = state;
        m.state_time = now_seconds();
        if (ended) {
            m.pid = 0;
            m.pid_start = 0;
            m.guest_pid = 0;
            m.additions = false;
        }
    });
}

// Kills the VM's groups when the VM process is gone or forgotten, or its machine
// no longer names it: no VM outlives its VBOX_USER_HOME. With a lifetime
// (VBOXSIM_MAX_VM_SECONDS) it also ends the VM when that has passed.
void run_watchdog(pid_t vm_pid, const std::string& uuid, double max_seconds) {
    setpgid(0, 0);   // outside the VM's groups, so that a pause does not stop it
    double deadline = max_seconds > 0 ? monotonic() + max_seconds : 0;
    int guest = 0;
    while (true) {
        sleep_seconds(0.5);
        // When the VM process dies, the kernel gives this child another parent, so a changed
        // getppid() shows the death without any signal. A passed deadline is treated the same way;
        // a deadline of 0 means no limit.
        bool orphaned = getppid() != vm_pid || (deadline > 0 && monotonic() > deadline);
        bool forgotten = false;
        if (!orphaned) {
            STATE st;
            // A missing state file means that the home is gone. A file that exists but cannot be
            // loaded proves nothing, so that round decides nothing and the next one tries again.
            if (!file_exists(state_path())) {
                forgotten = true;
            } else if (load_state(st)) {
                MACHINE* m = st.find_machine(uuid);
                forgotten = !m || (m->pid != 0 && m->pid != vm_pid) || !is_live_state(m->state);
                // Remembered from round to round, because by the time of the kill the record that
                // holds the guest's pid may have been deleted.
                if (m && m->guest_pid > 0) guest = m->guest_pid;
            }
        }
        if (orphaned || forgotten) {
            // The VM's session outlives its members while this process is in it.
            for (int group : {vm_pid, guest}) {
                signal_group_of_session(group, vm_pid, SIGCONT);
                signal_group_of_session(group, vm_pid, SIGKILL);
            }
            // _exit skips the exit handlers and stdio buffers copied from the VM process by the
            // fork.
            _exit(0);
        }
    }
}

// What SSM writes when it opens a saved state of this version (a real 7.0.14's lines).
LINES saved_state_header() {
    const VERSION& v = version();
    return {"SSM: File header: Format 2.0, VirtualBox Version " + v.text + " r" + v.revision +
                ", 64-bit host, cbGCPhys=8, cbGCPtr=8",
            "SSM: Saved state info:", "SSM:   Build Type: release", "SSM:   Host OS: linux.amd64", "SSM:   OSE: true"};
}

class VM_PROCESS {
  public:
    VM_PROCESS(const MACHINE& m, bool resumed, VM_LOG& log, const VM_FAULTS& faults)
        : m_(m), resumed_(resumed), log_(log), vmmdev_(log), faults_(faults) {}
    int run(int ready_fd);

  private:
    bool power_up(int ready_fd);
    bool lock_media(int ready_fd);
    void boot_guest();
    void to(const char* next) {
        log_.vmm_state(vmm_, next);
        vmm_ = next;
    }
    bool running() const { return std::string(vmm_) == "RUNNING"; }
    void suspend_lines();
    void pause(bool low_memory);
    void resume();
    void hold();
    void release();
    void power_down_lines(bool by_guest);
    int power_off();
    int save();
    void guru_meditation();
    void crash();
    int service_gone();
    int guest_powered_off();
    void read_guest_output();
    bool handle_guest_line(const std::string& line);
    void end_guest(double grace_seconds);
    bool bind_host_ports(int ready_fd);
    void note_vrde_port(int port);
    void take_up_port_changes();
    void after_guest_program();
    bool guest_asked_power_off();
    long long run_nanoseconds() const { return static_cast<long long>(guest_time_ * 1e9); }

    MACHINE m_;
    bool resumed_;
    VM_LOG& log_;
    VMMDEV vmmdev_;
    VM_FAULTS faults_;
    HOST_PORTS ports_;
    GUEST guest_;
    GUEST_CPU guest_cpu_;
    PORT_FORWARDER forwarder_;
    bool guest_network_ = true;
    const char* vmm_ = "CREATING";
    double guest_time_ = 0;
    double next_low_memory_ = -1;
    bool held_ = false;
    bool held_running_ = false;
    bool guru_ = false;
    bool power_off_requested_ = false;
    double ports_due_ = -1;   // when a controlvm port change is taken up (a lag fault)
};

// The host ports bound at power-up; false (the start failed, reported) when a
// forward that cannot be bound stops the power-up, as from 7.1 on.
bool VM_PROCESS::bind_host_ports(int ready_fd) {
    PORTS_OUTCOME outcome = ports_.apply(m_, log_);
    if (!outcome.nat_failed.empty() && nat_bind_failure_stops_power_up()) {
        REFUSAL_LINES lines;
        std::string message;
        nat_power_up_failure(outcome.nat_failed, lines, message);
        log_.lines(lines);
        for (char& c : message)
            if (c == '\n') c = '\t';
        report(ready_fd, "F " + message);
        return false;
    }
    note_vrde_port(outcome.vrde_port);
    return true;
}

void VM_PROCESS::note_vrde_port(int port) {
    update_machine(m_.uuid, [&](MACHINE& m) { m.vrde_bound = port; });
}

bool VM_PROCESS::power_up(int ready_fd) {
    log_.console_state(resumed_ ? "Restoring" : "Starting");
    log_.lines(faults_.vmlog);
    if (faults_.stuck_starting > 0) {
        // The start hangs before the VM runs; its session stays in its opening state.
        report(ready_fd, "W " + std::to_string(faults_.stuck_starting));
        sleep_seconds(faults_.stuck_starting);
    }
    std::string reason = faults_.startfail_reason;
    if (reason.empty() && faults().kernel_warning) reason = "no-driver";
    if (faults_.startfail || !reason.empty()) {
        bool is_64 = m_.ostype.find("_64") != std::string::npos;
        std::string fallback = raw_mode_fallback(reason, is_64, atoi(m_.setting("cpus", "1").c_str()));
        LINES lines;
        std::string message;
        if (!fallback.empty()) {
            log_.line(fallback);
        } else if (power_up_failure(reason, atoi(m_.setting("memory", "128").c_str()), lines, message)) {
            log_.lines(lines);
            // One report line: the message's own line breaks travel as tabs.
            for (char& c : message)
                if (c == '\n') c = '\t';
            report(ready_fd, "F " + message);
            return false;
        } else {
            return false;   // the VM process ends during its start, without a word
        }
    }
    if (!lock_media(ready_fd)) return false;
    // VirtualBox's NAT and remote desktop server bind their host ports while the
    // VM is built; one that fails is logged and, before 7.1, the VM runs on without it.
    if (!bind_host_ports(ready_fd)) return false;
    to("CREATED");
    if (resumed_) {
        to("LOADING");
        log_.lines(saved_state_header());
        to("SUSPENDED");
        to("RESUMING");
    } else {
        to("POWERING_ON");
    }
    to("RUNNING");
    log_.console_state("Running");
    report(ready_fd, "R");
    return true;
}

// The power-up locks the hard disks first: one whose image is gone fails the start
// (a missing DVD or floppy image is skipped). The log lines are a guess.
bool VM_PROCESS::lock_media(int ready_fd) {
    for (const auto& at : m_.attachments) {
        if (at.type != "hdd" || at.medium == "emptydrive" || file_exists(at.medium)) continue;
        std::string message = "Could not open the medium '" + at.medium + "'.\tVD: error VERR_FILE_NOT_FOUND opening "
                              "image file '" + at.medium + "' (VERR_FILE_NOT_FOUND)";
        log_.line("Console: Machine state changed to 'PoweredOff'");
        log_.line("Power up failed (vrc=VERR_FILE_NOT_FOUND, hrc=NS_ERROR_FAILURE (0X80004005))");
        report(ready_fd, "F " + message);
        return false;
    }
    return true;
}

void VM_PROCESS::boot_guest() {
    GUEST_CPU::collect_orphans();
    // Decided at power-on, as the guest's namespace is.
    guest_network_ = !guest_network_off(m_);
    unlink((m_.folder() + "/vboxsim-poweroff.request").c_str());   // one of an earlier run
    std::string program = find_guest_program(m_);
    if (!resumed_) {
        // The PC BIOS writes to the backdoor port too.
        vmmdev_.write("BIOS: Boot : bseqnr=1, bootseq=" + boot_sequence(m_) + "\r\n");
        std::string device = boot_device_name(m_, program);
        if (!device.empty()) vmmdev_.write("BIOS: Booting from " + device + "...\n");
    }
    if (program.empty()) {
        guest_debug_note(m_, "no boot medium holds a guest program: the guest idles");
        return;
    }
    guest_ = start_guest(m_, program, resumed_);
    if (guest_.pid <= 0) {
        guest_debug_note(m_, "could not start the guest program " + program);
        return;
    }
    bool additions = !faults().no_additions && !resumed_;
    if (additions) {
        log_.lines(additions_report(m_.ostype.find("_64") != std::string::npos));
        for (const auto& l : vboxservice_header(guest_.pid)) vmmdev_.write(l + "\n");
    }
    int guest_pid = guest_.pid;
    update_machine(m_.uuid, [&](MACHINE& m) {
        m.guest_pid = guest_pid;
        m.additions = additions || m.additions;
    });
}

void VM_PROCESS::suspend_lines() {
    to("SUSPENDING");
    log_.line("PDMR3Suspend: " + run_time_text(run_nanoseconds()) + " ns run time");
    to("SUSPENDED");
}

void VM_PROCESS::pause(bool low_memory) {
    // A pause is ignored unless the VM runs, so a repeated one changes nothing. One that arrives
    // during a hold is dropped, not kept for later.
    if (!running() || held_) return;
    if (low_memory) log_.lines(low_memory_before_pause(atoi(m_.setting("memory", "128").c_str())));
    suspend_lines();
    log_.console_state("Paused");
    if (low_memory) log_.line(low_memory_after_pause());
    stop_guest(guest_);
    // Stored last, so a command that sees "paused" can rely on the log lines and the stopped
    // guest.
    set_stored_state(m_.uuid, "paused");
}

void VM_PROCESS::resume() {
    if (std::string(vmm_) != "SUSPENDED" || held_) return;
    to("RESUMING");
    to("RUNNING");
    log_.console_state("Running");
    continue_guest(guest_);
    set_stored_state(m_.uuid, "running");
    // While the host's memory stays short, VirtualBox pauses the VM again soon.
    if (next_low_memory_ >= 0 || faults_.lowmem_at >= 0) {
        // With lowmem_at 5, lowmem_again 3 and lowmem_until 10, the VM pauses at 5; a resume there
        // sets 8, and one at 8 sets 11. The resume at 11 is past the limit and ends the series. A
        // negative limit never ends it.
        bool short_still = faults_.lowmem_until < 0 || guest_time_ < faults_.lowmem_until;
        next_low_memory_ = short_still ? guest_time_ + faults_.lowmem_again : -1;
        if (!short_still) faults_.lowmem_at = -1;
    }
}

// A snapshot of a running or paused VM: the VM is suspended (a live one first
// runs on while its memory is copied) and its state saved, as a real 7.0.14 logs
// it; the machine's stored state says which kind the command takes.
void VM_PROCESS::hold() {
    // Answered in every case, so that the snapshot command never waits for nothing.
    struct ANSWER {
        std::string path;
        ~ANSWER() { append_file(path, ""); }
    } answer{hold_answer_path(m_.folder())};
    if (held_ || guru_) return;
    held_running_ = running();
    STATE st;
    MACHINE* m = load_state(st) ? st.find_machine(m_.uuid) : nullptr;
    bool live = held_running_ && m && m->state == "livesnapshotting";
    if (live) {
        log_.console_state("LiveSnapshotting");
        to("RUNNING_LS");
        to("SUSPENDING_LS");
        log_.line("PDMR3Suspend: " + run_time_text(run_nanoseconds()) + " ns run time");
        to("SUSPENDED_LS");
        log_.console_state("OnlineSnapshotting");
    } else {
        log_.console_state("OnlineSnapshotting");
        if (held_running_) suspend_lines();
    }
    if (held_running_) stop_guest(guest_);
    to("SAVING");
    std::string stamp = iso_time(now_seconds());
    for (char& c : stamp)
        if (c == ':' || c == '.') c = '-';
    log_.line("SSM: Successfully saved the VM state to '" + m_.folder() + "/Snapshots/" + stamp + ".sav'");
    to("SUSPENDED");
    held_ = true;
}

void VM_PROCESS::release() {
    if (!held_) return;
    held_ = false;
    if (held_running_) {
        to("RESUMING");
        to("RUNNING");
        log_.console_state("Running");
        continue_guest(guest_);
    } else {
        log_.console_state("Paused");
    }
}

void VM_PROCESS::power_down_lines(bool by_guest) {
    if (std::string(vmm_) != "OFF") to("POWERING_OFF");
    log_.line("PDMR3PowerOff: " + run_time_text(run_nanoseconds()) + " ns run time");
    to("OFF");
    // When the guest shuts itself down, Stopping follows OFF; on a request from the host,
    // power_off() has logged it before this call.
    if (by_guest) log_.console_state("Stopping");
}

int VM_PROCESS::power_off() {
    const char* was = guru_ ? "GuruMeditation" : running() ? "Running" : "Paused";
    log_.line(std::string("Console::powerDown(): A request to power off the VM has been issued (mMachineState=") +
              was + ", InUninit=0)");
    log_.console_state("Stopping");
    sleep_seconds(m_.stop_delay);
    end_guest(2.0);
    power_down_lines(false);
    // The Console reports its last state once the VM is destroyed.
    to("DESTROYING");
    to("TERMINATED");
    log_.console_state("PoweredOff");
    return 0;
}

int VM_PROCESS::save() {
    if (running()) {
        suspend_lines();
        log_.console_state("Paused");
    }
    log_.console_state("Saving");
    sleep_seconds(m_.stop_delay);
    STATE st;
    std::string file;
    if (load_state(st)) {
        if (MACHINE* m = st.find_machine(m_.uuid)) file = m->saved_file;
    }
    to("SAVING");
    log_.line("SSM: Successfully saved the VM state to '" + file + "'");
    to("SUSPENDED");
    end_guest(0);
    power_down_lines(false);
    to("DESTROYING");
    to("TERMINATED");
    log_.console_state("Saved");
    return 0;
}

void VM_PROCESS::guru_meditation() {
    if (guru_) return;
    // Set before end_guest(), which reads the guest's output again: a second request in it would
    // otherwise start this method anew. It also keeps the timed fault from repeating in later
    // rounds.
    guru_ = true;
    if (faults_.guru_code == "VERR_EM_NO_MEMORY") log_.line("PGM: no more handy pages!");
    to("GURU_MEDITATION");
    log_.console_state("GuruMeditation");
    log_.lines(guru_block(faults_.guru_code));
    // The guest ends but the VM process stays, as a VM in guru meditation does, until it is
    // powered off.
    end_guest(0.5);
    set_stored_state(m_.uuid, "gurumeditation");
}

void VM_PROCESS::crash() {
    // Has to be stored first, because the last line kills this process too. No state change is
    // logged or stored, which is how a crash looks from outside.
    if (faults_.crash_saved) update_machine(m_.uuid, [](MACHINE& m) { m.crash_saved = true; });
    // The guest has a process group of its own, which the kill of this process's group would not
    // reach.
    kill_guest(guest_);
    kill(-getpgrp(), SIGKILL);
}

// VBoxSVC died: the VM process notices within a few seconds, says so and
// powers the VM off itself (its Console being torn down: InUninit=1); the
// machine then reads poweroff, as on a real 7.0.14.
int VM_PROCESS::service_gone() {
    const char* was = running() ? "Running" : "Paused";
    log_.line("VirtualBoxClient: detected unresponsive VBoxSVC (hrc=NS_ERROR_CALL_FAILED)");
    log_.line("VBoxHeadless: VBoxSVC became unavailable, exiting.");
    log_.line(std::string("Console::powerDown(): A request to power off the VM has been issued (mMachineState=") +
              was + ", InUninit=1)");
    end_guest(0);
    return guest_powered_off();
}

int VM_PROCESS::guest_powered_off() {
    power_down_lines(true);
    to("DESTROYING");
    to("TERMINATED");
    log_.console_state("PoweredOff");
    update_machine(m_.uuid, [](MACHINE& m) {
        if (m.state != "running" && m.state != "starting" && m.state != "restoring") return;
        m.state = "poweroff";
        m.state_time = now_seconds();
        m.pid = 0;
        m.pid_start = 0;
        m.guest_pid = 0;
        m.additions = false;
    });
    return 0;
}

bool VM_PROCESS::handle_guest_line(const std::string& line) {
    // The stand-in's own requests, for tests: not something a real guest can do.
    if (line == "VBOXSIM:GURU") guru_meditation();
    else if (line == "VBOXSIM:ABORT") crash();
    else if (line == "VBOXSIM:SVCDIE") faults_.svcdie_at = 0;
    else if (line == "VBOXSIM:POWEROFF") power_off_requested_ = true;
    else if (starts_with(line, "VBOXSIM:LOG ")) log_.line(line.substr(12));
    else return false;
    return true;
}

void VM_PROCESS::read_guest_output() {
    std::vector<std::string> lines;
    read_guest_lines(guest_, lines);
    for (const auto& l : lines) handle_guest_line(l);
    std::string bytes;
    // The bytes may stop in the middle of a line; the rest waits in vmmdev_ for the next read.
    read_backdoor(guest_, bytes);
    if (!bytes.empty()) vmmdev_.write(bytes);
}

// controlvm changed a forwarding rule or the server's port: the sockets follow the
// machine's state, and the command that waits is told they do.
void VM_PROCESS::take_up_port_changes() {
    STATE st;
    if (!load_state(st)) return;
    MACHINE* m = st.find_machine(m_.uuid);
    if (!m) return;
    PORTS_OUTCOME outcome = ports_.apply(*m, log_);
    int asked = m->ports_asked;
    update_machine(m_.uuid, [&](MACHINE& mm) {
        mm.ports_applied = asked;
        mm.vrde_bound = outcome.vrde_port;
    });
}

// A real guest's program that ends leaves its system running: the VM runs on idle
// until someone powers it off. Its other processes live on too.
void VM_PROCESS::after_guest_program() {
    read_guest_output();
    guest_debug_note(m_, guest_.ending);
    guest_debug_note(m_, "the guest program has ended: the VM runs on idle, as a real VM does when its program ends "
                         "without powering it off (a guest powers its VM off with VBoxControl poweroff or "
                         "VBOXSIM:POWEROFF)");
}

// The stand-in's VBoxControl poweroff leaves a request file in the VM's folder.
bool VM_PROCESS::guest_asked_power_off() {
    std::string request = m_.folder() + "/vboxsim-poweroff.request";
    if (!file_exists(request)) return false;
    unlink(request.c_str());
    return true;
}

void VM_PROCESS::end_guest(double grace_seconds) {
    read_guest_output();
    stop_and_reap_guest(guest_, grace_seconds);
    // The second read collects what the guest wrote while it was ending; without it the last guest
    // lines would be missing from the log.
    read_guest_output();
}

int VM_PROCESS::run(int ready_fd) {
    if (!power_up(ready_fd)) return 1;
    close(ready_fd);
    boot_guest();
    next_low_memory_ = faults_.lowmem_at;
    double last = monotonic();
    while (true) {
        wait_for_guest(guest_, 100);
        double now = monotonic();
        double step = now - last;
        last = now;
        if (running() && !held_ && !guru_) {
            guest_time_ += step < 0.5 ? step : 0.5;
            guest_cpu_.take_on(guest_.pid, 0.2);
        }
        read_guest_output();
        forwarder_.forward(ports_.nat_listeners(), guest_network_, m_);
        if (guest_asked_power_off()) power_off_requested_ = true;
        if (g_poweroff) return power_off();
        if (g_save) return save();
        while (g_hold > 0) {
            --g_hold;
            hold();
        }
        while (g_release > 0) {
            --g_release;
            release();
        }
        while (g_pause > 0) {
            --g_pause;
            pause(false);
        }
        while (g_resume > 0) {
            --g_resume;
            resume();
        }
        if (g_ports > 0) {
            g_ports = 0;
            ports_due_ = now + port_change_lag(m_.name);
        }
        if (ports_due_ >= 0 && now >= ports_due_) {
            ports_due_ = -1;
            take_up_port_changes();
        }
        if (faults_.crash_at >= 0 && guest_time_ >= faults_.crash_at) crash();
        if (faults_.svcdie_at >= 0 && guest_time_ >= faults_.svcdie_at) return service_gone();
        if (faults_.guru_at >= 0 && guest_time_ >= faults_.guru_at) guru_meditation();
        if (next_low_memory_ >= 0 && guest_time_ >= next_low_memory_ && running() && !held_) {
            next_low_memory_ = -1;
            pause(true);
        }
        if (power_off_requested_) {
            end_guest(1.0);
            return guest_powered_off();
        }
        if (!guru_ && guest_ended(guest_)) after_guest_program();
    }
}

}  // namespace

int vm_process_main(const ARGS& a) {
    if (a.size() != 5) return EXIT_SYNTAX;
    std::string uuid = a[0];
    int ready_fd = atoi(a[1].c_str());
    int session_fd = atoi(a[2].c_str());
    bool resumed = a[3] == "resume";
    std::string log_folder = a[4];
    // A copy inherited by the guest program would keep the stream open, and the reader would not
    // see its end.
    fcntl(ready_fd, F_SETFD, FD_CLOEXEC);
    // The session lock stays with this process, not with the guest.
    if (session_fd >= 0) fcntl(session_fd, F_SETFD, FD_CLOEXEC);
    // Installed before the slow part of the start. A request that arrives during it is remembered
    // and answered when the loop begins, where the default action would kill the process.
    install_handlers();

    STATE st;
    load_state(st);
    MACHINE* found = st.find_machine(uuid);
    if (!found) return EXIT_FAILURE_RC;
    MACHINE m = *found;
    // The zero point of the log's program times; it must come from the same clock that VM_LOG
    // reads.
    double start = monotonic();
    VM_FAULTS vf = vm_start_faults(m.name);
    m.stop_delay = vf.stuck_stopping;
    update_machine(uuid, [&](MACHINE& mm) { mm.stop_delay = vf.stuck_stopping; });

    VM_LOG log(log_folder, start);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    // readlink adds no terminating zero, so the length comes from its result; a failure gives an
    // empty path.
    log.lines(log_header(getpid(), std::string(exe, n > 0 ? static_cast<size_t>(n) : 0), log.opened()));
    log.lines(extension_pack_lines());

    pid_t vm_pid = getpid();
    // Forked before the guest starts, so the guest has a watcher from its first moment.
    pid_t dog = fork();
    if (dog == 0) {
        // The watchdog lives on after the start, and its copies would keep the report stream and
        // the session open when the VM process has closed them or died.
        close(ready_fd);
        if (session_fd >= 0) close(session_fd);
        const char* max = getenv("VBOXSIM_MAX_VM_SECONDS");
        run_watchdog(vm_pid, m.uuid, max ? atof(max) : 0);
        _exit(0);
    }
    VM_PROCESS vm(m, resumed, log, vf);
    return vm.run(ready_fd);
}

}  // namespace vboxsim
