// SPDX-License-Identifier: Apache-2.0
// Fuzzes the controller's reading of the VM's log, VBox.log, which carries the
// guest's own log lines: the "Process ID:" reader, the copy of the guest's lines
// into the wrapper log and the failure checks on the log's tail. Checks that the
// process id is only changed when the log names one, and that a second pass over
// the same log copies nothing more (each guest line is copied once).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_slot.h"
#include "lib/error_numbers.h"
#include "vbox/vbox_vboxmanage.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

bool same(const VBOX_TIMESTAMP& a, const VBOX_TIMESTAMP& b) {
    return a.hours == b.hours && a.minutes == b.minutes && a.seconds == b.seconds &&
           a.fraction == b.fraction;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Made once and never destroyed, like the driver's controller.
    static vboxmanage::VBOX_VM* vm = [] {
        auto* v = new vboxmanage::VBOX_VM();
        v->master_name = "gavra_fuzz";
        return v;
    }();
    fuzz_slot::SCOPE in_slot;
    mkdir("gavra_fuzz", 0700);
    mkdir("gavra_fuzz/Logs", 0700);
    fuzz_slot::write_file("gavra_fuzz/Logs/VBox.log", data, size);

    vm->vm_pid = 4242;
    int retval = vm->get_vm_process_id();
    check(retval == 0 || retval == ERR_NOT_FOUND);
    if (retval == ERR_NOT_FOUND) check(vm->vm_pid == 4242);

    vm->last_guest_log_time = VBOX_TIMESTAMP();
    vm->untimed_guest_log_lines = 0;
    vm->dump_vmguestlog_entries();
    const VBOX_TIMESTAMP stamp = vm->last_guest_log_time;
    const int untimed = vm->untimed_guest_log_lines;
    vm->dump_vmguestlog_entries();
    check(same(stamp, vm->last_guest_log_time) && untimed == vm->untimed_guest_log_lines);

    vm->get_vm_log(vm->vm_log_tail, true, 8192);
    check(vm->vm_log_tail.size() <= 8192);
    vm->is_logged_failure_vm_extensions_disabled();
    vm->is_logged_failure_vm_extensions_in_use();
    vm->is_logged_failure_vm_extensions_not_supported();
    vm->is_logged_failure_vm_powerup();
    vm->is_logged_failure_host_out_of_memory();
    vm->is_logged_failure_guest_job_out_of_memory();
    return 0;
}
