// SPDX-License-Identifier: Apache-2.0
// VirtualBox's logs for the task's record: the four readers, the dump to standard
// error, the copy of the guest's log lines and the failure checks.
#include "vbox/vbox_common.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "lib/vboxlog.h"
#include "vbox/vbox_vboxmanage.h"
#include "vbox/vboxmanage_output.h"

namespace {

// A tail read usually starts inside a line: once it comes close to the size
// asked for, the piece before the first line feed is dropped.
void trim_partial_first_line(std::string& text, unsigned int max_bytes) {
    if (max_bytes < 115 || text.size() < max_bytes - 115) return;
    size_t lf = text.find('\n');
    if (lf == std::string::npos) {
        text.clear();
    } else {
        text.erase(0, lf + 1);
    }
}

// Reads a log (whole, or its tail) into `text`; a file that is missing or cannot
// be read leaves `text` as it was.
void read_log(const std::string& path, std::string& text, bool tail, unsigned int max_bytes) {
    if (!gavra_file_exists(path.c_str())) return;
    std::string read;
    if (read_file_string(path.c_str(), read, tail ? max_bytes : 0, tail)) return;
    if (tail) trim_partial_first_line(read, max_bytes);
    text.swap(read);
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when the copy already holds what the source holds: the source is the same
// file with the same size and modification time, and it had not been modified for
// over a second when it was copied (so a later change, even within the clock's
// granularity, shows as a newer time), and nobody has touched the copy since.
bool copy_is_current(const VBOX_BASE& vm, const std::string& copy, const struct stat& source) {
    auto it = vm.log_copies.find(copy);
    if (it == vm.log_copies.end()) return false;
    const LOG_COPY& c = it->second;
    if (c.source_dev != source.st_dev || c.source_ino != source.st_ino ||
        c.source_size != source.st_size || !same_time(c.source_mtime, source.st_mtim)) {
        return false;
    }
    if (c.source_mtime.tv_sec + 1 >= c.copied_at.tv_sec) return false;
    struct stat now;
    if (stat(copy.c_str(), &now) != 0) return false;
    return now.st_ino == c.copy_ino && now.st_size == c.copy_size && same_time(now.st_mtim, c.copy_mtime);
}

// Copies a VirtualBox log into the slot directory, so that a copy stays with the
// task, and returns the copy's path. A failed copy leaves the previous copy.
std::string copy_log(VBOX_BASE& vm, const std::string& source, const char* copy_name) {
    std::string slot_dir;
    vm.get_slot_directory(slot_dir);
    std::string copy = slot_dir + "/" + copy_name;
    struct stat src;
    if (stat(source.c_str(), &src) == 0 && !copy_is_current(vm, copy, src)) {
        vm.log_copies.erase(copy);
        LOG_COPY c;
        clock_gettime(CLOCK_REALTIME, &c.copied_at);
        struct stat made;
        if (gavra_copy(source.c_str(), copy.c_str()) == 0 && stat(copy.c_str(), &made) == 0) {
            c.source_dev = src.st_dev;
            c.source_ino = src.st_ino;
            c.source_size = src.st_size;
            c.source_mtime = src.st_mtim;
            c.copy_ino = made.st_ino;
            c.copy_size = made.st_size;
            c.copy_mtime = made.st_mtim;
            vm.log_copies[copy] = c;
        }
    }
    return copy;
}

// Copies a VirtualBox log into the slot directory and reads the copy.
void copy_and_read_log(VBOX_BASE& vm, const std::string& source, const char* copy_name,
                       std::string& text, bool tail, unsigned int max_bytes) {
    read_log(copy_log(vm, source, copy_name), text, tail, max_bytes);
}

// The start and the end of a log, each at most `bytes` long and made of whole
// lines (the whole log when it is not longer than both); false when it cannot
// be read.
bool read_log_head_and_tail(const std::string& path, unsigned int bytes, std::string& text) {
    double size;
    if (!gavra_file_exists(path.c_str()) || file_size(path.c_str(), size)) return false;
    if (size <= 2.0 * bytes) return read_file_string(path.c_str(), text) == 0;
    std::string head, tail;
    if (read_file_string(path.c_str(), head, bytes, false)) return false;
    size_t lf = head.rfind('\n');
    head.erase(lf == std::string::npos ? 0 : lf + 1);
    if (read_file_string(path.c_str(), tail, bytes, true)) return false;
    trim_partial_first_line(tail, bytes);
    text = head + tail;
    return true;
}

// One decimal field of a time stamp, as "%d" reads it (leading white space and a
// sign allowed), but refusing values that do not fit an int.
bool read_stamp_field(const char*& p, int& value) {
    std::string_view number = leading_number(p);
    int v;
    if (read_int(number, INT_MIN, INT_MAX, v) != INT_TEXT_NUMBER) return false;
    value = v;
    p = number.data() + number.size();
    return true;
}

// "%d:%d:%d.%d" at the start of a VM log line; false unless all four are there.
bool read_time_stamp(const std::string& line, VBOX_TIMESTAMP& t) {
    const char* p = line.c_str();
    if (!read_stamp_field(p, t.hours) || *p++ != ':') return false;
    if (!read_stamp_field(p, t.minutes) || *p++ != ':') return false;
    if (!read_stamp_field(p, t.seconds) || *p++ != '.') return false;
    return read_stamp_field(p, t.fraction);
}

// Orders time stamps by hours, then minutes, seconds and fraction.
int compare_stamps(const VBOX_TIMESTAMP& a, const VBOX_TIMESTAMP& b) {
    const int x[] = {a.hours, a.minutes, a.seconds, a.fraction};
    const int y[] = {b.hours, b.minutes, b.seconds, b.fraction};
    for (int i = 0; i < 4; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

bool contains_any(const std::string& text, std::initializer_list<const char*> patterns) {
    for (const char* p : patterns) {
        if (text.find(p) != std::string::npos) return true;
    }
    return false;
}

// True when the line of `text` that holds position `pos` is a guest's line
// (VMMDev's "Guest Log:"), which holds whatever the guest wrote, VirtualBox's
// status names and state texts too (the guest's VBoxService reports its own
// VERR_NO_MEMORY so).
bool is_guest_line_at(const std::string& text, size_t pos) {
    size_t begin = text.rfind('\n', pos);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const size_t guest = text.find("Guest Log:", begin);
    return guest != std::string::npos && guest < end;
}

// As contains_any, but only in VirtualBox's own lines. Each pattern is searched
// in the whole text first: the checks run on every pass, and the text is up to
// 128 KB.
bool host_lines_contain_any(const std::string& text, std::initializer_list<const char*> patterns) {
    for (const char* p : patterns) {
        for (size_t at = text.find(p); at != std::string::npos; at = text.find(p, at + 1)) {
            if (!is_guest_line_at(text, at)) return true;
        }
    }
    return false;
}

// The position of the last `pattern` in one of VirtualBox's own lines, or npos.
size_t rfind_in_host_lines(const std::string& text, const std::string& pattern) {
    for (size_t at = text.rfind(pattern); at != std::string::npos;
         at = at == 0 ? std::string::npos : text.rfind(pattern, at - 1)) {
        if (!is_guest_line_at(text, at)) return at;
    }
    return std::string::npos;
}

// The part of the log since the VM last ran: after the last Console line that
// says so (the whole text when there is none).
std::string since_the_vm_last_ran(const std::string& log) {
    size_t at = rfind_in_host_lines(log, "Console: Machine state changed to 'Running'");
    return at == std::string::npos ? log : log.substr(at);
}

// VMMDev's guest lines end for the rest of the run when the logger mutes their
// group: "32768 messages from group DEV_VMM_BACKDOOR (#68), muting it."
bool is_guest_lines_muting_line(const std::string& line) {
    return line.find("DEV_VMM_BACKDOOR") != std::string::npos &&
           line.find("muting it.") != std::string::npos;
}

}  // namespace

int VBOX_BASE::get_system_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    copy_and_read_log(*this, vbox_home_dir + "/VBoxSVC.log", "VBoxSVC.log", log, tail_only,
                      buffer_size);
    return 0;
}

std::string VBOX_BASE::vm_log_folder_path() {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    const std::string machine_logs = slot_dir + "/" + master_name + "/Logs";
    if (vm_log_folder.empty()) return machine_logs;
    // A folder whose name holds " or \ reads two ways (vboxmanage_output.h): the
    // one that exists, else VirtualBox 7's.
    const std::string unescaped = vboxmanage::machine_readable_unescaped(vm_log_folder);
    if (unescaped == machine_logs || vm_log_folder == machine_logs) return machine_logs;
    if (!is_dir(unescaped.c_str()) && is_dir(vm_log_folder.c_str())) return vm_log_folder;
    return unescaped;
}

int VBOX_BASE::get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    copy_and_read_log(*this, vm_log_folder_path() + "/VBox.log", "VBox.log", log, tail_only,
                      buffer_size);
    return 0;
}

int VBOX_BASE::get_vm_log_for_checks(std::string& log) {
    std::string copy = copy_log(*this, vm_log_folder_path() + "/VBox.log", "VBox.log");
    std::string text;
    if (read_log_head_and_tail(copy, VM_LOG_CHECK_BYTES, text)) log.swap(text);
    return 0;
}

int VBOX_BASE::get_startup_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    copy_and_read_log(*this, vm_log_folder_path() + "/VBoxStartup.log", "VBoxStartup.log", log,
                      tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::string path = slot_dir + "/vbox_trace.txt";
    if (!gavra_file_exists(path.c_str())) return ERR_NOT_FOUND;
    read_log(path, log, tail_only, buffer_size);
    return 0;
}

void VBOX_BASE::dump_hypervisor_logs(bool include_logs) {
    std::string system_log, vm_log, startup_log, trace_log;
    get_system_log(system_log, true, 8192);
    get_vm_log(vm_log, true, 8192);
    get_startup_log(startup_log, true, 8192);
    get_trace_log(trace_log, true, 8192);
    unsigned long exit_code = 0;
    get_vm_exit_code(exit_code);

    if (include_logs) {
        fprintf(stderr,
                "\n    Hypervisor System Log:\n\n%s\n"
                "    VM Execution Log:\n\n%s\n"
                "    VM Startup Log:\n\n%s\n"
                "    VM Trace Log:\n\n%s",
                system_log.c_str(), vm_log.c_str(), startup_log.c_str(), trace_log.c_str());
    }
    if (exit_code != 0) {
        fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", static_cast<int>(exit_code),
                static_cast<unsigned int>(exit_code));
    }
}

