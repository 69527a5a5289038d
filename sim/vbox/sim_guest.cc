// SPDX-License-Identifier: Apache-2.0
// Running the guest program of a simulated VM.
#include "sim/vbox/sim_guest.h"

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

#include "sim/vbox/sim_guest_network.h"
#include "sim/vbox/sim_text.h"
#include "sim/vbox/sim_version.h"

namespace vboxsim {

namespace {

// Picks the boot medium that is a "#!" script and runs it as the guest of a simulated VM, in a
// process group of its own. The guest's output comes back through a pipe and is both logged and
// split into lines, while a FIFO in the machine's folder carries a second stream of raw bytes.
// GUEST holds the state shared by these steps, and the sign of its pid matters: positive while the
// program runs, negative once it has ended but its group may live on, zero after cleanup.
// find_guest_program must choose the program before start_guest, which relies on the "#!", and
// stop_and_reap_guest comes last.
bool starts_script(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char b[2] = {0, 0};
    ssize_t n = read(fd, b, 2);
    close(fd);
    return n == 2 && b[0] == '#' && b[1] == '!';
}

// Stand in for boot1 to boot4, in that order, when the machine has no such setting.
const char* const BOOT_DEFAULTS[] = {"floppy", "dvd", "disk", "none"};

// Turns a boot device name into the attachment type it refers to. Devices that cannot hold a
// script, such as "none" or "net", give "" and are skipped by find_guest_program.
std::string attach_type(const std::string& device) {
    return device == "disk" ? "hdd" : device == "dvd" ? "dvddrive" : device == "floppy" ? "fdd" : "";
}

// A folder named "shared" wins wherever it stands in the list; otherwise the first one is used, or
// "" if there is none.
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
    size_t nl = text.find('\n');
    // Skips the "#!", so the text must have at least two bytes, as find_guest_program has checked;
    // substr throws on a shorter one.
    std::string first = text.substr(2, nl == std::string::npos ? std::string::npos : nl - 2);
    size_t b = first.find_first_not_of(" \t");
    first = b == std::string::npos ? "" : first.substr(b);
    while (!first.empty() && (first.back() == ' ' || first.back() == '\t' || first.back() == '\r')) first.pop_back();
    std::vector<std::string> cmd;
    size_t sp = first.find_first_of(" \t");
    if (sp == std::string::npos) {
        cmd.push_back(first);
    } else {
        cmd.push_back(first.substr(0, sp));
        // All that follows the interpreter stays one argument, as Linux does it: "#!/usr/bin/env
        // -S a b" gives "/usr/bin/env", "-S a b" and the path.
        std::string rest = first.substr(sp);
        size_t r = rest.find_first_not_of(" \t");
        if (r != std::string::npos) cmd.push_back(rest.substr(r));
    }
    cmd.push_back(path);
    return cmd;
}

// The folder of VBoxControl: "guest" beside this program.
std::string guest_bin_dir() {
    char exe[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return "";
    return dir_name(std::string(exe, static_cast<size_t>(n))) + "/guest";
}

// Runs in the forked child, so the VM process keeps its own environment.
void set_guest_environment(const MACHINE& m, const std::string& program, bool resumed, const std::string& backdoor) {
    setenv("VBOXSIM_SHARED", shared_folder_path(m).c_str(), 1);
    std::string floppy = floppy_path(m);
    // Removed and not merely left alone, since a value inherited from the VM process would promise
    // a floppy that this machine lacks.
    if (floppy.empty()) unsetenv("VBOXSIM_FLOPPY");
    else setenv("VBOXSIM_FLOPPY", floppy.c_str(), 1);
    setenv("VBOXSIM_STATE", m.guest_dir().c_str(), 1);
    setenv("VBOXSIM_DISK", program.c_str(), 1);
    setenv("VBOXSIM_VM_NAME", m.name.c_str(), 1);
    setenv("VBOXSIM_VM_UUID", m.uuid.c_str(), 1);
    setenv("VBOXSIM_RESUMED", resumed ? "1" : "0", 1);
    setenv("VBOXSIM_VMMDEV", backdoor.c_str(), 1);
    setenv("VBOXSIM_ADDITIONS_VERSION", version_text().c_str(), 1);
    const char* path = getenv("PATH");
    std::string bin = guest_bin_dir();
    setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

void open_backdoor(const MACHINE& m, GUEST& g) {
    g.backdoor_path = m.folder() + "/vboxsim-vmmdev.fifo";
    // mkfifo fails on an existing path, so a FIFO left by an earlier run has to go first.
    unlink(g.backdoor_path.c_str());
    if (mkfifo(g.backdoor_path.c_str(), 0600) != 0) return;
    g.backdoor_fd = open(g.backdoor_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Opened after the reading end, because a non-blocking open for writing fails with ENXIO while
    // nobody reads. Holding a writer open keeps the reader from seeing end of file each time a
    // guest process closes the FIFO.
    g.keep_fd = open(g.backdoor_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

void append_to(const std::string& path, const char* data, size_t n) {
    if (path.empty()) return;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // write may accept only part of the data, so the rest is tried again; a real error drops the
    // remainder silently, as logging must not stop the VM.
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        data += w;
        n -= static_cast<size_t>(w);
    }
    close(fd);
}

void append_debug(const GUEST& g, const char* data, size_t n) {
    append_to(g.debug_path, data, n);
    append_to(g.kept_path, data, n);
}

// In the guest's process: the stand-in's note, on the output that is its debug file.
void guest_side_note(const std::string& text) {
    std::string line = "[vboxsim " + iso_time(now_seconds()) + "] " + text + "\n";
    // Descriptor 1 is already the pipe to the VM process, so read_guest_lines logs this note and
    // also returns it among the guest's lines.
    ssize_t w = write(1, line.data(), line.size());
    (void)w;
}

bool readable(int fd) {
    if (fd < 0) return false;
    struct pollfd pfd = {fd, POLLIN, 0};
    // A hang-up counts as readable, so that the caller goes on to read, meets the end of file and
    // can close the descriptor. The zero timeout means this never waits.
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLIN | POLLHUP));
}

}  // namespace

// Boot order decides first, then the order of the controllers, then that of the attachments. A
// medium that is no script is passed over, so with the default order a script on the hard disk
// runs even if a plain floppy image is inserted.
std::string find_guest_program(const MACHINE& m) {
    for (int i = 0; i < 4; ++i) {
        std::string type = attach_type(m.setting("boot" + std::to_string(i + 1), BOOT_DEFAULTS[i]));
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

// Packs the boot order into hexadecimal digits, the first device lowest. The defaults floppy, dvd,
// disk, none give 1, 3 and 2, hence "0231".
std::string boot_sequence(const MACHINE& m) {
    unsigned word = 0;
    int shift = 0;
    for (int i = 0; i < 4; ++i) {
        std::string device = m.setting("boot" + std::to_string(i + 1), BOOT_DEFAULTS[i]);
        unsigned code = device == "floppy" ? 1 : device == "disk" ? 2 : device == "dvd" ? 3 : device == "net" ? 4 : 0;
        // An unused slot takes no digit, so later devices move up: none, disk, none, none gives
        // "0002".
        if (!code) continue;
        word |= code << shift;
        shift += 4;
    }
    char buf[8];
    snprintf(buf, sizeof(buf), "%04x", word);
    return buf;
}

std::string boot_device_name(const MACHINE& m, const std::string& program) {
    for (const auto& at : m.attachments) {
        // An empty program must match nothing; the name then falls back to a hard disk if one is
        // attached.
        if (at.medium != program || program.empty()) continue;
        return at.type == "hdd" ? "Hard Disk" : at.type == "fdd" ? "Floppy" : "CD-ROM";
    }
    for (const auto& at : m.attachments)
        if (at.type == "hdd") return "Hard Disk";
    return "";
}

// If the pipe or the fork fails, g comes back before its pid and out_fd are filled in, with the
// log paths and the FIFO already set up.
GUEST start_guest(const MACHINE& m, const std::string& program, bool resumed) {
    GUEST g;
    g.debug_path = m.log_folder() + "/vboxsim-guest.log";
    g.kept_path = kept_guest_log_path(m);
    append_debug(g, "", 0);
    guest_debug_note(m, "guest program " + program + (resumed ? " (resumed)" : "") + " started");
    open_backdoor(m, g);
    std::vector<std::string> cmd = script_command(program);
    std::vector<char*> argv;
    // These pointers lead into the strings of cmd, which therefore must stay unchanged until
    // execv.
    for (auto& s : cmd) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return g;
    pid_t vm_pid = getpid();
    bool network_off = guest_network_off(m);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return g;
    }
    if (pid == 0) {
        // Parent and child both set the group, so it exists whichever runs first and a signal sent
        // right after the fork finds it.
        setpgid(0, 0);
        // The guest dies with its VM, even when the VM process is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The VM process may have died before the prctl took effect, and then no signal would
        // come; a changed parent reveals that.
        if (getppid() != vm_pid) _exit(1);
        // The copies made by dup2 lack the close-on-exec flag, so they survive execv while the
        // original pipe ends are closed.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, 0);
        signal(SIGPIPE, SIG_DFL);
        // execv resets handlers but keeps ignored signals ignored, and the signal mask below
        // survives it too, so both are cleared for the guest.
        for (int sig = 1; sig < 65; ++sig) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Has to follow the dup2 calls, since the note is written to descriptor 1.
        if (network_off) guest_side_note(isolate_guest_network());
        set_guest_environment(m, program, resumed, g.backdoor_path);
        if (chdir(m.guest_dir().c_str()) != 0) _exit(1);
        execv(argv[0], argv.data());
        fprintf(stderr, "cannot run the guest program's interpreter %s\n", argv[0]);
        _exit(127);
    }
    setpgid(pid, pid);
    // While the parent held this end open, the pipe would never report end of file after the
    // guest's last process is gone.
    close(fds[1]);
    g.pid = pid;
    g.out_fd = fds[0];
    fcntl(g.out_fd, F_SETFL, O_NONBLOCK);
    return g;
}

// The guest's group, while it is one of this VM's (see signal_group_of_session).
void signal_guest(const GUEST& g, int sig) {
    // After guest_ended a pid of 1234 is kept as -1234, so the group 1234 can still be reached; 0
    // means there is nothing to signal.
    int group = g.pid > 0 ? g.pid : -g.pid;
    if (group > 0) signal_group_of_session(group, getsid(0), sig);
}

void stop_guest(const GUEST& g) {
    if (g.pid > 0) signal_guest(g, SIGSTOP);
}

void continue_guest(const GUEST& g) { signal_guest(g, SIGCONT); }

void kill_guest(const GUEST& g) {
    signal_guest(g, SIGCONT);
    signal_guest(g, SIGKILL);
}

void wait_for_guest(const GUEST& g, int ms) {
    struct pollfd pfds[2];
    int n = 0;
    for (int fd : {g.out_fd, g.backdoor_fd}) {
        if (fd < 0) continue;
        pfds[n].fd = fd;
        pfds[n].events = POLLIN;
        pfds[n].revents = 0;
        ++n;
    }
    // With both descriptors closed it sleeps for the same time, so a caller's loop does not spin;
    // 1500 ms becomes 1 s and 500000000 ns.
    if (n == 0) {
        struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
        return;
    }
    poll(pfds, static_cast<nfds_t>(n), ms);
}

void read_guest_lines(GUEST& g, std::vector<std::string>& lines) {
    while (readable(g.out_fd)) {
        char buf[4096];
        ssize_t n = read(g.out_fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        // End of file or an error closes the pipe for good; the -1 makes readable and
        // wait_for_guest skip it from then on.
        if (n <= 0) {
            close(g.out_fd);
            g.out_fd = -1;
            break;
        }
        append_debug(g, buf, static_cast<size_t>(n));
        g.partial.append(buf, static_cast<size_t>(n));
    }
    size_t nl;
    // Only finished lines are handed out: "ab\ncd" yields "ab", and "cd" waits in partial for the
    // next call.
    while ((nl = g.partial.find('\n')) != std::string::npos) {
        lines.push_back(g.partial.substr(0, nl));
        g.partial.erase(0, nl + 1);
    }
    // Bounds the memory used by output without a newline. The dropped text has already gone to the
    // debug logs.
    if (g.partial.size() > 65536) g.partial.clear();
}

void read_backdoor(GUEST& g, std::string& bytes) {
    while (readable(g.backdoor_fd)) {
        char buf[4096];
        ssize_t n = read(g.backdoor_fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
}

// Returns true just once for each guest, since the negated pid makes later calls return false at
// the top.
bool guest_ended(GUEST& g) {
    if (g.pid <= 0) return false;
    int status = 0;
    pid_t r;
    // Waits for any child, so the statuses of other ended children are collected and discarded
    // here; nothing else in this process can wait for them afterwards.
    while ((r = waitpid(-1, &status, WNOHANG)) > 0) {
        if (r != g.pid) continue;
        char buf[128];
        if (WIFEXITED(status)) snprintf(buf, sizeof(buf), "guest program exited with status %d", WEXITSTATUS(status));
        else snprintf(buf, sizeof(buf), "guest program ended by signal %d", WTERMSIG(status));
        g.ending = buf;
        g.pid = -g.pid;   // ended; its group may live on until stop_and_reap_guest
        return true;
    }
    return false;
}

void stop_and_reap_guest(GUEST& g, double grace_seconds) {
    int group = g.pid > 0 ? g.pid : -g.pid;
    if (group > 0) {
        // A paused guest would not act on SIGTERM until continued, so it is woken first.
        signal_guest(g, SIGCONT);
        signal_guest(g, SIGTERM);
        double deadline = now_seconds() + grace_seconds;
        while (g.pid > 0 && now_seconds() < deadline) {
            if (guest_ended(g)) break;
            sleep_seconds(0.02);
        }
        // Sent even if the program ended in time, because processes it started may remain in its
        // group.
        signal_guest(g, SIGKILL);
        if (g.pid > 0) {
            while (waitpid(g.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    // Makes a second call harmless: no group is signalled any more.
    g.pid = 0;
    if (g.keep_fd >= 0) close(g.keep_fd);
    g.keep_fd = -1;
    if (!g.backdoor_path.empty()) unlink(g.backdoor_path.c_str());
}

std::string kept_guest_log_path(const MACHINE& m) {
    const char* dir = getenv("VBOXSIM_KEEP_GUEST_LOGS");
    // An unset or empty variable turns the extra copy off, since append_to ignores an empty path.
    if (!dir || !*dir) return "";
    return std::string(dir) + "/" + m.name + ".vboxsim-guest.log";
}

void guest_debug_note(const MACHINE& m, const std::string& text) {
    // A temporary GUEST that carries only the two log paths, so notes can be written without a
    // running guest.
    GUEST g;
    g.debug_path = m.log_folder() + "/vboxsim-guest.log";
    g.kept_path = kept_guest_log_path(m);
    std::string line = "[vboxsim " + iso_time(now_seconds()) + "] " + text + "\n";
    append_debug(g, line.data(), line.size());
}

}  // namespace vboxsim
