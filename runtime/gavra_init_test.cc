// SPDX-License-Identifier: Apache-2.0
// Runtime start-up: the standalone decisions and their messages, the counters, the
// slot lock, the message prefix, and a whole run with the real timer thread and
// interval timer talking to a stand-in client over the mapped file.
#include "runtime/gavra_api.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/filesys.h"
#include "lib/util.h"
#include "runtime/app_ipc.h"
#include "runtime/runtime_fixture_test.h"
#include "runtime/timer_thread.h"

using namespace gavra_runtime;

namespace {

// These tests run the start-up mostly in child processes, because it fills process-wide globals,
// takes the slot lock and may end the process. The fixture writes the slot files a case needs, a
// child starts the runtime and checks its own globals, and the parent then judges the exit status,
// the log in stderr.txt and the files left behind. The order matters: slot files must exist before
// the child starts, and the log is read after the child has written to it. The last test also maps
// the shared file in the parent and exchanges messages with the running child.
class GavraInitTest : public RuntimeTest {
  protected:
    // init_data.xml with the given elements inside app_init_data.
    void write_init_data(const std::string& body) {
        write_slot_file("init_data.xml", "<app_init_data>\n" + body + "</app_init_data>\n");
    }
    void make_mmap_file(size_t size = SHMEM_SEGMENT_SIZE) {
        // The file is zero-filled, so the message channels in it start from zero bytes. A size of
        // 0 gives a file that exists but is empty, which is a different case from having no file.
        write_slot_file("gavra_mmap_file", std::string(size, '\0'));
    }
    // The wrapper's options.
    static GAVRA_OPTIONS wrapper_options() {
        GAVRA_OPTIONS o;
        o.slot_owner = 1;
        o.watch_client = 1;
        o.accept_control_msgs = 1;
        return o;
    }
    // Starts the runtime's general start-up in a child from a fresh state and runs
    // `check` on the result there; the child's standard error is stderr.txt.
    CHILD_RESULT init_in_child(const std::function<void()>& check) {
        return run_in_child(
            [&check] {
                // The child starts with the parent's values of these globals, so both are put back
                // to their state before start-up. Otherwise a value set earlier in the test
                // process could decide the result.
                app_client_shm = nullptr;
                standalone = false;
                GAVRA_OPTIONS o = wrapper_options();
                CHILD_CHECK(gavra_init_options_general(o) == 0);
                check();
                return 0;
            },
            "stderr.txt");
    }
    std::string log() { return read_slot_file("stderr.txt"); }
};

// The order is tied to the message index in the table of StandaloneDecisions: 0 for a missing init
// file, 1 for one that can't be parsed, 2 for shared memory. A message inserted in the middle
// shifts those indices.
const char* STANDALONE_MSGS[] = {
    " Can't open init data file - running in standalone mode\n",
    " Can't parse init data file - running in standalone mode\n",
    " Can't set up shared mem: -1. Will run in standalone mode.\n",
};

TEST_F(GavraInitTest, StandaloneDecisions) {
    // The first three rows supply a mapped file of 8192 bytes, so shared memory can't be what
    // sends them to standalone mode. The later rows have init data that parses, which moves the
    // decision on to the mapped file or the key.
    const struct {
        const char* why;
        const char* init_data;   // nullptr: no file
        int mmap_size;           // -1: no mapped file
        int message;             // index into STANDALONE_MSGS, -1 for none
    } cases[] = {
        {"no init data", nullptr, 8192, 0},
        {"init data unparsable", "<not_init_data/>", 8192, 1},
        {"init data truncated", "<app_init_data><slot>3</slot>", 8192, 1},
        {"no mapped file", "<app_init_data><shm_key>-1</shm_key></app_init_data>", -1, 2},
        {"empty mapped file", "<app_init_data><shm_key>-1</shm_key></app_init_data>", 0, 2},
        {"short mapped file", "<app_init_data><shm_key>-1</shm_key></app_init_data>", 4096, 2},
        {"unknown System V key", "<app_init_data><shm_key>1592065551</shm_key></app_init_data>", 8192, 2},
    };
    for (const auto& c : cases) {
        // Files of the previous row must go first: a leftover mapped file would spoil the "no
        // mapped file" row, and a leftover log could supply a message this row did not print.
        unlink("init_data.xml");
        unlink("gavra_mmap_file");
        unlink("stderr.txt");
        if (c.init_data) write_slot_file("init_data.xml", c.init_data);
        if (c.mmap_size >= 0) make_mmap_file(c.mmap_size);
        CHILD_RESULT r = init_in_child([] {
            CHILD_CHECK(gavra_is_standalone() == 1);
            CHILD_CHECK(app_client_shm == nullptr);
            CHILD_CHECK(options.watch_client == 0);   // no heartbeat is expected
            CHILD_CHECK(options.accept_control_msgs == 1);
        });
        EXPECT_TRUE(r.exited && r.status == 0) << c.why << "\n" << log();
        for (int i = 0; i < 3; i++) {
            // Comparing two booleans checks both directions at once: the expected message must be
            // there and the other two must not. For message 2, i = 0 and i = 1 require absence and
            // i = 2 requires presence.
            EXPECT_EQ(i == c.message, log().find(STANDALONE_MSGS[i]) != std::string::npos)
                << c.why << ": " << STANDALONE_MSGS[i] << "\n" << log();
        }
    }
}

TEST_F(GavraInitTest, ConnectedStartUpSetsTheCounters) {
    // A period that is zero or negative gives the default of 300 seconds, and a fraction is cut
    // off, not rounded: 45.9 becomes 45.
    const struct {
        const char* period;
        int expected;
    } cases[] = {{"0", 300}, {"-5", 300}, {"45.9", 45}, {"3600", 3600}};
    // One mapped file serves the whole loop, since the rows differ in their init data alone. 12000
    // is not a multiple of 4096, so the file need not have an exact size to be accepted.
    make_mmap_file(12000);
    for (const auto& c : cases) {
        write_init_data(std::string("<shm_key>-1</shm_key>\n<wu_cpu_time>12.5</wu_cpu_time>\n") +
                        "<checkpoint_period>" + c.period + "</checkpoint_period>\n");
        unlink("stderr.txt");
        int expected = c.expected;
        CHILD_RESULT r = init_in_child([expected] {
            CHILD_CHECK(gavra_is_standalone() == 0);
            CHILD_CHECK(app_client_shm != nullptr && app_client_shm->shm != nullptr);
            CHILD_CHECK(options.watch_client == 1);
            CHILD_CHECK(time_until_checkpoint == expected);
            // The CPU time in the init data seeds three counters alike, so a restarted task
            // continues from 12.5 seconds instead of counting from zero.
            CHILD_CHECK(initial_wu_cpu_time == 12.5);
            CHILD_CHECK(last_wu_cpu_time == 12.5);
            CHILD_CHECK(last_checkpoint_cpu_time == 12.5);
            CHILD_CHECK(fraction_done == -1);
            // The give-up time is set 30 seconds ahead, a little before this check runs. If it was
            // set at 100.0 it is 130.0; checked at 100.2, it must lie above 129.2 and at most at
            // 130.2. A start-up slower than a second before this point would fail the lower bound.
            CHILD_CHECK(heartbeat_giveup_time > monotonic_seconds() + 29 &&
                        heartbeat_giveup_time <= monotonic_seconds() + 30);
            CHILD_CHECK(gavra_request_fd() >= 0);
            CHILD_CHECK(file_lock.locked);
            CHILD_CHECK(aid.shm_key == -1);
            // The init data of this test has no such element, so 1.0 is the default.
            CHILD_CHECK(aid_fraction_done_end == 1.0);
        });
        EXPECT_TRUE(r.exited && r.status == 0) << c.period << "\n" << log();
        // The bare word is enough here, as it occurs in each of the three fallback messages.
        EXPECT_EQ(std::string::npos, log().find("standalone")) << log();
    }
}

TEST_F(GavraInitTest, RereadReplacesTheInitData) {
    // This test parses in the test process itself, so the second and third calls meet the state
    // left by the call before. The first file sets fields that the second one omits, which shows
    // whether old values leak through.
    write_init_data("<slot>4</slot>\n<client_pid>1234</client_pid>\n<project_preferences>\n<a>1</a>\n</project_preferences>\n");
    ASSERT_EQ(0, gavra_parse_init_data_file());
    EXPECT_EQ(4, aid.slot);
    EXPECT_EQ(1234, aid_client_pid.load()) << "the timer thread's copy follows";
    ASSERT_NE(nullptr, aid.project_preferences);

    write_init_data("<slot>5</slot>\n");
    ASSERT_EQ(0, gavra_parse_init_data_file());
    EXPECT_EQ(5, aid.slot);
    EXPECT_EQ(nullptr, aid.project_preferences) << "the earlier text was released";
    EXPECT_EQ(300, checkpoint_period_seconds()) << "the default when the file has none";
    // The second file has no client_pid, so the copy must fall back from 1234 to 0 and not keep
    // the old process id.
    EXPECT_EQ(0, aid_client_pid.load());

    unlink("init_data.xml");
    // Capturing starts after the two successful reads, so the text examined comes from the failing
    // call alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_FOPEN, gavra_parse_init_data_file());
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                     " Can't open init data file - running in standalone mode\n"));
}

