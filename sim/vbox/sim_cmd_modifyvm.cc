// modifyvm: the machine's settings. Every option is checked before any is applied,
// so a bad option leaves the machine unchanged.
#include "sim/vbox/sim_commands.h"

#include <stdio.h>

#include <set>

#include "sim/vbox/sim_args.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"

namespace vboxsim {

namespace {

enum VALUE_KIND { ANY, ON_OFF, NUMBER, CHOICE };

struct OPTION_RULE {
    const char* name;
    VALUE_KIND kind;
    const char* choices;   // for CHOICE: "|a|b|c|"
};

const OPTION_RULE RULES[] = {
    {"memory", NUMBER, nullptr},      {"cpus", NUMBER, nullptr},        {"vram", NUMBER, nullptr},
    {"acpi", ON_OFF, nullptr},        {"ioapic", ON_OFF, nullptr},      {"hwvirtex", ON_OFF, nullptr},
    {"pae", ON_OFF, nullptr},         {"longmode", ON_OFF, nullptr},    {"nestedpaging", ON_OFF, nullptr},
    {"largepages", ON_OFF, nullptr},  {"vtxvpid", ON_OFF, nullptr},     {"vtxux", ON_OFF, nullptr},
    {"hpet", ON_OFF, nullptr},        {"x2apic", ON_OFF, nullptr},      {"apic", ON_OFF, nullptr},
    {"rtcuseutc", ON_OFF, nullptr},   {"pagefusion", ON_OFF, nullptr},  {"accelerate3d", ON_OFF, nullptr},
    {"usb", ON_OFF, nullptr},         {"usbohci", ON_OFF, nullptr},     {"usbehci", ON_OFF, nullptr},
    {"usbxhci", ON_OFF, nullptr},     {"vrde", ON_OFF, nullptr},        {"vrdemulticon", ON_OFF, nullptr},
    {"vrdereusecon", ON_OFF, nullptr},{"vrdevideochannel", ON_OFF, nullptr},
    {"boot1", CHOICE, "|none|floppy|dvd|disk|net|"},
    {"boot2", CHOICE, "|none|floppy|dvd|disk|net|"},
    {"boot3", CHOICE, "|none|floppy|dvd|disk|net|"},
    {"boot4", CHOICE, "|none|floppy|dvd|disk|net|"},
    {"audio", CHOICE, "|none|null|default|pulse|alsa|oss|"},
    {"audio-driver", CHOICE, "|none|null|default|pulse|alsa|oss|"},
    {"audio-enabled", ON_OFF, nullptr},
    {"clipboard", CHOICE, "|disabled|hosttoguest|guesttohost|bidirectional|"},
    {"clipboard-mode", CHOICE, "|disabled|hosttoguest|guesttohost|bidirectional|"},
    {"draganddrop", CHOICE, "|disabled|hosttoguest|guesttohost|bidirectional|"},
    {"drag-and-drop", CHOICE, "|disabled|hosttoguest|guesttohost|bidirectional|"},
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
    {"uartmode1", ANY, nullptr},      {"uartmode2", ANY, nullptr},
};

const char* const NIC_KINDS = "|none|null|nat|natnetwork|bridged|intnet|hostonly|generic|";

bool in_choices(const char* choices, const std::string& value) {
    return std::string(choices).find("|" + to_lower(value) + "|") != std::string::npos;
}

// Options with an adapter number 1..8: nic1, cableconnected1, natpf1, ...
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

// Checks one port-forward rule "name,proto,hostip,hostport,guestip,guestport".
std::string check_rule(const std::string& rule, std::vector<std::string>& fields) {
    fields.clear();
    size_t start = 0;
    while (true) {
        size_t c = rule.find(',', start);
        fields.push_back(rule.substr(start, c == std::string::npos ? std::string::npos : c - start));
        if (c == std::string::npos) break;
        start = c + 1;
    }
    if (fields.size() != 6) return "Invalid NAT rule '" + rule + "'";
    if (fields[1] != "tcp" && fields[1] != "udp") return "Invalid NAT rule protocol '" + fields[1] + "'";
    long long hp = 0, gp = 0;
    if (!parse_int(fields[3], hp) || hp < 1 || hp > 65535 || !parse_int(fields[5], gp) || gp < 1 || gp > 65535)
        return "Invalid port in NAT rule '" + rule + "'";
    return "";
}

}  // namespace

std::string apply_natpf(MACHINE& m, const std::string& value) {
    if (starts_with(value, "delete ") || value == "delete") {
        std::string rule_name = value.size() > 7 ? value.substr(7) : "";
        for (size_t i = 0; i < m.natpf1.size(); ++i) {
            if (m.natpf1[i].substr(0, m.natpf1[i].find(',')) == rule_name) {
                m.natpf1.erase(m.natpf1.begin() + static_cast<long>(i));
                return "";
            }
        }
        return "A NAT rule of this name does not exist";
    }
    std::vector<std::string> f;
    std::string err = check_rule(value, f);
    if (!err.empty()) return err;
    if (f[0].empty()) f[0] = f[1] + "_" + f[3] + "_" + f[5];   // VirtualBox names an unnamed rule
    for (const auto& r : m.natpf1) {
        std::vector<std::string> o;
        check_rule(r, o);
        if (o[0] == f[0]) return "A NAT rule of this name already exists";
        if (o[1] == f[1] && o[2] == f[2] && o[3] == f[3]) return "A NAT rule for this host port and this host IP already exists";
    }
    m.natpf1.push_back(f[0] + "," + f[1] + "," + f[2] + "," + f[3] + "," + f[4] + "," + f[5]);
    return "";
}

namespace {

// Applies one option to the machine copy; returns an error message or "".
std::string apply_option(MACHINE& m, const std::string& name, const std::string& value) {
    if (name == "description") {
        m.description = value;
        return "";
    }
    if (name == "ostype") {
        if (value.empty()) return "Invalid guest OS type ''";
        m.ostype = value;
        return "";
    }
    if (name == "vrdeproperty") {
        size_t eq = value.find('=');
        if (eq == std::string::npos) return "Invalid --vrdeproperty argument '" + value + "'";
        m.settings["vrdeproperty[" + value.substr(0, eq) + "]"] = value.substr(eq + 1);
        return "";
    }
    std::string base;
    int n = 0;
    if (split_adapter_option(name, base, n)) {
        if (base == "natpf") return apply_natpf(m, value);
        if (base == "nic" && !in_choices(NIC_KINDS, value)) return "Invalid type '" + value + "' specfied for NIC " + std::to_string(n);
        if ((base == "cableconnected" || base == "natdnsproxy" || base == "natdnshostresolver") && value != "on" &&
            value != "off")
            return "Invalid --" + name + " argument '" + value + "'";
        long long v = 0;
        if (base == "nicspeed" && (!parse_int(value, v) || v < 0)) return "Invalid --" + name + " argument '" + value + "'";
        if (base == "nicbandwidthgroup" && value != "none") {
            bool found = false;
            for (const auto& g : m.bandwidth_groups) found = found || g.name == value;
            if (!found) return "Bandwidth group '" + value + "' does not exist";
        }
        m.settings[name] = value;
        return "";
    }
    for (const auto& r : RULES) {
        if (name != r.name) continue;
        long long v = 0;
        if (r.kind == ON_OFF && value != "on" && value != "off") return "Invalid --" + name + " argument '" + value + "'";
        if (r.kind == NUMBER && (!parse_int(value, v) || v < 0)) return "Invalid --" + name + " argument '" + value + "'";
        if (r.kind == CHOICE && !in_choices(r.choices, value)) return "Invalid --" + name + " argument '" + value + "'";
        if (name == "cpus" && (v < 1 || v > 64)) return "Invalid number of CPUs " + value;
        if (name == "memory" && v < 4) return "Invalid RAM size " + value;
        if (name == "cpuexecutioncap") {
            if (v < 1 || v > 100) return "Invalid CPU execution cap " + value;
            m.cpu_cap = static_cast<int>(v);
            return "";
        }
        m.settings[name] = value;
        return "";
    }
    return "Unknown option: --" + name;
}

}  // namespace

int check_mutable(const MACHINE& m) {
    std::string s = effective_state(m);
    if (is_live_state(s)) return locked_error(m.name);
    if (s == "saved") {
        return vbox_error("The machine is not mutable or in saved state (state is Saved)", VBOX_E_INVALID_VM_STATE,
                          "SessionMachine", "IMachine");
    }
    return 0;
}

int cmd_modifyvm(const ARGS& a) {
    if (a.empty()) return syntax_error("modifyvm: expects a machine name or UUID");
    std::vector<std::pair<std::string, std::string>> opts;
    for (size_t i = 1; i < a.size(); ++i) {
        if (!starts_with(a[i], "--")) return syntax_error("Invalid parameter '" + a[i] + "'");
        std::string name = a[i].substr(2);
        std::string value;
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        } else {
            if (i + 1 >= a.size()) return syntax_error("Missing value for option --" + name);
            value = a[++i];
        }
        opts.emplace_back(name, value);
    }
    if (opts.empty()) return syntax_error("modifyvm: no option given");
    STATE_LOCK lock;
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE* m = st.find_machine(a[0]);
    if (!m) return machine_not_found(a[0]);
    MACHINE copy = *m;
    for (const auto& o : opts) {
        std::string err = apply_option(copy, o.first, o.second);
        if (err.empty()) continue;
        if (starts_with(err, "Unknown option")) return syntax_error(err);
        return vbox_error(err, NS_ERROR_INVALID_ARG, "MachineWrap", "IMachine");
    }
    if (int rc = check_mutable(*m)) return rc;
    *m = copy;
    if (!save_state(st)) return state_error();
    save_settings_file(*m);
    return EXIT_OK;
}

}  // namespace vboxsim
