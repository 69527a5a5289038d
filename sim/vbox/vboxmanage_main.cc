// SPDX-License-Identifier: Apache-2.0
// Entry of the VBoxManage stand-in: the wrapper script's vboxdrv warning (a fault),
// the global options, the record of the invocation, scripted faults, and the
// sub-command (or, with the hidden first argument "--vboxsim-vm", a VM process).
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "sim/vbox/sim_commands.h"
#include "sim/vbox/sim_cpu_cost.h"
#include "sim/vbox/sim_faults.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_text.h"
#include "sim/vbox/sim_cpu_cost.h"
#include "sim/vbox/sim_version.h"

namespace {

using vboxsim::ARGS;

void record_invocation(const ARGS& args) {
    const char* path = getenv("VBOXSIM_RECORD");
    if (!path || !*path) return;
    std::string line = vboxsim::join_args(args) + "\n";
    // For measuring delays: the wall-clock time at which the invocation began.
    const char* times = getenv("VBOXSIM_RECORD_TIMES");
    if (times && *times) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        char stamp[40];
        snprintf(stamp, sizeof(stamp), "%lld.%06ld ", static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000);
        line = stamp + line;
    }
    vboxsim::append_file(path, line);
}

// A real VBoxManage starts a client of VirtualBox's service for every run and
// costs 8 to 97 ms of CPU time in its three processes (sim_cpu_cost.h); the
// stand-in costs about one. With VBOXSIM_CPU_MS_PER_RUN set ("measured", or a
// number of milliseconds), each invocation first spins until it has used that
// much CPU time, so that measurements can charge a realistic price per run.
void burn_cpu_per_run(const ARGS& args) {
    double ms = vboxsim::charged_cpu_ms(args);
    if (!(ms > 0)) return;
    volatile unsigned long spin = 0;
    for (;;) {
        struct timespec ts;
        if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return;
        if (ts.tv_sec * 1e3 + ts.tv_nsec / 1e6 >= ms) return;
        for (int i = 0; i < 100000; i++) spin = spin + 1;
    }
}

// The hidden entry "--vboxsim-cpu-cost": the table of sim_cpu_cost.h, one row a
// line ("KIND<tab>MS<tab>SOURCE"); with a command line after it, the figure that
// command is charged under VBOXSIM_CPU_MS_PER_RUN=measured ("MS<tab>KIND").
int print_cpu_costs(const ARGS& command) {
    if (command.empty()) {
        for (const auto& c : vboxsim::run_costs()) printf("%s\t%.2f\t%s\n", c.kind, c.total_ms, c.source);
    } else {
        const vboxsim::RUN_COST& c = vboxsim::run_cost_of(command);
        printf("%.2f\t%s\n", c.total_ms, c.kind);
    }
    return vboxsim::EXIT_OK;
}

using HANDLER = int (*)(const ARGS&);

struct COMMAND {
    const char* name;
    HANDLER run;
};

int showmediuminfo(const ARGS& a) {
    ARGS r = a;
    if (!r.empty() && (r[0] == "disk" || r[0] == "dvd" || r[0] == "floppy")) r.erase(r.begin());
    return vboxsim::cmd_showhdinfo(r);
}

const COMMAND COMMANDS[] = {
    {"list", vboxsim::cmd_list},
    {"showvminfo", vboxsim::cmd_showvminfo},
    {"showhdinfo", vboxsim::cmd_showhdinfo},
    {"showmediuminfo", showmediuminfo},
    {"createvm", vboxsim::cmd_createvm},
    {"registervm", vboxsim::cmd_registervm},
    {"unregistervm", vboxsim::cmd_unregistervm},
    {"modifyvm", vboxsim::cmd_modifyvm},
    {"storagectl", vboxsim::cmd_storagectl},
    {"storageattach", vboxsim::cmd_storageattach},
    {"closemedium", vboxsim::cmd_closemedium},
    {"bandwidthctl", vboxsim::cmd_bandwidthctl},
    {"sharedfolder", vboxsim::cmd_sharedfolder},
    {"startvm", vboxsim::cmd_startvm},
    {"controlvm", vboxsim::cmd_controlvm},
    {"snapshot", vboxsim::cmd_snapshot},
    {"debugvm", vboxsim::cmd_debugvm},
    {"discardstate", vboxsim::cmd_discardstate},
};

const COMMAND* find_command(const std::string& name) {
    for (const auto& c : COMMANDS)
        if (name == c.name) return &c;
    return nullptr;
}

bool is_version_option(const std::string& a) {
    return a == "-V" || a == "--version" || a == "-v" || a == "-version" || a == "-Version";
}

void print_usage() {
    printf("Usage:\n\n");
    for (const auto& c : COMMANDS) printf("  VBoxManage [<general option>] %s ...\n", c.name);
    printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    ARGS args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--vboxsim-vm") return vboxsim::vm_process_main(ARGS(args.begin() + 1, args.end()));
    // Linux's VBoxManage is a script that warns before the tool says anything.
    std::string warning = vboxsim::kernel_warning_block();
    if (!warning.empty()) {
        fputs(warning.c_str(), stdout);
        fflush(stdout);
    }
    if (!args.empty() && args[0] == "--vboxsim-cpu-cost") return print_cpu_costs(ARGS(args.begin() + 1, args.end()));
    record_invocation(args);
    burn_cpu_per_run(args);
    size_t i = 0;
    while (i < args.size() && (args[i] == "-q" || args[i] == "--nologo" || args[i] == "-nologo")) ++i;
    if (i >= args.size() || args[i] == "help") {
        print_usage();
        return vboxsim::EXIT_OK;
    }
    std::string sub = args[i];
    ARGS rest(args.begin() + static_cast<long>(i) + 1, args.end());
    int status = 0;
    if (vboxsim::apply_invocation_faults(sub, vboxsim::join_args(args), status)) return status;
    if (is_version_option(sub)) {
        printf("%s\n", vboxsim::version_text().c_str());
        return vboxsim::EXIT_OK;
    }
    const COMMAND* command = find_command(sub);
    if (!command) return vboxsim::syntax_error("", "Invalid command '" + sub + "'");
    if (rest.empty()) {
        // A known command without arguments prints its brief usage and fails.
        printf("Usage:\n\n  VBoxManage %s ...\n\n", sub.c_str());
        return vboxsim::EXIT_FAILURE_RC;
    }
    status = command->run(rest);
    fflush(stdout);
    return status;
}
