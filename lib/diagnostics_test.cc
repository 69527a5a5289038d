// SPDX-License-Identifier: Apache-2.0
// The log redirection and the fatal-signal handlers. Each case runs in a forked
// child, because both change the whole process for good.
#include "lib/diagnostics.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "lib/error_numbers.h"
#include "sim/testsupport/slot_dir_test.h"

namespace {

// 0x227 is 0x200 + 0x20 + 0x4 + 0x2 + 0x1. Of these, diagnostics_init acts on 0x20 alone, which
// appends standard error to its log.
constexpr int DRIVER_FLAGS = 0x227;

// Runs `body` in a forked child with its own standard error, and returns the
// child's wait status. A child still running after 10 seconds is killed (status
// then shows SIGKILL).
int run_child(const std::function<int()>& body) {
    // Text still buffered at the fork would exist in both processes, and the child would write it
    // a second time when it flushes or reopens the stream.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    // _exit keeps the child from running the test program's exit handlers. It also flushes no
    // stdio buffer, so a body that writes to stdout must flush it.
    if (pid == 0) _exit(body());
    if (pid < 0) return -1;
    int status = 0;
    // 1000 rounds of 10 ms make the 10 seconds.
    for (int i = 0; i < 1000; i++) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait may block; it also keeps the child from staying a
    // zombie.
    waitpid(pid, &status, 0);
    return status;
}

// The tests print the raw wait status on failure, which on Linux holds the exit code times 256: a
// body that returned 3 shows as 768. The -1 of a failed run does not count as an exit.
bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Points this (child) process's standard error at a file of its own, so that a
// case that does not redirect it leaves nothing in the test's output.
void stderr_to(const char* path) {
    // 98 is used by no test body, so it marks a failure of this preparation.
    if (!freopen(path, "w", stderr)) _exit(98);
    setbuf(stderr, nullptr);
}

// Raises SIGPIPE for real: a write to a pipe whose reader has gone.
bool write_to_broken_pipe() {
    int p[2];
    if (pipe(p) != 0) return false;
    close(p[0]);
    ssize_t n = write(p[1], "x", 1);
    // Kept before close, which may change errno. The write reports EPIPE only if the process
    // survives SIGPIPE, because a handler returned or the signal is ignored.
    int err = errno;
    close(p[1]);
    return n == -1 && err == EPIPE;
}

}  // namespace

class DiagnosticsTest : public SlotDirTest {};

// Every case starts from the same two "earlier" logs, so the expected text shows whether a stream
// was appended to, truncated or left alone, and whether its archive was copied before the
// truncation.
TEST_F(DiagnosticsTest, FlagsChooseAppendTruncateAndArchive) {
    const struct {
        const char* why;
        int flags;
        const char* err_txt;   // expected contents; null: must not exist
        const char* out_txt;
        const char* err_old;
        const char* out_old;
    } cases[] = {
        {"driver: append stderr, leave stdout", DRIVER_FLAGS, "earlier E\nE\n", "earlier O\n", nullptr, nullptr},
        {"append both", 0x20 | 0x40, "earlier E\nE\n", "earlier O\nO\n", nullptr, nullptr},
        {"truncate both", 0x80 | 0x100, "E\n", "O\n", nullptr, nullptr},
        {"archive, then truncate", 0x8 | 0x10 | 0x80 | 0x100, "E\n", "O\n", "earlier E\n", "earlier O\n"},
        {"archive only", 0x8, "earlier E\n", "earlier O\n", "earlier E\n", nullptr},
    };
    for (const auto& c : cases) {
        // Archives left by one case would mislead the next: "archive only" expects no stdout.old,
        // yet the case before it creates one. The relative names rely on the slot directory being
        // the current one.
        for (const char* f : {"stderr.txt", "stdout.txt", "stderr.old", "stdout.old", "own_stderr"}) unlink(f);
        write_slot_file("stderr.txt", "earlier E\n");
        write_slot_file("stdout.txt", "earlier O\n");
        int flags = c.flags;
        int status = run_child([flags] {
            stderr_to("own_stderr");
            if (gavra_init_diagnostics(flags) != 0) return 1;
            fputs("E\n", stderr);   // no flush: the log must be unbuffered
            // Without a redirection the line would land in the test program's own output.
            if (flags & (0x40 | 0x100)) {
                fputs("O\n", stdout);
                // Redirected stdout stays buffered, unlike stderr, and _exit would drop the text.
                fflush(stdout);
            }
            return 0;
        });
        ASSERT_TRUE(exited_with(status, 0)) << c.why;
        EXPECT_EQ(c.err_txt, read_slot_file("stderr.txt")) << c.why;
        EXPECT_EQ(c.out_txt, read_slot_file("stdout.txt")) << c.why;
        EXPECT_EQ(c.err_old != nullptr, slot_file_exists("stderr.old")) << c.why;
        EXPECT_EQ(c.out_old != nullptr, slot_file_exists("stdout.old")) << c.why;
        if (c.err_old) {
            EXPECT_EQ(c.err_old, read_slot_file("stderr.old")) << c.why;
        }
        if (c.out_old) {
            EXPECT_EQ(c.out_old, read_slot_file("stdout.old")) << c.why;
        }
    }
}

