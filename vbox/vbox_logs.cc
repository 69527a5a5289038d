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
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "lib/vboxlog.h"
#include "vbox/vbox_vboxmanage.h"
#include "vbox/vm_log.h"
#include "vbox/vm_log_patterns.h"
#include "vbox/vboxmanage_output.h"

namespace {


// Reads a log (whole, or its tail) into `text`; a file that is missing or cannot
// be read leaves `text` as it was.
void read_log(const std::string& path, std::string& text, bool tail, unsigned int max_bytes) {
    if (!gavra_file_exists(path.c_str())) return;
    std::string read;
    if (read_file_string(path.c_str(), read, tail ? max_bytes : 0, tail)) return;
    if (tail) trim_partial_first_line(read, max_bytes);
    text.swap(read);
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

// The position of the last `pattern` in one of VirtualBox's own lines, or npos.
size_t rfind_in_host_lines(const std::string& text, const std::string& pattern) {
    for (size_t at = text.rfind(pattern); at != std::string::npos;
         at = at == 0 ? std::string::npos : text.rfind(pattern, at - 1)) {
        size_t begin = text.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        const size_t end = text.find('\n', at);
        if (!is_guest_log_line(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin))) {
            return at;
        }
    }
    return std::string::npos;
}

// The part of the log since the VM last ran: after the last Console line that
// says so (the whole text when there is none).
std::string since_the_vm_last_ran(const std::string& log) {
    size_t at = rfind_in_host_lines(log, "Console: Machine state changed to 'Running'");
    return at == std::string::npos ? log : log.substr(at);
}

// The guest's text as the wrapper log shows it: control characters (other than
// the tab) would clear a reader's terminal or forge a line of velmara's, so they
// are shown as \xNN, as are the 8-bit controls (a lone byte 0x80-0x9f, or UTF-8's
// U+0080-U+009F) that terminals also obey. Other UTF-8 text stays as it is.
std::string shown_escaped(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    int continuing = 0;   // continuation bytes still due in a UTF-8 sequence
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        bool control = (c < 0x20 && c != '\t') || c == 0x7f;
        if (c >= 0x80 && c <= 0xbf) {
            control = continuing == 0 && c <= 0x9f;
            if (continuing > 0) --continuing;
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            char buf[9];
            snprintf(buf, sizeof(buf), "\\x%02x\\x%02x", c, next);
            shown += buf;
            ++i;
            continuing = 0;
            continue;
        } else {
            continuing = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
        }
        if (!control) {
            shown += static_cast<char>(c);
            continue;
        }
        char buf[5];
        snprintf(buf, sizeof(buf), "\\x%02x", c);
        shown += buf;
    }
    return shown;
}

// How much of the trace's end the dump reads to find the failed commands in.
const unsigned int TRACE_READ_BYTES = 262144;

// True for a trace entry of a query that succeeded: the routine (the version,
// the lists, the state and media queries), which tells nothing of a failure and
// would fill the dump with pages of settings.
bool is_routine_entry(const std::string& entry) {
    if (entry.find("\nExit Code: 0\n") == std::string::npos) return false;
    static const char* const QUERIES[] = {"--version", "list ", "showvminfo ", "showhdinfo ",
                                          "showmediuminfo ", "metrics ", "guestproperty "};
    const size_t at = entry.find("Command: VBoxManage -q ");
    if (at == std::string::npos) return false;
    const size_t verb = at + sizeof("Command: VBoxManage -q ") - 1;
    for (const char* q : QUERIES) {
        if (entry.compare(verb, strlen(q), q) == 0) return true;
    }
    return false;
}

// The trace's entries without the routine ones (is_routine_entry): the failed
// commands and those that changed the VM, the last `max_bytes` of them; text
// that holds no entry is kept.
std::string failed_commands(const std::string& trace, size_t max_bytes) {
    const std::string mark = "\nCommand: ";
    size_t at = trace.find(mark);
    if (at == std::string::npos) return trace;
    std::string failed;
    while (at != std::string::npos) {
        // An entry starts at its stamp's line, just before "Command: ".
        size_t begin = trace.rfind('\n', at == 0 ? 0 : at - 1);
        begin = begin == std::string::npos ? 0 : begin + 1;
        size_t next = trace.find(mark, at + 1);
        size_t end = trace.size();
        if (next != std::string::npos) {
            end = trace.rfind('\n', next - 1);
            end = end == std::string::npos || end < at ? next : end + 1;
        }
        const std::string entry = trace.substr(begin, end - begin);
        if (!is_routine_entry(entry)) failed += entry;
        at = next;
    }
    if (failed.size() > max_bytes) {
        failed.erase(0, failed.size() - max_bytes);
        trim_partial_first_line(failed, static_cast<unsigned int>(max_bytes));
    }
    return failed;
}

