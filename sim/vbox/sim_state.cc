// SPDX-License-Identifier: Apache-2.0
// Loading, saving and locking the simulator's state, and the run-state rules.
#include "sim/vbox/sim_state.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "sim/vbox/sim_text.h"
#include "sim/vbox/sim_version.h"

namespace vboxsim {

// Stores machines and media as lines of text and works out from /proc what a machine is really
// doing. format_machine writes a block and apply_machine_line reads it back for both load_state
// and parse_machine, so keys and field positions must agree between them. Stored live states are
// only claims: effective_state checks them against the recorded pid and start time, and
// network_bytes relies on that answer. Changes go through load_state, an edit and save_state while
// one STATE_LOCK is held.
std::string MACHINE::setting(const std::string& key, const std::string& fallback) const {
    auto it = settings.find(key);
    return it == settings.end() ? fallback : it->second;
}

std::string MACHINE::folder() const { return base_folder + "/" + name; }

std::string MACHINE::log_folder() const {
    const char* dir = getenv("VBOX_USER_VMLOGDIR");
    // A relative path or an older version falls through to the machine's own folder.
    if (dir && dir[0] == '/' && version_at_least(7, 0, 0)) return std::string(dir) + "/" + name;
    return folder() + "/Logs";
}

// Uuids are searched before names, so a snapshot named like another's uuid cannot hide it. Among
// equal names the first stored wins. The pointer goes into the vector and is invalid once
// snapshots are added or removed.
SNAPSHOT* MACHINE::find_snapshot(const std::string& uuid_or_name) {
    for (auto& s : snapshots)
        if (s.uuid == uuid_or_name) return &s;
    for (auto& s : snapshots)
        if (s.name == uuid_or_name) return &s;
    return nullptr;
}

MACHINE* STATE::find_machine(const std::string& name_or_uuid) {
    std::string key = name_or_uuid;
    // A braced uuid has 36 characters plus two braces, 38 in all. Only the uuid search uses the
    // stripped key; names are compared with the text as given.
    if (key.size() == 38 && key.front() == '{' && key.back() == '}') key = key.substr(1, 36);
    for (auto& m : machines)
        if (m.uuid == key) return &m;
    for (auto& m : machines)
        if (m.name == name_or_uuid) return &m;
    return nullptr;
}

MEDIUM* STATE::find_medium(const std::string& path_or_uuid) {
    for (auto& md : media)
        if (md.uuid == path_or_uuid) return &md;
    // Stored paths are compared as plain strings, so the argument is made absolute before the
    // second search.
    std::string abs = absolute_path(path_or_uuid);
    for (auto& md : media)
        if (md.path == abs) return &md;
    return nullptr;
}

std::vector<const MACHINE*> STATE::users_of(const std::string& medium_path) const {
    std::vector<const MACHINE*> out;
    for (const auto& m : machines) {
        for (const auto& a : m.attachments) {
            if (a.medium == medium_path) {
                out.push_back(&m);
                // Stopping at the first match lists a machine once even if it has the medium
                // attached twice.
                break;
            }
        }
    }
    return out;
}

std::string home_dir() {
    const char* v = getenv("VBOX_USER_HOME");
    // An empty variable counts as unset; with HOME missing as well the result is /tmp/.VirtualBox.
    if (v && *v) return v;
    const char* h = getenv("HOME");
    return std::string(h && *h ? h : "/tmp") + "/.VirtualBox";
}

std::string state_path() { return home_dir() + "/vboxsim.state"; }

namespace {

const char* const STATE_MAGIC = "vboxsim-state";

std::string num(double v) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.6f", v);
    return buf;
}

int to_int(const std::string& s) { return atoi(s.c_str()); }

void add(std::string& out, const std::vector<std::string>& fields) {
    out += join_fields(fields);
    out += '\n';
}

// Applies one line of a machine block; false for a line that ends the block.
bool apply_machine_line(MACHINE& m, const std::vector<std::string>& f) {
    const std::string& k = f[0];
    // A field missing from a short line reads as empty, which becomes 0 for numbers and false for
    // flags. A key that matches no branch below is ignored and the block goes on.
    auto at = [&](size_t i) -> std::string { return i < f.size() ? f[i] : std::string(); };
    if (k == "end") return false;
    if (k == "machine") m.uuid = at(1);
    else if (k == "name") m.name = at(1);
    else if (k == "basefolder") m.base_folder = at(1);
    else if (k == "cfgfile") m.cfg_file = at(1);
    else if (k == "ostype") m.ostype = at(1);
    else if (k == "description") m.description = at(1);
    else if (k == "set") m.settings[at(1)] = at(2);
    else if (k == "natpf1") m.natpf1.push_back(at(1));
    else if (k == "ctl") m.ctls.push_back({at(1), at(2), at(3), at(4), to_int(at(5)), at(6)});
    else if (k == "att") m.attachments.push_back({at(1), to_int(at(2)), to_int(at(3)), at(4), at(5)});
    else if (k == "sf") m.shared_folders.push_back({at(1), at(2), at(3) == "1", at(4) == "1"});
    else if (k == "bw") m.bandwidth_groups.push_back({at(1), at(2), at(3)});
    else if (k == "snap") m.snapshots.push_back({at(1), at(2), at(3) == "1", atof(at(4).c_str()), at(5), at(6)});
    else if (k == "current") m.current_snapshot = at(1);
    else if (k == "state") {
        m.state = at(1);
        m.state_time = atof(at(2).c_str());
    } else if (k == "pid") {
        m.pid = to_int(at(1));
        m.pid_start = atoll(at(2).c_str());
        m.guest_pid = to_int(at(3));
        m.additions = at(4) == "1";
        m.crash_saved = at(5) == "1";
    } else if (k == "saved") m.saved_file = at(1);
    else if (k == "mac1") m.mac1 = at(1);
    else if (k == "stopdelay") m.stop_delay = atof(at(1).c_str());
    else if (k == "cpucap") m.cpu_cap = to_int(at(1));
    else if (k == "net") {
        m.net_tx = atof(at(1).c_str());
        m.net_rx = atof(at(2).c_str());
        m.net_since = atof(at(3).c_str());
    } else if (k == "ports") {
        m.ports_asked = to_int(at(1));
        m.ports_applied = to_int(at(2));
        // A missing field must give -1 (not started), because 0 already means that the server
        // failed to start.
        m.vrde_bound = at(3).empty() ? -1 : to_int(at(3));
    }
    return true;
}

}  // namespace

