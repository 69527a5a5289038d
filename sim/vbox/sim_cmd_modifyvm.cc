// SPDX-License-Identifier: Apache-2.0
// modifyvm: the machine's settings. As in VirtualBox the machine is looked up and
// its session locked for writing before any option is read, so on a running VM
// every modifyvm fails on the lock; then the options are applied one by one, the
// first failing one stops the command, and the settings are saved only when all
// succeeded.
#include "sim/vbox/sim_commands.h"

#include <stdio.h>

#include <set>

#include "sim/vbox/sim_faults.h"
#include "sim/vbox/sim_host_refusals.h"
#include "sim/vbox/sim_ostypes.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_session.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"
#include "sim/vbox/sim_version.h"

namespace vboxsim {

namespace {

// An argument list becomes name and value pairs in read_options, and apply_option then checks and
// stores each pair in a copy of the machine. setting_name first maps the various spellings to one
// stored name, after which adapter options, a few special settings and the RULES table each have
// their own path. Helpers do not print refusals themselves but return an OUTCOME, which report
// turns into the matching error text and exit status. cmd_modifyvm holds the state lock and a
// write session around all this and replaces the real machine only at the end. The functions after
// the unnamed namespace can also be used by other commands.
const char* const MODIFYVM_CPP = "VBoxManageModifyVM.cpp";

// ANY takes the text unchecked, ON_OFF only lower-case "on" or "off", NUMBER an integer of zero or
// more, and CHOICE a listed word in any case.
enum VALUE_KIND { ANY, ON_OFF, NUMBER, CHOICE };

struct OPTION_RULE {
    const char* name;
    VALUE_KIND kind;
    const char* choices;   // for CHOICE: "|a|b|c|"
};

// Looked up by the stored name, so a new setting needs a row here, and any other spelling needs an
// entry in ALIASES that leads to it. Numbered adapter options such as nic1 do not belong here,
// because split_adapter_option catches them before this table is searched.
const OPTION_RULE RULES[] = {
    {"memory", NUMBER, nullptr},      {"cpus", NUMBER, nullptr},        {"vram", NUMBER, nullptr},
    {"acpi", ON_OFF, nullptr},        {"ioapic", ON_OFF, nullptr},      {"hwvirtex", ON_OFF, nullptr},
    {"pae", ON_OFF, nullptr},         {"longmode", ON_OFF, nullptr},    {"nestedpaging", ON_OFF, nullptr},
    {"largepages", ON_OFF, nullptr},  {"vtxvpid", ON_OFF, nullptr},     {"vtxux", ON_OFF, nullptr},
    {"hpet", ON_OFF, nullptr},        {"x2apic", ON_OFF, nullptr},      {"apic", ON_OFF, nullptr},
    {"rtcuseutc", ON_OFF, nullptr},   {"pagefusion", ON_OFF, nullptr},  {"accelerate3d", ON_OFF, nullptr},
    {"usb", ON_OFF, nullptr},         {"usbehci", ON_OFF, nullptr},     {"usbxhci", ON_OFF, nullptr},
    {"vrde", ON_OFF, nullptr},        {"vrdemulticon", ON_OFF, nullptr}, {"vrdereusecon", ON_OFF, nullptr},
    {"vrdevideochannel", ON_OFF, nullptr},
    {"boot1", CHOICE, "|none|floppy|dvd|disk|net|"},
    {"boot2", CHOICE, "|none|floppy|dvd|disk|net|"},
    {"boot3", CHOICE, "|none|floppy|dvd|disk|net|"},
    {"boot4", CHOICE, "|none|floppy|dvd|disk|net|"},
    {"audio", CHOICE, "|none|null|default|pulse|alsa|oss|"},
    {"audio-driver", CHOICE, "|none|null|default|pulse|alsa|oss|"},
    {"audio-enabled", ON_OFF, nullptr},
    {"clipboard", CHOICE, "|disabled|hosttoguest|guesttohost|bidirectional|"},
    {"draganddrop", CHOICE, "|disabled|hosttoguest|guesttohost|bidirectional|"},
    {"vrdeauthtype", CHOICE, "|null|external|guest|"},
    {"firmware", CHOICE, "|bios|efi|efi32|efi64|"},
    {"chipset", CHOICE, "|piix3|ich9|"},
    {"graphicscontroller", CHOICE, "|none|vboxvga|vmsvga|vboxsvga|"},
    {"paravirtprovider", CHOICE, "|none|default|legacy|minimal|hyperv|kvm|"},
    {"mouse", ANY, nullptr},          {"keyboard", ANY, nullptr},       {"vrdeport", ANY, nullptr},
    {"vrdeaddress", ANY, nullptr},    {"vrdeextpack", ANY, nullptr},    {"vrdeauthlibrary", ANY, nullptr},
    {"groups", ANY, nullptr},         {"biosbootmenu", ANY, nullptr},   {"cpuexecutioncap", NUMBER, nullptr},
    {"uart1", ANY, nullptr},          {"uart2", ANY, nullptr},          {"uart3", ANY, nullptr},
    {"uart4", ANY, nullptr},          {"lpt1", ANY, nullptr},           {"lpt2", ANY, nullptr},
    {"uartmode1", ANY, nullptr},      {"uartmode2", ANY, nullptr},      {"bioslogodisplaytime", NUMBER, nullptr},
    {"cpuid-set", ANY, nullptr},
};

// Options that take more than one argument ("--uart1 0x3F8 4", "--uartmode1 file
// PATH", "--cpuid-set LEAF EAX EBX ECX EDX"): how many follow the first.
size_t extra_values(const std::string& name, const std::string& first) {
    // The leaf is the first value, so the four registers follow it.
    if (name == "cpuid-set") return 4;
    if (starts_with(name, "uartmode")) {
        // These modes need a path or an address after them. Any other mode stands alone, and so
        // the next argument is read as a new option.
        static const std::set<std::string> with_path = {"server", "client", "tcpserver", "tcpclient", "file"};
        return with_path.count(first) ? 1 : 0;
    }
    // Length 5 means "uart" plus one digit. A port takes an I/O base and an IRQ, while "off" takes
    // nothing more.
    if (starts_with(name, "uart") && name.size() == 5) return first == "off" ? 0 : 1;
    return 0;
}

// The serial port as showvminfo prints it: "0x03f8,4", "file,PATH".
std::string uart_value(const std::string& name, const std::string& value) {
    // Everything but uart1 and its like, or a port that is off, ends in this branch. Only uartmode
    // values change here, so other settings can be passed through safely unchanged.
    if (!starts_with(name, "uart") || name.size() != 5 || value == "off") {
        if (starts_with(name, "uartmode")) {
            // Splits at the first blank only, so a path with blanks survives: "file /tmp/my log"
            // becomes "file,/tmp/my log".
            size_t blank = value.find(' ');
            return blank == std::string::npos ? value : value.substr(0, blank) + "," + value.substr(blank + 1);
        }
        return value;
    }
    size_t blank = value.find(' ');
    // Base 16 accepts the number with or without 0x. "0x3F8 4" gives 0x3f8 here and "0x03f8,4"
    // below.
    unsigned long base = strtoul(value.substr(0, blank).c_str(), nullptr, 16);
    char text[64];
    // The temporary string behind c_str() lives until the end of this statement, which is long
    // enough for snprintf. Output longer than the buffer is cut off.
    snprintf(text, sizeof(text), "0x%04lx,%s", base, blank == std::string::npos ? "" : value.substr(blank + 1).c_str());
    return text;
}

// 7.x spellings with dashes, and deprecated ones, for the names the settings are
// kept under.
const char* const ALIASES[][2] = {
    {"cable-connected", "cableconnected"}, {"nat-dns-proxy", "natdnsproxy"},
    {"nat-dns-host-resolver", "natdnshostresolver"}, {"bridge-adapter", "bridgeadapter"},
    {"nat-pf", "natpf"}, {"nic-speed", "nicspeed"}, {"nic-type", "nictype"},
    {"nic-bandwidth-group", "nicbandwidthgroup"}, {"mac-address", "macaddress"},
    {"x86-hwvirtex", "hwvirtex"}, {"x86-pae", "pae"}, {"x86-long-mode", "longmode"},
    {"x86-vtx-vpid", "vtxvpid"}, {"x86-vtx-ux", "vtxux"}, {"x86-large-pages", "largepages"},
    {"x86-nested-paging", "nestedpaging"}, {"x86-hpet", "hpet"}, {"x86-x2apic", "x2apic"},
    {"nested-paging", "nestedpaging"}, {"large-pages", "largepages"}, {"vtx-vpid", "vtxvpid"}, {"vtx-ux", "vtxux"},
    {"usb-ohci", "usb"}, {"usb-ehci", "usbehci"}, {"usb-xhci", "usbxhci"},
    {"clipboard-mode", "clipboard"}, {"drag-and-drop", "draganddrop"},
    {"vrde-port", "vrdeport"}, {"vrde-address", "vrdeaddress"}, {"vrde-auth-type", "vrdeauthtype"},
    {"vrde-auth-library", "vrdeauthlibrary"}, {"vrde-extpack", "vrdeextpack"}, {"vrde-property", "vrdeproperty"},
    {"vrde-multi-con", "vrdemulticon"}, {"vrde-reuse-con", "vrdereusecon"},
    {"vrde-video-channel", "vrdevideochannel"}, {"cpu-execution-cap", "cpuexecutioncap"},
    {"graphics-controller", "graphicscontroller"}, {"paravirt-provider", "paravirtprovider"},
    {"os-type", "ostype"}, {"rtc-use-utc", "rtcuseutc"}, {"page-fusion", "pagefusion"},
};

// The bars at both ends matter as much as those between: in_choices looks for "|value|", so the
// first and last words would not be found without them.
const char* const NIC_KINDS = "|none|null|nat|natnetwork|bridged|hostif|intnet|hostonly|generic|";

bool in_choices(const char* choices, const std::string& value) {
    // The added bars stop "na" from matching inside "nat". Case is ignored, so callers that store
    // the value lower it themselves.
    return std::string(choices).find("|" + to_lower(value) + "|") != std::string::npos;
}

// The name the setting is kept under, and the adapter number of adapter options.
std::string setting_name(const std::string& option) {
    std::string name = option;
    std::string digit;
    // The adapter digit is set aside because ALIASES holds names without one: "nat-pf1" is looked
    // up as "nat-pf" and comes back as "natpf1". Digits 9 and 0 are not split off. Names like
    // boot1 pass through here too and get their digit back.
    if (!name.empty() && name.back() >= '1' && name.back() <= '8') {
        digit = name.substr(name.size() - 1);
        name.pop_back();
    }
    for (const auto& al : ALIASES) {
        if (name == al[0]) {
            name = al[1];
            break;
        }
    }
    // Maps the old prefix by rule instead of by table, so "vrdpport" becomes "vrdeport".
    if (starts_with(name, "vrdp")) name = "vrde" + name.substr(4);
    return name + digit;
}

// Expects a name from setting_name, since only the stored spellings are in the set. "nictype2"
// gives base "nictype" and n 2. The outputs are also written when the result is false, as for
// "boot1", so callers may use them only on true.
bool split_adapter_option(const std::string& name, std::string& base, int& n) {
    if (name.empty() || name.back() < '1' || name.back() > '8') return false;
    base = name.substr(0, name.size() - 1);
    n = name.back() - '0';
    static const std::set<std::string> adapter_options = {
        "nic", "nictype", "cableconnected", "bridgeadapter", "natdnsproxy", "natdnshostresolver", "natpf",
        "nicspeed", "macaddress", "intnet", "hostonlyadapter", "natnet", "nicpromisc", "nicbandwidthgroup",
        "nicbootprio", "nattftpprefix", "natsettings", "nictrace", "nicgenericdrv"};
    return adapter_options.count(base) > 0;
}

// The outcome of one option: applied, or the way VBoxManage refuses it.
struct OUTCOME {
    // OK is the default, so a plain OUTCOME() means the option was applied.
    enum { OK, SYNTAX, ARGUMENT, MESSAGE, COM } kind = OK;
    std::string text;
    int status = EXIT_FAILURE_RC;
    // This and the fields below are used only for the COM kind, where they fill the error's
    // details and its context line.
    unsigned code = 0;
    const char* component = "MachineWrap";
    const char* interface_name = "IMachine";
    const char* call = "";
    int line = 1024;   // of the Context line (illustrative where no real one is on record)
};

// decltype is needed because the enum inside OUTCOME has no name of its own.
OUTCOME refused(decltype(OUTCOME::kind) kind, const std::string& text, int status = EXIT_FAILURE_RC) {
    OUTCOME o;
    o.kind = kind;
    o.text = text;
    o.status = status;
    return o;
}

OUTCOME com_refusal(const std::string& text, unsigned code, const char* component, const char* interface_name,
                    const char* call) {
    // The line keeps its default here. Callers that know a better one set it on the returned
    // object.
    OUTCOME o = refused(OUTCOME::COM, text);
    o.code = code;
    o.component = component;
    o.interface_name = interface_name;
    o.call = call;
    return o;
}

// A value that the option's type does not accept (RTGetOpt's own check).
OUTCOME bad_format(const std::string& option) {
    // Takes the option without its dashes.
    return refused(OUTCOME::SYNTAX, "--" + option + ": Invalid argument format");
}

OUTCOME apply_nat_rule(MACHINE& m, int n, const std::string& value) {
    // Deletion is handled first because a delete request has no rule fields to count.
    if (starts_with(value, "delete")) {
        std::string err = apply_natpf(m, value);
        if (err.empty()) return OUTCOME();
        return com_refusal(err, E_INVALIDARG, "NATEngineWrap", "INATEngine", "RemoveRedirect(Bstr(pszName).raw())");
    }
    std::vector<std::string> f = split_commas(value);
    // The field count and protocol are checked here although apply_natpf checks them too, since
    // each has its own message and kind of refusal. What gets past them, such as a seventh field,
    // a bad port or a duplicate name, comes back from apply_natpf as text and is reported as a COM
    // error.
    if (f.size() < 6) return refused(OUTCOME::SYNTAX, "Missing or invalid argument to '--nat-pf'", EXIT_SYNTAX);
    if (f[1] != "tcp" && f[1] != "udp")
        return refused(OUTCOME::MESSAGE, "Invalid proto '" + f[1] + "' specfied for NIC " + std::to_string(n));
    std::string err = apply_natpf(m, value);
    if (err.empty()) return OUTCOME();
    return com_refusal(err, E_INVALIDARG, "NATEngineWrap", "INATEngine",
                       "AddRedirect(Bstr(strName).raw(), proto, Bstr(strHostIp).raw(), RTStrToUInt16(strHostPort), "
                       "Bstr(strGuestIp).raw(), RTStrToUInt16(strGuestPort))");
}

// A saved VM keeps its network attachment, cable, bandwidth group, forwarding
// rules, remote desktop settings and description changeable; the rest (memory,
// CPUs, OS type, adapter speed, ...) needs a machine that is not saved.
int saved_refusal(const MACHINE& m, const std::string& setting) {
    // Zero means the change is allowed, anything else is the exit status to use.
    if (effective_state(m) != "saved") return 0;
    // Trailing adapter digits are dropped before the lookup: "nic2" becomes "nic" and is allowed,
    // while "nicspeed1" becomes "nicspeed" and is refused.
    std::string base = setting;
    while (!base.empty() && base.back() >= '1' && base.back() <= '8') base.pop_back();
    static const std::set<std::string> allowed = {"nic", "cableconnected", "nicbandwidthgroup", "natpf", "description",
                                                  "bridgeadapter", "intnet", "hostonlyadapter", "natnet"};
    if (allowed.count(base) || starts_with(base, "vrde")) return 0;
    return EXIT_FAILURE_RC;
}

// Text for the context line of the refusal. Settings without their own entry share a general one.
const char* saved_refusal_call(const std::string& setting) {
    if (setting == "memory") return "COMSETTER(MemorySize)(ValueUnion.u32)";
    if (setting == "cpus") return "COMSETTER(CPUCount)(ValueUnion.u32)";
    if (setting == "ostype") return "COMSETTER(OSTypeId)(Bstr(ValueUnion.psz).raw())";
    return "COMSETTER(Setting)(value)";
}

// The simulated host has one interface, eth0, and the no_bridgedifs fault hides it.
bool host_interface_known(const std::string& name) { return name == "eth0" && !faults().no_bridgedifs; }

OUTCOME apply_adapter_option(MACHINE& m, const std::string& name, const std::string& base, int n,
                             const std::string& value) {
    // Forwarding rules go to their own list, not to m.settings, so they must leave before the
    // store at the end.
    if (base == "natpf") return apply_nat_rule(m, n, value);
    if (base == "nic") {
        if (!in_choices(NIC_KINDS, value))
            return refused(OUTCOME::MESSAGE, "Invalid type '" + value + "' specfied for NIC " + std::to_string(n));
        // hostif is an older word for bridged, and only the latter is stored. Lower case keeps
        // later comparisons simple.
        m.settings[name] = to_lower(value) == "hostif" ? "bridged" : to_lower(value);
        return OUTCOME();
    }
    if ((base == "cableconnected" || base == "natdnsproxy" || base == "natdnshostresolver") && value != "on" &&
        value != "off")
        return bad_format(name);
    long long v = 0;
    if (base == "nicspeed" && (!parse_int(value, v) || v < 0)) return bad_format(name);
    // "none" needs no lookup, as it removes the adapter from its group. Any other name must match
    // an existing group exactly.
    if (base == "nicbandwidthgroup" && value != "none") {
        bool found = false;
        for (const auto& g : m.bandwidth_groups) found = found || g.name == value;
        if (!found)
            return com_refusal("Could not find a bandwidth group named '" + value + "'", VBOX_E_OBJECT_NOT_FOUND,
                               "BandwidthControlWrap", "IBandwidthControl",
                               "GetBandwidthGroup(bstr.raw(), bwGroup.asOutParam())");
    }
    // An unknown interface causes only a warning. The value is still stored and the command can
    // succeed.
    if (base == "bridgeadapter" && value != "none" && !host_interface_known(value))
        warning_lines("Interface ('" + value + "') does not exist");
    m.settings[name] = value;
    return OUTCOME();
}

// Applies one option to the machine copy.
OUTCOME apply_option(MACHINE& m, const std::string& option, const std::string& value) {
    // The warnings test the option as typed, because setting_name below replaces the vrdp prefix.
    if (option == "audio") fputs("Warning: --audio is deprecated and will be removed soon. Use --audio-driver instead!\n", stderr);
    if (starts_with(option, "vrdp")) {
        std::string rest = option.substr(4);
        fprintf(stderr, "Warning: '--vrdp%s' is deprecated. Use '--vrde%s'.\n", rest.c_str(), rest.c_str());
    }
    std::string name = setting_name(option);
    // Asked before the value is looked at, so a saved machine refuses a fixed setting even when
    // the value is also wrong.
    if (int rc = saved_refusal(m, name)) {
        OUTCOME o = com_refusal("The machine is not mutable (state is Saved)", VBOX_E_INVALID_VM_STATE,
                                "SessionMachine", "IMachine", saved_refusal_call(name));
        o.status = rc;
        return o;
    }
    if (name == "description") {
        m.description = value;
        return OUTCOME();
    }
    if (name == "ostype") {
        std::string id = canonical_ostype(value);
        // 6.1 and 7.0 keep an id they do not know as given (a real 7.0.14 did).
        if (id.empty() && version_at_least(6, 1, 0) && !version_at_least(7, 1, 0)) id = value;
        // Reached with an empty id only on versions before 6.1 or from 7.1 on.
        if (id.empty())
            return com_refusal("Guest OS type '" + value + "' is invalid", E_INVALIDARG, "MachineWrap", "IMachine",
                               "COMSETTER(OSTypeId)(Bstr(ValueUnion.psz).raw())");
        m.ostype = id;
        return OUTCOME();
    }
    if (name == "vrdeproperty") {
        // Cut at the first equals sign: "TCP/Ports=3389" is stored as vrdeproperty[TCP/Ports] with
        // value 3389. Later equals signs stay in the value, which may be empty.
        size_t eq = value.find('=');
        if (eq == std::string::npos) return refused(OUTCOME::MESSAGE, "Invalid --vrde-property argument '" + value + "'");
        m.settings["vrdeproperty[" + value.substr(0, eq) + "]"] = value.substr(eq + 1);
        return OUTCOME();
    }
    std::string base;
    int n = 0;
    // Must come before the table, which has no rows for adapter options and would let them end as
    // unknown.
    if (split_adapter_option(name, base, n)) return apply_adapter_option(m, name, base, n, value);
    for (const auto& r : RULES) {
        if (name != r.name) continue;
        long long v = 0;
        // Boot devices have their own wording and exit status, so this test has to stand before
        // the general CHOICE test below, which would otherwise catch the same values.
        if (name.compare(0, 4, "boot") == 0 && r.kind == CHOICE && !in_choices(r.choices, value))
            return refused(OUTCOME::ARGUMENT, "Invalid boot device '" + value + "'", EXIT_SYNTAX);
        if (r.kind == ON_OFF && value != "on" && value != "off") return bad_format(option);
        // Fills v for the range checks below. For other kinds v stays 0, which does no harm
        // because those checks are tied to NUMBER settings by name.
        if (r.kind == NUMBER && (!parse_int(value, v) || v < 0)) return bad_format(option);
        if (r.kind == CHOICE && !in_choices(r.choices, value))
            return refused(OUTCOME::MESSAGE, "Invalid --" + option + " argument '" + value + "'");
        // Both ends are allowed: 1 and 64 pass, 0 and 65 are refused.
        if (name == "cpus" && (v < 1 || v > 64)) {
            OUTCOME o = com_refusal("Invalid virtual CPU count: " + value + " (must be in range [1, 64])",
                                    E_INVALIDARG, "SessionMachine", "IMachine", "COMSETTER(CPUCount)(ValueUnion.u32)");
            o.line = 950;
            return o;
        }
        // The limits are in megabytes and both included, so 4 passes and 3 does not.
        if (name == "memory" && (v < 4 || v > 2097152)) {
            OUTCOME o = com_refusal("Invalid RAM size: " + value + " MB (must be in range [4, 2097152] MB)",
                                    E_INVALIDARG, "SessionMachine", "IMachine",
                                    "COMSETTER(MemorySize)(ValueUnion.u32)");
            o.line = 728;
            return o;
        }
        if (name == "cpuexecutioncap") {
            if (v < 1 || v > 100)
                return com_refusal("Invalid CPU execution cap value: " + value + " (must be in range [1, 100])",
                                   E_INVALIDARG, "MachineWrap", "IMachine",
                                   "COMSETTER(CPUExecutionCap)(ValueUnion.u32)");
            // The cap has its own field in MACHINE, so it returns here instead of being stored in
            // settings. The range check above keeps the cast to int from losing anything.
            m.cpu_cap = static_cast<int>(v);
            return OUTCOME();
        }
        // Choices are stored in lower case, whatever was typed. Other values go through
        // uart_value, which rewrites only serial port settings.
        m.settings[name] = r.kind == CHOICE ? to_lower(value) : uart_value(name, value);
        return OUTCOME();
    }
    // Neither a special case, an adapter option nor a table row matched. The message must begin
    // with "Unknown option", as report looks at that text to choose the error layout.
    return refused(OUTCOME::SYNTAX, "Unknown option: --" + option);
}

int report(const OUTCOME& o) {
    switch (o.kind) {
        case OUTCOME::SYNTAX:
            // RTGetOpt's own refusal: the usage follows the message without a blank line.
            if (starts_with(o.text, "Unknown option")) return getopt_error("modifyvm", o.text, o.status);
            return syntax_error("modifyvm", o.text, o.status);
        case OUTCOME::ARGUMENT: return argument_error(o.text, o.status);
        case OUTCOME::MESSAGE: return argument_error(o.text, o.status);
        case OUTCOME::COM: {
            // Built on the stack from the outcome's own fields, and needed only while com_error
            // runs.
            CONTEXT context = {o.call, MODIFYVM_CPP, o.line};
            return com_error(o.text, o.code, o.component, o.interface_name, &context);
        }
        case OUTCOME::OK: break;
    }
    return EXIT_OK;
}

bool known_option(const std::string& option) {
    // Follows the same steps as apply_option without changing a machine. A setting added there as
    // a special case must be added here as well, or leaving out its value would be reported as an
    // unknown option.
    std::string name = setting_name(option), base;
    int n = 0;
    if (name == "description" || name == "ostype" || name == "vrdeproperty" || name == "name") return true;
    if (split_adapter_option(name, base, n)) return true;
    for (const auto& r : RULES)
        if (name == r.name) return true;
    return false;
}

// "--opt value" and "--opt=value" pairs; a missing value is reported as RTGetOpt does.
bool read_options(const ARGS& a, std::vector<std::pair<std::string, std::string>>& opts, OUTCOME& error) {
    // Starts at 1 because a[0] is the machine's name or UUID.
    for (size_t i = 1; i < a.size(); ++i) {
        // A bare "--" is refused like any stray argument.
        if (!starts_with(a[i], "--") || a[i].size() == 2) {
            error = refused(OUTCOME::SYNTAX, "Invalid parameter '" + a[i] + "'");
            return false;
        }
        std::string name = a[i].substr(2);
        std::string value;
        // Only the first equals sign separates, so "--vrde-property=TCP/Ports=3389" keeps
        // "TCP/Ports=3389" as its value.
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        } else {
            if (i + 1 >= a.size()) {
                // RTGetOpt knows no such option before it looks for a value.
                error = refused(OUTCOME::SYNTAX, (known_option(name) ? "Missing the 1st value for option --"
                                                                      : "Unknown option: --") + name);
                return false;
            }
            value = a[++i];
        }
        // Asked with the stored name, so other spellings take the same number of arguments. The
        // first value must already be known, as it decides how many follow.
        size_t more = extra_values(setting_name(name), value);
        for (size_t k = 0; k < more; ++k) {
            if (i + 1 >= a.size()) {
                error = refused(OUTCOME::SYNTAX, "Missing the " + std::to_string(k + 2) + "nd value for option --" + name);
                return false;
            }
            // Joined with blanks into one string, which uart_value later splits at the first
            // blank.
            value += " " + a[++i];
        }
        // "--natpf1 delete NAME": the rule's name is the next argument.
        if (value == "delete" && (starts_with(name, "natpf") || starts_with(name, "nat-pf"))) {
            if (i + 1 >= a.size()) {
                error = refused(OUTCOME::SYNTAX, "Not enough parameters", EXIT_SYNTAX);
                return false;
            }
            value += " " + a[++i];
        }
        // The name is kept as typed, so that warnings and messages can show it. The order is kept
        // too, and for a plain setting given twice the later value wins.
        opts.emplace_back(name, value);
    }
    return true;
}

}  // namespace

