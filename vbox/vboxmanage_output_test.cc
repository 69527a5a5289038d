// SPDX-License-Identifier: Apache-2.0
// The readers of VBoxManage's output texts, on outputs written out by hand.
#include "vbox/vboxmanage_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vboxmanage {
namespace {

// Feeds short hand-written outputs to the readers and compares what they cut out, with most cases
// placed at the edges: cut output, missing markers, missing closing quotes and empty text. The
// tests share no fixture or state, so each can run alone and in any order.
TEST(VBoxManageOutputTest, VmStateIsTheTextBetweenTheQuotes) {
    const struct {
        const char* output;
        bool found;
        const char* state;
    } cases[] = {
        {"name=\"gavra_1\"\nVMState=\"running\"\nVMStateChangeTime=\"x\"\n", true, "running"},
        {"VMState=\"\"\n", true, ""},
        {"VMState=\"paus", true, "paus"},   // cut output: up to its end
        {"VMState=running\n", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        std::string state;
        EXPECT_EQ(c.found, read_vm_state(c.output, state)) << c.output;
        // state is new for each case, so the two cases without a marker also check that a failed
        // read writes nothing to it.
        EXPECT_EQ(c.state, state) << c.output;
    }
}

TEST(VBoxManageOutputTest, StaleSnapshotsFromTheLastLineUp) {
    const std::string listing =
        "   Name: gavra_600 (UUID: aaaa)\n"
        "      Name: gavra_1200 (UUID: bbbb)\n"
        "         Name: gavra_1800 (UUID: cccc) *\n"
        "Description:\n";
    // From the bottom up, the Description line has no UUID and the starred line is the current
    // snapshot, which leaves bbbb and then aaaa.
    EXPECT_EQ((std::vector<std::string>{"bbbb", "aaaa"}), stale_snapshot_uuids(listing, false));
    EXPECT_EQ((std::vector<std::string>{"cccc", "bbbb", "aaaa"}),
              stale_snapshot_uuids(listing, true));

    // Text after the last line feed is no line; a UUID without ')' runs to the line's end.
    EXPECT_EQ((std::vector<std::string>{"dddd"}),
              stale_snapshot_uuids("Name: a (UUID: dddd\nName: b (UUID: eeee)", true));
    // The "no snapshots" line ends the list wherever it stands.
    EXPECT_EQ((std::vector<std::string>{"ffff"}),
              stale_snapshot_uuids("Name: a (UUID: aaaa)\n"
                                   "This machine does not have any snapshots\n"
                                   "Name: b (UUID: ffff)\n",
                                   true));
    EXPECT_TRUE(stale_snapshot_uuids("", true).empty());
}

TEST(VBoxManageOutputTest, ListedSnapshotIsFoundByItsWholeName) {
    const std::string listing =
        "   Name: gavra_600 (UUID: aaaa)\n"
        "      Name: gavra_1200 (UUID: bbbb) *\n";
    EXPECT_TRUE(lists_snapshot(listing, "gavra_600"));
    EXPECT_TRUE(lists_snapshot(listing, "gavra_1200"));
    EXPECT_FALSE(lists_snapshot(listing, "gavra_120")) << "a name's prefix is another name";
    // The name has to follow "Name: " directly, so a listed name's ending does not match either.
    EXPECT_FALSE(lists_snapshot(listing, "avra_600"));
    EXPECT_FALSE(lists_snapshot("This machine does not have any snapshots\n", "gavra_600"));
    // Covers a hit at position 0 and a line without a line feed, which this reader accepts
    // although stale_snapshot_uuids leaves such a line out.
    EXPECT_TRUE(lists_snapshot("Name: gavra_0 (UUID: cccc)", "gavra_0"));
}

TEST(VBoxManageOutputTest, CounterValuesAreSummed) {
    EXPECT_DOUBLE_EQ(0, sum_counter_values("no counters\n"));
    EXPECT_DOUBLE_EQ(1536,
                     sum_counter_values("<Counter c=\"1024\" unit=\"bytes\" name=\"/Devices/a\"/>\n"
                                        "<Counter c=\"512\" unit=\"bytes\" name=\"/Devices/b\"/>\n"));
    EXPECT_DOUBLE_EQ(7, sum_counter_values("c=\"3\" c=\"4"));   // the last value runs to the end
    // atof reads text that does not begin with a number as 0, so such a value adds nothing to the
    // sum.
    EXPECT_DOUBLE_EQ(0, sum_counter_values("c=\"junk\""));
}

}  // namespace
}  // namespace vboxmanage
