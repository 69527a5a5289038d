// SPDX-License-Identifier: Apache-2.0
// VirtualBox's VM states, as showvminfo's VMState names them, with what each
// means for the controller: one table read by the state flags that poll sets and
// by the state schedule's question whether the VM stays in a state by itself.
#ifndef VELMARA_VBOX_VM_STATES_H_
#define VELMARA_VBOX_VM_STATES_H_

#include <string>

struct VM_STATE_FLAGS {
    const char* name;
    // The VM's process runs the machine (transitional states included).
    bool online;
    bool saving;
    bool restoring;
    bool suspended;
    // The VM died: aborted, aborted-saved (with a saved state) or gurumeditation.
    bool crashed;
    // The VM stays in it until something happens to it (running, paused, powered
    // off, saved, crashed); false for the states it passes through.
    bool lasting;
};

// The entry of a state text, or nullptr for a text that is not one of them
// (VirtualBox's own "unknown", or one of a later version).
const VM_STATE_FLAGS* find_vm_state(const std::string& state);

// True for a state text whose entry is lasting; false for the states the VM passes
// through and for texts unknown.
bool is_lasting_vm_state(const std::string& state);

#endif  // VELMARA_VBOX_VM_STATES_H_
