// SPDX-License-Identifier: Apache-2.0
// The guest's CPU time in the VM process's own. A real VM process's CPU time holds
// all of its guest's work, for the guest runs on the VM's threads; the stand-in's
// guest runs in processes of its own, whose time a reader of the VM's process tree
// sees only while they live. A guest whose work is done by short-lived children
// (a script calling a program per step) would show no CPU time at all, and a
// restart would never restore its checkpoint. So the VM process takes the CPU time
// of its guest's ended processes on itself: it spends as much CPU time as they did,
// a little at a time, while the VM runs.
#ifndef VELMARA_SIM_VBOX_SIM_GUEST_CPU_H_
#define VELMARA_SIM_VBOX_SIM_GUEST_CPU_H_

#include <sys/types.h>

namespace vboxsim {

class GUEST_CPU {
  public:
    // Makes ended guest processes reparent to the VM process (a subreaper), so
    // that their time reaches it when they are collected.
    static void collect_orphans();
    // Spends up to `max_seconds` of the CPU time that ended guest processes used
    // and the VM process has not yet taken on. `guest_pid` is the guest program
    // while it lives (its collected children count), else 0 or below.
    void take_on(pid_t guest_pid, double max_seconds);
    double taken() const { return taken_; }

  private:
    double taken_ = 0;
};

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_GUEST_CPU_H_
