// SPDX-License-Identifier: Apache-2.0
// Run control: startvm launches a detached VM process, which takes the machine's
// session with it, and waits until it reports that it runs (startvm prints no
// progress); controlvm asks the VM process to pause, resume, save or power off by
// signals and waits for its answer.
#include "sim/vbox/sim_commands.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "sim/vbox/sim_args.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_session.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"
#include "sim/vbox/sim_vm_control.h"

namespace vboxsim {

namespace {

// These names go into a CONTEXT beside a call text and a line number, which the error functions
// take for their messages.
const char* const MISC_CPP = "VBoxManageMisc.cpp";
const char* const CONTROLVM_CPP = "VBoxManageControlVM.cpp";
// Base wait for the VM process's first report. A "W 5" line moves the limit from 20 to 25 seconds
// after the wait began.
const double READY_TIMEOUT_SECONDS = 20;
// The machine's own stop_delay is added to this, so a delay of 3 gives the process 13 seconds
// before SIGKILL.
const double STOP_TIMEOUT_SECONDS = 10;
// Shared by pause, resume and the port changes, which all wait for the VM process to write its
// answer into the state.
const double ANSWER_TIMEOUT_SECONDS = 5;

// Starts the VM process in a session of its own; it reports on the pipe's write
// end and keeps the machine's session lock (a copy of session_fd).
int spawn_vm_process(const MACHINE& m, bool resume, int session_fd, int& read_fd) {
    int fds[2];
    // Returns the child's pid and hands the read end to the caller, who must close it. On each
    // failure path in the parent both ends are closed first, read_fd stays untouched and the
    // result is -1. With close-on-exec the original descriptors do not survive into the new
    // program.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    char exe[4096];
    // readlink writes no terminating NUL, so one byte of the buffer is kept back for the one set
    // below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    exe[n] = '\0';
    // Everything the child passes to execl is built before the fork, so that it need not allocate
    // memory between fork and exec.
    std::string uuid = m.uuid;
    std::string log_folder = m.log_folder();
    const char* mode = resume ? "resume" : "boot";
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        // The child becomes leader of a new session and process group, both numbered with its pid.
        // That is why signal_group_of_session is later called with the same pid twice. It also
        // takes the VM off the caller's terminal.
        setsid();
        // The child must let go of the caller's standard streams. Otherwise a program reading
        // startvm's output through a pipe would see no end of file until the VM stops. If open
        // itself returned 0, 1 or 2, the descriptor is one of the three and stays open.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            if (null_fd > 2) close(null_fd);
        }
        dup2(fds[1], 3);   // dup2 clears close-on-exec on the copy
        if (session_fd >= 0) dup2(session_fd, 4);
        else close(4);
        // A signal mask survives exec. Emptying it keeps a signal blocked in the caller from
        // staying blocked in the VM process, which is controlled by signals.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The program runs itself again, with "VBoxHeadless" as the name shown in process lists.
        // The arguments after the uuid are the report pipe's descriptor, the session lock's
        // descriptor or -1 when there is none, the mode and the log folder. execl returns only if
        // it failed.
        execl(exe, "VBoxHeadless", "--vboxsim-vm", uuid.c_str(), "3", session_fd >= 0 ? "4" : "-1", mode,
              log_folder.c_str(), static_cast<char*>(nullptr));
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which exit
        // would flush a second time. The parent notices the failure as end of file on the pipe.
        _exit(127);
    }
    // The parent must drop its copy of the write end, or wait_ready would never see end of file
    // when the VM process dies and would sit out the whole timeout.
    close(fds[1]);
    read_fd = fds[0];
    return pid;
}

