// SPDX-License-Identifier: Apache-2.0
// Tests of the spawn helper: what the child gets (streams, descriptors, signal
// dispositions, group, directory, environment) and what the handle does when it
// goes away (the child killed with its group and reaped); bounded waits.
#include "lib/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/testsupport/slot_dir_test.h"

namespace {

// What the pipe carries until its end or until `seconds` have passed.
std::string read_until_end(int fd, double seconds) {
    // Each round counts as 50 ms even when data is ready at once, so the bound is really a number
    // of rounds: with 10 seconds, at most 200 rounds of up to 256 bytes each.
    std::string out;
    for (int waited_ms = 0; waited_ms < seconds * 1000;) {
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, 50);
        waited_ms += 50;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buf[256];
        ssize_t got = read(fd, buf, sizeof(buf));
        // A read of 0 is the end of the pipe, which comes when the last write end is closed. A
        // process that inherited the write end therefore holds the end back.
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// The first line the pipe carries (bounded).
std::string first_line(int fd) {
    std::string out;
    char c;
    // One byte per round, so nothing after the newline is taken from the pipe. The 200 rounds
    // limit both the time (about 10 seconds) and the line (200 bytes).
    for (int i = 0; i < 200 && out.find('\n') == std::string::npos; ++i) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0 && read(fd, &c, 1) == 1) out += c;
    }
    // Without a newline, find gives npos and substr returns whatever arrived, possibly an empty
    // string.
    return out.substr(0, out.find('\n'));
}

// A process that has ended: gone from the process table, or a zombie that its
// new parent has yet to reap.
bool ended(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return true;
    // The second field is the program name in parentheses and may itself hold spaces or ')', so
    // the search runs from the end. In "42 (sleep) Z 1" the last ')' is at 9 and the state letter
    // at 11.
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

// Polls every 10 ms, so 2 seconds make 200 rounds; the check after the loop covers the last sleep.
bool ends_within(pid_t pid, double seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (ended(pid)) return true;
        struct timespec ts = {0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    return ended(pid);
}

// The value of a "Name:\t..." line of /proc/PID/status.
std::string status_field(pid_t pid, const std::string& name) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        // The colon is part of the match, so a field whose name merely begins with `name` is
        // passed over.
        if (line.rfind(name + ":", 0) == 0) {
            std::string value = line.substr(name.size() + 1);
            return value.substr(value.find_first_not_of(" \t"));
        }
    }
    return "";
}

// Asked about the calling process, the set also holds the descriptor opendir itself uses. Two
// calls still compare equal when the same descriptors are open, because open takes the lowest free
// number.
std::set<std::string> descriptors_of(pid_t pid) {
    std::set<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') out.insert(e->d_name);
    }
    closedir(d);
    return out;
}

// Runs far longer than the checks made on it, so an early end comes from a signal. The name has no
// '/', hence searched().
const std::vector<std::string> SLEEPER = {"sleep", "30"};

SPAWN_OPTIONS searched() {
    SPAWN_OPTIONS options;
    options.search_path = true;
    return options;
}

class ChildProcessTest : public SlotDirTest {};

