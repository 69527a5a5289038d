// SPDX-License-Identifier: Apache-2.0
// VirtualBox's guest OS type ids and their descriptions.
#include "sim/vbox/sim_ostypes.h"

#include <strings.h>


namespace vboxsim {

namespace {

// Every id of VirtualBox 7.2 (guest-os-types fact sheet), by family. Older
// versions know a subset; the stand-in accepts all of them at every version.
const char* const OS_TYPE_IDS[] = {
    // Other
    "Other", "Other_64", "Other_arm64", "DOS", "Netware", "L4", "QNX", "JRockitVE", "VBoxBS_64",
    // Windows
    "Windows31", "Windows95", "Windows98", "WindowsMe", "WindowsNT3x", "WindowsNT4", "Windows2000",
    "WindowsXP", "WindowsXP_64", "Windows2003", "Windows2003_64", "WindowsVista", "WindowsVista_64",
    "Windows2008", "Windows2008_64", "Windows7", "Windows7_64", "Windows8", "Windows8_64",
    "Windows81", "Windows81_64", "Windows2012_64", "Windows10", "Windows10_64", "Windows2016_64",
    "Windows2019_64", "Windows11_64", "Windows2022_64", "WindowsNT", "WindowsNT_64",
    // Linux (generic)
    "Linux22", "Linux24", "Linux24_64", "Linux26", "Linux26_64", "Linux", "Linux_64",
    // Arch
    "ArchLinux", "ArchLinux_64", "ArchLinux_arm64",
    // Debian
    "Debian", "Debian_64", "Debian_arm64", "Debian31", "Debian4", "Debian4_64", "Debian5",
    "Debian5_64", "Debian6", "Debian6_64", "Debian7", "Debian7_64", "Debian8", "Debian8_64",
    "Debian9", "Debian9_64", "Debian9_arm64", "Debian10", "Debian10_64", "Debian10_arm64",
    "Debian11", "Debian11_64", "Debian11_arm64", "Debian12", "Debian12_64", "Debian12_arm64",
    // Fedora, Gentoo, Mandriva and others
    "Fedora", "Fedora_64", "Fedora_arm64", "Gentoo", "Gentoo_64", "Mandriva", "Mandriva_64",
    "OpenMandriva_Lx", "OpenMandriva_Lx_64", "PCLinuxOS", "PCLinuxOS_64", "Mageia", "Mageia_64",
    "Turbolinux", "Turbolinux_64", "Xandros", "Xandros_64",
    // Oracle Linux
    "Oracle", "Oracle_64", "Oracle_arm64", "Oracle4", "Oracle4_64", "Oracle5", "Oracle5_64",
    "Oracle6", "Oracle6_64", "Oracle7_64", "Oracle8_64", "Oracle9_64", "Oracle9_arm64",
    // Red Hat
    "RedHat", "RedHat_64", "RedHat3", "RedHat3_64", "RedHat4", "RedHat4_64", "RedHat5",
    "RedHat5_64", "RedHat6", "RedHat6_64", "RedHat7_64", "RedHat8_64", "RedHat9_64",
    // SUSE
    "OpenSUSE", "OpenSUSE_64", "OpenSUSE_Leap_64", "OpenSUSE_Leap_arm64", "OpenSUSE_Tumbleweed",
    "OpenSUSE_Tumbleweed_64", "OpenSUSE_Tumbleweed_arm64", "SUSE_LE", "SUSE_LE_64",
    // Ubuntu
    "Ubuntu", "Ubuntu_64", "Ubuntu_arm64", "Ubuntu10_LTS", "Ubuntu10_LTS_64", "Ubuntu10",
    "Ubuntu10_64", "Ubuntu11", "Ubuntu11_64", "Ubuntu12_LTS", "Ubuntu12_LTS_64", "Ubuntu12",
    "Ubuntu12_64", "Ubuntu13", "Ubuntu13_64", "Ubuntu14_LTS", "Ubuntu14_LTS_64", "Ubuntu14",
    "Ubuntu14_64", "Ubuntu15", "Ubuntu15_64", "Ubuntu16_LTS", "Ubuntu16_LTS_64", "Ubuntu16",
    "Ubuntu16_64", "Ubuntu17", "Ubuntu17_64", "Ubuntu18_LTS", "Ubuntu18_LTS_64", "Ubuntu18",
    "Ubuntu18_64", "Ubuntu19", "Ubuntu19_64", "Ubuntu20_LTS_64", "Ubuntu20_64", "Ubuntu21_64",
    "Ubuntu22_LTS_64", "Ubuntu22_64", "Ubuntu22_arm64", "Ubuntu23_64", "Ubuntu23_arm64",
    "Ubuntu24_LTS_64", "Ubuntu24_LTS_arm64", "Lubuntu", "Lubuntu_64", "Xubuntu", "Xubuntu_64",
    // Solaris
    "Solaris", "Solaris_64", "Solaris10U8_or_later", "Solaris10U8_or_later_64", "Solaris11_64",
    "OpenSolaris", "OpenSolaris_64",
    // BSD
    "FreeBSD", "FreeBSD_64", "FreeBSD_arm64", "OpenBSD", "OpenBSD_64", "OpenBSD_arm64", "NetBSD",
    "NetBSD_64", "NetBSD_arm64",
    // OS/2
    "OS21x", "OS2Warp3", "OS2Warp4", "OS2Warp45", "OS2eCS", "OS2ArcaOS", "OS2",
    // macOS
    "MacOS", "MacOS_64", "MacOS106", "MacOS106_64", "MacOS107_64", "MacOS108_64", "MacOS109_64",
    "MacOS1010_64", "MacOS1011_64", "MacOS1012_64", "MacOS1013_64",
};

// Descriptions known for the ids a job is likely to name. The one of Linux_64 is
// on record; the others are VirtualBox's as remembered, not read from its source.
struct DESCRIPTION {
    // Compared with regard to case, so it must be spelled exactly as in OS_TYPE_IDS.
    const char* id;
    // The complete text, word size included; nothing is appended to it.
    const char* text;
};

// Needed above all where the pattern in ostype_description() would give another text: Linux_64
// would become "Linux (64-bit)" instead of "Other Linux (64-bit)". An id missing here is still
// valid and gets its description from the pattern.
const DESCRIPTION DESCRIPTIONS[] = {
    {"Other", "Other/Unknown"},
    {"Other_64", "Other/Unknown (64-bit)"},
    {"Linux", "Other Linux (32-bit)"},
    {"Linux_64", "Other Linux (64-bit)"},
    {"Linux22", "Linux 2.2 (32-bit)"},
    {"Linux24", "Linux 2.4 (32-bit)"},
    {"Linux24_64", "Linux 2.4 (64-bit)"},
    {"Linux26", "Linux 2.6 / 3.x / 4.x / 5.x (32-bit)"},
    {"Linux26_64", "Linux 2.6 / 3.x / 4.x / 5.x (64-bit)"},
    {"Debian", "Debian (32-bit)"},
    {"Debian_64", "Debian (64-bit)"},
    {"Ubuntu", "Ubuntu (32-bit)"},
    {"Ubuntu_64", "Ubuntu (64-bit)"},
    {"Fedora", "Fedora (32-bit)"},
    {"Fedora_64", "Fedora (64-bit)"},
    {"RedHat", "Red Hat (32-bit)"},
    {"RedHat_64", "Red Hat (64-bit)"},
    {"Windows10_64", "Windows 10 (64-bit)"},
    {"Windows11_64", "Windows 11 (64-bit)"},
};

}  // namespace

// Finds the table's own spelling of an id given in any mix of cases: "ubuntu_64" gives
// "Ubuntu_64". The empty string means unknown and cannot be mistaken for a hit, as the table holds
// no empty id.
std::string canonical_ostype(const std::string& id) {
    for (const char* known : OS_TYPE_IDS)
        if (strcasecmp(known, id.c_str()) == 0) return known;
    return "";
}

// Expects an id as canonical_ostype() returns it and does not check that it exists. A wrong case
// misses the table and falls through to the pattern, and the empty string would yield just "
// (32-bit)".
std::string ostype_description(const std::string& canonical_id) {
    // The table goes first because the pattern cannot restore blanks: Windows10_64 would come out
    // as "Windows10 (64-bit)".
    for (const auto& d : DESCRIPTIONS)
        if (canonical_id == d.id) return d.text;
    // Others in the table's pattern: the family name and the word size.
    std::string base = canonical_id;
    // Stands for ids without a word size at the end, such as Gentoo, which becomes "Gentoo
    // (32-bit)".
    std::string bits = " (32-bit)";
    // The last underscore counts, since a name can contain others: Ubuntu22_LTS_64 splits into
    // Ubuntu22_LTS and _64.
    size_t us = base.rfind('_');
    // The test for npos must come first, because substr() throws when it starts beyond the end.
    // The whole tail is compared, so _arm64 does not pass for _64.
    if (us != std::string::npos && base.substr(us) == "_64") {
        base.erase(us);
        bits = " (64-bit)";
    } else if (us != std::string::npos && base.substr(us) == "_arm64") {
        // Debian12_arm64 becomes "Debian12 (ARM 64-bit)".
        base.erase(us);
        bits = " (ARM 64-bit)";
    }
    // A tail that is no word size stays in the name: Solaris10U8_or_later ends in _later and gives
    // "Solaris10U8_or_later (32-bit)".
    return base + bits;
}

}  // namespace vboxsim