TEST_F(GavraInitTest, MessagePrefixIsTimeAndPid) {
    char buf[64];
    EXPECT_EQ(buf, gavra_msg_prefix(buf, sizeof(buf)));
    std::string expected_pid = "(" + std::to_string(getpid()) + "):";
    // YYYY-MM-DD HH:MM:SS as velmara's own lines have it, a blank, then the
    // process id in parentheses and a colon.
    std::string prefix(buf);
    ASSERT_EQ(20 + expected_pid.size(), prefix.size()) << prefix;
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
        EXPECT_TRUE(isdigit(static_cast<unsigned char>(prefix[i]))) << prefix;
    }
    EXPECT_EQ('-', prefix[4]);
    EXPECT_EQ('-', prefix[7]);
    EXPECT_EQ(' ', prefix[10]);
    EXPECT_EQ(':', prefix[13]);
    EXPECT_EQ(':', prefix[16]);
    EXPECT_EQ(' ', prefix[19]);
    EXPECT_EQ(expected_pid, prefix.substr(20)) << prefix;

    char small[6];
    gavra_msg_prefix(small, sizeof(small));
    EXPECT_EQ(5u, strlen(small)) << "cut to the given size";
}

// Another process holds the slot: one wait, a second try, then a temporary exit of
// 600 seconds. The wait is shortened here; the start-up passes 35 seconds.
TEST_F(GavraInitTest, LockHeldByAnotherProcessEndsInTemporaryExit) {
    FILE_LOCK holder;
    ASSERT_EQ(0, holder.lock("gavra_lockfile"));   // this process; the child is another
    CHILD_RESULT r = run_in_child(
        [] {
            options.slot_owner = 1;
            acquire_slot_lock(1);
            return 99;   // not reached: the temporary exit ends the process
        },
        "stderr.txt");
    EXPECT_TRUE(r.exited);
    // A temporary exit ends with status 0. That also proves acquire_slot_lock did not return,
    // since the child would then have exited with 99.
    EXPECT_EQ(0, r.status) << log();
    // The first line is the delay in seconds and the second the reason. The exact comparison also
    // rules out a further line after them.
    EXPECT_EQ("600\nWaiting to acquire lock\n", read_slot_file("gavra_temporary_exit"));
    std::string err = log();
    size_t waiting = err.find(" Can't acquire lockfile (-154) - waiting 1s\n");
    size_t exiting = err.find(" Can't acquire lockfile (-154) - exiting\n");
    EXPECT_NE(std::string::npos, waiting) << err;
    EXPECT_NE(std::string::npos, exiting) << err;
    // Both messages could be present in the wrong order, so the positions are compared too: the
    // wait has to come before the exit.
    EXPECT_LT(waiting, exiting);
    EXPECT_TRUE(slot_file_exists("gavra_lockfile")) << "the holder's file stays";
    holder.unlock("gavra_lockfile");
}

