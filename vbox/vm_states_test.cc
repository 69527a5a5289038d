// SPDX-License-Identifier: Apache-2.0
// Tests of the table of VirtualBox's VM states: which ones the VM stays in by
// itself.
#include "vbox/vm_states.h"

#include <gtest/gtest.h>

namespace {

TEST(VmStatesTest, LastingStatesAreTheOnesTheVmKeepsByItself) {
    for (const char* s : {"running", "paused", "poweroff", "saved", "aborted", "aborted-saved", "gurumeditation"}) {
        EXPECT_TRUE(is_lasting_vm_state(s)) << s;
    }
    for (const char* s : {"starting", "stopping", "saving", "restoring", "livesnapshotting", "onlinesnapshotting",
                          "deletingsnapshotlive", "settingup", "unknown", "", "Running"}) {
        EXPECT_FALSE(is_lasting_vm_state(s)) << s;
    }
}

}  // namespace
