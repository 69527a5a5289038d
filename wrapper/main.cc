// SPDX-License-Identifier: Apache-2.0
// velmara's entry: --help, --version and --check first, then the runtime, the
// banner, the init data, the one VM controller, the start-up sequence and the
// supervision loop, which ends the process through one of the runtime's ending calls.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "job/job_check.h"
#include "lib/diagnostics.h"
#include "lib/vboxlog.h"
#include "runtime/gavra_api.h"
#include "vbox/vbox_vboxmanage.h"
#include "wrapper/command_line.h"
#include "wrapper/driver_env.h"
#include "wrapper/driver_state.h"
#include "wrapper/ending_line.h"
#include "wrapper/startup.h"
#include "wrapper/supervision_loop.h"

namespace {

// 0x200 | 0x020 | 0x004 | 0x002 | 0x001: standard error appended to stderr.txt.
const int DIAGNOSTICS_FLAGS = DIAG_RESERVED_0X200 | DIAG_REDIRECT_STDERR | DIAG_RESERVED_0X4 |
                              DIAG_RESERVED_0X2 | DIAG_RESERVED_0X1;

int check_job(const std::string& path) {
    JOB_CHECK_RESULT result = check_job_file(path);
    std::string report = job_check_report(result);
    fputs(report.c_str(), result.status == JOB_CHECK_UNREADABLE ? stderr : stdout);
    return result.status;
}

// A person who started velmara by hand sees nothing on the terminal once standard
// error goes to stderr.txt; the copy of the terminal kept from before says where.
void tell_the_person_at_the_terminal(int terminal_fd) {
    char cwd[1024];
    std::string folder = getcwd(cwd, sizeof(cwd)) ? cwd : ".";
    std::string text = standalone_hint_text(folder + "/stderr.txt");
    ssize_t ignored = write(terminal_fd, text.data(), text.size());
    (void)ignored;   // the terminal is a courtesy; the log has everything
}

// "UTC+01:00" for the local time zone now.
std::string utc_offset_text() {
    time_t now = time(nullptr);
    struct tm local;
    char zone[16] = "";
    if (!localtime_r(&now, &local) || strftime(zone, sizeof(zone), "%z", &local) != 5) return "UTC";
    return std::string("UTC") + std::string(zone, 3) + ":" + std::string(zone + 3, 2);
}

// No client started this process: there is no init data in the folder, or a
// person's terminal is attached (a client gives neither).
bool started_by_hand() {
    return access("init_data.xml", F_OK) != 0 || isatty(STDIN_FILENO) || isatty(STDERR_FILENO);
}

}  // namespace

int main(int argc, char** argv) {
    COMMAND_LINE command_line = parse_command_line(argc, argv);
    // Answered before the slot is touched: no redirection, no lock, no runtime.
    if (command_line.help) {
        fputs(velmara_usage_text(), stdout);
        return 0;
    }
    if (command_line.version) {
        fputs(velmara_version_text(), stdout);
        return 0;
    }
    if (command_line.check) return check_job(command_line.check_file);
    if (!command_line.unknown.empty() && started_by_hand()) {
        // A mistyped option (--chek) must not start a task in a person's folder.
        for (const std::string& arg : command_line.unknown) {
            fprintf(stderr, "velmara: unknown argument '%s'\n", arg.c_str());
        }
        fputs(velmara_usage_text(), stderr);
        return 2;
    }

    int terminal_fd = isatty(STDERR_FILENO) ? dup(STDERR_FILENO) : -1;
    DRIVER_STATE state;
    gavra_init_diagnostics(DIAGNOSTICS_FLAGS);

    // The runtime only records the client's requests; the driver acts on them and
    // sends every status report itself.
    GAVRA_OPTIONS options;
    options.slot_owner = 1;
    options.watch_client = 1;
    options.accept_control_msgs = 1;
    gavra_init_options(options);

    // Once per start: the log's times are local, and logs from around the world
    // are lined up by this offset.
    vboxlog_msg("velmara (%d.%d.%d): starting (times in this log are local, %s)",
                VELMARA_MAJOR_VERSION, VELMARA_MINOR_VERSION, VELMARA_RELEASE,
                utc_offset_text().c_str());
    for (const std::string& arg : command_line.unknown) {
        vboxlog_msg("Ignoring the unknown argument '%s' (velmara --help lists the options).",
                    arg.c_str());
    }
    bool standalone = gavra_is_standalone() != 0;
    if (standalone && terminal_fd >= 0) tell_the_person_at_the_terminal(terminal_fd);
    if (terminal_fd >= 0) close(terminal_fd);

    // Without init data (standalone use) the copy keeps its defaults.
    gavra_parse_init_data_file();
    gavra_get_init_data(state.init_data);

    // Never destroyed: the process ends with the controller alive.
    vboxmanage::VBOX_VM* vm = new vboxmanage::VBOX_VM();
    state.trickle_period = command_line.trickle;
    vm->register_only = command_line.register_only;
    // Without a client this is a person's folder, not a task slot that the client
    // cleans up: the media they were given stay.
    vm->keep_media_files = standalone;

    RUNTIME_DRIVER_ENV env;
    env.watch_ending(vm);
    int retval = run_startup(command_line, state, *vm, env);
    if (retval) {
        TASK_ENDING over;
        over.kind = TASK_ENDING::ALREADY_OVER;
        vboxlog_msg("%s", ending_line(over).c_str());
        return retval;
    }
    if (command_line.first_checkpoint_after > 0) {
        // The first checkpoint falls due once minimum interval + offset has passed.
        state.checkpoint_interval_offset =
            command_line.first_checkpoint_after - vm->minimum_checkpoint_interval;
        vboxlog_msg("Feature: First checkpoint after %.0f seconds of run time (--first_checkpoint_after)",
                    command_line.first_checkpoint_after);
    }
    env.supervision_begins();
    SUPERVISION_LOOP loop(state, *vm, env);
    if (command_line.poll_every_second) {
        vboxlog_msg("Feature: VM state polled every second (--poll-every-second)");
        loop.poll_every_pass(true);
    }
    if (command_line.state_poll_interval > 0) {
        vboxlog_msg("Feature: VM state polled at least every %g seconds (--state-poll-interval)",
                    command_line.state_poll_interval);
        loop.set_safety_net_seconds(command_line.state_poll_interval);
    }
    loop.run();
}