// A slot folder that cannot be written: no lock file can be made, which no wait
// mends. The runtime says so and who should act, at once (no 35 s wait), and ends
// as without the lock: not even its exit file can be written there, so with
// status 0 and no finish file, which the client reads as "try later". Made
// read-only with a read-only tmpfs (root), or by its mode (anyone else).
TEST_F(GavraInitTest, AnUnwritableSlotEndsAtOnceWithoutTheLock) {
    const std::string ro = slot_dir_ + "/ro";
    ASSERT_EQ(0, mkdir(ro.c_str(), 0755));
    bool mounted = false;
    if (geteuid() == 0) {
        mounted = mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
        if (!mounted) {
            GTEST_SKIP() << "root, but no read-only tmpfs can be mounted here";
        }
    } else {
        ASSERT_EQ(0, chmod(ro.c_str(), 0555));
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("stderr.txt", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0 || chdir(ro.c_str()) != 0) _exit(98);
        options.slot_owner = 1;
        acquire_slot_lock(30);
        _exit(file_lock.locked ? 97 : 96);   // not reached: the runtime ends the process
    }
    ASSERT_GT(pid, 0);
    CHILD_RESULT r = wait_child(pid, 20);
    if (mounted) {
        EXPECT_EQ(0, umount(ro.c_str()));
    }
    chmod(ro.c_str(), 0755);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.status) << log();
    const std::string err = log();
    EXPECT_NE(std::string::npos, err.find("the slot folder cannot be written, so the volunteer's host should make"))
        << err;
    EXPECT_NE(std::string::npos, err.find("Can't write the temporary exit file either")) << err;
    EXPECT_EQ(std::string::npos, err.find("waiting")) << "no wait mends an unwritable folder: " << err;
}