// The VM process's report: "R" (it runs), "F TEXT" (its power-up failed with
// TEXT), or "" when it ended without one or the time ran out. "W SECONDS" lines
// (a start that hangs) extend the wait.
std::string wait_ready(int fd) {
    // The deadline is a point in time, not a duration, so interrupted or repeated polls do not
    // lengthen the wait.
    double deadline = now_seconds() + READY_TIMEOUT_SECONDS;
    std::string got;
    while (true) {
        size_t nl;
        // One read may bring half a line or several lines. Complete lines are taken from the front
        // and the rest stays in got for the next read. If "W 5" and "R" arrive together, the first
        // adds 5 seconds and the second is returned at once.
        while ((nl = got.find('\n')) != std::string::npos) {
            std::string line = got.substr(0, nl);
            got.erase(0, nl + 1);
            if (starts_with(line, "W ")) deadline += atof(line.c_str() + 2);
            else return line;
        }
        double left = deadline - now_seconds();
        if (left <= 0) return "";
        struct pollfd pfd = {fd, POLLIN, 0};
        // Adding 1 makes up for the cast rounding down. With 0.0004 seconds left, 0.4 ms would
        // become 0 and the loop would spin without sleeping; so it sleeps 1 ms.
        int r = poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return "";
        char buf[512];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        // At end of file a last line without its newline is dropped, since only complete lines
        // count as a report.
        if (n <= 0) return "";
        got.append(buf, static_cast<size_t>(n));
    }
}

// Sets the final state of a machine whose VM process was ours (by uuid and pid).
void finish_state(const std::string& uuid, int pid, const std::string& state, const std::string& saved_file = "") {
    // Takes the lock itself and loads the state afresh, because the callers have waited without
    // the lock and other commands may have changed the machine meanwhile. A caller must therefore
    // have given up its own STATE_LOCK.
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return;
    MACHINE* m = st.find_machine(uuid);
    // A pid that is neither ours nor 0 belongs to a newer VM process. If ours was 500 and the
    // record says 612, the machine has been started again and must not be marked as stopped. 0
    // means that no process is recorded, so the final state may still be written.
    if (!m || (m->pid != pid && m->pid != 0)) return;
    double now = now_seconds();
    // settle_network runs once while the record shows the old state and once after the change,
    // both times with the same clock value, so no time falls between the two calls.
    settle_network(*m, now);
    m->state = state;
    m->state_time = now;
    m->pid = 0;
    m->pid_start = 0;
    m->guest_pid = 0;
    m->additions = false;
    // Callers that power off leave the default here, which drops the name of an earlier saved
    // state.
    m->saved_file = saved_file;
    settle_network(*m, now);
    save_state(st);
    save_settings_file(*m);
}

// Changes the state and saves the whole STATE, so other fields set on the machine beforehand are
// written by the same save. The caller holds the STATE_LOCK. The argument may be m.state itself,
// as launch and change_setting pass it; the name then stays and the call serves to save. 0 means
// success.
int set_state(STATE& st, MACHINE& m, const std::string& state) {
    double now = now_seconds();
    settle_network(m, now);
    m.state = state;
    m.state_time = now;
    settle_network(m, now);
    if (!save_state(st)) return state_error();
    return EXIT_OK;
}

// Reports the first attachment whose file is missing and returns that error's status; 0 means that
// each medium was found. "emptydrive" is a marker for a drive without a medium, not a path, so it
// is not looked up.
int missing_medium(const MACHINE& m) {
    for (const auto& at : m.attachments) {
        if (at.medium == "emptydrive" || file_exists(at.medium)) continue;
        return progress_error("Could not open the medium '" + at.medium + "'.\nVD: error VERR_FILE_NOT_FOUND opening "
                              "image file '" + at.medium + "' (VERR_FILE_NOT_FOUND)", VBOX_E_FILE_ERROR, "MediumWrap",
                              "IMedium");
    }
    return 0;
}

// What start_one still needs once launch has returned. These are copies because the STATE that
// holds the MACHINE is local to launch and ends with it. resume and saved_file allow a failed
// restore to be undone, and read_fd is start_one's to close.
struct LAUNCH {
    std::string uuid, name, log_file, saved_file;
    bool resume = false;
    int pid = 0, read_fd = -1;
};

