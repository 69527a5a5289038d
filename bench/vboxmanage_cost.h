// SPDX-License-Identifier: Apache-2.0
// What one VBoxManage run costs on a real VirtualBox, by kind of command, charged
// per run that the benchmarks count in the stand-in's command record, so that the
// total beside velmara's own CPU time is what a real host would pay. The figures
// live in one place, the stand-in's table (sim/vbox/sim_cpu_cost.cc: the CPU time
// of VBoxManage, VBoxSVC and its IPC daemon per run, measured on a VirtualBox
// 7.0.14; a command that was not measured is charged as a showvminfo). A live
// snapshot's own work (the VM process writing the VM's memory) is the VM's and the
// same in every mode; it is not in these figures. Benchmark code only.
#ifndef VELMARA_BENCH_VBOXMANAGE_COST_H_
#define VELMARA_BENCH_VBOXMANAGE_COST_H_

#include <sstream>
#include <string>
#include <vector>

#include "sim/vbox/sim_cpu_cost.h"

// The arguments of a command line of the stand-in's record ("... -q showvminfo
// ..."): the words after the program's name.
inline std::vector<std::string> vboxmanage_args(const std::string& line) {
    size_t at = line.find(" -q ");
    std::istringstream words(at == std::string::npos ? line : line.substr(at + 1));
    std::vector<std::string> args;
    for (std::string w; words >> w;) args.push_back(w);
    return args;
}

// The kind of that line, as the cost table names it ("showvminfo", "list vms",
// "--version", "*" for a command that was not measured).
inline std::string vboxmanage_kind(const std::string& line) {
    return vboxsim::run_cost_of(vboxmanage_args(line)).kind;
}

// The CPU time charged for one run of that line, in milliseconds.
inline double vboxmanage_cost_ms(const std::string& line) {
    return vboxsim::run_cost_of(vboxmanage_args(line)).total_ms;
}

#endif  // VELMARA_BENCH_VBOXMANAGE_COST_H_