TEST_F(GavraInitTest, LockFreedDuringTheWaitIsTaken) {
    FILE_LOCK holder;
    ASSERT_EQ(0, holder.lock("gavra_lockfile"));
    // The child inherits a copy of unwritten stdio buffers. Flushing before the fork keeps the
    // same output from appearing twice.
    fflush(nullptr);
    // The test forks directly because the parent has to act while the child is still waiting: it
    // watches the log and releases the lock in between.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("stderr.txt", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // Status 98 sets a failed redirection apart from status 1, which means that
        // acquire_slot_lock returned without the lock.
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(98);
        options.slot_owner = 1;
        acquire_slot_lock(4);
        // _exit leaves without running the exit handlers and stdio flushes that the child
        // inherited from the test process.
        _exit(file_lock.locked ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    // Release once the child has failed its first try and is waiting.
    double deadline = dtime() + 10;
    while (log().find("waiting 4s") == std::string::npos && dtime() < deadline) usleep(10000);
    EXPECT_NE(std::string::npos, log().find(" Can't acquire lockfile (-154) - waiting 4s\n"));
    holder.unlock("gavra_lockfile");
    // The limit of 20 seconds leaves ample room for the 4-second wait and the second try.
    CHILD_RESULT r = wait_child(pid, 20);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.status) << log();
    EXPECT_EQ(std::string::npos, log().find("exiting")) << log();
    EXPECT_FALSE(slot_file_exists("gavra_temporary_exit"));
}

// The interval timer and its SIGALRM handler serve only a runtime that acts on
// control messages itself; with the wrapper's options the main thread gets no
// signal from the runtime.
TEST_F(GavraInitTest, IntervalTimerOnlyWhenTheRuntimeActsOnControl) {
    make_mmap_file();
    write_init_data("<shm_key>-1</shm_key>\n");
    for (int act_on_control : {0, 1}) {
        unlink("stderr.txt");
        CHILD_RESULT r = run_in_child(
            [act_on_control] {
                app_client_shm = nullptr;
                standalone = false;
                GAVRA_OPTIONS o = wrapper_options();
                // This is the one option that differs between the two rounds, so a difference in
                // timer or handler comes from it.
                o.act_on_control = act_on_control;
                CHILD_CHECK(gavra_init_options(o) == 0);
                struct itimerval timer;
                CHILD_CHECK(getitimer(ITIMER_REAL, &timer) == 0);
                // The repeat interval is examined rather than the time left, because the time left
                // keeps changing while the timer runs.
                const bool armed = timer.it_interval.tv_sec || timer.it_interval.tv_usec;
                struct sigaction sa;
                // With a null new action sigaction just reports the current handler and changes
                // nothing.
                CHILD_CHECK(sigaction(SIGALRM, nullptr, &sa) == 0);
                CHILD_CHECK(armed == (act_on_control == 1));
                CHILD_CHECK((sa.sa_handler == worker_signal_handler) == (act_on_control == 1));
                return 0;
            },
            "stderr.txt");
        EXPECT_TRUE(r.exited && r.status == 0) << act_on_control << "\n" << log();
    }
}

