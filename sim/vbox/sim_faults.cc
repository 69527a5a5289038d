// SPDX-License-Identifier: Apache-2.0
// Reading the fault file and spending its counted faults.
#include "sim/vbox/sim_faults.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"

namespace vboxsim {

namespace {

// Splits "kind key=value key=\"quoted value\"" into the kind and its keys.
bool parse_fault_line(const std::string& line, FAULT& f) {
    // The one read position, moved on by the lambda and the loops below.
    size_t i = 0;
    auto skip_blank = [&]() {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    };
    skip_blank();
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    f.kind = line.substr(start, i - start);
    // Drops blank lines and comments. The caller discards f on false, so the half-filled kind does
    // no harm.
    if (f.kind.empty() || f.kind[0] == '#') return false;
    while (true) {
        skip_blank();
        if (i >= line.size()) break;
        size_t key_start = i;
        while (i < line.size() && line[i] != '=' && line[i] != ' ' && line[i] != '\t') ++i;
        std::string key = line.substr(key_start, i - key_start);
        std::string value;
        // A word without "=" is stored with an empty value and still counts as present: in "crash
        // at=5 saved", the bare "saved" is what sets crash_saved.
        if (i < line.size() && line[i] == '=') {
            ++i;
            if (i < line.size() && line[i] == '"') {
                ++i;
                while (i < line.size() && line[i] != '"') {
                    // A backslash makes the next character literal, so \" does not end the value,
                    // and \n yields just the letter n.
                    if (line[i] == '\\' && i + 1 < line.size()) ++i;
                    value += line[i++];
                }
                // Steps over the closing quote. Without one the value runs to the end of the line
                // and there is nothing to step over.
                if (i < line.size()) ++i;
            } else {
                size_t v = i;
                while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
                value = line.substr(v, i - v);
            }
        }
        // If a key is repeated, the last value stands.
        f.keys[key] = value;
    }
    // The whole line identifies the fault in the count file. Two identical lines therefore share
    // one count, and editing a line starts a new one.
    f.line = line;
    return true;
}

// An unset variable or an unreadable file gives no faults rather than an error.
FAULTS load_faults() {
    FAULTS out;
    const char* path = getenv("VBOXSIM_FAULTS");
    if (!path || !*path) return out;
    std::string text;
    if (!read_file(path, text)) return out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // The last line may lack its newline; pos then moves to the end and stops the loop.
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        FAULT f;
        if (!parse_fault_line(line, f)) continue;
        // These kinds become plain settings, for which no count or time window is looked at. Other
        // kinds go to the list in file order, which matters where the first match wins.
        if (f.kind == "version") out.version = f.keys["text"];
        else if (f.kind == "no-extpack") out.no_extpack = true;
        else if (f.kind == "kernel-warning") out.kernel_warning = true;
        else if (f.kind == "no-bridgedifs") out.no_bridgedifs = true;
        else if (f.kind == "no-additions") out.no_additions = true;
        else out.list.push_back(f);
    }
    return out;
}

// Kept in a file because uses are counted across separate runs of the program.
std::string count_path() { return home_dir() + "/vboxsim-faults.count"; }

std::map<std::string, long long> load_counts() {
    std::map<std::string, long long> counts;
    std::string text;
    if (!read_file(count_path(), text)) return counts;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // Only lines with a newline are read; an unfinished last line is dropped.
        if (nl == std::string::npos) break;
        std::vector<std::string> f = split_fields(text.substr(pos, nl - pos));
        pos = nl + 1;
        // The count comes first and the fault's line second, as save_counts writes them.
        if (f.size() == 2) counts[f[1]] = atoll(f[0].c_str());
    }
    return counts;
}

// Rewrites the whole file from the map, so the map must have been loaded under the same lock or
// uses spent by another process would be lost.
void save_counts(const std::map<std::string, long long>& counts) {
    std::string out;
    for (const auto& kv : counts) out += join_fields({std::to_string(kv.second), kv.first}) + "\n";
    write_file_atomic(count_path(), out);
}

// Whether a fault still has uses left; spends one if so. Callers hold the lock.
bool spend(const FAULT& f, std::map<std::string, long long>& counts, bool& changed) {
    auto it = f.keys.find("times");
    if (it == f.keys.end()) return true;   // without a count: every time
    long long times = atoll(it->second.c_str());
    // A reference, so the increment lands in the map; a fault not seen before starts at 0. With
    // times=2 the first two calls return true and the third returns false.
    long long& used = counts[f.line];
    if (used >= times) return false;
    ++used;
    changed = true;
    return true;
}

// Outside its window (from=T until=U, wall-clock seconds since the epoch, either
// one may be left out) a fault does not act and uses nothing up.
bool in_window(const FAULT& f, double now) {
    auto from = f.keys.find("from");
    if (from != f.keys.end() && now < atof(from->second.c_str())) return false;
    auto until = f.keys.find("until");
    // The end is exclusive: with from=100 until=200 a fault acts at 100 and no longer at 200.
    if (until != f.keys.end() && now >= atof(until->second.c_str())) return false;
    return true;
}