// Locks the machine for its VM process and starts that; 0 or the exit status.
int launch(const std::string& which, LAUNCH& out) {
    // Held until launch returns, so the opening state, the fork and the recorded pid form one step
    // for other commands that take the lock.
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE* m = find_machine_or_fail(st, which, MISC_CPP, 746);
    if (!m) return EXIT_FAILURE_RC;
    SESSION session;
    static const CONTEXT LAUNCH_CONTEXT = {"LaunchVMProcess(a->session, sessionType.raw(), "
                                           "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())", MISC_CPP, 779};
    if (session.lock_for_launch(*m, LAUNCH_CONTEXT)) return EXIT_FAILURE_RC;
    // Read before the record is touched, since s decides between boot and restore and is also the
    // state to go back to if the fork fails.
    std::string s = effective_state(*m);
    // A machine in "aborted-saved" is restored and goes through "restoring", while one in
    // "poweroff" is booted and goes through "starting".
    out.resume = s == "saved" || s == "aborted-saved";
    out.saved_file = m->saved_file;
    make_dirs(m->guest_dir());
    // The previous run's process data must not be saved along with the new opening state.
    m->pid = 0;
    m->pid_start = 0;
    m->guest_pid = 0;
    m->crash_saved = false;
    // Saved before the fork, so the record already shows the machine as opening when the new
    // process begins to run.
    if (int rc = set_state(st, *m, out.resume ? "restoring" : "starting")) return rc;
    out.pid = spawn_vm_process(*m, out.resume, session.fd(), out.read_fd);
    if (out.pid <= 0) {
        set_state(st, *m, s);
        return progress_error("Failed to start the VM process", E_FAIL, "MachineWrap", "IMachine");
    }
    m->pid = out.pid;
    // The system may reuse a pid, so the start time is stored with it; stop_vm later hands both to
    // wait_gone.
    m->pid_start = process_start_time(out.pid);
    // The pid exists only after the fork, which is why a second save is needed. The state's name
    // does not change here.
    if (int rc = set_state(st, *m, m->state)) return rc;
    out.uuid = m->uuid;
    out.name = m->name;
    out.log_file = m->log_folder() + "/VBox.log";
    return EXIT_OK;
}

int start_one(const std::string& which) {
    LAUNCH l;
    if (int rc = launch(which, l)) return rc;
    printf("Waiting for VM \"%s\" to power on...\n", which.c_str());
    // When stdout is a pipe or a file it is buffered, and the line would otherwise appear only
    // after a wait that can last 20 seconds or more.
    fflush(stdout);
    // No STATE_LOCK is held during this wait, because launch's lock ended with it.
    std::string report = wait_ready(l.read_fd);
    close(l.read_fd);
    if (report == "R") {
        STATE_LOCK lock;
        STATE st;
        if (!load_state(st)) return state_error();
        MACHINE* m = st.find_machine(l.uuid);
        // Between the report and this lock another command may have acted on the machine. Only the
        // same process in a state that still counts as opening is set to "running", so a later
        // state is not overwritten.
        if (m && m->pid == l.pid && is_opening_state(m->state)) {
            m->saved_file.clear();
            set_state(st, *m, "running");
        }
        service_log("Started machine '" + l.name + "' {" + l.uuid + "}, VM process " + std::to_string(l.pid));
        printf("VM \"%s\" has been successfully started.\n", which.c_str());
        return EXIT_OK;
    }
    if (report.empty()) {
        // No report means that the process ended or hangs, so its whole group is killed and 2
        // seconds are enough. After an "F" report it is left to end by itself and gets 5.
        signal_group_of_session(l.pid, l.pid, SIGKILL);
        wait_gone(l.pid, 0, 2);
    } else {
        wait_gone(l.pid, 0, 5);
    }
    // A failed restore goes back to "saved" with the same file, so it can be tried again. A failed
    // boot ends in "poweroff", whatever the state was before.
    finish_state(l.uuid, l.pid, l.resume ? "saved" : "poweroff", l.resume ? l.saved_file : "");
    service_log("Machine '" + l.name + "' failed to start");
    if (starts_with(report, "F ")) {
        // The report is a single line, so line breaks in the text arrive as tabs and are turned
        // back here: "F one", a tab and "two" give a message of two lines.
        std::string text = report.substr(2);
        for (char& c : text)
            if (c == '\t') c = '\n';
        return progress_error(text, E_FAIL, "ConsoleWrap", "IConsole");
    }
    return progress_error("The virtual machine '" + l.name + "' has terminated unexpectedly during startup with exit "
                          "code 1 (0x1).  More details may be available in '" + l.log_file + "'", E_FAIL,
                          "MachineWrap", "IMachine");
}

