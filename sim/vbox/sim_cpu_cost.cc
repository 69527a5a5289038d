// SPDX-License-Identifier: Apache-2.0
// The CPU cost of one real VBoxManage run by kind, and what an invocation burns.
#include "sim/vbox/sim_cpu_cost.h"

#include <stdlib.h>

namespace vboxsim {

namespace {

// From 30 to 50 runs each on a real 7.0.14 with three VMs registered; a command
// that was not measured costs what a showvminfo does (it too opens a session of
// the service and asks it about one machine).
const std::vector<RUN_COST> COSTS = {
    {"--version", 7.55, "measured: VBoxManage 7.55 ms, the service none"},
    {"list runningvms", 14.73, "measured: VBoxManage 13.06 + VBoxSVC 1.33 + IPC daemon 0.33 ms"},
    {"list vms", 14.18, "measured: VBoxManage 12.51 + VBoxSVC 1.00 + IPC daemon 0.67 ms"},
    {"list", 14.73, "guess: as list runningvms (hostinfo, systemproperties, hdds not measured)"},
    {"guestproperty", 19.26, "measured: enumerate, VBoxManage 14.59 + VBoxSVC 3.00 + IPC daemon 1.67 ms"},
    {"showvminfo", 90.82,
     "measured: --machinereadable VBoxManage 36.15 + VBoxSVC 35.67 + IPC daemon 19.00 ms (72.7 to 97.4 over "
     "five VMs and states)"},
    {"*", 90.82,
     "guess: as showvminfo (not measured: controlvm, snapshot, startvm, modifyvm and the other commands that open a "
     "session)"},
};

bool is_option(const std::string& a) { return a == "-q" || a == "--nologo" || a == "-nologo"; }

bool is_version(const std::string& a) {
    return a == "-V" || a == "--version" || a == "-v" || a == "-version" || a == "-Version";
}

}  // namespace

const std::vector<RUN_COST>& run_costs() { return COSTS; }

const RUN_COST& run_cost_of(const std::vector<std::string>& args) {
    size_t i = 0;
    while (i < args.size() && is_option(args[i])) ++i;
    std::string kind = i < args.size() ? args[i] : "";
    if (is_version(kind)) kind = "--version";
    if (kind == "list" && i + 1 < args.size()) {
        for (const auto& c : COSTS)
            if ("list " + args[i + 1] == c.kind) return c;
    }
    for (const auto& c : COSTS)
        if (kind == c.kind) return c;
    return COSTS.back();
}

double charged_cpu_ms(const std::vector<std::string>& args) {
    const char* text = getenv("VBOXSIM_CPU_MS_PER_RUN");
    if (!text || !*text) return 0;
    double ms = std::string(text) == "measured" ? run_cost_of(args).total_ms : atof(text);
    if (!(ms > 0)) return 0;
    return ms > 10000 ? 10000 : ms;
}

}  // namespace vboxsim