// A key that is missing excludes nothing, so a fault without cmd and match fits any command. This
// runs before spend, so a command that does not fit uses nothing up.
bool matches_command(const FAULT& f, const std::string& subcommand, const std::string& record_line) {
    if (!in_window(f, now_seconds())) return false;
    auto cmd = f.keys.find("cmd");
    if (cmd != f.keys.end() && cmd->second != "*" && cmd->second != subcommand) return false;
    auto m = f.keys.find("match");
    // A plain substring search, case included, with no wildcards.
    if (m != f.keys.end() && record_line.find(m->second) == std::string::npos) return false;
    return true;
}

// Prints the failure in the form its kind calls for and returns the exit status. Hang faults do
// not come here, as they never become the chosen failure.
int print_fault_failure(const FAULT& f) {
    std::string message = f.keys.count("message") ? f.keys.at("message") : "Simulated failure";
    if (f.kind == "reject") {
        // Refused as VBoxManage refuses a bad argument: a message and no code.
        error_lines(message);
        return f.keys.count("status") ? atoi(f.keys.at("status").c_str()) : EXIT_FAILURE_RC;
    }
    if (f.kind == "rpc") {
        fprintf(stderr, "VBoxManage: error: %s\n",
                f.keys.count("message") ? message.c_str() : "The RPC server is unavailable.");
        // A Linux build has no name for the code: IPRT prints it as an unknown status.
        fprintf(stderr, "VBoxManage: error: Details: code Unknown Status 0x%08X (0x%08x), component "
                        "VirtualBoxClientWrap, interface IVirtualBoxClient\n", RPC_S_SERVER_UNAVAILABLE,
                RPC_S_SERVER_UNAVAILABLE);
        fflush(stderr);
        return EXIT_FAILURE_RC;
    }
    unsigned code = E_FAIL;
    // A code that cannot be read falls back to E_FAIL.
    if (f.keys.count("code") && !parse_code(f.keys.at("code"), code)) code = E_FAIL;
    // An explicit message wins. Without one, two known codes get their own text and the rest keep
    // "Simulated failure".
    if (!f.keys.count("message")) {
        if (code == VBOX_E_INVALID_OBJECT_STATE)
            message = "The machine is already locked for a session (or being unlocked)";
        else if (code == CO_E_SERVER_EXEC_FAILURE)
            message = "Failed to create the VirtualBox object!";
    }
    return com_error(message, code, "MachineWrap", "IMachine", nullptr);
}

}  // namespace

// The file is read once per process, at the first call, so later edits are not noticed. The list
// then stays put, which lets callers keep pointers into it.
const FAULTS& faults() {
    static FAULTS parsed = load_faults();
    return parsed;
}

// Returns true when the command must end with exit_status, and leaves exit_status alone otherwise.
bool apply_invocation_faults(const std::string& subcommand, const std::string& record_line, int& exit_status) {
    const FAULTS& all = faults();
    if (all.list.empty()) return false;
    double hang = 0;
    const FAULT* failure = nullptr;
    {
        // Covers the reading, spending and saving of counts only. The block closes before the
        // sleep, so a hanging command does not hold up others that need the lock.
        STATE_LOCK lock;
        std::map<std::string, long long> counts = load_counts();
        bool changed = false;
        for (const auto& f : all.list) {
            if (f.kind != "fail" && f.kind != "rpc" && f.kind != "hang" && f.kind != "reject") continue;
            if (!matches_command(f, subcommand, record_line)) continue;
            if (f.kind == "hang") {
                // Matching hangs add up: seconds=2 and seconds=3 sleep for 5 in total.
                if (spend(f, counts, changed)) hang += atof(f.keys.count("seconds") ? f.keys.at("seconds").c_str() : "0");
            } else if (!failure && spend(f, counts, changed)) {
                // Only the first matching failure is used. As the condition tests failure before
                // calling spend, later ones keep their uses.
                failure = &f;
            }
        }
        if (changed) save_counts(counts);
    }
    // Sleeps before failing, so a hang and a failure that match the same command act together.
    sleep_seconds(hang);
    if (!failure) return false;
    exit_status = print_fault_failure(*failure);
    return true;
}

