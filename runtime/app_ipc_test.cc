// SPDX-License-Identifier: Apache-2.0
// The mailbox discipline of the shared block and attaching to the client's block.
#include "runtime/app_ipc.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "lib/error_numbers.h"
#include "sim/testsupport/slot_dir_test.h"

namespace {

// Gives the tests the view another process has of a channel: raw bytes at fixed positions, without
// the C++ members. A test that read only through full and buf would still pass if the flag and the
// text moved.
const unsigned char* bytes(const MSG_CHANNEL& c) { return reinterpret_cast<const unsigned char*>(&c); }

TEST(MsgChannelTest, SendAndReceiveFollowTheFullFlag) {
    // The parentheses value-initialise the block, so every flag starts at 0 and the first send
    // finds a free slot.
    SHMEM_SEGMENT* seg = new SHMEM_SEGMENT();
    MSG_CHANNEL& c = seg->status_out;

    EXPECT_TRUE(c.send_msg("hello"));
    EXPECT_EQ(1, bytes(c)[0]) << "the flag is byte 0";
    EXPECT_STREQ("hello", reinterpret_cast<const char*>(bytes(c) + 1)) << "the text starts at byte 1";
    // status_out is channel 5, so it starts at 5 * 1024 = 5120.
    EXPECT_EQ(5120, reinterpret_cast<const char*>(&c) - reinterpret_cast<const char*>(seg));

    EXPECT_FALSE(c.send_msg("second")) << "a full slot refuses";
    char buf[MSG_CHANNEL_BUF_SIZE];
    ASSERT_TRUE(c.get_msg(buf));
    EXPECT_STREQ("hello", buf) << "the waiting message stayed intact";
    EXPECT_EQ(0, bytes(c)[0]);

    strcpy(buf, "untouched");
    EXPECT_FALSE(c.get_msg(buf)) << "a free slot has nothing";
    EXPECT_STREQ("untouched", buf);

    // The second call finds the flag already set and replaces the text anyway, so "a" is lost and
    // a single receive gets "b".
    c.send_msg_overwrite("a");
    c.send_msg_overwrite("b");
    ASSERT_TRUE(c.get_msg(buf));
    EXPECT_STREQ("b", buf);
    delete seg;
}

TEST(MsgChannelTest, LongTextsAreCutNotRejected) {
    MSG_CHANNEL* c = new MSG_CHANNEL();
    std::string longer(2000, 'x');
    // Of the 2000 characters, copy_text takes the first 1022 and puts the NUL at index 1022, the
    // last byte of the 1023-byte area. The call still returns true, so the sender is not told of
    // the cut.
    ASSERT_TRUE(c->send_msg(longer.c_str()));
    char buf[MSG_CHANNEL_BUF_SIZE];
    ASSERT_TRUE(c->get_msg(buf));
    EXPECT_EQ(MSG_CHANNEL_MAX_TEXT, strlen(buf));

    // A foreign writer that filled the whole area without a terminator.
    memset(c->buf, 'y', sizeof(c->buf));
    // Set by hand because send_msg would have terminated the text. The receiver stops after 1022
    // characters, and its own NUL takes the place of the last 'y'.
    c->full.store(1);
    ASSERT_TRUE(c->get_msg(buf));
    EXPECT_EQ(MSG_CHANNEL_MAX_TEXT, strlen(buf));
    delete c;
}

TEST(MsgChannelTest, ChannelsAreLaidOutInTheirFixedOrder) {
    // Each offset is the channel number times 1024. Both processes find a mailbox by its offset,
    // so a member that is inserted or moved would make one side read a slot that the other never
    // writes.
    EXPECT_EQ(0u, offsetof(SHMEM_SEGMENT, control_in));
    EXPECT_EQ(1024u, offsetof(SHMEM_SEGMENT, reserved_a));
    EXPECT_EQ(2048u, offsetof(SHMEM_SEGMENT, reserved_b));
    EXPECT_EQ(3072u, offsetof(SHMEM_SEGMENT, access_info_out));
    EXPECT_EQ(4096u, offsetof(SHMEM_SEGMENT, heartbeat_in));
    EXPECT_EQ(5120u, offsetof(SHMEM_SEGMENT, status_out));
    EXPECT_EQ(6144u, offsetof(SHMEM_SEGMENT, trickle_up_out));
    EXPECT_EQ(7168u, offsetof(SHMEM_SEGMENT, trickle_down_in));
}

// One thread sends, another receives, each waiting for its turn on the flag: every
// message arrives once, whole and in order (and ThreadSanitizer sees the flag's
// release and acquire order the text).
TEST(MsgChannelTest, OneSenderOneReceiverAcrossThreads) {
    MSG_CHANNEL* c = new MSG_CHANNEL();
    // A const int with a constant initialiser can be read inside the lambda without being
    // captured.
    const int MESSAGES = 2000;
    std::thread sender([c] {
        for (int i = 0; i < MESSAGES; i++) {
            // The padding grows from 0 to 899 characters and starts again, so short texts also
            // follow long ones. The longest message is 11 + 899 = 910 characters, below the limit
            // of 1022, so none is cut.
            std::string msg = "<n>" + std::to_string(i) + "</n>" + std::string(i % 900, 'z');
            while (!c->send_msg(msg.c_str())) std::this_thread::yield();
        }
    });
    int next = 0;
    bool in_order = true;
    char buf[MSG_CHANNEL_BUF_SIZE];
    while (next < MESSAGES) {
        if (!c->get_msg(buf)) {
            std::this_thread::yield();
            continue;
        }
        std::string expected = "<n>" + std::to_string(next) + "</n>" + std::string(next % 900, 'z');
        // A mismatch is only noted and the loop goes on. Leaving early would destroy a thread that
        // has not been joined, which ends the program, and the sender would keep waiting on a full
        // slot.
        if (expected != buf) in_order = false;
        next++;
    }
    sender.join();
    EXPECT_TRUE(in_order);
    EXPECT_FALSE(c->has_msg());
    delete c;
}

class AttachTest : public SlotDirTest {};

TEST_F(AttachTest, UnusableFilesAreRefused) {
    const struct {
        const char* why;
        // 8191 - 1023 = 7168 bytes hold exactly seven channels, and 8191 is one byte under the
        // 8192 that are needed.
        int size;   // -1: no file at all
    } cases[] = {
        {"missing file", -1},
        {"empty file", 0},
        {"one channel short", 8191 - 1023},
        {"one byte short", 8191},
    };
    for (const auto& c : cases) {
        unlink("gavra_mmap_file");
        if (c.size >= 0) write_slot_file("gavra_mmap_file", std::string(c.size, '\0'));
        // Starts as a non-null value, so the check below proves that the call itself cleared the
        // pointer.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(ERR_SHMGET, attach_shmem_mmap("gavra_mmap_file", &p)) << c.why;
        EXPECT_EQ(nullptr, p) << c.why;
    }
}

TEST_F(AttachTest, MappedFileIsSharedWithTheFile) {
    write_slot_file("gavra_mmap_file", std::string(16384, '\0'));   // larger is fine
    void* p = nullptr;
    ASSERT_EQ(0, attach_shmem_mmap("gavra_mmap_file", &p));
    ASSERT_NE(nullptr, p);
    SHMEM_SEGMENT* seg = static_cast<SHMEM_SEGMENT*>(p);
    ASSERT_TRUE(seg->trickle_up_out.send_msg("<have_new_trickle_up/>\n"));
    // Reads the file and not the mapping: with a private mapping the message would never show up
    // here.
    std::string file = read_slot_file("gavra_mmap_file");
    EXPECT_EQ(16384u, file.size()) << "the runtime never grows or truncates the file";
    // trickle_up_out is channel 6, so its flag is at 6 * 1024 = 6144 and its text starts at 6145.
    EXPECT_EQ(1, file[6144]);
    EXPECT_EQ("<have_new_trickle_up/>\n", std::string(file.c_str() + 6145));
}

TEST_F(AttachTest, SystemVSegmentByKey) {
    void* p = nullptr;
    // A key nobody uses: the lookup fails.
    key_t unused = static_cast<key_t>(0x5e000000 | (getpid() & 0xffffff));
    EXPECT_EQ(ERR_SHMGET, attach_shmem(unused, &p));

    // IPC_EXCL makes the creation fail if the key is already taken, so the test never attaches to
    // or removes a segment that belongs to another program.
    int id = shmget(unused, SHMEM_SEGMENT_SIZE, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) GTEST_SKIP() << "no System V shared memory here";
    EXPECT_EQ(0, attach_shmem(unused, &p));
    ASSERT_NE(nullptr, p);
    SHMEM_SEGMENT* seg = static_cast<SHMEM_SEGMENT*>(p);
    EXPECT_FALSE(seg->control_in.has_msg()) << "a new segment is zeroed";
    shmdt(p);
    // A System V segment outlives the process that made it, so it has to be removed explicitly.
    shmctl(id, IPC_RMID, nullptr);
}

}  // namespace
