// SPDX-License-Identifier: Apache-2.0
// The timer thread's work, driven wake-up by wake-up on the test's clock: its
// schedule, heartbeats, control messages, the request descriptor, upload results,
// notices, checkpoint countdown and the finishing path.
#include "runtime/timer_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "lib/util.h"
#include "runtime/gavra_api.h"
#include "runtime/request_fd.h"
#include "runtime/runtime_fixture_test.h"
#include "sim/testsupport/text_search_test.h"

using namespace gavra_runtime;

namespace {

// The tests built on this fixture move a clock of their own through run_for, so spans of a minute
// or more pass without real waiting. The fixture itself adds only a view of standard error, where
// the runtime says why it gives up on a client.
class TimerThreadTest : public RuntimeTest {
  protected:
    // run_for while capturing standard error; returns what was written.
    std::string run_capturing(double seconds) {
        // googletest allows one standard-error capturer at a time, so a test must not call this
        // while its own CaptureStderr is still open.
        testing::internal::CaptureStderr();
        run_for(seconds);
        return testing::internal::GetCapturedStderr();
    }
};

// ---- The schedule ------------------------------------------------------------------

TEST_F(TimerThreadTest, WakesOnlyAtItsDueMomentsAndWorksEverySecond) {
    // The first row's count follows the constant, so a new interval needs no edit here: at 0.25 s
    // it is 10 / 0.25 = 40. The other two have nothing to do between seconds and must wake 10
    // times, not 40.
    const struct {
        const char* why;
        bool accept_control_msgs;
        bool standalone;
        int wakeups;   // in 10 s
    } cases[] = {
        {"control messages accepted: the mailboxes at their interval", true, false,
         static_cast<int>(std::lround(10 / MAILBOX_CHECK_SECONDS))},
        {"heartbeats only: the mailboxes with the once-a-second work", false, false, 10},
        {"standalone: the once-a-second work alone", true, true, 10},
    };
    for (const auto& c : cases) {
        // Each row starts from a reset runtime and sets its options before start_schedule, so that
        // the first due moment already fits them and no count carries over from the row before.
        reset_runtime();
        options.accept_control_msgs = c.accept_control_msgs ? 1 : 0;
        if (c.standalone) go_standalone();
        time_until_checkpoint = 100;
        start_schedule();
        // The heartbeat is sent in the standalone row too, where it must still be waiting at the
        // end; in the two other rows it must have been read.
        ASSERT_TRUE(seg_->heartbeat_in.send_msg("<heartbeat/>"));
        run_for(10);
        EXPECT_EQ(c.wakeups, wakeups_) << c.why;
        // 100 - 10 = 90 in every row: the countdown follows seconds, not wake-ups, so 40 wake-ups
        // must not take off 40.
        EXPECT_EQ(90, time_until_checkpoint.load()) << c.why << ": one countdown step a second";
        EXPECT_EQ(c.standalone, seg_->heartbeat_in.has_msg()) << c.why;
    }
}

// The process was stopped, or the machine was busy: the thread wakes far behind
// its schedule. It does the missed work once, not in a burst, and reads the
// heartbeat that waited before it judges the client.
TEST_F(TimerThreadTest, ALateWakeUpCatchesUpOnceAndReadsTheHeartbeatFirst) {
    time_until_checkpoint = 100;
    // After 20 s the countdown is at 80 and the first heartbeat deadline, 30 s from the start, is
    // still ahead.
    run_for(20);
    ASSERT_EQ(80, time_until_checkpoint.load());
    ASSERT_TRUE(seg_->heartbeat_in.send_msg("<heartbeat/>"));
    // This puts the clock at 120 s, far past the 30 s deadline. Only the waiting heartbeat can
    // save the client, so judging the client before reading the mailbox would set no_heartbeat.
    now_ += 100;
    testing::internal::CaptureStderr();
    double next = timer_wake(now_);
    std::string err = testing::internal::GetCapturedStderr();
    // The next due moment must lie strictly in the future. A moment still in the past would make
    // the thread wake again and again until it had caught up.
    EXPECT_GT(next, now_);
    EXPECT_LE(next, now_ + MAILBOX_CHECK_SECONDS);
    EXPECT_EQ(79, time_until_checkpoint.load()) << "the missed seconds are not counted down";
    EXPECT_EQ(0, gavra_status.no_heartbeat) << err;
    // The new deadline counts from the moment the message is read, not from the missed look at
    // which it could have been read.
    EXPECT_EQ(now_ + HEARTBEAT_GIVEUP_SECONDS, heartbeat_giveup_time.load());
    // timer_wake was called by hand, so run_for has to be given the due moment it returned. The
    // count restarts to cover the next 10 s alone, and the countdown goes on from 79 to 69.
    next_wake_ = next;
    wakeups_ = 0;
    run_for(10);
    EXPECT_EQ(std::lround(10 / MAILBOX_CHECK_SECONDS), wakeups_) << "back on its schedule";
    EXPECT_EQ(69, time_until_checkpoint.load());
}

// ---- Heartbeats and the client watch --------------------------------------------

TEST_F(TimerThreadTest, MissingHeartbeatWithoutClientPidMeansClientGone) {
    // No heartbeat is sent at all, so the deadline stays at 30 s. The once-a-second work at
    // exactly 30 s does not yet count as late; the one at 31 s is the first that does.
    std::string err = run_capturing(30);
    EXPECT_EQ(0, gavra_status.no_heartbeat) << "30 s are still within the deadline";
    EXPECT_EQ("", err);

    err = run_capturing(1);   // the first second past the deadline
    EXPECT_EQ(1, gavra_status.no_heartbeat);
    EXPECT_EQ(1, count_of(err, " No heartbeat from client for 30 sec - exiting\n"));
    EXPECT_EQ(1, count_of(err, " timer handler: client dead, exiting\n"));
    EXPECT_LT(err.find("No heartbeat"), err.find("timer handler")) << "the reason comes first";

    // The flag is already 1, but the check still runs in each once-a-second work, so two more
    // seconds write both lines twice.
    err = run_capturing(2);
    EXPECT_EQ(2, count_of(err, "No heartbeat from client")) << "repeated every second";
    EXPECT_EQ(2, count_of(err, "timer handler: client dead"));
}

TEST_F(TimerThreadTest, HeartbeatPostponesTheDeadline) {
    run_for(20);
    ASSERT_TRUE(seg_->heartbeat_in.send_msg("<heartbeat/>"));
    run_for(MAILBOX_CHECK_SECONDS);   // the next look takes it: 30 s from then
    EXPECT_FALSE(seg_->heartbeat_in.has_msg());
    EXPECT_NEAR(START + 20 + MAILBOX_CHECK_SECONDS + 30, heartbeat_giveup_time.load(), 1e-6);
    // The heartbeat was taken at 20.25 s, which puts the deadline at 50.25 s. At 50.99 s it has
    // passed, yet the flag is still 0, because only the once-a-second work judges the client and
    // its last run was at 50 s.
    std::string err = run_capturing(30.99 - MAILBOX_CHECK_SECONDS);   // up to 50.99 s
    EXPECT_EQ(0, gavra_status.no_heartbeat) << "not before 30 s without a heartbeat";
    err = run_capturing(0.01);   // the once-a-second work at 51 s
    EXPECT_EQ(1, gavra_status.no_heartbeat);
}

TEST_F(TimerThreadTest, HeartbeatContents) {
    // `postpones` is true just for the rows that contain <heartbeat/>. The other tags are read
    // without it, but do not move the deadline.
    const struct {
        const char* msg;
        bool postpones;
        double wss, max_wss;
        int network_suspended;
    } cases[] = {
        {"<heartbeat/>", true, 0, 0, 0},
        {"<wss>1024.5</wss>", false, 1024.5, 0, 0},
        {"<heartbeat/><wss>2e6</wss><max_wss>3e6</max_wss>", true, 2e6, 3e6, 0},
        {"<heartbeat/><suspend_network>1</suspend_network>", true, 0, 0, 1},
        {"<suspend_network/>", false, 0, 0, 1},
        {"<suspend_network>0</suspend_network>", false, 0, 0, 0},
        {"<wss>inf</wss><max_wss>1e999</max_wss>", false, 0, 0, 0},   // not finite / out of range
        {"unrelated text", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        reset_runtime();
        // Starting from 1 makes an expected 0 meaningful: it shows that the message cleared the
        // flag, even one with no known tag in it.
        gavra_status.network_suspended = 1;   // every heartbeat message resets it
        run_for(5);
        ASSERT_TRUE(seg_->heartbeat_in.send_msg(c.msg));
        run_for(MAILBOX_CHECK_SECONDS);
        // A row that postpones ends at 5 + 0.25 + 30 = 35.25 s after START, the others at the
        // original 30 s. The tolerance absorbs the rounding of the summed clock steps.
        EXPECT_NEAR(START + (c.postpones ? 5 + MAILBOX_CHECK_SECONDS : 0) + HEARTBEAT_GIVEUP_SECONDS,
                    heartbeat_giveup_time.load(), 1e-6)
            << c.msg;
        EXPECT_EQ(c.wss, gavra_status.wss.load()) << c.msg;
        EXPECT_EQ(c.max_wss, gavra_status.max_wss.load()) << c.msg;
        EXPECT_EQ(c.network_suspended, gavra_status.network_suspended) << c.msg;
    }
}

TEST_F(TimerThreadTest, HeartbeatsAreNotReadUnlessTheClientIsWatched) {
    options.watch_client = 0;
    ASSERT_TRUE(seg_->heartbeat_in.send_msg("<heartbeat/>"));
    // 40 s is well past the 30 s deadline, so a client watch that ignored the option would show up
    // both in the flag and on standard error.
    std::string err = run_capturing(40);
    EXPECT_TRUE(seg_->heartbeat_in.has_msg());
    EXPECT_EQ(0, gavra_status.no_heartbeat);
    EXPECT_EQ("", err);
}

TEST_F(TimerThreadTest, WithClientPidOnlyTheProcessCounts) {
    aid_client_pid = getpid();   // a process that certainly exists
    std::string err = run_capturing(100);
    EXPECT_EQ(0, gavra_status.no_heartbeat) << "no heartbeat is needed when the pid is known";
    EXPECT_EQ("", err);

    // A process that is gone: a reaped child's id.
    pid_t pid = fork();
    // The child leaves through _exit so that it runs none of the exit handlers or test code it
    // inherited from the parent.
    if (pid == 0) _exit(0);
    ASSERT_GT(pid, 0);
    int wstatus;
    // The child must be reaped before its id is used: until then it is a zombie, and its id still
    // counts as an existing process.
    ASSERT_EQ(pid, waitpid(pid, &wstatus, 0));
    aid_client_pid = pid;
    // The probe at 100 s still saw the test's own pid. The next one is due at 110 s, so the dead
    // pid goes unnoticed through 109 s.
    err = run_capturing(9);   // up to 109 s: probed only every 10 s
    EXPECT_EQ(0, gavra_status.no_heartbeat);
    err = run_capturing(1);   // 110 s
    EXPECT_EQ(1, gavra_status.no_heartbeat);
    EXPECT_EQ(1, count_of(err, " Gavra client no longer exists - exiting\n"));
    EXPECT_EQ(1, count_of(err, " timer handler: client dead, exiting\n"));
}

TEST_F(TimerThreadTest, StandaloneNeverLosesTheClient) {
    go_standalone();
    // 70 s is more than twice the heartbeat deadline, with neither a heartbeat nor a client pid to
    // keep the client alive.
    std::string err = run_capturing(70);
    EXPECT_EQ(0, gavra_status.no_heartbeat);
    EXPECT_EQ("", err);
}

// ---- Control messages -----------------------------------------------------------

struct FLAGS {
    // The tables fill these by position, so changing the order of the members would silently
    // change what each row expects.
    int suspended, quit, abort, reread;
};

TEST_F(TimerThreadTest, ControlMessagesRecordRequests) {
    // A resume in the same message wins over a suspend, whichever comes first. Quit and abort are
    // never taken back by later messages, and a suspend after an abort is still recorded beside
    // it. <suspend> without the slash is not a request.
    const struct {
        const char* why;
        std::vector<const char*> msgs;
        FLAGS expected;
    } cases[] = {
        {"suspend", {"<suspend/>"}, {1, 0, 0, 0}},
        {"suspend, resume", {"<suspend/>", "<resume/>"}, {0, 0, 0, 0}},
        {"resume alone", {"<resume/>"}, {0, 0, 0, 0}},
        {"both in one message", {"<suspend/><resume/>"}, {0, 0, 0, 0}},
        {"resume before suspend in one message", {"<resume/><suspend/>"}, {0, 0, 0, 0}},
        {"quit", {"<quit/>"}, {0, 1, 0, 0}},
        {"quit stays", {"<quit/>", "<resume/>", "anything"}, {0, 1, 0, 0}},
        {"abort", {"<abort/>"}, {0, 0, 1, 0}},
        {"abort stays", {"<abort/>", "<suspend/>"}, {1, 0, 1, 0}},
        {"quit and abort", {"<quit/><abort/>"}, {0, 1, 1, 0}},
        {"reread", {"<reread_app_info/>"}, {0, 0, 0, 1}},
        {"suspend and reread", {"<suspend/>\n<reread_app_info/>"}, {1, 0, 0, 1}},
        {"network available", {"<network_available/>"}, {0, 0, 0, 0}},
        {"unknown text", {"<suspend>", "hello"}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        reset_runtime();
        for (const char* m : c.msgs) {
            ASSERT_TRUE(seg_->control_in.send_msg(m)) << c.why;
            // One look per message empties the mailbox before the next is sent, so the messages of
            // a row are handled one by one and in order.
            run_for(MAILBOX_CHECK_SECONDS);
            EXPECT_FALSE(seg_->control_in.has_msg()) << c.why;
        }
        EXPECT_EQ(c.expected.suspended, gavra_status.suspended) << c.why;
        EXPECT_EQ(c.expected.quit, gavra_status.quit_request) << c.why;
        EXPECT_EQ(c.expected.abort, gavra_status.abort_request) << c.why;
        EXPECT_EQ(c.expected.reread, gavra_status.reread_requested) << c.why;
        EXPECT_FALSE(suspend_request) << c.why << ": only recorded, never held back";
    }
}

TEST_F(TimerThreadTest, ControlMessagesWaitWhenNotAccepted) {
    options.accept_control_msgs = 0;
    start_schedule();
    ASSERT_TRUE(seg_->control_in.send_msg("<quit/>"));
    // Two seconds cover two runs of the once-a-second work and eight mailbox intervals, so the
    // message is left alone by both.
    run_for(2);
    EXPECT_TRUE(seg_->control_in.has_msg());
    EXPECT_EQ(0, gavra_status.quit_request);
}

TEST_F(TimerThreadTest, ActingOnControlHoldsSuspendUntilTheCriticalSectionEnds) {
    // The test calls handle_control_msg directly, without mailbox or schedule, and so decides
    // exactly where each message falls relative to the critical section.
    options.act_on_control = 1;
    // Outside a critical section: suspended at once.
    handle_control_msg("<suspend/>");
    EXPECT_EQ(1, gavra_status.suspended);
    handle_control_msg("<resume/>");
    EXPECT_EQ(0, gavra_status.suspended);

    // Inside: only a pending request; a resume before the end cancels it.
    in_critical_section = 1;
    // Inside the section the suspend sets suspend_request and leaves `suspended` at 0, so the main
    // thread is not stopped halfway through work that must not be interrupted.
    handle_control_msg("<suspend/>");
    EXPECT_EQ(0, gavra_status.suspended);
    EXPECT_TRUE(suspend_request);
    handle_control_msg("<resume/>");
    EXPECT_FALSE(suspend_request);

    // A pending suspend turns into `suspended` at the end of the section, and the
    // main thread sleeps there until the client resumes.
    handle_control_msg("<suspend/>");
    ASSERT_TRUE(suspend_request);
    std::atomic<bool> resumed{false};
    // The client has to be running before the section ends: gavra_end_critical_section holds this
    // thread until a resume arrives, and this thread cannot send one while it is held.
    std::thread client([&resumed] {
        // This deadline is on the real clock. If the suspend never shows, the client gives up
        // after 20 s and leaves `resumed` false.
        double deadline = dtime() + 20;
        while (!gavra_status.suspended && dtime() < deadline) usleep(10000);
        // The state is noted before the resume is sent, because the resume clears it.
        resumed = gavra_status.suspended == 1;
        handle_control_msg("<resume/>");
    });
    gavra_end_critical_section();
    client.join();
    EXPECT_TRUE(resumed);
    // Both flags must be back at 0: the pending request was used up when it turned into
    // `suspended`, and the resume ended that.
    EXPECT_EQ(0, gavra_status.suspended);
    EXPECT_FALSE(suspend_request);
    EXPECT_EQ(0, in_critical_section.load());
}

// Gives handle_control_msg the signature pthread_create wants. With a quit or abort that is acted
// on, the thread ends inside the call and the return is not reached.
void* control_thread(void* msg) {
    handle_control_msg(static_cast<const char*>(msg));
    return nullptr;
}

// Quit and abort with act_on_control end the process through the main thread's
// SIGALRM handler, so they run in a child whose timer thread is a plain thread.
TEST_F(TimerThreadTest, ActingOnControlExitsThroughTheSignalHandler) {
    const struct {
        const char* msg;
        int status;
    } cases[] = {{"<quit/>", 0}, {"<abort/>", 194}};
    for (const auto& c : cases) {
        CHILD_RESULT r = run_in_child(
            [&c] {
                options.act_on_control = 1;
                options.slot_owner = 0;
                // A raw thread, as the runtime's own: it ends through pthread_exit.
                pthread_t t;
                // The cast only gets the text through pthread_create's void*; control_thread turns
                // it back into a const pointer and does not write to it.
                CHILD_CHECK(pthread_create(&t, nullptr, control_thread,
                                           const_cast<char*>(c.msg)) == 0);
                // The join comes before the flags are read, so the request to exit is complete by
                // then and the handler finds both the flag and the status.
                pthread_join(t, nullptr);
                CHILD_CHECK(worker_thread_exit_flag);
                CHILD_CHECK(worker_thread_exit_status == c.status);
                // The handler is called as a plain function, so the test does not depend on when a
                // SIGALRM arrives. It ends the process with the stored status.
                worker_signal_handler(SIGALRM);   // does not return
                // 99 is neither of the expected statuses, so a handler that returns is told apart
                // from one that exits.
                return 99;
            },
            "child_stderr.txt");
        EXPECT_TRUE(r.exited) << c.msg;
        EXPECT_EQ(c.status, r.status) << c.msg << read_slot_file("child_stderr.txt");
    }
}

TEST_F(TimerThreadTest, ActingOnControlInsideCriticalSectionExitsAtItsEnd) {
    CHILD_RESULT r = run_in_child(
        [] {
            options.act_on_control = 1;
            options.slot_owner = 0;
            in_critical_section = 1;
            // Here the abort needs no thread of its own: inside the section it is only recorded,
            // so the call returns. abort_request is set while worker_thread_exit_flag stays clear.
            handle_control_msg("<abort/>");
            CHILD_CHECK(!worker_thread_exit_flag);
            CHILD_CHECK(gavra_status.abort_request == 1);
            gavra_end_critical_section();   // exits with 194
            return 99;
        },
        "child_stderr.txt");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(194, r.status) << read_slot_file("child_stderr.txt");
}

TEST_F(TimerThreadTest, SignalHandlerReturnsAtOnceWithThisProgramsOptions) {
    gavra_status.suspended = 1;
    // With `suspended` set, a handler that ignored act_on_control would hold this thread, and the
    // test would hang rather than fail.
    worker_signal_handler(SIGALRM);   // act_on_control off: must not hold the thread
    SUCCEED();
}

// ---- The request descriptor ----------------------------------------------------

bool request_fd_readable() {
    // A timeout of 0 makes this a question, not a wait. It reads nothing from the descriptor, so
    // the state stays as it is until gavra_clear_request_fd.
    struct pollfd p = {gavra_request_fd(), POLLIN, 0};
    // poll also returns 1 for an error condition alone, such as a descriptor that is not open, so
    // POLLIN is checked as well.
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST_F(TimerThreadTest, RequestDescriptorTellsOfEveryChangeOfARequestFlag) {
    open_request_fd();
    ASSERT_GE(gavra_request_fd(), 0);
    // Close-on-exec keeps the descriptor from leaking into programs the process starts.
    EXPECT_TRUE(fcntl(gavra_request_fd(), F_GETFD) & FD_CLOEXEC);
    // `then_readable` is about change, not arrival: a resume after a suspend moves a flag and
    // signals, while a second suspend, or a resume with nothing suspended, moves none. It is
    // ignored where then_control is null.
    const struct {
        const char* why;
        const char* control;     // on control_in first, if not null
        const char* heartbeat;   // on heartbeat_in first, if not null
        const char* then_control;   // after the descriptor was cleared, if not null
        bool then_readable;
    } cases[] = {
        {"suspend", "<suspend/>", nullptr, "<resume/>", true},
        {"suspend twice", "<suspend/>", nullptr, "<suspend/>", false},
        {"quit, then anything", "<quit/>", nullptr, "<resume/>", false},
        {"abort", "<abort/>", nullptr, nullptr, false},
        {"reread", "<reread_app_info/>", nullptr, "<reread_app_info/>", false},
        {"network suspended", nullptr, "<heartbeat/><suspend_network>1</suspend_network>", nullptr, false},
    };
    for (const auto& c : cases) {
        reset_runtime();
        if (c.control) {
            ASSERT_TRUE(seg_->control_in.send_msg(c.control));
        }
        if (c.heartbeat) {
            ASSERT_TRUE(seg_->heartbeat_in.send_msg(c.heartbeat));
        }
        // Cleared after the reset and before the look, so that a readable descriptor can only come
        // from this row's own message.
        gavra_clear_request_fd();
        run_for(MAILBOX_CHECK_SECONDS);
        EXPECT_TRUE(request_fd_readable()) << c.why;
        gavra_clear_request_fd();
        EXPECT_FALSE(request_fd_readable()) << c.why << ": cleared";
        if (c.then_control) {
            ASSERT_TRUE(seg_->control_in.send_msg(c.then_control));
            run_for(MAILBOX_CHECK_SECONDS);
            EXPECT_EQ(c.then_readable, request_fd_readable()) << c.why;
        }
        gavra_clear_request_fd();
    }

    // What changes no flag wakes no one: a heartbeat that leaves the network as
    // it was (cleared and set again in one message), a message the options do not
    // take, the once-a-second work, a client found gone a second time.
    reset_runtime();
    // With the flag at 1 beforehand, the heartbeat first resets it to 0 and its tag sets it to 1
    // again. The value before and after is the same, so there must be no signal.
    gavra_status.network_suspended = 1;
    ASSERT_TRUE(seg_->heartbeat_in.send_msg("<heartbeat/><suspend_network>1</suspend_network>"));
    ASSERT_TRUE(seg_->control_in.send_msg("<network_available/>"));
    gavra_clear_request_fd();
    run_for(5);
    EXPECT_FALSE(request_fd_readable());
    testing::internal::CaptureStderr();
    // The heartbeat taken at 0.25 s moves the deadline to 30.25 s, so the flag turns at 31 s. The
    // run goes on to 36 s, and later findings of the same loss are covered after the clear.
    run_for(31);   // the heartbeat was taken at the first look: gone at 31 s
    EXPECT_TRUE(request_fd_readable()) << "the lost client";
    gavra_clear_request_fd();
    run_for(2);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, gavra_status.no_heartbeat);
    EXPECT_FALSE(request_fd_readable()) << "still gone: no change";
}

// ---- Upload results -------------------------------------------------------------

TEST_F(TimerThreadTest, UploadResultsAreReadInEveryBase) {
    // The prefix of a number picks its base: 0x10 is 16 and 010 is 8. Only the first line of a
    // file is looked at, so the valid status on the second line of gavra_ufs_secondline does not
    // count.
    write_slot_file("gavra_ufs_dec", "<status>0</status>\n");
    write_slot_file("gavra_ufs_hex", "<status>0x10</status>\n");
    write_slot_file("gavra_ufs_oct", "<status>010</status>\n");
    write_slot_file("gavra_ufs_neg", "<status>-161</status>\n");
    write_slot_file("gavra_ufs_nostatus", "no status here\n");
    write_slot_file("gavra_ufs_notnumber", "<status>zz</status>\n");
    // 99999999999 is above 2147483647, the largest 32-bit int. It has to be refused as unreadable,
    // not cut down to some other status.
    write_slot_file("gavra_ufs_huge", "<status>99999999999</status>\n");
    write_slot_file("gavra_ufs_empty", "");
    write_slot_file("gavra_ufs_secondline", "\n<status>5</status>\n");
    write_slot_file("other_file", "<status>7</status>\n");
    ASSERT_EQ(0, mkdir("gavra_ufs_dir", 0755));

    EXPECT_EQ(ERR_NOT_FOUND, gavra_upload_status("dec")) << "nothing before a result arrives";
    ASSERT_TRUE(seg_->trickle_down_in.send_msg("<upload_file_status/>"));
    run_for(MAILBOX_CHECK_SECONDS);
    EXPECT_TRUE(seg_->trickle_down_in.has_msg()) << "not read before the first upload request";

    // This flag opens the trickle-down mailbox. The message sent before it was set is still
    // waiting, and the next look takes it.
    handle_trickle_downs = true;
    testing::internal::CaptureStderr();
    run_for(MAILBOX_CHECK_SECONDS);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(seg_->trickle_down_in.has_msg());

    EXPECT_EQ(0, gavra_upload_status("dec"));
    EXPECT_EQ(16, gavra_upload_status("hex"));
    EXPECT_EQ(8, gavra_upload_status("oct"));
    EXPECT_EQ(-161, gavra_upload_status("neg"));
    // A file that cannot be parsed leaves no record, so the caller gets the same answer as for a
    // result that has not arrived.
    for (const char* bad : {"nostatus", "notnumber", "huge", "empty", "secondline", "dir"}) {
        EXPECT_EQ(ERR_NOT_FOUND, gavra_upload_status(bad)) << bad;
    }
    EXPECT_EQ(ERR_NOT_FOUND, gavra_upload_status("other_file"));
    EXPECT_NE(std::string::npos, err.find(" handle_upload_file_status: can't parse no status here\n"));
    EXPECT_NE(std::string::npos, err.find(" handle_upload_file_status: can't parse <status>zz</status>\n"));
    // One line for each of the six unreadable entries, the directory and the empty file among
    // them. other_file lacks the prefix and causes none.
    EXPECT_EQ(6, count_of(err, "handle_upload_file_status: can't parse"));
    EXPECT_TRUE(slot_file_exists("gavra_ufs_dec")) << "answers are not deleted";

    // A later scan appends again; the first record for a name wins.
    write_slot_file("gavra_ufs_dec", "<status>-127</status>\n");
    // The upload tag is found although another tag comes before it in the message.
    ASSERT_TRUE(seg_->trickle_down_in.send_msg("<have_trickle_down/>\n<upload_file_status/>"));
    testing::internal::CaptureStderr();
    run_for(MAILBOX_CHECK_SECONDS);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, gavra_upload_status("dec"));
    std::lock_guard<std::mutex> guard(upload_file_status_lock);
    // Four readable answers in each of two scans make 8 records. The list keeps duplicates, and
    // the lookup takes the first, which is why "dec" is still 0 after its file changed to -127.
    EXPECT_EQ(8u, upload_file_status.size());
}

TEST_F(TimerThreadTest, TrickleDownWithoutUploadStatusScansNothing) {
    // A perfectly readable answer lies in the slot, so a scan started by the wrong message would
    // make the lookup below succeed.
    write_slot_file("gavra_ufs_a", "<status>0</status>\n");
    handle_trickle_downs = true;
    ASSERT_TRUE(seg_->trickle_down_in.send_msg("<have_trickle_down/>"));
    run_for(MAILBOX_CHECK_SECONDS);
    EXPECT_FALSE(seg_->trickle_down_in.has_msg());
    EXPECT_EQ(ERR_NOT_FOUND, gavra_upload_status("a"));
}

// ---- Notices ----------------------------------------------------------------------

TEST_F(TimerThreadTest, TrickleNoticesWaitForAFreeChannel) {
    ASSERT_TRUE(seg_->trickle_up_out.send_msg("earlier"));
    have_new_trickle_up = true;
    run_for(1);
    EXPECT_TRUE(have_new_trickle_up) << "the channel was full: kept for the next second";
    // Taking the old message frees the channel, but the notice still waits for the next
    // once-a-second work.
    EXPECT_EQ("earlier", take(seg_->trickle_up_out));

    have_new_upload_file = true;
    // From 1.0 s to 1.9 s the mailboxes are looked at several times, and none of those looks may
    // send the notice. The work at 2.0 s does.
    run_for(0.9);
    EXPECT_FALSE(seg_->trickle_up_out.has_msg()) << "sent once a second only";
    run_for(0.1);
    // Both pending notices travel in one message, the trickle-up line first, and their flags are
    // cleared once it is sent.
    EXPECT_EQ("<have_new_trickle_up/>\n<have_new_upload_file/>\n", take(seg_->trickle_up_out));
    EXPECT_FALSE(have_new_trickle_up);
    EXPECT_FALSE(have_new_upload_file);

    have_new_upload_file = true;
    run_for(1);
    EXPECT_EQ("<have_new_upload_file/>\n", take(seg_->trickle_up_out));
}

TEST_F(TimerThreadTest, AddressNoticesShareOneChannel) {
    gavra_web_graphics_url("http://localhost:8080");
    gavra_remote_desktop_addr("localhost:3389");
    run_for(1);
    // Taking the URL is what lets the desktop address out a second later; the channel carries one
    // of the two at a time, the URL first.
    EXPECT_EQ("<web_graphics_url>http://localhost:8080</web_graphics_url>", take(seg_->access_info_out));
    EXPECT_TRUE(send_remote_desktop_addr) << "waits while the URL holds the channel";
    run_for(1);
    EXPECT_EQ("<remote_desktop_addr>localhost:3389</remote_desktop_addr>", take(seg_->access_info_out));
    EXPECT_FALSE(send_web_graphics_url);
    EXPECT_FALSE(send_remote_desktop_addr);

    // A later call before the notice went out replaces the text.
    ASSERT_TRUE(seg_->access_info_out.send_msg("held by the client"));
    gavra_web_graphics_url("http://old");
    // A second passes with the channel still full, so the old URL has been tried and kept back
    // before the new one replaces it.
    run_for(1);
    gavra_web_graphics_url("http://new");
    take(seg_->access_info_out);
    run_for(1);
    EXPECT_EQ("<web_graphics_url>http://new</web_graphics_url>", take(seg_->access_info_out));
}

// ---- Checkpoint countdown, status reports, finishing ------------------------------

TEST_F(TimerThreadTest, CheckpointBecomesDueWhenTheCountdownRunsOut) {
    // The test runs for more than 50 s without a heartbeat, so the client watch is switched off to
    // keep a lost client out of it.
    options.watch_client = 0;
    time_until_checkpoint = 3;
    // The countdown goes from 3 to 2 to 1 in the first two seconds and reaches 0 only at 3.0 s, so
    // at 2.9 s nothing is due.
    run_for(2.9);
    EXPECT_FALSE(ready_to_checkpoint);
    EXPECT_EQ(0, gavra_time_to_checkpoint());
    run_for(0.1);
    EXPECT_TRUE(ready_to_checkpoint);
    run_for(5);
    EXPECT_EQ(0, time_until_checkpoint.load()) << "the countdown stops while a checkpoint is due";

    // Asking again does not use up the due checkpoint: until gavra_checkpoint_completed is called
    // the answer stays 1, and each one needs its own end of the critical section.
    EXPECT_EQ(1, gavra_time_to_checkpoint());
    EXPECT_EQ(1, gavra_time_to_checkpoint());
    EXPECT_EQ(2, in_critical_section.load()) << "each true answer opens one level";

    // The fraction of the period is dropped, so the new countdown starts at 45, not 46.
    aid.checkpoint_period = 45.9;
    aid.wu_cpu_time = 100;
    EXPECT_EQ(0, gavra_checkpoint_completed());
    EXPECT_FALSE(ready_to_checkpoint);
    EXPECT_EQ(45, time_until_checkpoint.load());
    // Completing the checkpoint closes one of the two levels opened above.
    EXPECT_EQ(1, in_critical_section.load());
    // The 100 s of earlier runs are added to this process's own CPU time, which makes 100 the
    // lower bound.
    EXPECT_GE(last_checkpoint_cpu_time.load(), 100.0);
    EXPECT_EQ(last_wu_cpu_time.load(), last_checkpoint_cpu_time.load());
    EXPECT_EQ(0, gavra_time_to_checkpoint());

    run_for(44);
    EXPECT_FALSE(ready_to_checkpoint);
    run_for(1);
    EXPECT_TRUE(ready_to_checkpoint) << "due again 45 seconds later";

    gavra_end_critical_section();
    // One level was left, so the first of these two calls closes it and the second must change
    // nothing.
    gavra_end_critical_section();
    EXPECT_EQ(0, in_critical_section.load()) << "never below 0";
}

TEST_F(TimerThreadTest, CheckpointPeriodRules) {
    // The application's minimum raises a shorter period: 60 with 120 gives 120. The default of 300
    // applies only when neither gives a positive value, so 0 with 30 gives 30. 1e30 is held at the
    // largest int, because converting a double beyond that range is undefined.
    const struct {
        double period;
        int app_min;
        int expected;
    } cases[] = {
        {0, 0, 300}, {-5, 0, 300}, {60.7, 0, 60}, {60, 120, 120}, {0, 30, 30}, {1e30, 0, 2147483647},
    };
    for (const auto& c : cases) {
        aid.checkpoint_period = c.period;
        app_min_checkpoint_period = c.app_min;
        EXPECT_EQ(c.expected, checkpoint_period_seconds()) << c.period << " " << c.app_min;
    }
}

TEST_F(TimerThreadTest, StatusReportsWhenTheOptionIsOn) {
    run_for(1);
    EXPECT_FALSE(seg_->status_out.has_msg()) << "off with this program's options";

    options.report_status = 1;
    // 1000 s of earlier CPU time fix the start of the number: it prints as 1.0...e+03 as long as
    // the test process itself has used less than 100 s.
    initial_wu_cpu_time = 1000;
    run_for(1);
    std::string msg = take(seg_->status_out);
    EXPECT_EQ(0u, msg.find("<current_cpu_time>1.0")) << msg;
    EXPECT_NE(std::string::npos, msg.find("</current_cpu_time>\n<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"));
    EXPECT_EQ(std::string::npos, msg.find("fraction_done")) << "not yet reported";

    // The task's own fraction is mapped onto its share of the whole: 0.2 + 0.5 * (0.6 - 0.2) =
    // 0.4.
    fraction_done = 0.5;
    aid_fraction_done_start = 0.2;
    aid_fraction_done_end = 0.6;
    // A direct call passes in the CPU times, so the whole message can be compared exactly.
    update_app_progress(10, 5);
    EXPECT_EQ("<current_cpu_time>1.000000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>5.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>4.000000e-01</fraction_done>\n",
              take(seg_->status_out));

    gavra_status.suspended = 1;
    run_for(1);
    EXPECT_FALSE(seg_->status_out.has_msg()) << "no report while suspended";
}

TEST_F(TimerThreadTest, FinishingSendsOneLastReportAndGoesIdle) {
    options.report_status = 1;
    // Stopping at 0.5 s puts the next look at 0.75 s, between two runs of the once-a-second work,
    // so the report found there can only come from the finishing check.
    run_for(0.5);
    finishing = true;
    run_for(MAILBOX_CHECK_SECONDS);
    EXPECT_TRUE(seg_->status_out.has_msg()) << "the last report";
    EXPECT_TRUE(gavra_disable_timer_thread);
    take(seg_->status_out);
    const int countdown = time_until_checkpoint;
    // The quit is sent after the runtime has gone idle. It must stay in the mailbox, which shows
    // that the looks have stopped along with the countdown and the reports.
    ASSERT_TRUE(seg_->control_in.send_msg("<quit/>"));
    run_for(3);
    EXPECT_EQ(countdown, time_until_checkpoint.load()) << "idle: no once-a-second work";
    EXPECT_TRUE(seg_->control_in.has_msg());
    EXPECT_FALSE(seg_->status_out.has_msg());
}

}  // namespace
