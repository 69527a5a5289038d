// SPDX-License-Identifier: Apache-2.0
// Checkpoint snapshots: take one, delete the stale ones, restore the current one.
#include "vbox/vbox_vboxmanage.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "lib/vboxlog.h"
#include "vbox/vbm_popen.h"
#include "vbox/vboxmanage_output.h"

namespace {

// The elapsed seconds cut toward zero, in decimal, without the undefined
// behaviour of casting a huge or non-finite double to an integer.
std::string whole_seconds(double elapsed_time) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.0f", std::trunc(elapsed_time) + 0.0);
    return buf;
}

// Listing and deleting snapshots. While the VM is removed with everything it has
// (delete_active), a failure is expected and goes unreported; otherwise one
// attempt, reported: the clean-up runs again after the next checkpoint.
int stale_snapshot_command(VBOX_BASE& vm, bool delete_active, const std::string& command,
                           std::string& output, const char* item) {
    return delete_active ? vm.vbm_try(command, output, item, VBM_LENGTH::LONG)
                         : vm.vbm_once(command, output, item, VBM_LENGTH::LONG);
}

}  // namespace

std::string checkpoint_snapshot_name(double elapsed_time) {
    return "gavra_" + whole_seconds(elapsed_time);
}

namespace vboxmanage {

int VBOX_VM::create_snapshot(double elapsed_time) {
    if (disable_automatic_checkpoints) return 0;
    vboxlog_msg("Creating new snapshot for VM.");
    // A snapshot of a running VM passes through states of its own.
    tell_state_may_change();

    pause();
    std::string command = "snapshot " + vbm_quote(vm_name) + " take " +
                          checkpoint_snapshot_name(elapsed_time);
    int retval = vbm_required(command, "create new snapshot", VBM_LENGTH::LONG);
    // The VM stays paused; the caller powers it off.
    if (retval) return retval;
    if (snapshot_taken) snapshot_taken(elapsed_time);

    resume();
    poll(false);

    // Only after the new snapshot exists are the older ones deleted, so a crash in
    // between still leaves one that the next start can restore.
    retval = cleanup_snapshots(false);
    if (retval) return retval;
    vboxlog_msg("Checkpoint completed.");
    return 0;
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
    std::string command = "snapshot " + vbm_quote(vm_name) + " list ";
    std::string output;
    int retval =
        stale_snapshot_command(*this, delete_active, command, output, "enumerate snapshot(s)");
    // VirtualBox says that there are none with a failure status: nothing to delete.
    if (retval && lists_no_snapshots(output)) retval = 0;
    if (retval) return retval;

    // The first failed deletion ends the clean-up: snapshots listed above it stay.
    for (const std::string& uuid : stale_snapshot_uuids(output, delete_active)) {
        vboxlog_msg("Deleting stale snapshot.");
        command = "snapshot " + vbm_quote(vm_name) + " delete " + vbm_quote(uuid) + " ";
        std::string delete_output;
        retval = stale_snapshot_command(*this, delete_active, command, delete_output,
                                        "delete stale snapshot");
        if (retval) return retval;
    }
    return 0;
}

int VBOX_VM::restore_snapshot() {
    if (disable_automatic_checkpoints) return 0;
    vboxlog_msg("Restore from previously saved snapshot.");
    tell_state_may_change();
    std::string output;
    if (!restore_snapshot_name.empty()) {
        // The named snapshot when it is there; otherwise the current one, as always.
        std::string list = "snapshot " + vbm_quote(vm_name) + " list ";
        if (vbm_try(list, output, "enumerate snapshot(s)", VBM_LENGTH::LONG) == 0 &&
            lists_snapshot(output, restore_snapshot_name)) {
            std::string command = "snapshot " + vbm_quote(vm_name) + " restore " +
                                  vbm_quote(restore_snapshot_name) + " ";
            int retval = vbm_once(command, output, "restore snapshot", VBM_LENGTH::LONG);
            if (!retval) vboxlog_msg("Restore completed.");
            return retval;
        }
    }
    std::string command = "snapshot " + vbm_quote(vm_name) + " restorecurrent ";
    int retval = vbm_once(command, output, "restore current snapshot", VBM_LENGTH::LONG);
    if (!retval) vboxlog_msg("Restore completed.");
    return retval;
}

}  // namespace vboxmanage
