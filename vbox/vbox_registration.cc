// SPDX-License-Identifier: Apache-2.0
// vboxmanage::VBOX_VM's registration operations: the registration and disk probes,
// registering an existing settings file, and removing a VM with or without media.
#include "vbox/vbox_vboxmanage.h"

#include <memory>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "lib/vboxlog.h"
#include "runtime/gavra_api.h"
#include "vbox/vbm_popen.h"
#include "vbox/vboxmanage_output.h"

namespace vboxmanage {

namespace {

// The slot path of a file as one word of a command.
std::string slot_file_word(const std::string& slot_dir, const std::string& file) {
    return vbm_quote(slot_dir + "/" + file);
}

// The holding VM's identifier in a disk's information: the text between
// "(UUID: " and the next ")". False when the disk names no holder.
bool holder_uuid(const std::string& output, std::string& uuid) {
    const std::string marker = "(UUID: ";
    size_t pos = output.find(marker);
    if (pos == std::string::npos) return false;
    pos += marker.size();
    size_t end = output.find(')', pos);
    uuid = output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    return true;
}

// The slot's hard disk images, which "unregistervm --delete" would delete with
// the VM while they are attached to it (DVD and floppy images it leaves).
std::vector<std::string> slot_disk_paths(const VBOX_BASE& vm, const std::string& slot_dir) {
    std::vector<std::string> paths;
    for (const std::string* file : {&vm.image_file, &vm.cache_disk_file}) {
        if (!file->empty()) paths.push_back(slot_dir + "/" + *file);
    }
    return paths;
}

// One attachment in showvminfo's machine-readable output: the line
// "CONTROLLER-PORT-DEVICE"="MEDIUM".
struct ATTACHMENT_LINE {
    std::string controller;
    std::string port;
    std::string device;
    std::string medium;   // as printed
};

bool is_number(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool read_attachment_line(const std::string& line, ATTACHMENT_LINE& a) {
    const std::string separator = "\"=\"";
    size_t sep = line.find(separator);
    if (line.empty() || line[0] != '"' || sep == std::string::npos || line.back() != '"') return false;
    std::string key = line.substr(1, sep - 1);
    size_t device_dash = key.rfind('-');
    if (device_dash == std::string::npos || device_dash == 0) return false;
    size_t port_dash = key.rfind('-', device_dash - 1);
    if (port_dash == std::string::npos || port_dash == 0) return false;
    a.controller = key.substr(0, port_dash);
    a.port = key.substr(port_dash + 1, device_dash - port_dash - 1);
    a.device = key.substr(device_dash + 1);
    a.medium = line.substr(sep + separator.size(), line.size() - sep - separator.size() - 1);
    return is_number(a.port) && is_number(a.device);
}

// The attachments of the VM (by name or UUID) that hold one of `paths`.
std::vector<ATTACHMENT_LINE> attachments_of(VBOX_BASE& vm, const std::vector<std::string>& paths) {
    std::string output;
    std::vector<ATTACHMENT_LINE> found;
    if (vm.vbm_try("showvminfo " + vbm_quote(vm.vm_name) + " --machinereadable ", output,
                   "stale VM's storage") != 0) {
        return found;
    }
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        ATTACHMENT_LINE a;
        if (read_attachment_line(output.substr(start, end - start), a)) {
            const std::string unescaped = vboxmanage::machine_readable_unescaped(a.medium);
            for (const std::string& path : paths) {
                if (a.medium == path || unescaped == path) found.push_back(a);
            }
        }
        start = end + 1;
    }
    return found;
}

// Takes the slot's disk images out of the VM, from whatever controller holds
// them (a VM of another task may name its controller otherwise).
void detach_slot_disks(VBOX_BASE& vm, const std::vector<std::string>& paths) {
    for (const ATTACHMENT_LINE& a : attachments_of(vm, paths)) {
        vboxlog_msg("Detaching the slot's disk image from the VM (controller '%s', port %s).",
                    a.controller.c_str(), a.port.c_str());
        vm.vbm_try("storageattach " + vbm_quote(vm.vm_name) + " --storagectl " +
                       vbm_quote(a.controller) + " --port " + a.port + " --device " + a.device +
                       " --medium none ",
                   "detach the slot's disk image");
    }
}

// True unless VirtualBox says that none of `paths` is held by a VM (or by a
// snapshot of one) any more; a disk it cannot find is held by nobody.
bool slot_disk_still_held(VBOX_BASE& vm, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        std::string output;
        int retval = vm.vbm_try("showhdinfo " + vbm_quote(path) + " ", output, "hdd holder");
        std::string uuid;
        if (retval == 0 && holder_uuid(output, uuid)) return true;
        if (retval != 0 && !contains(output, "VBOX_E_FILE_ERROR") &&
            !contains(output, "VBOX_E_OBJECT_NOT_FOUND")) {
            return true;   // no answer: not known to be free
        }
    }
    return false;
}

// unregistervm --delete deletes every hard disk still attached to the VM or to
// one of its snapshots. Detaches the slot's disks from the VM, and says whether
// VirtualBox has them free, so that the VM may go with its files.
bool free_slot_disks(VBOX_BASE& vm, const std::string& slot_dir) {
    const std::vector<std::string> disks = slot_disk_paths(vm, slot_dir);
    detach_slot_disks(vm, disks);
    if (!slot_disk_still_held(vm, disks)) return true;
    vboxlog_msg("The slot's disk image is still held by the VM: removing the VM without deleting "
                "its disks.");
    return false;
}

}  // namespace

