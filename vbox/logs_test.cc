// VirtualBox log readers, the dump to standard error, the guest log copy, the
// failure checks and the floppy exchange, on log files that the tests write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "floppyio/floppyio.h"
#include "lib/error_numbers.h"
#include "sim/testsupport/slot_dir_test.h"
#include "sim/testsupport/text_search_test.h"
#include "vbox/vbox_vboxmanage.h"

namespace {

class LogsTest : public SlotDirTest {
  protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        vm_.master_name = "gavra_logs";
        vm_.vm_name = vm_.master_name;
        vm_.vbox_home_dir = vbox_home_;
        std::filesystem::create_directories(slot_dir_ + "/gavra_logs/Logs");
    }

    void write_vm_log(const std::string& text) { write_slot_file("gavra_logs/Logs/VBox.log", text); }
    void append_vm_log(const std::string& text) {
        write_vm_log(read_slot_file("gavra_logs/Logs/VBox.log") + text);
    }

    // What the controller writes to standard error while copying the guest lines.
    std::string copy_guest_lines() {
        testing::internal::CaptureStderr();
        vm_.dump_vmguestlog_entries();
        return testing::internal::GetCapturedStderr();
    }

    vboxmanage::VBOX_VM vm_;
};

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
        struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 10, 0}};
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
    usleep(50000);
    ASSERT_EQ(0, vm_.get_vm_log(log, false, 8192));
    struct timespec after = copy_mtime();
    EXPECT_TRUE(before.tv_sec == after.tv_sec && before.tv_nsec == after.tv_nsec);
    EXPECT_EQ("first\n", log);

    // Each of these must show in the next copy.
    write_vm_log("first\nsecond\n");   // grown, and just modified
    ASSERT_EQ(0, vm_.get_vm_log(log, false, 8192));
    EXPECT_EQ("first\nsecond\n", log);
    write_vm_log("FIRST\nSECOND\n");   // same size, modified again right after a copy
    ASSERT_EQ(0, vm_.get_vm_log(log, false, 8192));
    EXPECT_EQ("FIRST\nSECOND\n", log);
    make_old(source);
    ASSERT_EQ(0, vm_.get_vm_log(log, false, 8192));
    write_slot_file("VBox.log", "edited by someone else\n");   // the copy touched
    ASSERT_EQ(0, vm_.get_vm_log(log, false, 8192));
    EXPECT_EQ("FIRST\nSECOND\n", log);
    std::filesystem::remove(copy);   // the copy removed
    ASSERT_EQ(0, vm_.get_vm_log(log, false, 8192));
    EXPECT_EQ("FIRST\nSECOND\n", read_slot_file("VBox.log"));
    // Rotated as VirtualBox does: the old log renamed, a new one of the same size.
    make_old(source);
    ASSERT_EQ(0, vm_.get_vm_log(log, false, 8192));
    std::filesystem::rename(source, source + ".1");
    write_vm_log("ROTATE\nLOGS!\n");
    ASSERT_EQ(0, vm_.get_vm_log(log, false, 8192));
    EXPECT_EQ("ROTATE\nLOGS!\n", log);
}

TEST_F(LogsTest, MissingLogsLeaveTheTextAlone) {
    std::string text = "before";
    EXPECT_EQ(0, vm_.get_vm_log(text, true, 8192));
    EXPECT_EQ(0, vm_.get_startup_log(text, true, 8192));
    EXPECT_EQ(0, vm_.get_system_log(text, true, 8192));
    EXPECT_EQ(ERR_NOT_FOUND, vm_.get_trace_log(text, true, 8192));
    EXPECT_EQ("before", text);
    EXPECT_FALSE(slot_file_exists("VBox.log"));

    write_slot_file("vbox_trace.txt", "a trace\n");
    EXPECT_EQ(0, vm_.get_trace_log(text, true, 8192));
    EXPECT_EQ("a trace\n", text);
}

TEST_F(LogsTest, TailReadsDropTheCutFirstLineNearTheLimit) {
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
    EXPECT_EQ(1, count_of(err, "): Guest Log: first line\n"));
    EXPECT_EQ(1, count_of(err, "): Guest Log: second %s %d %n 100% line\n"));
    EXPECT_EQ(0, count_of(err, "same stamp"));
    EXPECT_EQ(0, count_of(err, "Not from the guest"));
    EXPECT_EQ(0, count_of(err, "00:00:05.1"));

    EXPECT_EQ("", copy_guest_lines());

    // A line still being written (no line feed yet) waits for its end.
    append_vm_log("00:00:07.000001 Guest Log: third");
    EXPECT_EQ("", copy_guest_lines());
    append_vm_log(" line\n");
    err = copy_guest_lines();
    EXPECT_EQ(1, count_of(err, "Guest Log: third line\n"));
    EXPECT_EQ(1, count_of(err, "Guest Log:"));
    EXPECT_EQ(0, vm_.last_guest_log_time.hours);
    EXPECT_EQ(7, vm_.last_guest_log_time.seconds);
    EXPECT_EQ(1, vm_.last_guest_log_time.fraction);
}

TEST_F(LogsTest, GuestLinesWithoutATimeStampAreCopiedOnce) {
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

    append_vm_log("00:00:03.0 Guest Log: stamped again\nGuest Log: unstamped four\n");
    err = copy_guest_lines();
    EXPECT_EQ(2, count_of(err, "Guest Log:"));
    EXPECT_EQ(1, count_of(err, "stamped again"));
    EXPECT_EQ(1, count_of(err, "unstamped four"));
    EXPECT_EQ("", copy_guest_lines());
}