// Each guest line is copied once although the same tail is read on every poll:
// a line is new when it stands after the last one copied. Lines are placed by
// their time stamp; lines of one stamp (two lines can be written in the same
// microsecond) by their order among the lines of that stamp; a line without a
// readable stamp just after the stamped guest line before it (or before every
// stamped line when there is none in the text), by the count of such lines since
// that one. So every line is copied once.
void VBOX_BASE::dump_vmguestlog_entries() {
    std::string log;
    get_vm_log(log, true, 16384);

    VBOX_TIMESTAMP previous_stamp;   // of the last stamped guest line read so far
    int lines_of_stamp = 0;          // stamped guest lines with that stamp so far
    int untimed_since_stamp = 0;
    size_t start = 0;
    for (size_t lf = log.find('\n'); lf != std::string::npos; lf = log.find('\n', start)) {
        std::string line = log.substr(start, lf - start);
        start = lf + 1;
        size_t guest = line.find("Guest Log:");
        if (guest == std::string::npos) {
            note_guest_lines_muted_(line);
            continue;
        }

        VBOX_TIMESTAMP stamp;
        if (read_time_stamp(line, stamp)) {
            bool same = lines_of_stamp > 0 && compare_stamps(stamp, previous_stamp) == 0;
            lines_of_stamp = same ? lines_of_stamp + 1 : 1;
            previous_stamp = stamp;
            untimed_since_stamp = 0;
        } else {
            ++untimed_since_stamp;
        }
        int order = compare_stamps(previous_stamp, last_guest_log_time);
        if (order == 0) order = lines_of_stamp - guest_log_lines_at_last_time;
        if (order == 0) order = untimed_since_stamp - untimed_guest_log_lines;
        if (order <= 0) continue;
        last_guest_log_time = previous_stamp;
        guest_log_lines_at_last_time = lines_of_stamp;
        untimed_guest_log_lines = untimed_since_stamp;
        // The guest's text is data, never a format.
        vboxlog_msg("%s", line.c_str() + guest);
    }
}

