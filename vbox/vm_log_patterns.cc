// SPDX-License-Identifier: Apache-2.0
// The table of VirtualBox's VM log texts; see vm_log_patterns.h.
#include "vbox/vm_log_patterns.h"

namespace {

using S = VM_LOG_SIGN;

const VM_LOG_PATTERN VM_LOG_PATTERNS[] = {
    // The VMM's and the Console's state lines, the guru meditation's block,
    // VMSetError's pair, COM errors, the runtime errors that pause the VM
    // (HostMemoryLow and the like), a failed power-up, and PGM's lines when the
    // host's memory runs out (vm-log facts, sections 5 and 6).
    {S::STATE_NEWS, "Changing the VM state from", false},
    {S::STATE_NEWS, "Console: Machine state changed to", false},
    {S::STATE_NEWS, "Guru Meditation", false},
    {S::STATE_NEWS, "VMSetError:", false},
    {S::STATE_NEWS, "ERROR [COM]", false},
    {S::STATE_NEWS, "runtime error", false},
    {S::STATE_NEWS, "Power up failed", false},
    {S::STATE_NEWS, "handy pages", false},

    // VT-x switched off in the BIOS: ..._ALL_VMX_DISABLED or ..._VMX_DISABLED from
    // 6.1 on, ..._ALL_VMXON_DISABLED or ..._VMXON_DISABLED in 5.0 (the next two
    // names are older still); the three ring-0 failures to lock or enable VT-x
    // are the BIOS's doing as well.
    {S::VM_EXTENSIONS_DISABLED, "VERR_VMX_MSR_ALL_VMX_DISABLED", false},
    {S::VM_EXTENSIONS_DISABLED, "VERR_VMX_MSR_VMX_DISABLED", false},
    {S::VM_EXTENSIONS_DISABLED, "VERR_VMX_MSR_ALL_VMXON_DISABLED", false},
    {S::VM_EXTENSIONS_DISABLED, "VERR_VMX_MSR_VMXON_DISABLED", false},
    {S::VM_EXTENSIONS_DISABLED, "VERR_VMX_MSR_LOCKED_OR_DISABLED", false},
    {S::VM_EXTENSIONS_DISABLED, "VERR_VMX_MSR_SMX_VMXON_DISABLED", false},
    {S::VM_EXTENSIONS_DISABLED, "VERR_VMX_MSR_LOCKING_FAILED", false},
    {S::VM_EXTENSIONS_DISABLED, "VERR_VMX_MSR_VMX_ENABLE_FAILED", false},
    {S::VM_EXTENSIONS_DISABLED, "VERR_VMX_MSR_SMX_VMX_ENABLE_FAILED", false},
    {S::VM_EXTENSIONS_DISABLED, "VERR_SVM_DISABLED", false},
    {S::VM_EXTENSIONS_IN_USE, "VERR_VMX_IN_VMX_ROOT_MODE", false},
    {S::VM_EXTENSIONS_IN_USE, "VERR_SVM_IN_USE", false},
    {S::VM_EXTENSIONS_NOT_SUPPORTED, "VERR_VMX_NO_VMX", false},
    {S::VM_EXTENSIONS_NOT_SUPPORTED, "VERR_SVM_NO_SVM", false},

    // 7.0 and later write hrc= where 6.1 wrote rc=; the code's name is E_FAIL on
    // Windows and NS_ERROR_FAILURE elsewhere.
    {S::POWERUP_FAILED, "Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))", false},
    {S::POWERUP_FAILED, "Power up failed (vrc=VINF_SUCCESS, hrc=E_FAIL (0X80004005))", false},
    {S::POWERUP_FAILED, "Power up failed (vrc=VINF_SUCCESS, rc=NS_ERROR_FAILURE (0X80004005))", false},
    {S::POWERUP_FAILED, "Power up failed (vrc=VINF_SUCCESS, hrc=NS_ERROR_FAILURE (0X80004005))", false},

    // The host's memory ran out: at the start (VERR_NO_MEMORY), for the pages of
    // a running VM (PGM's "Failed to procure handy pages; rc=" with
    // VERR_NO_MEMORY, VERR_NO_PHYS_MEMORY or VERR_LOCK_FAILED, and the runtime
    // error HostMemoryLow that pauses the VM), or with no page left at all
    // (VERR_EM_NO_MEMORY, a guru meditation).
    {S::HOST_OUT_OF_MEMORY, "VERR_EM_NO_MEMORY", false},
    {S::HOST_OUT_OF_MEMORY, "VERR_NO_MEMORY", false},
    {S::HOST_OUT_OF_MEMORY, "VERR_NO_PHYS_MEMORY", false},
    {S::HOST_OUT_OF_MEMORY, "VERR_LOCK_FAILED", false},
    {S::HOST_OUT_OF_MEMORY, "HostMemoryLow", false},
    {S::HOST_MEMORY_LOW, "HostMemoryLow", false},
    {S::GUEST_JOB_OUT_OF_MEMORY, "EXIT_OUT_OF_MEMORY", true},

    {S::GURU_MEDITATION, "Guru Meditation", false},

    // VirtualBox pauses a VM itself for a runtime error (the host's memory or
    // disk full: "VM: Raising runtime error 'HostMemoryLow'", "Console: VM
    // runtime error: ... errorID=DrvVD_DISKFULL"), and for the host's suspend or
    // a low battery ("Pausing VM execution, reason '...'"); a pause asked for by
    // a program (controlvm pause) writes none of these.
    {S::VIRTUALBOX_PAUSED, "Raising runtime error", false},
    {S::VIRTUALBOX_PAUSED, "VM runtime error:", false},
    {S::VIRTUALBOX_PAUSED, "Pausing VM execution, reason", false},

    // A host port VirtualBox could not bind. Which version writes which line, and
    // how the port is read from it, is port_failure_patterns.cc's: 5.0 "NAT: failed
    // to redirect TCP IP:P => ...", 6.x and 7.0 "NAT: Failed to redirect TCP IP:P
    // -> ...:G (...)", 7.1 and later "NAT#0: configuration error: failed to set up
    // redirection of P to G"; the remote desktop server: "can't bind to the
    // port: P" (6.1 and later "port(s): P").
    {S::FORWARD_BIND_FAILED, "NAT: failed to redirect", false},
    {S::FORWARD_BIND_FAILED, "NAT: Failed to redirect", false},
    {S::FORWARD_BIND_FAILED, "failed to set up redirection of", false},
    {S::REMOTE_DESKTOP_BIND_FAILED, "can't bind to the port", false},
};

bool is_failure_sign(VM_LOG_SIGN sign) { return sign != S::STATE_NEWS && sign != S::VIRTUALBOX_PAUSED; }

bool row_matches(const VM_LOG_PATTERN& row, const std::string& line, bool guest) {
    return (!guest || row.in_guest_lines) && line.find(row.text) != std::string::npos;
}


}  // namespace

