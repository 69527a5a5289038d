// SPDX-License-Identifier: Apache-2.0
// The host-wide port reservations: which entries count (a live owner's, not a
// dead or replaced one's, not one whose slot is gone), reservers in many
// processes at once never sharing a port, a holder killed mid-change or stuck
// with the lock, and a damaged file.
#include "lib/port_reservation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <set>
#include <sstream>

#include "lib/process_handle.h"
#include "sim/testsupport/slot_dir_test.h"

namespace {

// A child process that stays until it is ended (SIGTERM) or killed. It waits for
// a signal, not on a pipe: children forked later would hold the pipe open.
class HELD_CHILD {
  public:
    // The child runs `work` (with its own reservations), writes its result to the
    // parent and waits.
    template <typename WORK>
    explicit HELD_CHILD(WORK work) {
        int up[2];
        // Without a pipe nothing is forked: pid_ stays -1 and result_ empty, so end() does nothing
        // and a test that compares the result fails.
        if (pipe(up) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            std::string result = work();
            ssize_t ignored = write(up[1], result.data(), result.size());
            (void)ignored;
            // Closing the write end gives the parent its end of file although the child lives on.
            close(up[1]);
            // The child never returns into the test program, so it cannot run the fixture's
            // teardown, and it stays alive as the owner of what `work` reserved. The loop is there
            // because pause() returns after a handled signal.
            for (;;) pause();
        }
        // The parent's own copy of the write end has to go before the loop below, or read() would
        // never return 0.
        close(up[1]);
        char buf[4096];
        // Reading to the end of file makes the constructor return only after `work` has finished,
        // so the child's reservations are made by the time the test goes on.
        ssize_t n;
        while ((n = read(up[0], buf, sizeof(buf))) > 0) result_.append(buf, static_cast<size_t>(n));
        close(up[0]);
    }
    ~HELD_CHILD() { end(); }
    HELD_CHILD(const HELD_CHILD&) = delete;
    HELD_CHILD& operator=(const HELD_CHILD&) = delete;

