// SPDX-License-Identifier: Apache-2.0
// Faults of the platform, each ending as the wrapper is meant to end it and none of
// them hanging: a storm of session locks, VirtualBox's service out of reach, its
// service failing while a snapshot is restored, VBoxManage commands that hang, a VM
// that dies in a guru meditation, the guest and the host out of memory, the client's
// heartbeat stopping and its process vanishing, a status channel that the client
// never empties, and a full disk while the checkpoint record is written.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>

#include "runtime/app_ipc.h"
#include "sim/client/init_data_fields.h"
#include "sim/client/wrapper_process.h"
#include "tests/proof/proof_task_test.h"
#include "wrapper/vbox_checkpoint.h"

extern char** environ;

namespace {

double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The checkpoint record's text as it stands: complete when its end tag is there.
struct RECORD_VIEW {
    bool complete = false;
    double elapsed = 0;
    double cpu = 0;
};

RECORD_VIEW view_of(const std::string& text) {
    RECORD_VIEW v;
    v.complete = text.find("</vbox_checkpoint>") != std::string::npos;
    size_t at = text.find("<elapsed_time>");
    if (at != std::string::npos) v.elapsed = atof(text.c_str() + at + 14);
    at = text.find("<cpu_time>");
    if (at != std::string::npos) v.cpu = atof(text.c_str() + at + 10);
    return v;
}

void sleep_seconds(double seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

const char COUNTING_JOB[] =
    "<memory_size_mb>64</memory_size_mb>\n"
    "<enable_shared_directory/>\n"
    "<completion_trigger_file>done.txt</completion_trigger_file>\n";
// Checkpoints every second from the first one on: a negative interval cancels the
// random offset of up to 599 s.
const char EVERY_SECOND[] = "<minimum_checkpoint_interval>-600</minimum_checkpoint_interval>\n";
const char ONLINE[] = "Checkpoint Interval is now";

}  // namespace

class PlatformFaultTest : public ProofTaskTest {
  protected:
    void counting_task(const std::string& more_job = "", int steps = 10) {
        job(COUNTING_JOB + more_job);
        guest();
        env("COUNTER_STEPS=" + std::to_string(steps));
    }
    const RUN_OUTCOME& only_start() {
        EXPECT_EQ(1u, report_.runs.size()) << explain();
        static const RUN_OUTCOME none;
        return report_.runs.empty() ? none : report_.runs.back();
    }
    std::string vm_state() const {
        std::string info = vboxmanage({"showvminfo", vm_name(), "--machinereadable"});
        const std::string key = "VMState=\"";
        size_t at = info.find(key);
        if (at == std::string::npos) return "(none)";
        at += key.size();
        return info.substr(at, info.find('"', at) - at);
    }
    void expect_temporary_exit(const RUN_OUTCOME& r, const char* reason) {
        EXPECT_FALSE(r.finish_called) << explain();
        ASSERT_TRUE(r.temporary_exit) << explain();
        EXPECT_EQ(86400, r.temporary_exit_delay);
        EXPECT_EQ(reason, r.temporary_exit_reason) << explain();
        EXPECT_EQ(0, r.exit_status);
    }
};

TEST_F(PlatformFaultTest, SessionLockStormDuringAPauseIsRiddenOut) {
    counting_task("", 4);
    env("COUNTER_GATE=resumed");   // done only after the pause and the resume
    faults("fail cmd=controlvm match=\"pause\" code=0x80BB0007 times=3\n");
    std::atomic<bool> stop{false};
    std::thread gate([&] {
        while (!stop && log_line("(old = 'paused', new = 'running')") < 0) sleep_seconds(0.1);
        if (!stop) std::ofstream(task_dir() + "/shared/resumed") << "1\n";
    });
    run(task(std::string("after-log \"") + ONLINE + "\" +1 suspend\nafter-log \"new = 'paused'\" +1 resume\n"));
    stop = true;
    gate.join();

    const RUN_OUTCOME& r = only_start();
    EXPECT_TRUE(r.finish_called) << explain();
    EXPECT_EQ("0\n", r.finish_file);
    // Locked three times with growing pauses (1, 2, 4 s), the fourth try succeeds.
    EXPECT_EQ(4u, recorded("controlvm " + vm_name() + " pause").size()) << explain();
    EXPECT_LE(0, log_line("VM state change detected. (old = 'running', new = 'paused')")) << explain();
    EXPECT_EQ(-1, log_line("Error in pause VM")) << "a storm that ends is no failure";
    EXPECT_EQ(-1, log_line("failed to pause"));
    expect_nothing_registered();
}

TEST_F(PlatformFaultTest, VirtualBoxServiceOutOfReachForAMomentIsRetried) {
    counting_task();
    faults("fail cmd=--version code=CO_E_SERVER_EXEC_FAILURE times=2\n"
           "fail cmd=list match=\"hostinfo\" code=0x80080005 times=1\n");
    run(task());

    const RUN_OUTCOME& r = only_start();
    EXPECT_EQ("0\n", r.finish_file) << explain();
    EXPECT_EQ(3u, recorded("--version").size());
    EXPECT_EQ(-1, log_line("Unable to communicate with VirtualBox")) << "notes of a success are dropped";
    EXPECT_EQ(-1, log_line("Could not detect VM Hypervisor"));
}

TEST_F(PlatformFaultTest, ServiceFailureWhileRestoringEndsTheTaskAndKeepsTheVm) {
    counting_task();
    // A task that checkpointed before: the next start restores its snapshot.
    task_file_to_copy(VBOX_CHECKPOINT_FILENAME,
                      "<vbox_checkpoint>\n    <elapsed_time>30.000000</elapsed_time>\n"
                      "    <cpu_time>12.000000</cpu_time>\n</vbox_checkpoint>\n");
    faults("rpc cmd=snapshot match=\"restore\"\n");
    run(task());

    const RUN_OUTCOME& r = only_start();
    EXPECT_TRUE(r.finish_called) << explain();
    EXPECT_EQ("-148\n", r.finish_file);
    EXPECT_EQ(-148 & 0xff, r.exit_status);
    EXPECT_LE(0, log_line("VboxSvc crashed while attempting to restore the current snapshot.")) << explain();
    EXPECT_TRUE(recorded("startvm").empty()) << "the VM is not started";
    EXPECT_EQ(-1, log_line("Deregistering VM.")) << "this ending leaves the VM as it is";
    EXPECT_NE(std::string::npos, vboxmanage({"list", "vms"}).find(vm_name()));
}

TEST_F(PlatformFaultTest, HangingCommandsAreWaitedForAndTheTaskGoesOn) {
    counting_task(EVERY_SECOND, 16);
    faults("hang cmd=snapshot match=\" take \" seconds=3 times=1\n"
           "hang cmd=controlvm match=\" resume\" seconds=2 times=1\n"
           "hang cmd=showvminfo seconds=2 times=3\n");
    run(task());

    const RUN_OUTCOME& r = only_start();
    EXPECT_EQ("0\n", r.finish_file) << explain();
    EXPECT_LE(0, log_line("Checkpoint completed.")) << explain();
    EXPECT_EQ(-1, log_line("rescheduling task for a later time")) << explain();
    expect_nothing_registered();
}

TEST_F(PlatformFaultTest, GuruMeditationIsAPrematureShutdown) {
    counting_task("", 1000);
    faults("guru at=2\n");
    run(task());

    const RUN_OUTCOME& r = only_start();
    EXPECT_EQ("194\n", r.finish_file) << "no exit status of the VM's own" << explain();
    int shutdown = log_line("VM Premature Shutdown Detected.");
    EXPECT_LE(0, log_line("new = 'gurumeditation')")) << explain();
    EXPECT_LE(0, shutdown);
    // The stuck VM is powered off before its removal, which the session lock of a
    // VM that still has its process would refuse.
    EXPECT_EQ(1u, recorded("controlvm " + vm_name() + " poweroff").size()) << explain();
    EXPECT_EQ(-1, log_line("Error in")) << explain();
    EXPECT_LT(log_line("Deregistering VM."), shutdown);
    expect_nothing_registered();
}

TEST_F(PlatformFaultTest, GuestOutOfMemoryFinishesWith205AndKeepsTheVm) {
    counting_task("", 1000);
    env("COUNTER_SAY_AT=2");
    env("COUNTER_SAY=EXIT_OUT_OF_MEMORY");   // a guest line, through VBoxControl
    run(task());

    const RUN_OUTCOME& r = only_start();
    EXPECT_EQ("205\n", r.finish_file) << explain();
    EXPECT_LE(0, log_line("ERROR: VM reports there is not enough memory to finish the task."));
    EXPECT_EQ(-1, log_line("Deregistering VM.")) << "powered off, not removed";
    EXPECT_EQ("poweroff", vm_state());
}

// The host's memory runs out under a running VM: VirtualBox pauses the VM (runtime
// error HostMemoryLow) and pauses it again whenever it is resumed while the memory
// stays short.
TEST_F(PlatformFaultTest, HostOutOfMemoryDuringTheRunIsRetriedLater) {
    counting_task("", 1000);
    faults("lowmem at=2 again=1\n");
    run(task());

    expect_temporary_exit(only_start(), "VM Hypervisor was unable to allocate enough memory.");
    EXPECT_LE(0, log_line("NOTE: VirtualBox has failed to allocate enough memory to continue.")) << explain();
    EXPECT_EQ(-1, log_line("VM Premature Shutdown Detected."));
    EXPECT_NE(std::string::npos, vboxmanage({"list", "vms"}).find(vm_name())) << "kept for the next start";
}

// The host's memory runs out so that VirtualBox finds no page at all: the VM stops
// in a guru meditation whose status (VERR_EM_NO_MEMORY) stands only in the first
// lines of its long block.
TEST_F(PlatformFaultTest, HostOutOfMemoryInAGuruMeditationIsRetriedLater) {
    counting_task("", 1000);
    faults("guru at=2 code=VERR_EM_NO_MEMORY\n");
    run(task());

    expect_temporary_exit(only_start(), "VM Hypervisor was unable to allocate enough memory.");
    EXPECT_LE(0, log_line("NOTE: VirtualBox has failed to allocate enough memory to continue.")) << explain();
    EXPECT_EQ(-1, log_line("VM Premature Shutdown Detected."));
}

// The guest's VBoxService writes VirtualBox's status names into the VM's log
// too: a guest that reports its own VERR_NO_MEMORY and shuts down has not met a
// host out of memory.
TEST_F(PlatformFaultTest, TheGuestsOwnNoMemoryIsNotTheHosts) {
    counting_task("", 1000);
    env("COUNTER_SAY_AT=2");
    env("COUNTER_SAY=09:15:34.689101 main     Error: failed to allocate: VERR_NO_MEMORY\\nVBOXSIM:POWEROFF");
    run(task());

    const RUN_OUTCOME& r = only_start();
    EXPECT_LE(0, log_line("Guest Log: 09:15:34.689101 main     Error: failed to allocate: VERR_NO_MEMORY"))
        << explain();
    EXPECT_EQ(-1, log_line("NOTE: VirtualBox has failed to allocate enough memory")) << explain();
    EXPECT_FALSE(r.temporary_exit) << explain();
    // The job names a completion file that the guest never wrote before it
    // powered its VM off: it stopped too early, which is no success.
    EXPECT_EQ("194\n", r.finish_file) << "a guest that powered off before its completion file" << explain();
    EXPECT_LE(0, log_line("VM Premature Shutdown Detected."));
}

TEST_F(PlatformFaultTest, HeartbeatStoppingSavesTheVmForALaterStart) {
    counting_task("<enable_vm_savestate_usage/>\n", 1000);
    CLIENT_SIM_CONFIG config = task(std::string("after-log \"") + ONLINE + "\" +1 heartbeat off\n");
    run(config);

    const RUN_OUTCOME& r = only_start();
    ASSERT_TRUE(r.temporary_exit) << explain();
    EXPECT_EQ("86400\n", r.temporary_exit_file) << "no reason";
    EXPECT_LE(0, log_line("No heartbeat from client for 30 sec")) << explain();
    EXPECT_LE(0, log_line("Creating new snapshot for VM.")) << explain();
    EXPECT_EQ("saved", vm_state());
    EXPECT_TRUE(task_file_exists(VBOX_CHECKPOINT_FILENAME));
}

TEST_F(PlatformFaultTest, VanishedClientProcessPowersTheVmOffForALaterStart) {
    counting_task("", 1000);
    // The client's process is a child of this test, ended once the VM runs.
    char sleep_arg0[] = "sleep", sleep_arg1[] = "600";
    char* argv[] = {sleep_arg0, sleep_arg1, nullptr};
    pid_t client = -1;
    ASSERT_EQ(0, posix_spawnp(&client, "sleep", nullptr, nullptr, argv, environ));
    CLIENT_SIM_CONFIG config = task();
    config.init_data.client_pid = client;
    std::atomic<bool> stop{false};
    std::thread killer([&] {
        while (!stop && log_line(ONLINE) < 0) sleep_seconds(0.05);
        kill(client, SIGKILL);
        waitpid(client, nullptr, 0);
    });
    run(config);
    stop = true;
    killer.join();

    const RUN_OUTCOME& r = only_start();
    ASSERT_TRUE(r.temporary_exit) << explain();
    EXPECT_EQ("86400\n", r.temporary_exit_file);
    EXPECT_LE(0, log_line("Gavra client no longer exists")) << explain();
    EXPECT_EQ("poweroff", vm_state()) << "without saved states the VM is powered off";
}

// A client that keeps the heartbeat up but never takes a status message: the status
// channel stays full. The wrapper's reports are dropped, nothing waits for them.
TEST_F(PlatformFaultTest, StatusChannelThatNobodyEmptiesStallsNothing) {
    counting_task("<enable_graphics_support/>\n", 1000);
    std::filesystem::create_directories(task_dir());
    std::filesystem::copy(files_dir_, task_dir(), std::filesystem::copy_options::recursive);
    APP_INIT_DATA aid = default_task_init_data();
    aid.checkpoint_period = 1;
    std::string error;
    ASSERT_TRUE(write_init_data_xml(task_dir() + "/init_data.xml", aid, error)) << error;
    std::string map_path = task_dir() + "/" + MMAPPED_FILE_NAME;
    int fd = open(map_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_LE(0, fd);
    ASSERT_EQ(0, ftruncate(fd, SHMEM_SEGMENT_SIZE));
    void* map = mmap(nullptr, SHMEM_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(MAP_FAILED, map);
    SHMEM_SEGMENT* shm = static_cast<SHMEM_SEGMENT*>(map);

    WRAPPER_PROCESS wrapper;
    ASSERT_TRUE(wrapper.start({VELMARA_EXECUTABLE}, task_dir(), wrapper_env(), error)) << error;
    const double deadline = monotonic_seconds() + 60;
    double online_at = -1;
    double elapsed_then = -1, elapsed_now = -1;
    bool quit_sent = false;
    int status = -1;
    while (monotonic_seconds() < deadline && !wrapper.poll_exit(&status)) {
        shm->heartbeat_in.send_msg("<heartbeat/>");
        if (online_at < 0 && log_line(ONLINE) >= 0) online_at = monotonic_seconds();
        std::string g = task_file("graphics_status.xml");
        size_t at = g.find("<elapsed_time>");
        if (at != std::string::npos && g.find("</graphics_status>") != std::string::npos) {
            elapsed_now = atof(g.c_str() + at + 14);
            if (online_at > 0 && elapsed_then < 0) elapsed_then = elapsed_now;
        }
        if (online_at > 0 && !quit_sent && monotonic_seconds() > online_at + 6) {
            EXPECT_TRUE(shm->status_out.has_msg()) << "the status channel stays full";
            quit_sent = shm->control_in.send_msg("<quit/>");
        }
        sleep_seconds(0.1);
    }
    munmap(map, SHMEM_SEGMENT_SIZE);
    ASSERT_TRUE(quit_sent) << log();
    ASSERT_TRUE(WIFEXITED(status)) << "the wrapper did not end after the quit\n" << log();
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(task_file_exists("gavra_temporary_exit")) << log();
    EXPECT_GE(elapsed_now - elapsed_then, 4) << "the loop went on while its reports were dropped";
}

// The slot on a small file system that fills up while the task checkpoints every
// second: whatever fails to be written then, the checkpoint record stays whole and
// describes a snapshot that exists, the wrapper ends as it would for that failure,
// and once there is room again the task resumes from the record and completes.
TEST_F(PlatformFaultTest, DiskFullWhileCheckpointingLeavesAWholeRecord) {
    std::filesystem::create_directories(task_dir());
    if (mount("tmpfs", task_dir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") != 0) {
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << strerror(errno)
                     << "); this test needs the right to mount one";
    }
    struct UNMOUNT {
        std::string dir;
        ~UNMOUNT() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{task_dir()};
    counting_task(EVERY_SECOND, 12);
    env("COUNTER_STEP_SECONDS=0.25");
    env("COUNTER_GATE=room_again");

    // Fills the file system once a few checkpoints are on record.
    const std::string filler = task_dir() + "/filler";
    std::atomic<bool> stop{false};
    std::atomic<bool> filled{false};
    double elapsed_when_filled = 0;
    std::thread fill([&] {
        while (!stop && !filled) {
            RECORD_VIEW view = view_of(task_file(VBOX_CHECKPOINT_FILENAME));
            if (view.complete && view.elapsed >= 3) {
                elapsed_when_filled = view.elapsed;
                int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                std::string block(4096, 'x');
                while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
                }
                if (fd >= 0) close(fd);
                filled = true;
            }
            sleep_seconds(0.05);
        }
        // Some seconds of a full disk, then room again for the files that end the
        // start (the guest keeps counting until it is told there is room).
        for (int i = 0; i < 60 && !stop; ++i) sleep_seconds(0.1);
        std::filesystem::remove(filler);
    });
    CLIENT_SIM_CONFIG config = task(std::string("after-log \"") + ONLINE + "\" +12 quit\n");
    config.timeout_seconds = 60;
    run(config);
    stop = true;
    fill.join();
    ASSERT_TRUE(filled) << explain();

    // Whatever the wrapper could or could not write, the record is whole.
    RECORD_VIEW after = view_of(task_file(VBOX_CHECKPOINT_FILENAME));
    EXPECT_TRUE(after.complete) << task_file(VBOX_CHECKPOINT_FILENAME);
    EXPECT_GE(after.elapsed, elapsed_when_filled);
    EXPECT_FALSE(task_file_exists(std::string(VBOX_CHECKPOINT_FILENAME) + ".tmp")) << "a torn temporary file";
    const RUN_OUTCOME& first = report_.runs.back();
    EXPECT_FALSE(first.finish_called) << "a full disk is no end of the task" << explain();
    EXPECT_TRUE(first.temporary_exit) << explain();
    EXPECT_TRUE(task_file_exists("vm_image.vdi")) << "the disk image is kept";
    if (after.cpu > 0) {
        std::string name = "gavra_" + std::to_string(static_cast<long>(after.elapsed));
        EXPECT_NE(std::string::npos, vboxmanage({"snapshot", vm_name(), "list"}).find("Name: " + name + " "))
            << "the record's snapshot is gone";
    }

    // The next start goes on from the record and the task completes.
    std::ofstream(task_dir() + "/shared/room_again") << "1\n";
    CLIENT_SIM_CONFIG again = task();
    again.files_dir.clear();
    run(again);
    ASSERT_FALSE(report_.runs.empty());
    EXPECT_EQ("0\n", report_.runs.back().finish_file) << explain();
    expect_nothing_registered();
}