// The main thread may do the timer thread's work in its naps: a message is then
// read by the main thread's tick, which says so instead of the request
// descriptor; handed back (before a VBoxManage run, say), the thread reads the
// next one; a main thread that stops ticking without handing it back loses it to
// the thread all the same. A runtime that acts on control messages itself keeps
// the work on its thread (that work may end the thread it runs on).
TEST_F(GavraInitTest, TheMainThreadDoesTheTimerWorkInItsNapsUntilItHandsItBack) {
    make_mmap_file();
    write_init_data("<shm_key>-1</shm_key>\n<client_pid>" + std::to_string(getpid()) + "</client_pid>\n");
    CHILD_RESULT r = run_in_child(
        [] {
            app_client_shm = nullptr;
            standalone = false;
            GAVRA_OPTIONS o = wrapper_options();
            CHILD_CHECK(gavra_init_options(o) == 0);
            CHILD_CHECK(app_client_shm != nullptr);
            MSG_CHANNEL& control = app_client_shm->shm->control_in;
            auto descriptor_told = [] {
                struct pollfd p = {gavra_request_fd(), POLLIN, 0};
                return poll(&p, 1, 0) == 1;
            };
            // Bounded waits: each look is 10 ms.
            auto wait_for = [](const std::function<bool()>& done, double seconds) {
                for (int i = 0; i < seconds * 100 && !done(); i++) usleep(10000);
                return done();
            };
            // Taken over: the main thread's ticks read the message.
            CHILD_CHECK(gavra_timer_due_in() >= 0);
            gavra_clear_request_fd();
            CHILD_CHECK(control.send_msg("<suspend/>"));
            bool changed = false;
            for (int i = 0; i < 200 && !gavra_status.suspended; i++) {
                const double due_in = gavra_timer_due_in();
                CHILD_CHECK(due_in >= 0 && due_in <= MAILBOX_CHECK_SECONDS + 0.01);
                usleep(static_cast<useconds_t>(due_in * 1e6));
                changed = gavra_timer_tick() || changed;
            }
            CHILD_CHECK(gavra_status.suspended == 1);
            CHILD_CHECK(changed);
            CHILD_CHECK(!descriptor_told());
            // Handed back: the thread reads the next one and tells the descriptor.
            gavra_timer_release();
            CHILD_CHECK(control.send_msg("<resume/>"));
            CHILD_CHECK(wait_for([] { return gavra_status.suspended == 0; }, 10));
            CHILD_CHECK(wait_for(descriptor_told, 10));
            // Taken again, then no tick for longer than the thread tolerates.
            CHILD_CHECK(gavra_timer_due_in() >= 0);
            CHILD_CHECK(control.send_msg("<suspend/>"));
            CHILD_CHECK(wait_for([] { return gavra_status.suspended == 1; },
                                 MAIN_THREAD_LOOK_SECONDS + MAIN_THREAD_STALL_SECONDS + 10));
            return 0;
        },
        "stderr.txt", 60);
    EXPECT_TRUE(r.exited && r.status == 0) << log();

    unlink("stderr.txt");
    r = run_in_child(
        [] {
            app_client_shm = nullptr;
            standalone = false;
            GAVRA_OPTIONS o = wrapper_options();
            o.act_on_control = 1;
            CHILD_CHECK(gavra_init_options(o) == 0);
            CHILD_CHECK(gavra_timer_due_in() < 0);
            CHILD_CHECK(!gavra_timer_tick());
            return 0;
        },
        "stderr.txt");
    EXPECT_TRUE(r.exited && r.status == 0) << log();
}

