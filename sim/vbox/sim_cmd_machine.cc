// Machine registration: createvm, registervm and unregistervm.
#include "sim/vbox/sim_commands.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "sim/vbox/sim_args.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"

namespace vboxsim {

void service_log(const std::string& message) {
    append_file(home_dir() + "/VBoxSVC.log", iso_time(now_seconds()) + " VBoxSVC: " + message + "\n");
}

int state_error() {
    return vbox_error("The simulator state '" + state_path() + "' is damaged", VBOX_E_XML_ERROR, "VirtualBoxWrap",
                      "IVirtualBox");
}

int cmd_createvm(const ARGS& a) {
    PARSED_ARGS p = parse_args(a, 0, {{"name", 1}, {"basefolder", 1}, {"ostype", 1}, {"register", 0}, {"uuid", 1},
                                      {"groups", 1}, {"default", 0}});
    if (!p.error.empty()) return syntax_error(p.error);
    if (!p.positional.empty()) return syntax_error("Invalid parameter '" + p.positional[0] + "'");
    std::string name = p.get("name");
    if (name.empty()) return syntax_error("Parameter --name is required");
    if (name.find('/') != std::string::npos) return syntax_error("Invalid machine name '" + name + "'");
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
    m.cfg_file = base + "/" + name + "/" + name + ".vbox";
    m.ostype = p.get("ostype", "Other");
    m.state = "poweroff";
    m.state_time = now_seconds();
    if (file_exists(m.cfg_file)) {
        return vbox_error("Machine settings file '" + m.cfg_file + "' already exists", VBOX_E_FILE_ERROR,
                          "MachineWrap", "IMachine");
    }
    bool do_register = p.has("register");
    if (do_register && (st.find_machine(name) || st.find_machine(m.uuid))) {
        return vbox_error("Cannot register the VM '" + name + "' because a machine with the same name or UUID "
                          "already exists", VBOX_E_OBJECT_IN_USE, "VirtualBoxWrap", "IVirtualBox");
    }
    if (!make_dirs(m.folder()))
        return vbox_error("Could not create the machine folder '" + m.folder() + "'", VBOX_E_FILE_ERROR);
    save_settings_file(m);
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
    if (!p.error.empty()) return syntax_error(p.error);
    if (p.positional.size() != 1) return syntax_error("registervm: expects the settings file");
    std::string path = absolute_path(p.positional[0]);
    std::string text;
    if (!read_file(path, text)) {
        return vbox_error("Runtime error opening '" + path + "' for reading: -102 (File not found.).",
                          VBOX_E_FILE_ERROR, "MachineWrap", "IMachine");
    }
    MACHINE m;
    if (!parse_machine(text, m)) {
        return vbox_error("Could not read the machine settings file '" + path + "'", VBOX_E_XML_ERROR,
                          "MachineWrap", "IMachine");
    }
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    if (st.find_machine(m.uuid) || st.find_machine(m.name)) {
        return vbox_error("Cannot register the VM '" + m.name + "' {" + m.uuid + "} because a machine with the "
                          "same name or UUID already exists", VBOX_E_OBJECT_IN_USE, "VirtualBoxWrap", "IVirtualBox");
    }
    // The settings file may have moved with its folder: its place is the truth.
    m.cfg_file = path;
    m.base_folder = dir_name(dir_name(path));
    if (is_live_state(m.state)) m.state = "aborted";
    m.pid = 0;
    m.pid_start = 0;
    m.net_since = 0;
    for (const auto& at : m.attachments) {
        if (at.medium == "emptydrive" || st.find_medium(at.medium)) continue;
        st.media.push_back({new_uuid(), at.type == "hdd" ? "hdd" : at.type == "fdd" ? "floppy" : "dvd", at.medium});
    }
    st.machines.push_back(m);
    if (!save_state(st)) return state_error();
    service_log("Registered machine '" + m.name + "' {" + m.uuid + "} from " + path);
    return EXIT_OK;
}

int cmd_unregistervm(const ARGS& a) {
    PARSED_ARGS p = parse_args(a, 0, {{"delete", 0}, {"delete-all", 0}});
    if (!p.error.empty()) return syntax_error(p.error);
    if (p.positional.size() != 1) return syntax_error("unregistervm: expects one machine name or UUID");
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE* m = st.find_machine(p.positional[0]);
    if (!m) return machine_not_found(p.positional[0]);
    if (is_live_state(effective_state(*m))) {
        return vbox_error("Cannot unregister the machine '" + m->name + "' while it is locked",
                          VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine");
    }
    MACHINE gone = *m;
    st.machines.erase(st.machines.begin() + (m - &st.machines[0]));
    bool del = p.has("delete") || p.has("delete-all");
    if (del) {
        // Like VirtualBox, --delete also deletes the hard disks still attached.
        for (const auto& at : gone.attachments) {
            if (at.type != "hdd" && !p.has("delete-all")) continue;
            if (at.medium == "emptydrive" || !st.users_of(at.medium).empty()) continue;
            unlink(at.medium.c_str());
            for (size_t i = 0; i < st.media.size(); ++i) {
                if (st.media[i].path == at.medium) {
                    st.media.erase(st.media.begin() + static_cast<long>(i));
                    break;
                }
            }
        }
    }
    if (!save_state(st)) return state_error();
    if (del) {
        unlink(gone.cfg_file.c_str());
        unlink((gone.cfg_file + "-prev").c_str());
        remove_tree(gone.log_folder());
        remove_tree(gone.folder() + "/Snapshots");
        remove_tree(gone.guest_dir());
        rmdir(gone.folder().c_str());   // only when nothing else is left in it
        print_progress();
    }
    service_log("Unregistered machine '" + gone.name + "' {" + gone.uuid + "}");
    return EXIT_OK;
}

}  // namespace vboxsim
