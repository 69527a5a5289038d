// SPDX-License-Identifier: Apache-2.0
// Finding the VM processes a task left: only the VM logs' own "Process ID:" lines
// name one, never the pid a guest reports inside its guest lines.
#include "sim/client/wrapper_process.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sim/testsupport/slot_dir_test.h"

namespace {

class VmPidsTest : public SlotDirTest {};

TEST_F(VmPidsTest, OnlyTheVmLogsHeaderLineNamesAVmProcess) {
    std::filesystem::create_directories(slot_dir_ + "/gavra_1/Logs");
    write_slot_file("gavra_1/Logs/VBox.log",
                    "00:00:00.412907 VirtualBox VM 7.0.14 r161095 linux.amd64 (Jan 16 2024 08:12:59) release log\n"
                    "00:00:00.413024 Process ID: 48213\n"
                    "00:00:07.552151 VMMDev: Guest Log: 09:15:34.689151 main     Process ID: 611\n"
                    "00:00:09.004713 VMMDev: Guest Log: Process ID: 612\n");
    write_slot_file("gavra_1/Logs/VBox.log.1",
                    "00:00:00.400000 Process ID: 40001\n"
                    "00:00:05.000000 VMMDev: Guest Log: 09:10:00.000000 main     Process ID: 599\n");
    // The wrapper's copy of the log in the slot counts as well.
    write_slot_file("VBox.log", "00:00:00.413024 Process ID: 48213\n");
    EXPECT_EQ((std::vector<pid_t>{48213, 40001}), vm_pids_in_slot(slot_dir_));
}

}  // namespace
