// SPDX-License-Identifier: Apache-2.0
// The application services: the files they write for the client, the status
// report, upload requests, address notices, file-name resolution and init data.
#include "runtime/gavra_api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/filesys.h"
#include "lib/util.h"
#include "runtime/runtime_fixture_test.h"

using namespace gavra_runtime;

namespace {

// Calls the application services from inside a slot directory and checks what they leave behind:
// files named relative to that directory, flags and records in the runtime's globals, and messages
// waiting in seg_->status_out. A service that ends the process runs in a child, and the parent
// then checks the exit status and the files. Failed writes are provoked by a directory placed at
// the path the service has to open, which works for root as well. The globals are shared by the
// tests and the services, so a test sets or resets a flag before the call whose effect on it is
// checked.
class AppServicesTest : public RuntimeTest {};

// ---- Ending the task ----------------------------------------------------------------

TEST_F(AppServicesTest, FinishWritesItsFileAndExitsWithTheStatus) {
    // The file holds the status, then the message, then a line for the notice mark. That third
    // line stays empty when the message is no notice, hence "0\nall good\n\n", while a call
    // without a message leaves the status line alone.
    const struct {
        const char* dir;
        int status;
        const char* message;
        bool is_notice;
        int slot_owner;
        const char* expected;   // nullptr: no file
    } cases[] = {
        {"notice", 3, "done", true, 1, "3\ndone\nnotice\n"},
        {"plain", 3, nullptr, false, 1, "3\n"},
        {"not_a_notice", 0, "all good", false, 1, "0\nall good\n\n"},
        {"not_owner", 7, "done", true, 0, nullptr},
    };
    // Each ending takes its 2-second pause, so the children run side by side, each
    // in its own slot below this one.
    for (const auto& c : cases) ASSERT_EQ(0, mkdir(c.dir, 0755));
    // Text still buffered at the fork would be copied into the children and could be printed once
    // more by them.
    fflush(nullptr);
    std::vector<pid_t> pids;
    // The four children are started before the first wait, so their pauses overlap instead of
    // adding up to about 8 seconds.
    for (const auto& c : cases) {
        pid_t pid = fork();
        if (pid == 0) {
            // 98 and 97 differ from the statuses in the table (0, 3 and 7), so a child whose
            // preparation failed shows as a wrong status in the parent.
            if (chdir(c.dir) != 0) _exit(98);
            options.slot_owner = c.slot_owner;
            // The lock is taken after the chdir, which puts the lock file into the child's own
            // directory. The case that does not own its slot takes no lock.
            if (c.slot_owner && file_lock.lock(LOCKFILE_NAME) != 0) _exit(97);
            if (c.message) {
                gavra_finish_message(c.status, c.message, c.is_notice);
            } else {
                gavra_finish(c.status);
            }
        }
        EXPECT_GT(pid, 0);
        // The result of a failed fork is stored too, so that pids[i] keeps belonging to cases[i].
        // The check above does not end the test, and the children already started are still waited
        // for.
        pids.push_back(pid);
    }
    for (size_t i = 0; i < pids.size(); i++) {
        const auto& c = cases[i];
        // A failed fork left no child to wait for.
        if (pids[i] <= 0) continue;
        CHILD_RESULT r = wait_child(pids[i], 20);
        EXPECT_TRUE(r.exited) << c.dir;
        EXPECT_EQ(c.status, r.status) << c.dir;
        std::string file = std::string(c.dir) + "/gavra_finish_called";
        if (c.expected) {
            EXPECT_EQ(c.expected, read_slot_file(file)) << c.dir;
        } else {
            EXPECT_FALSE(slot_file_exists(file)) << c.dir;
        }
        EXPECT_FALSE(slot_file_exists(std::string(c.dir) + "/gavra_lockfile"))
            << c.dir << ": the lock file goes with the lock";
        // The temporary name must be gone both where the file was written and where none was
        // expected.
        EXPECT_FALSE(slot_file_exists(file + ".tmp")) << c.dir;
    }
}

TEST_F(AppServicesTest, FinishGoesOnWhenItsFileCannotBeWritten) {
    ASSERT_EQ(0, mkdir("gavra_finish_called.tmp", 0755));   // even root cannot open this for writing
    // The lambda names its return type because its body has no return statement and would
    // otherwise yield void. The service is expected to end the child itself.
    CHILD_RESULT r = run_in_child([]() -> int { gavra_finish(5); }, "child_stderr.txt");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(5, r.status);
    EXPECT_FALSE(slot_file_exists("gavra_finish_called"));
    // The call is still reported on stderr with its status. The text is searched for, not compared
    // whole, because other output stands before it.
    EXPECT_NE(std::string::npos, read_slot_file("child_stderr.txt").find(" called gavra_finish(5)\n"));
}

TEST_F(AppServicesTest, TemporaryExitWritesDelayReasonAndNotice) {
    // The lines are the delay, the reason if there is one, and the notice mark. Unlike the finish
    // file, this one gets no empty line when the reason is no notice: the third case ends after
    // two lines.
    const struct {
        int delay;
        const char* reason;
        bool is_notice;
        const char* expected;
    } cases[] = {
        {600, nullptr, true, "600\n"},   // no notice line without a reason
        {86400, nullptr, false, "86400\n"},
        {600, "Waiting to acquire lock", false, "600\nWaiting to acquire lock\n"},
        {3600, "Guest asked", true, "3600\nGuest asked\nnotice\n"},
    };
    for (const auto& c : cases) {
        // Without this, a child that wrote nothing could pass on the file of the case before it.
        unlink("gavra_temporary_exit");
        CHILD_RESULT r = run_in_child(
            [&c] {
                gavra_temporary_exit(c.delay, c.reason, c.is_notice);
                // Reached if the service returns; the 99 then fails the check for status 0.
                return 99;
            },
            "child_stderr.txt");
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(0, r.status) << "a temporary exit ends with 0";
        EXPECT_EQ(c.expected, read_slot_file("gavra_temporary_exit"));
    }
}

TEST_F(AppServicesTest, TemporaryExitReturnsWhenItsFileCannotBeCreated) {
    ASSERT_EQ(0, mkdir("gavra_temporary_exit.tmp", 0755));
    // Called in the test process itself, because a failed write makes this service return an
    // error. gavra_finish in the same situation still ends the process.
    EXPECT_EQ(ERR_FOPEN, gavra_temporary_exit(600, "x", false));   // and the process goes on
    EXPECT_FALSE(slot_file_exists("gavra_temporary_exit"));
}

// ---- Status report ------------------------------------------------------------------

TEST_F(AppServicesTest, StatusReportText) {
    // The three leading values are written in exponent form with six decimals, so 12.5 becomes
    // 1.250000e+01. The byte counts of the longer form are written in fixed notation.
    EXPECT_EQ(0, gavra_report_app_status(12.5, 10, 0.25));
    EXPECT_EQ("<current_cpu_time>1.250000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
              "<fraction_done>2.500000e-01</fraction_done>\n",
              take(seg_->status_out));

    // 1.5 lies above a full fraction on purpose, to show that the value is not limited to 1. The
    // channel was emptied by take() above; otherwise this report would be refused.
    EXPECT_EQ(0, gavra_report_app_status_aux(1, 0, 1.5, 4242, 1000.5, 2e6));
    EXPECT_EQ("<current_cpu_time>1.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>1.500000e+00</fraction_done>\n"
              "<other_pid>4242</other_pid>\n"
              "<bytes_sent>1000.500000</bytes_sent>\n"
              "<bytes_received>2000000.000000</bytes_received>\n",
              take(seg_->status_out))
        << "the fraction is sent unchanged";

    // An argument of 0 leaves out its element, and each optional element is decided by its own
    // value: the pid and the bytes sent are missing here, while the 77 bytes received are present.
    EXPECT_EQ(0, gavra_report_app_status_aux(1, 0, 0, 0, 0, 77));
    std::string msg = take(seg_->status_out);
    EXPECT_EQ(std::string::npos, msg.find("other_pid"));
    EXPECT_EQ(std::string::npos, msg.find("bytes_sent"));
    EXPECT_NE(std::string::npos, msg.find("<bytes_received>77.000000</bytes_received>\n"));
}

TEST_F(AppServicesTest, StatusReportOnFullChannelIsLost) {
    ASSERT_EQ(0, gavra_report_app_status(1, 1, 0.1));
    // The channel holds one message. Nothing has taken the first report, so the second is refused
    // with an error and does not replace it.
    EXPECT_EQ(ERR_WRITE, gavra_report_app_status(2, 2, 0.2));
    EXPECT_NE(std::string::npos, take(seg_->status_out).find("<fraction_done>1.000000e-01"))
        << "the waiting report is the first one";
}

TEST_F(AppServicesTest, StandaloneSendsNothing) {
    go_standalone();
    // The call succeeds although nothing is sent, so an application can report in the same way
    // with or without a client.
    EXPECT_EQ(0, gavra_report_app_status_aux(1, 2, 0.5, 9, 9, 9));
    gavra_web_graphics_url("http://localhost:1");
    gavra_remote_desktop_addr("localhost:2");
    EXPECT_FALSE(send_web_graphics_url);
    EXPECT_FALSE(send_remote_desktop_addr);
    EXPECT_FALSE(seg_->status_out.has_msg());
    EXPECT_EQ(1, gavra_is_standalone());
}

// ---- Trickle-up and uploads ----------------------------------------------------------

TEST_F(AppServicesTest, TrickleUpFileIsVarietyAndTextUnchanged) {
    // The text follows the variety line as it is, with no newline added at its end.
    EXPECT_EQ(0, gavra_send_trickle_up("cpu_time", "<cpu_time>12.000000</cpu_time>"));
    EXPECT_EQ("<variety>cpu_time</variety>\n<cpu_time>12.000000</cpu_time>", read_slot_file("trickle_up.xml"));
    EXPECT_TRUE(have_new_trickle_up);

    // Until the client has taken the first, a second waits: it is not written over it.
    have_new_trickle_up = false;
    EXPECT_EQ(ERR_IN_PROGRESS, gavra_send_trickle_up("empty", ""));
    EXPECT_EQ("<variety>cpu_time</variety>\n<cpu_time>12.000000</cpu_time>", read_slot_file("trickle_up.xml"));
    // The waiting file was already announced by the first call, so being refused must not raise
    // the flag again.
    EXPECT_FALSE(have_new_trickle_up);
    ASSERT_EQ(0, unlink("trickle_up.xml"));   // the client takes it
    // An empty text is allowed and leaves the variety line alone.
    EXPECT_EQ(0, gavra_send_trickle_up("empty", ""));
    EXPECT_EQ("<variety>empty</variety>\n", read_slot_file("trickle_up.xml"));
    EXPECT_FALSE(slot_file_exists("trickle_up.xml.tmp"));
}

// A message that an earlier run of the task wrote but never announced (it ended
// first) would block every later one: the client is told of it once.
TEST_F(AppServicesTest, TrickleUpLeftByAnEarlierRunIsAnnouncedOnce) {
    write_slot_file("trickle_up.xml", "<variety>old</variety>\n");
    // The call does two things at once: it refuses the new message and raises the flag for the old
    // one. An error therefore does not mean that the flag is unchanged.
    EXPECT_EQ(ERR_IN_PROGRESS, gavra_send_trickle_up("new", "t"));
    EXPECT_TRUE(have_new_trickle_up);
    have_new_trickle_up = false;
    EXPECT_EQ(ERR_IN_PROGRESS, gavra_send_trickle_up("new", "t"));
    EXPECT_FALSE(have_new_trickle_up) << "announced once, not at every try";
    EXPECT_EQ("<variety>old</variety>\n", read_slot_file("trickle_up.xml"));
}

TEST_F(AppServicesTest, TrickleUpFailureRaisesNoFlag) {
    // The directory blocks the temporary name, so the failure comes before trickle_up.xml could
    // appear.
    ASSERT_EQ(0, mkdir("trickle_up.xml.tmp", 0755));
    EXPECT_EQ(ERR_FOPEN, gavra_send_trickle_up("v", "t"));
    EXPECT_FALSE(have_new_trickle_up);
}

TEST_F(AppServicesTest, UploadRequestIsAnEmptyFile) {
    // The request is carried by the file's name, the prefix gavra_ufr_ followed by the name to
    // upload. The content stays empty.
    EXPECT_EQ(0, gavra_upload_file("result_1.tgz"));
    EXPECT_TRUE(slot_file_exists("gavra_ufr_result_1.tgz"));
    EXPECT_EQ("", read_slot_file("gavra_ufr_result_1.tgz"));
    EXPECT_TRUE(have_new_upload_file);
    EXPECT_TRUE(handle_trickle_downs) << "upload results are read from now on";
    EXPECT_EQ(ERR_NOT_FOUND, gavra_upload_status("result_1.tgz")) << "no result yet";

    // The longest name still accepted; the next test refuses one character more.
    std::string longest(UPLOAD_NAME_MAX, 'n');
    EXPECT_EQ(0, gavra_upload_file(longest));
    EXPECT_TRUE(slot_file_exists("gavra_ufr_" + longest));
}

TEST_F(AppServicesTest, UploadNamesThatAreNotPlainFileNamesAreRefused) {
    // The length 8 counts "nul", the zero byte and "byte". Built from the literal alone, the
    // string would end after "nul", which is a plain name and would be accepted.
    const std::string cases[] = {
        "", ".", "..", "../escape", "sub/file", "/etc/passwd", std::string(UPLOAD_NAME_MAX + 1, 'n'),
        std::string("nul\0byte", 8),
    };
    for (const auto& name : cases) {
        // Captured anew for each name, so a message left by an earlier case cannot satisfy the
        // check.
        testing::internal::CaptureStderr();
        EXPECT_EQ(ERR_BAD_FILENAME, gavra_upload_file(name)) << name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find(" gavra_upload_file: refusing file name '")) << name;
    }
    EXPECT_FALSE(have_new_upload_file);
    EXPECT_FALSE(handle_trickle_downs);
    // The whole directory is searched because a name cut at its zero byte or at the length limit
    // would have created a file under a different name.
    DirScanner scan(slot_dir_);
    std::string entry;
    while (scan.scan(entry)) EXPECT_NE(0u, entry.rfind("gavra_ufr_", 0)) << entry;
}

