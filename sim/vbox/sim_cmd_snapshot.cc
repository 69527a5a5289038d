// SPDX-License-Identifier: Apache-2.0
// snapshot (take, list, delete, restore, restorecurrent) and debugvm statistics.
// A snapshot is a copy of the guest state directory, the simulated VM's "disk".
// Both commands share a running VM's session; while an operation runs the
// machine shows its transient state (onlinesnapshotting, deletingsnapshot, ...),
// which a "stuck phase=snapshot" fault holds for a while.
#include "sim/vbox/sim_commands.h"

#include <fnmatch.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "sim/vbox/sim_args.h"
#include "sim/vbox/sim_faults.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_session.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"
#include "sim/vbox/sim_vm_control.h"

namespace vboxsim {

namespace {

const char* const SNAPSHOT_CPP = "VBoxManageSnapshot.cpp";
const char* const DEBUGVM_CPP = "VBoxManageDebugVM.cpp";

// Callers return this value directly, so the lookup failure becomes the exit code of the whole
// command.
int snapshot_not_found(const std::string& name) {
    static const CONTEXT FIND = {"FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", SNAPSHOT_CPP, 583};
    return com_error("Could not find a snapshot named '" + name + "'", VBOX_E_OBJECT_NOT_FOUND, "MachineWrap",
                     "IMachine", &FIND);
}

// The message goes to stdout, yet the result is a failure: listing a machine that has no snapshots
// ends with EXIT_FAILURE_RC, not EXIT_OK.
int no_snapshots() {
    printf("This machine does not have any snapshots\n");
    return EXIT_FAILURE_RC;
}

// Sets the machine's state under the lock; false when it is gone.
bool set_transient(const std::string& uuid, const std::string& state) {
    // The state is loaded afresh under this lock because callers released theirs earlier, so their
    // own STATE may be out of date. Besides announcing a state, take and restore use this to put
    // the old one back when a copy fails.
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return false;
    MACHINE* m = st.find_machine(uuid);
    if (!m) return false;
    m->state = state;
    m->state_time = now_seconds();
    return save_state(st);
}

// The operation's work on the machine as it stands after the transient state,
// under the lock: sets the final state (unless the VM changed it meanwhile).
template <typename F>
bool finish(const std::string& uuid, const std::string& transient, const std::string& final_state, F change) {
    // Lock first, then load: the change must apply to what is stored now, not to the caller's
    // older STATE, or updates made by other commands during the long copy would be overwritten.
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return false;
    MACHINE* m = st.find_machine(uuid);
    if (!m) return false;
    change(*m);
    // The change is kept in either case, but the state only moves on if it is still the transient
    // one. If it went from onlinesnapshotting to poweroff during the copy, the snapshot is
    // recorded and poweroff stays.
    if (m->state == transient) {
        m->state = final_state;
        m->state_time = now_seconds();
    }
    // The settings file is written only after the state was saved, so it does not get ahead of the
    // stored state. A false result here also means that no settings file was written.
    if (!save_state(st)) return false;
    save_settings_file(*m);
    return true;
}

// Holds a running or paused VM still while its disk is copied.
struct HOLD {
    // A pid of 0 means nothing is held; both begin and the destructor rely on that, so an unused
    // HOLD sends no signal.
    int pid = 0, guest = 0;
    void begin(const MACHINE& m) {
        pid = m.pid;
        guest = m.guest_pid;
        if (pid <= 0) return;
        const std::string answer = hold_answer_path(m.folder());
        // An answer left over from an earlier hold would end the wait at once, so it is removed
        // before the signal goes out. The second unlink clears the answer to this one.
        unlink(answer.c_str());
        kill(pid, sig_hold());
        wait_hold_answer(answer, pid, 5);
        unlink(answer.c_str());
        // The guest is a separate process from the VM, so its stop is waited for separately before
        // the caller starts copying its directory.
        if (guest > 0) wait_stopped(guest, 2);
    }
    ~HOLD() {
        if (pid > 0) kill(pid, sig_release());
    }
};

int take(STATE& st, MACHINE& m, const std::string& state, STATE_LOCK& lock, const PARSED_ARGS& p) {
    if (p.positional.size() != 1) return syntax_error("snapshot", "Missing snapshot name", EXIT_FAILURE_RC);
    bool online = state == "running" || state == "paused";
    // Running and paused are the only live states a snapshot can start from. Any other live state,
    // such as another operation's transient one, is refused here before anything is changed.
    if (is_live_state(state) && !online) {
        static const CONTEXT TAKE = {"TakeSnapshot(Bstr(pszName).raw(), Bstr(pszDescription).raw(), fPause, "
                                     "bstrSnapshotId.asOutParam(), progress.asOutParam())", SNAPSHOT_CPP, 521};
        return com_error("Cannot take a snapshot of the machine while it is changing state (machine state: " +
                         state + ")", VBOX_E_INVALID_VM_STATE, "SessionMachine", "IMachine", &TAKE);
    }
    // The live option counts only for a running VM; a paused one given the same option still goes
    // through onlinesnapshotting.
    bool live = online && p.has("live") && state == "running";
    std::string transient = !online ? "snapshotting" : live ? "livesnapshotting" : "onlinesnapshotting";
    SNAPSHOT s;
    s.uuid = new_uuid();
    // The new snapshot hangs below the current one. With no current snapshot the parent is empty,
    // which is how the listing functions recognise a root.
    s.parent = m.current_snapshot;
    // A saved machine counts as online too, because restoring such a snapshot must lead back to
    // the saved state rather than to poweroff.
    s.online = online || state == "saved";
    s.time = now_seconds();
    s.name = p.positional[0];
    s.description = p.get("description");
    // Taken before the state changes. Once the lock is released the stored state may move on, so
    // the rest works from this copy and leaves the final update to finish.
    MACHINE copy = m;
    m.state = transient;
    if (!save_state(st)) return state_error();
    // The transient state must be saved before this release. Other commands can then read it
    // during the copy, which would otherwise block them for its whole length.
    lock.release();
    HOLD hold;
    // A live snapshot too suspends the VM at its end, to save the state.
    if (online) hold.begin(copy);
    sleep_seconds(snapshot_stuck_seconds(copy.name));
    bool copied = copy_tree(copy.guest_dir(), copy.snapshot_dir(s.uuid) + "/Guest");
    // The VM resumes as soon as the copy ends, before finish has to wait for the lock. Clearing
    // pid keeps the destructor from sending a second release signal.
    if (hold.pid > 0) kill(hold.pid, sig_release());
    hold.pid = 0;
    print_progress();
    // The snapshot is recorded only after its files are in place, so a failed copy leaves no entry
    // pointing at missing data, and the machine returns to the state it had before.
    if (!copied || !finish(copy.uuid, transient, state, [&](MACHINE& now) {
            now.snapshots.push_back(s);
            now.current_snapshot = s.uuid;
        })) {
        set_transient(copy.uuid, state);
        return progress_error("Could not copy the machine state to the snapshot folder '" +
                              copy.snapshot_dir(s.uuid) + "'", VBOX_E_FILE_ERROR, "SessionMachine", "IMachine");
    }
    printf("Snapshot taken. UUID: %s\n", s.uuid.c_str());
    return EXIT_OK;
}

// Prints the children of the given parent in stored order, each followed by its own subtree. An
// empty parent starts at the roots. Every level adds three spaces to the fixed three, so a
// snapshot at depth 2 is indented by nine.
void list_tree(const MACHINE& m, const std::string& parent, int depth) {
    for (const auto& s : m.snapshots) {
        if (s.parent != parent) continue;
        std::string indent(static_cast<size_t>(3 * depth), ' ');
        printf("   %sName: %s (UUID: %s)%s\n", indent.c_str(), s.name.c_str(), s.uuid.c_str(),
               s.uuid == m.current_snapshot ? " *" : "");
        if (!s.description.empty()) {
            if (s.description.find('\n') == std::string::npos)
                printf("   %sDescription: %s\n", indent.c_str(), s.description.c_str());
            else printf("   %sDescription:\n%s\n", indent.c_str(), s.description.c_str());
        }
        list_tree(m, s.uuid, depth + 1);
    }
}

void list_machine_readable(const MACHINE& m, const std::string& parent, const std::string& suffix) {
    int n = 0;
    for (const auto& s : m.snapshots) {
        if (s.parent != parent) continue;
        std::string sfx = suffix;
        // Roots get no suffix; below them each level appends its position among its siblings. The
        // second child of the root's first child is printed as SnapshotName-1-2, and
        // CurrentSnapshotNode refers to the same key.
        if (!parent.empty()) sfx += "-" + std::to_string(n + 1);
        ++n;
        printf("SnapshotName%s=\"%s\"\nSnapshotUUID%s=\"%s\"\n", sfx.c_str(), s.name.c_str(), sfx.c_str(),
               s.uuid.c_str());
        if (!s.description.empty()) printf("SnapshotDescription%s=\"%s\"\n", sfx.c_str(), s.description.c_str());
        if (s.uuid == m.current_snapshot) {
            printf("CurrentSnapshotName=\"%s\"\nCurrentSnapshotUUID=\"%s\"\nCurrentSnapshotNode=\"SnapshotName%s\"\n",
                   s.name.c_str(), s.uuid.c_str(), sfx.c_str());
        }
        list_machine_readable(m, s.uuid, sfx);
    }
}

int remove_snapshot(STATE& st, MACHINE& m, const std::string& state, STATE_LOCK& lock, const PARSED_ARGS& p) {
    if (p.positional.size() != 1) return syntax_error("snapshot", "Expecting snapshot name only", EXIT_FAILURE_RC);
    SNAPSHOT* s = m.find_snapshot(p.positional[0]);
    if (!s) return snapshot_not_found(p.positional[0]);
    int children = 0;
    // One child can take the deleted snapshot's place under its parent; with more than one the
    // request is refused before any state changes.
    for (const auto& c : m.snapshots) children += c.parent == s->uuid ? 1 : 0;
    static const CONTEXT DELETE = {"DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())", SNAPSHOT_CPP, 601};
    if (children > 1) {
        return com_error("Snapshot '" + s->name + "' of the machine '" + m.name + "' has more than one child snapshot",
                         VBOX_E_INVALID_OBJECT_STATE, "SessionMachine", "IMachine", &DELETE);
    }
    std::string transient = state == "running" ? "deletingsnapshotlive"
                            : state == "paused" ? "deletingsnapshotlivepaused" : "deletingsnapshot";
    printf("Deleting snapshot '%s' (%s)\n", s->name.c_str(), s->uuid.c_str());
    fflush(stdout);
    // The pointer s leads into the caller's STATE, while finish works on a newly loaded one, so
    // the snapshot has to be found again by its UUID.
    std::string uuid = s->uuid;
    MACHINE copy = m;
    m.state = transient;
    if (!save_state(st)) return state_error();
    lock.release();
    sleep_seconds(snapshot_stuck_seconds(copy.name));
    remove_tree(copy.snapshot_dir(uuid));
    print_progress();
    if (!finish(copy.uuid, transient, state, [&](MACHINE& now) {
            // With a chain A, B, C and B current, deleting B makes A the parent of C and the
            // current snapshot. The parent has to be read before the erase. Deleting a root leaves
            // its child with an empty parent, which makes it the new root.
            std::string parent;
            for (const auto& x : now.snapshots)
                if (x.uuid == uuid) parent = x.parent;
            for (auto& c : now.snapshots)
                if (c.parent == uuid) c.parent = parent;
            if (now.current_snapshot == uuid) now.current_snapshot = parent;
            now.snapshots.erase(std::remove_if(now.snapshots.begin(), now.snapshots.end(),
                                               [&](const SNAPSHOT& x) { return x.uuid == uuid; }),
                                now.snapshots.end());
        }))
        return state_error();
    return EXIT_OK;
}

int restore(STATE& st, MACHINE& m, const std::string& state, STATE_LOCK& lock, const std::string& which) {
    if (is_live_state(state)) {
        static const CONTEXT RESTORE = {"RestoreSnapshot(pSnapshot, pProgress.asOutParam())", SNAPSHOT_CPP, 640};
        return com_error("Cannot delete the current state of the running machine (machine state: " + state + ")",
                         VBOX_E_INVALID_VM_STATE, "SessionMachine", "IMachine", &RESTORE);
    }
    SNAPSHOT* s = m.find_snapshot(which);
    // The restorecurrent command passes the current snapshot's own id, so a failed lookup there
    // reports that there are no snapshots, while an unknown name given to restore is reported as
    // not found.
    if (!s) return which == m.current_snapshot ? no_snapshots() : snapshot_not_found(which);
    printf("Restoring snapshot '%s' (%s)\n", s->name.c_str(), s->uuid.c_str());
    // Flushed because the stall and copy below can take a while, and a buffered stdout, such as a
    // pipe, would hold the line back until the end.
    fflush(stdout);
    SNAPSHOT chosen = *s;
    MACHINE copy = m;
    m.state = "restoringsnapshot";
    if (!save_state(st)) return state_error();
    lock.release();
    sleep_seconds(snapshot_stuck_seconds(copy.name));
    bool copied = copy_tree(copy.snapshot_dir(chosen.uuid) + "/Guest", copy.guest_dir());
    // The snapshot's saved state, named after the time it was taken as VirtualBox names them.
    std::string stamp = iso_time(chosen.time);
    // Colons and dots become dashes, so a time part of 10:20:30.5 reads 10-20-30-5 in the file
    // name. Colons are not allowed in Windows file names.
    for (char& c : stamp)
        if (c == ':' || c == '.') c = '-';
    std::string saved = copy.folder() + "/Snapshots/" + stamp + ".sav";
    if (chosen.online) append_file(saved, "");
    print_progress();
    std::string final_state = chosen.online ? "saved" : "poweroff";
    if (!copied) {
        set_transient(copy.uuid, state);
        return progress_error("Could not restore the machine state from '" + copy.snapshot_dir(chosen.uuid) + "'",
                              VBOX_E_FILE_ERROR, "SessionMachine", "IMachine");
    }
    if (!finish(copy.uuid, "restoringsnapshot", final_state, [&](MACHINE& now) {
            now.current_snapshot = chosen.uuid;
            now.saved_file = chosen.online ? saved : "";
            // A restored machine is either saved or powered off, so the process ids and start time
            // of an earlier run must not remain in its record.
            now.pid = 0;
            now.pid_start = 0;
            now.guest_pid = 0;
            now.net_since = 0;
        }))
        return state_error();
    return EXIT_OK;
}

int list(const MACHINE& m, const PARSED_ARGS& p) {
    if (!p.positional.empty()) return syntax_error("snapshot", "Too many parameters", EXIT_FAILURE_RC);
    if (m.snapshots.empty()) return no_snapshots();
    if (p.has("machinereadable")) list_machine_readable(m, "", "");
    else list_tree(m, "", 0);
    return EXIT_OK;
}

struct COUNTER {
    std::string name;
    double value;
    const char* unit;
};

// Builds the full list of counters, sorted by name; cmd_debugvm applies the patterns afterwards.
std::vector<COUNTER> counters_of(const MACHINE& m, double now) {
    std::vector<COUNTER> out;
    int e1000 = 0;
    for (int n = 1; n <= 8; ++n) {
        std::string k = std::to_string(n);
        if (m.setting("nic" + k, n == 1 ? "nat" : "none") == "none") continue;
        // Only adapter 1 carries the guest's traffic.
        double rx = n == 1 ? network_bytes(m, false, now) : 0, tx = n == 1 ? network_bytes(m, true, now) : 0;
        // Devices are numbered over the enabled adapters only, while the public names keep the
        // slot. With adapters 1 and 3 enabled, the devices are e1000#0 and e1000#1 but the public
        // entries are 0 and 2.
        std::string dev = "/Devices/e1000#" + std::to_string(e1000++);
        out.push_back({dev + "/ReceiveBytes", rx, "bytes"});
        out.push_back({dev + "/TransmitBytes", tx, "bytes"});
        std::string pub = "/Public/NetAdapter/" + std::to_string(n - 1);
        out.push_back({pub + "/BytesReceived", rx, "bytes"});
        out.push_back({pub + "/BytesTransmitted", tx, "bytes"});
    }
    // Seconds since the last state change, as nanoseconds: 2.5 seconds gives 2500000000.
    out.push_back({"/TM/CPU/00/cNsTotal", (now - m.state_time) * 1e9, "ns"});
    std::sort(out.begin(), out.end(), [](const COUNTER& a, const COUNTER& b) { return a.name < b.name; });
    return out;
}

std::vector<std::string> split_patterns(const std::string& pat) {
    std::vector<std::string> out;
    size_t start = 0;
    // The condition only filters out an empty argument, since pat never changes; the loop ends at
    // the break after the last piece. "a|b" gives a and b, and an empty argument gives an empty
    // list, which the caller takes as no filter.
    while (!pat.empty()) {
        size_t bar = pat.find('|', start);
        out.push_back(pat.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return out;
}

}  // namespace

int cmd_snapshot(const ARGS& a) {
    if (a.size() < 2) return syntax_error("snapshot", "Not enough parameters");
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE* m = find_machine_or_fail(st, a[0], SNAPSHOT_CPP, 344);
    if (!m) return EXIT_FAILURE_RC;
    // The session stays locked until the command returns, even after a subcommand has released the
    // state lock for its long copy.
    SESSION session;
    static const CONTEXT LOCK = {"LockMachine(a->session, LockType_Shared)", SNAPSHOT_CPP, 494};
    if (session.lock(*m, SESSION_SHARED, LOCK)) return EXIT_FAILURE_RC;
    const std::string& sub = a[1];
    if (sub != "take" && sub != "list" && sub != "delete" && sub != "restore" && sub != "restorecurrent" &&
        sub != "edit" && sub != "showvminfo")
        return syntax_error("snapshot", "Invalid parameter '" + sub + "'", EXIT_FAILURE_RC);
    PARSED_ARGS p = parse_args(a, 2, {{"description", 1}, {"live", 0}, {"pause", 0}, {"uniquename", 1},
                                      {"details", 0}, {"machinereadable", 0}});
    if (!p.error.empty()) return syntax_error("snapshot", p.error, EXIT_FAILURE_RC);
    // Passed on as the state to return to: take and delete give it to finish, and restore falls
    // back to it when its copy fails.
    std::string state = effective_state(*m);
    if (sub == "take") return take(st, *m, state, lock, p);
    if (sub == "delete") return remove_snapshot(st, *m, state, lock, p);
    if (sub == "restorecurrent") {
        if (!p.positional.empty()) return syntax_error("snapshot", "Too many parameters", EXIT_FAILURE_RC);
        if (m->snapshots.empty()) return no_snapshots();
        return restore(st, *m, state, lock, m->current_snapshot);
    }
    if (sub == "restore") {
        if (p.positional.size() != 1) return syntax_error("snapshot", "Expecting snapshot name only", EXIT_FAILURE_RC);
        return restore(st, *m, state, lock, p.positional[0]);
    }
    if (sub == "list") return list(*m, p);
    return syntax_error("snapshot", "Invalid parameter '" + sub + "'", EXIT_FAILURE_RC);
}

int cmd_debugvm(const ARGS& a) {
    if (a.size() < 2) return syntax_error("debugvm", "Not enough parameters");
    STATE st;
    std::unique_ptr<STATE_LOCK> lock;   // reading needs no lock, resetting does
    // The raw arguments are searched before they are parsed, because the lock must be held before
    // the state is loaded and parsing comes later.
    bool reset = std::find(a.begin(), a.end(), "--reset") != a.end();
    if (reset) lock.reset(new STATE_LOCK());
    if (!load_state(st)) return state_error();
    MACHINE* m = find_machine_or_fail(st, a[0], DEBUGVM_CPP, 1154);
    if (!m) return EXIT_FAILURE_RC;
    SESSION session;
    static const CONTEXT LOCK = {"LockMachine(a->session, LockType_Shared)", DEBUGVM_CPP, 1160};
    if (session.lock(*m, SESSION_SHARED, LOCK)) return EXIT_FAILURE_RC;
    // Statistics need a live VM behind the session. This comes before the subcommand check, so a
    // stopped machine gets the not-running error whatever subcommand was given.
    if (!session.shared_with_vm()) return not_running_error(m->name);
    if (a[1] != "statistics") return syntax_error("debugvm", "Invalid parameter '" + a[1] + "'");
    PARSED_ARGS p = parse_args(a, 2, {{"pattern", 1}, {"reset", 0}, {"descriptions", 0}});
    if (!p.error.empty()) return syntax_error("debugvm", p.error);
    if (!p.positional.empty()) return syntax_error("debugvm", "Invalid parameter '" + p.positional[0] + "'");
    double now = now_seconds();
    if (reset) {
        settle_network(*m, now);
        // Zeroing follows settle_network, so whatever that call adds to the two totals is cleared
        // as well.
        m->net_tx = m->net_rx = 0;
        if (!save_state(st)) return state_error();
        return EXIT_OK;
    }
    std::vector<std::string> patterns = split_patterns(p.get("pattern"));
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
    for (const auto& c : counters_of(*m, now)) {
        bool wanted = patterns.empty();
        for (const auto& pt : patterns) wanted = wanted || fnmatch(pt.c_str(), c.name.c_str(), 0) == 0;
        if (!wanted) continue;
        char line[256];
        snprintf(line, sizeof(line), "<Counter c=\"%.0f\" unit=\"%s\" name=\"%s\"/>\n", c.value, c.unit, c.name.c_str());
        out += line;
    }
    out += "</Statistics>\n";
    printf("%s\n", out.c_str());
    return EXIT_OK;
}

}  // namespace vboxsim
