// SPDX-License-Identifier: Apache-2.0
// The texts in VirtualBox's VM log (VBox.log) that the controller acts on, in one
// table (vm_log_patterns.cc) with what each tells: a change of the VM's state or
// an error, the failures that the start and the supervision loop check for, a
// host port that VirtualBox could not bind, a pause of VirtualBox's own making.
// A new version's spelling is one more row. Searches skip the guest's lines
// ("Guest Log:"), which hold whatever the guest wrote, unless a row says the
// guest writes it.
#ifndef VELMARA_VBOX_VM_LOG_PATTERNS_H_
#define VELMARA_VBOX_VM_LOG_PATTERNS_H_

#include <string>

// What a line of the VM log tells.
enum class VM_LOG_SIGN {
    // A change of the VM's state or an error: the state may differ from the last
    // query's.
    STATE_NEWS,
    VM_EXTENSIONS_DISABLED,        // VT-x or AMD-V off in the BIOS
    VM_EXTENSIONS_IN_USE,          // another hypervisor holds them
    VM_EXTENSIONS_NOT_SUPPORTED,   // the processor has none
    POWERUP_FAILED,
    HOST_OUT_OF_MEMORY,
    HOST_MEMORY_LOW,               // the runtime error that pauses the VM
    GUEST_JOB_OUT_OF_MEMORY,       // the guest's own word for it
    GURU_MEDITATION,
    // A runtime error or a host event with which VirtualBox pauses the VM itself.
    VIRTUALBOX_PAUSED,
    // A host port that VirtualBox could not bind: a NAT forward, the remote
    // desktop server. The line holds the port; host_ports.cc reads which.
    FORWARD_BIND_FAILED,
    REMOTE_DESKTOP_BIND_FAILED,
};

struct VM_LOG_PATTERN {
    VM_LOG_SIGN sign;
    const char* text;
    // The guest writes it: searched in the guest's lines too.
    bool in_guest_lines;
};

// True for a line of the guest's ("Guest Log:").
bool is_guest_log_line(const std::string& line);

// True when the line of `text` that holds position `pos` is a guest's line.
bool is_guest_line_at(const std::string& text, size_t pos);

// True when the one line `line` shows `sign` (in one of VirtualBox's own lines,
// unless the sign's rows say the guest writes it).
bool line_shows(const std::string& line, VM_LOG_SIGN sign);

// True when a line of `text` shows `sign`, as line_shows.
bool text_shows(const std::string& text, VM_LOG_SIGN sign);

// True for a line that names a failure: a guru meditation, a failed power-up, the
// codes of the failure checks, a failed bind; the lines a dump of the log carries
// first.
bool is_failure_line(const std::string& line);

// True for a line that tells of a failed bind of a host port.
bool is_bind_failure_line(const std::string& line);

#endif  // VELMARA_VBOX_VM_LOG_PATTERNS_H_