// The inner scope ends the handle's life; `pid` is kept outside it because the checks need the id
// afterwards.
TEST_F(ChildProcessTest, TheChildIsKilledAndReapedWhenTheHandleGoesAway) {
    pid_t pid;
    {
        CHILD_PROCESS child;
        ASSERT_EQ(0, child.spawn(SLEEPER, searched()));
        ASSERT_TRUE(child.running());
        pid = child.pid();
        EXPECT_FALSE(child.try_reap()) << "sleep 30 is still running";
    }
    // Reaped: no zombie left, the id is not our child any more.
    int status;
    // Tells three outcomes apart: 0 would mean the child still runs, its id that it was a zombie
    // until now, and -1 with ECHILD that it was reaped before.
    EXPECT_EQ(-1, waitpid(pid, &status, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
    EXPECT_NE(0, kill(pid, 0));
}

// The shell's background sleep stays in the shell's group, as job control is off in a
// non-interactive shell. With its own group, the handle's SIGKILL reaches both; without one, it
// reaches the shell alone and the sleep runs on.
TEST_F(ChildProcessTest, TheChildsOwnGroupIsKilledWithIt) {
    const struct {
        bool own_group;
        bool grandchild_ends;
    } cases[] = {{true, true}, {false, false}};
    for (const auto& c : cases) {
        pid_t grandchild;
        {
            SPAWN_OPTIONS options;
            options.own_process_group = c.own_group;
            options.out = {CHILD_STREAM::PIPE};
            CHILD_PROCESS child;
            ASSERT_EQ(0, child.spawn({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, options));
            EXPECT_EQ(c.own_group, getpgid(child.pid()) == child.pid());
            // Reading to the end of the pipe would not do here: the sleep holds the write end as
            // well.
            grandchild = static_cast<pid_t>(atoi(first_line(child.out_fd()).c_str()));
            // atoi gives 0 when no id arrived, and kill(0, SIGKILL) further down would then hit
            // the test's own process group.
            ASSERT_GT(grandchild, 1);
            EXPECT_EQ(getpgid(child.pid()), getpgid(grandchild));
        }
        EXPECT_EQ(c.grandchild_ends, ends_within(grandchild, 2)) << "own group " << c.own_group;
        kill(grandchild, SIGKILL);   // the one left running on purpose
    }
}

TEST_F(ChildProcessTest, TheChildGetsOnlyItsStandardStreams) {
    // One descriptor of ours without close-on-exec, and the helper's own pipe.
    int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    // Taken after `leaky` is opened and before the spawn, so the comparison at the end isolates
    // what the handle opened.
    std::set<std::string> ours_before = descriptors_of(getpid());
    {
        SPAWN_OPTIONS options = searched();
        options.out = {CHILD_STREAM::PIPE};
        CHILD_PROCESS child;
        ASSERT_EQ(0, child.spawn(SLEEPER, options));
        EXPECT_EQ((std::set<std::string>{"0", "1", "2"}), descriptors_of(child.pid()));
        EXPECT_NE(0, fcntl(child.out_fd(), F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_EQ(ours_before, descriptors_of(getpid())) << "the handle closed its pipe";
    close(leaky);
}

TEST_F(ChildProcessTest, SignalMaskAndDispositionsAreResetInTheChild) {
    struct sigaction ignore = {}, old_term = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &old_term);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    // Bit n - 1 stands for signal n. The C library keeps two real-time signals of
    // its own (32 and 33) ignored in every child it spawns; the ordinary ones, 1 to
    // 31, must all be at their defaults.
    const unsigned long long ordinary = (1ull << 31) - 1;
    // The kernel prints these masks as hexadecimal without a prefix, hence base 16. SIGTERM is 15,
    // so it shows as bit 14, 0x4000.
    auto mask = [](pid_t pid, const char* field) {
        return strtoull(status_field(pid, field).c_str(), nullptr, 16);
    };
    // Proves that the parent really ignores and blocks the two signals; otherwise the zeros found
    // in the child would show nothing.
    ASSERT_NE(0u, mask(getpid(), "SigIgn") & (1ull << (SIGTERM - 1)));
    ASSERT_NE(0u, mask(getpid(), "SigBlk") & (1ull << (SIGUSR1 - 1)));
    {
        CHILD_PROCESS child;
        ASSERT_EQ(0, child.spawn(SLEEPER, searched()));
        EXPECT_EQ(0u, mask(child.pid(), "SigIgn") & ordinary) << status_field(child.pid(), "SigIgn");
        EXPECT_EQ(0u, mask(child.pid(), "SigBlk")) << status_field(child.pid(), "SigBlk");
    }
    // Mask and disposition belong to the test process and would carry over into the tests that
    // follow.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
}

// One shell command exercises every option: cat copies standard input to standard output, pwd
// reports the directory, and the variable goes to standard error.
TEST_F(ChildProcessTest, StreamsDirectoryAndEnvironmentAreTheOptions) {
    write_slot_file("input.txt", "from a file\n");
    write_slot_file("errors.txt", "earlier\n");
    mkdir((slot_dir_ + "/inside").c_str(), 0755);
    SPAWN_OPTIONS options;
    // For standard input FILE_NEW means reading, so input.txt keeps its contents.
    options.in = {CHILD_STREAM::FILE_NEW, slot_dir_ + "/input.txt"};
    options.out = {CHILD_STREAM::FILE_NEW, "output.txt"};   // from our directory, not the child's
    options.err = {CHILD_STREAM::FILE_APPEND, slot_dir_ + "/errors.txt"};
    options.directory = slot_dir_ + "/inside";
    options.env = {"VELMARA_CHILD_WORD=hello", "PATH=/usr/bin:/bin"};
    CHILD_PROCESS child;
    ASSERT_EQ(0, child.spawn({"/bin/sh", "-c", "cat; pwd; echo \"$VELMARA_CHILD_WORD\" >&2"}, options));
    int status = -1;
    ASSERT_TRUE(child.wait_for(10, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ("from a file\n" + slot_dir_ + "/inside\n", read_slot_file("output.txt"));
    EXPECT_EQ("earlier\nhello\n", read_slot_file("errors.txt"));
}

TEST_F(ChildProcessTest, StandardErrorCanJoinTheOutputPipe) {
    SPAWN_OPTIONS options;
    options.out = {CHILD_STREAM::PIPE};
    options.err = {CHILD_STREAM::AS_STDOUT};
    CHILD_PROCESS child;
    ASSERT_EQ(0, child.spawn({"/bin/sh", "-c", "echo out; echo err >&2"}, options));
    // Both lines travel through one pipe, so their order is the order in which the shell wrote
    // them.
    EXPECT_EQ("out\nerr\n", read_until_end(child.out_fd(), 10));
    EXPECT_TRUE(child.wait_for(10));
}

TEST_F(ChildProcessTest, WaitsAreBoundedAndSignalsReachTheChild) {
    CHILD_PROCESS child;
    ASSERT_EQ(0, child.spawn(SLEEPER, searched()));
    // A wait that times out leaves the child owned, so the same handle can signal it and wait
    // again.
    EXPECT_FALSE(child.wait_for(0.2));
    EXPECT_TRUE(child.running());
    EXPECT_TRUE(child.signal(SIGTERM));
    int status = 0;
    ASSERT_TRUE(child.wait_for(10, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_FALSE(child.running());
    EXPECT_FALSE(child.signal(SIGTERM)) << "nothing left to signal";
}

TEST_F(ChildProcessTest, FailuresAndRelease) {
    CHILD_PROCESS child;
    // The failed exec comes back as spawn's own result, and the handle stays free for the next
    // spawn.
    EXPECT_EQ(ENOENT, child.spawn({"/nonexistent/velmara-no-such-program"}, SPAWN_OPTIONS()));
    EXPECT_FALSE(child.running());
    EXPECT_EQ(EINVAL, child.spawn({}, SPAWN_OPTIONS()));

    ASSERT_EQ(0, child.spawn(SLEEPER, searched()));
    // The refused spawn leaves the first child in the handle, so the id released next is that
    // child's.
    EXPECT_EQ(EBUSY, child.spawn(SLEEPER, searched()));
    pid_t pid = child.release();
    EXPECT_FALSE(child.running());
    child.kill_and_reap();
    EXPECT_EQ(0, kill(pid, 0)) << "a released child runs on";
    // Releasing ends the handle's duty, not the parenthood: the sleep is still a child of this
    // process, so the test has to kill and reap it itself.
    kill(pid, SIGKILL);
    int status;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
}

}  // namespace
