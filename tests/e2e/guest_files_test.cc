// SPDX-License-Identifier: Apache-2.0
// What the guest and the wrapper exchange end to end: trickles, an intermediate
// upload, progress, the periodic trickle, the floppy payload, a timed job's end with
// its output file, and the announcements of the web application and remote desktop.
#include "tests/e2e/e2e_task_test.h"

#include <cstdlib>

class GuestFilesTest : public E2ETaskTest {};

TEST_F(GuestFilesTest, TricklesUploadAndProgress) {
    job("<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n"
        "<fraction_done_filename>progress.txt</fraction_done_filename>\n"
        "<trickle_trigger_file>result.xml</trickle_trigger_file>\n"
        "<intermediate_upload_file>partial.dat</intermediate_upload_file>\n"
        "<completion_trigger_file>done.txt</completion_trigger_file>");
    guest();
    // Trigger files are looked at every tenth pass and an upload's result at the
    // next such pass, so the guest works past the twentieth.
    env("GUEST_STEPS", "25");
    env("GUEST_PROGRESS_FILE", "progress.txt");
    env("GUEST_TRICKLE_AT", "1");
    env("GUEST_TRICKLE_FILE", "result.xml");
    env("GUEST_TRICKLE_TEXT", "<result>42</result>\n");
    env("GUEST_UPLOAD_AT", "1");
    env("GUEST_UPLOAD_FILE", "partial.dat");
    env("GUEST_COMPLETION_FILE", "done.txt");
    env("GUEST_COMPLETION_TEXT", "0\n0\n");
    run(task("", {"--trickle", "4"}));

    ASSERT_TRUE(report_.finished) << explain();
    EXPECT_EQ(0, report_.final_status);

    // The guest's trickle, sent under its file's name and then deleted.
    int guest_trickles = 0, periodic = 0;
    for (const TRICKLE_MESSAGE& t : report_.trickles) {
        if (t.variety == "result.xml") {
            ++guest_trickles;
            EXPECT_EQ("<result>42</result>\n", t.text);
        } else if (t.variety == "cpu_time") {
            ++periodic;
            EXPECT_EQ(0u, t.text.rfind("<cpu_time>", 0)) << t.text;
        } else {
            ADD_FAILURE() << "unexpected trickle " << t.variety;
        }
    }
    EXPECT_EQ(1, guest_trickles) << explain();
    EXPECT_LE(2, periodic) << "one every 4 seconds of elapsed time" << explain();
    EXPECT_LE(0, log_line("Reporting a trickle. (result.xml)"));
    EXPECT_LE(0, log_line("Feature: Enabling trickle-ups (Interval: 4.000000)"));
    EXPECT_LE(0, log_line("Status Report: Trickle-Up Event."));
    EXPECT_FALSE(task_file_exists("shared/result.xml"));

    // The upload: requested once, answered, and seen as done by the wrapper.
    EXPECT_EQ(std::vector<std::string>{"partial.dat"}, report_.upload_requests);
    // The client reads velmara's copy, through the link file under the upload's name.
    EXPECT_NE(nullptr, report_.find("upload", "request partial.dat (intermediate_uploads/partial.dat)"))
        << explain();
    ASSERT_EQ(1u, report_.uploads.size());
    EXPECT_EQ("uploaded by the guest at step 1", report_.uploads[0].content);
    int requested = log_line("Reporting an intermediate file. (partial.dat)");
    EXPECT_LE(0, requested) << explain();
    EXPECT_LT(requested, log_line("Intermediate file uploaded. (partial.dat)", requested)) << explain();

    // Progress from the guest's file: never backwards, near the end at the end.
    double last = 0;
    for (const STATUS_REPORT& s : report_.statuses) {
        EXPECT_GE(s.fraction_done + 1e-9, last);
        last = s.fraction_done;
    }
    EXPECT_GE(last, 0.9) << explain();
}

TEST_F(GuestFilesTest, TimedJobEndsWithOutputFileAndFloppyPayload) {
    job("<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n"
        "<enable_floppyio/>\n<enable_rilk_dataformat/>\n<job_duration>4</job_duration>");
    guest();
    env("GUEST_STEPS", "1000");
    env("GUEST_FLOPPY_GREP", "GAVRA_");
    run(task());

    ASSERT_TRUE(report_.finished) << explain();
    EXPECT_EQ(0, report_.final_status);
    EXPECT_EQ("Work Unit completed!\n", task_file("output"));
    ASSERT_FALSE(report_.statuses.empty());
    EXPECT_EQ(1.0, report_.statuses.back().fraction_done);
    EXPECT_LE(0, log_line("Deregistering VM.")) << explain();
    EXPECT_EQ("", vboxmanage({"list", "vms"}));

    // The key=value payload reached the guest through the floppy image.
    std::string seen = task_file("shared/floppy_seen.txt");
    for (const char* line : {"GAVRA_USERNAME=sim_user", "GAVRA_AUTHENTICATOR=sim_authenticator",
                             "GAVRA_USERID=1", "GAVRA_HOSTID=1", "GAVRA_USER_TOTAL_CREDIT=0",
                             "GAVRA_HOST_TOTAL_CREDIT=0"}) {
        EXPECT_NE(std::string::npos, seen.find(line)) << line << " in\n" << seen << explain();
    }
}

TEST_F(GuestFilesTest, WebApplicationAndRemoteDesktopAnnouncedAgainAfterRestart) {
    job("<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n"
        "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n<enable_remotedesktop/>");
    guest();
    env("GUEST_STEPS", "1000");
    CLIENT_SIM_CONFIG config = task("after-message <remote_desktop_addr> +0.5 quit\n"
                                    "run 2\n"
                                    "after-message <remote_desktop_addr> +0.5 quit\n");
    config.max_starts = 2;
    run(config);

    ASSERT_EQ(2u, report_.runs.size()) << explain();
    ASSERT_EQ(2u, report_.web_graphics_urls.size()) << explain();
    ASSERT_EQ(2u, report_.remote_desktop_addrs.size()) << explain();
    const std::string& url = report_.web_graphics_urls[0];
    const std::string& addr = report_.remote_desktop_addrs[0];
    ASSERT_EQ(0u, url.rfind("http://localhost:", 0)) << url;
    ASSERT_EQ(0u, addr.rfind("localhost:", 0)) << addr;
    int web_port = atoi(url.c_str() + strlen("http://localhost:"));
    int desktop_port = atoi(addr.c_str() + strlen("localhost:"));
    EXPECT_LT(0, web_port);
    EXPECT_LT(0, desktop_port);
    EXPECT_EQ(url, report_.web_graphics_urls[1]) << "the ports come back from the record";
    EXPECT_EQ(addr, report_.remote_desktop_addrs[1]);

    EXPECT_LE(0, log_line("Detected: Web Application Enabled (" + url + ")")) << explain();
    EXPECT_LE(0, log_line("Detected: Remote Desktop Enabled (" + addr + ")"));
    EXPECT_NE(std::string::npos, task_file("vbox_webapi.xml").find(std::to_string(web_port)));
    EXPECT_NE(std::string::npos,
              task_file("vbox_remote_desktop.xml").find(std::to_string(desktop_port)));
    EXPECT_FALSE(recorded("127.0.0.1," + std::to_string(web_port) + ",,80").empty()) << "forwarded to guest port 80";
    EXPECT_FALSE(recorded("--vrdeport " + std::to_string(desktop_port)).empty());
}
