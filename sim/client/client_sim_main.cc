// SPDX-License-Identifier: Apache-2.0
// gavra-client-sim: the client stand-in as a command: plays the client for one task
// and prints the report of the conversation. Usage in sim/client/README.md.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "sim/client/client_sim.h"

namespace {

// Written by the signal handler and read by the running simulator through config.stop_flag.
// volatile sig_atomic_t is the type the language lets a handler write while ordinary code reads
// it.
volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

const char USAGE[] =
    "usage: gavra-client-sim --slot DIR [options] -- WRAPPER [ARGUMENTS...]\n"
    "  --files DIR          copy the task's files from DIR into the slot\n"
    "  --script FILE        what the client does and when (see README.md)\n"
    "  --timeout SECONDS    bound on the whole task (default 120)\n"
    "  --restarts N         start again after a temporary exit, at most N times\n"
    "  --restart-delay S    shorten a temporary exit's delay to S seconds (default 1)\n"
    "  --set NAME=VALUE     an init-data field (repeatable)\n"
    "  --client-pid         name this process as client_pid, send no heartbeats\n"
    "  --no-init-data       write no init_data.xml (the wrapper runs standalone)\n"
    "  --no-mmap            create no gavra_mmap_file\n"
    "  --mmap-size BYTES    size of gavra_mmap_file (default 8192)\n"
    "  --upload-status N    the status answered to each upload request (default 0)\n"
    "  --env NAME=VALUE     for the wrapper's environment (repeatable)\n"
    "  --all-status         one report line for every status message\n"
    "  --kill-vms           end VM processes still running at the end\n"
    "  --report FILE        also write the report to FILE\n"
    "  --quiet              no report on standard output\n"
    "exit status: 0 the task finished with status 0, 1 it ended otherwise,\n"
    "             2 usage or set-up error, 3 timeout, 130 interrupted\n";

int usage_error(const std::string& why) {
    fprintf(stderr, "gavra-client-sim: %s\n%s", why.c_str(), USAGE);
    return 2;
}

// Accepts the text only when strtod consumed all of it: "1.5" gives 1.5, "5s" stops at the s and
// fails, and an empty string fails because end never moves. v is overwritten on failure too, so
// use it only after a true result.
bool to_double(const char* text, double& v) {
    char* end = nullptr;
    v = strtod(text, &end);
    return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    CLIENT_SIM_CONFIG config;
    std::string report_file;
    bool quiet = false;
    int i = 1;
    // Leaves i at the wrapper's program name. Without a "--" the loop runs to argc, wrapper_argv
    // stays empty and the check after the loop refuses the command.
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--help" || a == "-h") {
            fputs(USAGE, stdout);
            return 0;
        }
        // Options without a value have to be recognised before the value is fetched below, or they
        // would swallow the next argument. A new one needs an entry both here and in the list that
        // follows.
        bool flag_only = a == "--client-pid" || a == "--no-init-data" || a == "--no-mmap" ||
                         a == "--all-status" || a == "--kill-vms" || a == "--quiet";
        if (flag_only) {
            if (a == "--client-pid") config.client_pid_mode = true;
            if (a == "--no-init-data") config.write_init_data = false;
            if (a == "--no-mmap") config.create_mmap = false;
            if (a == "--all-status") config.all_status = true;
            if (a == "--kill-vms") config.kill_vms_at_end = true;
            if (a == "--quiet") quiet = true;
            continue;
        }
        if (i + 1 >= argc) return usage_error("missing value for " + a);
        // The next argument is the value whatever it looks like, which is what lets
        // --upload-status take a negative number.
        const char* v = argv[++i];
        double number = 0;
        std::string error;
        if (a == "--slot") {
            config.slot_dir = v;
        } else if (a == "--report") {
            report_file = v;
        } else if (a == "--files") {
            config.files_dir = v;
        } else if (a == "--script") {
            if (!config.script.read(v, error)) return usage_error(error);
        } else if (a == "--timeout" && to_double(v, number) && number > 0) {
            // Number and range are tested in the branch condition, so a bad value matches no
            // branch and lands in the last else: --timeout 0 is reported as "bad option or value:
            // --timeout 0".
            config.timeout_seconds = number;
        } else if (a == "--restarts" && to_double(v, number) && number >= 0) {
            // The option counts further starts, max_starts counts them all: --restarts 2 gives 3.
            // A fraction is cut off before the addition.
            config.max_starts = 1 + static_cast<int>(number);
        } else if (a == "--restart-delay" && to_double(v, number) && number >= 0) {
            config.restart_delay_max = number;
        } else if (a == "--mmap-size" && to_double(v, number) && number >= 0) {
            config.mmap_size = static_cast<size_t>(number);
        } else if (a == "--upload-status" && to_double(v, number)) {
            config.upload_status = static_cast<int>(number);
        } else if (a == "--set") {
            // The first equals sign splits the argument, so the value may contain more of them:
            // A=b=c sets field A to b=c.
            const char* eq = strchr(v, '=');
            if (!eq) return usage_error("--set takes NAME=VALUE");
            if (!set_init_data_field(config.init_data, std::string(v, eq), eq + 1, error)) {
                return usage_error(error);
            }
        } else if (a == "--env") {
            if (!strchr(v, '=')) return usage_error("--env takes NAME=VALUE");
            config.env.push_back(v);
        } else {
            return usage_error("bad option or value: " + a + " " + v);
        }
    }
    for (; i < argc; ++i) config.wrapper_argv.push_back(argv[i]);
    if (config.slot_dir.empty()) return usage_error("--slot is required");
    if (config.wrapper_argv.empty()) return usage_error("no wrapper program after --");

    // Interrupted, the stand-in still ends the wrapper's group and its VMs: they run
    // in process groups of their own and would not see the terminal's signal.
    struct sigaction sa;
    // Zeroing leaves sa_flags at 0, without SA_RESTART, so a blocking wait that a signal
    // interrupts can return with EINTR instead of being resumed by the kernel.
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // The address is handed over, not the value, so a signal during run() is seen there. It has to
    // be in config before the simulator is built from it.
    config.stop_flag = &stop_requested;

    CLIENT_SIM sim(config);
    std::string error;
    // A false result means that the conversation could not be set up, hence status 2. How the task
    // itself ended is read from the report below.
    if (!sim.run(error)) {
        fprintf(stderr, "gavra-client-sim: %s\n", error.c_str());
        return 2;
    }
    const CLIENT_REPORT& report = sim.report();
    std::string text = report.render();
    if (!quiet) fputs(text.c_str(), stdout);
    if (!report_file.empty()) {
        std::ofstream(report_file) << text;
    }
    // Timeout and interruption come first because each has its own exit status and would otherwise
    // be reported as a plain 1.
    if (report.timed_out) return 3;
    // 130 is the shell's convention for SIGINT, 128 + 2; SIGTERM and SIGHUP set the same flag and
    // so give it too.
    if (report.interrupted) return 130;
    // The task's own status is not passed on: a task that finished with 3 gives 1 here, and the 3
    // is found in the report.
    return report.finished && report.final_status == 0 ? 0 : 1;
}
