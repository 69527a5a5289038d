// vboxmanage::VBOX_VM's registration operations: the registration and disk probes,
// registering an existing settings file, and removing a VM with or without media.
#include "vbox/vbox_vboxmanage.h"

#include <memory>

#include "lib/error_numbers.h"
#include "lib/vboxlog.h"
#include "runtime/gavra_api.h"
#include "vbox/vbm_popen.h"

namespace vboxmanage {

namespace {

bool contains(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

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

}  // namespace

int init_data_slot() {
    // The init data is large; keep the copy off the stack.
    auto init_data = std::make_unique<APP_INIT_DATA>();
    gavra_get_init_data(*init_data);
    return init_data->slot;
}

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

bool VBOX_VM::is_disk_image_registered() {
    std::string slot_dir;
    get_slot_directory(slot_dir);

    auto known = [&](const std::string& file) {
        std::string command = "showhdinfo " + slot_file_word(slot_dir, file) + " ";
        std::string output;
        int retval = vbm_try(command, output, "hdd registration");
        return retval == 0 && !contains(output, "VBOX_E_FILE_ERROR") &&
               !contains(output, "VBOX_E_OBJECT_NOT_FOUND") &&
               !contains(output, "does not match the value");
    };
    if (known(image_file)) return true;
    if (enable_isocontextualization && enable_cache_disk) return known(cache_disk_file);
    return false;
}

int VBOX_VM::register_vm() {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    vboxlog_msg("Register VM. (%s, slot#%d)", master_name.c_str(), init_data_slot());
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
    int retval = disk_info(image_file, output);
    if (retval) return retval;
    std::string uuid;
    if (holder_uuid(output, uuid)) {
        vm_name = uuid;
        return deregister_vm(false);
    }
    if (enable_isocontextualization) {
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
    const std::string delete_piece = delete_media && !keep_media_files ? "--delete " : "";

    // Each part is removed on its own, whether or not the parts before went: a
    // part already gone (or never made) makes its command fail, which is expected.
    vboxlog_msg("Deregistering VM. (%s, slot#%d)", vm_name.c_str(), init_data_slot());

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

    vboxlog_msg("Removing VM from VirtualBox.");
    vbm_try("unregistervm " + vbm_quote(vm_name) + " --delete ", "delete VM");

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
    return 0;
}

}  // namespace vboxmanage
