// SPDX-License-Identifier: Apache-2.0
// Sessions, VirtualBox's per-machine locks. A running VM's process holds its
// machine's session for as long as it lives; a client command takes a write lock
// (modifyvm, storagectl, ...), which fails on a machine that another session
// holds, or a shared lock (controlvm, snapshot, bandwidthctl, debugvm), which joins
// a running VM's session but is refused while that session is being opened or
// closed. On a machine without a VM process either kind holds the session alone
// for the command's duration, so two commands on one machine contend as they do
// in VirtualBox, while commands on different machines never wait for each other.
// The lock is an flock on VBOX_USER_HOME/vboxsim-sessions/UUID.lock.
#ifndef VELMARA_SIM_VBOX_SIM_SESSION_H_
#define VELMARA_SIM_VBOX_SIM_SESSION_H_

#include <string>

#include "sim/vbox/sim_output.h"
#include "sim/vbox/sim_state.h"

namespace vboxsim {

enum SESSION_KIND { SESSION_WRITE, SESSION_SHARED };

class SESSION {
  public:
    SESSION() = default;
    ~SESSION() { release(); }
    SESSION(const SESSION&) = delete;
    SESSION& operator=(const SESSION&) = delete;

    // LockMachine: 0, or VirtualBox's refusal printed (with `context`) and 1.
    int lock(const MACHINE& m, SESSION_KIND kind, const CONTEXT& context);
    // LaunchVMProcess's lock, kept by the VM process through fd() for its life.
    int lock_for_launch(const MACHINE& m, const CONTEXT& context);
    // Whether this client shares a running VM's session (no lock of its own).
    bool shared_with_vm() const { return shared_with_vm_; }
    int fd() const { return fd_; }
    void release();

  private:
    bool try_exclusive(const MACHINE& m);

    int fd_ = -1;
    bool shared_with_vm_ = false;
};

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_SESSION_H_