// The "machine" line has to come first, since both readers open a block on it, and "end" last,
// since it alone closes one. List entries keep their vector order, which the readers restore by
// appending.
std::string format_machine(const MACHINE& m) {
    std::string out;
    add(out, {"machine", m.uuid});
    add(out, {"name", m.name});
    add(out, {"basefolder", m.base_folder});
    add(out, {"cfgfile", m.cfg_file});
    add(out, {"ostype", m.ostype});
    add(out, {"description", m.description});
    for (const auto& kv : m.settings) add(out, {"set", kv.first, kv.second});
    for (const auto& r : m.natpf1) add(out, {"natpf1", r});
    for (const auto& c : m.ctls)
        add(out, {"ctl", c.name, c.bus, c.model, c.hostiocache, std::to_string(c.port_count), c.bootable});
    for (const auto& a : m.attachments)
        add(out, {"att", a.ctl, std::to_string(a.port), std::to_string(a.device), a.type, a.medium});
    for (const auto& s : m.shared_folders)
        add(out, {"sf", s.name, s.host_path, s.read_only ? "1" : "0", s.auto_mount ? "1" : "0"});
    for (const auto& b : m.bandwidth_groups) add(out, {"bw", b.name, b.type, b.limit});
    for (const auto& s : m.snapshots)
        add(out, {"snap", s.uuid, s.parent, s.online ? "1" : "0", num(s.time), s.name, s.description});
    add(out, {"current", m.current_snapshot});
    add(out, {"state", m.state, num(m.state_time)});
    add(out, {"pid", std::to_string(m.pid), std::to_string(m.pid_start), std::to_string(m.guest_pid),
              m.additions ? "1" : "0", m.crash_saved ? "1" : "0"});
    add(out, {"saved", m.saved_file});
    add(out, {"mac1", m.mac1});
    add(out, {"stopdelay", num(m.stop_delay)});
    add(out, {"cpucap", std::to_string(m.cpu_cap)});
    add(out, {"net", num(m.net_tx), num(m.net_rx), num(m.net_since)});
    add(out, {"ports", std::to_string(m.ports_asked), std::to_string(m.ports_applied), std::to_string(m.vrde_bound)});
    add(out, {"end"});
    return out;
}

