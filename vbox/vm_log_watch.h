// SPDX-License-Identifier: Apache-2.0
// VM_LOG_WATCH: follows the VM's current log (VBox.log) between full state queries.
// Each look is one stat of the file; only what was appended since the last look is
// read, and its complete lines are searched for the lines with which VirtualBox
// logs a change of the VM's state or an error. VirtualBox starts a new file at each
// power-up (the old one is renamed): a file other than the one seen before is read
// from its start. Main thread only.
#ifndef VELMARA_VBOX_VM_LOG_WATCH_H_
#define VELMARA_VBOX_VM_LOG_WATCH_H_

#include <sys/types.h>
#include <time.h>

#include <string>

// What one look found.
struct VM_LOG_NEWS {
    // The file differs from the last look: written to, replaced, appeared or gone.
    bool changed = false;
    // A line of VirtualBox's own (not the guest's) told of a change of the VM's state
    // or of an error, or the file was replaced or went away: the state may differ
    // from what the last query found.
    bool tells_of_state = false;
};

// True for a line of the VM log with which VirtualBox tells of a state change or
// an error ("Changing the VM state from", "Console: Machine state changed to", a
// guru meditation, VMSetError, COM errors, runtime errors, a failed power-up, the
// host's memory running out). The guest's lines ("Guest Log:") never are.
bool is_vm_state_line(const std::string& line);

// The state that a line "Console: Machine state changed to '<State>'" names, in
// showvminfo's words ("PoweredOff" -> "poweroff", "GuruMeditation" ->
// "gurumeditation", the others in lower case); empty for any other line.
std::string console_state_of_line(const std::string& line);

class VM_LOG_WATCH {
  public:
    // Looks at the log at `path`.
    VM_LOG_NEWS look(const std::string& path);
    // Forgets the file: the next look reads whatever is at the path from its start.
    void forget();
    // The state the last Console line read from the current file names (see
    // console_state_of_line); empty when none was read. VirtualBox writes that line
    // a moment before showvminfo reports the new state, so a query that disagrees
    // with it may have come too soon.
    const std::string& console_state() const { return console_state_; }

  private:
    // Reads the bytes from read_to_ up to `size` and searches their lines.
    bool read_appended_(const std::string& path, off_t size);

    bool known_ = false;   // a file was seen at the last look
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    off_t size_ = 0;
    struct timespec mtime_ = {0, 0};
    off_t read_to_ = 0;     // bytes of the file searched so far
    std::string partial_;   // the beginning of a line whose end was not written yet
    std::string console_state_;
};

#endif  // VELMARA_VBOX_VM_LOG_WATCH_H_