TEST_F(LogsTest, OverlongStampFieldsAreNotAStamp) {
    write_vm_log(
        "00:00:04.0 Guest Log: stamped\n"
        "99999999999999999999:00:00.0 Guest Log: huge hours\n");
    std::string err = copy_guest_lines();
    EXPECT_EQ(1, count_of(err, "huge hours"));
    EXPECT_EQ(4, vm_.last_guest_log_time.seconds);
    EXPECT_EQ("", copy_guest_lines());
}

TEST_F(LogsTest, FailureChecksFindTheirPatternsInTheLogTail) {
    using CHECK = bool (VBOX_BASE::*)();
    const struct {
        const char* pattern;
        CHECK check;
    } cases[] = {
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", &VBOX_BASE::is_logged_failure_vm_extensions_disabled},
        {"VERR_SVM_DISABLED", &VBOX_BASE::is_logged_failure_vm_extensions_disabled},
        {"VERR_VMX_MSR_VMXON_DISABLED", &VBOX_BASE::is_logged_failure_vm_extensions_disabled},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", &VBOX_BASE::is_logged_failure_vm_extensions_disabled},
        {"VERR_VMX_IN_VMX_ROOT_MODE", &VBOX_BASE::is_logged_failure_vm_extensions_in_use},
        {"VERR_SVM_IN_USE", &VBOX_BASE::is_logged_failure_vm_extensions_in_use},
        {"VERR_VMX_NO_VMX", &VBOX_BASE::is_logged_failure_vm_extensions_not_supported},
        {"VERR_SVM_NO_SVM", &VBOX_BASE::is_logged_failure_vm_extensions_not_supported},
        {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))",
         &VBOX_BASE::is_logged_failure_vm_powerup},
        {"VERR_EM_NO_MEMORY", &VBOX_BASE::is_logged_failure_host_out_of_memory},
        {"VERR_NO_MEMORY", &VBOX_BASE::is_logged_failure_host_out_of_memory},
        {"EXIT_OUT_OF_MEMORY", &VBOX_BASE::is_logged_failure_guest_job_out_of_memory},
    };
    const CHECK all[] = {
        &VBOX_BASE::is_logged_failure_vm_extensions_disabled,
        &VBOX_BASE::is_logged_failure_vm_extensions_in_use,
        &VBOX_BASE::is_logged_failure_vm_extensions_not_supported,
        &VBOX_BASE::is_logged_failure_vm_powerup,
        &VBOX_BASE::is_logged_failure_host_out_of_memory,
        &VBOX_BASE::is_logged_failure_guest_job_out_of_memory,
    };
    for (const auto& c : cases) {
        vm_.vm_log_tail = std::string("00:00:01.1 some line\n00:00:01.2 failed: ") + c.pattern +
                          " here\n";
        for (CHECK check : all) {
            EXPECT_EQ(check == c.check, (vm_.*check)()) << c.pattern;
        }
    }
    vm_.vm_log_tail = "verr_no_memory exit_out_of_memory verr_svm_no_svm\n";
    for (CHECK check : all) EXPECT_FALSE((vm_.*check)()) << "the search is case-sensitive";
}

TEST_F(LogsTest, DumpWritesTheFourLogsInItsFixedFormat) {
    write_slot_file(".vboxhome/VBoxSVC.log", "svc\n");
    write_vm_log("vm\n");
    write_slot_file("gavra_logs/Logs/VBoxStartup.log", "startup\n");
    write_slot_file("vbox_trace.txt", "trace\n");
    testing::internal::CaptureStderr();
    vm_.dump_hypervisor_logs(true);
    EXPECT_EQ(
        "\n    Hypervisor System Log:\n\nsvc\n\n    VM Execution Log:\n\nvm\n\n"
        "    VM Startup Log:\n\nstartup\n\n    VM Trace Log:\n\ntrace\n",
        testing::internal::GetCapturedStderr());

    testing::internal::CaptureStderr();
    vm_.dump_hypervisor_logs(false);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST_F(LogsTest, DumpWithoutLogsStillReportsAnExitStatus) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    kill(child, SIGHUP);   // raw wait status 1
    // Wait until the child has ended, without collecting its status.
    siginfo_t info;
    ASSERT_EQ(0, waitid(P_PID, child, &info, WEXITED | WNOWAIT));
    vm_.vm_pid = child;
    testing::internal::CaptureStderr();
    vm_.dump_hypervisor_logs(false);
    EXPECT_EQ("\n    VM Exit Code: 1 (0x1)\n\n", testing::internal::GetCapturedStderr());
}

TEST_F(LogsTest, FloppyExchangeNeedsTheChannel) {
    std::string data = "payload";
    EXPECT_EQ(1, vm_.write_floppy(data)) << "floppy I/O not enabled";
    EXPECT_EQ(1, vm_.read_floppy(data));
    vm_.enable_floppyio = true;
    EXPECT_EQ(1, vm_.write_floppy(data)) << "no channel (VM registered, not created)";
    EXPECT_EQ(1, vm_.read_floppy(data));
    EXPECT_EQ("payload", data);

    vm_.floppy.reset(new FloppyIONS::FloppyIO("vm_floppy_0.img", 0));
    ASSERT_TRUE(vm_.floppy->ready());
    EXPECT_EQ(0, vm_.write_floppy(data));
    FloppyIONS::FloppyIO guest("vm_floppy_0.img",
                               FloppyIONS::F_GUEST | FloppyIONS::F_NOCREATE | FloppyIONS::F_NORESET);
    std::string got;
    EXPECT_EQ(7, guest.receive(&got));
    EXPECT_EQ("payload", got);
    EXPECT_EQ(4, guest.send("done"));
    EXPECT_EQ(0, vm_.read_floppy(data));
    EXPECT_EQ("done", data);
}

}  // namespace
