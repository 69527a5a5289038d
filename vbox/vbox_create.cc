// SPDX-License-Identifier: Apache-2.0
// create_vm: turns the job description into a registered VM in the slot directory,
// one VBoxManage command per setting, each announced in the wrapper log. Each
// step below returns 0 or the first failure, which ends the creation.
#include "vbox/vbox_vboxmanage.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "floppyio/floppyio.h"
#include "job/disk_controller.h"
#include "job/guest_os_types.h"
#include "job/job_elements.h"
#include "lib/error_numbers.h"
#include "lib/str_util.h"
#include "lib/vboxlog.h"
#include "runtime/gavra_api.h"
#include "vbox/host_ports.h"
#include "vbox/vbm_popen.h"

namespace vboxmanage {

namespace {

std::string modifyvm(const VBOX_BASE& vm) { return "modifyvm " + vbm_quote(vm.vm_name) + " "; }

// The start of every attachment to the hard disk controller.
std::string attach_to_disk_controller(const VBOX_BASE& vm) {
    return "storageattach " + vbm_quote(vm.vm_name) + " --storagectl \"Hard Disk Controller\" ";
}

// The controller types that take "--hostiocache off", and the SATA ones, which
// also take a port count.
bool caches_host_io(const std::string& type) {
    return type == "sata" || type == "SATA" || type == "scsi" || type == "SCSI" ||
           type == "sas" || type == "SAS";
}
bool is_sata(const std::string& type) { return type == "sata" || type == "SATA"; }

// VirtualBox 7 renamed several modifyvm options; the old names are deprecated
// aliases there (--audio warns that it "will be removed soon").
bool takes_version_7_options(VBOX_BASE& vm) {
    return vm.is_virtualbox_version_newer(6, INT_MAX, INT_MAX);
}

}  // namespace

int VBOX_VM::create_vm() {
    std::string slot_dir;
    get_slot_directory(slot_dir);

    vboxlog_msg("Create VM. (%s, slot#%d)", master_name.c_str(), host.slot);
    vm_name = master_name;

    // The ISO layout needs three ports on one controller; the job check applies
    // the same rule.
    // The job's record stays as parsed: the controller in use is the VM's own.
    disk_controller_in_use = effective_disk_controller(*this);
    if (disk_controller_in_use.type != vm_disk_controller_type ||
        disk_controller_in_use.model != vm_disk_controller_model) {
        vboxlog_msg("Updating drive controller type and model for desired configuration.");
    }

    int retval = create_basics_(slot_dir);
    if (!retval) retval = configure_network_();
    if (!retval) switch_devices_off_();
    if (!retval) retval = configure_acceleration_();
    if (!retval) retval = add_storage_controllers_();
    if (!retval) retval = attach_disks_(slot_dir);
    if (!retval) retval = attach_floppy_(slot_dir);
    if (!retval) retval = add_bandwidth_group_();
    if (!retval) retval = add_port_forwards_();
    if (!retval) retval = enable_remote_desktop_();
    if (!retval) retval = enable_shared_folder_(slot_dir);
    return retval;
}

int VBOX_VM::create_basics_(const std::string& slot_dir) {
    // The job reader refuses a size outside this range, but the command line's
    // option and a job without the element reach here too; VirtualBox would
    // refuse them, and a double outside int's range has no int to cast to.
    const JOB_ELEMENT* memory = find_job_element("memory_size_mb");
    if (!(memory_size_mb >= memory->min && memory_size_mb <= memory->max)) {
        vboxlog_msg("ERROR: The VM's memory size (%g MB) is outside %.0f to %.0f MB: the project "
                    "should set memory_size_mb in vbox_job.xml within that range.",
                    memory_size_mb, memory->min, memory->max);
        return VBOX_INVALID_ARGUMENT;
    }

    // VirtualBox 6.1 and 7.0 take an unknown id and build the VM with defaults for
    // an unknown guest; 5.0 and 7.1 and later refuse it. Either way the project
    // should know.
    if (!find_guest_os_type(os_name)) {
        vboxlog_msg("WARNING: The guest OS type '%s' (os_name in vbox_job.xml) is not one VirtualBox "
                    "knows: VirtualBox 6.1 and 7.0 build the VM with defaults for an unknown guest, "
                    "5.0 and 7.1 and later refuse it; the project should use a known id.",
                    os_name.c_str());
    }
    std::string output;
    int retval = vbm_required("createvm --name " + vbm_quote(vm_name) + " --basefolder " +
                                  vbm_quote(slot_dir) + " --ostype " + vbm_quote(os_name) +
                                  " --register",
                              output, "create");
    if (retval) {
        // VirtualBox's own words do not name the type ("Unknown or invalid guest
        // OS type given." since 7.1); the project has to know which it was.
        if (contains(output, "OS type") || !find_guest_os_type(os_name)) {
            vboxlog_msg("ERROR: VirtualBox does not know the guest OS type '%s' (os_name in "
                        "vbox_job.xml).",
                        os_name.c_str());
        }
        return retval;
    }

    vbm_try(modifyvm(*this) + "--description " + vbm_quote(master_description) + " ",
            "modifydescription");

    const int memory_mb = static_cast<int>(memory_size_mb);   // in range above; the fraction is dropped
    vboxlog_msg("Setting Memory Size for VM. (%dMB)", memory_mb);
    retval = vbm_required(modifyvm(*this) + "--memory " + std::to_string(memory_mb) + " ",
                          "modifymem");
    if (retval) return retval;

    vboxlog_msg("Setting CPU Count for VM. (%s)", cpu_count.c_str());
    retval = vbm_required(modifyvm(*this) + "--cpus " + cpu_count + " ", "modifycpu");
    if (retval) return retval;

    vboxlog_msg("Setting Chipset Options for VM.");
    retval = vbm_required(modifyvm(*this) + "--acpi on --ioapic on ", "modifychipset");
    if (retval) return retval;

    vboxlog_msg("Setting Boot Options for VM.");
    return vbm_required(modifyvm(*this) + "--boot1 disk --boot2 dvd --boot3 none --boot4 none ",
                        "modifyboot");
}

int VBOX_VM::configure_network_() {
    // The adapter is set up with its cable unplugged; the job's network setting
    // then plugs it in or leaves it out.
    int retval;
    if (network_bridged_mode) {
        vboxlog_msg("Setting Network Configuration for Bridged Mode.");
        retval = vbm_required(modifyvm(*this) + "--nic1 bridged --cableconnected1 off ",
                              "set bridged mode");
        if (retval) return retval;

        std::string interface_name;
        retval = get_default_network_interface(interface_name);
        if (retval) {
            // An adapter bridged to no interface has no network at all.
            vboxlog_msg("ERROR: Bridged networking (network_bridged_mode) needs a host network "
                        "interface, and VirtualBox lists none (VBoxManage list bridgedifs).");
            return retval;
        }
        vboxlog_msg("Setting Bridged Interface. (%s)", interface_name.c_str());
        retval = vbm_required(modifyvm(*this) + "--bridgeadapter1 " + vbm_quote(interface_name) +
                                  " ",
                              "set bridged interface");
    } else {
        vboxlog_msg("Setting Network Configuration for NAT.");
        retval = vbm_required(modifyvm(*this) + "--nic1 nat --natdnsproxy1 on " +
                                  "--cableconnected1 off ",
                              "set nat mode");
    }
    if (retval) return retval;

    if (enable_network) {
        vboxlog_msg("Enabling VM Network Access.");
        return vbm_required(modifyvm(*this) + "--cableconnected1 on ", "enable network");
    }
    vboxlog_msg("Disabling VM Network Access.");
    return vbm_required(modifyvm(*this) + "--cableconnected1 off ", "disable network");
}

void VBOX_VM::switch_devices_off_() {
    // A batch job does without these, and works with them as well: best effort.
    // version_7: the form VirtualBox 7 and later take, where it differs.
    static const struct {
        const char* log;
        const char* pieces;
        const char* version_7;
        const char* item;
    } devices_off[] = {
        {"Disabling USB Support for VM.", "--usb off ", nullptr, "modifyusb"},
        {"Disabling COM Port Support for VM.", "--uart1 off --uart2 off ", nullptr, "modifycom"},
        {"Disabling LPT Port Support for VM.", "--lpt1 off --lpt2 off ", nullptr, "modifylpt"},
        {"Disabling Audio Support for VM.", "--audio none ", "--audio-driver none --audio-enabled off ",
         "modifyaudio"},
        {"Disabling Clipboard Support for VM.", "--clipboard disabled ", "--clipboard-mode disabled ",
         "modifyclipboard"},
        {"Disabling Drag and Drop Support for VM.", "--draganddrop disabled ", nullptr,
         "modifydragdrop"},
    };
    const bool version_7 = takes_version_7_options(*this);
    for (const auto& d : devices_off) {
        vboxlog_msg("%s", d.log);
        vbm_try(modifyvm(*this) + (version_7 && d.version_7 ? d.version_7 : d.pieces), d.item);
    }
}

bool VBOX_VM::acceleration_unusable_() {
    // Off whenever the host cannot give it reliably; every reason found is logged.
    const char* features = host.cpu_features.c_str();
    bool unusable = false;
    if (!strstr(features, "vmx") && !strstr(features, "svm")) {
        unusable = true;
        vboxlog_msg("Hardware acceleration CPU extensions not detected. Disabling VirtualBox "
                    "hardware acceleration support.");
    }
    if (strstr(features, "hypervisor")) {
        unusable = true;
        vboxlog_msg("Running under Hypervisor. Disabling VirtualBox hardware acceleration "
                    "support.");
    }
    if (is_client_version_newer(7, 2, 16)) {
        if (host.vm_extensions_disabled) {
            unusable = true;
            vboxlog_msg("Hardware acceleration failed with previous execution. Disabling "
                        "VirtualBox hardware acceleration support.");
        }
    } else if (cpu_count == "1") {
        unusable = true;
        vboxlog_msg("Legacy fallback configuration detected. Disabling VirtualBox hardware "
                    "acceleration support.");
        vboxlog_msg("NOTE: Upgrading to Gavra 7.2.16 or better may re-enable hardware "
                    "acceleration.");
    }
    return unusable;
}

int VBOX_VM::configure_acceleration_() {
    if (!acceleration_unusable_()) return 0;
    if (contains(os_name, "_64")) {
        // A 64-bit guest does not run without acceleration at all.
        vboxlog_msg("ERROR: Invalid configuration.  VM type requires acceleration but the "
                    "current configuration cannot support it.");
        return ERR_INVALID_PARAM;
    }
    vboxlog_msg("Disabling hardware acceleration support for virtualization.");
    return vbm_required(modifyvm(*this) + "--hwvirtex off ", "VT-x/AMD-V support");
}

int VBOX_VM::add_storage_controllers_() {
    vboxlog_msg("Adding storage controller(s) to VM.");
    std::string command = "storagectl " + vbm_quote(vm_name) +
                          " --name \"Hard Disk Controller\" --add " +
                          vbm_quote(disk_controller_in_use.type) + " --controller " +
                          vbm_quote(disk_controller_in_use.model) + " ";
    if (caches_host_io(disk_controller_in_use.type)) command += "--hostiocache off ";
    if (is_sata(disk_controller_in_use.type)) {
        command += is_virtualbox_version_newer(4, 3, 0) ? "--portcount 3" : "--sataportcount 3";
    }
    int retval = vbm_required(command, "add storage controller (fixed disk)");
    if (retval || !enable_floppyio) return retval;

    return vbm_required("storagectl " + vbm_quote(vm_name) +
                            " --name \"Floppy Controller\" --add floppy ",
                        "add storage controller (floppy)");
}

int VBOX_VM::attach_disks_(const std::string& slot_dir) {
    const std::string attach = attach_to_disk_controller(*this);
    const std::string new_disk = "--device 0 --type hdd --setuuid \"\" --medium ";
    if (!enable_isocontextualization) {
        vboxlog_msg("Adding virtual disk drive to VM. (%s)", image_file.c_str());
        int retval = vbm_required(attach + "--port 0 " + new_disk +
                                      vbm_quote(slot_dir + "/" + image_file) + " ",
                                  "storage attach (fixed disk)");
        if (retval) return retval;
        return attach_guest_additions_(1);
    }

    vboxlog_msg("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_file.c_str());
    int retval = vbm_required(attach + "--port 0 --device 0 --type dvddrive --medium " +
                                  vbm_quote(slot_dir + "/" + iso_image_file) + " ",
                              "storage attach (ISO 9660 image)");
    if (!retval) retval = attach_guest_additions_(2);
    if (retval || !enable_cache_disk) return retval;

    vboxlog_msg("Adding virtual cache disk drive to VM. (%s)", cache_disk_file.c_str());
    return vbm_required(attach + "--port 1 " + new_disk +
                            vbm_quote(slot_dir + "/" + cache_disk_file) + " ",
                        "storage attach (cached disk)");
}

int VBOX_VM::attach_guest_additions_(int port) {
    // Only when VirtualBox has the image: the guest may well do without it.
    if (guest_additions_image.empty()) return 0;
    vboxlog_msg("Adding VirtualBox Guest Additions to VM.");
    return vbm_required(attach_to_disk_controller(*this) + "--port " + std::to_string(port) +
                            " --device 0 --type dvddrive --medium " +
                            vbm_quote(guest_additions_image) + " ",
                        "storage attach (guest additions image)");
}

int VBOX_VM::attach_floppy_(const std::string& slot_dir) {
    if (!enable_floppyio) return 0;
    floppy = std::make_unique<FloppyIONS::FloppyIO>(floppy_image_file.c_str(), 0);
    if (!floppy->ready()) {
        // The channel stays in floppy, and goes with the controller.
        vboxlog_msg("Creating virtual floppy image failed.");
        vboxlog_msg("Error Code '%d' Error Message '%s'", floppy->error,
                    floppy->error_text.c_str());
        return ERR_FWRITE;
    }
    vboxlog_msg("Adding virtual floppy disk drive to VM.");
    return vbm_required("storageattach " + vbm_quote(vm_name) +
                            " --storagectl \"Floppy Controller\" --port 0 --device 0 --medium " +
                            vbm_quote(slot_dir + "/" + floppy_image_file) + " ",
                        "storage attach (floppy disk)");
}

int VBOX_VM::add_bandwidth_group_() {
    // The group that the network throttle changes later; older VirtualBox has none.
    if (!is_virtualbox_version_newer(4, 2, 0)) return 0;
    vboxlog_msg("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
    int retval = vbm_required("bandwidthctl " + vbm_quote(vm_name) + " add " +
                                  vbm_quote(vm_name + "_net") + " --type network --limit 1024G ",
                              "network throttle group (add)");
    if (retval) return retval;
    // A group limits only the adapters that name it.
    return vbm_required(modifyvm(*this) + "--nicbandwidthgroup1 " + vbm_quote(vm_name + "_net") +
                            " ",
                        "network throttle group (attach)");
}

int VBOX_VM::add_port_forwards_() {
    if (!enable_network) return 0;
    // Each host port is reserved for this task before VirtualBox gets it: the
    // job's own forwards keep theirs unless another task or program has it.
    for (VBOX_PORT_FORWARD& pf : port_forwards) {
        int retval = claim_host_port(*this, JOB_FORWARD_PORT, pf.is_remote, pf.host_port);
        if (retval) return retval;
    }
    if (pf_guest_port) {
        // The web application's forward: the port of an earlier start if it is
        // still free, otherwise a free local port.
        VBOX_PORT_FORWARD pf;
        pf.guest_port = pf_guest_port;
        pf.is_remote = false;
        pf.host_port = pf_host_port;
        int retval = claim_host_port(*this, WEB_APPLICATION_PORT, false, pf.host_port);
        if (retval) return retval;
        pf_host_port = pf.host_port;
        port_forwards.push_back(pf);
    }
    for (const VBOX_PORT_FORWARD& pf : port_forwards) {
        vboxlog_msg("forwarding host port %d to guest port %d", pf.host_port, pf.guest_port);
        // An empty host address is every interface: only remote rules get it.
        char rule[256];
        snprintf(rule, sizeof(rule), ",tcp,%s,%d,,%d", pf.is_remote ? "" : "127.0.0.1",
                 pf.host_port, pf.guest_port);
        int retval = vbm_required(modifyvm(*this) + "--natpf1 " + vbm_quote(rule) + " ",
                                  "add updated port forwarding rule");
        if (retval) return retval;
    }
    return 0;
}

int VBOX_VM::enable_remote_desktop_() {
    if (!enable_remotedesktop) return 0;
    vboxlog_msg("Enabling remote desktop for VM.");
    if (!is_extpack_installed()) {
        vboxlog_msg("Required extension pack not installed, remote desktop not enabled.");
        return 0;
    }
    // The port of an earlier start if it is still free, so that the address the
    // task announced stays; otherwise a free local port.
    int retval = claim_host_port(*this, REMOTE_DESKTOP_PORT, false, remote_desktop_port);
    if (retval) return retval;
    // No viewer authentication, so the server must only be reachable from this host.
    return vbm_required(modifyvm(*this) +
                            "--vrde on --vrdeextpack default --vrdeauthlibrary default "
                            "--vrdeauthtype null --vrdeport " +
                            std::to_string(remote_desktop_port) + " --vrdeaddress 127.0.0.1 ",
                        "remote desktop");
}

int VBOX_VM::enable_shared_folder_(const std::string& slot_dir) {
    if (!enable_shared_directory) return 0;
    // VirtualBox refuses a shared folder on a path that is missing or no folder
    // (and velmara's retries would only make that take half a minute); start-up
    // has said already why the slot has none, and the job runs without it.
    struct stat sb;
    if (stat((slot_dir + "/shared").c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        vboxlog_msg("The slot has no 'shared' directory: the VM is created without its shared folder, "
                    "and the guest's files in it (completion, progress, trickles) cannot reach the wrapper.");
        return 0;
    }
    vboxlog_msg("Enabling shared directory for VM.");
    return vbm_required("sharedfolder add " + vbm_quote(vm_name) +
                            " --name \"shared\" --hostpath " + vbm_quote(slot_dir + "/shared"),
                        "enable shared dir");
}

}  // namespace vboxmanage
