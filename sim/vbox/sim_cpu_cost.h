// SPDX-License-Identifier: Apache-2.0
// What one run of a real VBoxManage costs in CPU time, by the kind of command,
// counted in all three processes it takes (VBoxManage, VBoxSVC and its IPC
// daemon) on a real VirtualBox 7.0.14 (tests/sim/real-7.0.14/vboxmanage-cpu-cost.txt).
// A measurement charges it per run of the stand-in (VBOXSIM_CPU_MS_PER_RUN).
#ifndef VELMARA_SIM_VBOX_SIM_CPU_COST_H_
#define VELMARA_SIM_VBOX_SIM_CPU_COST_H_

#include <string>
#include <vector>

namespace vboxsim {

struct RUN_COST {
    const char* kind;     // "showvminfo", "list runningvms", "--version", ... ("*": any other)
    double total_ms;      // CPU time of the three processes together, per run
    const char* source;   // "measured: ..." or "guess: ..."
};

// The table, most specific kinds first; the last row ("*") takes every other command.
const std::vector<RUN_COST>& run_costs();
// The row for one invocation's arguments (after "VBoxManage", options such as -q included).
const RUN_COST& run_cost_of(const std::vector<std::string>& args);
// What an invocation burns: VBOXSIM_CPU_MS_PER_RUN unset or empty: nothing;
// "measured": the table's figure for the command; a number of milliseconds: that
// for every command (at most 10000). 0 when nothing.
double charged_cpu_ms(const std::vector<std::string>& args);

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_CPU_COST_H_
