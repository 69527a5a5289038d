// SPDX-License-Identifier: Apache-2.0
// The example jobs of examples/ run as the docs promise, through velmara-try against
// the VirtualBox and client stand-ins: a job of fixed duration, a job that ends with
// its completion file and survives a quit through its checkpoint, a networked job
// with its announced ports, a trickle and an intermediate upload, and the demo's job
// from its folder with an early checkpoint. Every example passes velmara --check;
// velmara-try refuses a job with problems and sums up what a run left behind.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/testsupport/slot_dir_test.h"
#include "tests/docs/run_program.h"

namespace {

// Longer than velmara-try's own bound, which ends the task and its VMs first.
const double TRY_TIMEOUT = 90;
const double OUTER_TIMEOUT = 150;

class ExampleJobTest : public SlotDirTest {
  protected:
    // velmara-try on examples/NAME with further options; the work folder (slot,
    // VirtualBox home) is kept in this test's directory for a look afterwards.
    void try_example(const std::string& name, std::vector<std::string> options = {}) {
        options.push_back(std::string(VELMARA_SOURCE_DIR) + "/examples/" + name);
        try_job(options);
    }
    // velmara-try with these options and arguments (the job, and a guest program).
    void try_job(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {VELMARA_TRY, "--keep", slot_dir_ + "/work",
                                         "--timeout", std::to_string(static_cast<int>(TRY_TIMEOUT))};
        argv.insert(argv.end(), options.begin(), options.end());
        result_ = run_program(argv, slot_dir_ + "/try.out", OUTER_TIMEOUT);
    }

