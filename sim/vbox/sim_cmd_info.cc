// Read-only sub-commands: --version, list, showvminfo, showhdinfo. They read the
// state without the lock (writes are atomic renames), so polling stays cheap.
#include "sim/vbox/sim_commands.h"

#include <stdio.h>
#include <unistd.h>

#include "sim/vbox/sim_args.h"
#include "sim/vbox/sim_faults.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"

namespace vboxsim {

namespace {

const char* const DEFAULT_VERSION = "7.0.14r161095";

std::string short_version() {
    std::string v = version_text();
    size_t r = v.find_first_not_of("0123456789.");
    return r == std::string::npos ? v : v.substr(0, r);
}

int list_hostinfo() {
    if (faults().kernel_warning) {
        printf("WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
               "         available for the current kernel or it failed to\n"
               "         load. Please recompile the kernel module and install it by\n\n"
               "           sudo /sbin/vboxconfig\n\n"
               "         You will not be able to start VMs until this problem is fixed.\n");
    }
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    long long mem_mb = static_cast<long long>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / (1024 * 1024);
    long long avail_mb = static_cast<long long>(sysconf(_SC_AVPHYS_PAGES)) * sysconf(_SC_PAGESIZE) / (1024 * 1024);
    printf("Host Information:\n\n");
    printf("Host time: %s\n", iso_time(now_seconds()).c_str());
    printf("Processor online count: %ld\n", cpus);
    printf("Processor count: %ld\n", cpus);
    printf("Processor online core count: %ld\n", cpus);
    printf("Processor core count: %ld\n", cpus);
    printf("Processor supports HW virtualization: yes\n");
    printf("Processor supports PAE: yes\n");
    printf("Processor supports long mode: yes\n");
    printf("Processor supports nested paging: yes\n");
    printf("Processor supports unrestricted guest: yes\n");
    printf("Processor supports nested HW virtualization: yes\n");
    printf("Processor supports VT-x VPID: yes\n");
    for (long i = 0; i < cpus; ++i) {
        printf("Processor#%ld speed: 2400 MHz\n", i);
        printf("Processor#%ld description: Simulated CPU\n", i);
    }
    printf("Memory size: %lld MByte\n", mem_mb);
    printf("Memory available: %lld MByte\n", avail_mb);
    printf("Operating system: Linux\n");
    printf("Operating system version: simulated\n");
    return EXIT_OK;
}

int list_extpacks() {
    if (faults().no_extpack) {
        printf("Extension Packs: 0\n");
        return EXIT_OK;
    }
    std::string v = version_text();
    size_t r = v.find('r');
    printf("Extension Packs: 1\n");
    printf("Pack no. 0:   Oracle VM VirtualBox Extension Pack\n");
    printf("Version:      %s\n", short_version().c_str());
    printf("Revision:     %s\n", r == std::string::npos ? "0" : v.substr(r + 1).c_str());
    printf("Edition:      \n");
    printf("Description:  USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, PXE ROM, Disk "
           "Encryption, NVMe.\n");
    printf("VRDE Module:  VBoxVRDP\n");
    printf("Crypto Module: VBoxPuelCrypto\n");
    printf("Usable:       true\n");
    printf("Why unusable: \n");
    return EXIT_OK;
}

int list_systemproperties() {
    const char* home = getenv("HOME");
    printf("API version:                                 7_0\n");
    printf("Minimum guest RAM size:                      4 Megabytes\n");
    printf("Maximum guest RAM size:                      2097152 Megabytes\n");
    printf("Maximum guest CPU count:                     64\n");
    printf("Default machine folder:                      %s/VirtualBox VMs\n", home ? home : "");
    printf("Default hard disk format:                    VDI\n");
    printf("Default frontend:                            \n");
    printf("Log history count:                           3\n");
    printf("Default Guest Additions ISO:                 %s/VBoxGuestAdditions.iso\n", home_dir().c_str());
    return EXIT_OK;
}

int list_bridgedifs() {
    if (faults().no_bridgedifs) return EXIT_OK;
    printf("Name:            eth0\n");
    printf("GUID:            30687465-0000-4000-8000-0242ac110002\n");
    printf("DHCP:            Disabled\n");
    printf("IPAddress:       192.168.56.10\n");
    printf("NetworkMask:     255.255.255.0\n");
    printf("IPV6Address:     \n");
    printf("IPV6NetworkMaskPrefixLength: 0\n");
    printf("HardwareAddress: 02:42:ac:11:00:02\n");
    printf("MediumType:      Ethernet\n");
    printf("Wireless:        No\n");
    printf("Status:          Up\n");
    printf("VBoxNetworkName: HostInterfaceNetworking-eth0\n\n");
    return EXIT_OK;
}

int list_media(const std::string& type) {
    STATE st;
    if (!load_state(st)) return state_error();
    for (const auto& md : st.media) {
        if (md.type != type) continue;
        printf("UUID:           %s\n", md.uuid.c_str());
        printf("Parent UUID:    base\n");
        printf("State:          %s\n", file_exists(md.path) ? "created" : "inaccessible");
        printf("Location:       %s\n", md.path.c_str());
        std::vector<const MACHINE*> users = st.users_of(md.path);
        if (!users.empty()) {
            printf("In use by VMs:  ");
            for (size_t i = 0; i < users.size(); ++i)
                printf("%s%s (UUID: %s)", i ? ", " : "", users[i]->name.c_str(), users[i]->uuid.c_str());
            printf("\n");
        }
        printf("\n");
    }
    return EXIT_OK;
}

}  // namespace

std::string version_text() {
    const std::string& v = faults().version;
    return v.empty() ? DEFAULT_VERSION : v;
}

int cmd_version() {
    printf("%s\n", version_text().c_str());
    return EXIT_OK;
}

int cmd_list(const ARGS& a) {
    PARSED_ARGS p = parse_args(a, 0, {{"long", 0}, {"sorted", 0}});
    if (!p.error.empty()) return syntax_error(p.error);
    if (p.positional.size() != 1) return syntax_error("list: expects exactly one kind of list");
    const std::string& what = p.positional[0];
    if (what == "hostinfo") return list_hostinfo();
    if (what == "extpacks") return list_extpacks();
    if (what == "systemproperties") return list_systemproperties();
    if (what == "bridgedifs") return list_bridgedifs();
    if (what == "hdds") return list_media("hdd");
    if (what == "dvds") return list_media("dvd");
    if (what == "floppies") return list_media("floppy");
    if (what == "vms" || what == "runningvms") {
        STATE st;
        if (!load_state(st)) return state_error();
        for (const auto& m : st.machines) {
            std::string s = effective_state(m);
            if (what == "runningvms" && s != "running" && s != "paused" && s != "gurumeditation") continue;
            printf("\"%s\" {%s}\n", m.name.c_str(), m.uuid.c_str());
        }
        return EXIT_OK;
    }
    return syntax_error("Unknown list type: " + what);
}

int cmd_showhdinfo(const ARGS& a) {
    PARSED_ARGS p = parse_args(a, 0, {});
    if (!p.error.empty()) return syntax_error(p.error);
    if (p.positional.size() != 1) return syntax_error("showhdinfo: expects one medium (path or UUID)");
    STATE st;
    if (!load_state(st)) return state_error();
    const std::string& key = p.positional[0];
    MEDIUM* md = st.find_medium(key);
    std::string path = md ? md->path : absolute_path(key);
    if (!md && !file_exists(path)) {
        return vbox_error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                          VBOX_E_FILE_ERROR, "MediumWrap", "IMedium");
    }
    std::string text;
    long long size_mb = 0;
    if (read_file(path, text)) size_mb = static_cast<long long>(text.size() / (1024 * 1024));
    printf("UUID:           %s\n", md ? md->uuid.c_str() : new_uuid().c_str());
    printf("Parent UUID:    base\n");
    printf("State:          %s\n", file_exists(path) ? "created" : "inaccessible");
    printf("Type:           normal (base)\n");
    printf("Location:       %s\n", path.c_str());
    printf("Storage format: VDI\n");
    printf("Format variant: dynamic default\n");
    printf("Capacity:       10240 MBytes\n");
    printf("Size on disk:   %lld MBytes\n", size_mb);
    printf("Encryption:     disabled\n");
    if (md) {
        std::vector<const MACHINE*> users = st.users_of(md->path);
        if (!users.empty()) {
            printf("In use by VMs:  ");
            for (size_t i = 0; i < users.size(); ++i)
                printf("%s%s (UUID: %s)", i ? ", " : "", users[i]->name.c_str(), users[i]->uuid.c_str());
            printf("\n");
        }
    }
    return EXIT_OK;
}

}  // namespace vboxsim
