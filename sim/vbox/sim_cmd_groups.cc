// SPDX-License-Identifier: Apache-2.0
// bandwidthctl (bandwidth groups) and sharedfolder (host folders for the guest).
#include "sim/vbox/sim_commands.h"

#include <stdio.h>
#include <sys/stat.h>

#include "sim/vbox/sim_args.h"
#include "sim/vbox/sim_host_refusals.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_session.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"

namespace vboxsim {

namespace {

// Both commands take one path: check the arguments, take the state lock, load the state, find the
// machine, lock a session on it, change the machine in memory, then save the state and rewrite its
// settings file. A refusal returns before the save, so nothing of it is kept. bandwidthctl also
// treats a running VM differently for each sub-command, and calls settle_network around a change
// of groups.
const char* const BANDWIDTH_CPP = "VBoxManageBandwidthControl.cpp";
const char* const MISC_CPP = "VBoxManageMisc.cpp";

// The pointer leads into m.bandwidth_groups, so adding or erasing a group can invalidate it. Names
// are compared exactly, case included.
BANDWIDTH_GROUP* find_group(MACHINE& m, const std::string& name) {
    for (auto& g : m.bandwidth_groups)
        if (g.name == name) return &g;
    return nullptr;
}

// bandwidthctl reports the API's failures without a Context line.
int group_error(const std::string& text, unsigned code) {
    return com_error(text, code, "BandwidthControlWrap", "IBandwidthControl", nullptr);
}

// Whatever is not "disk" prints as Network; change_group admits just these two types and stores
// them in lower case.
std::string type_word(const std::string& type) { return type == "disk" ? "Disk" : "Network"; }

// The limit is kept as the text the user gave and parsed again here. The error is dropped because
// cmd_bandwidthctl has parsed that text before change_group stores it.
unsigned long long group_bytes(const BANDWIDTH_GROUP& g) {
    unsigned long long bytes = 0;
    std::string error;
    parse_limit(g.limit, bytes, error);
    return bytes;
}

// A limit as showBandwidthGroups writes it: the largest exact binary unit, and
// for a network group whose bytes make whole kilobits, the bits first.
std::string limit_text(const BANDWIDTH_GROUP& g) {
    unsigned long long bytes = group_bytes(g);
    // Zero means no limit. It must leave here, since 0 divides by each unit and would print as "0
    // GiB/s".
    if (bytes == 0) return "none (disabled)";
    const char* units[] = {"GiB/s", "MiB/s", "KiB/s"};
    std::string in_bytes = std::to_string(bytes) + " bytes/s";
    for (int i = 0; i < 3; ++i) {
        // The units run 2^30, 2^20, 2^10. 1572864 bytes is no whole number of GiB or MiB, so it
        // prints as "1536 KiB/s"; 1000 bytes fits none and stays "1000 bytes/s".
        unsigned long long unit = 1ull << (10 * (3 - i));
        if (bytes % unit == 0) {
            in_bytes = std::to_string(bytes / unit) + " " + units[i];
            break;
        }
    }
    // 125 bytes are 1000 bits, one kilobit. 12500000 bytes make 100000000 bits, which is no whole
    // Gbps but 100 Mbps, so a network group prints "100 Mbps (12500000 bytes/s)".
    if (g.type == "disk" || bytes % 125 != 0) return in_bytes;
    unsigned long long bits = bytes * 8;
    const char* bit_units[] = {"Gbps", "Mbps", "kbps"};
    for (int i = 0; i < 3; ++i) {
        unsigned long long unit = i == 0 ? 1000000000ull : i == 1 ? 1000000ull : 1000ull;
        if (bits % unit == 0) return std::to_string(bits / unit) + " " + bit_units[i] + " (" + in_bytes + ")";
    }
    return in_bytes;
}

void list_groups(const MACHINE& m, bool machine_readable) {
    if (!machine_readable) {
        printf(m.bandwidth_groups.empty() ? "<none>\n" : "\n");
        for (size_t i = 0; i < m.bandwidth_groups.size(); ++i) {
            const BANDWIDTH_GROUP& g = m.bandwidth_groups[i];
            printf("#%zu: Name: '%s', Type: %s, Limit: %s\n", i, g.name.c_str(), type_word(g.type).c_str(),
                   limit_text(g).c_str());
        }
        return;
    }
    for (size_t i = 0; i < m.bandwidth_groups.size(); ++i) {
        const BANDWIDTH_GROUP& g = m.bandwidth_groups[i];
        if (machine_readable) {
            // The machine-readable form gives plain bytes, with 0 for no limit. The number after
            // BandwidthGroup is the position in the list, so it shifts when an earlier group is
            // removed.
            printf("BandwidthGroup%zu=\"%s\",%s,%llu\n", i, g.name.c_str(), type_word(g.type).c_str(), group_bytes(g));
        } else {
            printf("Name: '%s', Type: %s, Limit: %llu bytes/sec\n", g.name.c_str(), type_word(g.type).c_str(),
                   group_bytes(g));
        }
    }
}

// add, set and remove of one group; the machine is locked and loaded.
int change_group(STATE& st, MACHINE& m, bool vm_runs, const std::string& sub, const PARSED_ARGS& p) {
    // cmd_bandwidthctl lets add, set and remove through only with exactly one positional, so index
    // 0 exists.
    const std::string& name = p.positional[0];
    BANDWIDTH_GROUP* g = find_group(m, name);
    // Both settle_network calls of a change get this one time, so no interval lies between them.
    double now = now_seconds();
    if (sub == "add") {
        std::string type = to_lower(p.get("type"));
        // A missing --type reads as an empty string and is refused here too; "Disk" passes,
        // because the word was lowered first.
        if (type != "network" && type != "disk") return argument_error("Invalid bandwidth group type", EXIT_FAILURE_RC);
        if (!p.has("limit")) return argument_error("Limit not specified", EXIT_FAILURE_RC);
        // VBoxManage says so, and then reports success.
        if (vm_runs) return argument_error("Bandwidth groups cannot be created while the VM is running", EXIT_OK);
        if (g) return group_error("Bandwidth group named '" + name + "' already exists", VBOX_E_OBJECT_IN_USE);
        // Called while the old groups still stand, and again after the change with the new ones.
        settle_network(m, now);
        m.bandwidth_groups.push_back({name, type, p.get("limit")});
    } else if (sub == "set") {
        if (!g) return group_error("The bandwidth group '" + name + "' does not exist", VBOX_E_OBJECT_NOT_FOUND);
        // Unlike add and remove, set has no test for a running VM, so a limit can be changed while
        // the guest runs.
        if (!p.has("limit")) return argument_error("Limit not specified", EXIT_FAILURE_RC);
        settle_network(m, now);
        g->limit = p.get("limit");
    } else {
        // This test comes before the lookup, so with a running VM even an unknown name gets this
        // message and the success code.
        if (vm_runs) return argument_error("Bandwidth groups cannot be deleted while the VM is running", EXIT_OK);
        static const CONTEXT DELETE = {"DeleteBandwidthGroup(name.raw())", BANDWIDTH_CPP, 273};
        if (!g) {
            return com_error("Could not find a bandwidth group named '" + name + "'", VBOX_E_OBJECT_NOT_FOUND,
                             "BandwidthControlWrap", "IBandwidthControl", &DELETE);
        }
        // A group that an adapter (or a disk) names stays.
        for (int n = 1; n <= 8; ++n) {
            // Reads the settings nicbandwidthgroup1 to nicbandwidthgroup8; an adapter without one
            // counts as "none".
            if (m.setting("nicbandwidthgroup" + std::to_string(n), "none") != name) continue;
            return com_error("The bandwidth group '" + name + "' is still in use", VBOX_E_OBJECT_IN_USE,
                             "BandwidthControlWrap", "IBandwidthControl", &DELETE);
        }
        settle_network(m, now);
        for (size_t i = 0; i < m.bandwidth_groups.size(); ++i) {
            if (m.bandwidth_groups[i].name == name) {
                m.bandwidth_groups.erase(m.bandwidth_groups.begin() + static_cast<long>(i));
                // Erasing shifts the later elements, so the loop stops here; add refuses a second
                // group of the same name, so there is no other to find.
                break;
            }
        }
    }
    settle_network(m, now);
    // The settings file is rewritten only once the state is saved; after a failed save it keeps
    // its earlier content.
    if (!save_state(st)) return state_error();
    save_settings_file(m);
    return EXIT_OK;
}

}  // namespace

int cmd_bandwidthctl(const ARGS& a) {
    if (a.size() < 2) return syntax_error("bandwidthctl", "Too few parameters");
    // Here the VM comes first and the sub-command second, as in "vm1 add Limit1"; cmd_sharedfolder
    // has them the other way round.
    const std::string& sub = a[1];
    if (sub != "add" && sub != "set" && sub != "remove" && sub != "list")
        return syntax_error("bandwidthctl", "Invalid parameter '" + sub + "'");
    PARSED_ARGS p = parse_args(a, 2, {{"type", 1}, {"limit", 1}, {"machinereadable", 0}});
    if (!p.error.empty()) return syntax_error("bandwidthctl", p.error);
    if (sub != "list" && p.positional.size() != 1) return syntax_error("bandwidthctl", "Too few parameters");
    // A bad limit is refused before the lock is taken, and for any sub-command that is given one.
    if (p.has("limit")) {
        unsigned long long bytes = 0;
        std::string error;
        if (!parse_limit(p.get("limit"), bytes, error)) return argument_error(error, EXIT_FAILURE_RC);
    }
    // Taken before the load and held to the return, so the state that is changed is the state that
    // was read. Locals are destroyed in reverse order: the session goes first, then the state, and
    // this lock last.
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    // The machine belongs to st, so the pointer is good only as long as st lives, and saving st
    // saves the changes made through it.
    MACHINE* m = find_machine_or_fail(st, a[0], BANDWIDTH_CPP, 333);
    if (!m) return EXIT_FAILURE_RC;
    SESSION session;
    static const CONTEXT LOCK = {"LockMachine(a->session, LockType_Shared)", BANDWIDTH_CPP, 312};
    // A shared lock can be had beside a running VM; shared_with_vm() then tells change_group which
    // case it is in.
    if (session.lock(*m, SESSION_SHARED, LOCK)) return EXIT_FAILURE_RC;
    if (sub == "list") {
        list_groups(*m, p.has("machinereadable"));
        return EXIT_OK;
    }
    return change_group(st, *m, session.shared_with_vm(), sub, p);
}

int cmd_sharedfolder(const ARGS& a) {
    if (a.size() < 2) return syntax_error("sharedfolder", "Not enough parameters");
    const std::string& sub = a[0];
    if (sub != "add" && sub != "remove") return syntax_error("sharedfolder", "Invalid parameter '" + sub + "'");
    PARSED_ARGS p = parse_args(a, 2, {{"name", 1}, {"hostpath", 1}, {"readonly", 0}, {"automount", 0},
                                      {"auto-mount-point", 1}, {"transient", 0}});
    if (!p.error.empty()) return syntax_error("sharedfolder", p.error);
    if (!p.positional.empty()) return syntax_error("sharedfolder", "Invalid parameter '" + p.positional[0] + "'");
    std::string name = p.get("name");
    // Catches both a missing --name and an empty one such as "--name=".
    if (name.empty()) return syntax_error("sharedfolder", "Parameter --name is required");
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE* m = find_machine_or_fail(st, a[1], MISC_CPP, 1190);
    if (!m) return EXIT_FAILURE_RC;
    SESSION session;
    static const CONTEXT LOCK = {"LockMachine(a->session, LockType_Write)", MISC_CPP, 1214};
    if (session.lock(*m, SESSION_WRITE, LOCK)) return EXIT_FAILURE_RC;
    if (int rc = check_mutable_or_running(*m)) return rc;
    auto& list = m->shared_folders;
    // at stays equal to list.size() when no folder has this name; add needs that case and remove
    // needs the other.
    size_t at = list.size();
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].name == name) at = i;
    static const CONTEXT ADD = {"CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, fAutoMount, "
                                "Bstr(strAutoMountPoint).raw())", MISC_CPP, 1222};
    if (sub == "add") {
        std::string host = p.get("hostpath");
        if (host.empty()) return syntax_error("sharedfolder", "Parameter --hostpath is required");
        // VBoxManage makes the path absolute; VirtualBox then wants a folder there.
        host = absolute_path(host);
        static const CONTEXT CREATE = {"CreateSharedFolder(Bstr(pszName).raw(), Bstr(szAbsHostPath).raw(), fWritable, "
                                       "fAutoMount, Bstr(pszAutoMountPoint).raw())", MISC_CPP, 1679};
        struct stat sb;
        // stat follows symbolic links, so a link to a folder passes the S_ISDIR test below.
        if (stat(host.c_str(), &sb) != 0) {
            return com_error("RTPathQueryInfo failed on shared folder path '" + host + "': VERR_FILE_NOT_FOUND",
                             E_INVALIDARG, "SharedFolderWrap", "ISharedFolder", &CREATE);
        }
        if (!S_ISDIR(sb.st_mode)) {
            return com_error("Shared folder path '" + host + "' is not a directory", E_INVALIDARG, "SharedFolderWrap",
                             "ISharedFolder", &CREATE);
        }
        std::string problem = shared_folder_path_problem(host);
        if (!problem.empty()) return com_error(problem, E_INVALIDARG, "SessionMachine", "IMachine", &ADD);
        // The host path is judged before the name, so a request with a bad path and a name already
        // in use reports the path.
        if (at != list.size()) {
            return com_error("Shared folder named '" + name + "' already exists", VBOX_E_OBJECT_IN_USE,
                             "SessionMachine", "IMachine", &ADD);
        }
        // The absolute path is stored, so the entry does not depend on the working directory of a
        // later command.
        list.push_back({name, host, p.has("readonly"), p.has("automount")});
    } else {
        if (at == list.size()) {
            static const CONTEXT REMOVE = {"RemoveSharedFolder(Bstr(name).raw())", MISC_CPP, 1290};
            return com_error("Could not find a shared folder named '" + name + "'", VBOX_E_OBJECT_NOT_FOUND,
                             "SessionMachine", "IMachine", &REMOVE);
        }
        list.erase(list.begin() + static_cast<long>(at));
    }
    if (!save_state(st)) return state_error();
    save_settings_file(*m);
    return EXIT_OK;
}

}  // namespace vboxsim
