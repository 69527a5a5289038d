// create_vm: turns the job description into a registered VM in the slot directory,
// one VBoxManage command per setting, each announced in the wrapper log.
#include "vbox/vbox_vboxmanage.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "floppyio/floppyio.h"
#include "lib/error_numbers.h"
#include "lib/network.h"
#include "lib/vboxlog.h"
#include "runtime/gavra_api.h"
#include "vbox/vbm_popen.h"

namespace vboxmanage {

namespace {

// A command whose failure ends the creation.
int essential(VBOX_BASE& vm, std::string command, const char* item) {
    return vm.vbm_required(command, item);
}

// A setting that a batch job can do without: not retried, not reported.
void best_effort(VBOX_BASE& vm, std::string command, const char* item) {
    vm.vbm_try(command, item);
}

std::string modifyvm(const VBOX_BASE& vm) { return "modifyvm " + vbm_quote(vm.vm_name) + " "; }

bool contains(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

}  // namespace

int VBOX_VM::create_vm() {
    auto init_data = std::make_unique<APP_INIT_DATA>();
    gavra_get_init_data(*init_data);
    std::string slot_dir;
    get_slot_directory(slot_dir);

    vboxlog_msg("Create VM. (%s, slot#%d)", master_name.c_str(), init_data->slot);
    vm_name = master_name;

    if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
        // The ISO layout needs three ports on one controller.
        vboxlog_msg("Updating drive controller type and model for desired configuration.");
        vm_disk_controller_type = "sata";
        vm_disk_controller_model = "IntelAHCI";
    }

    int retval = essential(*this,
                           "createvm --name " + vbm_quote(vm_name) + " --basefolder " +
                               vbm_quote(slot_dir) + " --ostype " + vbm_quote(os_name) +
                               " --register",
                           "create");
    if (retval) return retval;

    best_effort(*this, modifyvm(*this) + "--description " + vbm_quote(master_description) + " ",
                "modifydescription");

    const int memory_mb = static_cast<int>(memory_size_mb);   // the fraction is dropped
    vboxlog_msg("Setting Memory Size for VM. (%dMB)", memory_mb);
    retval = essential(*this, modifyvm(*this) + "--memory " + std::to_string(memory_mb) + " ",
                       "modifymem");
    if (retval) return retval;

    vboxlog_msg("Setting CPU Count for VM. (%s)", cpu_count.c_str());
    retval = essential(*this, modifyvm(*this) + "--cpus " + cpu_count + " ", "modifycpu");
    if (retval) return retval;

    vboxlog_msg("Setting Chipset Options for VM.");
    retval = essential(*this, modifyvm(*this) + "--acpi on --ioapic on ", "modifychipset");
    if (retval) return retval;

    vboxlog_msg("Setting Boot Options for VM.");
    retval = essential(*this,
                       modifyvm(*this) + "--boot1 disk --boot2 dvd --boot3 none --boot4 none ",
                       "modifyboot");
    if (retval) return retval;

    // The cable stays unplugged until the network decision below.
    if (network_bridged_mode) {
        vboxlog_msg("Setting Network Configuration for Bridged Mode.");
        retval = essential(*this, modifyvm(*this) + "--nic1 bridged --cableconnected1 off ",
                           "set bridged mode");
        if (retval) return retval;

        std::string interface_name;
        get_default_network_interface(interface_name);
        vboxlog_msg("Setting Bridged Interface. (%s)", interface_name.c_str());
        retval = essential(*this,
                           modifyvm(*this) + "--bridgeadapter1 " + vbm_quote(interface_name) + " ",
                           "set bridged interface");
        if (retval) return retval;
    } else {
        vboxlog_msg("Setting Network Configuration for NAT.");
        retval = essential(*this,
                           modifyvm(*this) + "--nic1 nat --natdnsproxy1 on --cableconnected1 off ",
                           "set nat mode");
        if (retval) return retval;
    }

    if (enable_network) {
        vboxlog_msg("Enabling VM Network Access.");
        retval = essential(*this, modifyvm(*this) + "--cableconnected1 on ", "enable network");
    } else {
        vboxlog_msg("Disabling VM Network Access.");
        retval = essential(*this, modifyvm(*this) + "--cableconnected1 off ", "disable network");
    }
    if (retval) return retval;

