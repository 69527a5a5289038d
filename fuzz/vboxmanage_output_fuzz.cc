// SPDX-License-Identifier: Apache-2.0
// Fuzzes the controller's readers of VBoxManage's output with arbitrary texts as
// showvminfo, a snapshot listing and debugvm statistics: the VM state, the
// snapshots to delete, whether a snapshot (named by the input's first line) is
// listed, and the sum of the counters. Checks that what is taken from the text is
// a piece of it that its delimiters cannot be part of.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vbox/vboxmanage_output.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

size_t occurrences(const std::string& text, const std::string& marker) {
    size_t n = 0;
    for (size_t pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos + 1)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);

    std::string state = "unchanged";
    if (vboxmanage::read_vm_state(output, state)) {
        check(state.find('"') == std::string::npos);
        check(output.find("VMState=\"" + state) != std::string::npos);
    } else {
        check(state == "unchanged");
    }

    for (bool delete_active : {false, true}) {
        std::vector<std::string> uuids = vboxmanage::stale_snapshot_uuids(output, delete_active);
        check(uuids.size() <= occurrences(output, "(UUID: "));
        for (const std::string& uuid : uuids) {
            check(uuid.find('\n') == std::string::npos && uuid.find(')') == std::string::npos);
            check(output.find("(UUID: " + uuid) != std::string::npos);
        }
    }

    // The first line names the snapshot; the rest is the listing.
    const size_t lf = output.find('\n');
    const std::string name = output.substr(0, lf);
    const std::string listing = lf == std::string::npos ? std::string() : output.substr(lf + 1);
    const std::string entry = "Name: " + name + " (UUID: ";
    bool listed = vboxmanage::lists_snapshot(listing, name);
    if (listed) check(listing.find(entry) != std::string::npos);
    if (listing.compare(0, entry.size(), entry) == 0) check(listed);

    double total = vboxmanage::sum_counter_values(output);
    if (output.find("c=\"") == std::string::npos) check(total == 0);
    return 0;
}