int VBOX_VM::is_registered() {
    std::string command = "showvminfo " + vbm_quote(master_name) + " --machinereadable ";
    std::string output;
    int retval = vbm_try(command, output, "registration detection");
    if (retval == ERR_TIMEOUT) return ERR_TIMEOUT;
    if (contains(output, "VBOX_E_OBJECT_NOT_FOUND")) return ERR_NOT_FOUND;
    if (retval == 0) note_log_folder(*this, master_name, output);
    if (retval || !contains(output, ("name=\"" + master_name + "\"").c_str())) {
        vboxlog_msg("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", retval,
                    vbm_command_line(command).c_str(), output.c_str());
    }
    return retval;
}

bool VBOX_VM::is_registered_elsewhere(std::string& settings_file) {
    settings_file.clear();
    std::string output;
    if (vbm_try("showvminfo " + vbm_quote(master_name) + " --machinereadable ", output,
                "VM ownership") != 0) {
        return false;   // not registered (or no answer: run() finds out)
    }
    if (!read_machine_readable_value(output, "CfgFile", settings_file) || settings_file.empty()) {
        return false;
    }
    std::string slot_dir;
    get_slot_directory(slot_dir);
    const std::string own = slot_dir + "/";
    return settings_file.compare(0, own.size(), own) != 0;
}

bool VBOX_VM::is_disk_image_registered() {
    std::string slot_dir;
    get_slot_directory(slot_dir);

    // showhdinfo opens any existing file (VirtualBox 7.0.14 answers for a fresh
    // image too): a disk counts as a stale VM's only when VirtualBox names the VM
    // that holds it. The files that do not exist are not asked about.
    auto held = [&](const std::string& file) {
        if (file.empty() || !gavra_file_exists((slot_dir + "/" + file).c_str())) return false;
        std::string command = "showhdinfo " + slot_file_word(slot_dir, file) + " ";
        std::string output;
        std::string uuid;
        return vbm_try(command, output, "hdd registration") == 0 && holder_uuid(output, uuid);
    };
    if (held(image_file)) return true;
    if (enable_isocontextualization && enable_cache_disk) return held(cache_disk_file);
    return false;
}

int VBOX_VM::register_vm() {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    vboxlog_msg("Register VM. (%s, slot#%d)", master_name.c_str(), host.slot);
    vm_name = master_name;
    std::string command =
        "registervm " + vbm_quote(slot_dir + "/" + vm_name + "/" + vm_name + ".vbox") + " ";
    return vbm_required(command, "register");
}

