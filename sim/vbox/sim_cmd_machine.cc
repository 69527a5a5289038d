// SPDX-License-Identifier: Apache-2.0
// Machine registration: createvm, registervm and unregistervm.
#include "sim/vbox/sim_commands.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "sim/vbox/sim_args.h"
#include "sim/vbox/sim_ostypes.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"
#include "sim/vbox/sim_version.h"

namespace vboxsim {

namespace {

// Each command here loads the shared state after taking STATE_LOCK, checks for refusals, changes
// the in-memory machine list and writes it back with save_state before it logs. createvm builds a
// machine from its options and writes a settings file, but touches the list only with --register.
// registervm goes the other way, from an existing settings file to a list entry. unregistervm
// drops the entry and, when asked to delete, removes disks and folders once the new state is on
// disk. The three functions after the unnamed namespace have external linkage, so other commands
// can share them.
const char* const MISC_CPP = "VBoxManageMisc.cpp";

// VirtualBox's MAC addresses start with its own prefix 08:00:27.
std::string new_mac() {
    // The first six hex digits of a fresh UUID fill the part after the prefix: 1a2b3c4d-... gives
    // 0800271A2B3C. The cast to unsigned char matters because toupper is undefined for negative
    // char values.
    std::string uuid = new_uuid();
    std::string hex;
    for (char c : uuid)
        if (c != '-') hex += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return "080027" + hex.substr(0, 6);
}

// createvm also takes its long options with one dash ("-name").
ARGS double_dashed(const ARGS& a) {
    // Only these exact spellings gain a dash, so "-name" becomes "--name" while other arguments
    // pass through as they are. This has to run before parse_args, whose table lists the long
    // names.
    ARGS out;
    for (const auto& s : a) {
        if (s == "-name" || s == "-basefolder" || s == "-ostype" || s == "-register") out.push_back("-" + s);
        else out.push_back(s);
    }
    return out;
}

int invalid_ostype(const std::string& id) {
    // From 7.1 a bad type is a plain argument error without COM details. Before that it is
    // reported as a failed CreateMachine call, with a result code that also depends on the
    // version.
    if (version_at_least(7, 1, 0)) return argument_error("Unknown or invalid guest OS type given.", EXIT_FAILURE_RC);
    static const CONTEXT CREATE = {"CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ComSafeArrayAsInParam(groups), "
                                   "bstrOsTypeId.raw(), createFlags.raw(), machine.asOutParam())",
                                   MISC_CPP, 361};
    return com_error("Guest OS type '" + id + "' is invalid", version_at_least(6, 1, 0) ? E_INVALIDARG : VBOX_E_OBJECT_NOT_FOUND, "VirtualBoxWrap", "IVirtualBox",
                     &CREATE);
}

// Takes the machine by value of its last known paths, so it works after the entry has left the
// state. Results are ignored because many of these files need not exist. The folder comes last,
// since rmdir fails on a directory that still holds something, which keeps a user's own files in
// place.
void delete_machine_files(const MACHINE& gone) {
    unlink(gone.cfg_file.c_str());
    unlink((gone.cfg_file + "-prev").c_str());
    if (!gone.saved_file.empty()) unlink(gone.saved_file.c_str());
    remove_tree(gone.log_folder());
    remove_tree(gone.folder() + "/Logs");
    remove_tree(gone.folder() + "/Snapshots");
    remove_tree(gone.guest_dir());
    unlink((gone.folder() + "/vboxsim-vmmdev.fifo").c_str());   // left by a VM process that was killed
    rmdir(gone.folder().c_str());   // only when nothing else is left in it
}

}  // namespace

// Appends one line, as in "<time> VBoxSVC: Registered machine ...". The commands call it only
// after save_state has succeeded, so the log does not announce a change that was not stored.
void service_log(const std::string& message) {
    append_file(home_dir() + "/VBoxSVC.log", iso_time(now_seconds()) + " VBoxSVC: " + message + "\n");
}

// Common answer when load_state or save_state fails. No context is passed, as no particular API
// call is being imitated.
int state_error() {
    return com_error("The stand-in's state '" + state_path() + "' is damaged", VBOX_E_XML_ERROR, "VirtualBoxWrap",
                     "IVirtualBox", nullptr);
}

// Reports the missing machine itself, so a caller that gets null only has to return a failure
// code. The file and line are those to show in the error. The pointer belongs to st and must not
// be used after its machine list changes.
MACHINE* find_machine_or_fail(STATE& st, const std::string& name_or_uuid, const char* file, int line) {
    MACHINE* m = st.find_machine(name_or_uuid);
    if (!m) machine_not_found(name_or_uuid, file, line);
    return m;
}

int cmd_createvm(const ARGS& args) {
    ARGS a = double_dashed(args);
    PARSED_ARGS p = parse_args(a, 0, {{"name", 1}, {"basefolder", 1}, {"ostype", 1}, {"register", 0}, {"uuid", 1},
                                      {"groups", 1}, {"default", 0}, {"cipher", 1}, {"password-id", 1},
                                      {"password", 1}, {"platform-architecture", 1}, {"platform-arch", 1}});
    if (!p.error.empty()) return syntax_error("createvm", p.error);
    if (!p.positional.empty()) return syntax_error("createvm", "Invalid parameter '" + p.positional[0] + "'");
    std::string name = p.get("name");
    if (name.empty()) return syntax_error("createvm", "Parameter --name is required");
    // The name becomes both a folder and a file name below, so a slash would change the path's
    // depth.
    if (name.find('/') != std::string::npos) return syntax_error("createvm", "Invalid machine name '" + name + "'");
    // No type at all (an empty one included) is VirtualBox's default type.
    std::string ostype = canonical_ostype(p.get("ostype").empty() ? "Other" : p.get("ostype"));
    // 6.1 and 7.0 create the machine with the id as given and no type defaults.
    if (ostype.empty() && version_at_least(6, 1, 0) && !version_at_least(7, 1, 0)) ostype = p.get("ostype");
    // Still empty here means that the id is unknown and that this version does not keep unknown
    // ids.
    if (ostype.empty()) return invalid_ostype(p.get("ostype"));
    std::string base = p.get("basefolder");
    if (base.empty()) {
        const char* home = getenv("HOME");
        base = std::string(home ? home : "/tmp") + "/VirtualBox VMs";
    }
    base = absolute_path(base);

    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE m;
    m.uuid = p.has("uuid") ? p.get("uuid") : new_uuid();
    m.name = name;
    m.base_folder = base;
    // With base /vms and name web this gives /vms/web/web.vbox.
    m.cfg_file = base + "/" + name + "/" + name + ".vbox";
    m.ostype = ostype;
    m.mac1 = new_mac();
    m.state = "poweroff";
    m.state_time = now_seconds();
    // An existing settings file is never overwritten, even if no registered machine uses it.
    if (file_exists(m.cfg_file)) {
        static const CONTEXT CREATE = {"CreateMachine(...)", MISC_CPP, 361};
        return com_error("Machine settings file '" + m.cfg_file + "' already exists", VBOX_E_FILE_ERROR,
                         "MachineWrap", "IMachine", &CREATE);
    }
    bool do_register = p.has("register");
    // Name and UUID clashes matter only when registering. The check comes before make_dirs so that
    // a refused command leaves no folder behind.
    if (do_register && (st.find_machine(name) || st.find_machine(m.uuid))) {
        static const CONTEXT REGISTER = {"RegisterMachine(machine)", MISC_CPP, 368};
        return com_error("Cannot register the VM '" + name + "' because a machine with the same name or UUID "
                         "already exists", VBOX_E_OBJECT_IN_USE, "VirtualBoxWrap", "IVirtualBox", &REGISTER);
    }
    if (!make_dirs(m.folder())) {
        return com_error("Could not create the machine folder '" + m.folder() + "'", VBOX_E_FILE_ERROR,
                         "MachineWrap", "IMachine", nullptr);
    }
    save_settings_file(m);
    // Without --register the state stays unchanged, and the settings file is what a later
    // registervm can read.
    if (do_register) {
        st.machines.push_back(m);
        if (!save_state(st)) return state_error();
        service_log("Registered machine '" + name + "' {" + m.uuid + "}");
    }
    printf("Virtual machine '%s' is created%s.\n", name.c_str(), do_register ? " and registered" : "");
    printf("UUID: %s\n", m.uuid.c_str());
    printf("Settings file: '%s'\n", m.cfg_file.c_str());
    return EXIT_OK;
}

int cmd_registervm(const ARGS& a) {
    PARSED_ARGS p = parse_args(a, 0, {{"password", 1}});
    if (!p.error.empty()) return syntax_error("registervm", p.error);
    if (p.positional.size() != 1) return syntax_error("registervm", "Incorrect number of parameters");
    std::string path = absolute_path(p.positional[0]);
    static const CONTEXT OPEN = {"OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", MISC_CPP, 149};
    std::string text;
    if (!read_file(path, text)) {
        return com_error("Runtime error opening '" + path + "' for reading: -102 (File not found.).",
                         VBOX_E_FILE_ERROR, "MachineWrap", "IMachine", &OPEN);
    }
    MACHINE m;
    // The file is read and parsed before the lock is taken, so a bad file is refused without
    // loading the state.
    if (!parse_machine(text, m)) {
        return com_error("Could not read the machine settings file '" + path + "'", VBOX_E_XML_ERROR, "MachineWrap",
                         "IMachine", &OPEN);
    }
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    if (st.find_machine(m.uuid) || st.find_machine(m.name)) {
        static const CONTEXT REGISTER = {"RegisterMachine(machine)", MISC_CPP, 152};
        return com_error("Cannot register the VM '" + m.name + "' {" + m.uuid + "} because a machine with the "
                         "same name or UUID already exists", VBOX_E_OBJECT_IN_USE, "VirtualBoxWrap", "IVirtualBox",
                         &REGISTER);
    }
    // The settings file may have moved with its folder: its place is the truth.
    m.cfg_file = path;
    // Two levels up: /vms/web/web.vbox gives /vms.
    m.base_folder = dir_name(dir_name(path));
    // A file can record a live state, but no VM process belongs to the newly registered entry. The
    // state therefore becomes aborted, and the process ids and start times below are cleared.
    if (is_live_state(m.state)) m.state = "aborted";
    m.pid = 0;
    m.pid_start = 0;
    m.guest_pid = 0;
    m.net_since = 0;
    if (m.mac1.empty()) m.mac1 = new_mac();
    for (const auto& at : m.attachments) {
        // Empty drives have no medium to list, and known media keep their existing entry and UUID.
        if (at.medium == "emptydrive" || st.find_medium(at.medium)) continue;
        // Type hdd stays hdd, fdd becomes floppy, and everything else is listed as dvd.
        st.media.push_back({new_uuid(), at.type == "hdd" ? "hdd" : at.type == "fdd" ? "floppy" : "dvd", at.medium});
    }
    st.machines.push_back(m);
    if (!save_state(st)) return state_error();
    service_log("Registered machine '" + m.name + "' {" + m.uuid + "} from " + path);
    return EXIT_OK;
}

int cmd_unregistervm(const ARGS& a) {
    PARSED_ARGS p = parse_args(a, 0, {{"delete", 0}, {"delete-all", 0}});
    if (!p.error.empty()) return syntax_error("unregistervm", p.error);
    if (p.positional.size() != 1) return syntax_error("unregistervm", "Incorrect number of parameters");
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE* m = find_machine_or_fail(st, p.positional[0], MISC_CPP, 229);
    if (!m) return EXIT_FAILURE_RC;
    // effective_state is asked instead of reading the stored field, and a live machine is refused
    // before anything changes.
    if (is_live_state(effective_state(*m))) {
        static const CONTEXT UNREGISTER = {"Unregister(fDeleteAll ? CleanupMode_DetachAllReturnHardDisksAndVMRemovable "
                                           ":CleanupMode_DetachAllReturnHardDisksOnly, ComSafeArrayAsOutParam(aMedia))",
                                           MISC_CPP, 190};
        return com_error("Cannot unregister the machine '" + m->name + "' while it is locked",
                         VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine", &UNREGISTER);
    }
    // The copy is needed because m points into the vector, and the erase below destroys or shifts
    // what it points to.
    MACHINE gone = *m;
    // Subtracting the first element's address turns the pointer into an index, which requires m to
    // point into st.machines.
    st.machines.erase(st.machines.begin() + (m - &st.machines[0]));
    bool del = p.has("delete") || p.has("delete-all");
    std::vector<std::string> doomed;
    if (del) {
        // DeleteConfig deletes every hard disk that was still attached (removable
        // media only with --delete-all), with the settings and the machine's files.
        for (const auto& at : gone.attachments) {
            if (at.type != "hdd" && !p.has("delete-all")) continue;
            // The machine is already out of the list, so users_of finds only other machines. A
            // disk that another VM still has attached is therefore kept.
            if (at.medium == "emptydrive" || !st.users_of(at.medium).empty()) continue;
            doomed.push_back(at.medium);
            for (size_t i = 0; i < st.media.size(); ++i) {
                if (st.media[i].path == at.medium) {
                    st.media.erase(st.media.begin() + static_cast<long>(i));
                    break;
                }
            }
        }
    }
    // Files are deleted only after this save. If it fails, the disks and folders are still there
    // for the machine that remains registered.
    if (!save_state(st)) return state_error();
    // Slow file removal needs only the local copies gone and doomed, so the lock need not be held
    // for it.
    lock.release();
    if (del) {
        for (const auto& path : doomed) unlink(path.c_str());
        delete_machine_files(gone);
        print_progress();
    }
    service_log("Unregistered machine '" + gone.name + "' {" + gone.uuid + "}");
    return EXIT_OK;
}

}  // namespace vboxsim
