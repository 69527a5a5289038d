// velmara's entry: --help and --version first, then the runtime, the banner, the init
// data, the one VM controller, the start-up sequence and the supervision loop, which
// ends the process through one of the runtime's ending calls.
#include <cstdio>

#include "lib/diagnostics.h"
#include "lib/vboxlog.h"
#include "runtime/gavra_api.h"
#include "vbox/vbox_vboxmanage.h"
#include "wrapper/command_line.h"
#include "wrapper/driver_env.h"
#include "wrapper/driver_state.h"
#include "wrapper/startup.h"
#include "wrapper/supervision_loop.h"

namespace {

// 0x200 | 0x020 | 0x004 | 0x002 | 0x001: standard error appended to stderr.txt.
const int DIAGNOSTICS_FLAGS = DIAG_RESERVED_0X200 | DIAG_REDIRECT_STDERR | DIAG_RESERVED_0X4 |
                              DIAG_RESERVED_0X2 | DIAG_RESERVED_0X1;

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

    DRIVER_STATE state;
    gavra_init_diagnostics(DIAGNOSTICS_FLAGS);

    // The runtime only records the client's requests; the driver acts on them and
    // sends every status report itself.
    GAVRA_OPTIONS options;
    options.slot_owner = 1;
    options.watch_client = 1;
    options.accept_control_msgs = 1;
    gavra_init_options(options);

    vboxlog_msg("velmara (%d.%d.%d): starting", VELMARA_MAJOR_VERSION, VELMARA_MINOR_VERSION,
                VELMARA_RELEASE);
    // Without init data (standalone use) the copy keeps its defaults.
    gavra_parse_init_data_file();
    gavra_get_init_data(state.init_data);

    // Never destroyed: the process ends with the controller alive.
    vboxmanage::VBOX_VM* vm = new vboxmanage::VBOX_VM();
    state.trickle_period = command_line.trickle;
    vm->register_only = command_line.register_only;

    RUNTIME_DRIVER_ENV env;
    int retval = run_startup(command_line, state, *vm, env);
    if (retval) return retval;
    SUPERVISION_LOOP(state, *vm, env).run();
}
