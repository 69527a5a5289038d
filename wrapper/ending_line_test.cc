// SPDX-License-Identifier: Apache-2.0
// Tests of the ending sentence: for each way a task ends, who is told to act, and
// the exit status as the shell sees it beside the code.
#include "wrapper/ending_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/error_numbers.h"

namespace {

// Leaves kind at its default FINAL and the three other flags false; a test sets the one flag it is
// about afterwards.
TASK_ENDING final_status(int status, bool during_startup) {
    TASK_ENDING e;
    e.status = status;
    e.during_startup = during_startup;
    return e;
}

TEST(EndingLineTest, ShellSeesTheLowEightBits) {
    EXPECT_EQ(0, shell_exit_status(0));
    EXPECT_EQ(194, shell_exit_status(194));
    // Negative codes wrap round at 256: 256 - 108 = 148.
    EXPECT_EQ(148, shell_exit_status(-108));
    EXPECT_EQ(144, shell_exit_status(-112));
    EXPECT_EQ(108, shell_exit_status(-148));
    // Only the last byte, 01, of the hexadecimal form is left, so a VirtualBox failure looks like
    // a plain 1 to the shell.
    EXPECT_EQ(1, shell_exit_status(-2135228415));   // 0x80BB0001
}

TEST(EndingLineTest, EachEndingSaysWhoActsAndTheShellsStatus) {
    TASK_ENDING guest = final_status(1, false);
    guest.guest_reported = true;
    TASK_ENDING aborted = final_status(194, false);
    aborted.abort_requested = true;
    TASK_ENDING later;
    later.kind = TASK_ENDING::TEMPORARY_EXIT;
    later.status = 86400;
    // Must equal a reason in the table of ending_line.cc exactly; otherwise the general clause
    // appears and the case "VirtualBox is missing" fails.
    later.reason = "Detection of VM Hypervisor failed.";
    // Keeps the delay of 86400, so the null reason alone has to select the sentence for a quit.
    TASK_ENDING quit = later;
    quit.reason = nullptr;
    TASK_ENDING guest_later = later;
    guest_later.status = 600;
    // Not in the table, so this covers the general clause, and 600 seconds covers the minutes form
    // of the delay.
    guest_later.reason = "waiting for the server";
    // Its status stays 0, yet the case below expects 197: the sentence must take the status from
    // the kind.
    TASK_ENDING over;
    over.kind = TASK_ENDING::ALREADY_OVER;
    // Same status as the aborted case but without abort_requested, so it must get past the abort
    // check and reach the guru meditation sentence.
    TASK_ENDING guru = final_status(194, false);
    guru.guru_meditation = true;

    const struct {
        const char* why;
        TASK_ENDING ending;
        // Fragments that must all occur in the sentence, in any order. Those that end in ")" also
        // prove that nothing follows the status: "exit status 194)" would not match if a code were
        // added after it.
        std::vector<const char*> parts;
    } cases[] = {
        {"success", final_status(0, false), {"Task done", "nobody needs to act", "exit status 0)"}},
        {"the guest's completion file failed", guest,
         {"completion file reported a failure", "the project should", "exit status 1)"}},
        {"aborted by the client", aborted, {"client asked to abort", "nobody", "exit status 194)"}},
        {"the VM stopped in a guru meditation", guru,
         {"VM stopped in a guru meditation", "the project should", "exit status 194)"}},
        {"the VM stopped early", final_status(194, false),
         {"VM stopped before the job was done", "the project should", "exit status 194)"}},
        {"the VM process's own status", final_status(1, false),
         {"VM stopped before the job was done", "exit status 1)"}},
        {"the guest ran out of memory", final_status(205, false),
         {"the project should raise memory_size_mb", "exit status 205)"}},
        {"no job file", final_status(ERR_FOPEN, true),
         {"could not be opened", "the project should ship it", "exit status 148, code -108)"}},
        {"a broken job file", final_status(ERR_XML_PARSE, true),
         {"not a complete vbox_job document", "velmara --check", "exit status 144, code -112)"}},
        {"the VM cannot run here", final_status(ERR_EXEC, true),
         {"the volunteer should", "BIOS", "exit status 108, code -148)"}},
        {"VirtualBox refused the VM", final_status(-2135228415, true),
         {"VirtualBox could not build or start the VM", "the project should check vbox_job.xml",
          "the volunteer should mend", "exit status 1, code -2135228415, 0x80BB0001 VBOX_E_OBJECT_NOT_FOUND)"}},
        {"VirtualBox refused with a plain status", final_status(1, true),
         {"VirtualBox could not build or start the VM", "exit status 1)"}},
        {"VirtualBox is missing", later,
         {"Task paused", "again in 1 day", "the volunteer should install or repair VirtualBox",
          "exit status 0)"}},
        {"the client quit", quit,
         {"Task paused: waiting for the client to start it again, and the client asked it to stop",
          "nobody needs to act"}},
        {"the guest asked for later", guest_later,
         {"again in 10 min (waiting for the server)", "nobody needs to act unless"}},
        {"the duration was used up", over, {"without running", "exit status 197)"}},
    };
    // The checks after the inner loop hold for all endings alike, so a new case gets them without
    // listing them.
    for (const auto& c : cases) {
        std::string line = ending_line(c.ending);
        for (const char* part : c.parts) {
            // The message carries the case, the missing fragment and the whole line, since the
            // loop would otherwise not show which ending failed.
            EXPECT_NE(std::string::npos, line.find(part)) << c.why << ": " << part << "\n" << line;
        }
        // One sentence on one line, ending with its full stop.
        EXPECT_EQ(std::string::npos, line.find('\n')) << c.why;
        EXPECT_EQ('.', line.back()) << c.why;
        // Each sentence must either tell someone what they should do or say that nobody needs to
        // act.
        EXPECT_TRUE(line.find("should") != std::string::npos ||
                    line.find("nobody") != std::string::npos)
            << c.why << ": " << line;
    }
}

}  // namespace
