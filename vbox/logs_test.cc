// SPDX-License-Identifier: Apache-2.0
// VirtualBox log readers, the dump to standard error, the guest log copy, the
// failure checks and the floppy exchange, on log files that the tests write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "floppyio/floppyio.h"
#include "lib/error_numbers.h"
#include "sim/testsupport/slot_dir_test.h"
#include "sim/testsupport/text_search_test.h"
#include "vbox/vbox_vboxmanage.h"

namespace {

// Each test gets a new fixture and so a new vm_, pointed at folders inside the slot directory. The
// tests plant log files there, call the readers, the dump or the checks, and compare the returned
// text, the copies in the slot or the captured standard error. What the VM object remembers starts
// afresh with each test but carries over between the calls within one, which the copied-once tests
// rely on.
class LogsTest : public SlotDirTest {
  protected:
    void SetUp() override {
        // The base class goes first, because the lines below use the paths it provides.
        SlotDirTest::SetUp();
        vm_.master_name = "gavra_logs";
        vm_.vm_name = vm_.master_name;
        vm_.vbox_home_dir = vbox_home_;
        // The VM's own logs lie in a Logs folder under the VM's name, so master_name, vm_name and
        // this path must agree; a test that renames the VM has to make the matching folder.
        std::filesystem::create_directories(slot_dir_ + "/gavra_logs/Logs");
    }

    void write_vm_log(const std::string& text) { write_slot_file("gavra_logs/Logs/VBox.log", text); }
    // The whole file is written again with its old text in front, so the bytes already read stay
    // the same and new ones follow. The test that counts written bytes appends through a stream
    // instead, since this rewriting would itself be counted.
    void append_vm_log(const std::string& text) {
        write_vm_log(read_slot_file("gavra_logs/Logs/VBox.log") + text);
    }

    // What the controller writes to standard error while copying the guest lines.
    std::string copy_guest_lines() {
        // GoogleTest allows one capture of standard error at a time, so each start needs its
        // GetCapturedStderr before the next. The result holds what this one call wrote: an empty
        // string means that no guest line was new.
        testing::internal::CaptureStderr();
        vm_.dump_vmguestlog_entries();
        return testing::internal::GetCapturedStderr();
    }

    // Holds state that the tests read or set directly: the text searched by the checks
    // (vm_log_tail), the stamp of the last guest line copied, and the flag that the muting was
    // noted.
    vboxmanage::VBOX_VM vm_;
};

// The first two logs come from the VM's Logs folder and the service log from the VirtualBox home;
// all three copies land at the top of the slot directory under their own file names.
TEST_F(LogsTest, ReadersCopyTheLogsIntoTheSlotAndReadTheCopies) {
    write_vm_log("vm log\n");
    write_slot_file("gavra_logs/Logs/VBoxStartup.log", "startup log\n");
    write_slot_file(".vboxhome/VBoxSVC.log", "service log\n");
    std::string vm_log, startup_log, system_log;
    EXPECT_EQ(0, vm_.get_vm_log(vm_log, false, 8192));
    EXPECT_EQ(0, vm_.get_startup_log(startup_log, true, 8192));
    EXPECT_EQ(0, vm_.get_system_log(system_log, true, 8192));
    EXPECT_EQ("vm log\n", vm_log);
    EXPECT_EQ("startup log\n", startup_log);
    EXPECT_EQ("service log\n", system_log);
    EXPECT_EQ("vm log\n", read_slot_file("VBox.log"));
    EXPECT_EQ("startup log\n", read_slot_file("VBoxStartup.log"));
    EXPECT_EQ("service log\n", read_slot_file("VBoxSVC.log"));

    // Each read refreshes the copy; a source that has gone leaves the last copy.
    write_vm_log("vm log, longer now\n");
    EXPECT_EQ(0, vm_.get_vm_log(vm_log, false, 8192));
    EXPECT_EQ("vm log, longer now\n", vm_log);
    std::filesystem::remove(slot_dir_ + "/gavra_logs/Logs/VBox.log");
    // A marker rather than an empty string: it shows that the reader really filled the text from
    // the remaining copy. With neither source nor copy the text would stay as it is, as
    // MissingLogsLeaveTheTextAlone checks.
    vm_log = "unchanged";
    EXPECT_EQ(0, vm_.get_vm_log(vm_log, false, 8192));
    EXPECT_EQ("vm log, longer now\n", vm_log);
}

// The copy is made again whenever it might differ from the source, and left alone
// only when the source has been quiet for a while and is unchanged since.
TEST_F(LogsTest, CopyIsRefreshedWheneverTheSourceOrTheCopyChanged) {
    const std::string source = slot_dir_ + "/gavra_logs/Logs/VBox.log";
    const std::string copy = slot_dir_ + "/VBox.log";
    auto make_old = [](const std::string& path) {
        // The first entry is the access time, left alone; the second sets the modification time
        // ten seconds back. LOG_COPY::look calls a log quiet when its time plus one second is
        // still before the last look: for a look at second 100, 90 + 1 < 100 holds, while a file
        // written in second 100 gives 101 < 100 and is opened again.
        struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 10, 0}};
        // A fatal assertion needs a function that returns void, which this lambda is. On a failure
        // it leaves the lambda and not the test.
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    };
    auto copy_mtime = [&copy] {
        struct stat st;
        EXPECT_EQ(0, stat(copy.c_str(), &st));
        return st.st_mtim;
    };
    std::string log;
    write_vm_log("first\n");
    make_old(source);
    ASSERT_EQ(0, vm_.get_vm_log(log, false, 8192));
    EXPECT_EQ("first\n", read_slot_file("VBox.log"));

    // Unchanged and quiet: the copy is not rewritten (its time stays as it was).
    struct timespec before = copy_mtime();
    // Lets the clock move on, so that a rewritten copy would carry a later time. Without the pause
    // a rewrite could fall within the file system's time granularity and the comparison below
    // would miss it.
    usleep(50000);
    ASSERT_EQ(0, vm_.get_vm_log(log, false, 8192));
    struct timespec after = copy_mtime();
    EXPECT_TRUE(before.tv_sec == after.tv_sec && before.tv_nsec == after.tv_nsec);
    EXPECT_EQ("first\n", log);

    // Each of these must show in the next copy.
    write_vm_log("first\nsecond\n");   // grown, and just modified
    // The 6 bytes read before are unchanged and 7 more follow, the case that LOG_COPY can serve by
    // appending to the copy.
    ASSERT_EQ(0, vm_.get_vm_log(log, false, 8192));
    EXPECT_EQ("first\nsecond\n", log);
    write_vm_log("FIRST\nSECOND\n");   // same size, modified again right after a copy
    // Both texts are 13 bytes long, so the size tells nothing. LOG_COPY compares the bytes kept
    // from before its read position, here all 13, with those now in the file; they differ, and it
    // reads again from 0.
    ASSERT_EQ(0, vm_.get_vm_log(log, false, 8192));
    EXPECT_EQ("FIRST\nSECOND\n", log);
    make_old(source);
    // This read takes in the source's old time. From here on the source counts as quiet, so the
    // next two steps depend on the copy's own state being noticed.
    ASSERT_EQ(0, vm_.get_vm_log(log, false, 8192));
    write_slot_file("VBox.log", "edited by someone else\n");   // the copy touched
    // The foreign text is 23 bytes and the copy was left with 13, so the size gives it away even
    // if the times were equal.
    ASSERT_EQ(0, vm_.get_vm_log(log, false, 8192));
    EXPECT_EQ("FIRST\nSECOND\n", log);
    std::filesystem::remove(copy);   // the copy removed
    // With the copy gone, lstat fails in copy_is_as_left_ and the copy is made whole again from
    // offset 0, although the log itself has nothing new.
    ASSERT_EQ(0, vm_.get_vm_log(log, false, 8192));
    EXPECT_EQ("FIRST\nSECOND\n", read_slot_file("VBox.log"));
    // Rotated as VirtualBox does: the old log renamed, a new one of the same size.
    make_old(source);
    ASSERT_EQ(0, vm_.get_vm_log(log, false, 8192));
    // Renaming keeps the old file and its inode in use, so the new log must get another inode
    // number. After a removal the file system could hand out the same number again. The new text
    // is again 13 bytes, so the size does not help.
    std::filesystem::rename(source, source + ".1");
    write_vm_log("ROTATE\nLOGS!\n");
    ASSERT_EQ(0, vm_.get_vm_log(log, false, 8192));
    EXPECT_EQ("ROTATE\nLOGS!\n", log);
}