// Succeeds only on reaching "end" with a uuid set; text that runs out earlier gives false and may
// leave m partly filled. Resetting m first matters because list lines append to what is there.
bool parse_machine(const std::string& text, MACHINE& m) {
    m = MACHINE();
    size_t pos = 0;
    bool seen = false;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty()) continue;
        std::vector<std::string> f = split_fields(line);
        if (f[0] == "machine") seen = true;
        // Skips whatever precedes the block, such as the heading line that save_settings_file
        // writes.
        if (!seen) continue;
        if (!apply_machine_line(m, f)) return !m.uuid.empty();
    }
    return false;
}

void save_settings_file(const MACHINE& m) {
    if (m.cfg_file.empty()) return;
    make_dirs(dir_name(m.cfg_file));
    write_file_atomic(m.cfg_file, "# VirtualBox machine settings (simulator format)\n" + format_machine(m));
}

bool load_state(STATE& state) {
    state = STATE();
    std::string text;
    if (!read_file(state_path(), text)) return true;
    if (text.empty()) return true;
    size_t pos = 0;
    // Points into state.machines, which may reallocate as it grows. That is sound because a
    // machine is added only while this is null, after the previous block's "end".
    MACHINE* current = nullptr;
    bool complete = false;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break;     // a line without its end is torn
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.empty()) continue;
        std::vector<std::string> f = split_fields(line);
        // Inside a block every line goes to the machine, even "medium" or "eof". A block without
        // its "end" therefore swallows the closing "eof" and the load reports false.
        if (current) {
            if (!apply_machine_line(*current, f)) current = nullptr;
            continue;
        }
        if (f[0] == "machine") {
            state.machines.emplace_back();
            current = &state.machines.back();
            apply_machine_line(*current, f);
        } else if (f[0] == "medium" && f.size() >= 4) {
            state.media.push_back({f[1], f[2], f[3]});
        } else if (f[0] == "eof") {
            complete = true;
        }
    }
    // Only the "eof" line, written last by save_state, proves the file whole. On false, state
    // still holds what was read.
    return complete;
}

bool save_state(const STATE& state) {
    std::string out;
    add(out, {STATE_MAGIC, "1"});
    for (const auto& m : state.machines) out += format_machine(m);
    for (const auto& md : state.media) add(out, {"medium", md.uuid, md.type, md.path});
    add(out, {"eof"});
    make_dirs(home_dir());
    return write_file_atomic(state_path(), out);
}

// Waits until the lock is free; if the file cannot be opened or locked, fd_ stays -1 and ok() is
// false. fcntl locks belong to the process, so two of these objects in one process do not exclude
// each other, and closing either one's descriptor drops the lock.
STATE_LOCK::STATE_LOCK() : fd_(-1) {
    make_dirs(home_dir());
    std::string path = home_dir() + "/vboxsim.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLKW, &fl) != 0) {
        if (errno != EINTR) {
            close(fd);
            return;
        }
    }
    fd_ = fd;
}

STATE_LOCK::~STATE_LOCK() { release(); }

void STATE_LOCK::release() {
    if (fd_ >= 0) close(fd_);   // closing the descriptor releases the lock
    // Makes a second call harmless, as the destructor calls this again after an early release.
    fd_ = -1;
}

// A state absent from this list is taken by effective_state at face value, with no look at the
// process, so a new state that has a VM process must be added here.
bool is_live_state(const std::string& s) {
    static const char* const LIVE[] = {"starting", "running", "paused", "stopping", "saving", "restoring",
                                       "gurumeditation", "livesnapshotting", "onlinesnapshotting",
                                       "deletingsnapshotlive", "deletingsnapshotlivepaused", "teleporting",
                                       "teleportingpausedvm", "teleportingin"};
    for (const char* l : LIVE)
        if (s == l) return true;
    return false;
}