    std::string task_file(const std::string& name) const {
        std::ifstream f(slot_dir_ + "/work/slot/" + name, std::ios::binary);
        std::ostringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool output_has(const std::string& text) const {
        return result_.output.find(text) != std::string::npos;
    }
    // The fractions of the status reports of one start of velmara, in order.
    std::vector<double> fractions(int start) const {
        std::vector<double> out;
        std::istringstream in(result_.output);
        std::string line;
        const std::string tag = "[" + std::to_string(start) + "] status";
        while (std::getline(in, line)) {
            size_t at = line.find(" fraction ");
            if (line.find(tag) == std::string::npos || at == std::string::npos) continue;
            out.push_back(std::stod(line.substr(at + 10)));
        }
        return out;
    }
    // What follows `prefix` in the output, up to the end of its word.
    std::string word_after(const std::string& prefix) const {
        size_t at = result_.output.find(prefix);
        if (at == std::string::npos) return "";
        at += prefix.size();
        size_t end = result_.output.find_first_of(" \n", at);
        return result_.output.substr(at, end - at);
    }

    PROGRAM_RESULT result_;
};

TEST_F(ExampleJobTest, FixedDurationJobEndsWithStatusZeroAndTheOutputFile) {
    try_example("fixed-duration");
    ASSERT_EQ(0, result_.exit_status) << result_.output;
    EXPECT_TRUE(output_has("task finished with status 0 after 1 start")) << result_.output;
    EXPECT_EQ("Work Unit completed!\n", task_file("output"));
    // The guest read the key=value floppy payload; the secret stays out of the log.
    EXPECT_TRUE(output_has("Guest Log: fixed-duration guest: working for user sim_user on host 1"))
        << result_.output;
    EXPECT_FALSE(output_has("sim_authenticator"));
    std::vector<double> progress = fractions(1);
    ASSERT_FALSE(progress.empty()) << result_.output;
    EXPECT_GE(progress.back(), 0.9) << "progress is the share of job_duration that has passed";
}

TEST_F(ExampleJobTest, CompletionJobSurvivesAQuitThroughItsCheckpoint) {
    try_example("completion-checkpoints",
                {"--script",
                 std::string(VELMARA_SOURCE_DIR) + "/examples/completion-checkpoints/quit-and-restart.script",
                 "--env", "STEPS=16", "--env", "STEP_SECONDS=0.5"});
    ASSERT_EQ(0, result_.exit_status) << result_.output;
    EXPECT_TRUE(output_has("task finished with status 0 after 2 starts")) << result_.output;
    // The quit: a checkpoint, then the VM's state saved.
    EXPECT_TRUE(output_has("Creating new snapshot for VM.")) << result_.output;
    EXPECT_TRUE(output_has("Checkpoint completed.")) << result_.output;
    EXPECT_TRUE(output_has(" savestate")) << result_.output;
    EXPECT_TRUE(output_has("VM Completion Message: All 16 steps done.")) << result_.output;
    // The second start goes on from the guest's progress instead of starting over.
    std::vector<double> second = fractions(2);
    ASSERT_FALSE(second.empty()) << result_.output;
    // The wrapper reads the progress once a second and the guest makes two
    // half-second steps in that time: the last report may be 14 of 16 steps.
    EXPECT_GE(second.back(), 0.85) << result_.output;
    for (double f : second) {
        if (f > 0) {
            EXPECT_GE(f, 0.5) << "the first progress of the second start";
            break;
        }
    }
    EXPECT_EQ(std::string::npos, task_file("vbox_checkpoint.xml").find("<elapsed_time>0.000000<"))
        << task_file("vbox_checkpoint.xml");
}

TEST_F(ExampleJobTest, NetworkedJobAnnouncesItsPortsAndSendsItsFiles) {
    try_example("networked");
    ASSERT_EQ(0, result_.exit_status) << result_.output;
    std::string url = word_after("access              web_graphics_url ");
    std::string desktop = word_after("access              remote_desktop_addr ");
    ASSERT_EQ(0u, url.rfind("http://localhost:", 0)) << result_.output;
    ASSERT_EQ(0u, desktop.rfind("localhost:", 0)) << result_.output;
    std::string web_port = url.substr(17);
    std::string desktop_port = desktop.substr(10);
    // The ports the client was told are the ones forwarded and recorded for restarts.
    EXPECT_TRUE(output_has("--natpf1 ,tcp,127.0.0.1," + web_port + ",,8080")) << result_.output;
    EXPECT_TRUE(output_has("--vrdeport " + desktop_port + " --vrdeaddress 127.0.0.1"))
        << result_.output;
    EXPECT_NE(std::string::npos,
              task_file("vbox_webapi.xml").find("<host_port>" + web_port + "</host_port>"));
    EXPECT_NE(std::string::npos, task_file("vbox_remote_desktop.xml")
                                     .find("<host_port>" + desktop_port + "</host_port>"));
    EXPECT_TRUE(output_has(
        "trickle             variety status_trickle.xml: <networked_status><step>2</step></networked_status>"))
        << result_.output;
    EXPECT_TRUE(output_has("upload              request partial_result.dat")) << result_.output;
}

TEST_F(ExampleJobTest, DemoJobRunsFromItsFolderWithAnEarlyCheckpoint) {
    // The demo's folder holds guest_program.sh, its one script, rather than guest.sh.
    try_example("demo", {"--checkpoint-after", "3", "--env", "STEPS=8", "--env", "TRICKLE_STEP=2"});
    ASSERT_EQ(0, result_.exit_status) << result_.output;
    EXPECT_TRUE(output_has("vbox_job.xml: no problems")) << result_.output;
    EXPECT_TRUE(output_has("Feature: First checkpoint after 3 seconds of run time")) << result_.output;
    // The job's minimum interval is 10 s and the random offset up to 599 s: only
    // the early first checkpoint can come within an eight-second guest.
    EXPECT_TRUE(output_has("Checkpoint completed.")) << result_.output;
    EXPECT_FALSE(output_has("checkpoints:      0 taken")) << result_.output;
    EXPECT_TRUE(output_has("completion file:  completion.txt seen")) << result_.output;
    EXPECT_TRUE(output_has("left in shared/:  nothing the job does not name")) << result_.output;
    EXPECT_TRUE(output_has("velmara-try: [ VM ")) << "a status line" << result_.output;
    EXPECT_TRUE(output_has("velmara's last:   Task done")) << result_.output;
}

TEST_F(ExampleJobTest, EveryExamplePassesTheJobCheck) {
    for (const char* name : {"minimal", "fixed-duration", "completion-checkpoints", "networked", "demo"}) {
        SCOPED_TRACE(name);
        // Laid out as the task's slot holds it: the guest program is the disk image.
        std::string dir = slot_dir_ + "/" + name;
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        std::ifstream job(std::string(VELMARA_SOURCE_DIR) + "/examples/" + name + "/vbox_job.xml");
        std::ostringstream text;
        text << job.rdbuf();
        std::ofstream(dir + "/vbox_job.xml") << text.str();
        std::ofstream(dir + "/vm_image.vdi") << "#!/bin/sh\n";
        PROGRAM_RESULT check =
            run_program({VELMARA_EXECUTABLE, "--check", dir + "/vbox_job.xml"}, dir + ".out", 30);
        EXPECT_EQ(0, check.exit_status) << check.output;
        EXPECT_EQ(dir + "/vbox_job.xml: no problems\n", check.output);
    }
}

TEST_F(ExampleJobTest, JobWithProblemsIsNotTriedUnlessAsked) {
    std::string job = slot_dir_ + "/bad_job.xml";
    std::ofstream(job) << "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256MB</memory_size_mb>\n"
                          "<job_duration>3</job_duration>\n</vbox_job>\n";
    std::string guest = std::string(VELMARA_SOURCE_DIR) + "/examples/minimal/guest.sh";
    try_job({job, guest});
    EXPECT_EQ(4, result_.exit_status) << result_.output;
    EXPECT_TRUE(output_has("vbox_job.xml:3: memory_size_mb '256MB'")) << result_.output;
    EXPECT_TRUE(output_has("fix them, or try it anyway with --no-check")) << result_.output;
    EXPECT_TRUE(task_file("stderr.txt").empty()) << "velmara must not have run";

    // Tried anyway, the memory element is ignored as the check said and the VM
    // cannot be built with 0 MB.
    try_job({"--no-check", job, guest});
    EXPECT_EQ(1, result_.exit_status) << result_.output;
    EXPECT_TRUE(output_has("velmara ignores it and keeps 0")) << result_.output;
}

TEST_F(ExampleJobTest, SummaryNamesFilesTheJobDoesNotName) {
    // A guest that writes its completion file under another name than the job's.
    std::string guest = slot_dir_ + "/guest.sh";
    std::ofstream(guest) << "#!/bin/sh\ncd \"$VBOXSIM_SHARED\" || exit 1\nsleep 1\n"
                            "printf '0\\n0\\ndone\\n' > finished.txt\nsleep 2\n"
                            "exit 0\n";
    std::string job = slot_dir_ + "/job.xml";
    std::ofstream(job) << "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
                          "<enable_shared_directory/>\n<completion_trigger_file>done.txt</completion_trigger_file>\n"
                          "</vbox_job>\n";
    try_job({job, guest});
    EXPECT_TRUE(output_has("completion file:  done.txt not seen")) << result_.output;
    EXPECT_TRUE(output_has("left in shared/:  not named by the job: finished.txt")) << result_.output;
}

}  // namespace