bool is_guest_line_at(const std::string& text, size_t pos) {
    size_t begin = text.rfind('\n', pos);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const size_t guest = text.find("Guest Log:", begin);
    return guest != std::string::npos && guest < end;
}

bool is_guest_log_line(const std::string& line) { return line.find("Guest Log:") != std::string::npos; }

bool line_shows(const std::string& line, VM_LOG_SIGN sign) {
    const bool guest = is_guest_log_line(line);
    for (const VM_LOG_PATTERN& row : VM_LOG_PATTERNS) {
        if (row.sign == sign && row_matches(row, line, guest)) return true;
    }
    return false;
}

bool text_shows(const std::string& text, VM_LOG_SIGN sign) {
    // Each pattern is searched in the whole text first: the checks run on every
    // pass, and the text is up to 128 KB.
    for (const VM_LOG_PATTERN& row : VM_LOG_PATTERNS) {
        if (row.sign != sign) continue;
        for (size_t at = text.find(row.text); at != std::string::npos; at = text.find(row.text, at + 1)) {
            if (row.in_guest_lines || !is_guest_line_at(text, at)) return true;
        }
    }
    return false;
}

bool is_failure_line(const std::string& line) {
    const bool guest = is_guest_log_line(line);
    for (const VM_LOG_PATTERN& row : VM_LOG_PATTERNS) {
        if (is_failure_sign(row.sign) && row_matches(row, line, guest)) return true;
    }
    // A failed power-up names its reason in codes of its own (vrc=VERR_...).
    return !guest && line.find("Power up failed") != std::string::npos;
}

bool is_bind_failure_line(const std::string& line) {
    return line_shows(line, S::FORWARD_BIND_FAILED) || line_shows(line, S::REMOTE_DESKTOP_BIND_FAILED);
}
