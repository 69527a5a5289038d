// SPDX-License-Identifier: Apache-2.0
// vboxmanage::VBOX_VM's host operations: initialisation (VirtualBox home, version,
// guest additions), the readiness check, the extension pack and bridged interface.
#include "vbox/vbox_vboxmanage.h"

#include <cstdlib>
#include <memory>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "lib/vboxlog.h"
#include "runtime/gavra_api.h"
#include "vbox/vboxmanage_output.h"

namespace vboxmanage {

namespace {

// The rest of the line that follows `label` in `output`, blanks stripped; false
// when the label is missing.
bool value_after_label(const std::string& output, const char* label, std::string& value) {
    size_t pos = output.find(label);
    if (pos == std::string::npos) return false;
    pos += std::char_traits<char>::length(label);
    size_t end = output.find('\n', pos);
    value = output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    strip_whitespace(value);
    return true;
}

}  // namespace

VBOX_VM::VBOX_VM() = default;

VBOX_VM::~VBOX_VM() = default;

int VBOX_VM::initialize() {
    install_dir.clear();

    const char* vbox_user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (vbox_user_home) {
        vbox_home_dir = vbox_user_home;
    } else if (home) {
        vbox_home_dir = std::string(home) + "/.VirtualBox";
    }
    if (host.using_sandbox || !home) {
        // A sandboxed task shares one VirtualBox home beside the project's folder.
        vbox_home_dir = host.project_dir + "/../virtualbox";
        if (!gavra_file_exists(vbox_home_dir.c_str())) gavra_mkdir(vbox_home_dir.c_str());
        if (setenv("VBOX_USER_HOME", vbox_home_dir.c_str(), 1) != 0) {
            vboxlog_msg("Failed to modify the VBOX_USER_HOME path.");
        }
    }

    int retval = get_version_information(version_text);
    if (retval) return retval;

    // A missing guest additions image is not a failure: the VM is built without it.
    get_guest_additions(guest_additions_image);
    return 0;
}

int VBOX_VM::get_version_information(std::string& text) {
    std::string command = "--version ";
    std::string output;
    int retval = vbm_required(command, output, "version check");
    if (retval) return retval;
    kernel_module_missing = has_kernel_module_warning(output);
    text = "VirtualBox VBoxManage Interface (Version: " + version_from_output(output) + ")";
    return 0;
}

int VBOX_VM::get_install_directory(std::string& dir) {
    dir.clear();
    return 0;
}

bool VBOX_VM::is_system_ready(std::string& message) {
    std::string command = "list hostinfo ";
    std::string output;
    int retval = vbm_required(command, output, "host info");
    bool ready = retval == 0;

    if (output.empty()) {
        vboxlog_msg("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    if (output.find("Processor count:") == std::string::npos) {
        vboxlog_msg("WARNING: Communication with VM Hypervisor failed.");
        message = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    // The script warns before the version as well, which is where a host query
    // that does not pass through it would miss the warning.
    if (has_kernel_module_warning(output) || kernel_module_missing) {
        vboxlog_msg("WARNING: The vboxdrv kernel module is not loaded.");
        vboxlog_msg("WARNING: Please update/recompile VirtualBox kernel drivers.");
        message = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    return ready;
}

bool VBOX_VM::is_extpack_installed() {
    std::string command = "list extpacks";
    std::string output;
    int retval = vbm_try(command, output, "extpack detection");
    return retval == 0 && lists_remote_desktop_extpack(output);
}

int VBOX_VM::get_guest_additions(std::string& path) {
    std::string command = "list systemproperties";
    std::string output;
    int retval = vbm_required(command, output, "guest additions");

    std::string value;
    if (!value_after_label(output, "Default Guest Additions ISO:", value)) return ERR_NOT_FOUND;
    path = value;
    if (path.empty()) return ERR_NOT_FOUND;
    if (!gavra_file_exists(path.c_str())) {
        path.clear();
        return ERR_NOT_FOUND;
    }
    return retval;
}

int VBOX_VM::get_default_network_interface(std::string& name) {
    std::string command = "list bridgedifs";
    std::string output;
    int retval = vbm_required(command, output, "default interface");

    std::string value;
    if (!value_after_label(output, "Name:", value)) return ERR_NOT_FOUND;
    name = value;
    if (name.empty()) return ERR_NOT_FOUND;
    return retval;
}

}  // namespace vboxmanage
