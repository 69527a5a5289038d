// SPDX-License-Identifier: Apache-2.0
// What one VBoxManage run costs on a real VirtualBox, by kind of command: the CPU
// time of all three processes a run takes (VBoxManage, the VirtualBox service
// VBoxSVC and its IPC daemon), measured on a VirtualBox 7.0.14 (open-source
// edition, headless) on a machine of the benchmarks' kind, 30 to 50 runs each
// (the transcript vboxmanage-cpu-cost.txt of that host). The benchmarks charge it
// per run they count in the stand-in's command record, so that the total beside
// velmara's own CPU time is what a real host would pay. The one place where these
// figures live. Benchmark code only.
#ifndef VELMARA_BENCH_VBOXMANAGE_COST_H_
#define VELMARA_BENCH_VBOXMANAGE_COST_H_

#include <string>

// showvminfo NAME --machinereadable: 90.8 ms (VBoxManage 36.2, VBoxSVC 35.7, the
// IPC daemon 19.0); five other series of 50 runs gave 72.7 to 97.4 ms.
constexpr double SHOWVMINFO_MS = 90.8;
// list runningvms / list vms: 14.7 / 14.2 ms.
constexpr double LIST_MS = 14.7;
// --version: 7.6 ms, VBoxManage alone (it does not reach the service).
constexpr double VERSION_MS = 7.6;
// guestproperty enumerate NAME: 19.3 ms.
constexpr double GUESTPROPERTY_MS = 19.3;
// Every other command (controlvm, snapshot take/list/delete, startvm, modifyvm,
// ...) was not measured on its own: each is charged as the dearest measured
// kind, a showvminfo. A live snapshot's own work (the VM process writing the
// VM's memory) is the VM's and the same in every mode; it is not in this figure.
constexpr double UNMEASURED_MS = SHOWVMINFO_MS;

// The kind of a command line of the stand-in's record ("... -q showvminfo ..."):
// "showvminfo", "list", "--version", "guestproperty" or "other".
inline std::string vboxmanage_kind(const std::string& line) {
    size_t at = line.find(" -q ");
    std::string rest = at == std::string::npos ? line : line.substr(at + 4);
    for (const char* kind : {"showvminfo", "list", "--version", "guestproperty"}) {
        if (rest.compare(0, std::string(kind).size(), kind) == 0) return kind;
    }
    return "other";
}

// The CPU time charged for one run of that line, in milliseconds.
inline double vboxmanage_cost_ms(const std::string& line) {
    const std::string kind = vboxmanage_kind(line);
    if (kind == "showvminfo") return SHOWVMINFO_MS;
    if (kind == "list") return LIST_MS;
    if (kind == "--version") return VERSION_MS;
    if (kind == "guestproperty") return GUESTPROPERTY_MS;
    return UNMEASURED_MS;
}

#endif  // VELMARA_BENCH_VBOXMANAGE_COST_H_
