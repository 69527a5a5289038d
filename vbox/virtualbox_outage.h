// SPDX-License-Identifier: Apache-2.0
// VIRTUALBOX_OUTAGE: how long VirtualBox has not answered the supervision loop.
// A service that restarts, a host that is busy updating, or a storm of session
// locks from other tasks makes every VBoxManage run fail for a while, longer than
// the command runner's own retries last. The loop rides that out: it keeps trying
// for LONGEST_SECONDS from the first failure before it gives the task up, and then
// asks for a restart after GIVE_UP_DELAY, which suits a passing fault better than
// the day of its other temporary exits. Times are the driver's clock (seconds);
// main thread only.
#ifndef VELMARA_VBOX_VIRTUALBOX_OUTAGE_H_
#define VELMARA_VBOX_VIRTUALBOX_OUTAGE_H_

class VIRTUALBOX_OUTAGE {
  public:
    // The longest time without an answer that the loop rides out.
    static constexpr double LONGEST_SECONDS = 600;
    // The temporary exit's delay when the loop gives up: half an hour, time for
    // the service to be restarted or an update to end.
    static constexpr int GIVE_UP_DELAY = 1800;

    bool ongoing() const { return ongoing_; }
    // VirtualBox did not answer at `now`: the outage begins or goes on. Returns
    // the seconds since its first failure.
    double failed(double now);
    // VirtualBox answered at `now`: the outage, if any, ends. Returns how long it
    // lasted (0 when there was none).
    double answered(double now);
    // True when the outage has lasted too long to ride out.
    bool too_long(double now) const { return ongoing_ && seconds(now) >= LONGEST_SECONDS; }

  private:
    double seconds(double now) const { return now > since_ ? now - since_ : 0; }

    bool ongoing_ = false;
    double since_ = 0;
};

#endif  // VELMARA_VBOX_VIRTUALBOX_OUTAGE_H_