    static const struct {
        const char* log;
        const char* pieces;
        const char* item;
    } devices_off[] = {
        {"Disabling USB Support for VM.", "--usb off ", "modifyusb"},
        {"Disabling COM Port Support for VM.", "--uart1 off --uart2 off ", "modifycom"},
        {"Disabling LPT Port Support for VM.", "--lpt1 off --lpt2 off ", "modifylpt"},
        {"Disabling Audio Support for VM.", "--audio none ", "modifyaudio"},
        {"Disabling Clipboard Support for VM.", "--clipboard disabled ", "modifyclipboard"},
        {"Disabling Drag and Drop Support for VM.", "--draganddrop disabled ", "modifydragdrop"},
    };
    for (const auto& d : devices_off) {
        vboxlog_msg("%s", d.log);
        best_effort(*this, modifyvm(*this) + d.pieces, d.item);
    }

    // Hardware acceleration: off whenever the host cannot give it reliably.
    const char* features = init_data->host_info.p_features;
    bool disable_acceleration = false;
    if (!strstr(features, "vmx") && !strstr(features, "svm")) {
        disable_acceleration = true;
        vboxlog_msg("Hardware acceleration CPU extensions not detected. Disabling VirtualBox "
                    "hardware acceleration support.");
    }
    if (strstr(features, "hypervisor")) {
        disable_acceleration = true;
        vboxlog_msg("Running under Hypervisor. Disabling VirtualBox hardware acceleration "
                    "support.");
    }
    if (is_gavra_client_version_newer(*init_data, 7, 2, 16)) {
        if (init_data->vm_extensions_disabled) {
            disable_acceleration = true;
            vboxlog_msg("Hardware acceleration failed with previous execution. Disabling "
                        "VirtualBox hardware acceleration support.");
        }
    } else if (cpu_count == "1") {
        disable_acceleration = true;
        vboxlog_msg("Legacy fallback configuration detected. Disabling VirtualBox hardware "
                    "acceleration support.");
        vboxlog_msg("NOTE: Upgrading to Gavra 7.2.16 or better may re-enable hardware "
                    "acceleration.");
    }
    if (!contains(os_name, "_64")) {
        if (disable_acceleration) {
            vboxlog_msg("Disabling hardware acceleration support for virtualization.");
            retval = essential(*this, modifyvm(*this) + "--hwvirtex off ", "VT-x/AMD-V support");
            if (retval) return retval;
        }
    } else if (disable_acceleration) {
        vboxlog_msg("ERROR: Invalid configuration.  VM type requires acceleration but the "
                    "current configuration cannot support it.");
        return ERR_INVALID_PARAM;
    }

    vboxlog_msg("Adding storage controller(s) to VM.");
    std::string command = "storagectl " + vbm_quote(vm_name) +
                          " --name \"Hard Disk Controller\" --add " +
                          vbm_quote(vm_disk_controller_type) + " --controller " +
                          vbm_quote(vm_disk_controller_model) + " ";
    const std::string& type = vm_disk_controller_type;
    if (type == "sata" || type == "SATA" || type == "scsi" || type == "SCSI" || type == "sas" ||
        type == "SAS") {
        command += "--hostiocache off ";
    }
    if (type == "sata" || type == "SATA") {
        command += is_virtualbox_version_newer(4, 3, 0) ? "--portcount 3" : "--sataportcount 3";
    }
    retval = essential(*this, command, "add storage controller (fixed disk)");
    if (retval) return retval;

    if (enable_floppyio) {
        retval = essential(*this,
                           "storagectl " + vbm_quote(vm_name) +
                               " --name \"Floppy Controller\" --add floppy ",
                           "add storage controller (floppy)");
        if (retval) return retval;
    }

