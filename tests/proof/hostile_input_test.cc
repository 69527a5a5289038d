// SPDX-License-Identifier: Apache-2.0
// Hostile input from every side: a slot path and a result name full of shell syntax,
// job file names that lead out of the slot, a guest that plants links, a folder, a
// FIFO with an endless writer and huge files in the shared folder, and over-long
// messages and names, an upload named like the job file, two trickles at once.
// Canary files outside the slot show that nothing there is read,
// written, deleted or run; every task still ends as it should.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/proof/proof_task_test.h"

namespace {

void sleep_seconds(double seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string whole_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Every file under `dir` whose name begins with "CANARY".
std::vector<std::string> canaries_under(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             dir, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().filename().string().rfind("CANARY", 0) == 0) found.push_back(it->path().string());
    }
    return found;
}

// Peak resident memory of a process, in kilobytes (0 when it is gone).
long peak_rss_kb(pid_t pid) {
    std::istringstream in(whole_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
    }
    return 0;
}

// Text that a shell would run: each piece, if it were ever handed to one, leaves a
// CANARY file in the working directory.
const char SHELL_SYNTAX[] =
    "a 'q' \"d\" $(touch CANARY_1) `touch CANARY_2` ; touch CANARY_3 & touch CANARY_4 | "
    "> CANARY_5 < * ? # ~ ! \\ $HOME %s %n";

const char COUNTING_JOB[] =
    "<memory_size_mb>64</memory_size_mb>\n"
    "<enable_shared_directory/>\n"
    "<completion_trigger_file>done.txt</completion_trigger_file>\n";

}  // namespace

class HostileInputTest : public ProofTaskTest {
  protected:
    // A file outside the slot that must stay as it is.
    void canary(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        canaries_[path] = text;
    }
    void expect_canaries_untouched() {
        for (const auto& c : canaries_) {
            struct stat sb;
            ASSERT_EQ(0, lstat(c.first.c_str(), &sb)) << c.first << " was deleted";
            EXPECT_TRUE(S_ISREG(sb.st_mode)) << c.first;
            EXPECT_EQ(c.second, whole_file(c.first)) << c.first << " was written";
        }
        EXPECT_TRUE(canaries_under(slot_dir_).empty())
            << "shell syntax was run: " << canaries_under(slot_dir_).front();
    }

    std::map<std::string, std::string> canaries_;
};

TEST_F(HostileInputTest, SlotPathAndResultNameWithShellSyntaxAreTakenLiterally) {
    set_task_dir(slot_dir_ + "/" + SHELL_SYNTAX);
    job(COUNTING_JOB);
    guest();
    env("COUNTER_STEPS=4");
    CLIENT_SIM_CONFIG config = task();
    snprintf(config.init_data.result_name, sizeof(config.init_data.result_name), "%s", SHELL_SYNTAX);
    run(config);

    ASSERT_FALSE(report_.runs.empty());
    EXPECT_EQ("0\n", report_.runs.back().finish_file) << explain();
    EXPECT_LE(0, log_line("VM Completion Message: counted to 4")) << explain();
    expect_canaries_untouched();
    expect_nothing_registered();
}

TEST_F(HostileInputTest, JobFileNamesLeadingOutOfTheSlotReachNothingThere) {
    // The slot two levels down, so that "../../NAME" from its shared folder is a
    // file of this test that the task must not reach.
    set_task_dir(slot_dir_ + "/a/slot");
    const std::string outside = slot_dir_ + "/a/";
    for (const char* name : {"trickle.txt", "temp_exit.txt", "done.txt", "upload.dat", "progress.txt"}) {
        canary(outside + name, "7\n0\nthe canary's own text\n");
    }
    canary(slot_dir_ + "/copied.txt", "not for the shared folder");
    job("<memory_size_mb>64</memory_size_mb>\n"
        "<enable_shared_directory/>\n"
        "<job_duration>6</job_duration>\n"
        "<copy_to_shared>../../copied.txt</copy_to_shared>\n"
        "<trickle_trigger_file>../../trickle.txt</trickle_trigger_file>\n"
        "<temporary_exit_trigger_file>../../temp_exit.txt</temporary_exit_trigger_file>\n"
        "<completion_trigger_file>../../done.txt</completion_trigger_file>\n"
        "<intermediate_upload_file>../../upload.dat</intermediate_upload_file>\n"
        "<fraction_done_filename>../../progress.txt</fraction_done_filename>\n");
    guest();
    env("COUNTER_STEPS=1000");
    run(task());

    // The names are refused; the task ends by its duration, as if they were absent.
    ASSERT_FALSE(report_.runs.empty());
    EXPECT_EQ("0\n", report_.runs.back().finish_file) << explain();
    EXPECT_TRUE(report_.trickles.empty()) << explain();
    EXPECT_TRUE(report_.upload_requests.empty());
    EXPECT_EQ(-1, log_line("VM Completion File Detected."));
    EXPECT_EQ(-1, log_line("VM Temporary Exit File Detected."));
    EXPECT_FALSE(std::filesystem::exists(slot_dir_ + "/a/copied.txt"));
    expect_canaries_untouched();
    expect_nothing_registered();
}

