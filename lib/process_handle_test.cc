// SPDX-License-Identifier: Apache-2.0
// Tests of the process handle, with a pidfd and with the id and start time: a
// running process is signalled and reprioritised, an ended one is not; and when
// its id is really given to another process (in a PID namespace of the test's own,
// where the next id can be chosen), that process is never signalled or touched.
#include "lib/process_handle.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// A child that waits for a signal; -1 when fork fails.
pid_t waiting_child() {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

bool write_text(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

int nice_of(pid_t pid) {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
}

void end_and_reap(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Exit codes of the scene in the namespace.
enum SCENE_RESULT {
    SCENE_OK = 0,
    SCENE_NO_NAMESPACE = 77,   // the system allows no user or PID namespace here
    SCENE_NO_REUSE = 78,       // the id could not be handed out again
    SCENE_NOT_ENDED = 1,
    SCENE_SIGNALLED = 2,
    SCENE_REPRIORITISED = 3,
    SCENE_OPEN_FAILED = 4,
};

// Runs as process 1 of a fresh PID namespace: holds a process, ends it, has the
// kernel give its id to a new one, and looks whether the handle reaches that one.
int reuse_scene(bool with_pidfd) {
    // Its own /proc, so that ids there are this namespace's.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return SCENE_NO_NAMESPACE;
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        return SCENE_NO_NAMESPACE;
    }
    pid_t first = waiting_child();
    if (first < 0) return SCENE_NO_NAMESPACE;
    PROCESS_HANDLE h;
    if (!h.open(first, with_pidfd)) return SCENE_OPEN_FAILED;
    // Start times count in ticks of 10 ms: the VM's process has run for longer
    // than that before its id can come round again, and so does this one.
    struct timespec a_while = {0, 50 * 1000 * 1000};
    nanosleep(&a_while, nullptr);
    end_and_reap(first);
    if (!write_text("/proc/sys/kernel/ns_last_pid", std::to_string(first - 1))) return SCENE_NO_REUSE;
    pid_t second = waiting_child();
    if (second != first) {
        if (second > 0) end_and_reap(second);
        return SCENE_NO_REUSE;
    }
    const int nice_before = nice_of(second);
    int result = SCENE_OK;
    if (!h.has_ended()) result = SCENE_NOT_ENDED;
    if (result == SCENE_OK && h.set_priority(nice_before + 3)) result = SCENE_REPRIORITISED;
    if (result == SCENE_OK && nice_of(second) != nice_before) result = SCENE_REPRIORITISED;
    if (result == SCENE_OK && h.send_signal(SIGKILL) == 0) result = SCENE_SIGNALLED;
    if (result == SCENE_OK && waitpid(second, nullptr, WNOHANG) != 0) result = SCENE_SIGNALLED;
    end_and_reap(second);
    return result;
}

// The scene in a user and PID namespace of its own; its exit code, or
// SCENE_NO_NAMESPACE.
int run_reuse_scene(bool with_pidfd) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    pid_t outer = fork();
    if (outer < 0) return SCENE_NO_NAMESPACE;
    if (outer == 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(SCENE_NO_NAMESPACE);
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            _exit(SCENE_NO_NAMESPACE);
        }
        pid_t inner = fork();   // process 1 of the new namespace
        if (inner < 0) _exit(SCENE_NO_NAMESPACE);
        if (inner == 0) _exit(reuse_scene(with_pidfd));
        int status = 0;
        if (waitpid(inner, &status, 0) != inner || !WIFEXITED(status)) _exit(SCENE_NO_NAMESPACE);
        _exit(WEXITSTATUS(status));
    }
    int status = 0;
    if (waitpid(outer, &status, 0) != outer || !WIFEXITED(status)) return SCENE_NO_NAMESPACE;
    return WEXITSTATUS(status);
}

class ProcessHandleTest : public ::testing::TestWithParam<bool> {};

TEST_P(ProcessHandleTest, RunningProcessIsSignalledAndReprioritised) {
    pid_t child = waiting_child();
    ASSERT_GT(child, 0);
    PROCESS_HANDLE h;
    ASSERT_TRUE(h.open(child, GetParam()));
    EXPECT_EQ(child, h.pid());
    EXPECT_EQ(GetParam(), h.wake_fd() >= 0);
    EXPECT_FALSE(h.has_ended());
    const int before = nice_of(child);
    EXPECT_TRUE(h.set_priority(before + 2));
    EXPECT_EQ(before + 2, nice_of(child));
    EXPECT_EQ(0, h.send_signal(SIGTERM));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(h.has_ended());
}

TEST_P(ProcessHandleTest, EndedProcessIsNotActedOn) {
    pid_t child = waiting_child();
    ASSERT_GT(child, 0);
    PROCESS_HANDLE h;
    ASSERT_TRUE(h.open(child, GetParam()));
    kill(child, SIGKILL);
    // Not reaped yet: the id still names the zombie, which kill(pid, 0) finds.
    siginfo_t info;
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT));
    EXPECT_TRUE(h.has_ended());
    EXPECT_NE(0, h.send_signal(SIGTERM));
    EXPECT_FALSE(h.set_priority(5));
    if (GetParam()) {
        struct pollfd p = {h.wake_fd(), POLLIN, 0};
        EXPECT_EQ(1, poll(&p, 1, 0)) << "the wake descriptor is readable once the process ended";
    }
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(h.has_ended());
}

TEST_P(ProcessHandleTest, EmptyHandleAndMissingProcess) {
    PROCESS_HANDLE h;
    EXPECT_TRUE(h.has_ended());
    EXPECT_EQ(-1, h.wake_fd());
    EXPECT_NE(0, h.send_signal(0));
    EXPECT_FALSE(h.open(0, GetParam()));
    EXPECT_FALSE(h.open(-1, GetParam()));
    pid_t child = waiting_child();
    ASSERT_GT(child, 0);
    end_and_reap(child);
    EXPECT_FALSE(h.open(child, GetParam())) << "a process that is gone cannot be held";
    EXPECT_EQ(0, h.pid());
}

TEST_P(ProcessHandleTest, IdGivenToAnotherProcessIsNeverSignalled) {
    int result = run_reuse_scene(GetParam());
    if (result == SCENE_NO_NAMESPACE || result == SCENE_NO_REUSE) {
        GTEST_SKIP() << "no user and PID namespace in which the id can be handed out again ("
                     << result << ")";
    }
    EXPECT_NE(SCENE_OPEN_FAILED, result);
    EXPECT_NE(SCENE_NOT_ENDED, result) << "the handle took the new process for the old one";
    EXPECT_NE(SCENE_REPRIORITISED, result) << "the new process with the old id was reprioritised";
    EXPECT_NE(SCENE_SIGNALLED, result) << "the new process with the old id was signalled";
    EXPECT_EQ(SCENE_OK, result);
}

INSTANTIATE_TEST_SUITE_P(PidfdAndStartTime, ProcessHandleTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? std::string("Pidfd") : std::string("IdAndStartTime");
                         });

}  // namespace
