// SPDX-License-Identifier: Apache-2.0
// Tests of the start-up sequence with a fake controller and clock: the names and
// resource rules, the version rule, the checkpoint record's use, the online wait,
// the host checks and every start-failure branch with what it leaves behind.
#include "wrapper/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "sim/testsupport/slot_dir_test.h"
#include "wrapper/driver_fakes_test.h"
#include "wrapper/ending_record.h"

namespace {

// Drives run_startup against a fake controller and a fake environment inside a temporary slot
// directory, then checks what it did to the VM, the files and the log. An ending call in the fake
// environment throws FAKE_ENDING, so a test tells a sequence that returned from one that ended the
// task by whether SCENE::run gives true or false. The pure rules (names, CPU and memory sizes,
// versions, checkpoint offsets) are tested first, with no slot. The slot tests then write a job
// file and perhaps a checkpoint record, set the fakes up, run once per scene and compare the
// ordered list of controller calls. Files stay in the slot between the scenes of one test, so
// tables that need a clean start remove or rewrite them.
const char CLEANUP_REASON[] = "VM environment needed to be cleaned up.";
// A job that asks for nothing, so that in the table of host checks the fault set up by the row is
// what ends the task.
const char EMPTY_JOB[] = "<vbox_job>\n</vbox_job>\n";

// One run of the sequence: its inputs, the fakes and what it logged.
struct SCENE {
    // Inputs and fakes are public members because each test adjusts them between construction and
    // run. Setup done before fresh() is lost, since fresh() replaces the whole scene.
    COMMAND_LINE command_line;
    DRIVER_STATE state;
    FAKE_VM vm;
    FAKE_ENV env;
    std::string log;

    // Sets a result name and a slot number because the VM's description and the floppy image's
    // name are built from them: "r1" and "vm_floppy_2.img" in the expectations come from here.
    SCENE() {
        strcpy(state.init_data.result_name, "r1");
        state.init_data.slot = 2;
        // The VM comes online on the first poll after run.
        vm.on_poll = [](FAKE_VM& v) {
            // Going online depends on a recorded run call, so a poll made before the start, as
            // when an earlier VM is being removed, still sees the VM offline. Tests of the online
            // wait replace this hook or clear it.
            if (v.called("run(false)") || v.called("run(true)")) v.online = true;
        };
    }
    // Runs the sequence; false when an ending call ended it (see env.endings).
    bool run(int* result = nullptr) {
        testing::internal::CaptureStderr();
        bool returned = true;
        // Stays -1 when an ending call throws, so a caller that reads the result without checking
        // the return value does not mistake an ended task for the 0 of a running VM.
        int retval = -1;
        try {
            retval = run_startup(command_line, state, vm, env);
        } catch (const FAKE_ENDING&) {
            // An ending call does not return to the sequence, and the exception models that: no
            // step after the ending is run. Any other exception passes through and fails the test.
            returned = false;
        }
        // Placed after the catch so that the capture is closed on both paths. GoogleTest allows
        // one stderr capture at a time, and one left open would abort the next scene's run.
        log = testing::internal::GetCapturedStderr();
        if (result) *result = retval;
        return returned;
    }
    bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }
};

// Gives each test a slot with an empty job and a new scene. Tests mix write_slot_file with plain
// relative paths such as "shared" and "vbox_job.xml", so they rely on the slot being the working
// directory.
class StartupTest : public SlotDirTest {
  protected:
    void SetUp() override {
        // The base class goes first because the job file and the removal of the ending record both
        // need the slot to be in place.
        SlotDirTest::SetUp();
        write_slot_file("vbox_job.xml", "<vbox_job>\n</vbox_job>\n");
        fresh();
    }
    // A new scene in the same slot; the ending that an earlier case recorded
    // belongs to that case's task, not to the next.
    void fresh() {
        // Replaces controller, environment, state and command line together, so no call, sleep or
        // ending of an earlier case is counted again. Job file, checkpoint record and shared
        // directory are left as they are; a case that depends on their absence has to remove them.
        scene_.reset(new SCENE);
        std::filesystem::remove(ENDING_RECORD_FILENAME);
    }

    std::unique_ptr<SCENE> scene_;
};

// An empty expected name means that the medium is switched off. Standalone mode differs in three
// ways: fixed VM name and description, a floppy image without the slot number, and the plain
// vm_image.vdi even when an image number is given.
TEST(StartupRulesTest, NamesOfTheVmAndItsMedia) {
    const struct {
        const char* why;
        bool standalone;
        int vmimage;
        bool media;   // floppy, cache disk and ISO enabled
        const char *name, *description, *image, *floppy, *cache, *iso;
    } cases[] = {
        {"normal", false, 0, true, "gavra_7c92cf1eee8d99cc", "r1", "vm_image.vdi", "vm_floppy_2.img",
         "vm_cache.vdi", "vm_isocontext.iso"},
        {"numbered image", false, 3, false, "gavra_7c92cf1eee8d99cc", "r1", "vm_image_3.vdi", "", "", ""},
        {"standalone ignores --vmimage", true, 3, true, "gavra_standalone", "standalone", "vm_image.vdi",
         "vm_floppy.img", "vm_cache.vdi", "vm_isocontext.iso"},
    };
    for (const auto& c : cases) {
        FAKE_VM vm;
        APP_INIT_DATA aid;
        strcpy(aid.result_name, "r1");
        aid.slot = 2;
        // One flag per row switches all three media, so a row shows either every optional name or
        // none. The image file does not depend on the flag.
        vm.enable_floppyio = vm.enable_cache_disk = vm.enable_isocontextualization = c.media;
        set_vm_names(vm, aid, c.vmimage, c.standalone);
        EXPECT_EQ(c.name, vm.master_name) << c.why;
        EXPECT_EQ(c.description, vm.master_description) << c.why;
        EXPECT_EQ(c.image, vm.image_file) << c.why;
        EXPECT_EQ(c.floppy, vm.floppy_image_file) << c.why;
        EXPECT_EQ(c.cache, vm.cache_disk_file) << c.why;
        EXPECT_EQ(c.iso, vm.iso_image_file) << c.why;
    }
}