void VBOX_BASE::note_guest_lines_muted_(const std::string& line) {
    if (guest_lines_muted_noted || !is_guest_lines_muting_line(line)) return;
    guest_lines_muted_noted = true;
    // From here the guest's lines, a late EXIT_OUT_OF_MEMORY among them, are lost.
    size_t text = line.find(' ');
    vboxlog_msg("NOTE: VirtualBox writes no more of the guest's lines into the VM log in this run "
                "(it says: %s); the guest's later lines are not copied here.",
                text == std::string::npos ? line.c_str() : line.c_str() + text + 1);
}

// The checks below look for VirtualBox's status names in its own lines. VT-x
// switched off in the BIOS is VERR_VMX_MSR_ALL_VMX_DISABLED or ..._VMX_DISABLED
// from 6.1 on, ..._ALL_VMXON_DISABLED or ..._VMXON_DISABLED in 5.0 (the other two
// names are older still); the three ring-0 failures to lock or enable VT-x are
// the BIOS's doing as well.
bool VBOX_BASE::is_logged_failure_vm_extensions_disabled() {
    return host_lines_contain_any(
        vm_log_tail,
        {"VERR_VMX_MSR_ALL_VMX_DISABLED", "VERR_VMX_MSR_VMX_DISABLED",
         "VERR_VMX_MSR_ALL_VMXON_DISABLED", "VERR_VMX_MSR_VMXON_DISABLED",
         "VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED",
         "VERR_VMX_MSR_LOCKING_FAILED", "VERR_VMX_MSR_VMX_ENABLE_FAILED",
         "VERR_VMX_MSR_SMX_VMX_ENABLE_FAILED", "VERR_SVM_DISABLED"});
}