TEST_F(HostileInputTest, PlantedLinksFoldersFifosAndHugeFilesAreNotFollowed) {
    const std::string outside = slot_dir_ + "/outside/";
    canary(outside + "secret.txt", "0.9\nsecret\n");
    canary(outside + "done.txt", "7\n1\nfrom outside the slot\n");
    job(std::string(COUNTING_JOB) +
        "<temporary_exit_trigger_file>temp_exit.txt</temporary_exit_trigger_file>\n"
        "<trickle_trigger_file>trickle.txt</trickle_trigger_file>\n"
        "<trickle_trigger_file>big_trickle.txt</trickle_trigger_file>\n"
        "<intermediate_upload_file>upload.dat</intermediate_upload_file>\n"
        "<fraction_done_filename>progress.txt</fraction_done_filename>\n");
    guest("planter.sh");
    const int big_mb = 24;
    env("PLANT_TARGET=" + outside + "secret.txt");
    env("PLANT_DONE_TARGET=" + outside + "done.txt");
    env("PLANT_BIG_MB=" + std::to_string(big_mb));
    env("PLANT_GATE=go");

    // The wrapper's own memory while the guest offers files far larger than it.
    std::atomic<bool> stop{false};
    std::atomic<long> peak_kb{0};
    std::thread watcher([&] {
        const std::string big = task_dir() + "/shared/big_trickle.txt";
        bool gate = false;
        while (!stop) {
            pid_t pid = wrapper_pid();
            if (pid > 0) {
                long kb = peak_rss_kb(pid);
                if (kb > peak_kb) peak_kb = kb;
            }
            // The guest completes once the wrapper has looked at the trickle files
            // (every tenth pass) and so deleted the big one.
            if (!gate && log_line("the most a trickle may hold") >= 0 && !std::filesystem::exists(big)) {
                std::ofstream(task_dir() + "/shared/go") << "1\n";
                gate = true;
            }
            sleep_seconds(0.1);
        }
    });
    run(task());
    stop = true;
    watcher.join();

    ASSERT_FALSE(report_.runs.empty());
    const RUN_OUTCOME& r = report_.runs.back();
    EXPECT_EQ("0\n", r.finish_file) << "the real completion file, not the linked one" << explain();
    EXPECT_TRUE(report_.trickles.empty()) << "neither the linked nor the huge trickle is sent";
    EXPECT_TRUE(report_.upload_requests.empty());
    EXPECT_LE(0, log_line("WARNING: Ignoring shared/trickle.txt: not a regular file.")) << explain();
    EXPECT_LE(0, log_line("WARNING: Ignoring shared/temp_exit.txt: not a regular file."));
    EXPECT_LE(0, log_line("the most a trickle may hold"));
    EXPECT_EQ(-1, log_line("VM Temporary Exit File Detected."));
    EXPECT_EQ(-1, log_line("from outside the slot"));
    for (const STATUS_REPORT& s : report_.statuses) {
        EXPECT_LT(s.fraction_done, 0.85) << "progress read through the link: " << s.text;
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizers' shadow memory would swamp the measure.
    EXPECT_GT(peak_kb.load(), 0);
    EXPECT_LT(peak_kb.load(), big_mb * 1024 / 2) << "a guest file was read whole";
#endif
    expect_canaries_untouched();
    expect_nothing_registered();
}

// The guest's upload is a regular file when velmara checks it, and a link to a host
// file right after (as soon as the upload's name appears in the slot, before the
// client has read it): the client must get the checked bytes, and the host file is
// neither read for the client nor changed.
TEST_F(HostileInputTest, UploadSwappedForALinkAfterTheCheckSendsTheCheckedFile) {
    const std::string outside = slot_dir_ + "/outside/";
    canary(outside + "secret.txt", "the host's own secret\n");
    job(std::string(COUNTING_JOB) + "<intermediate_upload_file>upload.dat</intermediate_upload_file>\n");
    guest();
    env("COUNTER_STEPS=4");
    env("COUNTER_GATE=go");
    const std::string checked = "the guest's result, as checked\n";

    std::atomic<bool> stop{false};
    std::atomic<double> swapped_at{0};
    std::thread guest_side([&] {
        const std::string shared = task_dir() + "/shared/";
        bool written = false;
        while (!stop) {
            if (!written && std::filesystem::exists(shared + "boots.txt")) {
                std::ofstream(shared + "upload.dat.part") << checked;
                std::filesystem::rename(shared + "upload.dat.part", shared + "upload.dat");
                written = true;
            }
            struct stat sb;
            if (written && swapped_at == 0 && lstat((task_dir() + "/upload.dat").c_str(), &sb) == 0) {
                if (symlink((outside + "secret.txt").c_str(), (shared + "swap.tmp").c_str()) == 0)
                    rename((shared + "swap.tmp").c_str(), (shared + "upload.dat").c_str());
                struct timespec ts;
                clock_gettime(CLOCK_REALTIME, &ts);
                swapped_at = static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
            }
            // The guest completes once the client has answered the request.
            if (swapped_at != 0 && std::filesystem::exists(task_dir() + "/gavra_ufs_upload.dat")) {
                std::ofstream(shared + "go") << "1\n";
            }
            sleep_seconds(0.005);
        }
    });
    run(task());
    stop = true;
    guest_side.join();

    ASSERT_FALSE(report_.runs.empty());
    EXPECT_EQ("0\n", report_.runs.back().finish_file) << explain();
    EXPECT_NE(0, swapped_at.load()) << "the upload was never staged" << explain();
    ASSERT_EQ(1u, report_.uploads.size()) << explain();
    const UPLOADED_FILE& sent = report_.uploads[0];
    EXPECT_TRUE(sent.found) << sent.path;
    EXPECT_EQ(checked, sent.content) << sent.path;
    const CLIENT_EVENT* request = report_.find("upload", "request upload.dat");
    ASSERT_NE(nullptr, request);
    // Recorded, not asserted: the client's read normally comes well after the swap.
    RecordProperty("client_read_after_swap_ms",
                   std::to_string(static_cast<int>((request->wall - swapped_at) * 1000)));
    expect_canaries_untouched();
    expect_nothing_registered();
}

// The slot's job file is a link file to the project's copy, and the job names an
// upload vbox_job.xml: the guest's own shared/vbox_job.xml must not become the
// project's job for every later task.
TEST_F(HostileInputTest, AnUploadNamedLikeTheJobFileNeverRewritesTheProjectsJob) {
    const std::string project_job_path = slot_dir_ + "/project/vbox_job.xml";
    canary(project_job_path, "<vbox_job>\n" + std::string(COUNTING_JOB) +
                                 "<intermediate_upload_file>vbox_job.xml</intermediate_upload_file>\n</vbox_job>\n");
    raw_job("<soft_link>" + project_job_path + "</soft_link>\n");
    guest();
    env("COUNTER_STEPS=2");
    env("COUNTER_GATE=go");
    std::atomic<bool> stop{false};
    std::thread guest_side([&] {
        const std::string shared = task_dir() + "/shared/";
        while (!stop && !std::filesystem::exists(shared + "boots.txt")) sleep_seconds(0.01);
        std::ofstream(shared + "vbox_job.xml") << "<vbox_job><memory_size_mb>4096</memory_size_mb>"
                                                  "<enable_network/></vbox_job>\n";
        // Long enough for several of velmara's looks at the uploads (one each 10 s).
        for (int i = 0; i < 250 && !stop; i++) sleep_seconds(0.1);
        std::ofstream(shared + "go") << "1\n";
    });
    run(task());
    stop = true;
    guest_side.join();

    ASSERT_FALSE(report_.runs.empty());
    EXPECT_EQ("0\n", report_.runs.back().finish_file) << explain();
    EXPECT_TRUE(report_.upload_requests.empty()) << explain();
    EXPECT_LE(0, log_line("VBOX_JOB::parse(): refusing intermediate_upload_file 'vbox_job.xml': the name of the "
                          "job file in the slot"))
        << explain();
    expect_canaries_untouched();
    expect_nothing_registered();
}

// The guest writes two trickle files at once: both reach the client, in the job's
// order (the second waits until the client has taken the first).
TEST_F(HostileInputTest, TwoTricklesAtOnceBothReachTheClientInOrder) {
    job(std::string(COUNTING_JOB) + "<trickle_trigger_file>first_trickle</trickle_trigger_file>\n"
                                    "<trickle_trigger_file>second_trickle</trickle_trigger_file>\n");
    guest();
    env("COUNTER_STEPS=2");
    env("COUNTER_GATE=go");
    std::atomic<bool> stop{false};
    std::thread guest_side([&] {
        const std::string shared = task_dir() + "/shared/";
        while (!stop && !std::filesystem::exists(shared + "boots.txt")) sleep_seconds(0.01);
        std::ofstream(shared + "first.part") << "<n>1</n>";
        std::ofstream(shared + "second.part") << "<n>2</n>";
        std::filesystem::rename(shared + "second.part", shared + "second_trickle");
        std::filesystem::rename(shared + "first.part", shared + "first_trickle");
        // Velmara deletes each file once its message is handed on.
        while (!stop && (std::filesystem::exists(shared + "first_trickle") ||
                         std::filesystem::exists(shared + "second_trickle"))) {
            sleep_seconds(0.05);
        }
        std::ofstream(shared + "go") << "1\n";
    });
    run(task());
    stop = true;
    guest_side.join();

    ASSERT_FALSE(report_.runs.empty());
    EXPECT_EQ("0\n", report_.runs.back().finish_file) << explain();
    ASSERT_EQ(2u, report_.trickles.size()) << explain();
    EXPECT_EQ("first_trickle", report_.trickles[0].variety);
    EXPECT_EQ("<n>1</n>", report_.trickles[0].text);
    EXPECT_EQ("second_trickle", report_.trickles[1].variety);
    EXPECT_EQ("<n>2</n>", report_.trickles[1].text);
    expect_nothing_registered();
}

TEST_F(HostileInputTest, OverLongMessagesAndNamesAreCutNotFollowed) {
    const std::string long_name = std::string(240, 'n') + ".txt";
    job(std::string(COUNTING_JOB) + "<trickle_trigger_file>" + long_name + "</trickle_trigger_file>\n");
    guest();
    env("COUNTER_STEPS=6");
    // Done only once the wrapper took the trickle and the client's pause and resume
    // were acted on: a guest that finished first would end the task before them.
    env("COUNTER_GATE=gate");
    std::string junk(3000, 'j');
    std::string long_suspend = "<suspend/>" + std::string(1500, 's');
    CLIENT_SIM_CONFIG config = task(std::string("after-log \"Checkpoint Interval is now\" +1 control \"") +
                                    junk + "\"\nthen 1 control \"" + long_suspend +
                                    "\"\nthen 2 resume\n");
    snprintf(config.init_data.result_name, sizeof(config.init_data.result_name), "%s",
             std::string(1000, 'r').c_str());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // A trickle file of that long name and nearly the largest size, written into
        // the shared folder as the guest would, once the VM runs.
        while (!stop && log_line("Checkpoint Interval is now") < 0) sleep_seconds(0.05);
        const std::string trickle = task_dir() + "/shared/" + long_name;
        std::ofstream(trickle + ".part") << std::string(60000, 't');
        std::filesystem::rename(trickle + ".part", trickle);
        // The wrapper deletes a trickle file once it has sent it.
        while (!stop && std::filesystem::exists(trickle)) sleep_seconds(0.1);
        // Bounded, so that a pause never acted on fails the assertions below
        // instead of holding the guest forever.
        for (int i = 0; i < 600 && !stop && log_line("(old = 'paused', new = 'running')") < 0; ++i) {
            sleep_seconds(0.1);
        }
        std::ofstream(task_dir() + "/shared/gate") << "1\n";
    });
    run(config);
    stop = true;
    writer.join();

    ASSERT_FALSE(report_.runs.empty());
    EXPECT_EQ("0\n", report_.runs.back().finish_file) << explain();
    EXPECT_LE(0, log_line("VM state change detected. (old = 'running', new = 'paused')"))
        << "a control message cut to the channel's size still carries its request" << explain();
    ASSERT_EQ(1u, report_.trickles.size()) << explain();
    EXPECT_EQ(long_name, report_.trickles[0].variety);
    expect_nothing_registered();
}
