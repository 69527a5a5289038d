// SPDX-License-Identifier: Apache-2.0
// VM_LOG: the one reader of the current run's VM log (VBox.log). Each look reads
// what was appended since the last (LOG_COPY, which also keeps the slot's copy)
// and hands it, once, to everyone who needs it: the lines with which VirtualBox
// tells of a change of the VM's state or an error (for the state watch), the
// guest's lines (for the copy into the wrapper log, by the controller), the lines
// that name a failure, the failed binds of host ports, and the start and end of
// the file that the failure checks read. VirtualBox starts a new file at each
// power-up (the old one is renamed): a file other than the one seen before is
// read from its start. The controller owns the one instance and says where the
// file is (VBOX_BASE::vm_log_file). Main thread only.
#ifndef VELMARA_VBOX_VM_LOG_H_
#define VELMARA_VBOX_VM_LOG_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "vbox/log_copy.h"

// What one look found.
struct VM_LOG_NEWS {
    // The file differs from the last look: written to, replaced, appeared or gone.
    bool changed = false;
    // A line of VirtualBox's own (not the guest's) told of a change of the VM's state
    // or of an error, or the file was replaced or went away, or more was written
    // than one look searches: the state may differ from what the last query found.
    bool tells_of_state = false;
};

// True for a line of the VM log with which VirtualBox tells of a state change or
// an error (the STATE_NEWS rows of vm_log_patterns.cc). The guest's lines never are.
bool is_vm_state_line(const std::string& line);

// The state that a line "Console: Machine state changed to '<State>'" names, in
// showvminfo's words ("PoweredOff" -> "poweroff", "GuruMeditation" ->
// "gurumeditation", the others in lower case); empty for any other line.
std::string console_state_of_line(const std::string& line);

class VM_LOG {
  public:
    // The file's name in the VM's log folder, and of its copy in the slot.
    static const char FILE_NAME[];
    // How much of the start and of the end of the file the failure checks read:
    // the codes of a failed start stand near its start, and a guru meditation's
    // dump of tens of kilobytes follows the code that caused it.
    static constexpr size_t CHECK_BYTES = 65536;
    // The most handed on as lines at one look. A VM that logs more than this
    // within a pass is doing something that a full query should look at anyway;
    // the copy and the checks' text still get every byte.
    static constexpr size_t MOST_HANDED_AT_ONCE = 256 * 1024;

    // Looks at the log at `source`, appends what is new to the copy at `copy`.
    VM_LOG_NEWS look(const std::string& source, const std::string& copy);
    // The complete lines that the last look read (empty when it read none).
    const std::string& new_lines() const { return new_lines_; }
    // A log file is there (as at the last look).
    bool present() const { return present_; }
    // The start and the end of the current file, each at most CHECK_BYTES long
    // and in whole lines (all of it when it is not longer than both).
    std::string checks_text() const;
    // The state that the last Console line of the current file names (see
    // console_state_of_line); empty when none was read. VirtualBox writes that line
    // a moment before showvminfo reports the new state, so a query that disagrees
    // with it may have come too soon.
    const std::string& console_state() const { return console_state_; }
    // The current file's lines that name a failure (a guru meditation, a failed
    // power-up, the checks' codes), the first MOST_FAILURE_LINES of them.
    static constexpr size_t MOST_FAILURE_LINES = 32;
    const std::vector<std::string>& failure_lines() const { return failure_lines_; }
    // The current file's lines that tell of a host port VirtualBox could not bind,
    // in order, the first MOST_BIND_LINES of them.
    static constexpr size_t MOST_BIND_LINES = 256;
    const std::vector<std::string>& bind_failure_lines() const { return bind_lines_; }
    // The file at `source` is an earlier run's: what it holds now is not handed
    // on as lines (its guest lines were copied by the run that wrote them), only
    // what is appended to it later.
    void skip_present(const std::string& source);
    // Bytes written to the copy so far.
    unsigned long long bytes_copied() const { return copy_.bytes_written(); }

  private:
    void begin_file_();
    void take_bytes_(const char* data, size_t length, off_t offset);
    void take_line_(const std::string& line);

    LOG_COPY copy_;
    bool present_ = false;
    // Bytes of the current file before this offset are not handed on as lines.
    off_t hand_from_ = 0;
    dev_t skip_dev_ = 0;
    ino_t skip_ino_ = 0;
    bool skip_set_ = false;
    off_t skip_to_ = 0;
    std::string head_;        // the file's first CHECK_BYTES
    std::string rest_;        // what follows, its last CHECK_BYTES..2*CHECK_BYTES kept
    off_t size_seen_ = 0;
    std::string partial_;     // the beginning of a line whose end was not written yet
    std::string new_lines_;
    bool flooded_ = false;    // the last look read more than it hands on
    std::string console_state_;
    std::vector<std::string> failure_lines_;
    std::vector<std::string> bind_lines_;
};

// A tail read of a log usually starts inside a line: once the text read comes
// close to the `max_bytes` asked for, the piece before its first line feed is
// dropped.
void trim_partial_first_line(std::string& text, size_t max_bytes);

#endif  // VELMARA_VBOX_VM_LOG_H_
