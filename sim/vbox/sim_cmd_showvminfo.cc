// showvminfo: a machine's configuration and run state, machine-readable
// (key="value" lines, the VMState line included) or in the human layout.
#include "sim/vbox/sim_commands.h"

#include <stdio.h>

#include <set>

#include "sim/vbox/sim_args.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_state.h"
#include "sim/vbox/sim_text.h"

namespace vboxsim {

namespace {

// Settings shown in this order with their defaults; any other recorded setting
// follows them.
const char* const SHOWN_SETTINGS[][2] = {
    {"memory", "128"},          {"vram", "8"},
    {"cpus", "1"},              {"pae", "on"},
    {"longmode", "on"},         {"hwvirtex", "on"},
    {"nestedpaging", "on"},     {"acpi", "on"},
    {"ioapic", "on"},           {"chipset", "piix3"},
    {"firmware", "BIOS"},       {"boot1", "floppy"},
    {"boot2", "dvd"},           {"boot3", "disk"},
    {"boot4", "none"},          {"nic1", "nat"},
    {"nictype1", "82540EM"},    {"cableconnected1", "on"},
    {"nicspeed1", "0"},         {"natdnsproxy1", "off"},
    {"usb", "off"},             {"uart1", "off"},
    {"uart2", "off"},           {"lpt1", "off"},
    {"lpt2", "off"},            {"audio", "none"},
    {"clipboard", "disabled"},  {"draganddrop", "disabled"},
    {"vrde", "off"},
};

bool numeric_setting(const std::string& key) {
    return key == "memory" || key == "vram" || key == "cpus" || key == "vrdeport";
}

void kv(const std::string& key, const std::string& value) { printf("%s=\"%s\"\n", key.c_str(), value.c_str()); }

void print_storage(const MACHINE& m) {
    for (size_t i = 0; i < m.ctls.size(); ++i) {
        const STORAGE_CTL& c = m.ctls[i];
        std::string n = std::to_string(i);
        kv("storagecontrollername" + n, c.name);
        kv("storagecontrollertype" + n, c.model);
        kv("storagecontrollerinstance" + n, "0");
        kv("storagecontrollerportcount" + n, std::to_string(c.port_count));
        kv("storagecontrollerbootable" + n, c.bootable);
        kv("storagecontrollerhostiocache" + n, c.hostiocache);
    }
    for (const auto& c : m.ctls) {
        for (const auto& at : m.attachments) {
            if (at.ctl != c.name) continue;
            std::string slot = std::to_string(at.port) + "-" + std::to_string(at.device);
            printf("\"%s-%s\"=\"%s\"\n", c.name.c_str(), slot.c_str(), at.medium.c_str());
            printf("\"%s-type-%s\"=\"%s\"\n", c.name.c_str(), slot.c_str(), at.type.c_str());
        }
    }
}

void print_snapshot_tree(const MACHINE& m, const std::string& parent, const std::string& suffix) {
    int n = 0;
    for (const auto& s : m.snapshots) {
        if (s.parent != parent) continue;
        std::string sfx = suffix;
        if (!parent.empty() || n > 0) sfx += "-" + std::to_string(n + 1);
        ++n;
        kv("SnapshotName" + sfx, s.name);
        kv("SnapshotUUID" + sfx, s.uuid);
        print_snapshot_tree(m, s.uuid, sfx);
    }
}

void print_machine_readable(MACHINE& m) {
    kv("name", m.name);
    kv("groups", "/");
    kv("ostype", m.ostype);
    kv("UUID", m.uuid);
    kv("CfgFile", m.cfg_file);
    kv("SnapFldr", m.folder() + "/Snapshots");
    kv("LogFldr", m.log_folder());
    if (!m.description.empty()) kv("description", m.description);
    std::set<std::string> shown;
    for (const auto& s : SHOWN_SETTINGS) {
        std::string v = m.setting(s[0], s[1]);
        if (numeric_setting(s[0])) printf("%s=%s\n", s[0], v.c_str());
        else kv(s[0], v);
        shown.insert(s[0]);
    }
    printf("cpuexecutioncap=%d\n", m.cpu_cap);
    kv("VMState", effective_state(m));
    kv("VMStateChangeTime", iso_time(m.state_time));
    print_storage(m);
    for (size_t i = 0; i < m.natpf1.size(); ++i) kv("Forwarding(" + std::to_string(i) + ")", m.natpf1[i]);
    for (const auto& s : m.settings) {
        if (shown.count(s.first)) continue;
        if (numeric_setting(s.first)) printf("%s=%s\n", s.first.c_str(), s.second.c_str());
        else kv(s.first, s.second);
    }
    for (size_t i = 0; i < m.shared_folders.size(); ++i) {
        std::string n = std::to_string(i + 1);
        kv("SharedFolderNameMachineMapping" + n, m.shared_folders[i].name);
        kv("SharedFolderPathMachineMapping" + n, m.shared_folders[i].host_path);
    }
    for (size_t i = 0; i < m.bandwidth_groups.size(); ++i) {
        std::string n = std::to_string(i);
        kv("BandwidthGroupName" + n, m.bandwidth_groups[i].name);
        kv("BandwidthGroupType" + n, m.bandwidth_groups[i].type);
        kv("BandwidthGroupLimit" + n, m.bandwidth_groups[i].limit);
    }
    if (SNAPSHOT* cur = m.find_snapshot(m.current_snapshot)) {
        kv("CurrentSnapshotName", cur->name);
        kv("CurrentSnapshotUUID", cur->uuid);
    }
    print_snapshot_tree(m, "", "");
}

void print_human(MACHINE& m) {
    printf("Name:                        %s\n", m.name.c_str());
    printf("Groups:                      /\n");
    printf("Guest OS:                    %s\n", m.ostype.c_str());
    printf("UUID:                        %s\n", m.uuid.c_str());
    printf("Config file:                 %s\n", m.cfg_file.c_str());
    printf("Snapshot folder:             %s/Snapshots\n", m.folder().c_str());
    printf("Log folder:                  %s\n", m.log_folder().c_str());
    printf("Memory size:                 %sMB\n", m.setting("memory", "128").c_str());
    printf("Number of CPUs:              %s\n", m.setting("cpus", "1").c_str());
    printf("CPU exec cap:                %d%%\n", m.cpu_cap);
    printf("State:                       %s (since %s)\n", effective_state(m).c_str(), iso_time(m.state_time).c_str());
    for (const auto& c : m.ctls) printf("Storage Controller:          %s (%s)\n", c.name.c_str(), c.model.c_str());
    for (const auto& at : m.attachments)
        printf("%s (%d, %d): %s\n", at.ctl.c_str(), at.port, at.device, at.medium.c_str());
    printf("NIC 1:                       %s, Cable connected: %s\n", m.setting("nic1", "nat").c_str(),
           m.setting("cableconnected1", "on").c_str());
    for (const auto& b : m.bandwidth_groups)
        printf("Bandwidth group:             %s (Type: %s, Limit: %s)\n", b.name.c_str(), b.type.c_str(),
               b.limit.c_str());
    for (const auto& s : m.shared_folders)
        printf("Name: '%s', Host path: '%s' (machine mapping), %s\n", s.name.c_str(), s.host_path.c_str(),
               s.read_only ? "readonly" : "writable");
    if (m.description.empty()) printf("Description:\n");
    else printf("Description:\n%s\n", m.description.c_str());
}

}  // namespace

int cmd_showvminfo(const ARGS& a) {
    PARSED_ARGS p = parse_args(a, 0, {{"machinereadable", 0}, {"details", 0}, {"log", 1}, {"password-id", 1},
                                      {"password", 1}});
    if (!p.error.empty()) return syntax_error(p.error);
    if (p.positional.size() != 1) return syntax_error("showvminfo: expects one machine name or UUID");
    STATE st;
    if (!load_state(st)) return state_error();
    MACHINE* m = st.find_machine(p.positional[0]);
    if (!m) return machine_not_found(p.positional[0]);
    if (p.has("log")) {
        long long n = 0;
        if (!parse_int(p.get("log"), n) || n < 0) return syntax_error("Invalid log index: " + p.get("log"));
        std::string path = m->log_folder() + "/VBox.log" + (n ? "." + std::to_string(n) : "");
        std::string text;
        if (!read_file(path, text)) return vbox_error("Could not open log file '" + path + "'", VBOX_E_IPRT_ERROR);
        fwrite(text.data(), 1, text.size(), stdout);
        return EXIT_OK;
    }
    if (p.has("machinereadable")) print_machine_readable(*m);
    else print_human(*m);
    return EXIT_OK;
}

}  // namespace vboxsim
