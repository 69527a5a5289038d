// SPDX-License-Identifier: Apache-2.0
// Read-only sub-commands: list and showhdinfo. They read the state without the
// lock (writes are atomic renames), so polling stays cheap.
#include "sim/vbox/sim_commands.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "sim/vbox/sim_args.h"
#include "sim/vbox/sim_faults.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"
#include "sim/vbox/sim_version.h"

namespace vboxsim {

namespace {

// Answers queries by printing fixed, host-derived or state-derived text to standard output.
// cmd_list picks a listing by its single positional word; the listings of media and VMs, like
// cmd_showhdinfo, each load a state of their own and never save it. The VirtualBox version and the
// scripted faults choose between variants of the extension pack, system property and bridged
// interface lists. Sizes of media are taken from the image files at the time of the call, not from
// the state.
std::string kernel_release() {
    struct utsname u;
    return uname(&u) == 0 ? u.release : "unknown";
}

// The host's first processor name and speed, from /proc/cpuinfo.
void processor(std::string& description, long& mhz) {
    // Both results are set first, because an unreadable file or a missing line leaves them as they
    // are. Many ARM hosts, for one, have no "model name" line.
    description = "Unknown processor";
    mhz = 0;
    std::string text;
    if (!read_file("/proc/cpuinfo", text)) return;
    size_t at = text.find("model name");
    // The search for ": " skips the tab padding after the label, and the name runs from there to
    // the line's end. Without a final line feed the count becomes very large and substr cuts it at
    // the end of the text.
    if (at != std::string::npos && (at = text.find(": ", at)) != std::string::npos) {
        description = text.substr(at + 2, text.find('\n', at) - at - 2);
    }
    at = text.find("cpu MHz");
    // atol stops at the decimal point, so "2894.560" gives 2894.
    if (at != std::string::npos && (at = text.find(": ", at)) != std::string::npos) mhz = atol(text.c_str() + at + 2);
}

int list_hostinfo() {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // Widened before the multiplication, so the product does not overflow where long has 32 bits.
    // 2097152 pages of 4096 bytes give 8192.
    long long mem_mb = static_cast<long long>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / (1024 * 1024);
    // These are the free pages; memory that Linux could reclaim from its caches is not in them.
    long long avail_mb = static_cast<long long>(sysconf(_SC_AVPHYS_PAGES)) * sysconf(_SC_PAGESIZE) / (1024 * 1024);
    std::string description;
    long mhz = 0;
    processor(description, mhz);
    printf("Host Information:\n\n");
    printf("Host time: %s\n", iso_time(now_seconds()).c_str());
    // One number serves all four counts, so a host with 4 cores and 8 threads reports 8 cores as
    // well.
    printf("Processor online count: %ld\n", cpus);
    printf("Processor count: %ld\n", cpus);
    printf("Processor online core count: %ld\n", cpus);
    printf("Processor core count: %ld\n", cpus);
    // The answers on virtualization features are fixed; the host is not asked.
    printf("Processor supports HW virtualization: yes\n");
    printf("Processor supports PAE: yes\n");
    printf("Processor supports long mode: yes\n");
    printf("Processor supports nested paging: yes\n");
    printf("Processor supports unrestricted guest: yes\n");
    printf("Processor supports nested HW virtualization: no\n");
    printf("Processor supports virt. vmsave/vmload: no\n");
    // Each processor gets the name and speed of the first; a speed of 0 means that none was found.
    for (long i = 0; i < cpus; ++i) {
        if (mhz > 0) printf("Processor#%ld speed: %ld MHz\n", i, mhz);
        else printf("Processor#%ld speed: unknown\n", i);
        printf("Processor#%ld description: %s\n", i, description.c_str());
    }
    printf("Memory size: %lld MByte\n", mem_mb);
    printf("Memory available: %lld MByte\n", avail_mb);
    printf("Operating system: Linux\n");
    printf("Operating system version: %s\n", kernel_release().c_str());
    return EXIT_OK;
}

int list_extpacks() {
    // With this fault the listing is a bare count of zero and still a success, so callers must
    // read the number and not the exit code.
    if (faults().no_extpack) {
        printf("Extension Packs: 0\n");
        return EXIT_OK;
    }
    const VERSION& v = version();
    // Only the last words differ: from 7.0.0 on the text also names full VM encryption.
    const char* description = version_at_least(7, 0, 0)
                                  ? "Oracle USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, PXE ROM, "
                                    "Disk Encryption, NVMe, full VM encryption."
                                  : "Oracle USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, PXE ROM, "
                                    "Disk Encryption, NVMe.";
    printf("Extension Packs: 1\n");
    printf("Pack no.%2d:   %s\n", 0, extpack_name().c_str());
    printf("Version:        %d.%d.%d\n", v.major, v.minor, v.build);
    // A version without a revision prints "0", so the field is never blank.
    printf("Revision:       %s\n", v.revision.empty() ? "0" : v.revision.c_str());
    printf("Edition:        \n");
    printf("Description:    %s\n", description);
    printf("VRDE Module:    VBoxVRDP\n");
    printf("Crypto Module:  VBoxPuelCrypto\n");
    printf("Usable:         true\n");
    printf("Why unusable:   \n");
    return EXIT_OK;
}

// Pads the label to 33 columns but never cuts it, so a label of 33 characters or more runs
// straight into its value. That is why the long labels of LIMITS_7_0 carry spaces of their own.
// The 32 characters of "Exclusive HW virtualization use:" leave one space.
void property(const char* label, const std::string& value) { printf("%-33s%s\n", label, value.c_str()); }

// 7.0's list, as a real 7.0.14 printed it: the controller limits between the
// CPU count and the machine folder, no language or platform lines.
const char* const LIMITS_7_0[][2] = {
    {"Maximum Serial Port count:", "4"}, {"Maximum Parallel Port count:", "2"}, {"Maximum Boot Position:", "4"},
    {"Maximum PIIX3 Network Adapter count:   ", "8"}, {"Maximum ICH9 Network Adapter count:   ", "36"},
    {"Maximum PIIX3 IDE Controllers:", "1"}, {"Maximum ICH9 IDE Controllers:", "1"}, {"Maximum IDE Port count:", "2"},
    {"Maximum Devices per IDE Port:", "2"}, {"Maximum PIIX3 SATA Controllers:", "1"},
    {"Maximum ICH9 SATA Controllers:", "8"}, {"Maximum SATA Port count:", "30"},
    {"Maximum Devices per SATA Port:", "1"}, {"Maximum PIIX3 SCSI Controllers:", "1"},
    {"Maximum ICH9 SCSI Controllers:", "8"}, {"Maximum SCSI Port count:", "16"},
    {"Maximum Devices per SCSI Port:", "1"}, {"Maximum SAS PIIX3 Controllers:", "1"},
    {"Maximum SAS ICH9 Controllers:", "8"}, {"Maximum SAS Port count:", "255"}, {"Maximum Devices per SAS Port:", "1"},
    {"Maximum NVMe PIIX3 Controllers:", "1"}, {"Maximum NVMe ICH9 Controllers:", "8"},
    {"Maximum NVMe Port count:", "255"}, {"Maximum Devices per NVMe Port:", "1"},
    {"Maximum virtio-scsi PIIX3 Controllers:  ", "1"}, {"Maximum virtio-scsi ICH9 Controllers:   ", "8"},
    {"Maximum virtio-scsi Port count:         ", "256"}, {"Maximum Devices per virtio-scsi Port:   ", "1"},
    {"Maximum PIIX3 Floppy Controllers:", "1"}, {"Maximum ICH9 Floppy Controllers:", "1"},
    {"Maximum Floppy Port count:", "1"}, {"Maximum Devices per Floppy Port:", "2"},
};

// The guest's RAM, video RAM, monitor and CPU ranges: the same in 7.0 and 7.1.
void property_guest_ranges() {
    property("Minimum guest RAM size:", "4 Megabytes");
    property("Maximum guest RAM size:", "2097152 Megabytes");
    property("Minimum video RAM size:", "0 Megabytes");
    property("Maximum video RAM size:", "256 Megabytes");
    property("Maximum guest monitor count:", "64");
    property("Minimum guest CPU count:", "1");
    property("Maximum guest CPU count:", "64");
}

int list_systemproperties_7_0() {
    const char* home = getenv("HOME");
    std::string iso = home_dir() + "/VBoxGuestAdditions.iso";
    // A fixed text, since list_systemproperties sends every version below 7.1.0 here.
    property("API version:", "7_0");
    property_guest_ranges();
    // This is 2 TiB less 1 MiB (2199023255552 - 1048576); the 7.1 list prints the full 2 TiB.
    property("Virtual disk limit (info):", "2199022206976 Bytes");
    for (const auto& l : LIMITS_7_0) property(l[0], l[1]);
    // getenv gives null when HOME is unset, and a std::string must not be built from null; the
    // folder then prints as "/VirtualBox VMs".
    property("Default machine folder:", std::string(home ? home : "") + "/VirtualBox VMs");
    property("Raw-mode Supported:", "no");
    property("Exclusive HW virtualization use:", "on");
    property("Default hard disk format:", "VDI");
    property("VRDE auth library:", "VBoxAuth");
    property("Webservice auth. library:", "VBoxAuth");
    // Without the pack the line stays and only its value is empty.
    property("Remote desktop ExtPack:", faults().no_extpack ? "" : extpack_name());
    property("VM encryption ExtPack:", "");
    property("Log history count:", "3");
    property("Default frontend:", "");
    property("Default audio driver:", "OSS");
    property("Autostart database path:", "");
    // Empty while no additions image is installed.
    property("Default Guest Additions ISO:", file_exists(iso) ? iso : "");
    property("Logging Level:", "all");
    property("Proxy Mode:", "System");
    property("Proxy URL:", "");
    return EXIT_OK;
}

int list_systemproperties() {
    const VERSION& v = version();
    if (!version_at_least(7, 1, 0)) return list_systemproperties_7_0();
    const char* home = getenv("HOME");
    property("API version:", std::to_string(v.major) + "_" + std::to_string(v.minor));
    property_guest_ranges();
    property("Virtual disk limit (info):", "2199023255552 Bytes");
    property("Default machine folder:", std::string(home ? home : "") + "/VirtualBox VMs");
    property("Raw-mode Supported:", "no");
    property("Exclusive HW virtualization use:", "on");
    property("Default hard disk format:", "VDI");
    property("VRDE auth library:", "VBoxAuth");
    property("Webservice auth. library:", "VBoxAuth");
    property("Remote desktop ExtPack:", faults().no_extpack ? "" : extpack_name());
    property("VM encryption ExtPack:", "");
    property("Log history count:", "3");
    property("Default frontend:", "");
    property("Default audio driver:", "PulseAudio");
    property("Autostart database path:", "");
    // Printed whether or not the image exists, unlike in the 7.0 list, which tests for the file.
    property("Default Guest Additions ISO:", home_dir() + "/VBoxGuestAdditions.iso");
    property("Logging Level:", "");
    property("Proxy Mode:", "System");
    property("Proxy URL:", "");
    property("User language:", "en_US");
    printf("Host platform properties:\n");
    // The two leading spaces count towards the 33 columns, so the values stay aligned with those
    // above.
    property("  Platform architecture:", "x86");
    property("  Maximum network adapters:", "8");
    property("  Maximum serial ports:", "4");
    property("  Maximum parallel ports:", "2");
    return EXIT_OK;
}

int list_bridgedifs() {
    // A host without such interfaces prints nothing and succeeds; an empty list is no error.
    if (faults().no_bridgedifs) return EXIT_OK;
    printf("Name:            eth0\n");
    printf("GUID:            30687465-0000-4000-8000-0242ac110002\n");
    printf("DHCP:            Disabled\n");
    printf("IPAddress:       192.168.56.10\n");
    printf("NetworkMask:     255.255.255.0\n");
    printf("IPV6Address:     fe80::42:acff:fe11:2\n");
    printf("IPV6NetworkMaskPrefixLength: 64\n");
    printf("HardwareAddress: 02:42:ac:11:00:02\n");
    printf("MediumType:      Ethernet\n");
    printf("Wireless:        No\n");
    printf("Status:          Up\n");
    // The second line feed leaves the blank line that closes the record.
    printf("VBoxNetworkName: HostInterfaceNetworking-eth0\n\n");
    return EXIT_OK;
}

// An image's size stands for its capacity: the stand-in's images have no header.
long long file_megabytes(const std::string& path) {
    struct stat sb;
    // Whole binary megabytes, rounded down: 3000000 bytes give 2. A missing file gives 0, so the
    // callers need no test of their own.
    return stat(path.c_str(), &sb) == 0 ? static_cast<long long>(sb.st_size / (1024 * 1024)) : 0;
}

long long allocated_megabytes(const std::string& path) {
    struct stat sb;
    // st_blocks counts units of 512 bytes whatever the file system's block size: 4096 of them are
    // 2 MB. A sparse image therefore shows less here than its capacity.
    return stat(path.c_str(), &sb) == 0 ? static_cast<long long>(sb.st_blocks) * 512 / (1024 * 1024) : 0;
}

void print_users(const STATE& st, const std::string& path) {
    std::vector<const MACHINE*> users = st.users_of(path);
    // An unused medium gets no "In use" line at all, not an empty one.
    if (users.empty()) return;
    printf("In use by VMs:  ");
    for (size_t i = 0; i < users.size(); ++i) {
        // Each further VM starts a new line, indented by 16 columns to stand under the first name.
        if (i) printf("\n                ");
        printf("%s (UUID: %s)", users[i]->name.c_str(), users[i]->uuid.c_str());
    }
    printf("\n");
}

int list_media(const std::string& type) {
    STATE st;
    if (!load_state(st)) return state_error();
    for (const auto& md : st.media) {
        if (md.type != type) continue;
        printf("UUID:           %s\n", md.uuid.c_str());
        printf("Parent UUID:    base\n");
        // Judged by the file at this moment: a medium whose image was deleted stays in the list as
        // inaccessible until it is unregistered.
        printf("State:          %s\n", file_exists(md.path) ? "created" : "inaccessible");
        if (type == "hdd") printf("Type:           normal (base)\n");
        printf("Location:       %s\n", md.path.c_str());
        if (type == "hdd") {
            printf("Storage format: VDI\n");
            printf("Capacity:       %lld MBytes\n", file_megabytes(md.path));
            printf("Encryption:     disabled\n");
        } else {
            // Only DVD and floppy entries name their VMs here; for a hard disk, showhdinfo does.
            print_users(st, md.path);
        }
        printf("\n");
    }
    return EXIT_OK;
}

int list_vms(bool running_only) {
    STATE st;
    if (!load_state(st)) return state_error();
    for (const auto& m : st.machines) {
        // Asks effective_state for each machine at the time of the call, so the answer can change
        // between two polls.
        if (running_only && !is_live_state(effective_state(m))) continue;
        printf("\"%s\" {%s}\n", m.name.c_str(), m.uuid.c_str());
    }
    return EXIT_OK;
}

}  // namespace

int cmd_list(const ARGS& a) {
    // --long and --sorted are accepted, but the output is the same with or without them.
    PARSED_ARGS p = parse_args(a, 0, {{"long", 0}, {"sorted", 0}});
    if (!p.error.empty()) return syntax_error("list", p.error);
    // No word at all is refused here too, with the same message, so index 0 below exists.
    if (p.positional.size() != 1) return syntax_error("list", "Too many parameters");
    const std::string& what = p.positional[0];
    if (what == "hostinfo") return list_hostinfo();
    if (what == "extpacks") return list_extpacks();
    if (what == "systemproperties") return list_systemproperties();
    if (what == "bridgedifs") return list_bridgedifs();
    if (what == "hdds") return list_media("hdd");
    if (what == "dvds") return list_media("dvd");
    if (what == "floppies") return list_media("floppy");
    if (what == "vms" || what == "runningvms") return list_vms(what == "runningvms");
    return syntax_error("list", "Unknown subcommand: " + what);
}

int cmd_showhdinfo(const ARGS& a) {
    // The empty option table makes any argument such as "--x" an error.
    PARSED_ARGS p = parse_args(a, 0, {});
    if (!p.error.empty()) return syntax_error("showhdinfo", p.error);
    if (p.positional.size() != 1) return syntax_error("showhdinfo", "Incorrect number of parameters");
    STATE st;
    if (!load_state(st)) return state_error();
    const std::string& key = p.positional[0];
    MEDIUM* md = st.find_medium(key);
    // A key that matches no registered medium is taken as a file path, relative to the working
    // directory.
    std::string path = md ? md->path : absolute_path(key);
    // Only an unregistered key with no file fails. A registered medium whose file is gone goes on
    // and is shown as inaccessible, with sizes of 0.
    if (!md && !file_exists(path)) {
        static const CONTEXT OPEN = {"OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                                     "fForceNewUuidOnOpen, pMedium.asOutParam())", "VBoxManageDisk.cpp", 197};
        return com_error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", VBOX_E_FILE_ERROR,
                         "MediumWrap", "IMedium", &OPEN);
    }
    // An unregistered file gets a UUID made for this output and not stored, so do not rely on it
    // in later commands. The temporary string lives until printf returns, which keeps its c_str()
    // valid.
    printf("UUID:           %s\n", md ? md->uuid.c_str() : new_uuid().c_str());
    printf("Parent UUID:    base\n");
    printf("State:          %s\n", file_exists(path) ? "created" : "inaccessible");
    printf("Type:           normal (base)\n");
    printf("Location:       %s\n", path.c_str());
    printf("Storage format: VDI\n");
    printf("Format variant: dynamic default\n");
    printf("Capacity:       %lld MBytes\n", file_megabytes(path));
    printf("Size on disk:   %lld MBytes\n", allocated_megabytes(path));
    printf("Encryption:     disabled\n");
    printf("Property:       AllocationBlockSize=1048576\n");
    // Without a registered medium there is no entry that a VM could be using, so the line is left
    // out.
    if (md) print_users(st, md->path);
    return EXIT_OK;
}

}  // namespace vboxsim