// The lines that name the failure which `tail` does not hold, one a line, for
// the dump to put before the tail.
std::string failure_lines_before(const std::vector<std::string>& lines, const std::string& tail) {
    std::string text;
    for (const std::string& line : lines) {
        if (tail.find(line) == std::string::npos) text += line + "\n";
    }
    if (!text.empty()) text += "    [...]\n";
    return text;
}

// VMMDev's guest lines end for the rest of the run when the logger mutes their
// group: "32768 messages from group DEV_VMM_BACKDOOR (#68), muting it."
bool is_guest_lines_muting_line(const std::string& line) {
    return line.find("DEV_VMM_BACKDOOR") != std::string::npos &&
           line.find("muting it.") != std::string::npos;
}

}  // namespace

std::string VBOX_BASE::copy_log_(LOG_COPY& copy, const std::string& source, const char* name) {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    const std::string path = slot_dir + "/" + name;
    copy.look(source, path, LOG_COPY::SINK());
    return path;
}

int VBOX_BASE::get_system_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    read_log(copy_log_(system_log_copy_, vbox_home_dir + "/VBoxSVC.log", "VBoxSVC.log"), log,
             tail_only, buffer_size);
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

std::string VBOX_BASE::vm_log_file() { return vm_log_folder_path() + "/" + VM_LOG::FILE_NAME; }

const VBOX_BASE::VM_LOG_PATHS& VBOX_BASE::vm_log_paths_now_() {
    VM_LOG_PATHS& p = vm_log_paths_;
    if (p.built && p.folder == vm_log_folder && p.machine == master_name) return p;
    std::string slot_dir;
    get_slot_directory(slot_dir);
    p.source = vm_log_file();
    p.copy = slot_dir + "/" + VM_LOG::FILE_NAME;
    // A folder name that reads two ways is chosen by what exists (vm_log_folder_path):
    // asked again at every look until it reads one way.
    p.built = vboxmanage::machine_readable_unescaped(vm_log_folder) == vm_log_folder;
    p.folder = vm_log_folder;
    p.machine = master_name;
    return p;
}

VM_LOG_NEWS VBOX_BASE::read_vm_log() {
    const VM_LOG_PATHS& paths = vm_log_paths_now_();
    const VM_LOG_NEWS news = vm_log_.look(paths.source, paths.copy);
    if (news.changed) copy_guest_lines_(vm_log_.new_lines());
    return news;
}

int VBOX_BASE::get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    read_vm_log();
    std::string slot_dir;
    get_slot_directory(slot_dir);
    read_log(slot_dir + "/" + VM_LOG::FILE_NAME, log, tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_vm_log_for_checks(std::string& log) {
    read_vm_log();
    if (vm_log_.present()) log = vm_log_.checks_text();
    return 0;
}

int VBOX_BASE::get_startup_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    read_log(copy_log_(startup_log_copy_, vm_log_folder_path() + "/VBoxStartup.log", "VBoxStartup.log"),
             log, tail_only, buffer_size);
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
    get_trace_log(trace_log, true, TRACE_READ_BYTES);
    trace_log = failed_commands(trace_log, 8192);
    unsigned long exit_code = 0;
    get_vm_exit_code(exit_code);

    if (include_logs) {
        fprintf(stderr,
                "\n    Hypervisor System Log:\n\n%s\n"
                "    VM Execution Log:\n\n%s%s\n"
                "    VM Startup Log:\n\n%s\n"
                "    VM Trace Log:\n\n%s",
                system_log.c_str(), failure_lines_before(vm_log_.failure_lines(), vm_log).c_str(),
                vm_log.c_str(), startup_log.c_str(), trace_log.c_str());
    }
    if (exit_code != 0) {
        fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", static_cast<int>(exit_code),
                static_cast<unsigned int>(exit_code));
    }
}

void VBOX_BASE::dump_vmguestlog_entries() { read_vm_log(); }

