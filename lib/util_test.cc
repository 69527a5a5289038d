// SPDX-License-Identifier: Apache-2.0
// Tests of time, sleeping, whole-file reading and process existence/killing.
#include "lib/util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "lib/error_numbers.h"
#include "sim/testsupport/slot_dir_test.h"

namespace {

TEST(UtilTest, DtimeIsWallClockWithFraction) {
    double t = dtime();
    time_t now = time(nullptr);
    EXPECT_LE(std::fabs(t - static_cast<double>(now)), 2.0);
    // Successive readings never go backwards by much and carry sub-second parts.
    bool fraction_seen = false;
    for (int i = 0; i < 100 && !fraction_seen; i++) {
        double a = dtime();
        fraction_seen = a != std::floor(a);
    }
    EXPECT_TRUE(fraction_seen);
}

TEST(UtilTest, SleepReturnsAtOnceForNothing) {
    gavra_sleep(0);
    gavra_sleep(-5);
    gavra_sleep(std::numeric_limits<double>::quiet_NaN());
}

TEST(UtilTest, SleepLastsAtLeastAboutTheDuration) {
    // Only lower bounds: the sleep may end up to 10 ms early, never much earlier.
    for (double seconds : {0.2, 1.3}) {
        double start = dtime();
        gavra_sleep(seconds);
        EXPECT_GE(dtime() - start, seconds - 0.02) << seconds;
    }
}

void on_alarm(int) {}

TEST(UtilTest, SleepGoesOnAfterInterruptions) {
    // The runtime's interval timer interrupts sleep() ten times a second.
    struct sigaction sa = {}, old_sa;
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;   // no SA_RESTART: every tick cuts the sleep short
    ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old_sa));
    struct itimerval tick = {{0, 50000}, {0, 50000}}, off = {{0, 0}, {0, 0}};
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &tick, nullptr));
    double start = dtime();
    gavra_sleep(1.2);
    double slept = dtime() - start;
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_sa, nullptr);
    EXPECT_GE(slept, 1.18);
}

class ReadFileTest : public SlotDirTest {
  protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        write_slot_file("f25.txt", "ABCDEFGHIJKLMNOPQRSTUVWXY");   // 25 bytes
    }
};

TEST_F(ReadFileTest, WholeHeadAndTail) {
    const struct {
        size_t max_len;
        bool tail;
        const char* expected;
    } cases[] = {
        {0, false, "ABCDEFGHIJKLMNOPQRSTUVWXY"},
        {0, true, "ABCDEFGHIJKLMNOPQRSTUVWXY"},
        {10, false, "ABCDEFGHIJ"},
        {10, true, "PQRSTUVWXY"},
        {25, true, "ABCDEFGHIJKLMNOPQRSTUVWXY"},
        {100, true, "ABCDEFGHIJKLMNOPQRSTUVWXY"},
        {1, true, "Y"},
    };
    for (const auto& c : cases) {
        std::string s = "old";
        EXPECT_EQ(0, read_file_string("f25.txt", s, c.max_len, c.tail)) << c.max_len;
        EXPECT_EQ(c.expected, s) << c.max_len << " tail " << c.tail;

        char* buf = nullptr;
        ASSERT_EQ(0, read_file_malloc("f25.txt", buf, c.max_len, c.tail));
        EXPECT_STREQ(c.expected, buf);
        free(buf);
    }
}

TEST_F(ReadFileTest, MissingEmptyAndBinaryFiles) {
    std::string s = "old";
    EXPECT_EQ(ERR_NOT_FOUND, read_file_string("missing.txt", s));
    EXPECT_EQ("", s);

    write_slot_file("empty.txt", "");
    s = "old";
    EXPECT_EQ(0, read_file_string("empty.txt", s));
    EXPECT_EQ("", s);

    // The string form stops at the first NUL byte; the buffer holds all bytes.
    write_slot_file("bin.dat", std::string("ab\0cd", 5));
    EXPECT_EQ(0, read_file_string("bin.dat", s));
    EXPECT_EQ("ab", s);
    char* buf = nullptr;
    ASSERT_EQ(0, read_file_malloc("bin.dat", buf));
    EXPECT_EQ(0, memcmp(buf, "ab\0cd\0", 6));
    free(buf);
}

TEST_F(ReadFileTest, UnreadableFileIsFopenFailure) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    write_slot_file("secret.txt", "x");
    ASSERT_EQ(0, chmod("secret.txt", 0));
    std::string s;
    EXPECT_EQ(ERR_FOPEN, read_file_string("secret.txt", s));
}

// A child that waits to be killed, in its own process group.
pid_t start_sleeper() {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        for (;;) pause();
    }
    setpgid(pid, pid);   // either side may win the race; both set the same group
    return pid;
}

TEST(ProcessTest, KillProgramKillsAChild) {
    pid_t pid = start_sleeper();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_exists(pid));
    EXPECT_EQ(0, kill_program(pid));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
    // Reaped: the id is no longer in use.
    EXPECT_FALSE(process_exists(pid));
    EXPECT_EQ(ERR_KILL, kill_program(pid));
}

TEST(ProcessTest, NeverActsOnGroupIds) {
    EXPECT_TRUE(process_exists(getpid()));
    EXPECT_FALSE(process_exists(0));
    EXPECT_FALSE(process_exists(-1));

    // A negative id would signal a whole process group: refused, and the group's
    // only member stays alive.
    pid_t pid = start_sleeper();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ERR_KILL, kill_program(-pid));
    usleep(100000);
    EXPECT_EQ(0, waitpid(pid, nullptr, WNOHANG));

    // Id 0 would signal our own group: tried in a child that has a group of its own,
    // so that a regression kills only that child.
    pid_t probe = fork();
    if (probe == 0) {
        setpgid(0, 0);
        _exit(kill_program(0) == ERR_KILL ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(probe, waitpid(probe, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));

    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(UtilTest, IsFinite) {
    EXPECT_TRUE(gavra_is_finite(0));
    EXPECT_TRUE(gavra_is_finite(-1e308));
    EXPECT_FALSE(gavra_is_finite(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(gavra_is_finite(-std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(gavra_is_finite(std::numeric_limits<double>::quiet_NaN()));
}

}  // namespace