// Console names of machine states, as the Console's errors spell them.
std::string console_state(const std::string& s) {
    static const char* const NAMES[][2] = {{"running", "Running"},   {"paused", "Paused"},
                                           {"gurumeditation", "Stuck"}, {"onlinesnapshotting", "OnlineSnapshotting"},
                                           {"livesnapshotting", "LiveSnapshotting"}, {"stopping", "Stopping"},
                                           {"saving", "Saving"},     {"starting", "Starting"}};
    for (const auto& n : NAMES)
        if (s == n[0]) return n[1];
    // States without an entry are shown under their own name, so "saved" stays "saved".
    return s;
}

int invalid_state(const std::string& state, const char* needed, const char* call) {
    CONTEXT context = {call, CONTROLVM_CPP, 1254};
    return com_error("Invalid machine state: " + console_state(state) + " (must be " + needed + ")",
                     VBOX_E_INVALID_VM_STATE, "ConsoleWrap", "IConsole", &context);
}

// The MachineState numbers of IMachine, for savestate's complaint.
int state_number(const std::string& s) {
    // The position in the table is the number, so the order must not change. "poweroff" is 1,
    // "running" 6 and "gurumeditation" 8; savestate on a machine in the last one prints "Machine
    // in invalid state 8 -- gurumeditation". An unlisted name gives 0.
    static const char* const ORDER[] = {"",        "poweroff", "saved",    "teleported",    "aborted",
                                        "aborted-saved", "running", "paused", "gurumeditation", "teleporting",
                                        "livesnapshotting", "starting", "stopping", "saving", "restoring"};
    for (size_t i = 0; i < sizeof(ORDER) / sizeof(ORDER[0]); ++i)
        if (s == ORDER[i]) return static_cast<int>(i);
    return 0;
}

// Ends the VM process: poweroff (SIGTERM) or savestate (SIGUSR1), then the final state.
int stop_vm(STATE& st, MACHINE& m, bool save, STATE_LOCK& lock, bool progress) {
    // Copied while the lock is held. After its release the loaded record may be out of date, and
    // finish_state looks the machine up again by uuid and pid.
    const std::string uuid = m.uuid;
    const int pid = m.pid;
    const long long start = m.pid_start;
    const double delay = m.stop_delay;
    std::string saved_file;
    if (save) {
        // Named after the time, as VirtualBox names saved states: 2025-06-24T20-20-00-000000000Z.sav
        std::string stamp = iso_time(now_seconds());
        for (char& c : stamp)
            if (c == ':' || c == '.') c = '-';
        saved_file = m.folder() + "/Snapshots/" + stamp + ".sav";
    }
    // The VM process names the file in its log as it writes it.
    if (save) m.saved_file = saved_file;
    // This one save carries the state and, for savestate, the file name. It has to come before the
    // signal and before the lock is released.
    if (int rc = set_state(st, m, save ? "saving" : "stopping")) return rc;
    // Waiting must not hold the lock: the VM process may need it on its way out.
    lock.release();
    // The check matters because kill with pid 0 would signal the caller's own process group.
    if (pid > 0) {
        kill(pid, save ? sig_savestate() : sig_poweroff());
        if (!wait_gone(pid, start, STOP_TIMEOUT_SECONDS + delay)) {
            signal_group_of_session(pid, pid, SIGKILL);
            wait_gone(pid, start, 2);
        }
    }
    if (save) {
        make_dirs(dir_name(saved_file));
        append_file(saved_file, "");
    }
    // Relies on the lock having been released above, as finish_state takes its own. It runs
    // whether the process left by itself or was killed.
    finish_state(uuid, pid, save ? "saved" : "poweroff", saved_file);
    service_log(std::string(save ? "Saved" : "Powered off") + " machine {" + uuid + "}");
    if (progress) print_progress();
    return EXIT_OK;
}

