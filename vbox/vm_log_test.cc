// SPDX-License-Identifier: Apache-2.0
// Tests of the VM log's one reader: what one look reports as the log is written,
// cut into pieces, replaced and removed, which lines tell of the VM's state
// (VirtualBox's own, never the guest's), and what its copy in the slot costs.
#include "vbox/vm_log.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim/testsupport/slot_dir_test.h"

namespace {

// All three lines match STATE_NEWS rows, but only the last holds the Console mark, so it alone
// sets console_state(), as "running" after lowercasing.
const char POWER_ON[] =
    "00:00:00.100 Changing the VM state from 'CREATED' to 'POWERING_ON'\n"
    "00:00:00.120 Changing the VM state from 'POWERING_ON' to 'RUNNING'\n"
    "00:00:00.121 Console: Machine state changed to 'Running'\n";
// "Guest Log:" in the line keeps the STATE_NEWS patterns from matching, so appending it alone
// changes the file ("c") without telling of the state.
const char GUEST_LINE[] = "00:00:05.000 VMMDev: Guest Log: step 1 of 100\n";

// One reader lives as long as a test, so what it has read, an unfinished line and the last console
// state carry over from look to look.
class VmLogTest : public SlotDirTest {
  protected:
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the next look. Append mode also creates a missing file, even for empty text.
    void append(const std::string& text) { std::ofstream(path_, std::ios::app | std::ios::binary) << text; }
    // One look, as "changed/state" flags: "--", "c-" or "cs".
    std::string look() {
        VM_LOG_NEWS n = watch_.look(path_, "VBox.copy.log");
        return std::string(n.changed ? "c" : "-") + (n.tells_of_state ? "s" : "-");
    }