int VBOX_VM::deregister_stale_vm() {
    std::string slot_dir;
    get_slot_directory(slot_dir);

    auto disk_info = [&](const std::string& file, std::string& output) {
        std::string command = "showhdinfo " + slot_file_word(slot_dir, file) + " ";
        return vbm_required(command, output, "get HDD info");
    };

    std::string output;
    std::string uuid;
    // An ISO job may come without an image: only the disks that exist are asked.
    const bool has_image = gavra_file_exists((slot_dir + "/" + image_file).c_str());
    if (has_image) {
        int retval = disk_info(image_file, output);
        if (retval) return retval;
        if (holder_uuid(output, uuid)) {
            vm_name = uuid;
            return deregister_vm(false);
        }
    }
    if (enable_isocontextualization) {
        int retval;
        retval = disk_info(cache_disk_file, output);
        if (retval) return retval;
        if (holder_uuid(output, uuid)) {
            vm_name = uuid;
            return deregister_vm(false);
        }
        return 0;
    }
    // Known to VirtualBox but held by no VM: forget the media, keep the files. A
    // medium already gone makes these fail, which changes nothing.
    vbm_try("closemedium disk " + slot_file_word(slot_dir, image_file) + " ",
            "remove virtual disk");
    if (enable_floppyio) {
        vbm_try("closemedium floppy " + slot_file_word(slot_dir, floppy_image_file) + " ",
                "remove virtual floppy disk");
    }
    return 0;
}

int VBOX_VM::deregister_vm(bool delete_media) {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    const bool keep_media = !delete_media || keep_media_files;

    // Each part is removed on its own, whether or not the parts before went: a
    // part already gone (or never made) makes its command fail, which is expected.
    // Without a VM name only the media are forgotten: a command with an empty
    // name would reach whatever VirtualBox makes of it.
    if (vm_name.empty()) {
        vboxlog_msg("No VM is named: only the slot's media are forgotten.");
        close_slot_media_(delete_media && !keep_media_files);
        return 0;
    }
    vboxlog_msg("Deregistering VM. (%s, slot#%d)", vm_name.c_str(), host.slot);

    cleanup_snapshots(true);

    if (is_virtualbox_version_newer(4, 2, 0)) {
        vboxlog_msg("Removing network bandwidth throttle group from VM.");
        vbm_try("bandwidthctl " + vbm_quote(vm_name) + " remove " + vbm_quote(vm_name + "_net") +
                    " ",
                "network throttle group (remove)");
    }

    vboxlog_msg("Removing storage controller(s) from VM.");
    vbm_try("storagectl " + vbm_quote(vm_name) + " --name \"Hard Disk Controller\" --remove ",
            "deregister storage controller (fixed disk)");
    if (enable_floppyio) {
        vbm_try("storagectl " + vbm_quote(vm_name) + " --name \"Floppy Controller\" --remove ",
                "deregister storage controller (floppy disk)");
    }

    const bool delete_vm_files = !keep_media || free_slot_disks(*this, slot_dir);
    vboxlog_msg("Removing VM from VirtualBox.");
    unregister_vm_(delete_vm_files);

    close_slot_media_(!keep_media);
    return 0;
}

// VirtualBox refuses to unregister a VM whose process still runs ("Cannot
// unregister the machine ... while it is locked", 0x80BB0007): not another
// program's session, and no wait mends it. The VM is powered off, then removed.
void VBOX_VM::unregister_vm_(bool delete_files) {
    const std::string command =
        "unregistervm " + vbm_quote(vm_name) + (delete_files ? " --delete " : " ");
    std::string output;
    if (vbm_try(command, output, "delete VM") == 0) return;
    if (!contains(output, "Cannot unregister the machine")) return;
    vboxlog_msg("The VM is still running, so VirtualBox cannot remove it; powering it off first.");
    poll(false);
    poweroff();
    vbm_try(command, "delete VM");
}

void VBOX_VM::close_slot_media_(bool delete_files) {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    const std::string delete_piece = delete_files ? "--delete " : "";
    auto close_medium = [&](const char* kind, const std::string& file, const char* item) {
        vbm_try(std::string("closemedium ") + kind + " " + slot_file_word(slot_dir, file) + " " +
                    delete_piece,
                item);
    };
    if (enable_isocontextualization) {
        vboxlog_msg("Removing virtual ISO 9660 disk from VirtualBox.");
        close_medium("dvd", iso_image_file, "remove virtual ISO 9660 disk");
        if (enable_cache_disk) {
            vboxlog_msg("Removing virtual cache disk from VirtualBox.");
            close_medium("disk", cache_disk_file, "remove virtual cache disk");
        }
    } else {
        vboxlog_msg("Removing virtual disk drive from VirtualBox.");
        close_medium("disk", image_file, "remove virtual disk");
    }
    if (enable_floppyio) {
        vboxlog_msg("Removing virtual floppy disk from VirtualBox.");
        close_medium("floppy", floppy_image_file, "remove virtual floppy disk");
    }
}

}  // namespace vboxmanage