// pause and resume: the VM process answers by setting the state.
int pause_or_resume(STATE& st, MACHINE& m, bool pause, STATE_LOCK& lock) {
    (void)st;
    // The checks below use effective_state, not the stored field, to decide whether the request
    // fits the machine.
    std::string s = effective_state(m);
    // VirtualBox's Console::pause and Console::resume (7.0.14 as seen).
    if (pause && (s == "paused" || s == "onlinesnapshotting")) {
        CONTEXT context = {"Pause()", CONTROLVM_CPP, 383};
        return com_error("Already paused", VBOX_E_INVALID_VM_STATE, "ConsoleWrap", "IConsole", &context);
    }
    if (pause && s != "running") return invalid_state(s, "Running, Teleporting or LiveSnapshotting", "Pause()");
    if (!pause && s != "paused") {
        CONTEXT context = {"Resume()", CONTROLVM_CPP, 395};
        return com_error("Cannot resume the machine as it is not paused (machine state: " +
                             console_state(s) + ")",
                         VBOX_E_INVALID_VM_STATE, "ConsoleWrap", "IConsole", &context);
    }
    // uuid and pid are copied and the lock is released before the signal, because the VM process
    // needs to write the new state while this command waits for it.
    std::string uuid = m.uuid;
    int pid = m.pid;
    lock.release();
    kill(pid, pause ? sig_pause() : sig_resume());
    wait_for_state(uuid, pause ? "paused" : "running", ANSWER_TIMEOUT_SECONDS);
    return EXIT_OK;
}

int set_link_state(MACHINE& m, const std::string& action, const ARGS& a) {
    // "setlinkstate" has 12 letters, so "setlinkstate2" leaves "2". The caller has checked the
    // prefix, without which substr could throw. Just one digit from 1 to 8 passes, so
    // "setlinkstate10" is refused.
    std::string n = action.substr(12);
    if (n.empty() || n.size() > 1 || n[0] < '1' || n[0] > '8')
        return argument_error("Invalid NIC number '" + n + "'.", EXIT_FAILURE_RC);
    if (a.size() < 3) return argument_error("Missing argument to '" + action + "'.", EXIT_FAILURE_RC);
    if (a[2] != "on" && a[2] != "off") return argument_error("Invalid link state '" + a[2] + "'.", EXIT_FAILURE_RC);
    // Settled once under the old cable setting and once under the new one. The change is in memory
    // only; change_setting saves it.
    settle_network(m, now_seconds());
    m.settings["cableconnected" + n] = a[2];
    settle_network(m, now_seconds());
    return EXIT_OK;
}

// controlvm's NAT rule and remote desktop changes reach the VM process, which binds
// or closes its host ports; the command returns once it has (VirtualBox's NAT and
// server take them up before the call returns, as far as a caller can tell; a
// port they cannot bind is only logged).
int tell_vm_process_about_ports(const std::string& uuid, int pid, int asked, STATE_LOCK& lock) {
    // The VM process reports back through the shared state, so the lock must be free before the
    // wait begins.
    lock.release();
    if (pid > 0) kill(pid, sig_ports());
    double deadline = now_seconds() + ANSWER_TIMEOUT_SECONDS;
    while (now_seconds() < deadline) {
        STATE st;
        if (load_state(st)) {
            MACHINE* m = st.find_machine(uuid);
            // Stops when the machine is gone, when another process has taken over, or when the
            // answer has come. The comparison is >= because a later command may have raised the
            // counter: a wait for request 3 is also over once 4 has been applied.
            if (!m || m->pid != pid || m->ports_applied >= asked) break;
        }
        sleep_seconds(0.005);
    }
    return EXIT_OK;
}

