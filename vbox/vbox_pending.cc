// Placeholders for the run-control, snapshot, throttle and log operations until
// their own files replace them; each one reports "not implemented" or does nothing.
#include "vbox/vbox_common.h"
#include "vbox/vbox_vboxmanage.h"

#include "lib/error_numbers.h"

// A member function that isn't inline may have just one definition in a program, so a build links
// either these bodies or those in vbox_logs.cc and vbox_floppy.cc; with both, the link fails on
// duplicate symbols.
void VBOX_BASE::dump_hypervisor_logs(bool) {}
void VBOX_BASE::dump_vmguestlog_entries() {}
// False from these checks means that no such failure was found; here the answer comes without
// reading vm_log_tail.
bool VBOX_BASE::is_logged_failure_vm_extensions_disabled() { return false; }
bool VBOX_BASE::is_logged_failure_vm_extensions_in_use() { return false; }
bool VBOX_BASE::is_logged_failure_vm_extensions_not_supported() { return false; }
bool VBOX_BASE::is_logged_failure_vm_powerup() { return false; }
bool VBOX_BASE::is_logged_failure_host_out_of_memory() { return false; }
bool VBOX_BASE::is_logged_failure_guest_job_out_of_memory() { return false; }
// Returns 0 and leaves the caller's string as it was, just as the reader in vbox_logs.cc does when
// the log is missing.
int VBOX_BASE::get_system_log(std::string&, bool, unsigned int) { return 0; }
int VBOX_BASE::get_vm_log(std::string&, bool, unsigned int) { return 0; }
// The same result as vbox_logs.cc gives when the slot directory holds no vbox_trace.txt.
int VBOX_BASE::get_trace_log(std::string&, bool, unsigned int) { return ERR_NOT_FOUND; }
int VBOX_BASE::get_startup_log(std::string&, bool, unsigned int) { return 0; }
// 1 is also the answer for a job without a floppy; the string is left unchanged.
int VBOX_BASE::read_floppy(std::string&) { return 1; }
int VBOX_BASE::write_floppy(std::string&) { return 1; }

namespace vboxmanage {

int VBOX_VM::poll(bool) { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::start() { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::stop() { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::poweroff() { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::pause() { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::resume() { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::create_snapshot(double) { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::cleanup_snapshots(bool) { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::restore_snapshot() { return ERR_NOT_IMPLEMENTED; }
void VBOX_VM::dump_hypervisor_status_reports() {}
// The output argument isn't written on this path, so a caller must test the result before using
// the byte count.
int VBOX_VM::get_vm_network_bytes_sent(double&) { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::get_vm_network_bytes_received(double&) { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::get_vm_process_id() { return ERR_NOT_IMPLEMENTED; }
// Sets the output as well as returning 0: dump_hypervisor_logs in vbox_logs.cc prints an exit code
// only when it is nonzero.
int VBOX_VM::get_vm_exit_code(unsigned long& exit_code) {
    exit_code = 0;
    return 0;
}
// Hands back the stored field and measures nothing, so the value is as recent as its last
// assignment.
double VBOX_VM::get_vm_cpu_time() { return current_cpu_time; }
int VBOX_VM::set_network_access(bool) { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::set_cpu_usage(int) { return ERR_NOT_IMPLEMENTED; }
int VBOX_VM::set_network_usage(int) { return ERR_NOT_IMPLEMENTED; }
// Returns 0 although no priority changes, unlike the setters above, which return an error.
int VBOX_VM::lower_vm_process_priority() { return 0; }
int VBOX_VM::reset_vm_process_priority() { return 0; }

}  // namespace vboxmanage