// The whole runtime in a child, the test as its client over the mapped file: the
// real timer thread turns messages into gavra_status, and the ending reaches the
// client.
TEST_F(GavraInitTest, RunWithTheTimerThreadAgainstAStandInClient) {
    make_mmap_file();
    // The client process id is that of the test, a process that stays alive for the whole run. The
    // last check relies on this when it requires that "client dead" was not logged.
    write_init_data("<shm_key>-1</shm_key>\n<client_pid>" + std::to_string(getpid()) +
                    "</client_pid>\n<checkpoint_period>1</checkpoint_period>\n");
    int fd = open("gavra_mmap_file", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // MAP_SHARED is what makes messages visible in both processes; a private mapping would keep
    // the parent's writes to itself. The mapping stays valid after the descriptor is closed.
    void* p = mmap(nullptr, SHMEM_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(MAP_FAILED, p);
    SHMEM_SEGMENT* client = static_cast<SHMEM_SEGMENT*>(p);

    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        GAVRA_OPTIONS o = wrapper_options();
        CHILD_CHECK(gavra_init_options(o) == 0);   // stderr is now stderr.txt
        CHILD_CHECK(!gavra_is_standalone());
        gavra_web_graphics_url("http://localhost:5901");
        CHILD_CHECK(gavra_send_trickle_up("cpu_time", "<cpu_time>1</cpu_time>") == 0);
        // The child has its own deadline, so a quit that never arrives ends in the failed check
        // below instead of an endless loop.
        double deadline = dtime() + 20;
        int reports = 0;
        while (!gavra_status.quit_request && dtime() < deadline) {
            // The fraction carries the suspended state back to the parent: 0.25 while running, 0.5
            // once gavra_status shows the suspend. The parent looks for the 0.5 in the status
            // messages.
            if (gavra_report_app_status(1, 0, gavra_status.suspended ? 0.5 : 0.25) == 0) reports++;
            if (gavra_time_to_checkpoint()) gavra_checkpoint_completed();
            gavra_sleep(0.05);
        }
        CHILD_CHECK(gavra_status.quit_request);
        CHILD_CHECK(reports > 0);
        // This call ends the child, which is why no _exit follows. Status 3, the text and the true
        // flag come back in the checks at the end as exit code, "done" and "notice".
        gavra_finish_message(3, "done", true);
    }
    ASSERT_GT(pid, 0);

    char buf[MSG_CHANNEL_BUF_SIZE];
    double deadline = dtime() + 20;
    bool saw_url = false, saw_trickle = false, saw_suspended = false, sent_quit = false;
    bool sent_suspend = false;
    while (dtime() < deadline) {
        if (client->access_info_out.get_msg(buf)) {
            // The result is assigned, not combined with the earlier one, so a later message with
            // different text would turn the flag off again.
            saw_url = std::string(buf) == "<web_graphics_url>http://localhost:5901</web_graphics_url>";
        }
        if (client->trickle_up_out.get_msg(buf)) {
            saw_trickle = std::string(buf) == "<have_new_trickle_up/>\n";
        }
        if (client->status_out.get_msg(buf)) {
            // The fraction is sent in exponent form with six decimals, so 0.5 appears as
            // 5.000000e-01.
            if (std::string(buf).find("<fraction_done>5.000000e-01") != std::string::npos) saw_suspended = true;
        }
        // The flag is set once the send succeeds; a failed send is simply tried again in the next
        // round.
        if (!sent_suspend && client->control_in.send_msg("<suspend/>")) sent_suspend = true;
        // Quit is held back until the URL, the trickle notice and the suspended status have been
        // seen. Sent earlier, it could end the child before those messages were observed.
        if (saw_suspended && saw_url && saw_trickle && !sent_quit) {
            sent_quit = client->control_in.send_msg("<quit/>");
        }
        int wstatus;
        // WNOHANG keeps the loop polling the channels while the child still runs.
        if (waitpid(pid, &wstatus, WNOHANG) == pid) {
            EXPECT_TRUE(WIFEXITED(wstatus));
            EXPECT_EQ(3, WEXITSTATUS(wstatus)) << log();
            // The child has been reaped, so the process id is made invalid to skip the waiting and
            // failure branch after the loop.
            pid = -1;
            break;
        }
        usleep(5000);
    }
    if (pid > 0) {
        CHILD_RESULT r = wait_child(pid, 0);
        ADD_FAILURE() << "the runtime did not finish in time (killed: " << r.timed_out << ")\n" << log();
    }
    EXPECT_TRUE(saw_url);
    EXPECT_TRUE(saw_trickle);
    EXPECT_TRUE(saw_suspended) << "the suspend reached gavra_status";
    EXPECT_TRUE(sent_quit);
    EXPECT_EQ("3\ndone\nnotice\n", read_slot_file("gavra_finish_called"));
    // The variety line is put in front and the text follows exactly as passed, without a newline
    // added at its end.
    EXPECT_EQ("<variety>cpu_time</variety>\n<cpu_time>1</cpu_time>", read_slot_file("trickle_up.xml"));
    EXPECT_FALSE(slot_file_exists("gavra_lockfile")) << "released at the end";
    std::string err = log();
    EXPECT_NE(std::string::npos, err.find(" called gavra_finish(3)\n")) << err;
    // In a build with the thread sanitizer, a data race between the main and timer threads would
    // be reported on standard error and so fail this check.
    EXPECT_EQ(std::string::npos, err.find("ThreadSanitizer")) << err;
    EXPECT_EQ(std::string::npos, err.find("client dead")) << err;
    munmap(p, SHMEM_SEGMENT_SIZE);
}

}  // namespace
