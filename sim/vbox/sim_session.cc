// SPDX-License-Identifier: Apache-2.0
// Session locks of machines.
#include "sim/vbox/sim_session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "sim/vbox/sim_text.h"

namespace vboxsim {

namespace {

// Grants or refuses a command the use of a machine by testing its effective state first and then
// trying a non-blocking exclusive flock on a file named after its uuid. A refusal is printed
// through com_error, whose result is returned; a grant returns 0. A lock taken stays in fd_ until
// release() or destruction.
int refuse(const std::string& text, const CONTEXT& context) {
    return com_error(text, VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine", &context);
}

std::string locked_text(const MACHINE& m) {
    return "The machine '" + m.name + "' is already locked for a session (or being unlocked)";
}

std::string pending_text(const MACHINE& m) {
    return "The machine '" + m.name + "' already has a lock request pending";
}

}  // namespace

bool SESSION::try_exclusive(const MACHINE& m) {
    std::string dir = home_dir() + "/vboxsim-sessions";
    make_dirs(dir);
    std::string path = dir + "/" + m.uuid + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return true;   // no lock to be had: go on as VirtualBox would alone
    int r;
    // A signal is the only failure retried; LOCK_NB makes a held lock fail at once instead of
    // waiting.
    do {
        r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

int SESSION::lock(const MACHINE& m, SESSION_KIND kind, const CONTEXT& context) {
    std::string s = effective_state(m);
    // Opening and closing states are live too, so both tests must precede the live one, or a
    // shared request would join a session in transition.
    if (is_opening_state(s)) return refuse(pending_text(m), context);
    if (is_closing_state(s)) return refuse(locked_text(m), context);
    if (is_live_state(s)) {
        if (kind == SESSION_WRITE) return refuse(locked_text(m), context);
        shared_with_vm_ = true;
        return 0;
    }
    if (!try_exclusive(m)) return refuse(locked_text(m), context);
    return 0;
}

int SESSION::lock_for_launch(const MACHINE& m, const CONTEXT& context) {
    std::string text = "The machine '" + m.name + "' is already locked by a session (or being locked or unlocked)";
    // A live machine is refused whatever its phase.
    if (is_live_state(effective_state(m)) || !try_exclusive(m)) return refuse(text, context);
    return 0;
}

void SESSION::release() {
    if (fd_ >= 0) close(fd_);   // the VM process keeps its own copy of a launch lock
    fd_ = -1;
}

}  // namespace vboxsim
