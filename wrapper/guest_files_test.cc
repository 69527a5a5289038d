// SPDX-License-Identifier: Apache-2.0
// Tests of the guest-file helpers in a temporary slot: the files the guest writes,
// what reaches the client runtime (trickle_up.xml, upload requests, address notices)
// and what reaches the controller (throttles, floppy payload), and a hostile guest.
#include "wrapper/guest_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "runtime/runtime_state.h"
#include "sim/testsupport/slot_dir_test.h"
#include "wrapper/driver_fakes_test.h"
#include "wrapper/shared_dir_file.h"
#include "wrapper/upload_staging.h"

namespace {

// Runs the guest-file helpers against real files in a temporary slot: a test plants files under
// "shared", calls a helper with the fake VM and environment, then looks at the outputs, the
// captured log, the files left behind or the runtime's globals. The names and upload entries in
// vm_ last from call to call, so repeated calls stand for passes of the driver's loop. Requests
// pass through env_ to the runtime, which leaves trickle_up.xml or a gavra_ufr_ file in the slot;
// a test plays the client by taking those away or by adding an upload status.
class GuestFilesTest : public SlotDirTest {
  protected:
    // The base class has to run first, because "shared" is made by a relative path inside the slot
    // it prepares. A fatal failure here keeps GoogleTest from running the test body, so no test
    // works on a slot without the shared directory.
    void SetUp() override {
        SlotDirTest::SetUp();
        ASSERT_EQ(0, mkdir("shared", 0771));
        // The runtime's settings and address buffers are process-wide and outlive a test. They are
        // put back here, or an announcement made by one test would still be seen by the next.
        gavra_runtime::standalone = false;
        gavra_runtime::send_web_graphics_url = false;
        gavra_runtime::send_remote_desktop_addr = false;
        gavra_runtime::web_graphics_url[0] = '\0';
        gavra_runtime::remote_desktop_addr[0] = '\0';
        // The status list is shared under this lock, which is held to the end of SetUp. The list
        // is emptied because several tests use the name result.dat: an answer left over from one
        // would be taken as the client's answer in another.
        std::lock_guard<std::mutex> guard(gavra_runtime::upload_file_status_lock);
        gavra_runtime::upload_file_status.clear();
    }

    void write_shared(const std::string& name, const std::string& text) {
        write_slot_file("shared/" + name, text);
    }
    bool shared_exists(const std::string& name) { return slot_file_exists("shared/" + name); }
    // The trickle the runtime holds for the client, taken away ("" when none).
    std::string take_trickle() {
        // Reading and then removing the file is how a test plays the client accepting a message.
        // While trickle_up.xml stands, the runtime answers the next trickle with ERR_IN_PROGRESS,
        // so a test that expects several messages has to call this between them. With no file
        // there, unlink fails without effect and the text is empty.
        std::string text = read_slot_file("trickle_up.xml");
        unlink("trickle_up.xml");
        return text;
    }
    // Makes `name` the job's one intermediate upload and checks the uploads once,
    // their log in `log`.
    VBOX_INTERMEDIATE_UPLOAD& check_only_upload(const std::string& name, std::string& log) {
        // Replacing the whole vector gives the entry a fresh state, with no retry wait or logged
        // failure from an earlier call. It also ends the life of the previous entry: a reference
        // returned by an earlier call must not be used after this line.
        vm_.intermediate_upload_files.assign(1, VBOX_INTERMEDIATE_UPLOAD());
        VBOX_INTERMEDIATE_UPLOAD& upload = vm_.intermediate_upload_files[0];
        upload.file = name;
        // The capture covers just the one check, so the log holds no lines from the setup.
        // GoogleTest allows one stderr capture at a time, so a caller must not have its own open.
        testing::internal::CaptureStderr();
        check_intermediate_uploads(vm_, env_);
        log = testing::internal::GetCapturedStderr();
        return upload;
    }
    // Plays the client's answer to an upload request. A status of 0 lets the next check finish the
    // entry; another value leaves it reported and still being asked about.
    void report_upload(const std::string& name, int status) {
        std::lock_guard<std::mutex> guard(gavra_runtime::upload_file_status_lock);
        gavra_runtime::upload_file_status.push_back(UPLOAD_FILE_STATUS{name, status});
    }

