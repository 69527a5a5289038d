// Reading the fault file and spending its counted faults.
#include "sim/vbox/sim_faults.h"

#include <stdio.h>
#include <stdlib.h>

#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"

namespace vboxsim {

namespace {

// Splits "kind key=value key=\"quoted value\"" into the kind and its keys.
bool parse_fault_line(const std::string& line, FAULT& f) {
    size_t i = 0;
    auto skip_blank = [&]() {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    };
    skip_blank();
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    f.kind = line.substr(start, i - start);
    if (f.kind.empty() || f.kind[0] == '#') return false;
    while (true) {
        skip_blank();
        if (i >= line.size()) break;
        size_t key_start = i;
        while (i < line.size() && line[i] != '=' && line[i] != ' ' && line[i] != '\t') ++i;
        std::string key = line.substr(key_start, i - key_start);
        std::string value;
        if (i < line.size() && line[i] == '=') {
            ++i;
            if (i < line.size() && line[i] == '"') {
                ++i;
                while (i < line.size() && line[i] != '"') {
                    if (line[i] == '\\' && i + 1 < line.size()) ++i;
                    value += line[i++];
                }
                if (i < line.size()) ++i;
            } else {
                size_t v = i;
                while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
                value = line.substr(v, i - v);
            }
        }
        f.keys[key] = value;
    }
    f.line = line;
    return true;
}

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
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        FAULT f;
        if (!parse_fault_line(line, f)) continue;
        if (f.kind == "version") out.version = f.keys["text"];
        else if (f.kind == "no-extpack") out.no_extpack = true;
        else if (f.kind == "kernel-warning") out.kernel_warning = true;
        else if (f.kind == "no-bridgedifs") out.no_bridgedifs = true;
        else out.list.push_back(f);
    }
    return out;
}

std::string count_path() { return home_dir() + "/vboxsim-faults.count"; }

std::map<std::string, long long> load_counts() {
    std::map<std::string, long long> counts;
    std::string text;
    if (!read_file(count_path(), text)) return counts;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break;
        std::vector<std::string> f = split_fields(text.substr(pos, nl - pos));
        pos = nl + 1;
        if (f.size() == 2) counts[f[1]] = atoll(f[0].c_str());
    }
    return counts;
}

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
    long long& used = counts[f.line];
    if (used >= times) return false;
    ++used;
    changed = true;
    return true;
}

bool matches_command(const FAULT& f, const std::string& subcommand, const std::string& record_line) {
    auto cmd = f.keys.find("cmd");
    if (cmd != f.keys.end() && cmd->second != "*" && cmd->second != subcommand) return false;
    auto m = f.keys.find("match");
    if (m != f.keys.end() && record_line.find(m->second) == std::string::npos) return false;
    return true;
}

int print_fault_failure(const FAULT& f) {
    std::string message = f.keys.count("message") ? f.keys.at("message") : "Simulated failure";
    if (f.kind == "rpc") {
        fprintf(stderr, "VBoxManage: error: %s\n",
                f.keys.count("message") ? message.c_str() : "The RPC server is unavailable.");
        fprintf(stderr, "VBoxManage: error: Details: code RPC_S_SERVER_UNAVAILABLE (0x%08x), component "
                        "VirtualBoxClientWrap, interface IVirtualBoxClient\n", RPC_S_SERVER_UNAVAILABLE);
        fflush(stderr);
        return EXIT_FAILURE_RC;
    }
    unsigned code = NS_ERROR_FAILURE;
    if (f.keys.count("code") && !parse_code(f.keys.at("code"), code)) code = NS_ERROR_FAILURE;
    if (!f.keys.count("message")) {
        if (code == VBOX_E_INVALID_OBJECT_STATE)
            message = "The machine is already locked for a session (or being unlocked)";
        else if (code == CO_E_SERVER_EXEC_FAILURE)
            message = "Failed to create the VirtualBox object!";
    }
    return vbox_error(message, code);
}

}  // namespace

const FAULTS& faults() {
    static FAULTS parsed = load_faults();
    return parsed;
}

bool apply_invocation_faults(const std::string& subcommand, const std::string& record_line, int& exit_status) {
    const FAULTS& all = faults();
    if (all.list.empty()) return false;
    double hang = 0;
    const FAULT* failure = nullptr;
    {
        STATE_LOCK lock;
        std::map<std::string, long long> counts = load_counts();
        bool changed = false;
        for (const auto& f : all.list) {
            if (f.kind != "fail" && f.kind != "rpc" && f.kind != "hang") continue;
            if (!matches_command(f, subcommand, record_line)) continue;
            if (f.kind == "hang") {
                if (spend(f, counts, changed)) hang += atof(f.keys.count("seconds") ? f.keys.at("seconds").c_str() : "0");
            } else if (!failure && spend(f, counts, changed)) {
                failure = &f;
            }
        }
        if (changed) save_counts(counts);
    }
    sleep_seconds(hang);
    if (!failure) return false;
    exit_status = print_fault_failure(*failure);
    return true;
}

VM_FAULTS vm_start_faults(const std::string& vm_name) {
    VM_FAULTS out;
    const FAULTS& all = faults();
    if (all.list.empty()) return out;
    STATE_LOCK lock;
    std::map<std::string, long long> counts = load_counts();
    bool changed = false;
    for (const auto& f : all.list) {
        if (f.kind != "crash" && f.kind != "guru" && f.kind != "vmlog" && f.kind != "startfail") continue;
        auto vm = f.keys.find("vm");
        if (vm != f.keys.end() && vm->second != vm_name) continue;
        if (!spend(f, counts, changed)) continue;
        double at = f.keys.count("at") ? atof(f.keys.at("at").c_str()) : 0;
        if (f.kind == "crash") out.crash_at = at;
        else if (f.kind == "guru") out.guru_at = at;
        else if (f.kind == "vmlog") out.vmlog.push_back(f.keys.count("text") ? f.keys.at("text") : "");
        else out.startfail = true;
    }
    if (changed) save_counts(counts);
    return out;
}

}  // namespace vboxsim