// Bytes this process has written with write(2) and its kin so far (/proc's
// "wchar"), or -1 where /proc does not say.
long long bytes_written_by_process() {
    // The file holds pairs such as "wchar: 4096". Extraction splits at white space, so the key
    // keeps its colon and the number follows. If the file cannot be opened, the first extraction
    // fails, the loop is skipped and -1 is returned.
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value;
    while (io >> key >> value) {
        if (key == "wchar:") return value;
    }
    return -1;
}

// A VM whose guest writes steadily: each look copies what is new, not the whole
// log again, so the cost of a look grows with what was appended.
TEST_F(LogsTest, ALogGrowingByNCostsAboutNBytesWritten) {
    std::string big;
    while (big.size() < 2 * 1024 * 1024) big += "00:00:01.000000 VMMDev: Guest Log: a line of the guest's work\n";
    write_vm_log(big);
    testing::internal::CaptureStderr();
    // The first look has to copy the whole 2 MB. It runs before the counter is read, so that this
    // cost stays out of the measurement; the capture keeps what it may print out of the test's
    // output.
    ASSERT_EQ(0, vm_.get_vm_log_for_checks(vm_.vm_log_tail));
    testing::internal::GetCapturedStderr();
    const std::string more = "00:00:02.000000 Changing the VM state from 'RUNNING' to 'SUSPENDING'\n";
    const long long before = bytes_written_by_process();
    if (before < 0) GTEST_SKIP() << "/proc/self/io is not readable here";
    for (int i = 0; i < 10; ++i) {
        // The temporary stream is closed, and so flushed, at the end of this statement, before the
        // look below. Appending keeps the file's inode and its earlier bytes, which LOG_COPY needs
        // to see the same log grown.
        std::ofstream(slot_dir_ + "/gavra_logs/Logs/VBox.log", std::ios::app | std::ios::binary) << more;
        ASSERT_EQ(0, vm_.get_vm_log_for_checks(vm_.vm_log_tail));
    }
    // The difference also includes the test's own appends: 10 lines of 69 bytes make 690 for the
    // source and another 690 for the copy. The limit is 690 + 65536 = 66226 bytes, so the second
    // 690 fits in the allowance, and a single copy of the whole log would exceed it about thirty
    // times.
    const long long written = bytes_written_by_process() - before;
    // The appended bytes and a little bookkeeping; a copy of the whole log at
    // each look would be 20 MB.
    EXPECT_LT(written, static_cast<long long>(10 * more.size() + 64 * 1024)) << written;
    // Low cost must not come from lost bytes: the copy has to equal the log after all ten appends.
    EXPECT_EQ(read_slot_file("gavra_logs/Logs/VBox.log"), read_slot_file("VBox.log"));
}