    FAKE_VM vm_;
    FAKE_ENV env_;   // its requests to the client go to the runtime
};

TEST_F(GuestFilesTest, ProgressIsTheLastNumberNearTheEndClampedToOne) {
    const std::string long_tail(40, 'x');
    const struct {
        const char* why;
        bool write;
        std::string text;
        double expected;
    } cases[] = {
        {"last of two lines", true, "0.25\n0.5\n", 0.5},
        {"above one", true, "1.7\n", 1},
        {"below zero", true, "-0.2\n", 0},
        {"a word", true, "done\n", 0},
        {"no line feed", true, "0.1\n0.75", 0.75},
        {"number before the last 32 bytes", true, "0.6\n" + long_tail + "\n", 0},
        {"not a number is no number", true, "0.4\nnan\n", 0.4},
        {"empty file", true, "", 0},
        {"missing file leaves the value", false, "", 0.3},
    };
    vm_.fraction_done_filename = "progress";
    for (const auto& c : cases) {
        // The row with the missing file comes right after the empty one. Without this removal it
        // would find that empty file and get 0 instead of the untouched 0.3.
        unlink("shared/progress");
        if (c.write) write_shared("progress", c.text);
        // No row that writes a file expects 0.3, so a result of 0.3 can only mean that the value
        // was left alone.
        double fraction_done = 0.3;
        read_fraction_done(fraction_done, vm_);
        EXPECT_DOUBLE_EQ(c.expected, fraction_done) << c.why;
        // Progress is read again and again while the guest runs, so reading must leave the file in
        // place.
        EXPECT_TRUE(!c.write || shared_exists("progress")) << c.why;
    }
}

TEST_F(GuestFilesTest, CompletionFileGivesZeroOrOneNoticeAndMessage) {
    const std::string digits(1500, '1');
    const struct {
        const char* why;
        std::string text;
        unsigned long exit_code;
        bool is_notice;
        std::string message;
    } cases[] = {
        {"failure with notice", "3\n1\nJob failed\n", 1, true, "Job failed\n"},
        {"success without notice", "0\n0\n", 0, false, ""},
        {"message of several lines", "0\n1\nfirst\nsecond", 0, true, "first\nsecond"},
        {"empty file keeps the notice flag", "", 0, true, ""},
        {"beyond int is not zero", "4294967296\n0\n", 1, false, ""},
        {"a word reads as zero", "done\n0\n", 0, false, ""},
        // A line longer than 1023 characters is read in pieces, each a line.
        {"long first line", digits + "\n", 1, true, ""},
    };
    // A job without a completion file leaves the name empty, and that has to read as "not
    // finished". Otherwise such a job would seem complete from its first pass.
    EXPECT_FALSE(completion_file_exists(vm_)) << "no file name in the job";
    vm_.completion_trigger_file = "done";
    EXPECT_FALSE(completion_file_exists(vm_)) << "not written yet";
    for (const auto& c : cases) {
        write_shared("done", c.text);
        EXPECT_TRUE(completion_file_exists(vm_)) << c.why;
        // The starting values show what the reader resets. No row expects 99 or "old", so both
        // must be overwritten even for an empty file, while the flag starts as true because the
        // empty-file row expects it to be kept.
        unsigned long exit_code = 99;
        bool is_notice = true;
        std::string message = "old";
        read_completion_file_info(exit_code, is_notice, message, vm_);
        EXPECT_EQ(c.exit_code, exit_code) << c.why;
        EXPECT_EQ(c.is_notice, is_notice) << c.why;
        EXPECT_EQ(c.message, message) << c.why;
        // The reader does not delete the completion file, so a later look still finds the VM's
        // work reported as done.
        EXPECT_TRUE(shared_exists("done")) << c.why;
    }
}

TEST_F(GuestFilesTest, CompletionMessageIsBounded) {
    vm_.completion_trigger_file = "done";
    write_shared("done", "1\n0\n" + std::string(200000, 'm'));
    unsigned long exit_code = 0;
    bool is_notice = false;
    std::string message;
    read_completion_file_info(exit_code, is_notice, message, vm_);
    EXPECT_EQ(1u, exit_code);
    EXPECT_FALSE(message.empty());
    EXPECT_LE(message.size(), 65536u);
}

// Unlike the completion status, the delay is passed on as the number itself: 7200 stays 7200. The
// empty file gives 0 rather than the starting -1, and its notice flag keeps the false it started
// with.
TEST_F(GuestFilesTest, TemporaryExitFileGivesDelayAndIsDeleted) {
    const struct {
        const char* why;
        std::string text;
        int delay;
        bool is_notice;
        std::string message;
    } cases[] = {
        {"delay, no notice, message", "7200\n0\nbusy\n", 7200, false, "busy\n"},
        {"with notice", "600\n1\nback later\n", 600, true, "back later\n"},
        {"empty file", "", 0, false, ""},
    };
    vm_.temporary_exit_trigger_file = "later";
    for (const auto& c : cases) {
        // Holds for the second and third rows only because the row before ended with the deletion.
        // A trigger that survived would make the driver see the same request again.
        EXPECT_FALSE(temporary_exit_file_exists(vm_)) << c.why;
        write_shared("later", c.text);
        EXPECT_TRUE(temporary_exit_file_exists(vm_)) << c.why;
        int delay = -1;
        bool is_notice = false;
        std::string message = "old";
        read_temporary_exit_file_info(delay, is_notice, message, vm_);
        EXPECT_EQ(c.delay, delay) << c.why;
        EXPECT_EQ(c.is_notice, is_notice) << c.why;
        EXPECT_EQ(c.message, message) << c.why;
        // Reading and deleting are separate steps for this file: the reader leaves it in place,
        // and the caller removes it once the values are taken.
        delete_temporary_exit_trigger_file(vm_);
        EXPECT_FALSE(shared_exists("later")) << c.why;
    }
}

// A CPU value of 0 means no limit and becomes 100, 0.5 is raised to 1, and 62.9 is cut to 62. For
// the network the smaller limit that is not 0 wins: 204800 down and 102400 up give 102400 / 1024 =
// 100. Fractions are cut, so 1536 bytes become 1 KB, and 500 bytes, which would be cut to 0, are
// held at 1.
TEST_F(GuestFilesTest, ThrottlesFromThePreferences) {
    const struct {
        double cpu;
        double down;
        double up;
        std::vector<std::string> calls;
    } cases[] = {
        // No limit is applied as such (0): it lifts one set before.
        {0, 0, 0, {"set_cpu_usage(100)", "set_network_usage(0)"}},
        {0.5, 0, 0, {"set_cpu_usage(1)", "set_network_usage(0)"}},
        {62.9, 0, 0, {"set_cpu_usage(62)", "set_network_usage(0)"}},
        {100, 204800, 102400, {"set_cpu_usage(100)", "set_network_usage(100)"}},
        {100, 0, 102400, {"set_cpu_usage(100)", "set_network_usage(100)"}},
        {100, 102400, 409600, {"set_cpu_usage(100)", "set_network_usage(100)"}},
        {100, 409600, 0, {"set_cpu_usage(100)", "set_network_usage(400)"}},
        {100, 1536, 0, {"set_cpu_usage(100)", "set_network_usage(1)"}},
        // Under 1 KB/s the limit must not turn into "no limit" (0).
        {100, 500, 0, {"set_cpu_usage(100)", "set_network_usage(1)"}},
    };
    for (const auto& c : cases) {
        APP_INIT_DATA aid;
        aid.global_preferences.cpu_usage_limit = c.cpu;
        aid.global_preferences.max_bytes_sec_down = c.down;
        aid.global_preferences.max_bytes_sec_up = c.up;
        // The fake VM gathers its calls in a list, so each row needs a new one; a shared one would
        // still hold the calls of the rows before.
        FAKE_VM vm;
        set_throttles(aid, vm);
        // Comparing the whole list checks the order of the two calls as well, and that no further
        // call is made.
        EXPECT_EQ(c.calls, vm.calls) << c.cpu << " " << c.down << " " << c.up;
    }
}

// The init data goes out byte for byte, and a missing file still leads to a write, with empty
// text. In the key=value form the credits are printed with 17 significant digits, enough to get
// the same double back: 0.1 shows as 0.10000000000000001, while 1234.5 is exact and stays short.
TEST_F(GuestFilesTest, FloppyPayloadInBothFormats) {
    APP_INIT_DATA aid;
    // The name and the authenticator are fixed-size character arrays, so they are filled with a
    // bounded, NUL-terminated copy.
    snprintf(aid.user_name, sizeof(aid.user_name), "%s", "Ada");
    snprintf(aid.authenticator, sizeof(aid.authenticator), "%s", "key123");
    aid.userid = 42;
    aid.hostid = -7;
    aid.user_total_credit = 0.1;
    aid.host_total_credit = 1234.5;
    const std::string init_data = "<app_init_data>\n<userid>42</userid>\n</app_init_data>\n";
    const struct {
        const char* why;
        bool floppyio;
        bool rilk;
        bool init_data_present;
        bool written;
        std::string payload;
    } cases[] = {
        {"floppy off", false, false, true, false, ""},
        {"init data file", true, false, true, true, init_data},
        {"init data file missing", true, false, false, true, ""},
        {"key=value lines", true, true, false, true,
         "GAVRA_USERNAME=Ada\nGAVRA_AUTHENTICATOR=key123\nGAVRA_USERID=42\nGAVRA_HOSTID=-7\n"
         "GAVRA_USER_TOTAL_CREDIT=0.10000000000000001\nGAVRA_HOST_TOTAL_CREDIT=1234.5\n"},
    };
    for (const auto& c : cases) {
        // Each row decides for itself whether the file exists. The key=value row runs without it,
        // which shows that its payload comes from aid alone.
        unlink("init_data.xml");
        if (c.init_data_present) write_slot_file("init_data.xml", init_data);
        FAKE_VM vm;
        vm.enable_floppyio = c.floppyio;
        vm.enable_rilk_dataformat = c.rilk;
        set_floppy_image(aid, vm);
        // The number of calls is checked besides the text, because an empty floppy_text could mean
        // either that nothing was written or that an empty payload was. The "floppy off" row needs
        // the first, the "missing" row the second.
        EXPECT_EQ(c.written ? 1 : 0, vm.count("write_floppy")) << c.why;
        EXPECT_EQ(c.payload, vm.floppy_text) << c.why;
    }
}

// A port of 0 means that nothing is forwarded, so nothing is announced. The graphics_app file
// holds back only the web address: the helper looks at its existence, so an empty file is enough,
// and the remote desktop is announced regardless.
TEST_F(GuestFilesTest, PortAnnouncements) {
    const struct {
        const char* why;
        int pf_host_port;
        bool graphics_app;
        int remote_desktop_port;
        const char* url;    // null: none announced
        const char* addr;
    } cases[] = {
        {"both", 8080, false, 5901, "http://localhost:8080", "localhost:5901"},
        {"no ports", 0, false, 0, nullptr, nullptr},
        {"graphics_app in the slot", 8080, true, 5901, nullptr, "localhost:5901"},
    };
    for (const auto& c : cases) {
        unlink("graphics_app");
        if (c.graphics_app) write_slot_file("graphics_app", "");
        // The helpers set these flags through the runtime and do not clear them. A flag left on by
        // the first row would make the "no ports" row look like an announcement.
        gavra_runtime::send_web_graphics_url = false;
        gavra_runtime::send_remote_desktop_addr = false;
        vm_.pf_host_port = c.pf_host_port;
        vm_.remote_desktop_port = c.remote_desktop_port;
        report_web_graphics_url(vm_, env_);
        report_remote_desktop_info(vm_, env_);
        EXPECT_EQ(c.url != nullptr, gavra_runtime::send_web_graphics_url.load()) << c.why;
        // The address is compared only when one is expected. In the other rows the runtime's
        // buffer may still hold the text of an earlier row, so its content says nothing.
        if (c.url) {
            EXPECT_STREQ(c.url, gavra_runtime::web_graphics_url) << c.why;
        }
        EXPECT_EQ(c.addr != nullptr, gavra_runtime::send_remote_desktop_addr.load()) << c.why;
        if (c.addr) {
            EXPECT_STREQ(c.addr, gavra_runtime::remote_desktop_addr) << c.why;
        }
    }
}

// Follows trickle files through the plain path: absent, sent, sent again under the same name,
// empty and too large. The runtime puts a variety line with the file's name before the text, so
// the expected messages begin with it.
TEST_F(GuestFilesTest, TrickleFilesAreSentAndDeleted) {
    vm_.trickle_trigger_files = {"result_trickle", "result_trickle", "other_trickle"};
    check_trickle_triggers(vm_, env_);
    EXPECT_EQ("", take_trickle()) << "nothing written yet";

    write_shared("result_trickle", "<r>1</r>");
    testing::internal::CaptureStderr();
    check_trickle_triggers(vm_, env_);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ("<variety>result_trickle</variety>\n<r>1</r>", take_trickle());
    EXPECT_FALSE(shared_exists("result_trickle"));
    // Listed twice: the second look finds the file already gone.
    size_t first = log.find("Reporting a trickle. (result_trickle)");
    ASSERT_NE(std::string::npos, first) << log;
    EXPECT_EQ(std::string::npos, log.find("Reporting a trickle.", first + 1)) << log;

    // The same name works a second time because a successful send erases its retry state and
    // take_trickle() has emptied the runtime's place for a message. The job's duplicate entry
    // again finds the file gone and does nothing.
    write_shared("result_trickle", "<r>2</r>");
    check_trickle_triggers(vm_, env_);
    EXPECT_EQ("<variety>result_trickle</variety>\n<r>2</r>", take_trickle());

    // An empty file is a message too: the name alone is sent, and the file is deleted like the
    // others.
    write_shared("other_trickle", "");
    check_trickle_triggers(vm_, env_);
    EXPECT_EQ("<variety>other_trickle</variety>\n", take_trickle());
    EXPECT_FALSE(shared_exists("other_trickle"));

    // Too big to be a trickle: not sent, deleted all the same.
    write_shared("other_trickle", std::string(65537, 't'));
    // 65537 bytes is one more than the limit, so the read is reported as cut short. Sending the
    // first part would pass on a broken message, and keeping the file would hold up the ones after
    // it in the list, as it can never be sent.
    check_trickle_triggers(vm_, env_);
    EXPECT_EQ("", take_trickle());
    EXPECT_FALSE(shared_exists("other_trickle"));
}

TEST_F(GuestFilesTest, IntermediateUploadIsRequestedOnceAndFollowed) {
    // Both entries are made before references to them are taken; a later change of the vector's
    // size could leave the references dangling.
    vm_.intermediate_upload_files.resize(2);
    VBOX_INTERMEDIATE_UPLOAD& result = vm_.intermediate_upload_files[0];
    VBOX_INTERMEDIATE_UPLOAD& refused = vm_.intermediate_upload_files[1];
    result.file = "result.dat";
    refused.file = "refused.dat";
    // The runtime cannot create the request file where a directory stands.
    ASSERT_EQ(0, mkdir("gavra_ufr_refused.dat", 0700));

    check_intermediate_uploads(vm_, env_);
    EXPECT_FALSE(result.reported || result.ignore) << "no file yet";
    EXPECT_FALSE(slot_file_exists("gavra_ufr_result.dat"));

    write_shared("result.dat", "data");
    write_shared("refused.dat", "data");
    // Both files are looked at in the same check. A failing upload does not stop the others, in
    // contrast to the trickles, where order matters and a waiting one ends the pass.
    check_intermediate_uploads(vm_, env_);
    EXPECT_TRUE(result.reported);
    EXPECT_FALSE(result.ignore);
    EXPECT_TRUE(slot_file_exists("gavra_ufr_result.dat"));
    EXPECT_FALSE(refused.ignore || refused.reported) << "a failed request is tried again later";

    // Removing the request file makes a second request visible: if the next check asked again, the
    // file would be back.
    unlink("gavra_ufr_result.dat");
    check_intermediate_uploads(vm_, env_);
    EXPECT_FALSE(result.ignore) << "no answer from the client yet";
    EXPECT_FALSE(slot_file_exists("gavra_ufr_result.dat")) << "requested once";

    // The client's answer is only looked at while the file is there.
    report_upload("result.dat", 0);
    unlink("shared/result.dat");
    check_intermediate_uploads(vm_, env_);
    EXPECT_FALSE(result.ignore);
    write_shared("result.dat", "data");
    // With the file back, the stored answer of 0 is read and the entry is finished. From then on
    // ignore makes the checks skip it before they look at the shared directory.
    check_intermediate_uploads(vm_, env_);
    EXPECT_TRUE(result.ignore);
    EXPECT_FALSE(slot_file_exists("gavra_ufr_result.dat"));
}

// What a client finds under an upload's logical name: the slot's file of that name,
// or the file its <soft_link> names, read as a client would (links followed).
std::string client_reads(const std::string& name) {
    // The runtime turns the logical name into the physical one by way of a link file, if there is
    // one. The stream then opens that path and follows symbolic links. A file that can't be opened
    // gives an empty string, so a missing copy shows up as a mismatch.
    std::string physical;
    gavra_resolve_filename_s(name.c_str(), physical);
    std::ifstream in(physical, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool is_regular_file_itself(const std::string& path) {
    struct stat st;
    // lstat looks at the name itself. With stat, a symbolic link to a regular file would pass as
    // one, which is just what the callers need to tell apart.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST_F(GuestFilesTest, UploadSwappedForALinkAfterTheCheckSendsTheCheckedFile) {
    const std::string secret = "host secret\n";
    write_slot_file("host_secret", secret);
    vm_.intermediate_upload_files.resize(1);
    VBOX_INTERMEDIATE_UPLOAD& upload = vm_.intermediate_upload_files[0];
    upload.file = "result.dat";
    // The text differs from the one in host_secret, so what the client reads later tells which of
    // the two files was staged.
    write_shared("result.dat", "checked result\n");
    check_intermediate_uploads(vm_, env_);
    ASSERT_TRUE(upload.reported);
    ASSERT_TRUE(slot_file_exists("gavra_ufr_result.dat"));

    // Right after the check the guest puts a link to a host file in its place.
    ASSERT_EQ(0, unlink("shared/result.dat"));
    ASSERT_EQ(0, symlink("../host_secret", "shared/result.dat"));
    EXPECT_EQ("checked result\n", client_reads("result.dat"));
    // The slot's logical name holds a small link file, and the guest's bytes lie in a directory
    // outside "shared". What the guest does to its own name afterwards can't change what the
    // client reads.
    EXPECT_EQ("<soft_link>intermediate_uploads/result.dat</soft_link>\n", read_slot_file("result.dat"));
    EXPECT_TRUE(is_regular_file_itself("intermediate_uploads/result.dat"));
    // The temporary name used while copying must be gone once the staging has succeeded.
    EXPECT_FALSE(slot_file_exists("intermediate_uploads/result.dat.tmp"));

    // A new start reports the file again: the link is not staged, the copy stays.
    upload = VBOX_INTERMEDIATE_UPLOAD();
    upload.file = "result.dat";
    unlink("gavra_ufr_result.dat");
    // The entry is as new, but a symbolic link counts as absent, so the check passes over it
    // before any staging. That leaves the earlier copy and its link file as they were.
    check_intermediate_uploads(vm_, env_);
    EXPECT_FALSE(upload.reported);
    EXPECT_FALSE(slot_file_exists("gavra_ufr_result.dat"));
    EXPECT_EQ("checked result\n", client_reads("result.dat"));
    EXPECT_EQ(secret, read_slot_file("host_secret"));
}

// Where the copy goes depends on what stands at the logical name in the slot: nothing, a link file
// or a symbolic link. An existing link is kept and the copy is written to its target, so the "old"
// text in project/ has to be replaced.
TEST_F(GuestFilesTest, UploadGoesWhereTheSlotSaysTheClientLooks) {
    ASSERT_EQ(0, mkdir("project", 0771));
    write_slot_file("project/linked.dat", "old\n");
    write_slot_file("project/target.dat", "old\n");
    write_slot_file("host_secret", "host secret\n");
    const struct {
        const char* why;
        const char* name;
        // The setup is a function returning void because ASSERT_EQ needs that. A failed assertion
        // inside it leaves only the lambda; the test itself goes on and the checks below report
        // the result.
        std::function<void()> slot_setup;
        const char* written;        // where the copy must be
        const char* slot_file_kind; // what stays at the logical name: "link file", "symlink"
    } cases[] = {
        {"nothing in the slot: a copy of velmara's own and a link file to it", "plain.dat", [] {},
         "intermediate_uploads/plain.dat", "link file"},
        {"the client's link file", "linked.dat",
         [this] { write_slot_file("linked.dat", "<soft_link>project/linked.dat</soft_link>\n"); },
         "project/linked.dat", "link file"},
        {"the client's symbolic link", "target.dat",
         [] { ASSERT_EQ(0, symlink("project/target.dat", "target.dat")); }, "project/target.dat",
         "symlink"},
        // Bytes that read as a link file never stand at the logical name, so a later
        // start (or the client) cannot be led to the host file they name.
        {"guest bytes that look like a link file", "sly.dat", [] {}, "intermediate_uploads/sly.dat",
         "link file"},
    };
    for (const auto& c : cases) {
        c.slot_setup();
        // The content of sly.dat is itself a valid link text naming host_secret. Reading it
        // through the client's path must return that text and not the secret, which works because
        // the name is resolved one step, to the copy.
        const std::string content = std::string(c.name) == "sly.dat"
                                        ? "<soft_link>host_secret</soft_link>\n"
                                        : std::string("from the guest: ") + c.name + "\n";
        write_shared(c.name, content);
        // The second round stands for a restart of the driver. It meets the link left by the first
        // and has to follow it to the same place, with the same content, rather than treat it as a
        // foreign file.
        for (int start = 0; start < 2; start++) {
            std::string failure;
            EXPECT_EQ(0, stage_intermediate_upload(c.name, failure)) << c.why << ": " << failure;
            EXPECT_EQ(content, read_slot_file(c.written)) << c.why;
            EXPECT_EQ(content, client_reads(c.name)) << c.why;
        }
        struct stat st;
        ASSERT_EQ(0, lstat(c.name, &st)) << c.why;
        // A link file is an ordinary file with link text in it, so only the symbolic-link row may
        // show S_ISLNK. This proves that staging wrote through the client's symbolic link and did
        // not replace it.
        EXPECT_EQ(std::string(c.slot_file_kind) == "symlink", S_ISLNK(st.st_mode)) << c.why;
    }
    EXPECT_EQ("host secret\n", read_slot_file("host_secret"));
}

// Each row makes the staging step fail for another reason. As staging comes before the request, no
// gavra_ufr_ file may appear, or the client would be asked to send something that is not there.
TEST_F(GuestFilesTest, UploadThatCannotBeStagedIsNotRequested) {
    const struct {
        const char* why;
        const char* name;
        std::function<void()> setup;
        const char* logged;
    } cases[] = {
        {"over the size bound (a sparse file: nothing is read)", "huge.dat",
         [this] {
             write_shared("huge.dat", "");
             // The size is set to one byte over the bound, the smallest that must be refused.
             ASSERT_EQ(0, truncate("shared/huge.dat", static_cast<off_t>(UPLOAD_MAX_BYTES) + 1));
         },
         "ERROR: shared/huge.dat is larger than 1024 MB, the most an intermediate upload may hold"},
        {"the client's link leads nowhere", "nowhere.dat",
         [this] {
             write_shared("nowhere.dat", "data");
             ASSERT_EQ(0, symlink("project_gone/x", "nowhere.dat"));
         },
         "ERROR: Cannot copy shared/nowhere.dat to nowhere.dat for the upload"},
        {"the copy cannot be written", "blocked.dat",
         [this] {
             write_shared("blocked.dat", "data");
             write_slot_file("blocked.dat", "<soft_link>no_such_dir/blocked.dat</soft_link>\n");
         },
         "ERROR: Cannot copy shared/blocked.dat to no_such_dir/blocked.dat for the upload"},
    };
    for (const auto& c : cases) {
        c.setup();
        std::string log;
        // Every row gets a new entry, so its first check tries at once instead of sitting out the
        // wait set by the row before.
        VBOX_INTERMEDIATE_UPLOAD& upload = check_only_upload(c.name, log);
        EXPECT_NE(std::string::npos, log.find(c.logged)) << c.why << "\n" << log;
        // Each of these may pass (the guest rewrites the file, the folder appears):
        // the upload is tried again later, not given up for the run.
        EXPECT_FALSE(upload.ignore) << c.why;
        EXPECT_FALSE(upload.reported) << c.why;
        // A failure that may pass sets the wait to UPLOAD_RETRY_CHECKS. A lasting one would set
        // ignore and leave no wait.
        EXPECT_GT(upload.checks_until_retry, 0) << c.why;
        EXPECT_FALSE(slot_file_exists(std::string("gavra_ufr_") + c.name)) << c.why;
    }
    // The size is refused without leaving a copy or a temporary file, so an oversized guest file
    // takes up no room in the slot.
    EXPECT_FALSE(slot_file_exists("intermediate_uploads/huge.dat"));
    EXPECT_FALSE(slot_file_exists("intermediate_uploads/huge.dat.tmp"));
}

// The guest swaps the file for a link to a host file and back as fast as it can
// while velmara stages it again and again: whatever the timing, what is staged is
// the guest's own file or nothing.
TEST_F(GuestFilesTest, UploadRacingASwapToALinkNeverStagesTheLinkedFile) {
    write_slot_file("host_secret", "host secret\n");
    write_shared("real", "guest data\n");
    ASSERT_EQ(0, symlink("../host_secret", "shared/link"));
    // Both values are used by the two threads at once, hence atomic: stop ends the guest's loop,
    // and swaps tells the test that the guest is really running.
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread guest([&] {
        // link() and rename() so that the name always exists, as one or the other.
        for (int i = 0; !stop; i++) {
            // Whether the name could be made does not matter: the rename goes on.
            const int made = i % 2 == 0 ? link("shared/real", "shared/swap.tmp")
                                        : symlink("../host_secret", "shared/swap.tmp");
            (void)made;
            // rename replaces the name in one step, so the reader sees the old entry or the new
            // one and no gap. The kinds alternate for a reason: POSIX rename does nothing when
            // both names are hard links to the same file, which would leave swap.tmp in the way.
            rename("shared/swap.tmp", "shared/result.dat");
            ++swaps;
        }
    });
    // On a loaded machine the guest's thread may not run for a while: the race
    // only begins once it has swapped, and goes on until the guest's own file has
    // been staged at least once (bounded, so that a fault cannot hang the test).
    for (int i = 0; swaps < 2 && i < 10000; i++) usleep(1000);
    int staged = 0, refused = 0;
    // Thousands of attempts may log refusals. The capture keeps them out of the test's output, and
    // its text is dropped after the loop.
    testing::internal::CaptureStderr();
    // At least 2000 attempts are made. If none has staged the file by then, the loop goes on until
    // one does, up to 200000.
    for (int i = 0; i < 2000 || (staged == 0 && i < 200000); i++) {
        std::string failure;
        if (stage_intermediate_upload("result.dat", failure) == 0) {
            ++staged;
            // The copy is read after each success, not just at the end, because a later good copy
            // would hide a wrong one.
            ASSERT_EQ("guest data\n", read_slot_file("intermediate_uploads/result.dat"));
        } else {
            // A refusal is a valid outcome here: the name was a link at that moment. Only the
            // content of a successful copy is judged.
            ++refused;
        }
    }
    // The guest's thread uses this function's locals by reference, so it has to be stopped and
    // joined before they go out of scope.
    stop = true;
    guest.join();
    testing::internal::GetCapturedStderr();
    // The last good copy remains even if the final attempts were refused. This check also fails
    // when no attempt succeeded, as there would be nothing to read.
    EXPECT_EQ("guest data\n", client_reads("result.dat"));
    EXPECT_EQ("host secret\n", read_slot_file("host_secret"));
    // The two counts depend on timing and differ from run to run, so they are recorded with the
    // test's result and not compared.
    RecordProperty("staged", staged);
    RecordProperty("refused", refused);
}

TEST_F(GuestFilesTest, UploadReportedAsFailedIsAskedAgain) {
    vm_.intermediate_upload_files.resize(1);
    VBOX_INTERMEDIATE_UPLOAD& upload = vm_.intermediate_upload_files[0];
    upload.file = "result.dat";
    write_shared("result.dat", "data");
    check_intermediate_uploads(vm_, env_);
    report_upload("result.dat", ERR_UPLOAD_PERMANENT);
    // A status other than 0 is no end: the entry stays reported without being ignored, so each
    // check asks for the status again. A later success from the client would still be noticed.
    for (int i = 0; i < 3; i++) check_intermediate_uploads(vm_, env_);
    EXPECT_TRUE(upload.reported);
    EXPECT_FALSE(upload.ignore);
}

// The period counts from the last message sent, not from fixed marks. With a period of 100, the
// message at 100 makes 199.5 too early by half a second; the one at 230.25 was due since 200 and
// moves the next to 330.25.
TEST_F(GuestFilesTest, PeriodicTrickleEveryPeriodOfElapsedTime) {
    const struct {
        double elapsed;
        const char* sent;   // null: no trickle
    } steps[] = {
        {50, nullptr},
        {100, "<variety>cpu_time</variety>\n<cpu_time>100.000000</cpu_time>"},
        {150, nullptr},
        {199.5, nullptr},
        {230.25, "<variety>cpu_time</variety>\n<cpu_time>230.250000</cpu_time>"},
    };
    DRIVER_STATE state;
    state.trickle_period = 100;
    for (const auto& s : steps) {
        state.elapsed_time = s.elapsed;
        check_trickle_period(state, env_);
        // Taking the message at every step also clears the way for the next one. A message left in
        // place would make the following send wait.
        EXPECT_EQ(s.sent ? s.sent : "", take_trickle()) << s.elapsed;
    }
    // A run that starts over with a larger elapsed time sends at once.
    state.last_trickle_report_time = 0;
    state.elapsed_time = 5000;
    // 5000 seconds hold fifty periods, but one message is sent: missed periods are not made up
    // for, and the report time jumps to the current elapsed time.
    check_trickle_period(state, env_);
    EXPECT_EQ("<variety>cpu_time</variety>\n<cpu_time>5000.000000</cpu_time>", take_trickle());
}

// Counts the places where piece begins. The search moves on by one character, so overlapping
// matches count too: "aa" is found twice in "aaa".
size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// Two trickles in one pass: the second waits until the client has taken the first,
// and both arrive, in the job's order; the periodic trickle waits its turn too.
TEST_F(GuestFilesTest, TricklesWaitUntilTheClientHasTakenTheOneBefore) {
    vm_.trickle_trigger_files = {"first_trickle", "second_trickle"};
    write_shared("first_trickle", "<n>1</n>");
    write_shared("second_trickle", "<n>2</n>");
    check_trickle_triggers(vm_, env_);
    EXPECT_FALSE(shared_exists("first_trickle"));
    EXPECT_TRUE(shared_exists("second_trickle")) << "kept until it can be handed on";
    // The client has not taken the first yet: passes go by, nothing is replaced.
    for (int pass = 0; pass < 3; pass++) check_trickle_triggers(vm_, env_);
    DRIVER_STATE state;
    state.trickle_period = 100;
    state.elapsed_time = 500;
    check_trickle_period(state, env_);
    // The report time moves only after a successful send. Had it moved to 500 here, the event
    // would be lost and the next one due at 600.
    EXPECT_EQ(0, state.last_trickle_report_time) << "the periodic trickle waits too";
    EXPECT_EQ("<variety>first_trickle</variety>\n<n>1</n>", take_trickle());
    // A message that merely waited for the client gets no retry pause, unlike one that failed, so
    // it goes out on the first pass after the client has made room.
    check_trickle_triggers(vm_, env_);
    EXPECT_EQ("<variety>second_trickle</variety>\n<n>2</n>", take_trickle());
    EXPECT_FALSE(shared_exists("second_trickle"));
    state.elapsed_time = 501;
    check_trickle_period(state, env_);
    // The event put off at 500 is sent with the time of the pass that succeeds, 501, because its
    // text is built anew at each try.
    EXPECT_EQ("<variety>cpu_time</variety>\n<cpu_time>501.000000</cpu_time>", take_trickle());
    EXPECT_EQ(501, state.last_trickle_report_time);

    // A later file of the list never overtakes an earlier one that waits.
    write_shared("first_trickle", "<n>3</n>");
    // Any file of this name counts as a message the client has not taken. It is planted before the
    // pass, so the first trickle has to wait while the second is ready as well.
    write_slot_file("trickle_up.xml", "not yet taken");
    write_shared("second_trickle", "<n>4</n>");
    check_trickle_triggers(vm_, env_);
    EXPECT_EQ("not yet taken", take_trickle());
    // One pass sends the first trickle and then meets its own message when it comes to the second,
    // which therefore needs another pass.
    check_trickle_triggers(vm_, env_);
    EXPECT_EQ("<variety>first_trickle</variety>\n<n>3</n>", take_trickle());
    check_trickle_triggers(vm_, env_);
    EXPECT_EQ("<variety>second_trickle</variety>\n<n>4</n>", take_trickle());
}

// The message cannot be written (a full disk; here a folder where the runtime's
// temporary file goes): the guest's file stays until its message is handed on, the
// failure is logged once with its cause, and the message goes out once it can.
TEST_F(GuestFilesTest, TrickleThatCannotBeWrittenIsKeptAndSentLater) {
    vm_.trickle_trigger_files = {"kept_trickle"};
    write_shared("kept_trickle", "<n>1</n>");
    ASSERT_EQ(0, mkdir("trickle_up.xml.tmp", 0755));
    testing::internal::CaptureStderr();
    // A failed try is followed by ten passes of waiting, so the tries fall on passes 0, 11, 22 and
    // 33. All four fail with the same cause, which is logged once.
    for (int pass = 0; pass < 35; pass++) check_trickle_triggers(vm_, env_);
    ASSERT_EQ(0, rmdir("trickle_up.xml.tmp"));
    EXPECT_TRUE(shared_exists("kept_trickle"));
    // After the try on pass 33, nine passes of the wait are left, so the tenth of these sends the
    // message. Eleven passes would cover even a full wait of ten and the try after it.
    for (int pass = 0; pass < 11; pass++) check_trickle_triggers(vm_, env_);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, count_of(log, "ERROR: Cannot hand the trickle shared/kept_trickle to the client: fopen() failed (Is a directory); "
                                "the file is kept and tried again every 10 seconds."))
        << log;
    // This line appears because an earlier failure was logged for the file. It tells a reader of
    // the log that the error above it is settled.
    EXPECT_EQ(1u, count_of(log, "The trickle kept_trickle was handed to the client after all.")) << log;
    EXPECT_EQ("<variety>kept_trickle</variety>\n<n>1</n>", take_trickle());
    EXPECT_FALSE(shared_exists("kept_trickle"));
}

// A request that could not be made (a full disk; here a folder where the request
// file goes) is tried again after a pause, logged once, and made once it can be.
TEST_F(GuestFilesTest, UploadThatFailsIsTriedAgainLaterAndLoggedOnce) {
    vm_.intermediate_upload_files.resize(1);
    VBOX_INTERMEDIATE_UPLOAD& upload = vm_.intermediate_upload_files[0];
    upload.file = "later.dat";
    write_shared("later.dat", "data");
    ASSERT_EQ(0, mkdir("gavra_ufr_later.dat", 0700));
    testing::internal::CaptureStderr();
    // Six checks of waiting follow each failure, so the tries fall on checks 0, 7 and 14. The
    // staging succeeds every time and only the request fails; the cause stays the same and is
    // logged once.
    for (int check = 0; check < 20; check++) check_intermediate_uploads(vm_, env_);
    EXPECT_FALSE(upload.reported || upload.ignore);
    ASSERT_EQ(0, rmdir("gavra_ufr_later.dat"));
    // One check of the wait is left from the try on check 14, so the second of these makes the
    // request. Seven would be enough after a full wait of six; the remaining ones merely ask for
    // the status and must not request again.
    for (int check = 0; check < 7; check++) check_intermediate_uploads(vm_, env_);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(upload.reported);
    EXPECT_TRUE(slot_file_exists("gavra_ufr_later.dat"));
    EXPECT_EQ(1u, count_of(log, "gavra_upload_file() failed: fopen() failed (Is a directory)")) << log;
    EXPECT_EQ(1u, count_of(log, "The upload of later.dat is tried again in about a minute.")) << log;
    EXPECT_EQ(1u, count_of(log, "The intermediate file later.dat was handed to the client after all.")) << log;
}

// An upload whose slot name leads to a file of the task (the project's job, here)
// is refused: the guest's bytes never reach that file.
TEST_F(GuestFilesTest, UploadNeverWritesAFileOfTheTask) {
    ASSERT_EQ(0, mkdir("project", 0771));
    const std::string project_job = "<vbox_job><memory_size_mb>512</memory_size_mb></vbox_job>\n";
    write_slot_file("project/vbox_job.xml", project_job);
    write_slot_file("vbox_job.xml", "<soft_link>project/vbox_job.xml</soft_link>\n");
    // The second row uses a harmless name whose link leads to the same project file, so comparing
    // names alone would miss it. The refusal has to look at where the link ends.
    write_slot_file("result.dat", "<soft_link>project/vbox_job.xml</soft_link>\n");
    const struct {
        const char* name;
        const char* logged;
    } cases[] = {
        {"vbox_job.xml", "ERROR: Refusing to upload vbox_job.xml: it is the name of the job file in the slot."},
        {"result.dat", "ERROR: Refusing to upload result.dat: its link leads to project/vbox_job.xml, the "
                       "slot's file vbox_job.xml; the project should give the upload a file of its own."},
    };
    for (const auto& c : cases) {
        // The guest's version differs from project_job, so a write to the project's file would
        // show in the comparison below.
        write_shared(c.name, "<vbox_job><memory_size_mb>4096</memory_size_mb><enable_network/></vbox_job>\n");
        std::string log;
        VBOX_INTERMEDIATE_UPLOAD& upload = check_only_upload(c.name, log);
        EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
        // The name or link won't change by waiting, so this counts as a lasting failure: the entry
        // is given up at once, without a retry.
        EXPECT_TRUE(upload.ignore) << c.name << ": refused for good";
        EXPECT_FALSE(upload.reported) << c.name;
        EXPECT_EQ(project_job, read_slot_file("project/vbox_job.xml")) << c.name;
        EXPECT_FALSE(slot_file_exists(std::string("gavra_ufr_") + c.name)) << c.name;
    }
}

// What a hostile guest can plant in the shared directory under the job's names.
enum PLANTED { LINK_TO_HOST_FILE, DANGLING_LINK, DIRECTORY, FIFO };

TEST_F(GuestFilesTest, NothingButRegularFilesIsReadOrDeleted) {
    const struct {
        const char* why;
        PLANTED kind;
    } cases[] = {
        {"link to a host file", LINK_TO_HOST_FILE},
        {"dangling link", DANGLING_LINK},
        {"directory", DIRECTORY},
        {"FIFO", FIFO},
    };
    // The text is made so that any reader that followed the link would give itself away: progress
    // 0.9, exit code 1, a notice, and a message with the secret in it.
    const std::string secret = "1\n1\n0.9\nhost secret\n";
    write_slot_file("host_secret", secret);

    for (const auto& c : cases) {
        // Names differ from case to case: each name is logged once per process.
        const std::string n = std::to_string(c.kind);
        const std::vector<std::string> names = {"progress" + n, "done" + n, "later" + n,
                                                "trickle" + n, "upload" + n};
        vm_.fraction_done_filename = names[0];
        vm_.completion_trigger_file = names[1];
        vm_.temporary_exit_trigger_file = names[2];
        vm_.trickle_trigger_files = {names[3]};
        vm_.intermediate_upload_files.assign(1, VBOX_INTERMEDIATE_UPLOAD());
        vm_.intermediate_upload_files[0].file = names[4];
        // The same kind of object is planted under all five names, so every helper meets it in one
        // round.
        for (const std::string& name : names) {
            std::string path = "shared/" + name;
            switch (c.kind) {
                case LINK_TO_HOST_FILE: ASSERT_EQ(0, symlink("../host_secret", path.c_str())); break;
                case DANGLING_LINK: ASSERT_EQ(0, symlink("../host_gone", path.c_str())); break;
                case DIRECTORY: ASSERT_EQ(0, mkdir(path.c_str(), 0700)); break;
                case FIFO: ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); break;
            }
        }
        testing::internal::CaptureStderr();
        // The second pass shows that the first one deleted nothing and that the warnings are not
        // repeated.
        for (int pass = 0; pass < 2; pass++) {
            double fraction_done = 0.25;
            read_fraction_done(fraction_done, vm_);
            EXPECT_EQ(0.25, fraction_done) << c.why;
            EXPECT_FALSE(completion_file_exists(vm_)) << c.why;
            // The exit code starts at 5 to show that it is set to 0 even when the file can't be
            // read. The notice flag is not touched in that case and keeps its false.
            unsigned long exit_code = 5;
            bool is_notice = false;
            std::string message;
            read_completion_file_info(exit_code, is_notice, message, vm_);
            EXPECT_EQ(0u, exit_code) << c.why;
            EXPECT_FALSE(is_notice) << c.why;
            EXPECT_EQ("", message) << c.why;
            EXPECT_FALSE(temporary_exit_file_exists(vm_)) << c.why;
            // The deletion is called without asking first whether the file exists, so it has to
            // leave the planted object alone by itself.
            delete_temporary_exit_trigger_file(vm_);
            check_trickle_triggers(vm_, env_);
            check_intermediate_uploads(vm_, env_);
        }
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ("", take_trickle()) << c.why;
        EXPECT_FALSE(slot_file_exists("gavra_ufr_" + names[4])) << c.why;
        EXPECT_FALSE(vm_.intermediate_upload_files[0].reported) << c.why;
        EXPECT_EQ(secret, read_slot_file("host_secret")) << c.why;
        for (const std::string& name : names) {
            struct stat st;
            // lstat finds the planted entry itself; stat would report a dangling link as missing
            // although it is still there.
            EXPECT_EQ(0, lstat(("shared/" + name).c_str(), &st)) << c.why << " " << name;
            std::string line = "WARNING: Ignoring shared/" + name + ": not a regular file.";
            size_t at = log.find(line);
            EXPECT_NE(std::string::npos, at) << c.why << " " << name << "\n" << log;
            EXPECT_EQ(std::string::npos, log.find(line, at + 1)) << "logged once: " << c.why;
        }
        // remove_all clears the planted links, directories and FIFOs without following the links,
        // so host_secret survives for the next round.
        std::filesystem::remove_all("shared");
        ASSERT_EQ(0, mkdir("shared", 0771));
    }
}

// Opening a FIFO for reading normally blocks until someone writes to it, so a reader that did not
// refuse it would hang this test. The rows for "plain" show the limit: 10 bytes of 10 is not cut
// short, while 4 give "0123" from the start or "6789" from the end.
TEST_F(GuestFilesTest, ReadingNeverFollowsALinkOrOpensAFifoForLong) {
    write_slot_file("host_secret", "secret");
    ASSERT_EQ(0, symlink("../host_secret", "shared/link"));
    ASSERT_EQ(0, mkfifo("shared/fifo", 0600));
    write_shared("plain", "0123456789");
    const struct {
        const char* name;
        size_t max_bytes;
        bool tail;
        int result;
        const char* text;
        bool cut_short;
    } cases[] = {
        {"link", 100, false, ERR_NOT_FOUND, "", false},
        {"fifo", 100, false, ERR_NOT_FOUND, "", false},
        {"missing", 100, false, ERR_NOT_FOUND, "", false},
        {"plain", 100, false, 0, "0123456789", false},
        {"plain", 10, false, 0, "0123456789", false},
        {"plain", 4, false, 0, "0123", true},
        {"plain", 4, true, 0, "6789", true},
    };
    for (const auto& c : cases) {
        std::string text = "old";
        // The flag starts as the opposite of what the row expects, and the text as "old". Both
        // must therefore be set by the call, also when it returns ERR_NOT_FOUND.
        bool cut_short = !c.cut_short;
        EXPECT_EQ(c.result, read_shared_file(c.name, text, c.max_bytes, c.tail, &cut_short))
            << c.name;
        EXPECT_EQ(c.text, text) << c.name << " " << c.max_bytes;
        EXPECT_EQ(c.cut_short, cut_short) << c.name << " " << c.max_bytes;
    }
    // Deleting through a link's name reports no error, but it must not reach the file that the
    // link leads to.
    EXPECT_EQ(0, delete_shared_file("link"));
    EXPECT_TRUE(slot_file_exists("host_secret"));
}

// The log line "VM Completion Message: %s." adds its own full stop.
TEST(GuestMessageTest, TheMessageEndsWithoutItsOwnFullStopOrLineFeeds) {
    // Line feeds and carriage returns at the end go first, then one full stop. In the last row
    // "second.\r\n" becomes "second", while the stop and the line feed inside the text stay.
    // "wait..." keeps all three stops, since more than one is taken as an ellipsis, and a lone "."
    // leaves nothing.
    const struct {
        const char* message;
        const char* shown;
    } cases[] = {
        {"The demo job is done.", "The demo job is done"}, {"done.\n", "done"},
        {"done", "done"}, {"wait...", "wait..."}, {".", ""}, {"\n\n", ""}, {"", ""},
        {"two lines.\nsecond.\r\n", "two lines.\nsecond"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.shown, message_for_log(c.message)) << c.message;
}

}  // namespace
