// SPDX-License-Identifier: Apache-2.0
// VBox.log texts of a VM process.
#include "sim/vbox/sim_vm_texts.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "sim/vbox/sim_faults.h"
#include "sim/vbox/sim_text.h"
#include "sim/vbox/sim_version.h"

namespace vboxsim {

namespace {

// Composes the log lines of a simulated VM process as plain strings, mixing fixed wording with
// values read from the host and from the configured version. Each builder either returns its lines
// or appends them to a list the caller owns, and nothing here writes to a log. A failed power-up
// is driven by a constant table: the reason picks a row, and the row's fields decide which lines
// follow. The guru meditation block walks two lists of info names and has one helper print a body
// for each. Version checks inside the builders switch wording and whole lines, so a text edit may
// need checking against several releases.
std::string uname_part(bool release) {
    struct utsname u;
    // On failure the struct was never filled, so return before reading it.
    if (uname(&u) != 0) return "unknown";
    return release ? u.release : u.version;
}

// Gives a one-line value from a small system file. Trailing line feeds and blanks are cut because
// a line feed left in would split the log line that embeds the value.
std::string sys_text(const char* path, const char* fallback) {
    std::string text;
    if (!read_file(path, text)) return fallback;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // A file that held nothing but blanks and line feeds counts as unreadable and gives the
    // fallback too.
    return text.empty() ? fallback : text;
}

std::string megabytes_text(long long mb, bool with_gigabytes) {
    char buf[64];
    // The bound is exclusive: 2048 gives "2048MB", while 4096 gives "4096MB (4.0GB)". Dividing by
    // 1024.0 keeps the decimal.
    if (with_gigabytes && mb > 2048) snprintf(buf, sizeof(buf), "%lldMB (%.1fGB)", mb, mb / 1024.0);
    else snprintf(buf, sizeof(buf), "%lldMB", mb);
    return buf;
}

std::string host_ram_line() {
    // Held as long long so that the byte products below are computed in 64 bits.
    long long page = sysconf(_SC_PAGESIZE);
    // Multiply before dividing: a 4096-byte page divided by 1048576 first would give 0. For
    // example, 2097152 pages * 4096 / 1048576 = 8192 MB.
    long long total = static_cast<long long>(sysconf(_SC_PHYS_PAGES)) * page / (1024 * 1024);
    long long avail = static_cast<long long>(sysconf(_SC_AVPHYS_PAGES)) * page / (1024 * 1024);
    bool gb = version_at_least(6, 0, 0);
    return "Host RAM: " + megabytes_text(total, gb) + " total, " + megabytes_text(avail, gb) + " available";
}

std::string version_words() {
    const VERSION& v = version();
    return v.text + " r" + v.revision;
}

// The source path of a VMSetError line: the build machine's tree.
std::string source_path(const char* file) {
    // Only major and minor enter the path, so 7.0.14 gives
    // ".../build-VBox-7.0/src/VBox/VMM/VMMR3/HM.cpp".
    const VERSION& v = version();
    return "/home/vbox/tinderbox/build-VBox-" + std::to_string(v.major) + "." + std::to_string(v.minor) +
           "/src/VBox/VMM/VMMR3/" + file;
}

// The interface id of IConsole in the COM error line (7.0's, else 6.1's).
const char* console_iid() {
    return version_at_least(7, 0, 0) ? "6ac83d89-6ee7-4e33-8ae6-b257b2e81be8" : "872da645-4a9b-1727-bee2-5585105b9eed";
}

// One row per failure reason. The strings point to literals, so a copied row may have its pointers
// replaced without touching the table.
struct FAILURE {
    const char* reason;
    const char* status;          // VERR_ name (6.1 and later)
    // Printed only as aResultDetail in the COM line; the other lines use the status name.
    int number;
    const char* text;            // VMSetError's message
    // Being non-null also marks the "in use" kind of failure, which makes power_up_failure log a
    // different opening and a second VMSetError pair.
    const char* second_text;     // a second VMSetError message (VMR3Create's), or null
    const char* function;        // where the first VMSetError comes from
    // Besides naming the source, "HM.cpp" in a row without second_text brings in the two NEM
    // fallback lines.
    const char* file;
    int line;
};

// Keep the reasons unique: the lookup does not stop at a match, so a later duplicate would replace
// an earlier row.
const FAILURE FAILURES[] = {
    {"vtx-all-disabled", "VERR_VMX_MSR_ALL_VMX_DISABLED", -4028, "VT-x is disabled in the BIOS for all CPU modes",
     nullptr, "int HMR3Init(PVM)", "HM.cpp", 592},
    {"vtx-disabled", "VERR_VMX_MSR_VMX_DISABLED", -4029, "VT-x is disabled in the BIOS", nullptr, "int HMR3Init(PVM)",
     "HM.cpp", 592},
    {"amdv-disabled", "VERR_SVM_DISABLED", -4053, "AMD-V is disabled in the BIOS (or by the host OS)", nullptr,
     "int HMR3Init(PVM)", "HM.cpp", 592},
    {"no-vtx", "VERR_VMX_NO_VMX", -4009, "VT-x is not available", nullptr, "int HMR3Init(PVM)", "HM.cpp", 592},
    {"no-amdv", "VERR_SVM_NO_SVM", -4052, "AMD-V is not available", nullptr, "int HMR3Init(PVM)", "HM.cpp", 592},
    {"vtx-in-use", "VERR_VMX_IN_VMX_ROOT_MODE", -4011, "VT-x is being used by another hypervisor",
     "VirtualBox can't operate in VMX root mode. Please disable the KVM kernel extension, recompile your kernel and "
     "reboot",
     "int hmR3InitFinalizeR0(PVM)", "HM.cpp", 1176},
    {"amdv-in-use", "VERR_SVM_IN_USE", -4054, "AMD-V is being used by another hypervisor",
     "VirtualBox can't enable the AMD-V extension. Please disable the KVM kernel extension, recompile your kernel and "
     "reboot",
     "int hmR3InitFinalizeR0(PVM)", "HM.cpp", 1176},
    {"host-memory", "VERR_NO_MEMORY", -8, "Failed to reserve memory for the VM", nullptr,
     "int GMMR3InitialReservation(PVM, uint64_t, uint32_t, uint32_t, GMMOCPOLICY, GMMPRIORITY)", "GMM.cpp", 73},
    {"no-driver", "VERR_VM_DRIVER_NOT_INSTALLED", -1908,
     "The VirtualBox Linux kernel driver is either not loaded or not set up correctly. Please try setting it up "
     "again by executing '/sbin/vboxconfig' as root",
     nullptr, "int VMR3Create(uint32_t, PCVMM2USERMETHODS, uint64_t, PFNVMATERROR, void*, PFNCFGMCONSTRUCTOR, void*, "
              "PVM*, PUVM*)", "VM.cpp", 341},
};

// The same signature text stands in the no-driver row, and a change to one needs the same change
// in the other.
const char* const VMR3CREATE = "int VMR3Create(uint32_t, PCVMM2USERMETHODS, uint64_t, PFNVMATERROR, void*, "
                               "PFNCFGMCONSTRUCTOR, void*, PVM*, PUVM*)";

// 5.0 named the BIOS cases differently and ended its messages with a full stop.
FAILURE as_in_version_5(FAILURE f) {
    // A std::string makes the comparisons below compare characters, not pointers. The parameter is
    // a copy, so the constant row stays as it is; other reasons pass through unchanged, and the
    // status number is kept in every case.
    std::string r = f.reason;
    if (r == "vtx-all-disabled") {
        f.status = "VERR_VMX_MSR_ALL_VMXON_DISABLED";
        f.text = "VT-x is disabled in the BIOS for all CPU modes.";
    } else if (r == "vtx-disabled") {
        f.status = "VERR_VMX_MSR_VMXON_DISABLED";
        f.text = "VT-x is disabled in the BIOS.";
    }
    return f;
}

}  // namespace

// The caller formats `opened`; it is copied into the line as given.
LINES log_header(int pid, const std::string& executable, const std::string& opened) {
    LINES out;
    out.push_back("VirtualBox VM " + version_words() + " linux.amd64 (" + build_stamp() + ") release log");
    out.push_back("Log opened " + opened);
    out.push_back("Build Type: release");
    out.push_back("OS Product: Linux");
    out.push_back("OS Release: " + uname_part(true));
    out.push_back("OS Version: " + uname_part(false));
    out.push_back("DMI Product Name: " + sys_text("/sys/class/dmi/id/product_name", "Not Specified"));
    out.push_back("DMI Product Version: " + sys_text("/sys/class/dmi/id/product_version", "Not Specified"));
    // Linux provides this directory only when it was booted through EFI, so its absence is read as
    // BIOS. Versions before 6.1 get no such line at all.
    if (version_at_least(6, 1, 0)) out.push_back(std::string("Firmware type: ") + (file_exists("/sys/firmware/efi") ? "UEFI" : "BIOS"));
    out.push_back(host_ram_line());
    out.push_back("Executable: " + executable);
    out.push_back("Process ID: " + std::to_string(pid));
    out.push_back("Package type: LINUX_64BITS_GENERIC");
    return out;
}

LINES extension_pack_lines() {
    LINES out = {"Installed Extension Packs:"};
    // The fault switch selects the empty list. Otherwise one pack is listed, carrying the same
    // version words as the log header.
    if (faults().no_extpack) out.push_back("  None installed!");
    else out.push_back("  " + extpack_name() + " (Version: " + version_words() + "; VRDE Module: VBoxVRDP)");
    return out;
}

// Looks the reason up, adapts the row to the version, then appends the lines in log order. Lines
// already in the list are kept. For an unknown reason it returns false before touching `lines` or
// `message`.
bool power_up_failure(const std::string& reason, int memory_mb, LINES& lines, std::string& message) {
    const FAILURE* found = nullptr;
    for (const auto& f : FAILURES)
        if (reason == f.reason) found = &f;
    if (!found) return false;
    // The older wording applies to everything below 6.0, not to 5.0 alone.
    FAILURE f = version_at_least(6, 0, 0) ? *found : as_in_version_5(*found);
    bool in_use = f.second_text != nullptr;
    std::string text = f.text;
    // Added before the text is first used, so the VMSetError line, the COM line and `message`
    // agree: "Failed to reserve memory for the VM (2048 MB)".
    if (reason == "host-memory") text += " (" + std::to_string(memory_mb) + " MB)";
    if (in_use) {
        // This line names both technologies whichever of the two is in use; only the VT-x case
        // adds the MSR line.
        lines.push_back(std::string("HM: Failed to initialize VT-x / AMD-V: ") + f.status);
        if (reason == "vtx-in-use") lines.push_back("HM: VMX MSR_IA32_FEATURE_CONTROL=5");
    } else if (std::string(f.file) == "HM.cpp") {
        // Reached by the disabled and not-available rows. The host-memory and no-driver rows name
        // other source files and begin directly with VMSetError.
        lines.push_back("HM: HMR3Init: Attempting fall back to NEM: " + text);
        lines.push_back("NEM: NEMR3Init: Not available.");
    }
    std::string status = f.status;
    lines.push_back("VMSetError: " + source_path(f.file) + "(" + std::to_string(f.line) + ") " + f.function + "; rc=" + status);
    lines.push_back("VMSetError: " + text);
    // For no-vtx this gives "VT-x is not available (VERR_VMX_NO_VMX)".
    std::string com_text = text + " (" + status + ")";
    if (in_use) {
        // The second error is reported from VMR3Create with the first one's status; 341 is also
        // the line number in the no-driver row.
        lines.push_back("VMSetError: " + source_path("VM.cpp") + "(341) " + VMR3CREATE + "; rc=" + status);
        lines.push_back(std::string("VMSetError: ") + f.second_text);
        // The messages are joined with ".\n": the COM line spans two physical lines.
        com_text = text + " (" + status + ").\n" + f.second_text + " (" + status + ")";
    }
    // With a joined message this single element contains a line feed, so the number of elements
    // can be smaller than the number of physical log lines.
    lines.push_back(std::string("ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aIID={") + console_iid() +
                    "} aComponent={ConsoleWrap} aText={" + com_text + "}, preserve=false aResultDetail=" +
                    std::to_string(f.number));
    lines.push_back("Console: Machine state changed to 'PoweredOff'");
    // The label before the COM code depends on the version. The code has a capital X here and a
    // small one in the COM line, so a text search must allow for both.
    lines.push_back("Power up failed (vrc=" + status + (version_at_least(7, 0, 0) ? ", hrc=" : ", rc=") +
                    "NS_ERROR_FAILURE (0X80004005))");
    // The same text as aText above, including the line feed of the two-part messages.
    message = com_text;
    return true;
}

std::string raw_mode_fallback(const std::string& reason, bool guest_64_bit, int cpus) {
    // Any one of these rules the fallback out: version 6.0 or later, a 64-bit guest, or a CPU
    // count other than exactly 1.
    if (version_at_least(6, 0, 0) || guest_64_bit || cpus != 1) return "";
    // Only the two BIOS reasons qualify; no-vtx, for example, still gives "". Both log the same
    // line.
    if (reason != "vtx-disabled" && reason != "vtx-all-disabled") return "";
    return "HM: HMR3Init: Falling back to raw-mode: VT-x is disabled in the BIOS.";
}

// The match is exact and case-sensitive. An unlisted name gives -1, which guru_block then prints
// as the number in its heading.
int status_number(const std::string& code_name) {
    static const struct {
        const char* name;
        int number;
    } KNOWN[] = {{"VERR_TRPM_PANIC", -2404}, {"VERR_EM_GUEST_CPU_HANG", -1158},
                 {"VERR_VMX_INVALID_GUEST_STATE", -4014}, {"VERR_EM_NO_MEMORY", -1114},
                 {"VERR_TRPM_DONT_PANIC", -2405}, {"VERR_IEM_INSTR_NOT_IMPLEMENTED", -5390}};
    for (const auto& k : KNOWN)
        if (code_name == k.name) return k.number;
    return -1;
}

namespace {

// Appends six varied lines and then a fixed dump, with `prefix` in front of each line.
void registers(LINES& out, const char* prefix) {
    char buf[256];
    // The counter makes the lines differ: for i = 2, rax ends in 81002222, rbx is 2, rcx ends in
    // 9e20 and rdx is 22 (hex).
    for (int i = 0; i < 6; ++i) {
        snprintf(buf, sizeof(buf), "%srax=%016llx rbx=%016llx rcx=%016llx rdx=%016llx", prefix,
                 0xffffffff81000000ull + i * 0x1111ull, 0x0000000000000000ull + i, 0x00007ffd3c2a9e10ull + i * 8,
                 0x0000000000000020ull + i);
        out.push_back(buf);
    }
    static const char* const REST[] = {
        "rsi=0000000000000000 rdi=ffff888003b9c000 r8 =0000000000000000 r9 =ffffc90000013e48",
        "r10=0000000000000000 r11=0000000000000000 r12=ffff888003b9c000 r13=0000000000000000",
        "r14=0000000000000000 r15=0000000000000000 rip=ffffffff8106c2d4 rsp=ffffc90000013e28",
        "rbp=ffffc90000013e40 iopl=0         nv up ei pl zr na pe nc",
        "cs={0010 base=0000000000000000 limit=ffffffff flags=0000a09b}",
        "ds={0000 base=0000000000000000 limit=ffffffff flags=0001c000}",
        "es={0000 base=0000000000000000 limit=ffffffff flags=0001c000}",
        "fs={0000 base=00007f6e2c9d4740 limit=ffffffff flags=0001c000}",
        "gs={0000 base=ffff88807fc00000 limit=ffffffff flags=0001c000}",
        "ss={0018 base=0000000000000000 limit=ffffffff flags=0000c093}",
        "cr0=0000000080050033 cr2=00007f6e2c7e1000 cr3=0000000003a0a000 cr4=00000000000706e0",
        "dr0=0000000000000000 dr1=0000000000000000 dr2=0000000000000000 dr3=0000000000000000",
        "dr4=0000000000000000 dr5=0000000000000000 dr6=00000000ffff0ff0 dr7=0000000000000400",
        "gdtr=fffffe0000001000:007f  idtr=fffffe0000000000:0fff  eflags=00000246",
        "ldtr={0000 base=00000000 limit=0000ffff flags=00000082}",
        "tr  ={0040 base=fffffe0000003000 limit=00004087 flags=0000008b}",
        "SysEnter={cs=0010 eip=ffffffff81a00bb0 esp=fffffe0000003000}",
        "xcr=0000000000000007 xcr1=0000000000000000 xss=0000000000000000 (fXStateMask=0000000000000007)",
        "FCW=037f FSW=0000 FTW=0000 FOP=0000 MXCSR=00001f80 MXCSR_MASK=0000ffff",
        "FPUIP=00000000 CS=0000 Rsrvd1=0000  FPUDP=00000000 DS=0000 Rsvrd2=0000",
        "EFER         =0000000000000d01",
        "PAT          =0007040600070406",
        "STAR         =0023001000000000",
        "CSTAR        =ffffffff81a01670",
        "LSTAR        =ffffffff81a00010",
        "SFMASK       =0000000000047700",
        "KERNELGSBASE =0000000000000000",
    };
    for (const char* r : REST) out.push_back(std::string(prefix) + r);
}

// Chooses a body by info name. The names are matched exactly, and one without a branch of its own
// falls through to the generic rows at the end, so a new name in guru_block's lists needs no
// change here.
void info_body(const std::string& info, LINES& out) {
    char buf[256];
    // Guest, hypervisor and host registers all get the same dump.
    if (info == "cpumguest" || info == "cpumhyper" || info == "cpumhost") return registers(out, "");
    if (info == "cpuid") {
        out.push_back("         RAW Standard CPUIDs");
        out.push_back("     Function  eax      ebx      ecx      edx");
        // The first 48 rows are standard leaves, the next 48 extended ones: i = 48 prints 80000000
        // and i = 95 prints 8000002f. Each row gives a guest and a host line, 192 lines in all.
        for (unsigned i = 0; i < 96; ++i) {
            snprintf(buf, sizeof(buf), "Gst: %08x/%04x  %08x %08x %08x %08x", i < 48 ? i : 0x80000000u + i - 48, 0u,
                     0x000306a9u ^ (i * 0x1010u), 0x00010800u + i, 0x76ba2203u ^ i, 0x178bfbffu ^ (i << 3));
            out.push_back(buf);
            // The eax and ebx expressions repeat the guest line's; only ecx and edx start from
            // other values.
            snprintf(buf, sizeof(buf), "Hst:                %08x %08x %08x %08x", 0x000306a9u ^ (i * 0x1010u),
                     0x00010800u + i, 0x7fbae3ffu ^ i, 0xbfebfbffu ^ (i << 3));
            out.push_back(buf);
        }
        return;
    }
    if (info == "handlers") {
        out.push_back("Physical handlers: (PhysHandlers=2 cpu=0)");
        out.push_back("      From             - To (incl)        Handler name");
        // The ranges are 0x1000 bytes each and adjoin, with an inclusive end: row 1 is a1000 to
        // a1fff. Every third row, from row 0, is ROM.
        for (unsigned i = 0; i < 120; ++i) {
            snprintf(buf, sizeof(buf), "%016llx - %016llx  %s #%u  pvUserR3=%016llx", 0xa0000ull + i * 0x1000ull,
                     0xa0fffull + i * 0x1000ull, i % 3 ? "MMIO" : "ROM", i, 0x00007f6e34000000ull + i * 0x40ull);
            out.push_back(buf);
        }
        return;
    }
    if (info == "timers" || info == "activetimers") {
        out.push_back("Timers (pVM=00007f6e38000000)");
        out.push_back("pTimerR3         offNext  offPrev  offSched Clock Time             Expire           HzHint "
                      "State                     Description");
        // Expire starts above Time and grows faster per row (1009 against 977), so each timer
        // expires after its Time value. The %-25s pads the state so that descriptions line up.
        for (unsigned i = 0; i < 60; ++i) {
            snprintf(buf, sizeof(buf), "00007f6e3a%06x %08x %08x %08x Virt %016llx %016llx %6u %-25s %s", i * 0x40u,
                     i * 0x40u + 0x40u, i * 0x40u, 0u, 0x000000a7c36a1e00ull + i * 977ull,
                     0x000000a7c3b0f000ull + i * 1009ull, i % 5 == 0 ? 1000u : 0u, "ACTIVE", i % 2 ? "APIC Timer" : "TSC");
            out.push_back(buf);
        }
        return;
    }
    if (info == "mode") {
        out.push_back("PGM: CR3=0000000003a0a000 GstMode=AMD64, NX ShwMode=EPT HostMode=AMD64 NX");
        return;
    }
    // Generic body: for "apic", i = 3 prints "apic: reg03=00004000 fFlags=0x3 cRefs=3". The %#x
    // form writes a zero as plain "0", without 0x.
    for (unsigned i = 0; i < 8; ++i) {
        snprintf(buf, sizeof(buf), "%s: reg%02u=%08x fFlags=%#x cRefs=%u", info.c_str(), i, 0x1000u * (i + 1), i & 3, i);
        out.push_back(buf);
    }
}

}  // namespace

// Each section is a "!!" line, a heading in braces, another "!!" line and the body from info_body.
// The order of the sections is the order of the two lists.
LINES guru_block(const std::string& code_name) {
    // Pairs of info name and argument. The argument shows only in the heading; info_body receives
    // the name alone.
    static const char* const FIRST_INFOS[][2] = {
        {"mappings", nullptr},        {"hma", nullptr},           {"cpumguest", "verbose"},
        {"cpumguesthwvirt", "verbose"}, {"cpumguestinstr", "verbose"}, {"cpumhyper", "verbose"},
        {"cpumhost", "verbose"},       {"mode", "all"},            {"cpuid", "verbose"},
        {"handlers", "phys virt hyper stats"}, {"timers", nullptr}, {"activetimers", nullptr},
    };
    static const char* const OTHER_INFOS[] = {"apic", "apiclvt", "apictimer", "cfgm", "dbgf", "e1000", "em", "gim",
                                              "hm", "ioapic", "ioport", "irq", "mmio", "pci", "pgmpool", "pic",
                                              "pit", "rtc", "tm", "tmcpu", "vmmdev"};
    // The parentheses matter: with braces, 70 would be taken as a character code and the string
    // would be just two characters long.
    const std::string bang(70, '!');
    LINES out = {bang, "!!", "!!         VCPU0: Guru Meditation " + std::to_string(status_number(code_name)) + " (" +
                                  code_name + ")", "!!"};
    for (const auto& info : FIRST_INFOS) {
        out.push_back("!!");
        // The null check is required, since building a string from a null pointer is undefined.
        out.push_back(std::string("!! {") + info[0] + ", " + (info[1] ? info[1] : "<NULL>") + "}");
        out.push_back("!!");
        info_body(info[0], out);
    }
    for (const char* info : OTHER_INFOS) {
        out.push_back("!!");
        out.push_back(std::string("!! {") + info + "}");
        out.push_back("!!");
        info_body(info, out);
    }
    // The closing bar is identical to the opening one, so both ends of the block can be found by
    // the same text.
    out.push_back(bang);
    return out;
}

LINES low_memory_before_pause(int memory_mb) {
    char buf[256];
    // 256 pages of 4 KB make one megabyte: 1024 MB gives 262144 pages (0x40000).
    unsigned pages = static_cast<unsigned>(memory_mb) * 256u;
    LINES out;
    out.push_back("PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY cHandyPages=0x0");
    // The counts add up: private plus zero pages equal all pages. For 1024 MB that is 0x20000 +
    // 0x203e0 = 0x403e0. Change the 0x3e0 extra in both places together.
    snprintf(buf, sizeof(buf), "     cAllPages=%#x cPrivatePages=%#x cSharedPages=0x0 cZeroPages=%#x", pages + 0x3e0u,
             pages / 2, pages / 2 + 0x3e0u);
    out.push_back(buf);
    long long avail = static_cast<long long>(sysconf(_SC_AVPHYS_PAGES)) * sysconf(_SC_PAGESIZE) / (1024 * 1024);
    // Capped at 63 so that the line reads as low memory even on a host with plenty free: 40 stays
    // 40, 8000 becomes 63.
    out.push_back("Host RAM: " + std::to_string(avail < 64 ? avail : 63) + "MB available");
    out.push_back("VM: Raising runtime error 'HostMemoryLow' (fFlags=0x2)");
    return out;
}

std::string low_memory_after_pause() {
    return "Console: VM runtime error: fatal=false, errorID=HostMemoryLow message=\"Unable to allocate and lock "
           "memory. The virtual machine will be paused. Please close applications to free up memory or close the VM\"";
}

std::string run_time_text(long long nanoseconds) {
    // A negative time is shown as "0", which also keeps a minus sign out of the digit grouping.
    std::string digits = std::to_string(nanoseconds < 0 ? 0 : nanoseconds);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // Groups are counted from the right: the 8 digits of 12791204 get a blank before positions
        // 2 and 5. Testing i first prevents a leading blank when the length is a multiple of
        // three, as in "123 456".
        if (i && (digits.size() - i) % 3 == 0) out += ' ';
        out += digits[i];
    }
    return out;
}

