// SPDX-License-Identifier: Apache-2.0
// The table of VirtualBox's VM states; see vm_states.h.
#include "vbox/vm_states.h"

namespace {

//  name                          online saving restoring suspended crashed lasting
const VM_STATE_FLAGS VM_STATE_TABLE[] = {
    {"running", true, false, false, false, false, true},
    {"paused", true, false, false, true, false, true},
    {"starting", true, false, false, false, false, false},
    {"stopping", true, false, false, false, false, false},
    {"saving", true, true, false, false, false, false},
    {"restoring", true, false, true, false, false, false},
    {"livesnapshotting", true, false, false, false, false, false},
    {"onlinesnapshotting", true, false, false, false, false, false},
    {"deletingsnapshotlive", true, false, false, false, false, false},
    // Paused by the snapshot operation, not by a pause of the VM's own.
    {"deletingsnapshotlivepaused", true, false, false, false, false, false},
    {"teleporting", true, false, false, false, false, false},
    {"teleportingpausedvm", true, false, false, false, false, false},
    {"teleportingin", true, false, false, false, false, false},
    {"aborted", false, false, false, false, true, true},
    {"aborted-saved", false, false, false, false, true, true},
    {"gurumeditation", false, false, false, false, true, true},
    {"poweroff", false, false, false, false, false, true},
    {"saved", false, false, false, false, false, true},
    {"teleported", false, false, false, false, false, true},
    {"snapshotting", false, false, false, false, false, false},
    {"restoringsnapshot", false, false, false, false, false, false},
    {"deletingsnapshot", false, false, false, false, false, false},
    {"settingup", false, false, false, false, false, false},
};

}  // namespace

// The match is exact and case-sensitive, so "running" finds its row and "Running" finds none. The
// pointer returned leads into the static table: it stays valid for the whole run, and the caller
// neither frees it nor writes through it.
const VM_STATE_FLAGS* find_vm_state(const std::string& state) {
    for (const VM_STATE_FLAGS& s : VM_STATE_TABLE) {
        // Comparing a std::string with the row's char pointer compares the characters, not the
        // addresses. Each name stands in the table once, so the order of the rows does not affect
        // the result.
        if (state == s.name) return &s;
    }
    return nullptr;
}

bool is_lasting_vm_state(const std::string& state) {
    const VM_STATE_FLAGS* s = find_vm_state(state);
    // The null test must come first, because "unknown" or an empty text has no row to read.
    // "paused" gives true; "saving" has a row but gives false, so a caller that must tell a
    // passing state from an unknown text needs find_vm_state.
    return s && s->lasting;
}