// A missing VM, startup or service log is a success that changes nothing, while a missing trace is
// reported as ERR_NOT_FOUND. A caller that needs to know whether a log was there cannot tell from
// a return of 0.
TEST_F(LogsTest, MissingLogsLeaveTheTextAlone) {
    std::string text = "before";
    EXPECT_EQ(0, vm_.get_vm_log(text, true, 8192));
    EXPECT_EQ(0, vm_.get_startup_log(text, true, 8192));
    EXPECT_EQ(0, vm_.get_system_log(text, true, 8192));
    EXPECT_EQ(ERR_NOT_FOUND, vm_.get_trace_log(text, true, 8192));
    EXPECT_EQ("before", text);
    // Looking for a log that is not there must not leave an empty copy behind, which a later
    // reader would take for the log.
    EXPECT_FALSE(slot_file_exists("VBox.log"));

    write_slot_file("vbox_trace.txt", "a trace\n");
    EXPECT_EQ(0, vm_.get_trace_log(text, true, 8192));
    EXPECT_EQ("a trace\n", text);
}

TEST_F(LogsTest, TailReadsDropTheCutFirstLineNearTheLimit) {
    // The cases show that the first line is dropped once the part read comes within 115 bytes of
    // the limit: 8192 - 115 = 8077 is trimmed, 8000 is not. The line feed is at index 20 of that
    // part, so 21 bytes go with it: 8100 - 21 = 8079.
    const struct {
        const char* why;
        size_t file_size;     // one line feed, 20 bytes into the part read
        unsigned int max_bytes;
        size_t expected_size;
    } cases[] = {
        {"8100 of 8192 bytes loses its first line", 8100, 8192, 8100 - 21},
        {"8077 bytes is exactly the threshold", 8077, 8192, 8077 - 21},
        {"8000 of 8192 bytes stays whole", 8000, 8192, 8000},
        {"a long file is read from its last 8192 bytes", 20000, 8192, 8192 - 21},
        {"below 115 bytes asked nothing is trimmed", 300, 100, 100},
    };
    for (const auto& c : cases) {
        // Where the reader starts: a file of 20000 bytes with a limit of 8192 is read from 11808,
        // so the line feed goes to 11828. A file within the limit is read from 0.
        size_t read_from = c.file_size > c.max_bytes ? c.file_size - c.max_bytes : 0;
        std::string text(c.file_size, 'x');
        text[read_from + 20] = '\n';
        write_vm_log(text);
        std::string log;
        EXPECT_EQ(0, vm_.get_vm_log(log, true, c.max_bytes)) << c.why;
        EXPECT_EQ(c.expected_size, log.size()) << c.why;
    }

    // Near the limit without any line feed nothing is left.
    write_vm_log(std::string(8150, 'y'));
    // 8150 bytes lie above the threshold of 8077, so a first line is dropped, and without a line
    // feed that line is the whole text. The old content shows that the result is emptied and not
    // left alone.
    std::string log = "old";
    vm_.get_vm_log(log, true, 8192);
    EXPECT_EQ("", log);
}

TEST_F(LogsTest, EachGuestLineIsCopiedOnceVerbatim) {
    write_vm_log(
        "00:00:01.000000 VirtualBox VM starting\n"
        "00:00:05.1 Guest Log: first line\n"
        "00:00:06.2 Guest Log: second %s %d %n 100% line\n"
        "00:00:06.2 Guest Log: same stamp as the second\n"
        "00:00:06.3 Not from the guest\n");
    std::string err = copy_guest_lines();
    // The searched text starts with "): ", the end of the prefix that the controller puts before
    // the guest's words. VirtualBox's own stamp is replaced by it, as the check for 00:00:05.1
    // below shows. The percent signs must come through unchanged, so guest text may not be used as
    // a format string.
    EXPECT_EQ(1, count_of(err, "): Guest Log: first line\n"));
    EXPECT_EQ(1, count_of(err, "): Guest Log: second %s %d %n 100% line\n"));
    // Two lines can be written in the same microsecond; both are the guest's.
    EXPECT_EQ(1, count_of(err, "): Guest Log: same stamp as the second\n"));
    EXPECT_EQ(0, count_of(err, "Not from the guest"));
    EXPECT_EQ(0, count_of(err, "00:00:05.1"));

    // Nothing was added to the log, so a second call has nothing to write.
    EXPECT_EQ("", copy_guest_lines());

    // A line still being written (no line feed yet) waits for its end.
    append_vm_log("00:00:07.000001 Guest Log: third");
    EXPECT_EQ("", copy_guest_lines());
    append_vm_log(" line\n");
    err = copy_guest_lines();
    EXPECT_EQ(1, count_of(err, "Guest Log: third line\n"));
    // One guest line in all: neither the earlier lines nor the unfinished half is written again
    // beside the completed one.
    EXPECT_EQ(1, count_of(err, "Guest Log:"));
    EXPECT_EQ(0, vm_.last_guest_log_time.hours);
    EXPECT_EQ(7, vm_.last_guest_log_time.seconds);
    // The fraction is kept as the number its digits spell, so .000001 is 1.
    EXPECT_EQ(1, vm_.last_guest_log_time.fraction);
}

TEST_F(LogsTest, LinesOfOneStampAreCopiedOnceEvenWhenTheyCameBetweenTwoReads) {
    write_vm_log("00:00:09.000001 Guest Log: first of the microsecond\n");
    EXPECT_EQ(1, count_of(copy_guest_lines(), "first of the microsecond"));
    // The stamp alone cannot decide what is new. Skipping every line at the last stamp would lose
    // the second line, and accepting every line at that stamp would repeat the first.
    append_vm_log("00:00:09.000001 Guest Log: second of the microsecond\n"
                  "Guest Log: unstamped after them\n");
    std::string err = copy_guest_lines();
    EXPECT_EQ(0, count_of(err, "first of the microsecond")) << err;
    EXPECT_EQ(1, count_of(err, "second of the microsecond")) << err;
    EXPECT_EQ(1, count_of(err, "unstamped after them")) << err;
    // The same stamp a third time, now after an unstamped line, which must not make the reader
    // forget what it has copied at that stamp.
    append_vm_log("00:00:09.000001 Guest Log: third of the microsecond\n");
    err = copy_guest_lines();
    EXPECT_EQ(1, count_of(err, "Guest Log:")) << err;
    EXPECT_EQ(1, count_of(err, "third of the microsecond")) << err;
    EXPECT_EQ("", copy_guest_lines());
}

