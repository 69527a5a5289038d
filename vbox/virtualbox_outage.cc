// SPDX-License-Identifier: Apache-2.0
// The outage's bookkeeping; see virtualbox_outage.h.
#include "vbox/virtualbox_outage.h"

double VIRTUALBOX_OUTAGE::failed(double now) {
    // A clock set back would otherwise stretch the outage past its limit or
    // shorten it to nothing: it counts from the earlier of the two times.
    if (!ongoing_ || now < since_) since_ = now;
    ongoing_ = true;
    return seconds(now);
}

double VIRTUALBOX_OUTAGE::answered(double now) {
    if (!ongoing_) return 0;
    ongoing_ = false;
    return seconds(now);
}
