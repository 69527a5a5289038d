// SPDX-License-Identifier: Apache-2.0
// Storage: storagectl (controllers), storageattach (media on ports) and
// closemedium (forgetting, and optionally deleting, a medium). storagectl reads
// all its options before it looks the machine up, then locks it for writing.
#include "sim/vbox/sim_commands.h"

#include <stdio.h>
#include <unistd.h>

#include <map>

#include "sim/vbox/sim_args.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_session.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"
#include "sim/vbox/sim_version.h"

namespace vboxsim {

namespace {

// Carries out three storage commands on a state loaded from disk: arguments are checked first,
// then the state lock is taken, the state is loaded, changed in memory and saved. An error helper
// reports the failure and returns an exit status, which is passed straight up before the save, so
// a refused command leaves the stored state as it was. The two machine commands also lock a
// session on the machine and write its settings file after the state. Attachments refer to their
// controller by name and to their medium by path, so a rename or removal has to keep these lists
// in step.
const char* const STORAGE_CPP = "VBoxManageStorageController.cpp";
const char* const DISK_CPP = "VBoxManageDisk.cpp";

// One row per bus. It supplies the defaults of a new controller and the limits that later port
// counts and device numbers are checked against.
struct BUS_RULE {
    const char* bus;
    // Unused places are null and are skipped by known_model.
    const char* models[3];     // VirtualBox's spellings; the first is the default
    int ports;                 // default and highest port count
    // Devices on one port. Valid numbers run from 0 to this minus one, so ide with 2 takes devices
    // 0 and 1.
    int devices;
};

// The bus name is copied from here into a new controller, so the exact comparison with "floppy" in
// cmd_storageattach holds however the user wrote --add.
const BUS_RULE BUSES[] = {
    {"ide", {"PIIX4", "PIIX3", "ICH6"}, 2, 2},
    {"sata", {"IntelAhci", nullptr, nullptr}, 30, 1},
    {"scsi", {"LsiLogic", "BusLogic", nullptr}, 16, 1},
    {"sas", {"LsiLogicSas", nullptr, nullptr}, 8, 1},
    {"floppy", {"I82078", nullptr, nullptr}, 1, 2},
    {"usb", {"USB", nullptr, nullptr}, 8, 1},
    {"pcie", {"NVMe", nullptr, nullptr}, 1, 1},
    {"virtio-scsi", {"VirtioSCSI", nullptr, nullptr}, 1, 1},
};

// The model as VirtualBox spells it, when the bus has it ("" else).
std::string known_model(const BUS_RULE* bus, const std::string& model) {
    // A controller whose stored bus matches no row gives a null bus here. The empty answer then
    // makes change_controller refuse any --controller value.
    if (!bus) return "";
    for (const char* m : bus->models)
        if (m && iequals(m, model)) return m;
    return "";
}

// Ignores case and takes "virtio" as another name for virtio-scsi. The result points into the
// constant table and so stays valid; an unknown bus gives null.
const BUS_RULE* find_bus(const std::string& bus) {
    for (const auto& b : BUSES)
        if (iequals(bus, b.bus) || (iequals(bus, "virtio") && std::string(b.bus) == "virtio-scsi")) return &b;
    return nullptr;
}

// Names are compared exactly, case included. The pointer leads into m.ctls, so adding or erasing a
// controller can invalidate it.
STORAGE_CTL* find_ctl(MACHINE& m, const std::string& name) {
    for (auto& c : m.ctls)
        if (c.name == name) return &c;
    return nullptr;
}

// The text of the call is printed as context and also selects the line number: a call that begins
// with RemoveStorageController gets 1071, while GetStorageControllerByName gets 1101.
int ctl_not_found(const std::string& name, const char* call) {
    // The removal's line as a real 7.0.14 printed it; the others are illustrative.
    CONTEXT context = {call, STORAGE_CPP, std::string(call).find("RemoveStorageController") == 0 ? 1071 : 1101};
    return com_error("Could not find a storage controller named '" + name + "'", VBOX_E_OBJECT_NOT_FOUND,
                     "SessionMachine", "IMachine", &context);
}

// Reports the failure and returns its exit status. put_medium drops that status because it prints
// a second error of its own and returns that one.
int file_not_found(const std::string& path, const char* file) {
    CONTEXT context = {"OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, fForceNewUuidOnOpen, "
                       "pMedium.asOutParam())", file, 197};
    return com_error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", VBOX_E_FILE_ERROR,
                     "MediumWrap", "IMedium", &context);
}

// Shared by storagectl and storageattach, which vary the text, code and call; the context's file
// and line stay the same for both.
int storage_error(const std::string& text, unsigned code, const char* call) {
    CONTEXT context = {call, STORAGE_CPP, 1187};
    return com_error(text, code, "SessionMachine", "IMachine", &context);
}

// Turns a drive type into the kind kept in the media registry: "fdd" becomes "floppy" and
// "dvddrive" becomes "dvd". cmd_closemedium compares against these kinds, so the two must agree.
std::string medium_kind(const std::string& attach_type) {
    return attach_type == "hdd" ? "hdd" : attach_type == "fdd" ? "floppy" : "dvd";
}

// The size test comes first because the subtraction is unsigned and would wrap for a string
// shorter than the suffix. "A.ISO" ends with ".iso" here.
bool ends_with_ci(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

// Erases the first entry with this path and returns at once, since the erase shifts the later
// entries. Pointers into st.media are stale afterwards; an unknown path changes nothing.
void remove_medium(STATE& st, const std::string& path) {
    for (size_t i = 0; i < st.media.size(); ++i) {
        if (st.media[i].path == path) {
            st.media.erase(st.media.begin() + static_cast<long>(i));
            return;
        }
    }
}

// Takes the controller's attachments away with it, as they are tied to it only by name and would
// otherwise point at nothing. The media themselves stay registered.
int remove_controller(MACHINE& m, const std::string& name) {
    if (!find_ctl(m, name)) return ctl_not_found(name, "RemoveStorageController(Bstr(pszCtl).raw())");
    // Runs backwards so that an erase moves only entries already looked at. The test precedes the
    // decrement, so with three entries i takes 2, 1 and 0 and never wraps.
    for (size_t i = m.ctls.size(); i-- > 0;)
        if (m.ctls[i].name == name) m.ctls.erase(m.ctls.begin() + static_cast<long>(i));
    for (size_t i = m.attachments.size(); i-- > 0;)
        if (m.attachments[i].ctl == name) m.attachments.erase(m.attachments.begin() + static_cast<long>(i));
    return 0;
}

// --add, --controller, the port count, --hostiocache, --bootable and --rename.
int change_controller(MACHINE& m, const std::string& name, const PARSED_ARGS& p) {
    // Null is not yet an error: --add needs the name to be free, and the other options need it to
    // exist.
    STORAGE_CTL* c = find_ctl(m, name);
    if (p.has("add")) {
        if (c) {
            return storage_error("Storage controller named '" + name + "' already exists", VBOX_E_OBJECT_IN_USE,
                                 "AddStorageController(Bstr(pszCtl).raw(), StorageBus_SATA, ctl.asOutParam())");
        }
        const BUS_RULE* bus = find_bus(p.get("add"));
        if (!bus) return syntax_error("storagectl", "Invalid --add argument '" + p.get("add") + "'");
        STORAGE_CTL n;
        n.name = name;
        n.bus = bus->bus;
        // The first model and the highest port count are the defaults, so a new sata controller is
        // an IntelAhci with 30 ports. Options further down can change them in the same run.
        n.model = bus->models[0];
        n.port_count = bus->ports;
        m.ctls.push_back(n);
        // Taken after push_back, which may move the elements, so that the options below change the
        // stored controller and not the local n.
        c = &m.ctls.back();
    }
    if (!c) return ctl_not_found(name, "GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())");
    const BUS_RULE* bus = find_bus(c->bus);
    if (p.has("controller")) {
        // Stores the table's spelling, not the user's: "intelahci" on sata becomes "IntelAhci",
        // while "PIIX4" on sata gives an empty string and is refused.
        std::string model = known_model(bus, p.get("controller"));
        if (model.empty()) return argument_error("Invalid --type argument '" + p.get("controller") + "'", EXIT_FAILURE_RC);
        c->model = model;
    }
    // Handles both spellings of the option alike. If both are given, sataportcount comes last and
    // decides.
    for (const char* opt : {"portcount", "sataportcount"}) {
        if (!p.has(opt)) continue;
        long long n = 0;
        // The 30 applies only to a stored bus that has no row in the table.
        int highest = bus ? bus->ports : 30;
        // Text that is no number and a number out of range end in the same error. A scsi
        // controller takes 1 to 16.
        if (!parse_int(p.get(opt), n) || n < 1 || n > highest)
            return storage_error("Invalid port count " + p.get(opt) + " (must be in the range [1.." +
                                 std::to_string(highest) + "])", E_INVALIDARG, "COMSETTER(PortCount)(portcount)");
        c->port_count = static_cast<int>(n);
    }
    // cmd_storagectl has already limited the value to on or off in any case, so "ON" is stored as
    // "on".
    if (p.has("hostiocache")) c->hostiocache = to_lower(p.get("hostiocache"));
    if (p.has("bootable")) c->bootable = to_lower(p.get("bootable"));
    if (p.has("rename")) {
        std::string to = p.get("rename");
        // The attachments must follow before the controller is renamed, because the loop finds
        // them by the old name still held in c->name.
        for (auto& at : m.attachments)
            if (at.ctl == c->name) at.ctl = to;
        c->name = to;
    }
    return 0;
}

// Where storageattach puts a medium: the controller's port and device, the drive
// type, and the attachment already there (or null).
struct SLOT {
    std::string ctl;
    // Already checked against the controller's ranges by cmd_storageattach.
    int port, device;
    std::string type;
    // Points into the machine's attachments, so it holds only until that list grows or shrinks.
    // put_medium changes the list's length as its last step.
    ATTACHMENT* existing;
};

// Detaches ("none"), empties ("emptydrive") or attaches the medium; a new one is
// registered, a hard disk that another machine holds refused.
int put_medium(STATE& st, MACHINE& m, const SLOT& slot, std::string medium_arg, const PARSED_ARGS& p) {
    if (medium_arg == "none") {
        for (size_t i = 0; i < m.attachments.size(); ++i) {
            // Compares addresses, so a null existing matches nothing and detaching from an empty
            // slot succeeds without a change. The medium stays registered.
            if (&m.attachments[i] == slot.existing) {
                m.attachments.erase(m.attachments.begin() + static_cast<long>(i));
                break;
            }
        }
        return 0;
    }
    std::string path = "emptydrive";
    // An empty argument counts as emptydrive, which lets a call with only --type dvddrive create
    // an empty drive.
    if (medium_arg.empty() || medium_arg == "emptydrive") {
        if (slot.type == "hdd") return syntax_error("storageattach", "A hard disk drive needs a medium");
    } else {
        if (medium_arg == "additions") medium_arg = home_dir() + "/VBoxGuestAdditions.iso";
        // A registered medium is used under its stored path; anything else is taken as a file name
        // and made absolute.
        MEDIUM* md = st.find_medium(medium_arg);
        path = md ? md->path : absolute_path(medium_arg);
        if (!file_exists(path)) {
            // VBoxManage's openMedium helper (VBoxManageDisk.cpp), then storageattach's own line.
            file_not_found(path, DISK_CPP);
            return argument_error("Invalid UUID or filename \"" + medium_arg + "\"", EXIT_FAILURE_RC);
        }
        // Only hard disks are checked for other users. For other types the loop runs over an empty
        // list, so one DVD image can sit in several machines.
        for (const MACHINE* user : slot.type == "hdd" ? st.users_of(path) : std::vector<const MACHINE*>()) {
            // Putting a disk back into the slot that already holds it is allowed. The same disk in
            // a second slot of this machine is refused like one held by another machine.
            if (user == &m && slot.existing && slot.existing->medium == path) continue;
            return storage_error("Medium '" + path + "' is already attached to the machine '" + user->name +
                                 "' (UUID: " + user->uuid + ")", VBOX_E_OBJECT_IN_USE,
                                 "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, pMedium2Mount)");
        }
        // Registers the medium on first use. md is then pointed at the new entry so that --setuuid
        // below applies to it as well.
        if (!md) {
            st.media.push_back({new_uuid(), medium_kind(slot.type), path});
            md = &st.media.back();
        }
        // An empty --setuuid value asks for a fresh UUID; any other value is stored as given.
        if (p.has("setuuid")) md->uuid = p.get("setuuid").empty() ? new_uuid() : p.get("setuuid");
    }
    // Changes an occupied slot in place, so that a port and device never gain a second attachment
    // here.
    if (slot.existing) {
        slot.existing->type = slot.type;
        slot.existing->medium = path;
    } else {
        m.attachments.push_back({slot.ctl, slot.port, slot.device, slot.type, path});
    }
    return 0;
}

}  // namespace

// a[0] names the machine and the options start at index 1. change_controller may already have
// altered the machine in memory when it fails, but nothing is saved then: --add with a bad
// --portcount leaves no controller behind.
int cmd_storagectl(const ARGS& a) {
    // VBoxManage counts its arguments first (the machine, --name and its value, one more).
    if (a.size() < 4) return syntax_error("storagectl", "Too few parameters");
    std::map<std::string, int> spec = {{"name", 1},     {"add", 1},      {"controller", 1}, {"portcount", 1},
                                       {"hostiocache", 1}, {"bootable", 1}, {"remove", 0},     {"rename", 1}};
    // The port count's old spelling is gone from 7.2 (still in 7.0, as far as known).
    if (!version_at_least(7, 2, 0)) spec["sataportcount"] = 1;
    PARSED_ARGS p = parse_args(a, 1, spec);
    if (!p.error.empty()) return syntax_error("storagectl", p.error);
    if (!p.positional.empty()) return syntax_error("storagectl", "Invalid parameter '" + p.positional[0] + "'");
    std::string name = p.get("name");
    if (name.empty()) return syntax_error("storagectl", "Storage controller name not specified");
    for (const char* onoff : {"hostiocache", "bootable"}) {
        if (p.has(onoff) && !iequals(p.get(onoff), "on") && !iequals(p.get(onoff), "off"))
            return syntax_error("storagectl", std::string("Invalid --") + onoff + " argument '" + p.get(onoff) + "'");
    }
    // Taken before the load and kept until the function returns, so that the save builds on the
    // state that was read.
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE* m = find_machine_or_fail(st, a[0], STORAGE_CPP, 1053);
    if (!m) return EXIT_FAILURE_RC;
    SESSION session;
    static const CONTEXT LOCK = {"LockMachine(a->session, LockType_Write)", STORAGE_CPP, 1068};
    if (session.lock(*m, SESSION_WRITE, LOCK)) return EXIT_FAILURE_RC;
    if (int rc = check_mutable(*m)) return rc;

    // --remove takes precedence, and any other change asked for in the same call is ignored.
    int rc = p.has("remove") ? remove_controller(*m, name) : change_controller(*m, name, p);
    if (rc) return rc;
    if (!save_state(st)) return state_error();
    save_settings_file(*m);
    return EXIT_OK;
}

int cmd_storageattach(const ARGS& a) {
    PARSED_ARGS p = parse_args(a, 1, {{"storagectl", 1}, {"port", 1}, {"device", 1}, {"type", 1}, {"medium", 1},
                                      {"setuuid", 1}, {"setparentuuid", 1}, {"mtype", 1}, {"nonrotational", 1},
                                      {"discard", 1}, {"passthrough", 1}, {"tempeject", 1}, {"comment", 1},
                                      {"forceunmount", 0}, {"bandwidthgroup", 1}, {"hotpluggable", 1}});
    if (!p.error.empty()) return syntax_error("storageattach", p.error);
    if (!p.positional.empty()) return syntax_error("storageattach", "Invalid parameter '" + p.positional[0] + "'");
    if (!p.has("storagectl")) return syntax_error("storageattach", "Storage controller name not specified");
    long long port = 0, device = 0;
    // A missing port or device counts as 0, so the shortest call addresses port 0, device 0.
    if (!parse_int(p.get("port", "0"), port) || !parse_int(p.get("device", "0"), device))
        return syntax_error("storageattach", "Invalid port or device number");
    std::string type = p.get("type");
    if (!type.empty() && type != "hdd" && type != "dvddrive" && type != "fdd")
        return argument_error("Invalid --type argument '" + type + "'");
    if (!p.has("medium") && type.empty()) return syntax_error("storageattach", "Argument --medium or --type is required");

    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE* m = find_machine_or_fail(st, a[0], STORAGE_CPP, 160);
    if (!m) return EXIT_FAILURE_RC;
    // storageattach shares a running VM's session (it can change a DVD there).
    SESSION session;
    static const CONTEXT LOCK = {"LockMachine(a->session, LockType_Shared)", STORAGE_CPP, 166};
    if (session.lock(*m, SESSION_SHARED, LOCK)) return EXIT_FAILURE_RC;
    std::string ctl_name = p.get("storagectl");
    STORAGE_CTL* c = find_ctl(*m, ctl_name);
    if (!c) return ctl_not_found(ctl_name, "GetStorageControllerByName(Bstr(pszCtl).raw(), storageCtl.asOutParam())");
    const BUS_RULE* bus = find_bus(c->bus);
    // A stored count of zero or less is treated as one, which keeps port 0 usable.
    int ports = c->port_count > 0 ? c->port_count : 1;
    int devices = bus ? bus->devices : 1;
    // Compared while still long long, before the narrowing to int below. With 30 sata ports, ports
    // 0 to 29 pass and only device 0 does.
    if (port < 0 || port >= ports || device < 0 || device >= devices) {
        return storage_error("The port and/or device parameter are out of range: port=" + std::to_string(port) +
                             " (must be in range [0, " + std::to_string(ports - 1) + "]), device=" +
                             std::to_string(device) + " (must be in range [0, " + std::to_string(devices - 1) + "])",
                             E_INVALIDARG, "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, pMedium2Mount)");
    }
    ATTACHMENT* existing = nullptr;
    for (auto& at : m->attachments)
        if (at.ctl == c->name && at.port == port && at.device == device) existing = &at;

    std::string medium_arg = p.get("medium");
    // Guesses the type from the bus, then from what the slot holds, and last from the file name.
    // On a free sata port "a.ISO" gives dvddrive and "a.vdi" gives hdd; "none" on an occupied DVD
    // slot keeps dvddrive.
    if (type.empty()) {
        if (c->bus == "floppy") type = "fdd";
        else if (existing) type = existing->type;
        else if (ends_with_ci(medium_arg, ".iso") || medium_arg == "additions") type = "dvddrive";
        else type = "hdd";
    }
    // Refuses both mismatches: a floppy controller with another type, and fdd on another bus.
    if ((c->bus == "floppy") != (type == "fdd")) {
        return storage_error("The medium type '" + type + "' does not fit the controller '" + c->name + "'",
                             E_INVALIDARG, "AttachDevice(Bstr(pszCtl).raw(), port, device, devTypeRequested, pMedium2Mount)");
    }
    // A running machine may only change removable media in existing drives.
    if (session.shared_with_vm() && !(existing && type != "hdd")) {
        return storage_error("The machine '" + m->name + "' is already locked for a session (or being unlocked)",
                             VBOX_E_INVALID_OBJECT_STATE, "AttachDevice(Bstr(pszCtl).raw(), port, device, "
                             "DeviceType_HardDisk, pMedium2Mount)");
    }
    // A session shared with the VM has just passed the stricter rule above; other machines are
    // judged by their own state.
    if (!session.shared_with_vm()) {
        if (int rc = check_mutable_or_running(*m)) return rc;
    }

    // The range check has bounded both numbers, so the casts lose nothing.
    SLOT slot = {c->name, static_cast<int>(port), static_cast<int>(device), type, existing};
    if (int rc = put_medium(st, *m, slot, medium_arg, p)) return rc;
    if (!save_state(st)) return state_error();
    save_settings_file(*m);
    return EXIT_OK;
}

int cmd_closemedium(const ARGS& a) {
    PARSED_ARGS p = parse_args(a, 0, {{"delete", 0}});
    if (!p.error.empty()) return syntax_error("closemedium", p.error);
    std::string kind = "disk";
    std::vector<std::string> pos = p.positional;
    // The kind is optional and defaults to disk. A lone "disk" is taken as the kind, leaves no
    // medium and fails the count below.
    if (!pos.empty() && (pos[0] == "disk" || pos[0] == "dvd" || pos[0] == "floppy")) {
        kind = pos[0];
        pos.erase(pos.begin());
    }
    if (pos.size() != 1) return syntax_error("closemedium", "Incorrect number of parameters");
    // The registry says "hdd" where the command line says "disk"; the other two kinds are spelled
    // alike.
    std::string type = kind == "disk" ? "hdd" : kind;
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MEDIUM* md = st.find_medium(pos[0]);
    // A copy, because remove_medium erases the entry md points to and the path is still needed for
    // the deletion.
    std::string path = md ? md->path : absolute_path(pos[0]);
    if (md && md->type != type) {
        static const CONTEXT FIND = {"OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                                     "fForceNewUuidOnOpen, pMedium.asOutParam())", DISK_CPP, 197};
        return com_error("Could not find a " + kind + " medium '" + pos[0] + "' (it is a " + md->type + " medium)",
                         VBOX_E_OBJECT_NOT_FOUND, "VirtualBoxWrap", "IVirtualBox", &FIND);
    }
    // A file that exists but is not registered passes. There is nothing to forget then, and only
    // --delete has an effect.
    if (!md && !file_exists(path)) return file_not_found(path, DISK_CPP);
    if (md) {
        size_t users = st.users_of(path).size();
        if (users > 0) {
            static const CONTEXT CLOSE = {"Close()", DISK_CPP, 1868};
            return com_error("Medium '" + path + "' cannot be closed because it is still attached to " +
                             std::to_string(users) + " virtual machines", VBOX_E_OBJECT_IN_USE, "MediumWrap",
                             "IMedium", &CLOSE);
        }
        remove_medium(st, path);
        // Saved before the file is deleted, so the medium is already forgotten if the deletion
        // fails.
        if (!save_state(st)) return state_error();
    }
    if (p.has("delete")) {
        // A file that was already gone is no error; only one still present after unlink is
        // reported.
        if (unlink(path.c_str()) != 0 && file_exists(path)) {
            print_progress();
            return progress_error("Could not delete the medium storage unit '" + path + "'", VBOX_E_FILE_ERROR,
                                  "MediumWrap", "IMedium");
        }
        print_progress();
    }
    return EXIT_OK;
}

}  // namespace vboxsim