namespace {

// A fault without a vm key applies to any machine.
bool for_vm(const FAULT& f, const std::string& vm_name) {
    auto vm = f.keys.find("vm");
    return vm == f.keys.end() || vm->second == vm_name;
}

// The fallback stands in for a missing key only; a value that is not a number reads as 0 through
// atof.
double number(const FAULT& f, const char* key, double fallback) {
    auto it = f.keys.find(key);
    return it == f.keys.end() ? fallback : atof(it->second.c_str());
}

std::string text(const FAULT& f, const char* key, const std::string& fallback = "") {
    auto it = f.keys.find(key);
    return it == f.keys.end() ? fallback : it->second;
}

// Copies one fault into the result. A later fault of the same kind overwrites the earlier one,
// except for vmlog, whose texts are collected in order.
void apply_vm_fault(const FAULT& f, VM_FAULTS& out) {
    if (f.kind == "crash") {
        out.crash_at = number(f, "at", 0);
        out.crash_saved = f.keys.count("saved") > 0;
    } else if (f.kind == "svcdie") {
        out.svcdie_at = number(f, "at", 0);
    } else if (f.kind == "guru") {
        out.guru_at = number(f, "at", 0);
        // Without a code key the value already in out is kept.
        out.guru_code = text(f, "code", out.guru_code);
    } else if (f.kind == "vmlog") {
        out.vmlog.push_back(text(f, "text"));
    } else if (f.kind == "startfail") {
        out.startfail = true;
        out.startfail_reason = text(f, "reason");
    } else if (f.kind == "lowmem") {
        out.lowmem_at = number(f, "at", 0);
        out.lowmem_again = number(f, "again", 1);
        out.lowmem_until = number(f, "until", -1);
    } else if (f.kind == "stuck") {
        std::string phase = text(f, "phase");
        double seconds = number(f, "seconds", 3600);
        if (phase == "starting") out.stuck_starting = seconds;
        else if (phase == "stopping") out.stuck_stopping = seconds;
    }
}

// Must accept the same kinds that apply_vm_fault handles, because a use is spent between the two
// calls. A stuck fault with phase=snapshot is left to snapshot_stuck_seconds.
bool is_vm_fault(const FAULT& f) {
    if (f.kind == "stuck") return text(f, "phase") == "starting" || text(f, "phase") == "stopping";
    return f.kind == "crash" || f.kind == "svcdie" || f.kind == "guru" || f.kind == "vmlog" || f.kind == "startfail" || f.kind == "lowmem";
}

}  // namespace

// Gathers the faults for one start and spends a use of each that applies. The time window is not
// consulted here: lowmem's until key is handed on as a value of its own.
VM_FAULTS vm_start_faults(const std::string& vm_name) {
    VM_FAULTS out;
    const FAULTS& all = faults();
    if (all.list.empty()) return out;
    STATE_LOCK lock;
    std::map<std::string, long long> counts = load_counts();
    bool changed = false;
    for (const auto& f : all.list) {
        if (!is_vm_fault(f) || !for_vm(f, vm_name)) continue;
        if (!spend(f, counts, changed)) continue;
        apply_vm_fault(f, out);
    }
    if (changed) save_counts(counts);
    return out;
}

double snapshot_stuck_seconds(const std::string& vm_name) {
    const FAULTS& all = faults();
    double seconds = 0;
    bool any = false;
    // A first look without the lock, so that a file with no such fault costs neither the lock nor
    // a read of the counts.
    for (const auto& f : all.list) any = any || (f.kind == "stuck" && text(f, "phase") == "snapshot");
    if (!any) return 0;
    STATE_LOCK lock;
    std::map<std::string, long long> counts = load_counts();
    bool changed = false;
    for (const auto& f : all.list) {
        if (f.kind != "stuck" || text(f, "phase") != "snapshot" || !for_vm(f, vm_name)) continue;
        // Several matching faults add up, and one without seconds counts as 3600.
        if (spend(f, counts, changed)) seconds += number(f, "seconds", 3600);
    }
    if (changed) save_counts(counts);
    return seconds;
}

// Returns at the first fault that still has a use left, so one refusal costs one use even if
// several faults match.
bool bind_refused(const std::string& vm_name, const std::string& what) {
    const FAULTS& all = faults();
    bool any = false;
    for (const auto& f : all.list) any = any || f.kind == "bindfail";
    if (!any) return false;
    STATE_LOCK lock;
    std::map<std::string, long long> counts = load_counts();
    bool changed = false, refused = false;
    for (const auto& f : all.list) {
        if (f.kind != "bindfail" || !for_vm(f, vm_name)) continue;
        // Without a what key the fault refuses any bind of the machine.
        if (f.keys.count("what") && text(f, "what") != what) continue;
        if (spend(f, counts, changed)) {
            refused = true;
            break;
        }
    }
    if (changed) save_counts(counts);
    return refused;
}

// The first matching fault decides. It takes no lock and spends nothing, so a times key has no
// effect and repeated calls agree.
double port_change_lag(const std::string& vm_name) {
    for (const auto& f : faults().list)
        if (f.kind == "portlag" && for_vm(f, vm_name)) return number(f, "seconds", 0);
    return 0;
}

// Works like port_change_lag, with an empty result when no fault matches.
std::string forced_vmstate(const std::string& vm_name) {
    for (const auto& f : faults().list)
        if (f.kind == "vmstate" && for_vm(f, vm_name)) return text(f, "text");
    return "";
}

std::string kernel_warning_block() {
    if (!faults().kernel_warning) return "";
    struct utsname u;
    // uname returns 0 on success; on failure the text names the kernel as "unknown".
    std::string kernel = uname(&u) == 0 ? u.release : "unknown";
    return "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
           "         available for the current kernel (" + kernel + ") or it failed to\n"
           "         load. Please recompile the kernel module and install it by\n"
           "\n"
           "           sudo /sbin/vboxconfig\n"
           "\n"
           "         You will not be able to start VMs until this problem is fixed.\n";
}

}  // namespace vboxsim