    std::string path_ = "VBox.log";
    VM_LOG watch_;
};

// The steps share one reader, so their order matters. "Changing the VM sta" has no line feed and
// waits in partial_ ("c-"); the next step's "te from ..." completes it, and the joined line
// matches ("cs"). After the deletion present_ is false, so a file that comes back counts as a
// first look: "c-", not "cs".
TEST_F(VmLogTest, EachLookReportsWhatWasAppendedSinceTheLast) {
    // Each step writes (or does) something, then looks.
    const struct {
        const char* why;
        const char* append;   // nullptr: replace or remove, as `action` says
        char action;          // 'a' append, 'r' replace with the text, 'd' delete
        const char* expect;
    } steps[] = {
        {"no log yet", "", 'a', "c-"},   // an empty file appears
        {"nothing new", "", 'a', "--"},
        {"power-up lines", POWER_ON, 'a', "cs"},
        {"a guest line", GUEST_LINE, 'a', "c-"},
        {"a guest line that quotes a state text",
         "00:00:06.000 VMMDev: Guest Log: Changing the VM state from 'A' to 'B'\n", 'a', "c-"},
        {"half of VirtualBox's pause line", "00:00:07.000 Changing the VM sta", 'a', "c-"},
        {"its other half", "te from 'RUNNING' to 'SUSPENDING'\n", 'a', "cs"},
        {"the console's line alone", "00:00:07.100 Console: Machine state changed to 'Paused'\n", 'a', "cs"},
        {"a guru meditation's header",
         "00:00:09.000 !!         VCPU0: Guru Meditation -2404 (VERR_TRPM_PANIC)\n", 'a', "cs"},
        {"the host short of memory",
         "00:00:10.000 PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY cHandyPages=0x0\n", 'a', "cs"},
        {"a runtime error", "00:00:10.100 VM: Raising runtime error 'HostMemoryLow' (fFlags=0x2)\n", 'a', "cs"},
        {"an error of VirtualBox's", "00:00:11.000 VMSetError: VT-x is disabled in the BIOS\n", 'a', "cs"},
        {"a new run's log (the old one renamed)", GUEST_LINE, 'r', "cs"},
        {"quiet again", "", 'a', "--"},
        {"the log went away", nullptr, 'd', "cs"},
        {"still away", nullptr, 'd', "--"},
        {"back with a guest line only", GUEST_LINE, 'a', "c-"},
    };
    for (const auto& s : steps) {
        if (s.action == 'a') {
            append(s.append);
        } else if (s.action == 'r') {
            // The renamed file still exists and keeps its inode, so the file created next has a
            // different one. The reader still has present_ set, which makes the replacement tell
            // of the state although it holds only a guest line.
            ASSERT_EQ(0, rename(path_.c_str(), "VBox.log.1"));
            append(s.append);
        } else {
            // The result is ignored because the second 'd' step finds nothing to remove.
            unlink(path_.c_str());
        }
        EXPECT_EQ(s.expect, look()) << s.why;
    }
}

TEST_F(VmLogTest, TheLastConsoleStateOfTheCurrentFileIsKept) {
    const struct {
        const char* why;
        const char* append;
        const char* expect;
    } steps[] = {
        {"none yet", "00:00:00.010 VirtualBox VM 7.2.4 r170995 linux.amd64\n", ""},
        {"powered on", POWER_ON, "running"},
        {"a guest line that quotes one", "00:00:02.000 VMMDev: Guest Log: Console: Machine state changed to 'Paused'\n",
         "running"},
        {"paused for low memory, the line last of several",
         "00:00:03.000 PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY cHandyPages=0x0\n"
         "00:00:03.001 Changing the VM state from 'RUNNING' to 'SUSPENDING'\n"
         "00:00:03.002 Console: Machine state changed to 'Paused'\n"
         "00:00:03.003 Console: VM runtime error: fatal=false, errorID=HostMemoryLow message=\"...\"\n",
         "paused"},
        {"powered off, in showvminfo's word", "00:00:04.000 Console: Machine state changed to 'PoweredOff'\n",
         "poweroff"},
        {"a guru meditation", "00:00:05.000 Console: Machine state changed to 'GuruMeditation'\n", "gurumeditation"},
        {"a line cut short names nothing", "00:00:06.000 Console: Machine state changed to 'Run", "gurumeditation"},
    };
    for (const auto& s : steps) {
        append(s.append);
        // The flags don't matter here, but console_state() moves on only through a look.
        look();
        EXPECT_EQ(s.expect, watch_.console_state()) << s.why;
    }
    // The unfinished "...'Run" is still in partial_ at this point; starting a new file drops it
    // along with the state, so it is not joined to the guest line.
    ASSERT_EQ(0, rename(path_.c_str(), "VBox.log.1"));
    append(GUEST_LINE);
    look();
    EXPECT_EQ("", watch_.console_state()) << "a new run's log starts with none";
}

TEST_F(VmLogTest, AFloodOfLinesIsNotSearchedButReportedAsNews) {
    append(POWER_ON);
    look();
    // 600 KB is well over MOST_HANDED_AT_ONCE (256 KB). With guest lines only, the "s" can come
    // from nothing but the flood.
    std::string flood;
    while (flood.size() < 600 * 1024) flood += GUEST_LINE;
    append(flood);
    EXPECT_EQ("cs", look()) << "too much to search: a full query tells the rest";
    append(GUEST_LINE);
    EXPECT_EQ("c-", look()) << "and after that, only the new part is read";
}

TEST_F(VmLogTest, AFileCutShorterIsReadFromItsStart) {
    append(POWER_ON);
    append(GUEST_LINE);
    // This look makes the reader know the longer file; without it the next one would be a first
    // look.
    look();
    // Rewritten in place (same file, now shorter): read again from the start.
    std::ofstream(path_, std::ios::trunc | std::ios::binary) << "00:00:00.1 Power up failed (vrc=VERR_X)\n";
    // "Power up failed" is a STATE_NEWS row, so the rewritten line tells of the state by itself.
    EXPECT_EQ("cs", look());
}

}  // namespace