LINES additions_report(bool guest_64_bit) {
    // The additions are reported with the same version as VirtualBox itself.
    const VERSION& v = version();
    return {std::string("VMMDev: Guest Additions information report: Interface = 0x00010004 osType = ") +
                (guest_64_bit ? "0x00053100 (Linux >= 2.6, 64-bit)" : "0x00053000 (Linux >= 2.6, 32-bit)"),
            "VMMDev: Guest Additions information report: Version " + version_words() + " '" + v.text + "'"};
}

long long guest_pid_number(int host_pid) {
    // A pid inside the guest: beyond the host's pid_max, so that a tool that takes
    // it for a host process (as a careless reader of every "Process ID:" would)
    // can never reach one.
    std::string text;
    // The fallback, 4194304, is the highest pid_max that 64-bit Linux accepts, so the result stays
    // out of reach even when the setting can't be read.
    long long pid_max = read_file("/proc/sys/kernel/pid_max", text) ? atoll(text.c_str()) : 4194304;
    // Linux assigns pids below pid_max, so any positive pid added to it lands outside the range.
    // With a pid_max of 32768, host pid 1234 becomes 34002; different host pids stay different.
    return pid_max + host_pid;
}

// Despite its name, the argument must be a host pid: it goes through guest_pid_number below, and a
// number already converted would be raised a second time.
LINES vboxservice_header(int guest_pid) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    // The stamp is in UTC, whatever the host's time zone.
    gmtime_r(&ts.tv_sec, &tm);
    char stamp[96];
    // Nanoseconds are cut to microseconds and padded to six digits, as in "09:05:07.001234 main
    // ".
    snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d.%06ld main     ", tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
    const VERSION& v = version();
    // The clock is read once for the stamp, so all the lines carry the same prefix.
    std::string p = stamp;
    return {p + "VBoxService " + version_words() + " (verbosity: 0) linux.amd64 (" + additions_build_stamp() +
                ") release log",
            p + "Log opened " + iso_time(now_seconds()),
            p + "OS Product: Linux",
            p + "OS Release: " + uname_part(true),
            p + "OS Version: " + uname_part(false),
            p + "Executable: /opt/VBoxGuestAdditions-" + v.text + "/sbin/VBoxService",
            p + "Process ID: " + std::to_string(guest_pid_number(guest_pid)),
            p + "Package type: LINUX_64BITS_GENERIC",
            p + version_words() + " started. Verbose level = 0"};
}

}  // namespace vboxsim