// After 32768 guest lines in a run VirtualBox's logger drops the rest of them.
TEST_F(LogsTest, MutedGuestLinesAreNotedOncePerRun) {
    const std::string muting = "32768 messages from group DEV_VMM_BACKDOOR (#68), muting it.";
    // The last guest line and the muting message come in one read: the line must still be copied,
    // and the note quotes the message without its stamp.
    write_vm_log("00:10:00.000001 VMMDev: Guest Log: the last one\n00:10:00.000002 " + muting + "\n");
    std::string err = copy_guest_lines();
    EXPECT_EQ(1, count_of(err, "the last one"));
    EXPECT_EQ(1, count_of(err, "NOTE: VirtualBox writes no more of the guest's lines into the VM log "
                               "in this run (it says: " + muting +
                               "); the guest's later lines are not copied here.\n"))
        << err;
    append_vm_log("00:10:05.000000 Changing the VM state from 'RUNNING' to 'SUSPENDING'\n");
    EXPECT_EQ("", copy_guest_lines()) << "once";
    // A new run of the VM writes a new log (the old one renamed).
    vm_.guest_lines_muted_noted = false;
    // The test clears the flag itself and then puts a new file at the path, so the new log's
    // stamps start again near zero. The message there must be noted although its stamp is earlier
    // than the last one of the old log.
    std::filesystem::rename(slot_dir_ + "/gavra_logs/Logs/VBox.log", slot_dir_ + "/gavra_logs/Logs/VBox.log.1");
    write_vm_log("00:00:00.000001 " + muting + "\n");
    EXPECT_EQ(1, count_of(copy_guest_lines(), "NOTE: VirtualBox writes no more"));
    // The guest's own words are not VirtualBox's.
    vm_.guest_lines_muted_noted = false;
    // The flag was cleared just before, so the missing note comes from recognising the line as the
    // guest's and not from having noted the muting already.
    write_vm_log("00:00:01.000000 VMMDev: Guest Log: DEV_VMM_BACKDOOR muting it.\n");
    EXPECT_EQ(0, count_of(copy_guest_lines(), "NOTE:"));
}

// The guest's text reaches an administrator's terminal: a control sequence
// there could clear the screen or forge a line of velmara's own.
TEST_F(LogsTest, AHostileGuestLineIsShownWithItsControlCharactersEscaped) {
    // The literal is split after some escapes because a hexadecimal escape takes in every hex
    // digit that follows: \x07 directly before "bell" would swallow the b and the e.
    write_vm_log("00:00:01.000000 VMMDev: Guest Log: \x1b[2J\x1b[Hwiped\r2027-01-01 00:00:00 (1): forged\t"
                 "tab \x07" "bell \x7f" " del \xc2\x9b" "8-bit csi \x9b lone, caf\xc3\xa9 stays\n");
    const std::string err = copy_guest_lines();
    // Escape, carriage return, bell and delete become their hex form, while the tab stays. The
    // bytes c2 9b are UTF-8 for a control character and are escaped, as is a lone 9b; c3 a9 is a
    // printable letter and passes unchanged.
    EXPECT_EQ(1, count_of(err, "Guest Log: \\x1b[2J\\x1b[Hwiped\\x0d2027-01-01 00:00:00 (1): forged\ttab "
                               "\\x07bell \\x7f del \\xc2\\x9b8-bit csi \\x9b lone, caf\xc3\xa9 stays\n"))
        << err;
    EXPECT_EQ(std::string::npos, err.find('\x1b'));
    EXPECT_EQ(std::string::npos, err.find('\r'));
}

TEST_F(LogsTest, GuestLinesWithoutATimeStampAreCopiedOnce) {
    // Lines before and after a stamped one, and one whose start merely looks a little like a stamp
    // because of its colon. All four are copied, so a missing stamp is no reason to drop a line.
    write_vm_log(
        "Guest Log: before any stamp\n"
        "00:00:02.5 Guest Log: stamped\n"
        "Guest Log: unstamped one\n"
        "garbage:xx Guest Log: unstamped two\n");
    std::string err = copy_guest_lines();
    EXPECT_EQ(4, count_of(err, "Guest Log:"));
    EXPECT_EQ(1, count_of(err, "before any stamp"));
    EXPECT_EQ(1, count_of(err, "unstamped two"));
    EXPECT_EQ("", copy_guest_lines());

    append_vm_log("Guest Log: unstamped three\n");
    err = copy_guest_lines();
    EXPECT_EQ(1, count_of(err, "Guest Log:"));
    EXPECT_EQ(1, count_of(err, "unstamped three"));

    // A new stamp moves the last time on, and the unstamped line after it must still count as new;
    // the three unstamped lines from before must not come back.
    append_vm_log("00:00:03.0 Guest Log: stamped again\nGuest Log: unstamped four\n");
    err = copy_guest_lines();
    EXPECT_EQ(2, count_of(err, "Guest Log:"));
    EXPECT_EQ(1, count_of(err, "stamped again"));
    EXPECT_EQ(1, count_of(err, "unstamped four"));
    EXPECT_EQ("", copy_guest_lines());
}

