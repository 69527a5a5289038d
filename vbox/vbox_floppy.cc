// SPDX-License-Identifier: Apache-2.0
// VBOX_BASE's floppy exchange with the guest, through the channel that create_vm
// made: 1 when the job uses no floppy or the channel was never made, else 0.
#include "vbox/vbox_common.h"

#include <string>

#include "floppyio/floppyio.h"

int VBOX_BASE::read_floppy(std::string& data) {
    if (!enable_floppyio || !floppy) return 1;
    std::string text;
    floppy->receive(&text);
    data = text;
    return 0;
}

int VBOX_BASE::write_floppy(std::string& data) {
    if (!enable_floppyio || !floppy) return 1;
    floppy->send(data);
    return 0;
}
