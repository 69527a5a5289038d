// SPDX-License-Identifier: Apache-2.0
// The guest of a simulated VM: the first boot medium whose content starts with
// "#!", run by the interpreter named there as the VM process's child, in a process
// group of its own (so that a pause stops the guest and not the VM process). It
// reaches the VM's log only through the backdoor, a FIFO whose path it finds in
// VBOXSIM_VMMDEV and which VBoxControl (first on its PATH) writes to; its plain
// standard output and error go to the log folder's vboxsim-guest.log.
#ifndef VELMARA_SIM_VBOX_SIM_GUEST_H_
#define VELMARA_SIM_VBOX_SIM_GUEST_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "sim/vbox/sim_state.h"

namespace vboxsim {

struct GUEST {
    pid_t pid = -1;          // also the guest's process group
    int out_fd = -1;         // its standard output and error
    int backdoor_fd = -1;    // the FIFO's reading end
    int keep_fd = -1;        // a writing end of our own, so that the FIFO never reads EOF
    std::string backdoor_path;
    std::string debug_path;
    std::string kept_path;   // a copy of the debug file outside the VM's folder ("" for none)
    std::string partial;     // an output line not yet complete
    std::string ending;      // how the program ended, once it has
};

// The first medium in boot order whose content starts with "#!" ("" if none).
std::string find_guest_program(const MACHINE& m);
// The BIOS's boot sequence word for the boot order ("0032" for disk, dvd).
std::string boot_sequence(const MACHINE& m);
// "Hard Disk", "Floppy" or "CD-ROM": what the BIOS boots from ("" for nothing).
std::string boot_device_name(const MACHINE& m, const std::string& program);

GUEST start_guest(const MACHINE& m, const std::string& program, bool resumed);
void stop_guest(const GUEST& g);
void continue_guest(const GUEST& g);
void kill_guest(const GUEST& g);
// Waits up to `ms` for output or backdoor bytes.
void wait_for_guest(const GUEST& g, int ms);
// The complete output lines read now (all of them copied to the debug file).
void read_guest_lines(GUEST& g, std::vector<std::string>& lines);
// The bytes that arrived through the backdoor.
void read_backdoor(GUEST& g, std::string& bytes);
// Whether the guest program has ended (collected, with `ending` set).
bool guest_ended(GUEST& g);
// Ends the guest's whole group: SIGTERM, then SIGKILL after the grace time.
void stop_and_reap_guest(GUEST& g, double grace_seconds);
// A line of the stand-in's own in the guest's debug file.
void guest_debug_note(const MACHINE& m, const std::string& text);
// Where the debug file is copied as it is written, so that it outlives the VM's
// folder: VBOXSIM_KEEP_GUEST_LOGS/NAME.vboxsim-guest.log ("" when unset).
std::string kept_guest_log_path(const MACHINE& m);

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_GUEST_H_