TEST_F(AppServicesTest, UploadRequestThatCannotBeCreated) {
    // The request file is opened under its final name, so here the directory stands at that name
    // and not at a .tmp one.
    ASSERT_EQ(0, mkdir("gavra_ufr_taken", 0755));
    EXPECT_EQ(ERR_FOPEN, gavra_upload_file("taken"));
    EXPECT_FALSE(have_new_upload_file);
}

// ---- Address notices and graphics status ------------------------------------------------

TEST_F(AppServicesTest, AddressTextsAreCutTo255Characters) {
    // The text is 407 characters long, 7 for the scheme and 400 for the rest, well over the limit.
    std::string url = "http://" + std::string(400, 'u');
    gavra_web_graphics_url(url.c_str());
    EXPECT_TRUE(send_web_graphics_url);
    // Taken after the service has returned: std::mutex is not recursive, so a service locking it
    // on this same thread could not get through.
    std::lock_guard<std::mutex> guard(access_info_lock);
    EXPECT_EQ(url.substr(0, 255), std::string(web_graphics_url));
}

TEST_F(AppServicesTest, GraphicsStatusFileFormat) {
    // The values alternate between 1 and 0, so that two neighbouring fields written in the wrong
    // order would show. reread_requested is set as well and must not appear in the file.
    gavra_status.no_heartbeat = 1;
    gavra_status.suspended = 0;
    gavra_status.quit_request = 1;
    gavra_status.abort_request = 0;
    gavra_status.network_suspended = 1;
    gavra_status.reread_requested = 1;
    double before = dtime();
    EXPECT_EQ(0, gavra_write_graphics_status(12.5, 300, 0.75));
    std::string text = read_slot_file("graphics_status.xml");

    // The time cannot be predicted, so the text is checked in two parts: the head before the
    // number and everything from its end tag on.
    const std::string head = "<graphics_status>\n    <updated_time>";
    ASSERT_EQ(0u, text.find(head)) << text;
    size_t end = text.find("</updated_time>");
    ASSERT_NE(std::string::npos, end);
    double updated = atof(text.substr(head.size(), end - head.size()).c_str());
    // The second of slack leaves room for rounding in the printed time.
    EXPECT_GE(updated, before - 1) << "the wall-clock time of the write";
    EXPECT_EQ("</updated_time>\n"
              "    <cpu_time>12.500000</cpu_time>\n"
              "    <elapsed_time>300.000000</elapsed_time>\n"
              "    <fraction_done>0.750000</fraction_done>\n"
              "    <gavra_status>\n"
              "        <no_heartbeat>1</no_heartbeat>\n"
              "        <suspended>0</suspended>\n"
              "        <quit_request>1</quit_request>\n"
              "        <abort_request>0</abort_request>\n"
              "        <network_suspended>1</network_suspended>\n"
              "    </gavra_status>\n"
              "</graphics_status>\n",
              text.substr(end));
    EXPECT_FALSE(slot_file_exists("graphics_status.xml.tmp"));
}