TEST_F(DiagnosticsTest, SecondInitialisationIsRejectedAndChangesNothing) {
    write_slot_file("stderr.txt", "earlier\n");
    int status = run_child([] {
        stderr_to("own_stderr");
        if (gavra_init_diagnostics(DRIVER_FLAGS) != 0) return 1;
        if (!diagnostics_is_initialized()) return 2;
        // Would truncate the log if it were carried out.
        if (gavra_init_diagnostics(0x80) != ERR_INVALID_PARAM) return 3;
        fputs("after\n", stderr);
        // Finishing clears the flag and nothing else, so the next line must still reach the log.
        if (gavra_finish_diag() != 0 || diagnostics_is_initialized()) return 4;
        fputs("still redirected\n", stderr);
        return 0;
    });
    ASSERT_TRUE(exited_with(status, 0)) << status;
    EXPECT_EQ("earlier\nafter\nstill redirected\n", read_slot_file("stderr.txt"));
}

// The flag is set before the flags are checked, so even the rejected call counts as the one
// initialisation. Standard error must still lead to own_stderr afterwards.
TEST_F(DiagnosticsTest, ContradictoryFlagsRedirectNothing) {
    for (int flags : {0x20 | 0x80, 0x40 | 0x100}) {
        unlink("stderr.txt");
        unlink("stdout.txt");
        int status = run_child([flags] {
            stderr_to("own_stderr");
            if (diagnostics_init(flags, "stdout", "stderr") != ERR_INVALID_PARAM) return 1;
            if (!diagnostics_is_initialized()) return 2;
            fputs("X\n", stderr);
            return 0;
        });
        ASSERT_TRUE(exited_with(status, 0)) << flags;
        EXPECT_FALSE(slot_file_exists("stderr.txt")) << flags;
        EXPECT_FALSE(slot_file_exists("stdout.txt")) << flags;
        EXPECT_EQ("X\n", read_slot_file("own_stderr")) << flags;
    }
}

TEST_F(DiagnosticsTest, LogThatCannotBeOpenedIsFopenFailure) {
    int status = run_child([] {
        stderr_to("own_stderr");
        // The name becomes "no_such_dir/stderr.txt", whose directory does not exist. A failed
        // freopen has already closed the old stream, so the body reports through its exit code
        // alone.
        return diagnostics_init(0x20, "stdout", "no_such_dir/stderr") == ERR_FOPEN ? 0 : 1;
    });
    EXPECT_TRUE(exited_with(status, 0)) << status;
}

// The directories above Gavra are made here; Gavra itself is left out, so that build_paths has to
// create it.
TEST_F(DiagnosticsTest, PerUserLogsGoUnderHome) {
    std::string support = slot_dir_ + "/home/Library/Application Support";
    ASSERT_EQ(0, mkdir((slot_dir_ + "/home").c_str(), 0755));
    ASSERT_EQ(0, mkdir((slot_dir_ + "/home/Library").c_str(), 0755));
    ASSERT_EQ(0, mkdir(support.c_str(), 0755));
    std::string home = slot_dir_ + "/home";
    int status = run_child([&home] {
        stderr_to("own_stderr");
        // Set in the child, so the test process keeps its own HOME.
        setenv("HOME", home.c_str(), 1);
        if (gavra_init_diagnostics(0x2000 | 0x20) != 0) return 1;
        fputs("E\n", stderr);
        return 0;
    });
    ASSERT_TRUE(exited_with(status, 0)) << status;
    EXPECT_EQ("E\n", read_slot_file("home/Library/Application Support/Gavra/stderr.txt"));
    EXPECT_FALSE(slot_file_exists("stderr.txt"));
}