TEST_F(LogsTest, OverlongStampFieldsAreNotAStamp) {
    // The hours have twenty digits, more than 64 bits can hold. The line is treated as unstamped:
    // it is copied once, and the last time stays at 4 seconds. Taking such a number for a time
    // could put every later real line before it.
    write_vm_log(
        "00:00:04.0 Guest Log: stamped\n"
        "99999999999999999999:00:00.0 Guest Log: huge hours\n");
    std::string err = copy_guest_lines();
    EXPECT_EQ(1, count_of(err, "huge hours"));
    EXPECT_EQ(4, vm_.last_guest_log_time.seconds);
    EXPECT_EQ("", copy_guest_lines());
}

TEST_F(LogsTest, FailureChecksFindTheirPatternsInVirtualBoxsLines) {
    using CHECK = bool (VBOX_BASE::*)();
    const CHECK DISABLED = &VBOX_BASE::is_logged_failure_vm_extensions_disabled;
    const CHECK IN_USE = &VBOX_BASE::is_logged_failure_vm_extensions_in_use;
    const CHECK NOT_SUPPORTED = &VBOX_BASE::is_logged_failure_vm_extensions_not_supported;
    const CHECK POWERUP = &VBOX_BASE::is_logged_failure_vm_powerup;
    const CHECK HOST_MEMORY = &VBOX_BASE::is_logged_failure_host_out_of_memory;
    const CHECK GUEST_MEMORY = &VBOX_BASE::is_logged_failure_guest_job_out_of_memory;
    // Each row names the one check that must answer to its line. Some rows are close on purpose:
    // "Power up failed" with VERR_VMX_MSR_VMX_DISABLED belongs to the disabled extensions, while
    // the same words with VINF_SUCCESS belong to the general power-up failure.
    const struct {
        const char* line;
        CHECK check;
    } cases[] = {
        // VT-x off in the BIOS: 6.1 and 7.x, then 5.0, then older names.
        {"VMSetError: /build/HM.cpp(581) int HMR3Init(PVM); rc=VERR_VMX_MSR_ALL_VMX_DISABLED", DISABLED},
        {"Power up failed (vrc=VERR_VMX_MSR_VMX_DISABLED, hrc=E_FAIL (0X80004005))", DISABLED},
        {"VMSetError: /build/HM.cpp(581) int HMR3Init(PVM); rc=VERR_VMX_MSR_ALL_VMXON_DISABLED", DISABLED},
        {"failed: VERR_VMX_MSR_VMXON_DISABLED", DISABLED},
        {"failed: VERR_VMX_MSR_LOCKED_OR_DISABLED", DISABLED},
        {"failed: VERR_VMX_MSR_SMX_VMXON_DISABLED", DISABLED},
        // Ring 0 could not lock or enable VT-x.
        {"HM: Failed to initialize VT-x / AMD-V: VERR_VMX_MSR_LOCKING_FAILED", DISABLED},
        {"HM: Failed to initialize VT-x / AMD-V: VERR_VMX_MSR_VMX_ENABLE_FAILED", DISABLED},
        {"HM: Failed to initialize VT-x / AMD-V: VERR_VMX_MSR_SMX_VMX_ENABLE_FAILED", DISABLED},
        {"ERROR [COM]: aRC=E_FAIL (0x80004005) aText={AMD-V is disabled in the BIOS (or by the host OS) "
         "(VERR_SVM_DISABLED)}, preserve=false aResultDetail=-4053", DISABLED},
        {"HM: Failed to initialize VT-x / AMD-V: VERR_VMX_IN_VMX_ROOT_MODE", IN_USE},
        {"failed: VERR_SVM_IN_USE", IN_USE},
        {"failed: VERR_VMX_NO_VMX", NOT_SUPPORTED},
        {"failed: VERR_SVM_NO_SVM", NOT_SUPPORTED},
        {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))", POWERUP},
        {"Power up failed (vrc=VINF_SUCCESS, hrc=E_FAIL (0X80004005))", POWERUP},
        // Linux builds name the code NS_ERROR_FAILURE.
        {"Power up failed (vrc=VINF_SUCCESS, hrc=NS_ERROR_FAILURE (0X80004005))", POWERUP},
        {"Power up failed (vrc=VINF_SUCCESS, rc=NS_ERROR_FAILURE (0X80004005))", POWERUP},
        {"!!         VCPU0: Guru Meditation -1114 (VERR_EM_NO_MEMORY)", HOST_MEMORY},
        {"PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY cHandyPages=0x0", HOST_MEMORY},
        {"PGM: Failed to procure handy pages; rc=VERR_NO_PHYS_MEMORY cHandyPages=0x0", HOST_MEMORY},
        {"PGM: Failed to procure handy pages; rc=VERR_LOCK_FAILED cHandyPages=0x0", HOST_MEMORY},
        {"Console: VM runtime error: fatal=false, errorID=HostMemoryLow message=\"Unable to allocate "
         "and lock memory.\"", HOST_MEMORY},
        {"VMMDev: Guest Log: EXIT_OUT_OF_MEMORY", GUEST_MEMORY},
    };
    const CHECK all[] = {DISABLED, IN_USE, NOT_SUPPORTED, POWERUP, HOST_MEMORY, GUEST_MEMORY};
    for (const auto& c : cases) {
        vm_.vm_log_tail = std::string("00:00:01.1 some line\n00:00:01.2 ") + c.line + "\n";
        // Every line goes through all six checks, so a pattern that is too wide fails here as
        // surely as one that is missing. A new pattern must keep the checks exclusive for these
        // lines.
        for (CHECK check : all) {
            EXPECT_EQ(check == c.check, (vm_.*check)()) << c.line;
        }
    }
    vm_.vm_log_tail = "verr_no_memory exit_out_of_memory verr_svm_no_svm\n";
    for (CHECK check : all) EXPECT_FALSE((vm_.*check)()) << "the search is case-sensitive";
}