bool is_opening_state(const std::string& s) { return s == "starting" || s == "restoring"; }

bool is_closing_state(const std::string& s) { return s == "stopping" || s == "saving"; }

namespace {

// Reads the state letter and start time of a process from /proc/PID/stat.
bool read_proc_stat(int pid, char& st, long long& start) {
    st = 0;
    start = 0;
    if (pid <= 0) return false;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    std::string text;
    if (!read_file(path, text)) return false;
    // The command name may itself hold spaces and parentheses, so the last ')' ends it: in "42 (a)
    // b) S 1" the state is S.
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return false;
    // After the command name: state, then fields 4.. ; start time is field 22.
    const char* p = text.c_str() + paren + 1;
    // The command is field 2, so the first word after it raises the count to 3, the state. The
    // start time is reached 19 words later.
    int field = 2;
    while (*p) {
        while (*p == ' ') ++p;
        if (!*p) break;
        ++field;
        if (field == 3) st = *p;
        if (field == 22) {
            start = atoll(p);
            break;
        }
        while (*p && *p != ' ') ++p;
    }
    return true;
}

}  // namespace

void signal_group_of_session(int pgid, int sid, int sig) {
    // kill(-pgid) with a pgid of 1 would address every process that may be signalled, and with 0
    // the caller's own group.
    if (pgid <= 1 || sid <= 1) return;
    DIR* d = opendir("/proc");
    if (!d) return;
    bool ours = false;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string text;
        // A process can end between the directory listing and this read, so a failure just moves
        // on.
        if (!read_file(std::string("/proc/") + e->d_name + "/stat", text)) continue;
        size_t paren = text.rfind(')');
        if (paren == std::string::npos) continue;
        char st = 0;
        int ppid = 0, pgrp = 0, session = 0;
        if (sscanf(text.c_str() + paren + 1, " %c %d %d %d", &st, &ppid, &pgrp, &session) != 4) continue;
        // One member that is not a zombie and matches both numbers is enough to show that the
        // group is still the VM's.
        if (pgrp == pgid && session == sid && st != 'Z') {
            ours = true;
            break;
        }
    }
    closedir(d);
    if (ours) kill(-pgid, sig);
}

long long process_start_time(int pid) {
    char st = 0;
    long long start = 0;
    if (!read_proc_stat(pid, st, start)) return 0;
    if (st == 'Z' || st == 'X' || st == 0) return 0;
    // Since 0 means gone, a process whose start time could not be read is reported as 1.
    return start > 0 ? start : 1;
}

char process_state(int pid) {
    char st = 0;
    long long start = 0;
    if (!read_proc_stat(pid, st, start)) return 0;
    return st;
}

namespace {

// A power-off or save in progress: its command records the final state once the VM
// process is gone, within moments. Until then VirtualBox still shows the state of
// the stop, never "aborted" (a command that was itself killed leaves it so for good).
bool is_stop_being_finished(const MACHINE& m) {
    // With state_time 100 and the process gone, "stopping" is still shown at 129 and no longer at
    // 130.
    return (m.state == "stopping" || m.state == "saving") && now_seconds() - m.state_time < 30;
}

}  // namespace

std::string effective_state(const MACHINE& m) {
    if (!is_live_state(m.state)) return m.state;
    // Applies only when no process is found; while one exists, its start time is checked below.
    if (is_stop_being_finished(m) && (m.pid == 0 || process_start_time(m.pid) == 0)) return m.state;
    if (m.pid == 0) {
        // A start in progress records its VM process within moments.
        if ((m.state == "starting" || m.state == "restoring") && now_seconds() - m.state_time < 60) return m.state;
        return m.crash_saved ? "aborted-saved" : "aborted";
    }
    long long start = process_start_time(m.pid);
    // A pid can be reused, so a differing start time means the VM has gone: recorded 5000 but
    // found 9000 gives "aborted". A pid_start of 0 skips the comparison.
    if (start == 0 || (m.pid_start != 0 && start != m.pid_start)) return m.crash_saved ? "aborted-saved" : "aborted";
    return m.state;
}