// natpf1 "delete NAME" comes as two arguments, a rule as one.
std::string nat_rule_argument(const ARGS& a) {
    // a[0] is the machine, a[1] the action and a[2] must exist, which change_setting checks first.
    // "delete" followed by "ssh" becomes the single text "delete ssh" for apply_natpf.
    if (a[2] == "delete") return a.size() > 3 ? "delete " + a[3] : "delete";
    return a[2];
}

// The settings a running VM takes: CPU cap, link state, NAT rules, VRDE.
int change_setting(STATE& st, MACHINE& m, const std::string& action, const ARGS& a, STATE_LOCK& lock) {
    // A refused value returns before set_state, so nothing of it reaches the saved state. The
    // order of the branches matters: the first two count their arguments themselves, the third
    // turns away short calls for the rest, and the branches after it may read a[2].
    int rc = EXIT_OK;
    if (action == "cpuexecutioncap") {
        long long cap = 0;
        if (a.size() < 3) return argument_error("Missing argument to '" + action + "'.", EXIT_FAILURE_RC);
        // The range is tested on the long long before the cast, so a huge number cannot wrap into
        // a valid cap. 1 and 100 pass, 0 and 101 do not.
        if (!parse_int(a[2], cap) || cap < 1 || cap > 100)
            return argument_error("Invalid ExecutionCap number '" + a[2] + "'.", EXIT_FAILURE_RC);
        m.cpu_cap = static_cast<int>(cap);
    } else if (starts_with(action, "setlinkstate")) {
        rc = set_link_state(m, action, a);
    } else if (a.size() < 3) {
        return argument_error("Missing argument to '" + action + "'.", EXIT_FAILURE_RC);
    } else if (action == "nic1") {
        m.settings["nic1"] = a[2];
    } else if (action == "natpf1") {
        if (a[2] == "delete" && a.size() < 4) return argument_error("Missing argument to '" + action + "'.", EXIT_FAILURE_RC);
        std::string err = apply_natpf(m, nat_rule_argument(a));
        static const CONTEXT ADD = {"AddRedirect(Bstr(strName).raw(), proto, Bstr(strHostIp).raw(), "
                                    "RTStrToUInt16(strHostPort), Bstr(strGuestIp).raw(), RTStrToUInt16(strGuestPort))",
                                    CONTROLVM_CPP, 1002};
        if (!err.empty()) return com_error(err, E_INVALIDARG, "NATEngineWrap", "INATEngine", &ADD);
    } else if (action == "vrde") {
        if (a[2] != "on" && a[2] != "off") return argument_error("Invalid remote desktop server state '" + a[2] + "'.", EXIT_FAILURE_RC);
        m.settings["vrde"] = a[2];
    } else if (action == "vrdeport") {
        m.settings["vrdeport"] = a[2];
    }
    if (rc) return rc;
    const bool ports = action == "natpf1" || action == "vrde" || action == "vrdeport";
    // The counter numbers the port requests. It is raised before the save so that the VM process
    // can find the new number; if it goes from 2 to 3, the wait ends once ports_applied is at
    // least 3.
    if (ports) ++m.ports_asked;
    if (int r = set_state(st, m, m.state)) return r;
    save_settings_file(m);
    // The lock is passed on by reference because the waiting function has to release it.
    if (ports) return tell_vm_process_about_ports(m.uuid, m.pid, m.ports_asked, lock);
    return EXIT_OK;
}