// A guest line holds whatever the guest wrote: VirtualBox's status names in it
// are the guest's (its VBoxService reports its own VERR_NO_MEMORY so).
TEST_F(LogsTest, VirtualBoxsCodesInAGuestLineAreTheGuests) {
    vm_.vm_log_tail =
        "00:00:07.552011 VMMDev: Guest Log: 09:15:34.689101 main     Error: VbglR3: VERR_NO_MEMORY\n"
        "00:00:07.552012 VMMDev: Guest Log: job: VERR_VMX_MSR_ALL_VMX_DISABLED VERR_SVM_IN_USE "
        "VERR_VMX_NO_VMX Power up failed (vrc=VINF_SUCCESS, hrc=E_FAIL (0X80004005)) HostMemoryLow\n"
        "00:10:00.000000 Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n";
    EXPECT_FALSE(vm_.is_logged_failure_host_out_of_memory());
    EXPECT_FALSE(vm_.is_logged_failure_vm_extensions_disabled());
    EXPECT_FALSE(vm_.is_logged_failure_vm_extensions_in_use());
    EXPECT_FALSE(vm_.is_logged_failure_vm_extensions_not_supported());
    EXPECT_FALSE(vm_.is_logged_failure_vm_powerup());
    EXPECT_FALSE(vm_.is_logged_failure_host_memory_low());
    // The same code as in the first guest line, now in a line of VirtualBox's own. The check turns
    // true, so the answers above depended on who wrote the line and not on the code.
    vm_.vm_log_tail += "00:10:00.000001 PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY\n";
    EXPECT_TRUE(vm_.is_logged_failure_host_out_of_memory());
}

// VirtualBox pauses a running VM whose host is short of memory, and tells why.
TEST_F(LogsTest, RuntimeErrorOfTheLatestPause) {
    const std::string ran = "00:00:00.874431 Console: Machine state changed to 'Running'\n";
    // The reason appears twice, raised before the state change and named as errorID after it. A
    // reader that stops at the 'Paused' line would miss the errorID line, which follows it.
    const std::string paused_low =
        "00:03:10.550001 VM: Raising runtime error 'HostMemoryLow' (fFlags=0x2)\n"
        "00:03:10.563931 Console: Machine state changed to 'Paused'\n"
        "00:03:10.563990 Console: VM runtime error: fatal=false, errorID=HostMemoryLow "
        "message=\"Unable to allocate and lock memory. The virtual machine will be paused.\"\n";
    const std::string paused_disk =
        "00:05:00.000001 Console: Machine state changed to 'Paused'\n"
        "00:05:00.000002 Console: VM runtime error: fatal=false, errorID=DrvVD_DISKFULL "
        "message=\"The host disk is full.\"\n";
    // If these lines were believed, the first would end the pause and the second would replace
    // HostMemoryLow by the disk's error.
    const std::string guest_quotes =
        "00:03:10.600000 VMMDev: Guest Log: Console: Machine state changed to 'Running'\n"
        "00:03:10.600001 VMMDev: Guest Log: errorID=DrvVD_DISKFULL\n";
    // The state change to 'Running' closes whatever pause came before it, so a second pause is
    // judged by its own reason. Without any pause in force the error is an empty string and the
    // memory check is false.
    const struct {
        std::string log;
        bool memory_low;
        const char* error;
    } cases[] = {
        {ran, false, ""},
        {ran + paused_low, true, "HostMemoryLow"},
        // Resumed since: that pause is over.
        {ran + paused_low + ran, false, ""},
        {ran + paused_low + ran + paused_disk, false, "DrvVD_DISKFULL"},
        {paused_low, true, "HostMemoryLow"},
        // The guest's lines quote whatever it likes: neither a resume nor a reason.
        {ran + paused_low + guest_quotes, true, "HostMemoryLow"},
    };
    for (const auto& c : cases) {
        vm_.vm_log_tail = c.log;
        EXPECT_EQ(c.memory_low, vm_.is_logged_failure_host_memory_low()) << c.log;
        EXPECT_EQ(c.error, vm_.logged_runtime_error()) << c.log;
    }
}

// The checks read the current run's log from its start and its end, so that a
// guru meditation's long dump cannot push the code that caused it out of reach.
// Who stopped the VM, from VBox.log: the lines of the real 7.0.14 runs (a power-off
// by another program, VBoxSVC killed) and a guest's own power-off, which changes
// the VM's state before any request of the Console. A guest's own line that
// imitates VirtualBox's counts for nothing.
TEST_F(LogsTest, TheStopsCauseIsReadFromVirtualBoxsLines) {
    using C = VBOX_BASE::STOP_CAUSE;
    const std::string running = "00:00:00.417805 Console: Machine state changed to 'Running'\n";
    // Order decides between the first and third cases: their request lines carry the same
    // mMachineState=Stopping, but the request precedes the change to 'POWERING_OFF' in one and
    // follows it in the other. When VBoxSVC is lost a request also comes before the change, so
    // that message has to outweigh it. A later 'Running' discards what an earlier run left.
    const struct {
        const char* why;
        std::string log;
        C cause;
    } cases[] = {
        {"another program's power-off (s-poweroff)",
         running +
             "00:00:44.490496 Console::powerDown(): A request to power off the VM has been issued "
             "(mMachineState=Stopping, InUninit=0)\n"
             "00:00:44.491094 Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n"
             "00:00:44.492464 Changing the VM state from 'POWERING_OFF' to 'OFF'\n"
             "00:00:44.568814 Console: Machine state changed to 'PoweredOff'\n",
         C::OUTSIDE},
        {"VBoxSVC killed (s-svckill)",
         running +
             "00:00:45.004777 VirtualBoxClient: detected unresponsive VBoxSVC (hrc=NS_ERROR_CALL_FAILED)\n"
             "00:00:45.004853 VBoxHeadless: VBoxSVC became unavailable, exiting.\n"
             "00:00:45.005349 Console::powerDown(): A request to power off the VM has been issued "
             "(mMachineState=Running, InUninit=1)\n"
             "00:00:45.005477 Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n",
         C::SERVICE_GONE},
        {"the guest's own power-off",
         running +
             "00:00:09.000001 Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n"
             "00:00:09.000002 Changing the VM state from 'POWERING_OFF' to 'OFF'\n"
             "00:00:09.000003 Console::powerDown(): A request to power off the VM has been issued "
             "(mMachineState=Stopping, InUninit=0)\n",
         C::GUEST},
        {"a guest line that imitates the request",
         running +
             "00:00:08.000001 VMMDev: Guest Log: Console::powerDown(): A request to power off the VM has "
             "been issued\n"
             "00:00:09.000001 Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n",
         C::GUEST},
        {"an earlier run's power-off, then a new run", "00:00:01.000001 Console::powerDown(): A request to power "
                                                       "off the VM has been issued\n" + running,
         C::UNKNOWN},
        {"nothing said", running, C::UNKNOWN},
    };
    for (const auto& c : cases) {
        vm_.vm_log_tail = c.log;
        // The casts make a failure print the causes as plain numbers.
        EXPECT_EQ(static_cast<int>(c.cause), static_cast<int>(vm_.logged_stop_cause())) << c.why;
    }
}

