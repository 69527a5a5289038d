// bandwidthctl (bandwidth groups) and sharedfolder (host folders for the guest).
#include "sim/vbox/sim_commands.h"

#include <stdio.h>

#include "sim/vbox/sim_args.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"

namespace vboxsim {

namespace {

// A limit is a number with an optional unit k, m, g (bits) or K, M, G (bytes).
bool valid_limit(const std::string& limit) {
    if (limit.empty()) return false;
    size_t digits = limit.find_first_not_of("0123456789");
    if (digits == 0) return false;
    if (digits == std::string::npos) return true;
    return digits == limit.size() - 1 && std::string("kmgKMG").find(limit.back()) != std::string::npos;
}

BANDWIDTH_GROUP* find_group(MACHINE& m, const std::string& name) {
    for (auto& g : m.bandwidth_groups)
        if (g.name == name) return &g;
    return nullptr;
}

int group_not_found(const std::string& name) {
    return vbox_error("The bandwidth group '" + name + "' does not exist", VBOX_E_OBJECT_NOT_FOUND,
                      "BandwidthControlWrap", "IBandwidthControl");
}

}  // namespace

int cmd_bandwidthctl(const ARGS& a) {
    if (a.size() < 2) return syntax_error("bandwidthctl: expects a machine and a sub-command");
    const std::string& sub = a[1];
    PARSED_ARGS p = parse_args(a, 2, {{"type", 1}, {"limit", 1}, {"machinereadable", 0}});
    if (!p.error.empty()) return syntax_error(p.error);
    if (sub != "list" && p.positional.size() != 1) return syntax_error("bandwidthctl " + sub + ": expects a group name");
    if (sub != "add" && sub != "set" && sub != "remove" && sub != "list")
        return syntax_error("Invalid parameter '" + sub + "'");
    if (p.has("limit") && !valid_limit(p.get("limit"))) return syntax_error("Limit '" + p.get("limit") + "' is invalid");

    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE* m = st.find_machine(a[0]);
    if (!m) return machine_not_found(a[0]);
    if (sub == "list") {
        for (const auto& g : m->bandwidth_groups)
            printf("Name: '%s', Type: %s, Limit: %s\n", g.name.c_str(), g.type.c_str(), g.limit.c_str());
        return EXIT_OK;
    }
    const std::string& name = p.positional[0];
    BANDWIDTH_GROUP* g = find_group(*m, name);
    double now = now_seconds();
    if (sub == "add") {
        std::string type = p.get("type");
        if (type != "network" && type != "disk") return syntax_error("Invalid --type argument '" + type + "'");
        if (!p.has("limit")) return syntax_error("Parameter --limit is required");
        if (g) {
            return vbox_error("Bandwidth group named '" + name + "' already exists", VBOX_E_OBJECT_IN_USE,
                              "BandwidthControlWrap", "IBandwidthControl");
        }
        settle_network(*m, now);
        m->bandwidth_groups.push_back({name, type, p.get("limit")});
    } else if (sub == "set") {
        if (!g) return group_not_found(name);
        if (!p.has("limit")) return syntax_error("Parameter --limit is required");
        settle_network(*m, now);
        g->limit = p.get("limit");
    } else {
        if (!g) return group_not_found(name);
        settle_network(*m, now);
        for (size_t i = 0; i < m->bandwidth_groups.size(); ++i) {
            if (m->bandwidth_groups[i].name == name) {
                m->bandwidth_groups.erase(m->bandwidth_groups.begin() + static_cast<long>(i));
                break;
            }
        }
    }
    settle_network(*m, now);
    if (!save_state(st)) return state_error();
    save_settings_file(*m);
    return EXIT_OK;
}

int cmd_sharedfolder(const ARGS& a) {
    if (a.size() < 2) return syntax_error("sharedfolder: expects add or remove and a machine");
    const std::string& sub = a[0];
    if (sub != "add" && sub != "remove") return syntax_error("Invalid parameter '" + sub + "'");
    PARSED_ARGS p = parse_args(a, 2, {{"name", 1}, {"hostpath", 1}, {"readonly", 0}, {"automount", 0},
                                      {"auto-mount-point", 1}, {"transient", 0}});
    if (!p.error.empty()) return syntax_error(p.error);
    if (!p.positional.empty()) return syntax_error("Invalid parameter '" + p.positional[0] + "'");
    std::string name = p.get("name");
    if (name.empty()) return syntax_error("Parameter --name is required");
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE* m = st.find_machine(a[1]);
    if (!m) return machine_not_found(a[1]);
    if (int rc = check_mutable(*m)) return rc;
    auto& list = m->shared_folders;
    size_t at = list.size();
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].name == name) at = i;
    if (sub == "add") {
        std::string host = p.get("hostpath");
        if (host.empty()) return syntax_error("Parameter --hostpath is required");
        if (host[0] != '/') {
            return vbox_error("Shared folder path '" + host + "' is not absolute", NS_ERROR_INVALID_ARG,
                              "SessionMachine", "IMachine");
        }
        if (at != list.size()) {
            return vbox_error("Shared folder named '" + name + "' already exists", VBOX_E_OBJECT_IN_USE,
                              "SessionMachine", "IMachine");
        }
        list.push_back({name, host, p.has("readonly"), p.has("automount")});
    } else {
        if (at == list.size()) {
            return vbox_error("Could not find a shared folder named '" + name + "'", VBOX_E_OBJECT_NOT_FOUND,
                              "SessionMachine", "IMachine");
        }
        list.erase(list.begin() + static_cast<long>(at));
    }
    if (!save_state(st)) return state_error();
    save_settings_file(*m);
    return EXIT_OK;
}

}  // namespace vboxsim
