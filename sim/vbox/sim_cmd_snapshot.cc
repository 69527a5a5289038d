// snapshot (take, list, delete, restore, restorecurrent) and debugvm statistics.
// A snapshot is a copy of the guest state directory, the simulated VM's "disk".
#include "sim/vbox/sim_commands.h"

#include <fnmatch.h>
#include <signal.h>
#include <stdio.h>

#include <memory>

#include "sim/vbox/sim_args.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"

namespace vboxsim {

namespace {

std::string display_state(const std::string& s) {
    if (s == "gurumeditation") return "Stuck";
    if (s == "poweroff") return "PoweredOff";
    if (s.empty()) return s;
    std::string d = s;
    d[0] = static_cast<char>(toupper(static_cast<unsigned char>(d[0])));
    return d;
}

int snapshot_not_found(const std::string& name) {
    return vbox_error("Could not find a snapshot named '" + name + "'", VBOX_E_OBJECT_NOT_FOUND, "MachineWrap",
                      "IMachine");
}

int no_snapshots() {
    printf("This machine does not have any snapshots\n");
    return EXIT_FAILURE_RC;
}

void wait_stopped(int pid) {
    double deadline = now_seconds() + 2;
    while (now_seconds() < deadline) {
        char st = process_state(pid);
        if (st == 'T' || st == 't' || st == 0) return;
        sleep_seconds(0.005);
    }
}

int take(STATE& st, MACHINE& m, const std::string& state, const PARSED_ARGS& p) {
    if (p.positional.size() != 1) return syntax_error("snapshot take: expects a snapshot name");
    bool live = is_live_state(state);
    if (live && state != "running" && state != "paused")
        return vbox_error("Cannot take a snapshot of the machine while it is changing state (machine state: " +
                          display_state(state) + ")", VBOX_E_INVALID_VM_STATE, "SessionMachine", "IMachine");
    SNAPSHOT s;
    s.uuid = new_uuid();
    s.parent = m.current_snapshot;
    s.online = state == "running" || state == "paused" || state == "saved";
    s.time = now_seconds();
    s.name = p.positional[0];
    s.description = p.get("description");
    // A running machine is held still while its disk is copied, unless --live.
    bool hold = state == "running" && !p.has("live");
    if (hold) {
        kill(-m.pid, SIGSTOP);
        wait_stopped(m.pid);
    }
    bool copied = copy_tree(m.guest_dir(), m.snapshot_dir(s.uuid) + "/Guest");
    if (hold) kill(-m.pid, SIGCONT);
    if (!copied) {
        return vbox_error("Could not copy the machine state to the snapshot folder '" + m.snapshot_dir(s.uuid) + "'",
                          VBOX_E_FILE_ERROR, "SessionMachine", "IMachine");
    }
    m.snapshots.push_back(s);
    m.current_snapshot = s.uuid;
    if (!save_state(st)) return state_error();
    save_settings_file(m);
    print_progress();
    printf("Snapshot taken. UUID: %s\n", s.uuid.c_str());
    return EXIT_OK;
}

void list_tree(const MACHINE& m, const std::string& parent, int depth, bool details) {
    for (const auto& s : m.snapshots) {
        if (s.parent != parent) continue;
        std::string indent(static_cast<size_t>(3 * (depth + 1)), ' ');
        printf("%sName: %s (UUID: %s)%s\n", indent.c_str(), s.name.c_str(), s.uuid.c_str(),
               s.uuid == m.current_snapshot ? " *" : "");
        if (details && !s.description.empty()) printf("%sDescription:\n%s%s\n", indent.c_str(), indent.c_str(), s.description.c_str());
        list_tree(m, s.uuid, depth + 1, details);
    }
}

void list_machine_readable(const MACHINE& m, const std::string& parent, const std::string& suffix) {
    int n = 0;
    for (const auto& s : m.snapshots) {
        if (s.parent != parent) continue;
        std::string sfx = suffix;
        if (!parent.empty() || n > 0) sfx += "-" + std::to_string(n + 1);
        ++n;
        printf("SnapshotName%s=\"%s\"\nSnapshotUUID%s=\"%s\"\n", sfx.c_str(), s.name.c_str(), sfx.c_str(),
               s.uuid.c_str());
        list_machine_readable(m, s.uuid, sfx);
    }
}

int remove_snapshot(STATE& st, MACHINE& m, const PARSED_ARGS& p) {
    if (p.positional.size() != 1) return syntax_error("snapshot delete: expects a snapshot name or UUID");
    SNAPSHOT* s = m.find_snapshot(p.positional[0]);
    if (!s) return snapshot_not_found(p.positional[0]);
    int children = 0;
    for (const auto& c : m.snapshots) children += c.parent == s->uuid ? 1 : 0;
    if (children > 1) {
        return vbox_error("Snapshot '" + s->name + "' of the machine '" + m.name + "' has more than one child snapshot",
                          VBOX_E_INVALID_OBJECT_STATE, "SessionMachine", "IMachine");
    }
    std::string uuid = s->uuid, parent = s->parent;
    for (auto& c : m.snapshots)
        if (c.parent == uuid) c.parent = parent;
    if (m.current_snapshot == uuid) m.current_snapshot = parent;
    for (size_t i = 0; i < m.snapshots.size(); ++i) {
        if (m.snapshots[i].uuid == uuid) {
            m.snapshots.erase(m.snapshots.begin() + static_cast<long>(i));
            break;
        }
    }
    remove_tree(m.snapshot_dir(uuid));
    if (!save_state(st)) return state_error();
    save_settings_file(m);
    print_progress();
    return EXIT_OK;
}

int restore(STATE& st, MACHINE& m, const std::string& state, const std::string& which) {
    if (is_live_state(state)) {
        return vbox_error("Cannot delete the current state of the running machine (machine state: " +
                          display_state(state) + ")", VBOX_E_INVALID_VM_STATE, "SessionMachine", "IMachine");
    }
    SNAPSHOT* s = m.find_snapshot(which);
    if (!s) {
        if (which == m.current_snapshot) return no_snapshots();
        return snapshot_not_found(which);
    }
    printf("Restoring snapshot '%s' (%s)\n", s->name.c_str(), s->uuid.c_str());
    if (!copy_tree(m.snapshot_dir(s->uuid) + "/Guest", m.guest_dir())) {
        return vbox_error("Could not restore the machine state from '" + m.snapshot_dir(s->uuid) + "'",
                          VBOX_E_FILE_ERROR, "SessionMachine", "IMachine");
    }
    m.current_snapshot = s->uuid;
    m.state = s->online ? "saved" : "poweroff";
    m.state_time = now_seconds();
    m.pid = 0;
    m.pid_start = 0;
    m.net_since = 0;
    if (!save_state(st)) return state_error();
    save_settings_file(m);
    print_progress();
    return EXIT_OK;
}

struct COUNTER {
    std::string name;
    double value;
    const char* unit;
};

}  // namespace

int cmd_snapshot(const ARGS& a) {
    if (a.size() < 2) return syntax_error("snapshot: expects a machine and a sub-command");
    const std::string& sub = a[1];
    if (sub != "take" && sub != "list" && sub != "delete" && sub != "restore" && sub != "restorecurrent")
        return syntax_error("Invalid parameter '" + sub + "'");
    PARSED_ARGS p = parse_args(a, 2, {{"description", 1}, {"live", 0}, {"pause", 0}, {"uniquename", 1},
                                      {"details", 0}, {"machinereadable", 0}});
    if (!p.error.empty()) return syntax_error(p.error);
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE* m = st.find_machine(a[0]);
    if (!m) return machine_not_found(a[0]);
    std::string state = effective_state(*m);
    if (sub == "take") return take(st, *m, state, p);
    if (sub == "delete") return remove_snapshot(st, *m, p);
    if (sub == "restorecurrent") {
        if (!p.positional.empty()) return syntax_error("Too many parameters");
        return restore(st, *m, state, m->current_snapshot);
    }
    if (sub == "restore") {
        if (p.positional.size() != 1) return syntax_error("snapshot restore: expects a snapshot name or UUID");
        return restore(st, *m, state, p.positional[0]);
    }
    if (!p.positional.empty()) return syntax_error("Too many parameters");
    if (m->snapshots.empty()) return no_snapshots();
    if (p.has("machinereadable")) {
        list_machine_readable(*m, "", "");
        if (SNAPSHOT* cur = m->find_snapshot(m->current_snapshot))
            printf("CurrentSnapshotName=\"%s\"\nCurrentSnapshotUUID=\"%s\"\n", cur->name.c_str(), cur->uuid.c_str());
    } else {
        list_tree(*m, "", 0, p.has("details"));
    }
    return EXIT_OK;
}

int cmd_debugvm(const ARGS& a) {
    if (a.size() < 2) return syntax_error("debugvm: expects a machine and a sub-command");
    if (a[1] != "statistics") return syntax_error("Invalid parameter '" + a[1] + "'");
    PARSED_ARGS p = parse_args(a, 2, {{"pattern", 1}, {"reset", 0}, {"descriptions", 0}});
    if (!p.error.empty()) return syntax_error(p.error);
    if (!p.positional.empty()) return syntax_error("Invalid parameter '" + p.positional[0] + "'");
    STATE st;
    std::unique_ptr<STATE_LOCK> lock;   // reading needs no lock, resetting does
    if (p.has("reset")) lock.reset(new STATE_LOCK());
    if (!load_state(st)) return state_error();
    MACHINE* m = st.find_machine(a[0]);
    if (!m) return machine_not_found(a[0]);
    std::string state = effective_state(*m);
    if (!is_live_state(state)) return not_running_error(m->name);
    double now = now_seconds();
    std::vector<std::string> patterns;
    std::string pat = p.get("pattern");
    size_t start = 0;
    while (!pat.empty()) {
        size_t bar = pat.find('|', start);
        patterns.push_back(pat.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    if (p.has("reset")) {
        settle_network(*m, now);
        m->net_tx = m->net_rx = 0;
        if (!save_state(st)) return state_error();
        return EXIT_OK;
    }
    std::vector<COUNTER> counters;
    if (m->setting("nic1", "nat") != "none") {
        double rx = network_bytes(*m, false, now), tx = network_bytes(*m, true, now);
        counters.push_back({"/Devices/E1000#0/ReceiveBytes", rx, "bytes"});
        counters.push_back({"/Devices/E1000#0/TransmitBytes", tx, "bytes"});
        counters.push_back({"/Public/NetAdapter/0/BytesReceived", rx, "bytes"});
        counters.push_back({"/Public/NetAdapter/0/BytesTransmitted", tx, "bytes"});
    }
    counters.push_back({"/TM/CPU/00/cNsTotal", (now - m->state_time) * 1e9, "ns"});
    printf("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n<Statistics>\n");
    for (const auto& c : counters) {
        bool wanted = patterns.empty();
        for (const auto& pt : patterns) wanted = wanted || fnmatch(pt.c_str(), c.name.c_str(), 0) == 0;
        if (!wanted) continue;
        printf("<Counter c=\"%.0f\" unit=\"%s\" name=\"%s\"/>\n", c.value, c.unit, c.name.c_str());
    }
    printf("</Statistics>\n");
    return EXIT_OK;
}

}  // namespace vboxsim