    int pid() const { return pid_; }
    const std::string& result() const { return result_; }
    // Ends it and reaps it.
    void end(int signal_number = SIGTERM) {
        // An id of -1 or 0 would make kill() reach many processes. The check also lets the
        // destructor run after end() or kill_now().
        if (pid_ <= 0) return;
        kill(pid_, signal_number);
        // Until it is reaped, the child is a zombie whose start time process_start_ticks() can
        // still read; after this wait the id is gone from /proc.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void kill_now() { end(SIGKILL); }

  private:
    int pid_ = -1;
    std::string result_;
};

// Sets up one shared folder and two slots: the test process reserves through book(), usually for
// slot_dir_, and a rival owner is a child made by owner_of(), usually for other_slot_. Owners are
// told apart by process, so a second live owner needs a real second process.
class PortReservationTest : public SlotDirTest {
  protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        folder_ = vbox_home_;
        other_slot_ = slot_dir_ + "/other_slot";
        // The directory must exist, because an entry whose slot is missing counts as free.
        std::filesystem::create_directories(other_slot_);
    }
    PORT_RESERVATIONS book(const std::string& slot) { return PORT_RESERVATIONS(folder_, slot); }
    // This and write_file_text() go round the lock, so the tests call them only while no child is
    // changing the file.
    std::string file_text() { return read_slot_file(".vboxhome/" + std::string(PORT_RESERVATION_FILENAME)); }
    void write_file_text(const std::string& text) {
        write_slot_file(".vboxhome/" + std::string(PORT_RESERVATION_FILENAME), text);
    }
    // A child of the given slot that reserves `port` and stays.
    std::unique_ptr<HELD_CHILD> owner_of(int port, const std::string& slot) {
        return std::make_unique<HELD_CHILD>([this, port, slot] {
            // Built inside the child because the object holds its owner's process id and start
            // time.
            PORT_RESERVATIONS b(folder_, slot);
            return std::to_string(static_cast<int>(b.reserve(port, "webapp")));
        });
    }
    std::string folder_, other_slot_;
};

// A process id that no process has now: a child that was reaped.
int dead_pid() {
    pid_t pid = fork();
    // _exit() skips the exit handlers and buffered output inherited from the test program.
    if (pid == 0) _exit(0);
    // Once reaped, the id names nothing until the kernel hands it out again, so callers use it at
    // once.
    waitpid(pid, nullptr, 0);
    return pid;
}

// Each case after the first spoils one condition of a live entry. With a start time of 5000, the
// third case records 4999 for the same id, so the entry belongs to an earlier process and the port
// is free.
TEST_F(PortReservationTest, WhichEntriesHoldAPort) {
    HELD_CHILD alive([] { return std::string(); });
    const long long alive_start = process_start_ticks(alive.pid());
    // 0 means the start time could not be read, and the cases below would then prove nothing.
    ASSERT_NE(0, alive_start);
    struct CASE {
        const char* what;
        int pid;
        long long start;
        std::string slot;
        bool holds;
    } cases[] = {
        {"a live owner in its slot", alive.pid(), alive_start, other_slot_, true},
        {"an owner that ended", dead_pid(), alive_start, other_slot_, false},
        {"a process id taken over by a process started at another time", alive.pid(), alive_start - 1,
         other_slot_, false},
        {"a live owner whose slot is gone", alive.pid(), alive_start, slot_dir_ + "/removed_slot", false},
    };
    for (const CASE& c : cases) {
        std::ostringstream line;
        line << "40123 " << c.pid << " " << c.start << " 1700000000 webapp " << c.slot << "\n";
        write_file_text(line.str());
        PORT_RESERVATIONS mine = book(slot_dir_);
        PORT_RESERVATION holder;
        PORT_OUTCOME got = mine.reserve(40123, "webapp", &holder);
        EXPECT_EQ(c.holds ? PORT_OUTCOME::TAKEN : PORT_OUTCOME::RESERVED, got) << c.what;
        if (c.holds) {
            EXPECT_EQ(c.pid, holder.pid) << c.what;
            EXPECT_EQ(c.slot, holder.slot) << c.what;
            EXPECT_EQ("webapp", holder.kind) << c.what;
        } else {
            // The stale entry is gone from the file, ours is in it.
            std::vector<PORT_RESERVATION> live;
            ASSERT_TRUE(mine.list(live));
            ASSERT_EQ(1u, live.size()) << c.what;
            EXPECT_EQ(static_cast<int>(getpid()), live[0].pid) << c.what;
            // The blanks make the id match as a whole field: " 412 " is not found in " 4123 ".
            EXPECT_EQ(std::string::npos, file_text().find(" " + std::to_string(c.pid) + " ")) << c.what;
            EXPECT_TRUE(mine.release(40123));
        }
    }
}

TEST_F(PortReservationTest, AnOwnersPortsAreFreeOnceItEndsOrReleasesThem) {
    std::unique_ptr<HELD_CHILD> owner = owner_of(40200, other_slot_);
    ASSERT_EQ(std::to_string(static_cast<int>(PORT_OUTCOME::RESERVED)), owner->result());
    PORT_RESERVATIONS mine = book(slot_dir_);
    EXPECT_EQ(PORT_OUTCOME::TAKEN, mine.reserve(40200, "remote_desktop"));
    EXPECT_EQ(PORT_OUTCOME::RESERVED, mine.reserve(40201, "remote_desktop"));
    EXPECT_EQ(PORT_OUTCOME::RESERVED, mine.reserve(40201, "webapp")) << "one's own again";
    // Releasing leaves the other owner's alone.
    EXPECT_TRUE(mine.release(0));
    std::vector<PORT_RESERVATION> live;
    ASSERT_TRUE(mine.list(live));
    ASSERT_EQ(1u, live.size());
    EXPECT_EQ(40200, live[0].port);
    owner->kill_now();   // a wrapper that crashed
    EXPECT_EQ(PORT_OUTCOME::RESERVED, mine.reserve(40200, "webapp"));
}

TEST_F(PortReservationTest, ReserversInManyProcessesAtOnceNeverShareAPort) {
    const int processes = 16, ports_each = 24;
    std::vector<std::unique_ptr<HELD_CHILD>> children;
    for (int i = 0; i < processes; ++i) {
        std::string slot = slot_dir_ + "/slot_" + std::to_string(i);
        // The slots have to exist for the children's entries to count as live in the list below.
        std::filesystem::create_directories(slot);
        children.push_back(std::make_unique<HELD_CHILD>([this, slot] {
            PORT_RESERVATIONS b(folder_, slot);
            std::string out;
            for (int k = 0; k < ports_each; ++k) {
                int port = 0;
                PORT_OUTCOME o = b.choose(k % 2 == 1, k % 2 ? "remote_desktop" : "webapp", port);
                out += std::to_string(static_cast<int>(o)) + ":" + std::to_string(port) + " ";
            }
            return out;
        }));
    }
    std::set<int> ports;
    for (const auto& c : children) {
        std::istringstream in(c->result());
        std::string item;
        int n = 0;
        while (in >> item) {
            EXPECT_EQ("0", item.substr(0, item.find(':'))) << "RESERVED: " << c->result();
            // An item such as "0:45001" splits at the colon into the outcome, 0 for RESERVED, and
            // the port 45001.
            int port = atoi(item.c_str() + item.find(':') + 1);
            EXPECT_TRUE(ports.insert(port).second) << "port " << port << " given twice";
            ++n;
        }
        // Catches a child that reported nothing, for which the loop above would check nothing.
        EXPECT_EQ(ports_each, n);
    }
    std::vector<PORT_RESERVATION> live;
    PORT_RESERVATIONS mine = book(slot_dir_);
    ASSERT_TRUE(mine.list(live));
    // The children are still waiting, so all 16 * 24 = 384 entries have live owners.
    EXPECT_EQ(static_cast<size_t>(processes * ports_each), live.size());
    for (auto& c : children) c->end();
    ASSERT_TRUE(mine.list(live));
    EXPECT_TRUE(live.empty()) << "every owner ended";
}

TEST_F(PortReservationTest, AHolderKilledMidChangeOrStuckWithTheLock) {
    std::unique_ptr<HELD_CHILD> owner = owner_of(40300, other_slot_);
    const std::string before = file_text();
    // Killed while it held the lock and had written half a temporary file: the
    // kernel drops its lock, and the file it would have replaced is whole.
    HELD_CHILD writer([this] {
        std::string lock_path = folder_ + "/" + PORT_RESERVATION_LOCK_FILENAME;
        int fd = open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
        // Zeroed start and length cover the whole file, so this lock conflicts with a lock on any
        // part of it.
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fcntl(fd, F_SETLKW, &fl);
        // The unnamed stream is destroyed at the end of the statement, which writes its text out
        // before the child reports "locked".
        std::ofstream(folder_ + "/" + PORT_RESERVATION_FILENAME + ".tmp") << "40300 1 1 1 webapp /x\n40";
        return std::string("locked");
    });
    ASSERT_EQ("locked", writer.result());
    PORT_RESERVATIONS mine = book(slot_dir_);
    // Two calls below run into the held lock; at the default they would wait up to 10 seconds
    // each.
    mine.lock_timeout_seconds = 0.3;
    EXPECT_EQ(PORT_OUTCOME::UNRECORDED, mine.reserve(40301, "webapp")) << "a stuck holder is waited for only so long";
    EXPECT_NE(std::string::npos, mine.last_error().find("longer than the time allowed")) << mine.last_error();
    int port = 0;
    EXPECT_EQ(PORT_OUTCOME::UNRECORDED, mine.choose(false, "webapp", port));
    EXPECT_GT(port, 0) << "a port still found by binding";
    writer.kill_now();
    // Neither the calls that timed out nor the half-written temporary file changed the real one.
    EXPECT_EQ(before, file_text());
    EXPECT_EQ(PORT_OUTCOME::TAKEN, mine.reserve(40300, "webapp"));
    // The same object works again once the lock is free: an UNRECORDED outcome does not stick.
    EXPECT_EQ(PORT_OUTCOME::RESERVED, mine.reserve(40301, "webapp"));
}

TEST_F(PortReservationTest, ADamagedFileKeepsItsReadableEntries) {
    std::unique_ptr<HELD_CHILD> owner = owner_of(40400, other_slot_);
    // The added lines fail in different ways: no numbers, a word for the process id, an empty
    // line, no kind or slot, a negative port, and a last line cut off after the start time.
    write_file_text(file_text() + "garbage line\n40401 x y\n\n40402 1 2 3\n-5 1 1 1 webapp /slot\n40403 " +
                    std::to_string(owner->pid()) + " 0");
    PORT_RESERVATIONS mine = book(slot_dir_);
    EXPECT_EQ(PORT_OUTCOME::TAKEN, mine.reserve(40400, "webapp"));
    EXPECT_EQ(PORT_OUTCOME::RESERVED, mine.reserve(40403, "webapp")) << "a torn last line holds nothing";
    std::vector<PORT_RESERVATION> live;
    ASSERT_TRUE(mine.list(live));
    // The two are the child's 40400 and this process's new 40403.
    EXPECT_EQ(2u, live.size());
    EXPECT_EQ(std::string::npos, file_text().find("garbage")) << "rewritten without what it could not read";
}

// Whatever the lengths of another owner's words, its entry is written back whole,
// and so is an odd kind of our own: nothing is cut or dropped.
TEST_F(PortReservationTest, EveryEntryIsWrittenBackWhole) {
    HELD_CHILD alive([] { return std::string(); });
    const std::string long_slot = other_slot_ + "/" + std::string(200, 's');
    std::filesystem::create_directories(long_slot);
    const std::string long_kind(300, 'k');
    std::ostringstream line;
    line << "40600 " << alive.pid() << " " << process_start_ticks(alive.pid()) << " 1700000000 " << long_kind
         << " " << long_slot << "\n";
    write_file_text(line.str());
    PORT_RESERVATIONS mine = book(slot_dir_);
    EXPECT_EQ(PORT_OUTCOME::RESERVED, mine.reserve(40601, "remote desktop\v#1"));
    std::vector<PORT_RESERVATION> live;
    ASSERT_TRUE(mine.list(live));
    ASSERT_EQ(2u, live.size());
    EXPECT_EQ(long_kind, live[0].kind);
    EXPECT_EQ(long_slot, live[0].slot);
    EXPECT_EQ("remote_desktop_#1", live[1].kind);
    EXPECT_EQ(slot_dir_, live[1].slot);
    ASSERT_TRUE(mine.release(40601));
    ASSERT_TRUE(mine.list(live));
    ASSERT_EQ(1u, live.size()) << file_text();
    EXPECT_EQ(long_slot, live[0].slot);

    // A slot path that one line cannot hold is not recorded (nor is the file harmed).
    PORT_RESERVATIONS odd = book(other_slot_ + "/with\nline feed");
    EXPECT_EQ(PORT_OUTCOME::UNRECORDED, odd.reserve(40602, "webapp"));
    EXPECT_NE(std::string::npos, odd.last_error().find("one line")) << odd.last_error();
    ASSERT_TRUE(mine.list(live));
    EXPECT_EQ(1u, live.size()) << file_text();
}

TEST_F(PortReservationTest, AFolderThatCannotHoldTheFileReservesNothing) {
    PORT_RESERVATIONS nowhere(slot_dir_ + "/no_such_folder", slot_dir_);
    EXPECT_EQ(PORT_OUTCOME::UNRECORDED, nowhere.reserve(40500, "webapp"));
    EXPECT_FALSE(nowhere.last_error().empty());
    PORT_RESERVATIONS unnamed("", slot_dir_);
    int port = 0;
    EXPECT_EQ(PORT_OUTCOME::UNRECORDED, unnamed.choose(false, "webapp", port));
    // An empty folder name joined with "/" would put the lock file in the root directory.
    EXPECT_FALSE(std::filesystem::exists(std::string("/") + PORT_RESERVATION_LOCK_FILENAME));
}

TEST_F(PortReservationTest, StartTimeOfAProcess) {
    EXPECT_GT(process_start_ticks(static_cast<int>(getpid())), 0);
    EXPECT_EQ(0, process_start_ticks(dead_pid()));
}

}  // namespace