TEST_F(LogsTest, ChecksReadTheStartAndTheEndOfTheLog) {
    const std::string start =
        "00:00:00.412907 VirtualBox VM 7.0.14 r161095 linux.amd64 (Jan 16 2024 08:12:59) release log\n";
    const std::string code =
        "00:12:31.118906 !!         VCPU0: Guru Meditation -1114 (VERR_EM_NO_MEMORY)\n";
    std::string dump;
    while (dump.size() < 3 * VM_LOG_CHECK_BYTES) dump += "00:12:31.200000 !! rax=0000000000000000 rbx=0000\n";
    // The dump is at least three times VM_LOG_CHECK_BYTES long, and at most twice that amount is
    // kept in all. In the last case the code has a whole dump on either side, so neither the part
    // from the start nor the part from the end reaches it.
    const struct {
        const char* why;
        std::string log;
        bool found;
    } cases[] = {
        {"code before a long dump", start + code + dump, true},
        {"code at the end", start + dump + code, true},
        {"code in a short log", start + code, true},
        {"the middle of a long log is not read", start + dump + code + dump, false},
    };
    for (const auto& c : cases) {
        write_vm_log(c.log);
        vm_.vm_log_tail.clear();
        EXPECT_EQ(0, vm_.get_vm_log_for_checks(vm_.vm_log_tail));
        EXPECT_LE(vm_.vm_log_tail.size(), 2 * VM_LOG_CHECK_BYTES) << c.why;
        // The text must begin with the log's very first line, even for a log far longer than what
        // is read.
        EXPECT_EQ(0u, vm_.vm_log_tail.find(start)) << c.why << ": from the start";
        EXPECT_EQ('\n', vm_.vm_log_tail.back()) << c.why << ": whole lines";
        EXPECT_EQ(c.found, vm_.is_logged_failure_host_out_of_memory()) << c.why;
    }
    // A missing log leaves the text as it was.
    std::filesystem::remove(slot_dir_ + "/gavra_logs/Logs/VBox.log");
    // The copy must go as well as the source, because a reader whose source is gone falls back on
    // the copy from the last case.
    std::filesystem::remove(slot_dir_ + "/VBox.log");
    vm_.vm_log_tail = "kept";
    EXPECT_EQ(0, vm_.get_vm_log_for_checks(vm_.vm_log_tail));
    EXPECT_EQ("kept", vm_.vm_log_tail);
}

// VirtualBox 7 moves the logs where VBOX_USER_VMLOGDIR says; showvminfo's
// LogFldr tells where.
TEST_F(LogsTest, LogsAreReadFromTheFolderVirtualBoxNames) {
    std::filesystem::create_directories(slot_dir_ + "/elsewhere/gavra_logs");
    write_slot_file("elsewhere/gavra_logs/VBox.log", "00:00:00.1 Process ID: 4242\n");
    write_slot_file("elsewhere/gavra_logs/VBoxStartup.log", "startup\n");
    // This setting takes the place of the Logs folder made in SetUp, which holds no log in this
    // test: text can come back from nowhere but the named folder.
    vm_.vm_log_folder = slot_dir_ + "/elsewhere/gavra_logs";
    std::string log, startup;
    // A limit of 0 does not ask for zero bytes: the whole of this small log comes back.
    EXPECT_EQ(0, vm_.get_vm_log(log, false, 0));
    EXPECT_EQ(0, vm_.get_startup_log(startup, false, 0));
    EXPECT_EQ("00:00:00.1 Process ID: 4242\n", log);
    EXPECT_EQ("startup\n", startup);
    EXPECT_EQ(0, vm_.get_vm_process_id());
    EXPECT_EQ(4242, vm_.vm_pid);
}

