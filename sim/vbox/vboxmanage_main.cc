// Entry of the VBoxManage simulator: records the invocation, applies scripted
// faults, and runs the sub-command (or, with the hidden first argument
// "--vboxsim-vm", a VM process).
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "sim/vbox/sim_commands.h"
#include "sim/vbox/sim_faults.h"
#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_text.h"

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

int dispatch(const std::string& sub, const ARGS& rest) {
    using namespace vboxsim;
    if (sub == "--version" || sub == "-v" || sub == "-V") return cmd_version();
    if (sub == "list") return cmd_list(rest);
    if (sub == "showvminfo") return cmd_showvminfo(rest);
    if (sub == "showhdinfo" || sub == "showmediuminfo") {
        ARGS r = rest;
        if (sub == "showmediuminfo" && !r.empty() && (r[0] == "disk" || r[0] == "dvd" || r[0] == "floppy"))
            r.erase(r.begin());
        return cmd_showhdinfo(r);
    }
    if (sub == "createvm") return cmd_createvm(rest);
    if (sub == "registervm") return cmd_registervm(rest);
    if (sub == "unregistervm") return cmd_unregistervm(rest);
    if (sub == "modifyvm") return cmd_modifyvm(rest);
    if (sub == "storagectl") return cmd_storagectl(rest);
    if (sub == "storageattach") return cmd_storageattach(rest);
    if (sub == "closemedium") return cmd_closemedium(rest);
    if (sub == "bandwidthctl") return cmd_bandwidthctl(rest);
    if (sub == "sharedfolder") return cmd_sharedfolder(rest);
    if (sub == "startvm") return cmd_startvm(rest);
    if (sub == "controlvm") return cmd_controlvm(rest);
    if (sub == "snapshot") return cmd_snapshot(rest);
    if (sub == "debugvm") return cmd_debugvm(rest);
    return syntax_error("Invalid command '" + sub + "'");
}

}  // namespace

int main(int argc, char** argv) {
    ARGS args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--vboxsim-vm") return vboxsim::vm_process_main(ARGS(args.begin() + 1, args.end()));
    record_invocation(args);
    size_t i = 0;
    while (i < args.size() && (args[i] == "-q" || args[i] == "--nologo")) ++i;
    if (i >= args.size()) return vboxsim::syntax_error("No command given");
    std::string sub = args[i];
    ARGS rest(args.begin() + static_cast<long>(i) + 1, args.end());
    int status = 0;
    if (vboxsim::apply_invocation_faults(sub, vboxsim::join_args(args), status)) return status;
    status = dispatch(sub, rest);
    fflush(stdout);
    return status;
}