// Returns an empty string on success and otherwise the error text, leaving the reporting to the
// caller. The rule list changes only on success.
std::string apply_natpf(MACHINE& m, const std::string& value) {
    if (starts_with(value, "delete ") || value == "delete") {
        // 7 is the length of "delete " with its blank. A bare "delete" gives an empty name instead
        // of reading past the end.
        std::string rule_name = value.size() > 7 ? value.substr(7) : "";
        for (size_t i = 0; i < m.natpf1.size(); ++i) {
            if (m.natpf1[i].substr(0, m.natpf1[i].find(',')) == rule_name) {
                m.natpf1.erase(m.natpf1.begin() + static_cast<long>(i));
                return "";
            }
        }
        return "A NAT rule of this name does not exist";
    }
    std::vector<std::string> f = split_commas(value);
    if (f.size() != 6) return "Invalid NAT rule '" + value + "'";
    if (f[1] != "tcp" && f[1] != "udp") return "Invalid NAT rule protocol '" + f[1] + "'";
    long long hp = 0, gp = 0;
    // Both ports must lie between 1 and 65535, so a port of 0 or an empty one is refused.
    if (!parse_int(f[3], hp) || hp < 1 || hp > 65535 || !parse_int(f[5], gp) || gp < 1 || gp > 65535)
        return "Invalid port in NAT rule '" + value + "'";
    // For tcp, host port 2222 and guest port 22 the name is tcp_2222_22. It is set before the loop
    // so that a generated name is also checked against the existing ones.
    if (f[0].empty()) f[0] = f[1] + "_" + f[3] + "_" + f[5];   // VirtualBox names an unnamed rule
    for (const auto& r : m.natpf1) {
        std::vector<std::string> o = split_commas(r);
        if (o.size() != 6) continue;
        if (o[0] == f[0]) return "A NAT rule of this name already exists";
        // Protocol, host address and host port together must be unique. The same port may be used
        // once for tcp and once for udp.
        if (o[1] == f[1] && o[2] == f[2] && o[3] == f[3])
            return "A NAT rule for this host port and this host IP already exists";
    }
    m.natpf1.push_back(f[0] + "," + f[1] + "," + f[2] + "," + f[3] + "," + f[4] + "," + f[5]);
    return "";
}