bool VBOX_BASE::is_logged_failure_vm_extensions_in_use() {
    return host_lines_contain_any(vm_log_tail, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_BASE::is_logged_failure_vm_extensions_not_supported() {
    return host_lines_contain_any(vm_log_tail, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

// 7.0 and later write hrc= where 6.1 wrote rc=; the code's name is E_FAIL on
// Windows and NS_ERROR_FAILURE elsewhere, so the line is known by its code.
bool VBOX_BASE::is_logged_failure_vm_powerup() {
    const char* const start = "Power up failed (vrc=VINF_SUCCESS, ";
    for (size_t at = vm_log_tail.find(start); at != std::string::npos;
         at = vm_log_tail.find(start, at + 1)) {
        if (is_guest_line_at(vm_log_tail, at)) continue;
        size_t line_end = vm_log_tail.find('\n', at);
        std::string line = vm_log_tail.substr(at, line_end == std::string::npos ? std::string::npos
                                                                                : line_end - at);
        if (line.find("rc=") != std::string::npos && line.find(" (0X80004005))") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The host's memory ran out: at the start (VERR_NO_MEMORY), for the pages of a
// running VM (PGM's "Failed to procure handy pages; rc=" with VERR_NO_MEMORY,
// VERR_NO_PHYS_MEMORY or VERR_LOCK_FAILED, and the runtime error HostMemoryLow
// that pauses the VM), or with no page left at all (VERR_EM_NO_MEMORY, a guru
// meditation).
bool VBOX_BASE::is_logged_failure_host_out_of_memory() {
    return host_lines_contain_any(vm_log_tail,
                                  {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY", "VERR_NO_PHYS_MEMORY",
                                   "VERR_LOCK_FAILED", "HostMemoryLow"});
}

bool VBOX_BASE::is_logged_failure_host_memory_low() {
    return host_lines_contain_any(since_the_vm_last_ran(vm_log_tail), {"HostMemoryLow"});
}

bool VBOX_BASE::is_logged_failure_guest_job_out_of_memory() {
    return contains_any(vm_log_tail, {"EXIT_OUT_OF_MEMORY"});
}

std::string VBOX_BASE::logged_runtime_error() {
    const std::string marker = "errorID=";
    std::string recent = since_the_vm_last_ran(vm_log_tail);
    size_t at = rfind_in_host_lines(recent, marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    size_t end = recent.find_first_of(" \n", at);
    return recent.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

namespace vboxmanage {

// Nothing to report on this platform.
void VBOX_VM::dump_hypervisor_status_reports() {}

}  // namespace vboxmanage
