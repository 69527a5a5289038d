// SPDX-License-Identifier: Apache-2.0
// showvminfo: a machine's configuration and run state, machine-readable (the keys
// and their order as VirtualBox 7.x prints them) or in a short human layout. It
// takes no lock: VirtualBox's showvminfo shares a running VM's session when it can
// and shows the machine without one otherwise, so it never fails on a lock.
#include "sim/vbox/sim_commands.h"

#include <stdio.h>

#include "sim/vbox/sim_args.h"
#include "sim/vbox/sim_faults.h"
#include "sim/vbox/sim_ostypes.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"
#include "sim/vbox/sim_version.h"

namespace vboxsim {

namespace {

const char* const INFO_CPP = "VBoxManageInfo.cpp";

// kv puts the value in quotes and kn leaves it bare, as in name="box" against memory=128. Programs
// parse this output, so changing a key from one to the other changes the format for them.
void kv(const char* key, const std::string& value) { printf("%s=\"%s\"\n", key, value.c_str()); }
void kv(const std::string& key, const std::string& value) { kv(key.c_str(), value); }
void kn(const char* key, const std::string& value) { printf("%s=%s\n", key, value.c_str()); }
// Storage keys are themselves quoted.
void qkv(const std::string& key, const std::string& value) { printf("\"%s\"=\"%s\"\n", key.c_str(), value.c_str()); }

// Looks for "_64" in the type's id: "Linux26_64" counts as 64-bit, "Linux26" does not.
bool is_64_bit(const MACHINE& m) { return m.ostype.size() > 3 && m.ostype.find("_64") != std::string::npos; }

// Resolves the effective provider. An explicit setting wins; "default" is decided by the start of
// the type's id, so "Windows10_64" gives hyperv, "Other_64" and "DOS" give none, and "Linux26_64"
// gives kvm.
std::string paravirt(const MACHINE& m) {
    std::string chosen = m.setting("paravirtprovider", "default");
    if (chosen != "default") return chosen;
    if (starts_with(m.ostype, "Windows")) return "hyperv";
    return starts_with(m.ostype, "Other") || starts_with(m.ostype, "DOS") ? "none" : "kvm";
}

void print_identity(const MACHINE& m) {
    kv("name", m.name);
    // 7.0 prints the human line even when asked for key=value (a real 7.0.14 did).
    if (version_at_least(7, 1, 0)) kv("encryption", "disabled");
    else if (version_at_least(7, 0, 0)) printf("Encryption:     disabled\n");
    kv("groups", "/");
    if (version_at_least(7, 1, 0)) kv("platformArchitecture", "x86");
    // An id VirtualBox does not know (kept by 6.1 and 7.0) is shown as given.
    kv("ostype", canonical_ostype(m.ostype).empty() ? m.ostype : ostype_description(m.ostype));
    kv("UUID", m.uuid);
    kv("CfgFile", m.cfg_file);
    kv("SnapFldr", m.folder() + "/Snapshots");
    kv("LogFldr", m.log_folder());
    kv("hardwareuuid", m.uuid);
}

// x2APIC: 7.0 turns it on for the 64-bit guest types it knows (Linux26_64 on a
// real 7.0.14); an unknown id gets no type defaults.
std::string x2apic_default(const MACHINE& m) {
    if (version_at_least(7, 1, 0)) return "off";
    // Both conditions must hold, so a 32-bit type and an id missing from the type list both get
    // "off". A machine's own x2apic setting goes before this default in print_hardware_7_0.
    return is_64_bit(m) && !canonical_ostype(m.ostype).empty() ? "on" : "off";
}

// boot1..boot4, VirtualBox's defaults where the machine sets none.
void print_boot_order(const MACHINE& m) {
    // Indexed from 0 while the keys count from 1: i = 0 reads and prints "boot1" with "floppy" as
    // its default, and i = 3 "boot4" with "none".
    const char* boot_defaults[] = {"floppy", "dvd", "disk", "none"};
    for (int i = 0; i < 4; ++i) {
        std::string key = "boot" + std::to_string(i + 1);
        kv(key, m.setting(key, boot_defaults[i]));
    }
}

// 7.0's order, as a real 7.0.14 printed it.
void print_hardware_7_0(const MACHINE& m) {
    // Used for each version below 7.1. It is a list of its own because the order of the keys
    // differs: hpet comes before cpu-profile here but after cpus in the newer layout. A key added
    // to one list is not added to the other. The second argument of setting is what a machine
    // without that setting shows.
    kn("memory", m.setting("memory", "128"));
    kv("pagefusion", m.setting("pagefusion", "off"));
    kn("vram", m.setting("vram", "8"));
    kn("cpuexecutioncap", std::to_string(m.cpu_cap));
    kv("hpet", m.setting("hpet", "off"));
    kv("cpu-profile", "host");
    kv("chipset", m.setting("chipset", "piix3"));
    // Only "bios", in whatever case, is shown as BIOS; other values such as "efi64" become EFI.
    kv("firmware", to_lower(m.setting("firmware", "bios")) == "bios" ? "BIOS" : "EFI");
    kn("cpus", m.setting("cpus", "1"));
    kv("pae", m.setting("pae", "on"));
    // An id missing from the type list also gets "on" here, while the 7.1 layout goes by "_64"
    // alone.
    kv("longmode", m.setting("longmode", is_64_bit(m) || canonical_ostype(m.ostype).empty() ? "on" : "off"));
    kv("triplefaultreset", "off");
    kv("apic", m.setting("apic", "on"));
    kv("x2apic", m.setting("x2apic", x2apic_default(m)));
    kv("nested-hw-virt", "off");
    kn("cpuid-portability-level", "0");
    kv("bootmenu", m.setting("biosbootmenu", "messageandmenu"));
    print_boot_order(m);
    kv("acpi", m.setting("acpi", "on"));
    kv("ioapic", m.setting("ioapic", "on"));
    kv("biosapic", "apic");
    kn("biossystemtimeoffset", "0");
    // The path is derived from the machine's folder and name; the file is not checked for.
    kv("BIOS NVRAM File", m.folder() + "/" + m.name + ".nvram");
    kv("rtcuseutc", m.setting("rtcuseutc", "off"));
    kv("hwvirtex", m.setting("hwvirtex", "on"));
    kv("nestedpaging", m.setting("nestedpaging", "on"));
    kv("largepages", m.setting("largepages", "on"));
    kv("vtxvpid", m.setting("vtxvpid", "on"));
    kv("vtxux", m.setting("vtxux", "on"));
    kv("virtvmsavevmload", "on");
    kv("iommu", "none");
    // The first of the pair is the setting as chosen, the second what it amounts to: a Linux26_64
    // machine without a setting shows "default" and then "kvm".
    kv("paravirtprovider", m.setting("paravirtprovider", "default"));
    kv("effparavirtprovider", paravirt(m));
}

void print_hardware(const MACHINE& m) {
    // Versions before 7.1 leave here, so the lines below are the 7.1 layout alone.
    if (!version_at_least(7, 1, 0)) return print_hardware_7_0(m);
    kn("memory", m.setting("memory", "128"));
    kv("pagefusion", m.setting("pagefusion", "off"));
    kn("vram", m.setting("vram", "8"));
    kn("cpuexecutioncap", std::to_string(m.cpu_cap));
    kv("cpu-profile", "host");
    kv("chipset", m.setting("chipset", "piix3"));
    kv("firmware", to_lower(m.setting("firmware", "bios")) == "bios" ? "BIOS" : "EFI");
    kn("cpus", m.setting("cpus", "1"));
    kv("hpet", m.setting("hpet", "off"));
    kv("pae", m.setting("pae", "on"));
    // Tests only the id, with no look into the type list, so an unknown id without "_64" shows
    // "off".
    kv("longmode", m.setting("longmode", is_64_bit(m) ? "on" : "off"));
    kv("triplefaultreset", "off");
    kv("apic", m.setting("apic", "on"));
    kv("x2apic", m.setting("x2apic", "off"));
    kv("nested-hw-virt", "off");
    kv("hwvirtex", m.setting("hwvirtex", "on"));
    kv("nestedpaging", m.setting("nestedpaging", "on"));
    kv("largepages", m.setting("largepages", "on"));
    kv("vtxvpid", m.setting("vtxvpid", "on"));
    kv("vtxux", m.setting("vtxux", "on"));
    kv("virtvmsavevmload", "on");
    kn("cpuid-portability-level", "0");
    kv("bootmenu", "messageandmenu");
    print_boot_order(m);
    kv("acpi", m.setting("acpi", "on"));
    kv("ioapic", m.setting("ioapic", "on"));
    kv("biosapic", "apic");
    kn("biossystemtimeoffset", "0");
    kv("rtcuseutc", m.setting("rtcuseutc", "off"));
    kv("iommu", "none");
    kv("paravirtprovider", m.setting("paravirtprovider", "default"));
    kv("effparavirtprovider", paravirt(m));
}

// The state comes as an argument because print_machine_readable may have replaced the machine's
// own; the time of change is still the machine's.
void print_state(const MACHINE& m, const std::string& state) {
    kv("VMState", state);
    kv("VMStateChangeTime", iso_time(m.state_time));
    // The file is named only while it exists on disk, so a reader is not sent to one that has been
    // deleted. The test is for "saved" exactly, which leaves out "aborted-saved".
    if (state == "saved" && !m.saved_file.empty() && file_exists(m.saved_file)) kv("VMStateFile", m.saved_file);
    kv("graphicscontroller", m.setting("graphicscontroller", "vboxvga"));
    kn("monitorcount", "1");
    kv("accelerate3d", m.setting("accelerate3d", "off"));
    // The teleporter, tracing and autostart keys have fixed values. They are printed so that a
    // reader looking for them finds them, but no machine setting changes them.
    kv("teleporterenabled", "off");
    kn("teleporterport", "0");
    kv("teleporteraddress", "");
    kv("teleporterpassword", "");
    kv("tracing-enabled", "off");
    kv("tracing-allow-vm-access", "off");
    kv("tracing-config", "");
    kv("autostart-enabled", "off");
    kn("autostart-delay", "0");
    kv("defaultfrontend", "");
    kv("vmprocpriority", "default");
}

// devices is the number of devices on one port, so an ide controller with 2 ports has 4 slots.
// max_ports is printed as the limit and does not bound the loops, which run over the controller's
// port_count.
struct BUS_SHAPE {
    const char* bus;
    int max_ports;
    int devices;
};

const BUS_SHAPE SHAPES[] = {{"ide", 2, 2},   {"sata", 30, 1}, {"scsi", 16, 1}, {"sas", 255, 1},
                            {"floppy", 1, 2}, {"usb", 8, 1},   {"pcie", 255, 1}, {"virtio-scsi", 256, 1}};

const BUS_SHAPE& shape(const std::string& bus) {
    for (const auto& s : SHAPES)
        if (bus == s.bus) return s;
    // An unknown bus is treated as sata. The fallback goes by position, so sata must remain the
    // second entry of SHAPES.
    return SHAPES[1];
}

void print_device(const STATE& st, const STORAGE_CTL& c, const ATTACHMENT* at, int port, int device) {
    // A slot is written as port, dash, device: the second device on the first ide port is "0-1",
    // and on a controller named IDE its key becomes "IDE-0-1".
    std::string slot = std::to_string(port) + "-" + std::to_string(device);
    // A null attachment stands for an empty slot, which gets one line with "none" and no further
    // keys.
    if (!at) {
        qkv(c.name + "-" + slot, "none");
        return;
    }
    qkv(c.name + "-" + slot, at->medium);
    if (at->medium != "emptydrive") {
        // The medium's UUID is found by comparing paths, and the first match ends the search. A
        // medium that is not in st.media gets no ImageUUID line.
        for (const auto& md : st.media) {
            if (md.path != at->medium) continue;
            qkv(c.name + "-ImageUUID-" + slot, md.uuid);
            break;
        }
    }
    // The eject keys exist for DVD drives alone, with or without a medium in them.
    if (at->type == "dvddrive") {
        qkv(c.name + "-tempeject-" + slot, "off");
        qkv(c.name + "-IsEjected-" + slot, "off");
    }
    if (c.name == "SATA" || c.name == "USB") qkv(c.name + "-hot-pluggable-" + slot, "off");
    // Floppy drives are left out of these two disk properties.
    if (at->type != "fdd") {
        qkv(c.name + "-nonrotational-" + slot, "off");
        qkv(c.name + "-discard-" + slot, "off");
    }
}

void print_storage(const STATE& st, const MACHINE& m) {
    // Two passes, because the output lists the descriptions of all controllers before the first
    // slot. The numbers in the keys follow the order of m.ctls, starting at 0.
    for (size_t i = 0; i < m.ctls.size(); ++i) {
        const STORAGE_CTL& c = m.ctls[i];
        std::string n = std::to_string(i);
        kv("storagecontrollername" + n, c.name);
        kv("storagecontrollertype" + n, c.model);
        kv("storagecontrollerinstance" + n, "0");
        kv("storagecontrollermaxportcount" + n, std::to_string(shape(c.bus).max_ports));
        kv("storagecontrollerportcount" + n, std::to_string(c.port_count));
        kv("storagecontrollerbootable" + n, c.bootable);
    }
    for (const auto& c : m.ctls) {
        for (int port = 0; port < c.port_count; ++port) {
            // The device is the inner loop, so ide slots come out as 0-0, 0-1, 1-0, 1-1.
            for (int device = 0; device < shape(c.bus).devices; ++device) {
                // Attachments name their controller, so the name has to match together with port
                // and device. The search does not stop at a hit: if two attachments claimed one
                // slot, the later one would be shown. An attachment on a port at or above
                // port_count is not printed.
                const ATTACHMENT* found = nullptr;
                for (const auto& at : m.attachments)
                    if (at.ctl == c.name && at.port == port && at.device == device) found = &at;
                print_device(st, c, found, port, device);
            }
        }
    }
}

std::string mac_of(const MACHINE& m, int n) {
    // An address that is not 12 characters long is replaced as a whole, so the cuts at position 10
    // below stay within the string.
    std::string mac = m.mac1.size() == 12 ? m.mac1 : "080027000000";
    if (n == 1) return mac;
    char last[3];
    // The other adapters take NIC 1's address with n - 1 added to the last byte. With
    // 080027123410, NIC 3 gets 080027123412. The mask wraps without a carry, so after FF comes 00,
    // and it keeps the result at two digits, which with the NUL fill last exactly.
    snprintf(last, sizeof(last), "%02X", (static_cast<unsigned>(strtoul(mac.substr(10).c_str(), nullptr, 16)) + n - 1) & 0xff);
    return mac.substr(0, 10) + last;
}

void print_nic(const MACHINE& m, int n) {
    std::string k = std::to_string(n);
    // A machine without NIC settings thus has one NAT adapter and seven that are "none".
    std::string kind = m.setting("nic" + k, n == 1 ? "nat" : "none");
    if (kind == "none") {
        kv("nic" + k, "none");
        return;
    }
    // The key naming the attachment depends on the kind and comes before the common keys. A kind
    // not listed here, such as "generic", goes straight on to the MAC address.
    if (kind == "nat") kv("natnet" + k, "nat");
    else if (kind == "bridged") kv("bridgeadapter" + k, m.setting("bridgeadapter" + k, ""));
    else if (kind == "intnet") kv("intnet" + k, m.setting("intnet" + k, "intnet"));
    else if (kind == "hostonly") kv("hostonlyadapter" + k, m.setting("hostonlyadapter" + k, ""));
    kv("macaddress" + k, mac_of(m, n));
    kv("cableconnected" + k, m.setting("cableconnected" + k, "on"));
    kv("nic" + k, kind == "generic" ? "Generic" : kind);
    kv("nictype" + k, m.setting("nictype" + k, "82540EM"));
    kv("nicspeed" + k, m.setting("nicspeed" + k, "0"));
    // The keys from here on describe the NAT engine and carry no adapter number, so a second NAT
    // adapter prints the same keys again.
    if (kind != "nat") return;
    kv("mtu", "0");
    kv("sockSnd", "64");
    kv("sockRcv", "64");
    kv("tcpWndSnd", "64");
    kv("tcpWndRcv", "64");
    // Forwarding rules are stored for the first adapter alone. They are numbered from 0, so the
    // first one is "Forwarding(0)".
    if (n != 1) return;
    for (size_t i = 0; i < m.natpf1.size(); ++i) kv("Forwarding(" + std::to_string(i) + ")", m.natpf1[i]);
}

void print_devices(const MACHINE& m) {
    kv("hidpointing", "ps2mouse");
    kv("hidkeyboard", "ps2kbd");
    for (int i = 1; i <= 4; ++i) {
        std::string k = "uart" + std::to_string(i);
        kv(k, m.setting(k, "off"));
        // A port that is off has just the one line; its mode and type follow only when it is in
        // use.
        if (m.setting(k, "off") == "off") continue;
        kv("uartmode" + std::to_string(i), m.setting("uartmode" + std::to_string(i), "disconnected"));
        kv("uarttype" + std::to_string(i), m.setting("uarttype" + std::to_string(i), "16550A"));
    }
    for (int i = 1; i <= 2; ++i) {
        std::string k = "lpt" + std::to_string(i);
        kv(k, m.setting(k, "off"));
    }
    // "audio-driver" goes before "audio", and without either the result is "none". The driver
    // "null" is also shown as "none", after lowercasing, so "Null" counts too.
    std::string audio = to_lower(m.setting("audio-driver", m.setting("audio", "none")));
    kv("audio", audio == "null" ? "none" : audio);
    kv("audio_out", "off");
    kv("audio_in", "off");
    kv("clipboard", m.setting("clipboard", "disabled"));
    kv("draganddrop", m.setting("draganddrop", "disabled"));
}

void print_vrde(const MACHINE& m, bool console) {
    // console is true for a live VM. The VideoMode line has text after its closing quote, which kv
    // cannot produce, hence the plain printf.
    if (console) {
        kv("SessionName", "headless");
        printf("VideoMode=\"720,400,0\"@0,0 1\n");
    }
    // Anything but "on" counts as off and suppresses the remaining keys, so a reader must not
    // expect vrdeport or vrdeports then.
    if (m.setting("vrde", "off") != "on") {
        kv("vrde", "off");
        return;
    }
    std::string ports = m.setting("vrdeport", "3389");
    std::string address = m.setting("vrdeaddress", "");
    kv("vrde", "on");
    // The port the running server holds: 0 when it failed, -1 when not started.
    kn("vrdeport", console ? std::to_string(m.vrde_bound) : "-1");
    // This is the configured value, while vrdeport above is the port in use: a stopped machine
    // with the default shows vrdeport=-1 and vrdeports="3389".
    kv("vrdeports", ports);
    kv("vrdeaddress", address);
    kv("vrdeauthtype", m.setting("vrdeauthtype", "null"));
    kv("vrdemulticon", m.setting("vrdemulticon", "off"));
    kv("vrdereusecon", m.setting("vrdereusecon", "off"));
    kv("vrdevideochannel", m.setting("vrdevideochannel", "off"));
    // Port and address are repeated under their property names, from the same variables, so the
    // two forms cannot differ.
    kv("vrdeproperty[TCP/Ports]", ports);
    kv("vrdeproperty[TCP/Address]", address);
}

void print_groups_and_folders(const MACHINE& m, bool console) {
    // The printed names differ from the stored ones for two of these: "ehci" is read from
    // "usbehci" and "xhci" from "usbxhci".
    kv("usb", m.setting("usb", "off"));
    kv("ehci", m.setting("usbehci", "off"));
    kv("xhci", m.setting("usbxhci", "off"));
    // Bandwidth groups are numbered from 0, but the shared folders below from 1. Readers that find
    // entries by key depend on both.
    for (size_t i = 0; i < m.bandwidth_groups.size(); ++i) {
        const BANDWIDTH_GROUP& g = m.bandwidth_groups[i];
        unsigned long long bytes = 0;
        std::string error;
        // The limit is stored as text and turned into a number only here, for printing. A group
        // type other than "disk" is shown as Network.
        parse_limit(g.limit, bytes, error);
        printf("BandwidthGroup%zu=\"%s\",%s,%llu\n", i, g.name.c_str(), g.type == "disk" ? "Disk" : "Network", bytes);
    }
    for (size_t i = 0; i < m.shared_folders.size(); ++i) {
        std::string n = std::to_string(i + 1);
        kv("SharedFolderNameMachineMapping" + n, m.shared_folders[i].name);
        kv("SharedFolderPathMachineMapping" + n, m.shared_folders[i].host_path);
    }
    if (console) {
        kv("VRDEActiveConnection", "off");
        kn("VRDEClients=", "0");
    }
}

// Apart from the file name, which is built from the machine's folder and name, these values are
// fixed. The " rec_screen0" line has no equals sign, so a parser must cope with lines that are not
// pairs.
void print_recording(const MACHINE& m) {
    kv("recording_started", "off");
    kv("recording_enabled", "off");
    kn("recording_screens", "1");
    printf(" rec_screen0\n");
    kv("rec_screen_enabled", "on");
    kn("rec_screen_id", "0");
    kv("rec_screen_video_enabled", "on");
    kv("rec_screen_audio_enabled", "off");
    kv("rec_screen_dest", "File");
    kv("rec_screen_dest_filename", m.folder() + "/" + m.name + "-screen0.webm");
    kv("rec_screen_opts", "vc_enabled=true,ac_enabled=false,ac_profile=med");
    kv("rec_screen_video_res_xy", "1024x768");
    kn("rec_screen_video_rate_kbps", "512");
    kn("rec_screen_video_fps", "25");
}

void print_snapshot_tree(const MACHINE& m, const std::string& parent, const std::string& suffix) {
    // Prints the children of parent and, below each, its own children before the next sibling. The
    // first call passes an empty parent and so finds the root. The recursion ends at snapshots
    // that are nobody's parent, which needs uuids that are unique and not empty.
    int n = 0;
    for (const auto& s : m.snapshots) {
        if (s.parent != parent) continue;
        std::string sfx = suffix;
        // A root snapshot has no suffix; each level below adds a dash and the place among its
        // siblings. The first child of the root's second child is therefore "SnapshotName-2-1".
        if (!parent.empty()) sfx += "-" + std::to_string(n + 1);
        ++n;
        kv("SnapshotName" + sfx, s.name);
        kv("SnapshotUUID" + sfx, s.uuid);
        if (!s.description.empty()) kv("SnapshotDescription" + sfx, s.description);
        // The current snapshot is marked right after its own lines, in the middle of the tree.
        // CurrentSnapshotNode holds the key of its name, for example "SnapshotName-2-1", so a
        // reader can go straight to that entry.
        if (s.uuid == m.current_snapshot) {
            kv("CurrentSnapshotName", s.name);
            kv("CurrentSnapshotUUID", s.uuid);
            kv("CurrentSnapshotNode", "SnapshotName" + sfx);
        }
        print_snapshot_tree(m, s.uuid, sfx);
    }
}

void print_guest(const MACHINE& m, bool console) {
    kn("GuestMemoryBalloon", "0");
    // Without a VM process there is no guest to ask, so only the balloon line is printed.
    if (!console) return;
    kv("GuestOSType", m.ostype);
    // Run level 0 tells a reader that the Guest Additions are not up. finish_state clears this
    // flag when the VM ends.
    if (!m.additions) {
        kn("GuestAdditionsRunLevel", "0");
        return;
    }
    // The Additions are reported with VirtualBox's own version and revision, so the two match.
    const VERSION& v = version();
    kn("GuestAdditionsRunLevel", "2");
    kv("GuestAdditionsVersion", v.text + " r" + v.revision);
    // The facilities give their time in milliseconds, while state_time is in seconds: 1000.5
    // becomes 1000500.
    long long ms = static_cast<long long>(m.state_time * 1000);
    printf("GuestAdditionsFacility_VirtualBox Base Driver=50,%lld\n", ms);
    printf("GuestAdditionsFacility_VirtualBox System Service=50,%lld\n", ms);
}

void print_machine_readable(const STATE& st, const MACHINE& m) {
    // A state forced for this machine's name takes the place of the real one. Since console is
    // worked out from the result, it also decides which keys appear, not just the VMState line.
    std::string state = forced_vmstate(m.name);
    if (state.empty()) state = effective_state(m);
    // A VM process gives the machine a console; only then do some keys appear.
    bool console = is_live_state(state);
    // The order of these calls is the order of the output, so moving one changes what readers see.
    print_identity(m);
    print_hardware(m);
    print_state(m, state);
    print_storage(st, m);
    // All eight adapters are printed, the unused ones as "none".
    for (int n = 1; n <= 8; ++n) print_nic(m, n);
    print_devices(m);
    print_vrde(m, console);
    print_groups_and_folders(m, console);
    // A real 7.0.14 printed no recording keys (and no description while it was empty).
    if (version_at_least(7, 1, 0)) print_recording(m);
    if (!m.description.empty()) kv("description", m.description);
    print_snapshot_tree(m, "", "");
    print_guest(m, console);
}

// A layout for people: labels are padded to 28 columns, and few of the machine's settings appear.
// The state comes from effective_state directly, without the forced state that the
// machine-readable form looks for.
void print_human(const MACHINE& m) {
    printf("%-28s %s\n", "Name:", m.name.c_str());
    printf("%-28s %s\n", "Groups:", "/");
    printf("%-28s %s\n", "Guest OS:", ostype_description(m.ostype).c_str());
    printf("%-28s %s\n", "UUID:", m.uuid.c_str());
    printf("%-28s %s\n", "Config file:", m.cfg_file.c_str());
    printf("%-28s %s/Snapshots\n", "Snapshot folder:", m.folder().c_str());
    printf("%-28s %s\n", "Log folder:", m.log_folder().c_str());
    printf("%-28s %sMB\n", "Memory size:", m.setting("memory", "128").c_str());
    printf("%-28s %s\n", "Number of CPUs:", m.setting("cpus", "1").c_str());
    printf("%-28s %d%%\n", "CPU exec cap:", m.cpu_cap);
    printf("%-28s %s (since %s)\n", "State:", effective_state(m).c_str(), iso_time(m.state_time).c_str());
    for (const auto& c : m.ctls) printf("%-28s %s (%s)\n", "Storage Controller:", c.name.c_str(), c.model.c_str());
    for (const auto& at : m.attachments)
        printf("%s (%d, %d): %s\n", at.ctl.c_str(), at.port, at.device, at.medium.c_str());
    // The bandwidth group is added to the NIC 1 line only when one is set. Otherwise both last
    // fields of the format are filled with nothing.
    std::string group = m.setting("nicbandwidthgroup1", "none");
    printf("%-28s MAC: %s, Attachment: %s, Cable connected: %s%s%s\n", "NIC 1:", mac_of(m, 1).c_str(),
           m.setting("nic1", "nat").c_str(), m.setting("cableconnected1", "on").c_str(),
           group == "none" ? "" : ", Bandwidth group: ", group == "none" ? "" : group.c_str());
    for (const auto& s : m.shared_folders)
        printf("Name: '%s', Host path: '%s' (machine mapping), %s\n", s.name.c_str(), s.host_path.c_str(),
               s.read_only ? "readonly" : "writable");
    printf("Description:\n%s\n", m.description.c_str());
}

}  // namespace

int cmd_showvminfo(const ARGS& a) {
    // The number after an option says how many values it takes: machinereadable is a plain switch,
    // while log takes the word that follows as its index.
    PARSED_ARGS p = parse_args(a, 0, {{"machinereadable", 0}, {"details", 0}, {"log", 1}, {"password-id", 1},
                                      {"password", 1}});
    if (!p.error.empty()) return syntax_error("showvminfo", p.error);
    if (p.positional.size() != 1) return syntax_error("showvminfo", "Incorrect number of parameters");
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE* m = find_machine_or_fail(st, p.positional[0], INFO_CPP, 3174);
    if (!m) return EXIT_FAILURE_RC;
    // --log comes first and ends the command, so --machinereadable has no effect beside it.
    if (p.has("log")) {
        long long n = 0;
        if (!parse_int(p.get("log"), n) || n < 0) return syntax_error("showvminfo", "Invalid log index: " + p.get("log"));
        // Index 0 is the current log, VBox.log; index 2 is VBox.log.2. Negative numbers and text
        // that is not a number were refused above.
        std::string path = m->log_folder() + "/VBox.log" + (n ? "." + std::to_string(n) : "");
        std::string text;
        if (!read_file(path, text)) {
            static const CONTEXT LOG = {"ReadLog(uLogIdx, uOffset, _1M, ComSafeArrayAsOutParam(aLogData))", INFO_CPP,
                                        3411};
            return com_error("Could not open log file '" + path + "'", VBOX_E_IPRT_ERROR, "MachineWrap", "IMachine",
                             &LOG);
        }
        // Written by length and not through printf, so percent signs and NUL bytes in a log come
        // out unchanged.
        fwrite(text.data(), 1, text.size(), stdout);
        return EXIT_OK;
    }
    if (p.has("machinereadable")) print_machine_readable(st, *m);
    else print_human(*m);
    return EXIT_OK;
}

}  // namespace vboxsim