TEST(StartupRulesTest, CpuCountAndMemorySize) {
    const struct {
        double init_ncpus, option_ncpus;
        const char* cpu_count;
    } cpus[] = {
        {0, 0, "1"}, {0.5, 0, "1"}, {3.2, 0, "4"}, {1, 1, "1"}, {1, 2.5, "3"}, {4, 2, "2"},
        {0.5, 1.5, "2"}, {8, 0.5, "1"},   // the option wins whenever it is not 0
        // VirtualBox's most: the client's count is clamped, with a line.
        {64, 0, "64"}, {65, 0, "64"}, {1e9, 0, "64"}, {1e300, 0, "64"}, {0, 1e9, "64"},
    };
    for (const auto& c : cpus) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.cpu_count, cpu_count_text(c.init_ncpus, c.option_ncpus))
            << c.init_ncpus << " " << c.option_ncpus;
        std::string log = testing::internal::GetCapturedStderr();
        // Holds for this table because no row pairs a client count above 64 with a smaller option.
        // A row such as 100 and 2 would need its own expectation, as the option decides there.
        bool clamped = c.init_ncpus > 64 || c.option_ncpus > 64;
        EXPECT_EQ(clamped, log.find("VirtualBox gives a VM at most 64, so the VM gets 64.") !=
                               std::string::npos)
            << log;
    }
    // With an option of 1.5 the job's 512 is ignored and 1.5 is rounded up to 2. A job value of
    // 511.2 becomes 512, while 0.5 stays 0.5: rounding starts above 1, so small values and 0 reach
    // the VM as the job gave them.
    const struct {
        double job, option, expected;
    } memory[] = {
        {512, 1.5, 2}, {512, 0, 512}, {511.2, 0, 512}, {0.5, 0, 0.5}, {0, 0, 0}, {1, 0, 1},
        {0, 2048, 2048},
    };
    for (const auto& m : memory) {
        EXPECT_EQ(m.expected, memory_size_for(m.job, m.option)) << m.job << " " << m.option;
    }
}