namespace {

const double TX_BYTES_PER_SECOND = 1000;
const double RX_BYTES_PER_SECOND = 5000;

// Adapter 1 carries the guest's traffic; only a network group that the adapter
// names (--nicbandwidthgroup1) limits it, as in VirtualBox.
double rate(const MACHINE& m, bool transmit) {
    double r = transmit ? TX_BYTES_PER_SECOND : RX_BYTES_PER_SECOND;
    std::string group = m.setting("nicbandwidthgroup1", "none");
    for (const auto& g : m.bandwidth_groups) {
        if (g.type != "network" || g.name != group) continue;
        unsigned long long cap = 0;
        std::string error;
        // The lowest matching cap wins, and a cap of 0 or an unreadable limit changes nothing.
        // With "4K", 4096 bytes, receiving drops from 5000 to 4096 while sending stays at 1000.
        if (parse_limit(g.limit, cap, error) && cap > 0 && cap < r) r = static_cast<double>(cap);
    }
    return r;
}

}  // namespace

// Accepts digits with at most one unit letter: "10" gives 10485760 bytes, "500K" 512000 and "8k"
// 1000. On failure bytes is left untouched.
bool parse_limit(const std::string& limit, unsigned long long& bytes, std::string& error) {
    if (!limit.empty() && limit[0] == '-') {
        error = "Limit cannot be negative";
        return false;
    }
    size_t digits = limit.find_first_not_of("0123456789");
    // For empty text the search finds nothing and returns npos, just as for all digits, hence the
    // separate test.
    if (digits == 0 || limit.empty()) {
        error = "No digits in limit specifier";
        return false;
    }
    unsigned long long scale = 1024ull * 1024;   // a bare number is megabytes
    if (digits != std::string::npos) {
        std::string suffix = limit.substr(digits);
        if (suffix.find_first_not_of(" \t") == std::string::npos) {
            error = "Trailing spaces in limit!";
            return false;
        }
        static const struct {
            char c;
            unsigned long long scale;
        } UNITS[] = {{'K', 1024ull}, {'M', 1024ull * 1024}, {'G', 1024ull * 1024 * 1024},
                     {'k', 125ull}, {'m', 125000ull}, {'g', 125000000ull}};
        bool known = false;
        for (const auto& u : UNITS) {
            // The suffix must be exactly one character, so "10MB" and "10 M" are both refused.
            if (suffix.size() == 1 && suffix[0] == u.c) {
                scale = u.scale;
                known = true;
            }
        }
        if (!known) {
            error = "Invalid unit suffix. Valid suffixes are: k, m, g, K, M, G";
            return false;
        }
    }
    std::string number = limit.substr(0, digits);
    // Fifteen digits always fit in 64 bits, so strtoull cannot overflow; leading zeros count
    // towards the length.
    if (number.size() > 15) {
        error = "Limit is too big";
        return false;
    }
    unsigned long long v = strtoull(number.c_str(), nullptr, 10);
    // Dividing first avoids overflow in the product: with G the largest number accepted is
    // 17179869183.
    if (v > ~0ull / scale) {
        error = "Limit is too big";
        return false;
    }
    bytes = v * scale;
    return true;
}

// Growth is added at the rate in force now, so call this before changing a bandwidth limit or
// group, or the elapsed time is counted at the new rate. From net_since 100 to now 110 without a
// cap, 10000 bytes are added to net_tx and 50000 to net_rx.
void settle_network(MACHINE& m, double now) {
    if (m.net_since > 0 && now > m.net_since) {
        m.net_tx += rate(m, true) * (now - m.net_since);
        m.net_rx += rate(m, false) * (now - m.net_since);
    }
    // Uses the stored state, so a change of state or cable must already be in m for counting to
    // start or stop.
    bool grows = m.state == "running" && m.setting("cableconnected1", "on") == "on";
    m.net_since = grows ? now : 0;
}

double network_bytes(const MACHINE& m, bool transmit, double now) {
    double total = transmit ? m.net_tx : m.net_rx;
    // Computes growth without storing it, so readers need no lock. If the VM process has vanished,
    // the total stays at what was last settled.
    if (m.net_since > 0 && now > m.net_since && effective_state(m) == "running")
        total += rate(m, transmit) * (now - m.net_since);
    return total;
}

}  // namespace vboxsim