// Each guest line is read once (VM_LOG hands on only what was appended); the
// time stamp of the last one copied is kept for the record: lines of one stamp
// (two lines can be written in the same microsecond) counted, a line without a
// readable stamp counted since the stamped guest line before it.
void VBOX_BASE::copy_guest_lines_(const std::string& lines) {
    size_t start = 0;
    for (size_t lf = lines.find('\n'); lf != std::string::npos; lf = lines.find('\n', start)) {
        const std::string line = lines.substr(start, lf - start);
        start = lf + 1;
        const size_t guest = line.find("Guest Log:");
        if (guest == std::string::npos) {
            note_guest_lines_muted_(line);
            continue;
        }
        VBOX_TIMESTAMP stamp;
        if (read_time_stamp(line, stamp)) {
            const bool same = guest_log_lines_at_last_time > 0 && compare_stamps(stamp, last_guest_log_time) == 0;
            guest_log_lines_at_last_time = same ? guest_log_lines_at_last_time + 1 : 1;
            last_guest_log_time = stamp;
            untimed_guest_log_lines = 0;
        } else {
            ++untimed_guest_log_lines;
        }
        // The guest's text is data, never a format, and never a terminal's command.
        vboxlog_msg("%s", shown_escaped(line.substr(guest)).c_str());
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

// The checks look for VirtualBox's status names in its own lines (the table of
// vbox/vm_log_patterns.cc).
bool VBOX_BASE::is_logged_failure_vm_extensions_disabled() {
    return text_shows(vm_log_tail, VM_LOG_SIGN::VM_EXTENSIONS_DISABLED);
}

bool VBOX_BASE::is_logged_failure_vm_extensions_in_use() {
    return text_shows(vm_log_tail, VM_LOG_SIGN::VM_EXTENSIONS_IN_USE);
}

bool VBOX_BASE::is_logged_failure_vm_extensions_not_supported() {
    return text_shows(vm_log_tail, VM_LOG_SIGN::VM_EXTENSIONS_NOT_SUPPORTED);
}

bool VBOX_BASE::is_logged_failure_vm_powerup() {
    return text_shows(vm_log_tail, VM_LOG_SIGN::POWERUP_FAILED);
}

bool VBOX_BASE::is_logged_failure_host_out_of_memory() {
    return text_shows(vm_log_tail, VM_LOG_SIGN::HOST_OUT_OF_MEMORY);
}

bool VBOX_BASE::is_logged_failure_host_memory_low() {
    return text_shows(since_the_vm_last_ran(vm_log_tail), VM_LOG_SIGN::HOST_MEMORY_LOW);
}

bool VBOX_BASE::is_logged_failure_guest_job_out_of_memory() {
    return text_shows(vm_log_tail, VM_LOG_SIGN::GUEST_JOB_OUT_OF_MEMORY);
}

bool VBOX_BASE::is_logged_pause_of_virtualbox() {
    return text_shows(since_the_vm_last_ran(vm_log_tail), VM_LOG_SIGN::VIRTUALBOX_PAUSED);
}

namespace {

// The position of the first `pattern` in one of VirtualBox's own lines, or npos.
size_t find_in_host_lines(const std::string& text, const char* pattern) {
    for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) {
        if (!is_guest_line_at(text, at)) return at;
    }
    return std::string::npos;
}

}  // namespace

// A power-off asked from outside the VM (VBoxManage controlvm, the service's
// end, a host shutdown) is logged by the Console before the VM's own state
// changes; a VM that powers itself off (the guest's ACPI power-off) changes state
// first, and any Console line comes after.
VBOX_BASE::STOP_CAUSE VBOX_BASE::logged_stop_cause() {
    const std::string recent = since_the_vm_last_ran(vm_log_tail);
    if (find_in_host_lines(recent, "VBoxSVC became unavailable") != std::string::npos) {
        return STOP_CAUSE::SERVICE_GONE;
    }
    if (find_in_host_lines(recent, "SSM: Successfully saved the VM state") != std::string::npos) {
        return STOP_CAUSE::OUTSIDE;
    }
    const size_t request = find_in_host_lines(
        recent, "Console::powerDown(): A request to power off the VM has been issued");
    const size_t powering_off = find_in_host_lines(recent, "to 'POWERING_OFF'");
    if (request != std::string::npos && (powering_off == std::string::npos || request < powering_off)) {
        return STOP_CAUSE::OUTSIDE;
    }
    if (powering_off != std::string::npos) return STOP_CAUSE::GUEST;
    return STOP_CAUSE::UNKNOWN;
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