// The rule is given the whole version line, revision included, not a bare number. 4.3.0 is refused
// while 4.3.10 is accepted, so the last part has to be told apart in full. A text that holds no
// version is not refused.
TEST(StartupRulesTest, IncompatibleVirtualBoxVersions) {
    const struct {
        const char* version;
        bool refused;
    } cases[] = {
        {"VirtualBox VBoxManage Interface (Version: 4.3.0r93012)", true},
        {"VirtualBox VBoxManage Interface (Version: 4.3.10r93012)", false},
        {"VirtualBox VBoxManage Interface (Version: 4.2.18r88780)", true},
        {"VirtualBox VBoxManage Interface (Version: 4.2.6r82870)", true},
        {"VirtualBox VBoxManage Interface (Version: 7.0.10r158379)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.refused, is_incompatible_virtualbox_version(c.version)) << c.version;
    }
}

// Start time and process id vary here while image time, slot and name stay fixed. The upper bound
// is exclusive: 599 is the largest offset, and 600 would be a full ten minutes.
TEST(StartupRulesTest, CheckpointOffsetIsWithinTenMinutes) {
    std::set<int> seen;
    CHECKPOINT_OFFSET_SEED seed;
    seed.image_mtime = 1700000000;
    for (int i = 0; i < 2000; i++) {
        seed.start_time = 1700000000 + 7919LL * i;
        seed.pid = i * 13;
        int offset = checkpoint_interval_offset_for(seed);
        ASSERT_GE(offset, 0);
        ASSERT_LT(offset, 600);
        seen.insert(offset);
    }
    // 2000 fair draws from 600 values hit about 600 * (1 - e^(-2000/600)), or 579 different ones.
    // The bound of 550 leaves room for chance, yet catches a draw that favours part of the range.
    EXPECT_GT(seen.size(), 550u) << "offsets should spread over the ten minutes";
    // Extremes of every field stay in range too.
    CHECKPOINT_OFFSET_SEED extreme;
    // Signed arithmetic that added or multiplied such values would overflow, and a plain remainder
    // of a negative number could be negative. The result has to be in range whatever the fields
    // hold.
    extreme.start_time = -1;
    extreme.image_mtime = INT64_MAX;
    extreme.slot = INT32_MIN;
    extreme.pid = INT32_MAX;
    extreme.result_name = std::string(4096, 'r');
    int offset = checkpoint_interval_offset_for(extreme);
    EXPECT_GE(offset, 0);
    EXPECT_LT(offset, 600);
    // The draw depends on the seed alone. Without this, the comparisons of the next test would say
    // nothing about which field changed the offset.
    EXPECT_EQ(offset, checkpoint_interval_offset_for(extreme)) << "the same task draws the same";
}

// A client starting many tasks at once: the same second, the same disk image, and
// what differs is the slot, the process id or the result name. The old seed (time
// times image time) gave all of them one offset.
TEST(StartupRulesTest, TasksStartedTogetherGetDifferentOffsets) {
    CHECKPOINT_OFFSET_SEED base;
    base.start_time = 1720000000;
    base.image_mtime = 1710000000;
    base.slot = 3;
    base.pid = 40000;
    base.result_name = "task_3_0";
    // Every row below changes one field of this base and expects another offset, which proves that
    // the field takes part in the seed.
    const int base_offset = checkpoint_interval_offset_for(base);
    const struct {
        const char* why;
        void (*change)(CHECKPOINT_OFFSET_SEED&);
    } cases[] = {
        {"next slot", [](CHECKPOINT_OFFSET_SEED& s) { s.slot = 4; }},
        {"next process id", [](CHECKPOINT_OFFSET_SEED& s) { s.pid = 40001; }},
        {"other result name", [](CHECKPOINT_OFFSET_SEED& s) { s.result_name = "task_3_1"; }},
        {"no result name (standalone)", [](CHECKPOINT_OFFSET_SEED& s) { s.result_name.clear(); }},
        {"a second later", [](CHECKPOINT_OFFSET_SEED& s) { s.start_time += 1; }},
        {"no disk image", [](CHECKPOINT_OFFSET_SEED& s) { s.image_mtime = 0; }},
    };
    for (const auto& c : cases) {
        CHECKPOINT_OFFSET_SEED seed = base;
        c.change(seed);
        // Two different seeds can still draw the same offset, about once in 600 pairs. The inputs
        // are fixed, so the outcome repeats from run to run, but a change to the way the offset is
        // drawn may make a row collide by chance.
        EXPECT_NE(base_offset, checkpoint_interval_offset_for(seed)) << c.why;
    }

    // 64 tasks in one second, in consecutive slots with consecutive process ids:
    // about as many offsets as a fair draw gives (61 on average; all 64 different
    // out of 600 values is not to be expected).
    std::set<int> offsets;
    for (int i = 0; i < 64; i++) {
        CHECKPOINT_OFFSET_SEED seed = base;
        seed.slot = i;
        seed.pid = base.pid + i;
        seed.result_name = "task_" + std::to_string(i) + "_0";
        offsets.insert(checkpoint_interval_offset_for(seed));
    }
    // Allows seven fewer than the average. If slot, process id and name were left out of the seed,
    // all 64 tasks would share one offset and the set would hold a single value.
    EXPECT_GE(offsets.size(), 54u);
}

// The whole path of a start without a checkpoint record: resources from option and client, a run
// without restore, the online wait, then ports, floppy and the first report. The other tests vary
// one part of this path.
TEST_F(StartupTest, FirstRunCreatesStartsAndReportsTheVm) {
    write_slot_file("vbox_job.xml",
                    "<vbox_job>\n<enable_floppyio/>\n<memory_size_mb>512</memory_size_mb>\n"
                    "<pf_host_port>9999</pf_host_port>\n</vbox_job>\n");
    // A fractional option, which shows up as 2 megabytes in place of the job's 512. The client's
    // 3.2 CPUs become 4 in the same way.
    scene_->command_line.memory_size_mb = 1.5;
    scene_->state.init_data.ncpus = 3.2;
    scene_->vm.vm_pid = 321;
    int result;
    ASSERT_TRUE(scene_->run(&result));
    EXPECT_EQ(0, result);
    EXPECT_EQ("gavra_7c92cf1eee8d99cc", scene_->vm.master_name);
    EXPECT_EQ("4", scene_->vm.cpu_count);
    EXPECT_EQ(2, scene_->vm.memory_size_mb);
    // With no record there is no recorded port, so the value is 0 and not the 9999 of the job
    // file. A port to be kept over a restart has to come from the record.
    EXPECT_EQ(0, scene_->vm.pf_host_port) << "the record's port replaces the job's";
    EXPECT_TRUE(scene_->vm.headless);
    // The exact list fixes the order. Priority is lowered once the wait is over, poll(true)
    // follows it, and ports are settled and the floppy written after that, when the VM is known to
    // be online. One poll(false) is enough because the fake comes online at once.
    EXPECT_EQ((std::vector<std::string>{"initialize", "is_system_ready", "run(false)", "poll(false)",
                                        "lower_vm_process_priority", "poll(true)", "settle_host_ports",
                                        "write_floppy"}),
              scene_->vm.calls);
    ASSERT_EQ(1u, scene_->env.aux_reports.size());
    // The fourth value is the VM's process id. The others are 0, as nothing has been used or
    // transferred at this point of a first run.
    EXPECT_EQ((std::vector<double>{0, 0, 0, 321, 0, 0}), scene_->env.aux_reports[0]);
    EXPECT_TRUE(scene_->env.endings.empty());
    EXPECT_TRUE(scene_->logged("Reporting VM Process ID to Gavra."));
    EXPECT_TRUE(scene_->logged("Detected: VirtualBox VBoxManage Interface (Version: 7.0.10r158379)"));
    EXPECT_TRUE(scene_->logged("Detected: Minimum checkpoint interval (600.000000 seconds)"));
    EXPECT_TRUE(scene_->logged("Feature: Checkpoint interval offset ("));
    EXPECT_FALSE(scene_->logged("Feature: Enabling trickle-ups"));
    EXPECT_GE(scene_->state.checkpoint_interval_offset, 0);
    EXPECT_LT(scene_->state.checkpoint_interval_offset, 600);
    // The record is written even though no time has passed. Later starts take its presence as the
    // sign that the VM was completely built.
    EXPECT_NE(std::string::npos,
              read_slot_file("vbox_checkpoint.xml").find("<elapsed_time>0.000000</elapsed_time>"));
    // A job without ports announces none.
    EXPECT_FALSE(slot_file_exists("vbox_webapi.xml"));
    EXPECT_FALSE(slot_file_exists("vbox_remote_desktop.xml"));
}

TEST_F(StartupTest, CheckpointOffsetDrawLeavesTheGlobalGeneratorAlone) {
    // Other code may rely on the C library's sequence: the draw must not reseed it.
    srand(4242);
    // Reading the expected value uses it up, so the generator is seeded again before the run. One
    // rand or srand call anywhere in the sequence would then change the value read after it.
    int expected_first = rand();
    srand(4242);
    ASSERT_TRUE(scene_->run());
    EXPECT_EQ(expected_first, rand());
    EXPECT_TRUE(scene_->logged("Feature: Checkpoint interval offset ("));
}

// CPU time, not elapsed time, decides whether a snapshot is restored. In the second row 500
// seconds have passed with 0 CPU seconds: the VM starts without a restore, but the elapsed time
// and both ports are still taken from the record.
TEST_F(StartupTest, TheCheckpointRecordResumesTimeAndPorts) {
    const struct {
        const char* why;
        double elapsed, cpu;
        const char* run_call;
    } cases[] = {
        {"progress made: restore the snapshot", 900, 450.5, "run(true)"},
        {"no CPU time: no snapshot to restore", 500, 0, "run(false)"},
    };
    for (const auto& c : cases) {
        char record[512];
        snprintf(record, sizeof(record),
                 "<vbox_checkpoint>\n<elapsed_time>%f</elapsed_time>\n<cpu_time>%f</cpu_time>\n"
                 "<webapi_port>8123</webapi_port>\n<remote_desktop_port>8124</remote_desktop_port>\n"
                 "</vbox_checkpoint>\n",
                 c.elapsed, c.cpu);
        write_slot_file("vbox_checkpoint.xml", record);
        fresh();
        ASSERT_TRUE(scene_->run()) << c.why;
        EXPECT_TRUE(scene_->vm.called(c.run_call)) << c.why;
        EXPECT_EQ(c.elapsed, scene_->state.elapsed_time) << c.why;
        // Both values start equal, so the time since the last checkpoint is 0 after a restart and
        // not the 900 or 500 seconds of the earlier runs.
        EXPECT_EQ(c.elapsed, scene_->state.last_checkpoint_elapsed_time) << c.why;
        EXPECT_EQ(c.cpu, scene_->state.starting_cpu_time) << c.why;
        EXPECT_EQ(8123, scene_->vm.pf_host_port) << c.why;
        EXPECT_EQ(8124, scene_->vm.remote_desktop_port) << c.why;
    }
}

// Port files are replaced as a pair: when one port moves, the file of the other is written again
// with its unchanged number. When neither moves, both files are left alone, which the text "first
// start's" makes visible.
TEST_F(StartupTest, APortThatHadToMoveIsRecordedAndItsPortFileReplaced) {
    const struct {
        const char* why;
        int web, desk;                    // what settling leaves
        const char* webapi_file;          // the port files afterwards
        const char* remote_desktop_file;
    } cases[] = {
        {"both kept: the files of the first start stay as they are", 8123, 8124, "first start's", "first start's"},
        {"the web port moved", 9001, 8124, "<webapi>\n  <host_port>9001</host_port>\n</webapi>\n",
         "<remote_desktop>\n  <host_port>8124</host_port>\n</remote_desktop>\n"},
        {"the remote desktop could not be moved: no address", 8123, 0,
         "<webapi>\n  <host_port>8123</host_port>\n</webapi>\n",
         "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n"},
    };
    for (const auto& c : cases) {
        write_slot_file("vbox_checkpoint.xml",
                        "<vbox_checkpoint>\n<elapsed_time>500</elapsed_time>\n<cpu_time>0</cpu_time>\n"
                        "<webapi_port>8123</webapi_port>\n<remote_desktop_port>8124</remote_desktop_port>\n"
                        "</vbox_checkpoint>\n");
        // Written again for each row, since the row before may have replaced them with real port
        // files.
        write_slot_file("vbox_webapi.xml", "first start's");
        write_slot_file("vbox_remote_desktop.xml", "first start's");
        fresh();
        scene_->vm.on_settle = [&c](FAKE_VM& vm) {
            // The recorded ports must be in the controller before settling starts, because
            // settling tries to keep them and moves one only if it has to. Setting them afterwards
            // would undo the move.
            EXPECT_EQ(8123, vm.pf_host_port) << "settled with the recorded ports";
            vm.pf_host_port = c.web;
            vm.remote_desktop_port = c.desk;
        };
        ASSERT_TRUE(scene_->run()) << c.why;
        std::string record = read_slot_file("vbox_checkpoint.xml");
        EXPECT_NE(std::string::npos, record.find("<webapi_port>" + std::to_string(c.web) + "</webapi_port>"))
            << c.why;
        EXPECT_NE(std::string::npos,
                  record.find("<remote_desktop_port>" + std::to_string(c.desk) + "</remote_desktop_port>"))
            << c.why;
        EXPECT_EQ(c.webapi_file, read_slot_file("vbox_webapi.xml")) << c.why;
        EXPECT_EQ(c.remote_desktop_file, read_slot_file("vbox_remote_desktop.xml")) << c.why;
    }
}

// 3700 seconds are recorded against a limit of 3600. The sequence returns normally with its
// special code instead of making an ending call, so run gives true and the environment holds no
// ending. The check comes after the host checks and before anything is polled, built or started.
TEST_F(StartupTest, AJobWhoseDurationIsUsedUpReturns197WithoutTouchingTheVm) {
    write_slot_file("vbox_job.xml", "<vbox_job>\n<job_duration>3600</job_duration>\n</vbox_job>\n");
    write_slot_file("vbox_checkpoint.xml",
                    "<vbox_checkpoint>\n<elapsed_time>3700</elapsed_time>\n<cpu_time>10</cpu_time>\n"
                    "</vbox_checkpoint>\n");
    int result;
    ASSERT_TRUE(scene_->run(&result));
    EXPECT_EQ(EXIT_JOB_ALREADY_OVER, result);
    EXPECT_EQ((std::vector<std::string>{"initialize", "is_system_ready"}), scene_->vm.calls);
    EXPECT_TRUE(scene_->env.endings.empty());
}

// The VM is headless only when a client runs the task and has not asked for a window; standalone
// mode shows a window without being asked. The trickle line depends on the period alone and
// appears in every row.
TEST_F(StartupTest, WindowModeAndTrickleFeature) {
    const struct {
        const char* why;
        bool standalone, vbox_window;
        bool headless;
    } cases[] = {
        {"client, no window", false, false, true},
        {"client asks for a window", false, true, false},
        {"standalone", true, false, false},
    };
    for (const auto& c : cases) {
        fresh();
        SCENE& s = *scene_;
        s.env.standalone = c.standalone;
        s.state.init_data.vbox_window = c.vbox_window;
        s.state.trickle_period = 3600;
        int result;
        ASSERT_TRUE(s.run(&result)) << c.why;
        EXPECT_EQ(0, result) << c.why;
        EXPECT_EQ(c.headless, s.vm.headless) << c.why;
        EXPECT_EQ(!c.headless, s.logged("Detected: Headless Mode Disabled")) << c.why;
        EXPECT_TRUE(s.logged("Feature: Enabling trickle-ups (Interval: 3600.000000)")) << c.why;
        if (c.standalone) {
            EXPECT_EQ("gavra_standalone", s.vm.master_name) << c.why;
        }
    }
}

// The checks before the VM is touched, each with its ending.
TEST_F(StartupTest, HostAndJobChecksEndTheTask) {
    using K = FAKE_ENDING::KIND;
    // Faults of the host give a temporary exit, so the job can run later; a job file that is
    // missing or cannot be parsed gives a final result with the error number, since waiting would
    // not change it.
    const struct {
        const char* why;
        const char* job;   // the job file's text, or null for none
        std::function<void(SCENE&)> setup;
        K kind;
        int code;
        const char* reason;
        bool is_notice;
        const char* log;
    } cases[] = {
        {"VirtualBox missing", EMPTY_JOB, [](SCENE& s) { s.vm.result["initialize"] = -108; },
         K::TEMPORARY_EXIT, 86400, "Detection of VM Hypervisor failed.", false,
         "Could not detect VM Hypervisor. Rescheduling execution for a later date."},
        {"sandbox with a window", EMPTY_JOB, [](SCENE& s) {
             // Both flags are needed for this ending. A window without the sandbox is accepted, as
             // the window test shows.
             s.state.init_data.using_sandbox = true;
             s.state.init_data.vbox_window = true; },
         K::TEMPORARY_EXIT, 86400, "Incompatible configuration detected.", false,
         "NOTE: Gavra cannot be installed as a service and run VirtualBox in headfull mode at the same time."},
        {"version rule", EMPTY_JOB, [](SCENE& s) {
             s.vm.version = "VirtualBox VBoxManage Interface (Version: 4.3.0r93012)"; },
         K::TEMPORARY_EXIT, 86400, "Incompatible version of VirtualBox detected; please upgrade.", true,
         "Incompatible version of VirtualBox detected. Please upgrade to a later version."},
        {"host not ready", EMPTY_JOB, [](SCENE& s) {
             s.vm.system_ready = false;
             // The controller's own message becomes the reason of the temporary exit, word for
             // word, while the log gets the general text.
             s.vm.system_message = "Please update/recompile VirtualBox kernel drivers."; },
         K::TEMPORARY_EXIT, 86400, "Please update/recompile VirtualBox kernel drivers.", false,
         "Could not communicate with VM Hypervisor. Rescheduling execution for a later date."},
        {"unparsable job file", "<vbox_job>\n<os_name>", [](SCENE&) {},
         K::FINISH, ERR_XML_PARSE, nullptr, false, "ERROR: Cannot parse job file: -112"},
        {"no job file", nullptr, [](SCENE&) {},
         K::FINISH, ERR_FOPEN, nullptr, false, "ERROR: Cannot parse job file: -108"},
    };
    for (const auto& c : cases) {
        fresh();
        // The file of the row before is still in the slot, so it is removed first. Otherwise the
        // row without a job file would read the unparsable one and get -112 instead of -108.
        unlink("vbox_job.xml");
        if (c.job) write_slot_file("vbox_job.xml", c.job);
        c.setup(*scene_);
        ASSERT_FALSE(scene_->run()) << c.why;
        const FAKE_ENDING& e = scene_->env.last_ending();
        EXPECT_EQ(c.kind, e.kind) << c.why;
        EXPECT_EQ(c.code, e.code) << c.why;
        // A final result carries no reason at all, which is not the same as an empty one, so its
        // presence is compared before its text.
        EXPECT_EQ(c.reason != nullptr, e.has_reason) << c.why;
        if (c.reason) {
            EXPECT_EQ(c.reason, e.reason) << c.why;
        }
        EXPECT_EQ(c.is_notice, e.is_notice) << c.why;
        EXPECT_TRUE(scene_->logged(c.log)) << c.why << "\n" << scene_->log;
        EXPECT_FALSE(scene_->vm.called("run(false)")) << c.why;
    }
}

TEST_F(StartupTest, AVersionThatPassesTheRuleGoesOn) {
    scene_->vm.version = "VirtualBox VBoxManage Interface (Version: 4.3.10r93012)";
    ASSERT_TRUE(scene_->run());
    EXPECT_TRUE(scene_->vm.called("run(false)"));
}

// Every branch of a failed run: what is done to the VM, the ending, the notice.
TEST_F(StartupTest, StartFailureBranches) {
    using K = FAKE_ENDING::KIND;
    // The hexadecimal literals are above the largest int and therefore unsigned. The cast gives
    // the negative value that a signed return code holds: 0x800706BA becomes -2147023174.
    const int SERVER_GONE = static_cast<int>(0x800706BAu);
    const int LOCKED = static_cast<int>(0x80BB0007u);
    // The two flags follow START_FAILURE's actions: neither set means the VM is kept, cleanup
    // alone means it is removed, and both mean VirtualBox's logs are copied as well. Where the
    // result alone does not decide, the row sets one of the fake's log checks; -7 leads to four
    // different endings in this way.
    const struct {
        const char* why;
        int retval;
        std::function<void(FAKE_VM&)> logs;   // which failure the VM's logs show
        bool cleanup, dumped_logs;
        K kind;
        int code;
        const char* reason;
        const char* notice;   // a line of the notice, or "" for none
    } cases[] = {
        {"VirtualBox's service died restoring", SERVER_GONE, nullptr, false, false, K::FINISH, -148, nullptr,
         "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"},
        {"session lock", LOCKED, nullptr, false, false, K::TEMPORARY_EXIT, 86400, CLEANUP_REASON,
         "   NOTE: VM session lock error encountered.\n"},
        {"already running", ERR_NOT_EXITED, nullptr, false, false, K::TEMPORARY_EXIT, 86400, CLEANUP_REASON,
         "   NOTE: VM was already running.\n"},
        {"client too old", ERR_INVALID_PARAM, nullptr, false, false, K::TEMPORARY_EXIT, 86400,
         "Please upgrade Gavra to the latest version.", ""},
        {"recoverable", ERR_RECOVERABLE_VM_FAILURE, nullptr, false, false, K::TEMPORARY_EXIT, 86400,
         CLEANUP_REASON, "    This is a temporary problem and so this job will be rescheduled for another time.\n"},
        {"acceleration disabled", -1, [](FAKE_VM& vm) { vm.extensions_disabled = true; }, true, false, K::FINISH,
         -148, nullptr,
         "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
         "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n"},
        {"acceleration not supported", -7, [](FAKE_VM& vm) { vm.extensions_not_supported = true; }, true, false,
         K::FINISH, -7, nullptr, "but your processor does not support the required feature.\n"},
        {"acceleration in use", -7, [](FAKE_VM& vm) { vm.extensions_in_use = true; }, false, false,
         K::TEMPORARY_EXIT, 86400, "Forign VM Hypervisor locked hardware acceleration features.",
         "another hypervisor has locked the hardware acceleration\n"},
        {"host out of memory", -7, [](FAKE_VM& vm) { vm.host_out_of_memory = true; }, false, false,
         K::TEMPORARY_EXIT, 86400, "VM Hypervisor was unable to allocate enough memory to start VM.",
         "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual machine.\n"},
        {"anything else", -7, nullptr, true, true, K::FINISH, -7, nullptr, ""},
        {"register-only stop without register-only", ERR_FOPEN, nullptr, true, true, K::FINISH, ERR_FOPEN,
         nullptr, ""},
    };
    for (const auto& c : cases) {
        fresh();
        // A final result writes the record and a temporary exit must not. A record left by an
        // earlier row would make the check for its absence fail and could also change how the
        // start proceeds.
        std::filesystem::remove("vbox_checkpoint.xml");
        scene_->vm.result["run"] = c.retval;
        scene_->vm.vm_pid = 77;
        if (c.logs) c.logs(scene_->vm);
        ASSERT_FALSE(scene_->run()) << c.why;
        EXPECT_EQ(c.cleanup, scene_->vm.called("cleanup")) << c.why;
        EXPECT_EQ(c.dumped_logs, scene_->vm.called("dump_hypervisor_logs(true)")) << c.why;
        // The sequence leaves at the failed run and never enters the online wait.
        EXPECT_FALSE(scene_->vm.called("poll(false)")) << c.why;
        const FAKE_ENDING& e = scene_->env.last_ending();
        EXPECT_EQ(c.kind, e.kind) << c.why;
        EXPECT_EQ(c.code, e.code) << c.why;
        EXPECT_EQ(c.reason != nullptr, e.has_reason) << c.why;
        if (c.reason) {
            EXPECT_EQ(c.reason, e.reason) << c.why;
        }
        EXPECT_FALSE(e.is_notice) << c.why;
        // An empty notice means that no explanation is logged; the check then looks for the
        // "NOTE:" marker, which would betray a notice taken from another branch.
        if (*c.notice) {
            EXPECT_TRUE(scene_->logged(c.notice)) << c.why << "\n" << scene_->log;
        } else {
            EXPECT_FALSE(scene_->logged("NOTE:")) << c.why;
        }
        if (c.kind == K::FINISH) {
            // A final result records the times; the VM process is not reported.
            EXPECT_TRUE(slot_file_exists("vbox_checkpoint.xml")) << c.why;
            EXPECT_TRUE(scene_->env.aux_reports.empty()) << c.why;
            EXPECT_TRUE(scene_->env.sleeps.empty()) << c.why;
        } else {
            // A later attempt reports the VM process, waits 5 seconds and leaves
            // the VM and the record alone.
            EXPECT_FALSE(slot_file_exists("vbox_checkpoint.xml")) << c.why;
            ASSERT_EQ(1u, scene_->env.aux_reports.size()) << c.why;
            EXPECT_EQ(77, scene_->env.aux_reports[0][3]) << c.why;
            EXPECT_EQ((std::vector<double>{5}), scene_->env.sleeps) << c.why;
            EXPECT_FALSE(scene_->vm.called("poweroff")) << c.why;
        }
    }
}

// Complements the table above, where a process id of 77 is set. Without a process there is nothing
// to report, but the temporary exit is made all the same.
TEST_F(StartupTest, LaterBranchWithoutAVmProcessReportsNothing) {
    scene_->vm.result["run"] = ERR_RECOVERABLE_VM_FAILURE;
    ASSERT_FALSE(scene_->run());
    EXPECT_TRUE(scene_->env.aux_reports.empty());
    EXPECT_EQ(FAKE_ENDING::TEMPORARY_EXIT, scene_->env.last_ending().kind);
}

// The code ERR_FOPEN alone cannot tell success from failure here. The controller's
// stopped_after_registration flag decides: with it the task finishes with 0 and the VM stays
// registered, without it the code is passed on and the VM is removed.
TEST_F(StartupTest, RegisterOnlyLeavesTheVmRegisteredAndExitsCleanly) {
    scene_->command_line.register_only = true;
    scene_->vm.register_only = true;
    scene_->vm.result["run"] = ERR_FOPEN;
    scene_->vm.stopped_after_registration = true;   // as the controller's run says
    ASSERT_FALSE(scene_->run());
    EXPECT_EQ(FAKE_ENDING::FINISH, scene_->env.last_ending().kind);
    EXPECT_EQ(0, scene_->env.last_ending().code);
    EXPECT_FALSE(scene_->vm.called("is_registered")) << "the controller's own flag says it; VirtualBox is not asked";
    EXPECT_FALSE(scene_->vm.called("cleanup"));
    EXPECT_FALSE(scene_->vm.called("poweroff"));
    EXPECT_TRUE(scene_->logged("Register-only run: VM 'gavra_7c92cf1eee8d99cc' is registered"));

    // When run did not stop after registering, the same code is a real failure.
    fresh();
    scene_->vm.register_only = true;
    scene_->vm.result["run"] = ERR_FOPEN;
    ASSERT_FALSE(scene_->run());
    EXPECT_EQ(ERR_FOPEN, scene_->env.last_ending().code);
    EXPECT_TRUE(scene_->vm.called("cleanup"));
}

TEST_F(StartupTest, AVmThatNeverComesOnlineIsPoweredOffAndRetriedLater) {
    // No hook means that no poll ever sets the online flag, so the wait can end only by its
    // deadline.
    scene_->vm.on_poll = nullptr;
    ASSERT_FALSE(scene_->run());
    double slept = 0;
    for (double s : scene_->env.sleeps) {
        EXPECT_EQ(1, s);
        slept += s;
    }
    // The limit is exclusive: at 300 seconds the wait still goes on, and the next one-second sleep
    // takes it past the deadline.
    EXPECT_EQ(301, slept) << "one-second polls until past the 300-second deadline";
    // The steps after the wait are the same up to poll(true), whether the VM came online or not.
    // On failure the process priority is restored before the power-off, and the logs are copied
    // last, so they include the shutdown.
    std::vector<std::string> tail(scene_->vm.calls.end() - 5, scene_->vm.calls.end());
    EXPECT_EQ((std::vector<std::string>{"lower_vm_process_priority", "poll(true)", "reset_vm_process_priority",
                                        "poweroff", "dump_hypervisor_logs(true)"}),
              tail);
    EXPECT_EQ("VM Hypervisor failed to enter an online state in a timely fashion.", scene_->env.last_ending().reason);
    EXPECT_TRUE(scene_->logged("NOTE: VM failed to enter an online state within the timeout period."));
    EXPECT_TRUE(scene_->logged("  This might be a temporary problem and so this job will be rescheduled for another time."));
}

TEST_F(StartupTest, AVmStillRestoringIsWaitedFor) {
    int polls = 0;
    scene_->vm.on_poll = [&](FAKE_VM& vm) {
        vm.online = true;
        // Polls 1 to 3 report the VM online but still restoring, and the fourth clears it. That
        // gives three sleeps, so the online flag by itself must not end the wait.
        vm.restoring = ++polls < 4;
    };
    ASSERT_TRUE(scene_->run());
    EXPECT_EQ(3u, scene_->env.sleeps.size());
}

// Four inputs, four outcomes: an existing copy is kept without a log line, an absent one is made,
// one whose target is a link is not written through, and a missing input is logged while the start
// goes on. Keeping the old copy preserves what the guest may have changed before a restart.
TEST_F(StartupTest, SharedDirectoryIsPreparedWithTheJobsFiles) {
    write_slot_file("vbox_job.xml",
                    "<vbox_job>\n<enable_shared_directory/>\n<copy_to_shared>a.dat</copy_to_shared>\n"
                    "<copy_to_shared>b.dat</copy_to_shared>\n<copy_to_shared>c.dat</copy_to_shared>\n"
                    "<copy_to_shared>missing.dat</copy_to_shared>\n</vbox_job>\n");
    write_slot_file("a.dat", "new a");
    write_slot_file("b.dat", "new b");
    write_slot_file("c.dat", "new c");
    mkdir("shared", 0771);
    write_slot_file("shared/a.dat", "old a");
    // A link that the guest planted must not carry the copy out of the slot.
    std::string outside = slot_dir_ + "/outside.dat";
    // The link's target does not exist, so a copy that followed the link would create outside.dat.
    // Its absence afterwards is the proof.
    ASSERT_EQ(0, symlink(outside.c_str(), "shared/c.dat"));
    ASSERT_TRUE(scene_->run());
    EXPECT_EQ("old a", read_slot_file("shared/a.dat"));
    EXPECT_EQ("new b", read_slot_file("shared/b.dat"));
    EXPECT_FALSE(slot_file_exists("outside.dat"));
    EXPECT_FALSE(scene_->logged("'a.dat'"));
    EXPECT_TRUE(scene_->logged("Successfully copied 'b.dat' to the shared directory."));
    EXPECT_TRUE(scene_->logged("ERROR: Input 'missing.dat' (copy_to_shared in vbox_job.xml) is not in the slot"));
}

// A plain file in the directory's place cannot be used as the shared directory. The problem is
// logged, and the VM is started nevertheless.
TEST_F(StartupTest, SharedDirectoryProblemsAreLoggedAndTheSequenceGoesOn) {
    write_slot_file("vbox_job.xml", "<vbox_job>\n<enable_shared_directory/>\n</vbox_job>\n");
    write_slot_file("shared", "a file");
    ASSERT_TRUE(scene_->run());
    EXPECT_TRUE(scene_->logged("ERROR: 'shared' exists but is not a directory."));
    EXPECT_TRUE(scene_->vm.called("run(false)"));
}

// Shows that the tested rules are wired to the command line: 2.5 CPUs give "3" and image number 3
// gives vm_image_3.vdi. No memory option is set, so the job's 2048 stands.
TEST_F(StartupTest, CommandLineOverridesReachTheVm) {
    write_slot_file("vbox_job.xml", "<vbox_job>\n<memory_size_mb>2048</memory_size_mb>\n</vbox_job>\n");
    scene_->command_line.ncpus = 2.5;
    scene_->command_line.vmimage = 3;
    ASSERT_TRUE(scene_->run());
    EXPECT_EQ("3", scene_->vm.cpu_count);
    EXPECT_EQ(2048, scene_->vm.memory_size_mb);
    EXPECT_EQ("vm_image_3.vdi", scene_->vm.image_file);
}

// ---- Starts after an earlier start was stopped part way -----------------------------

TEST_F(StartupTest, RestoreAsksForTheSnapshotThatTheRecordDescribes) {
    write_slot_file("vbox_checkpoint.xml",
                    "<vbox_checkpoint>\n<elapsed_time>1234.9</elapsed_time>\n<cpu_time>60</cpu_time>\n"
                    "</vbox_checkpoint>\n");
    ASSERT_TRUE(scene_->run());
    EXPECT_TRUE(scene_->vm.called("run(true)"));
    // The name carries the recorded elapsed time in whole seconds, cut off and not rounded: 1234.9
    // gives 1234. Rounding would ask for gavra_1235, a snapshot that does not match the record.
    EXPECT_EQ("gavra_1234", scene_->vm.restore_snapshot_name);

    // Without CPU time nothing is restored, and no name is given.
    fresh();
    write_slot_file("vbox_checkpoint.xml",
                    "<vbox_checkpoint>\n<elapsed_time>500</elapsed_time>\n</vbox_checkpoint>\n");
    ASSERT_TRUE(scene_->run());
    EXPECT_TRUE(scene_->vm.called("run(false)"));
    EXPECT_EQ("", scene_->vm.restore_snapshot_name);
}

// The first line of the file is the guest's result, the second tells whether the text after it is
// a notice. A guest result of 7 ends the task with 1, so the number itself is not passed on.
TEST_F(StartupTest, CompletionFileFromAnEarlierStartFinishesWithoutBuildingTheVm) {
    const struct {
        const char* why;
        const char* file;
        FAKE_ENDING::KIND kind;
        int code;
    } cases[] = {
        {"success", "0\n0\n", FAKE_ENDING::FINISH, 0},
        {"failure", "7\n0\nbad input\n", FAKE_ENDING::FINISH, 1},
        {"with a notice", "0\n1\nall done\n", FAKE_ENDING::FINISH_MESSAGE, 0},
    };
    for (const auto& c : cases) {
        fresh();
        write_slot_file("vbox_job.xml",
                        "<vbox_job>\n<enable_shared_directory/>\n"
                        "<completion_trigger_file>done.txt</completion_trigger_file>\n</vbox_job>\n");
        std::filesystem::create_directories(slot_dir_ + "/shared");
        write_slot_file("shared/done.txt", c.file);
        // The 12 CPU seconds would normally lead to run(true). The empty place in the call list
        // therefore shows that the completion file is looked at before any restore.
        write_slot_file("vbox_checkpoint.xml",
                        "<vbox_checkpoint>\n<elapsed_time>30</elapsed_time>\n<cpu_time>12</cpu_time>\n"
                        "</vbox_checkpoint>\n");
        ASSERT_FALSE(scene_->run()) << c.why;
        EXPECT_EQ(c.kind, scene_->env.last_ending().kind) << c.why;
        EXPECT_EQ(c.code, scene_->env.last_ending().code) << c.why;
        // The VM's remains are removed; nothing is built, restored or started.
        EXPECT_EQ((std::vector<std::string>{"initialize", "is_system_ready", "poll(false)", "cleanup"}),
                  scene_->vm.calls)
            << c.why;
        // The controller must know the VM's name before the clean-up, or it could not address the
        // VM that the earlier start built.
        EXPECT_EQ(scene_->vm.master_name, scene_->vm.vm_name) << c.why;
        EXPECT_TRUE(scene_->logged("VM Completion File Detected.")) << c.why;
    }
}

TEST_F(StartupTest, VmOfAStartThatNeverRecordedIsRemovedAndBuiltAgain) {
    const std::string vm = "gavra_7c92cf1eee8d99cc";
    std::filesystem::create_directories(slot_dir_ + "/" + vm);
    // A settings file under the VM's name with no checkpoint record beside it is the trace of a
    // start that stopped before it was complete.
    write_slot_file(vm + "/" + vm + ".vbox", "settings");
    ASSERT_TRUE(scene_->run());
    // The first six calls are compared, up to the new start. The old VM is polled and powered off
    // before it is deregistered, and run(false) builds the new one after that.
    EXPECT_EQ((std::vector<std::string>{"initialize", "is_system_ready", "poll(false)", "poweroff",
                                        "deregister_vm(false)", "run(false)"}),
              std::vector<std::string>(scene_->vm.calls.begin(), scene_->vm.calls.begin() + 6))
        << "media are kept: the disk image is needed to build the VM again";
    EXPECT_TRUE(scene_->logged("Removing the VM that an interrupted start left behind."));

    // Once a start has written the record the VM is complete and is used as it is;
    // a register-only run keeps its VM registered.
    for (bool recorded : {true, false}) {
        fresh();
        if (recorded) {
            // The record holds no times at all: that it exists is what marks the VM as complete,
            // not what it says.
            write_slot_file("vbox_checkpoint.xml", "<vbox_checkpoint>\n</vbox_checkpoint>\n");
        } else {
            scene_->vm.register_only = true;
            scene_->vm.result["run"] = ERR_FOPEN;
            scene_->vm.stopped_after_registration = true;
        }
        scene_->run();
        EXPECT_FALSE(scene_->vm.called("deregister_vm(false)")) << recorded;
        EXPECT_FALSE(scene_->vm.called("poweroff")) << recorded;
    }
}

}  // namespace