    const std::string attach =
        "storageattach " + vbm_quote(vm_name) + " --storagectl \"Hard Disk Controller\" ";
    if (enable_isocontextualization) {
        vboxlog_msg("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_file.c_str());
        retval = essential(*this,
                           attach + "--port 0 --device 0 --type dvddrive --medium " +
                               vbm_quote(slot_dir + "/" + iso_image_file) + " ",
                           "storage attach (ISO 9660 image)");
        if (retval) return retval;
        if (!guest_additions_image.empty()) {
            vboxlog_msg("Adding VirtualBox Guest Additions to VM.");
            retval = essential(*this,
                               attach + "--port 2 --device 0 --type dvddrive --medium " +
                                   vbm_quote(guest_additions_image) + " ",
                               "storage attach (guest additions image)");
            if (retval) return retval;
        }
        if (enable_cache_disk) {
            vboxlog_msg("Adding virtual cache disk drive to VM. (%s)", cache_disk_file.c_str());
            retval = essential(*this,
                               attach + "--port 1 --device 0 --type hdd --setuuid \"\" --medium " +
                                   vbm_quote(slot_dir + "/" + cache_disk_file) + " ",
                               "storage attach (cached disk)");
            if (retval) return retval;
        }
    } else {
        vboxlog_msg("Adding virtual disk drive to VM. (%s)", image_file.c_str());
        retval = essential(*this,
                           attach + "--port 0 --device 0 --type hdd --setuuid \"\" --medium " +
                               vbm_quote(slot_dir + "/" + image_file) + " ",
                           "storage attach (fixed disk)");
        if (retval) return retval;
        if (!guest_additions_image.empty()) {
            vboxlog_msg("Adding VirtualBox Guest Additions to VM.");
            retval = essential(*this,
                               attach + "--port 1 --device 0 --type dvddrive --medium " +
                                   vbm_quote(guest_additions_image) + " ",
                               "storage attach (guest additions image)");
            if (retval) return retval;
        }
    }

    if (enable_floppyio) {
        floppy = std::make_unique<FloppyIONS::FloppyIO>(floppy_image_file.c_str(), 0);
        if (!floppy->ready()) {
            vboxlog_msg("Creating virtual floppy image failed.");
            vboxlog_msg("Error Code '%d' Error Message '%s'", floppy->error,
                        floppy->error_text.c_str());
            return ERR_FWRITE;
        }
        vboxlog_msg("Adding virtual floppy disk drive to VM.");
        retval = essential(*this,
                           "storageattach " + vbm_quote(vm_name) +
                               " --storagectl \"Floppy Controller\" --port 0 --device 0 "
                               "--medium " +
                               vbm_quote(slot_dir + "/" + floppy_image_file) + " ",
                           "storage attach (floppy disk)");
        if (retval) return retval;
    }

    if (is_virtualbox_version_newer(4, 2, 0)) {
        vboxlog_msg("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
        retval = essential(*this,
                           "bandwidthctl " + vbm_quote(vm_name) + " add " +
                               vbm_quote(vm_name + "_net") + " --type network --limit 1024G ",
                           "network throttle group (add)");
        if (retval) return retval;
    }

    if (enable_network) {
        if (pf_guest_port) {
            VBOX_PORT_FORWARD pf;
            pf.guest_port = pf_guest_port;
            pf.is_remote = false;
            pf.host_port = pf_host_port;
            if (!pf_host_port) {
                retval = gavra_get_port(false, pf.host_port);
                if (retval) return retval;
                pf_host_port = pf.host_port;
            }
            port_forwards.push_back(pf);
        }
        for (const VBOX_PORT_FORWARD& pf : port_forwards) {
            vboxlog_msg("forwarding host port %d to guest port %d", pf.host_port, pf.guest_port);
            // An empty host address is every interface: only remote rules get it.
            char rule[256];
            snprintf(rule, sizeof(rule), ",tcp,%s,%d,,%d", pf.is_remote ? "" : "127.0.0.1",
                     pf.host_port, pf.guest_port);
            retval = essential(*this, modifyvm(*this) + "--natpf1 " + vbm_quote(rule) + " ",
                               "add updated port forwarding rule");
            if (retval) return retval;
        }
    }

    if (enable_remotedesktop) {
        vboxlog_msg("Enabling remote desktop for VM.");
        if (!is_extpack_installed()) {
            vboxlog_msg("Required extension pack not installed, remote desktop not enabled.");
        } else {
            retval = gavra_get_port(false, remote_desktop_port);
            if (retval) return retval;
            // No viewer authentication, so the server must only be reachable from
            // this host.
            retval = essential(*this,
                               modifyvm(*this) +
                                   "--vrde on --vrdeextpack default --vrdeauthlibrary default "
                                   "--vrdeauthtype null --vrdeport " +
                                   std::to_string(remote_desktop_port) +
                                   " --vrdeaddress 127.0.0.1 ",
                               "remote desktop");
            if (retval) return retval;
        }
    }

    if (enable_shared_directory) {
        vboxlog_msg("Enabling shared directory for VM.");
        retval = essential(*this,
                           "sharedfolder add " + vbm_quote(vm_name) +
                               " --name \"shared\" --hostpath " + vbm_quote(slot_dir + "/shared"),
                           "enable shared dir");
        if (retval) return retval;
    }
    return 0;
}

}  // namespace vboxmanage
