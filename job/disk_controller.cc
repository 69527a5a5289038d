// SPDX-License-Identifier: Apache-2.0
// The disk controller pairs. VirtualBox fixes a chip to the bus it sits on; the
// pairs below are the chips of each bus as VirtualBox emulates them.
#include "job/disk_controller.h"

#include <strings.h>

#include "job/vbox_job.h"

namespace {

struct CONTROLLER_PAIR {
    const char* type;
    const char* model;
};

// storagectl --add and --controller, each type with the chips it takes.
const CONTROLLER_PAIR PAIRS[] = {
    {"ide", "PIIX3"},      {"ide", "PIIX4"},        {"ide", "ICH6"},
    {"sata", "IntelAhci"}, {"scsi", "LsiLogic"},    {"scsi", "BusLogic"},
    {"sas", "LsiLogicSas"}, {"floppy", "I82078"},   {"usb", "USB"},
    {"pcie", "NVMe"},      {"virtio-scsi", "VirtioSCSI"},
};

bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

DISK_CONTROLLER effective_disk_controller(const VBOX_JOB& job) {
    DISK_CONTROLLER c{job.vm_disk_controller_type, job.vm_disk_controller_model};
    // The same rule as VM creation: exactly "PIIX4", as the default is written.
    if (job.enable_isocontextualization && job.vm_disk_controller_model == "PIIX4") {
        c.type = "sata";
        c.model = "IntelAHCI";
    }
    return c;
}

const char* find_disk_controller_type(const std::string& type) {
    for (const CONTROLLER_PAIR& p : PAIRS) {
        if (same(type, p.type)) return p.type;
    }
    return nullptr;
}

const char* find_disk_controller_model(const std::string& model) {
    for (const CONTROLLER_PAIR& p : PAIRS) {
        if (same(model, p.model)) return p.model;
    }
    return nullptr;
}

std::string models_for_disk_controller_type(const std::string& type) {
    std::string out;
    int n = 0, total = 0;
    for (const CONTROLLER_PAIR& p : PAIRS) total += same(type, p.type);
    for (const CONTROLLER_PAIR& p : PAIRS) {
        if (!same(type, p.type)) continue;
        ++n;
        if (n > 1) out += n == total ? " or " : ", ";
        out += p.model;
    }
    return out;
}

bool is_accepted_disk_controller(const std::string& type, const std::string& model) {
    for (const CONTROLLER_PAIR& p : PAIRS) {
        if (same(type, p.type) && same(model, p.model)) return true;
    }
    return false;
}