TEST_F(DiagnosticsTest, FatalSignalLeavesItsLineABacktraceAndStatus193) {
    const struct {
        const char* line;
        std::function<void()> crash;
    } cases[] = {
        {"SIGSEGV: segmentation violation\n",
         [] {
             // A real access fault, on a page that allows no access at all.
             void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             // volatile keeps the compiler from dropping a store whose value nobody reads. Should
             // mmap fail, nothing crashes and the body returns 2.
             if (page != MAP_FAILED) *static_cast<volatile int*>(page) = 1;
         }},
        {"SIGABRT: abort called\n", [] { abort(); }},
        {"SIGILL: illegal instruction\n", [] { raise(SIGILL); }},
        {"SIGBUS: bus error\n", [] { raise(SIGBUS); }},
        {"SIGSYS: system call given invalid argument\n", [] { raise(SIGSYS); }},
    };
    for (const auto& c : cases) {
        write_slot_file("stderr.txt", "earlier\n");
        const auto& crash = c.crash;
        int status = run_child([&crash] {
            stderr_to("own_stderr");
            if (gavra_init_diagnostics(DRIVER_FLAGS) != 0) return 1;
            fputs("before the crash\n", stderr);
            crash();
            // Reached only when the crash did not end the process; the handler leaves through
            // _exit and does not come back.
            return 2;
        });
        // The child must have exited with 193, not died from the signal: the handler replaces the
        // default action.
        EXPECT_TRUE(exited_with(status, DIAG_SIGNAL_EXIT_CODE)) << c.line << " status " << status;
        std::string log = read_slot_file("stderr.txt");
        // The head stops at the parenthesis because the number of frames that follows varies.
        std::string head = std::string("earlier\nbefore the crash\n") + c.line + "Stack trace (";
        EXPECT_EQ(0u, log.rfind(head, 0)) << log;
        EXPECT_NE(std::string::npos, log.find("[0x")) << "no frame addresses:\n" << log;
        EXPECT_TRUE(ends_with(log, "\nExiting...\n")) << log;
    }
}

TEST_F(DiagnosticsTest, SigpipeIsLoggedAndTheProgramGoesOn) {
    int status = run_child([] {
        stderr_to("own_stderr");
        if (gavra_init_diagnostics(DRIVER_FLAGS) != 0) return 1;
        if (!write_to_broken_pipe()) return 2;
        fputs("went on\n", stderr);
        return 0;
    });
    ASSERT_TRUE(exited_with(status, 0)) << status;
    // The whole log is compared, so a backtrace or an "Exiting..." after SIGPIPE would fail the
    // test.
    EXPECT_EQ("SIGPIPE: write on a pipe with no reader\nwent on\n", read_slot_file("stderr.txt"));
}

TEST_F(DiagnosticsTest, IgnoredSignalStaysIgnored) {
    int status = run_child([] {
        stderr_to("own_stderr");
        // Ignored before initialisation, so gavra_set_signal_handler finds SIG_IGN and leaves it.
        // The write still fails with EPIPE, but no SIGPIPE line is logged.
        signal(SIGPIPE, SIG_IGN);
        if (gavra_init_diagnostics(DRIVER_FLAGS) != 0) return 1;
        if (!write_to_broken_pipe()) return 2;
        fputs("went on\n", stderr);
        return 0;
    });
    ASSERT_TRUE(exited_with(status, 0)) << status;
    EXPECT_EQ("went on\n", read_slot_file("stderr.txt"));
}

TEST_F(DiagnosticsTest, SigpipeWithStandardErrorOnABrokenPipeDoesNotLoop) {
    // The handler's own line then raises SIGPIPE again; the process must still go
    // on instead of taking that signal for ever.
    int status = run_child([] {
        int p[2];
        if (pipe(p) != 0) return 1;
        close(p[0]);
        if (dup2(p[1], STDERR_FILENO) < 0) return 2;
        // No flags, so standard error stays on the broken pipe while the handlers are still
        // installed.
        if (gavra_init_diagnostics(0) != 0) return 3;
        // The handler's write fails with EPIPE and sets stderr_broken. The SIGPIPE it raised is
        // held back until the handler returns, then runs the handler once more, which now writes
        // nothing, and the chain ends.
        if (!write_to_broken_pipe()) return 4;
        if (!write_to_broken_pipe()) return 5;
        return 0;
    });
    // A process caught in the loop would be killed by run_child after 10 seconds and would not
    // count as exited.
    EXPECT_TRUE(exited_with(status, 0)) << status;
}
