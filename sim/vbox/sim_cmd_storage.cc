// Storage: storagectl (controllers), storageattach (media on ports) and
// closemedium (forgetting, and optionally deleting, a medium).
#include "sim/vbox/sim_commands.h"

#include <stdio.h>
#include <unistd.h>

#include "sim/vbox/sim_args.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"

namespace vboxsim {

namespace {

struct BUS_RULE {
    const char* bus;
    const char* models;        // "|model|model|", lower case
    const char* default_model;
    int ports;                 // default and highest port count
    int devices;
};

const BUS_RULE BUSES[] = {
    {"ide", "|piix3|piix4|ich6|", "PIIX4", 2, 2},
    {"sata", "|intelahci|", "IntelAHCI", 30, 1},
    {"scsi", "|lsilogic|buslogic|", "LsiLogic", 16, 1},
    {"sas", "|lsilogicsas|", "LsiLogicSas", 8, 1},
    {"floppy", "|i82078|", "I82078", 1, 2},
    {"usb", "|usb|", "USB", 8, 1},
    {"pcie", "|nvme|", "NVMe", 1, 1},
    {"virtio", "|virtio|", "VirtIO", 1, 1},
};

const BUS_RULE* find_bus(const std::string& bus) {
    for (const auto& b : BUSES)
        if (bus == b.bus) return &b;
    return nullptr;
}

STORAGE_CTL* find_ctl(MACHINE& m, const std::string& name) {
    for (auto& c : m.ctls)
        if (c.name == name) return &c;
    return nullptr;
}

int ctl_not_found(const std::string& name) {
    return vbox_error("Could not find a storage controller named '" + name + "'", VBOX_E_OBJECT_NOT_FOUND,
                      "SessionMachine", "IMachine");
}

int file_not_found(const std::string& path) {
    return vbox_error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", VBOX_E_FILE_ERROR,
                      "MediumWrap", "IMedium");
}

std::string medium_kind(const std::string& attach_type) {
    return attach_type == "hdd" ? "hdd" : attach_type == "fdd" ? "floppy" : "dvd";
}

bool ends_with_ci(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

void remove_medium(STATE& st, const std::string& path) {
    for (size_t i = 0; i < st.media.size(); ++i) {
        if (st.media[i].path == path) {
            st.media.erase(st.media.begin() + static_cast<long>(i));
            return;
        }
    }
}

}  // namespace

int cmd_storagectl(const ARGS& a) {
    if (a.empty()) return syntax_error("storagectl: expects a machine name or UUID");
    PARSED_ARGS p = parse_args(a, 1, {{"name", 1}, {"add", 1}, {"controller", 1}, {"portcount", 1},
                                      {"sataportcount", 1}, {"hostiocache", 1}, {"bootable", 1}, {"remove", 0},
                                      {"rename", 1}});
    if (!p.error.empty()) return syntax_error(p.error);
    if (!p.positional.empty()) return syntax_error("Invalid parameter '" + p.positional[0] + "'");
    std::string name = p.get("name");
    if (name.empty()) return syntax_error("Storage controller name not specified");
    for (const char* onoff : {"hostiocache", "bootable"}) {
        if (p.has(onoff) && p.get(onoff) != "on" && p.get(onoff) != "off")
            return syntax_error(std::string("Invalid --") + onoff + " argument '" + p.get(onoff) + "'");
    }
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE* m = st.find_machine(a[0]);
    if (!m) return machine_not_found(a[0]);
    if (int rc = check_mutable(*m)) return rc;

    if (p.has("remove")) {
        if (!find_ctl(*m, name)) return ctl_not_found(name);
        for (size_t i = m->ctls.size(); i-- > 0;)
            if (m->ctls[i].name == name) m->ctls.erase(m->ctls.begin() + static_cast<long>(i));
        for (size_t i = m->attachments.size(); i-- > 0;)
            if (m->attachments[i].ctl == name) m->attachments.erase(m->attachments.begin() + static_cast<long>(i));
    } else {
        STORAGE_CTL* c = find_ctl(*m, name);
        if (p.has("add")) {
            if (c) {
                return vbox_error("Storage controller named '" + name + "' already exists", VBOX_E_OBJECT_IN_USE,
                                  "SessionMachine", "IMachine");
            }
            const BUS_RULE* bus = find_bus(to_lower(p.get("add")));
            if (!bus) return syntax_error("Invalid --add argument '" + p.get("add") + "'");
            STORAGE_CTL n;
            n.name = name;
            n.bus = bus->bus;
            n.model = bus->default_model;
            n.port_count = bus->ports;
            m->ctls.push_back(n);
            c = &m->ctls.back();
        }
        if (!c) return ctl_not_found(name);
        const BUS_RULE* bus = find_bus(c->bus);
        if (p.has("controller")) {
            std::string model = p.get("controller");
            if (!bus || std::string(bus->models).find("|" + to_lower(model) + "|") == std::string::npos)
                return vbox_error("Invalid --controller argument '" + model + "'", NS_ERROR_INVALID_ARG,
                                  "StorageControllerWrap", "IStorageController");
            c->model = model;
        }
        for (const char* opt : {"portcount", "sataportcount"}) {
            if (!p.has(opt)) continue;
            long long n = 0;
            int highest = bus ? bus->ports : 30;
            if (!parse_int(p.get(opt), n) || n < 1 || n > highest)
                return vbox_error("Invalid port count " + p.get(opt) + " (must be in the range [1.." +
                                  std::to_string(highest) + "])", NS_ERROR_INVALID_ARG, "StorageControllerWrap",
                                  "IStorageController");
            c->port_count = static_cast<int>(n);
        }
        if (p.has("hostiocache")) c->hostiocache = p.get("hostiocache");
        if (p.has("bootable")) c->bootable = p.get("bootable");
        if (p.has("rename")) {
            std::string to = p.get("rename");
            for (auto& at : m->attachments)
                if (at.ctl == c->name) at.ctl = to;
            c->name = to;
        }
    }
    if (!save_state(st)) return state_error();
    save_settings_file(*m);
    return EXIT_OK;
}

int cmd_storageattach(const ARGS& a) {
    if (a.empty()) return syntax_error("storageattach: expects a machine name or UUID");
    PARSED_ARGS p = parse_args(a, 1, {{"storagectl", 1}, {"port", 1}, {"device", 1}, {"type", 1}, {"medium", 1},
                                      {"setuuid", 1}, {"setparentuuid", 1}, {"mtype", 1}, {"nonrotational", 1},
                                      {"discard", 1}, {"passthrough", 1}, {"tempeject", 1}, {"comment", 1},
                                      {"forceunmount", 0}, {"bandwidthgroup", 1}, {"hotpluggable", 1}});
    if (!p.error.empty()) return syntax_error(p.error);
    if (!p.positional.empty()) return syntax_error("Invalid parameter '" + p.positional[0] + "'");
    if (!p.has("storagectl")) return syntax_error("Storage controller name not specified");
    long long port = 0, device = 0;
    if (!parse_int(p.get("port", "0"), port) || !parse_int(p.get("device", "0"), device))
        return syntax_error("Invalid port or device number");
    std::string type = p.get("type");
    if (!type.empty() && type != "hdd" && type != "dvddrive" && type != "fdd")
        return syntax_error("Invalid --type argument '" + type + "'");
    if (!p.has("medium") && type.empty()) return syntax_error("Argument --medium or --type is required");

    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE* m = st.find_machine(a[0]);
    if (!m) return machine_not_found(a[0]);
    std::string ctl_name = p.get("storagectl");
    STORAGE_CTL* c = find_ctl(*m, ctl_name);
    if (!c) return ctl_not_found(ctl_name);
    const BUS_RULE* bus = find_bus(c->bus);
    int ports = c->port_count > 0 ? c->port_count : 1;
    int devices = bus ? bus->devices : 1;
    if (port < 0 || port >= ports || device < 0 || device >= devices) {
        return vbox_error("The port and/or device parameter are out of range: port=" + std::to_string(port) +
                          " (must be in range [0, " + std::to_string(ports - 1) + "]), device=" +
                          std::to_string(device) + " (must be in range [0, " + std::to_string(devices - 1) + "])",
                          NS_ERROR_INVALID_ARG, "SessionMachine", "IMachine");
    }
    ATTACHMENT* existing = nullptr;
    for (auto& at : m->attachments)
        if (at.ctl == c->name && at.port == port && at.device == device) existing = &at;

    std::string medium_arg = p.get("medium");
    if (type.empty()) {
        if (c->bus == "floppy") type = "fdd";
        else if (existing) type = existing->type;
        else if (ends_with_ci(medium_arg, ".iso") || medium_arg == "additions") type = "dvddrive";
        else type = "hdd";
    }
    if ((c->bus == "floppy") != (type == "fdd")) {
        return vbox_error("The medium type '" + type + "' does not fit the controller '" + c->name + "'",
                          NS_ERROR_INVALID_ARG, "SessionMachine", "IMachine");
    }
    // A running machine may only change removable media in existing drives.
    bool live = is_live_state(effective_state(*m));
    if (live && !(existing && type != "hdd")) return locked_error(m->name);
    if (!live) {
        if (int rc = check_mutable(*m)) return rc;
    }

    if (medium_arg == "none") {
        for (size_t i = 0; i < m->attachments.size(); ++i) {
            if (&m->attachments[i] == existing) {
                m->attachments.erase(m->attachments.begin() + static_cast<long>(i));
                break;
            }
        }
    } else {
        std::string path;
        if (medium_arg.empty() || medium_arg == "emptydrive") {
            if (type == "hdd") return syntax_error("A hard disk drive needs a medium");
            path = "emptydrive";
        } else {
            if (medium_arg == "additions") medium_arg = home_dir() + "/VBoxGuestAdditions.iso";
            MEDIUM* md = st.find_medium(medium_arg);
            path = md ? md->path : absolute_path(medium_arg);
            if (!file_exists(path)) return file_not_found(path);
            if (type == "hdd") {
                for (const MACHINE* user : st.users_of(path)) {
                    bool same_slot = user == m && existing && existing->medium == path;
                    if (same_slot) continue;
                    return vbox_error("Medium '" + path + "' is already attached to the machine '" + user->name +
                                      "' (UUID: " + user->uuid + ")", VBOX_E_OBJECT_IN_USE, "SessionMachine",
                                      "IMachine");
                }
            }
            if (!md) {
                st.media.push_back({new_uuid(), medium_kind(type), path});
                md = &st.media.back();
            }
            if (p.has("setuuid")) md->uuid = p.get("setuuid").empty() ? new_uuid() : p.get("setuuid");
        }
        if (existing) {
            existing->type = type;
            existing->medium = path;
        } else {
            m->attachments.push_back({c->name, static_cast<int>(port), static_cast<int>(device), type, path});
        }
    }
    if (!save_state(st)) return state_error();
    save_settings_file(*m);
    return EXIT_OK;
}

int cmd_closemedium(const ARGS& a) {
    PARSED_ARGS p = parse_args(a, 0, {{"delete", 0}});
    if (!p.error.empty()) return syntax_error(p.error);
    std::string kind = "disk";
    std::vector<std::string> pos = p.positional;
    if (!pos.empty() && (pos[0] == "disk" || pos[0] == "dvd" || pos[0] == "floppy")) {
        kind = pos[0];
        pos.erase(pos.begin());
    }
    if (pos.size() != 1) return syntax_error("closemedium: expects one medium (path or UUID)");
    std::string type = kind == "disk" ? "hdd" : kind;
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MEDIUM* md = st.find_medium(pos[0]);
    std::string path = md ? md->path : absolute_path(pos[0]);
    if (md && md->type != type) {
        return vbox_error("Could not find a " + kind + " medium '" + pos[0] + "' (it is a " + md->type + " medium)",
                          VBOX_E_OBJECT_NOT_FOUND, "VirtualBoxWrap", "IVirtualBox");
    }
    if (!md && !file_exists(path)) return file_not_found(path);
    if (md) {
        size_t users = st.users_of(path).size();
        if (users > 0) {
            return vbox_error("Medium '" + path + "' cannot be closed because it is still attached to " +
                              std::to_string(users) + " virtual machines", VBOX_E_OBJECT_IN_USE, "MediumWrap",
                              "IMedium");
        }
        remove_medium(st, path);
        if (!save_state(st)) return state_error();
    }
    if (p.has("delete")) {
        if (unlink(path.c_str()) != 0 && file_exists(path))
            return vbox_error("Could not delete the medium storage unit '" + path + "'", VBOX_E_FILE_ERROR,
                              "MediumWrap", "IMedium");
        print_progress();
    }
    return EXIT_OK;
}

}  // namespace vboxsim