bool known_action(const std::string& action) {
    // "reset" is listed although it is refused, so that it gets its own error and not the one for
    // unknown words.
    static const char* const KNOWN[] = {"pause",      "resume",  "poweroff", "savestate", "acpipowerbutton",
                                        "cpuexecutioncap", "nic1", "natpf1",  "vrde",      "vrdeport", "reset"};
    for (const char* k : KNOWN)
        if (action == k) return true;
    // Only the prefix is tested here; set_link_state judges the number after it.
    return starts_with(action, "setlinkstate");
}

}  // namespace

int cmd_startvm(const ARGS& a) {
    PARSED_ARGS p = parse_args(a, 0, {{"type", 1}, {"putenv", 1}, {"password", 1}, {"password-id", 1}});
    if (!p.error.empty()) return syntax_error("startvm", p.error);
    if (p.positional.empty()) return syntax_error("startvm", "Missing VM name or UUID");
    std::string type = p.get("type", "gui");
    if (type != "gui" && type != "headless" && type != "sdl" && type != "separate" && type != "capture")
        return syntax_error("startvm", "Invalid session type '" + type + "'");
    // One failure does not stop the others. If the second of three machines fails, the third is
    // still started and the command ends with the second one's status; with several failures the
    // last status counts.
    int status = EXIT_OK;
    for (const auto& which : p.positional) {
        {
            // This STATE serves the medium check alone and ends with the block, as launch loads
            // its own under the lock. An unknown name passes through without a message here,
            // because launch reports it.
            STATE st;
            if (!load_state(st)) return state_error();
            MACHINE* m = st.find_machine(which);
            if (m) {
                if (int rc = missing_medium(*m)) {
                    status = rc;
                    continue;
                }
            }
        }
        if (int rc = start_one(which)) status = rc;
    }
    return status;
}

int cmd_controlvm(const ARGS& a) {
    if (a.size() < 2) return syntax_error("controlvm", "Not enough parameters.");
    const std::string& action = a[1];
    // Taken for the whole command. The handlers that wait for the VM process get it by reference
    // and release it themselves.
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE* m = find_machine_or_fail(st, a[0], CONTROLVM_CPP, 1180);
    if (!m) return EXIT_FAILURE_RC;
    SESSION session;
    static const CONTEXT LOCK = {"LockMachine(a->session, LockType_Shared)", CONTROLVM_CPP, 1186};
    if (session.lock(*m, SESSION_SHARED, LOCK)) return EXIT_FAILURE_RC;
    // Comes before the action is checked, so a misspelled action on a machine that is not running
    // is answered with the not-running error.
    if (!session.shared_with_vm()) return not_running_error(m->name);
    if (!known_action(action)) return syntax_error("controlvm", "Invalid parameter '" + action + "'.", EXIT_FAILURE_RC);
    std::string s = effective_state(*m);
    if (action == "pause" || action == "resume") return pause_or_resume(st, *m, action == "pause", lock);
    if (action == "poweroff") return stop_vm(st, *m, false, lock, true);
    // Takes the same path as poweroff and ends in the same state, but prints no progress.
    if (action == "acpipowerbutton") return stop_vm(st, *m, false, lock, false);
    if (action == "savestate") {
        // "paused" is allowed as well, so a paused machine can be saved without being resumed
        // first.
        if (s != "running" && s != "paused") {
            error_lines("Machine in invalid state " + std::to_string(state_number(s)) + " -- " + s);
            return EXIT_FAILURE_RC;
        }
        return stop_vm(st, *m, true, lock, true);
    }
    if (action == "reset") {
        static const CONTEXT RESET = {"Reset()", CONTROLVM_CPP, 1270};
        return com_error("Resetting a machine is not supported by the stand-in", VBOX_E_NOT_SUPPORTED, "ConsoleWrap",
                         "IConsole", &RESET);
    }
    // Only the settings are left at this point, since known_action has refused other words and the
    // branches above have returned.
    return change_setting(st, *m, action, a, lock);
}

}  // namespace vboxsim