// ---- File names and init data ------------------------------------------------------------

TEST_F(AppServicesTest, ResolveFilename) {
    // The content of the link element is the answer, and the line after it is ignored.
    write_slot_file("linked", "<soft_link>../../projects/p/vm_image.vdi</soft_link>\nsecond line\n");
    write_slot_file("plain", "just data, no link\n");
    write_slot_file("empty", "");
    // The target holds a link element, so following the symbolic link would give the path of the
    // disk image. The expected answer, the name itself, tells the two apart.
    ASSERT_EQ(0, symlink("linked", "symlinked"));
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"linked", "../../projects/p/vm_image.vdi"},
        {"plain", "plain"},
        {"empty", "empty"},
        {"missing", "missing"},
        {"symlinked", "symlinked"},   // a symbolic link is used by its own name
    };
    for (const auto& c : cases) {
        char buf[256];
        EXPECT_EQ(0, gavra_resolve_filename(c.name, buf, sizeof(buf))) << c.name;
        EXPECT_STREQ(c.expected, buf) << c.name;
        std::string s;
        EXPECT_EQ(0, gavra_resolve_filename_s(c.name, s)) << c.name;
        EXPECT_EQ(c.expected, s) << c.name;
    }
    // Room for 7 characters and the terminating zero. The name is cut to fit, and the call still
    // returns 0, so a caller is not told of the cut.
    char small[8];
    EXPECT_EQ(0, gavra_resolve_filename("plain_but_long_name", small, sizeof(small)));
    EXPECT_STREQ("plain_b", small);

    char buf[16];
    std::string s;
    // A null name is an error in both forms, while a missing file is not: its name is handed back.
    EXPECT_EQ(ERR_NULL, gavra_resolve_filename(nullptr, buf, sizeof(buf)));
    EXPECT_EQ(ERR_NULL, gavra_resolve_filename_s(nullptr, s));
}

TEST_F(AppServicesTest, InitDataCopies) {
    aid.slot = 7;
    snprintf(aid.result_name, sizeof(aid.result_name), "%s", "result_x");
    // A pointer member tells a deep copy from a memberwise one, which would leave the same address
    // in both records.
    aid.project_preferences = strdup("<project_preferences>p</project_preferences>");
    APP_INIT_DATA copy;
    EXPECT_EQ(0, gavra_get_init_data(copy));
    EXPECT_EQ(7, copy.slot);
    EXPECT_STREQ("result_x", copy.result_name);
    ASSERT_NE(nullptr, copy.project_preferences);
    EXPECT_NE(aid.project_preferences, copy.project_preferences) << "a copy owns its own text";

    APP_INIT_DATA other;
    EXPECT_EQ(0, gavra_get_init_data_p(&other));
    EXPECT_STREQ("result_x", other.result_name);
    // The pointer form can be given no target at all, which the reference form cannot.
    EXPECT_EQ(ERR_NULL, gavra_get_init_data_p(nullptr));
    EXPECT_EQ(0, gavra_is_standalone());
}

}  // namespace