// Returns 0 when the machine may be changed. Otherwise the error is already reported and the
// caller only passes the result on.
int check_mutable(const MACHINE& m) {
    if (effective_state(m) == "saved") {
        return com_error("The machine is not mutable (state is Saved)", VBOX_E_INVALID_VM_STATE,
                         "SessionMachine", "IMachine", nullptr);
    }
    return 0;
}

// Same test as check_mutable, with the wording for operations that a running machine also accepts.
int check_mutable_or_running(const MACHINE& m) {
    if (effective_state(m) == "saved") {
        return com_error("The machine is not mutable or running (state is Saved)", VBOX_E_INVALID_VM_STATE,
                         "SessionMachine", "IMachine", nullptr);
    }
    return 0;
}

int cmd_modifyvm(const ARGS& a) {
    // Held from before the load until the function returns, so that reading, changing and saving
    // the state form one step.
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE* m = find_machine_or_fail(st, a[0], MODIFYVM_CPP, 655);
    if (!m) return EXIT_FAILURE_RC;
    SESSION session;
    static const CONTEXT LOCK = {"LockMachine(a->session, LockType_Write)", MODIFYVM_CPP, 661};
    if (session.lock(*m, SESSION_WRITE, LOCK)) return EXIT_FAILURE_RC;
    std::vector<std::pair<std::string, std::string>> opts;
    OUTCOME error;
    // The whole command line is read before the first option is applied, so a missing value at the
    // end is reported ahead of a bad value at the start.
    if (!read_options(a, opts, error)) return report(error);
    // Options work on a copy, so when the third of four fails, the effects of the first two are
    // dropped with it.
    MACHINE copy = *m;
    for (const auto& o : opts) {
        OUTCOME outcome = apply_option(copy, o.first, o.second);
        if (outcome.kind != OUTCOME::OK) return report(outcome);
    }
    *m = copy;
    if (!save_state(st)) return state_error();
    // Written only after the shared state is stored, so the settings file does not run ahead of it
    // when that save fails.
    save_settings_file(*m);
    return EXIT_OK;
}

}  // namespace vboxsim