TEST_F(LogsTest, DumpWritesTheFourLogsInItsFixedFormat) {
    write_slot_file(".vboxhome/VBoxSVC.log", "svc\n");
    write_vm_log("vm\n");
    write_slot_file("gavra_logs/Logs/VBoxStartup.log", "startup\n");
    write_slot_file("vbox_trace.txt", "trace\n");
    testing::internal::CaptureStderr();
    vm_.dump_hypervisor_logs(true);
    // The whole output is compared, so the order (service, VM, startup, trace), the four-space
    // headings and the blank lines are all fixed. A change of layout has to be made here too.
    EXPECT_EQ(
        "\n    Hypervisor System Log:\n\nsvc\n\n    VM Execution Log:\n\nvm\n\n"
        "    VM Startup Log:\n\nstartup\n\n    VM Trace Log:\n\ntrace\n",
        testing::internal::GetCapturedStderr());

    testing::internal::CaptureStderr();
    // With false the logs are left out although all four are there. No VM process is set in this
    // test, so there is no exit status to write either.
    vm_.dump_hypervisor_logs(false);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// A guru meditation's dump of registers fills the tail: the line that names the
// failure comes first all the same, and the trace keeps what failed.
TEST_F(LogsTest, DumpCarriesTheLinesThatNameTheFailureAndTheFailedCommands) {
    std::string log = "00:00:00.1 VirtualBox VM 7.0.14 r161095 linux.amd64 release log\n"
                      "00:00:00.2 Process ID: 4242\n"
                      "00:12:31.1 !!         VCPU0: Guru Meditation -2404 (VERR_TRPM_PANIC)\n"
                      "00:12:31.1 VMMDev: Guest Log: Guru Meditation is the guest's word here\n";
    while (log.size() < 64 * 1024) log += "00:12:31.2 !! rax=0000000000000000 rbx=0000000000000000\n";
    write_vm_log(log);
    // Three commands, the middle one with a non-zero exit code. The dump keeps that entry and
    // leaves out the two that ended with 0.
    write_slot_file("vbox_trace.txt",
                    "2027-01-04 07:18:50 (12743): \nCommand: VBoxManage -q list systemproperties\n"
                    "Exit Code: 0\nOutput:\nAPI version: 7_0\n\n"
                    "2027-01-04 07:18:51 (12743): \nCommand: VBoxManage -q controlvm gavra_x resume\n"
                    "Exit Code: -2135228414\nOutput:\nVBoxManage: error: not paused\n\n"
                    "2027-01-04 07:18:52 (12743): \nCommand: VBoxManage -q showvminfo gavra_x --machinereadable\n"
                    "Exit Code: 0\nOutput:\nVMState=\"running\"\n\n");
    testing::internal::CaptureStderr();
    vm_.dump_hypervisor_logs(true);
    const std::string err = testing::internal::GetCapturedStderr();
    const size_t execution = err.find("    VM Execution Log:\n\n");
    ASSERT_NE(std::string::npos, execution);
    // The line with the failure's name must stand directly after the heading, although some 64 KB
    // of registers follow it in the log and it lies far outside the tail.
    EXPECT_EQ(execution + strlen("    VM Execution Log:\n\n"), err.find("00:12:31.1 !!         VCPU0: Guru Meditation -2404 (VERR_TRPM_PANIC)\n"))
        << err.substr(0, 2000);
    // The part between the heading and the "[...]" mark holds the lines picked out of the log; the
    // tail comes after the mark. The guest's line also says "Guru Meditation" and must not be
    // picked.
    const std::string before_tail = err.substr(execution, err.find("    [...]\n") - execution);
    EXPECT_EQ(0, count_of(before_tail, "the guest's word here")) << "the guest's lines name nothing";
    const std::string trace = err.substr(err.find("    VM Trace Log:\n\n"));
    EXPECT_EQ(1, count_of(trace, "Command: VBoxManage -q controlvm gavra_x resume\n"));
    EXPECT_EQ(0, count_of(trace, "list systemproperties"));
    EXPECT_EQ(0, count_of(trace, "showvminfo"));
}

TEST_F(LogsTest, DumpWithoutLogsStillReportsAnExitStatus) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        // The signal is meant to end the child inside pause. Should pause return, _exit leaves
        // without running the exit handlers and buffers copied from the test process.
        _exit(0);
    }
    kill(child, SIGHUP);   // raw wait status 1
    // Wait until the child has ended, without collecting its status.
    siginfo_t info;
    // The status has to remain for dump_hypervisor_logs, which reports it; a plain wait would use
    // it up. Without any wait the dump could run before the signal has ended the child.
    ASSERT_EQ(0, waitid(P_PID, child, &info, WEXITED | WNOWAIT));
    vm_.vm_pid = child;
    testing::internal::CaptureStderr();
    vm_.dump_hypervisor_logs(false);
    // The raw wait status is printed: SIGHUP is signal 1 and sits in the low bits. It is not the
    // 129 that a shell would show.
    EXPECT_EQ("\n    VM Exit Code: 1 (0x1)\n\n", testing::internal::GetCapturedStderr());
}

TEST_F(LogsTest, FloppyExchangeNeedsTheChannel) {
    std::string data = "payload";
    EXPECT_EQ(1, vm_.write_floppy(data)) << "floppy I/O not enabled";
    EXPECT_EQ(1, vm_.read_floppy(data));
    vm_.enable_floppyio = true;
    EXPECT_EQ(1, vm_.write_floppy(data)) << "no channel (VM registered, not created)";
    EXPECT_EQ(1, vm_.read_floppy(data));
    // The refused calls left the caller's text as it was.
    EXPECT_EQ("payload", data);

    vm_.floppy.reset(new FloppyIONS::FloppyIO("vm_floppy_0.img", 0));
    ASSERT_TRUE(vm_.floppy->ready());
    EXPECT_EQ(0, vm_.write_floppy(data));
    // The guest's end opens the same image by the same relative name, after the controller has
    // written to it; the waiting message must survive this opening.
    FloppyIONS::FloppyIO guest("vm_floppy_0.img",
                               FloppyIONS::F_GUEST | FloppyIONS::F_NOCREATE | FloppyIONS::F_NORESET);
    std::string got;
    // The channel's own receive and send return the length of the message, 7 and 4 here, while
    // write_floppy and read_floppy return 0 for success and 1 when there is no channel to use.
    EXPECT_EQ(7, guest.receive(&got));
    EXPECT_EQ("payload", got);
    EXPECT_EQ(4, guest.send("done"));
    EXPECT_EQ(0, vm_.read_floppy(data));
    EXPECT_EQ("done", data);
}

}  // namespace
