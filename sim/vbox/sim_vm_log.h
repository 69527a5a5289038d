// SPDX-License-Identifier: Apache-2.0
// VBox.log as a VM process writes it: every physical line prefixed with the
// program time (microseconds since the VM process started, "hh:mm:ss.ffffff "),
// and the VMMDev backdoor through which a guest's bytes become
// "VMMDev: Guest Log: ..." lines: a line ends at '\n' or '\r', an empty one is
// dropped, a long one is written in 511-byte pieces, and after 32768 such lines
// the group is muted for the rest of the run.
#ifndef VELMARA_SIM_VBOX_SIM_VM_LOG_H_
#define VELMARA_SIM_VBOX_SIM_VM_LOG_H_

#include <string>
#include <vector>

namespace vboxsim {

class VM_LOG {
  public:
    // Rotates the log folder's VBox.log (to .1, .2, .3) and opens a fresh one.
    VM_LOG(const std::string& folder, double start);
    ~VM_LOG();
    VM_LOG(const VM_LOG&) = delete;
    VM_LOG& operator=(const VM_LOG&) = delete;

    void line(const std::string& text);
    void lines(const std::vector<std::string>& texts);
    // "Changing the VM state from 'X' to 'Y'" (the VMM's states).
    void vmm_state(const char* from, const char* to);
    // "Console: Machine state changed to 'X'".
    void console_state(const char* state);
    double program_time() const;
    const std::string& opened() const { return opened_; }

  private:
    int fd_;
    double start_;
    std::string opened_;   // the time of "Log opened"
};

class VMMDEV {
  public:
    // The group's entry limit: VirtualBox's release logger keeps 32768 lines of a group.
    static const unsigned MAX_LINES = 32768;
    static const size_t PIECE = 511;

    explicit VMMDEV(VM_LOG& log) : log_(log) {}
    // Bytes the guest wrote to the backdoor port, in order.
    void write(const char* bytes, size_t n);
    void write(const std::string& text) { write(text.data(), text.size()); }
    unsigned lines_logged() const { return lines_; }

  private:
    void emit();

    VM_LOG& log_;
    std::string buffer_;
    unsigned lines_ = 0;
};

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_VM_LOG_H_
