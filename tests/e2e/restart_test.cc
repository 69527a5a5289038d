// SPDX-License-Identifier: Apache-2.0
// Ending a task for a later start and starting it again in the same slot: the
// client's quit with and without a saved VM state, and the guest's own temporary
// exit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "lib/port_reservation.h"
#include "tests/e2e/e2e_task_test.h"

namespace {

// Long enough that no run of these tests reaches it; progress then shows elapsed time.
constexpr double JOB_DURATION = 600;

// The number inside <name>...</name> of an XML text; 0 when absent.
int element_number(const std::string& text, const std::string& name) {
    size_t at = text.find("<" + name + ">");
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + name.size() + 2);
}

// The port at the end of an announced address ("http://localhost:P", "localhost:P").
int announced_port(const std::vector<std::string>& addresses) {
    if (addresses.empty()) return 0;
    return atoi(addresses.back().c_str() + addresses.back().rfind(':') + 1);
}

}  // namespace

class RestartTest : public E2ETaskTest {
  protected:
    // A guest that works for good and uses CPU time, so the checkpoint record gets
    // a CPU time above 0 (which is what makes a later start restore the snapshot).
    void busy_guest() {
        guest();
        env("GUEST_STEPS", "1000");
        env("GUEST_BURN", "100000");
    }

    // The first status message of a start that carries the VM's process id: the
    // report made right after the VM started, with the restored CPU time.
    const STATUS_REPORT* first_status(int run) const {
        for (const STATUS_REPORT& s : report_.statuses) {
            if (s.run == run) return &s;
        }
        return nullptr;
    }
    // The last status message of a start.
    const STATUS_REPORT* last_status(int run) const {
        const STATUS_REPORT* last = nullptr;
        for (const STATUS_REPORT& s : report_.statuses) {
            if (s.run == run) last = &s;
        }
        return last;
    }

    // Quit in the first start, then a second start in the same slot that is quit
    // again a little later; returns the wrapper log's line where the second begins.
    int quit_and_start_again(const std::string& first_quit) {
        CLIENT_SIM_CONFIG config = task(first_quit +
                                        "run 2\n"
                                        "after-log \"Reporting VM Process ID\" +2 quit\n");
        config.max_starts = 2;
        run(config);
        EXPECT_EQ(2u, report_.runs.size()) << explain();
        for (const RUN_OUTCOME& r : report_.runs) {
            EXPECT_EQ(0, r.exit_status);
            EXPECT_TRUE(r.temporary_exit);
            EXPECT_EQ("86400\n", r.temporary_exit_file) << "a quit gives no reason";
        }
        return log_line("velmara (7.5.26166): starting", log_line("velmara (7.5.26166): starting"));
    }

    // Where the record's CPU time comes from: a snapshot taken at the quit measures
    // it then, after the last status report; a periodic checkpoint measures it as
    // it is taken, which may come after the last report or before it.
    enum RECORDED_AT { AT_THE_QUIT, AT_A_CHECKPOINT };

    // The second start restored the snapshot and went on from its elapsed and CPU time.
    void expect_resumed(int second_start, double at_least_elapsed, RECORDED_AT recorded_at) {
        EXPECT_LT(log_line("Restore from previously saved snapshot.", second_start), log_line("Restore completed.", second_start))
            << explain();
        EXPECT_LT(second_start, log_line("Restore from previously saved snapshot.", second_start));
        // The snapshot the record names ("restore gavra_N"), or the current one.
        EXPECT_EQ(1u, recorded("snapshot " + vm_name() + " restore").size());
        std::string vm_log = task_file(vm_name() + "/Logs/VBox.log");
        EXPECT_NE(std::string::npos, vm_log.find("e2e guest: up, resumed=1")) << vm_log;

        const STATUS_REPORT* before = last_status(1);
        const STATUS_REPORT* after = first_status(2);
        ASSERT_NE(nullptr, before);
        ASSERT_NE(nullptr, after);
        EXPECT_LT(0, after->current_cpu_time) << "CPU time goes on from the record" << explain();
        EXPECT_EQ(after->current_cpu_time, after->checkpoint_cpu_time);
        if (recorded_at == AT_THE_QUIT) {
            EXPECT_GE(after->current_cpu_time, before->current_cpu_time - 1e-6);
        }
        const STATUS_REPORT* running = last_status(2);
        EXPECT_GE(running->fraction_done * JOB_DURATION, at_least_elapsed)
            << "elapsed time goes on from the record" << explain();
    }
};

TEST_F(RestartTest, QuitWithSavedStateSnapshotsSavesAndResumes) {
    job("<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n"
        "<enable_vm_savestate_usage/>\n<job_duration>600</job_duration>");
    busy_guest();
    // The CPU time is measured on every tenth pass: quit once the client has seen it.
    int second = quit_and_start_again("after-cpu 0.01 +0.5 quit\n");

    int snapshot = log_line("Creating new snapshot for VM.");
    int stopping = log_line("Stopping VM.", snapshot);
    EXPECT_LE(0, snapshot) << explain();
    EXPECT_LT(snapshot, stopping);
    EXPECT_LT(stopping, second);
    EXPECT_LE(1u, recorded("controlvm " + vm_name() + " savestate").size());
    EXPECT_EQ(0u, recorded("controlvm " + vm_name() + " poweroff").size());
    expect_resumed(second, 9, AT_THE_QUIT);
}

TEST_F(RestartTest, QuitInTheFirstPassesKeepsItsSnapshot) {
    job("<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n"
        "<enable_vm_savestate_usage/>\n<job_duration>600</job_duration>");
    busy_guest();
    // The first pass logs the checkpoint period; a second later is long before the
    // tenth pass, the first that measures the CPU time on its own.
    int second = quit_and_start_again("after-log \"Checkpoint Interval is now\" +1 quit\n");

    int snapshot = log_line("Creating new snapshot for VM.");
    EXPECT_LE(0, snapshot) << explain();
    EXPECT_LT(snapshot, second);
    // The record's CPU time was measured at the quit, not left at the start's 0,
    // so the second start restores the snapshot.
    expect_resumed(second, 1, AT_THE_QUIT);
}

TEST_F(RestartTest, QuitWithoutSavedStatePowersOffAndResumesFromTheLastCheckpoint) {
    // The first checkpoint waits for a random offset of up to 599 s; a minimum
    // interval of -600 cancels it, and every pass from the first checkpoints, each
    // measuring the CPU time: the quit comes once the client has seen it, well
    // after a checkpoint that recorded it, and late enough that the second start's
    // elapsed time can only have come from the record.
    job("<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n"
        "<minimum_checkpoint_interval>-600</minimum_checkpoint_interval>\n"
        "<job_duration>600</job_duration>");
    busy_guest();
    int second = quit_and_start_again("after-cpu 0.01 +9 quit\n");

    int checkpoint = log_line("Checkpoint completed.");
    EXPECT_LE(0, checkpoint) << explain();
    EXPECT_LT(checkpoint, log_line("Powering off VM.", checkpoint));
    EXPECT_LT(log_line("Powering off VM.", checkpoint), second);
    EXPECT_EQ(0u, recorded("controlvm " + vm_name() + " savestate").size());
    EXPECT_LE(1u, recorded("controlvm " + vm_name() + " poweroff").size());
    EXPECT_LE(0, log_line("Feature: Checkpoint interval offset (")) << explain();
    expect_resumed(second, 9, AT_A_CHECKPOINT);
}

TEST_F(RestartTest, GuestTemporaryExitCheckpointsAndPowersOff) {
    job("<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n"
        "<temporary_exit_trigger_file>later.txt</temporary_exit_trigger_file>");
    guest();
    env("GUEST_STEPS", "1000");
    env("GUEST_TEMP_EXIT_AT", "2");
    env("GUEST_TEMP_EXIT_FILE", "later.txt");
    env("GUEST_TEMP_EXIT_TEXT", "120\n1\nback later\n");
    run(task());

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    const RUN_OUTCOME& r = report_.runs[0];
    EXPECT_EQ(0, r.exit_status);
    ASSERT_TRUE(r.temporary_exit) << explain();
    EXPECT_EQ(120, r.temporary_exit_delay);
    EXPECT_EQ("back later", r.temporary_exit_reason);
    EXPECT_TRUE(r.temporary_exit_notice) << r.temporary_exit_file;

    int detected = log_line("VM Temporary Exit File Detected.");
    EXPECT_LE(0, detected) << explain();
    EXPECT_LT(detected, log_line("VM Temporary Exit Message: back later", detected));
    EXPECT_LT(detected, log_line("Creating new snapshot for VM.", detected));
    EXPECT_LT(detected, log_line("Powering off VM.", detected));
    EXPECT_FALSE(task_file_exists("shared/later.txt")) << "the trigger file is taken away";
    // Powered off, still registered, for the next start.
    EXPECT_NE(std::string::npos, vboxmanage({"list", "vms"}).find(vm_name()));
    EXPECT_NE(std::string::npos,
              vboxmanage({"showvminfo", vm_name(), "--machinereadable"}).find("VMState=\"poweroff\""));
    EXPECT_NE(std::string::npos, task_file("vbox_checkpoint.xml").find("<elapsed_time>"));
}

TEST_F(RestartTest, PortsTakenByAnotherTaskWhileTheTaskWasStoppedAreMovedAndAnnouncedAnew) {
    job("<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n<enable_network/>\n"
        "<pf_guest_port>80</pf_guest_port>\n<enable_remotedesktop/>\n<job_duration>600</job_duration>");
    guest();
    env("GUEST_STEPS", "1000");
    run(task("after-log \"Reporting VM Process ID\" +1 quit\n"));
    const int web = element_number(task_file("vbox_checkpoint.xml"), "webapi_port");
    const int desk = element_number(task_file("vbox_checkpoint.xml"), "remote_desktop_port");
    ASSERT_GT(web, 0) << explain();
    ASSERT_GT(desk, 0) << explain();
    ASSERT_EQ(web, announced_port(report_.web_graphics_urls));
    ASSERT_EQ(web, element_number(task_file("vbox_webapi.xml"), "host_port"));

    // While the task was stopped another task reserved both ports, and something
    // of its own listens on the web port.
    const std::string other_slot = slot_dir_ + "/other_task";
    std::filesystem::create_directories(other_slot);
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t other = fork();
    if (other == 0) {
        close(ready[0]);
        PORT_RESERVATIONS book(vbox_home_, other_slot);
        bool ok = book.reserve(web, "webapp") == PORT_OUTCOME::RESERVED &&
                  book.reserve(desk, "remote_desktop") == PORT_OUTCOME::RESERVED;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(web));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = ok && bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd, 1) == 0;
        char c = ok ? 'y' : 'n';
        ssize_t ignored = write(ready[1], &c, 1);
        (void)ignored;
        for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    ASSERT_EQ('y', c);

    // The second start finds its VM registered with the old rules.
    run(task("after-log \"Reporting VM Process ID\" +1 abort\n"));
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);

    const int new_web = announced_port(report_.web_graphics_urls);
    const int new_desk = announced_port(report_.remote_desktop_addrs);
    EXPECT_GT(new_web, 0) << explain();
    EXPECT_GT(new_desk, 0) << explain();
    EXPECT_NE(web, new_web);
    EXPECT_NE(desk, new_desk);
    EXPECT_LE(0, log_line("Host port " + std::to_string(web) + " of the web application's forward (guest port 80): "
                          "another task has it reserved (slot " + other_slot))
        << explain();
    // Moved on the stopped VM before it starts, as VirtualBox 7.1 and later would
    // not start it on a forward that it cannot bind.
    EXPECT_LE(0, log_line("Moved the remote desktop server from host port " + std::to_string(desk) + " to " +
                          std::to_string(new_desk) + " before the start."))
        << explain();
    EXPECT_EQ(1u, recorded("modifyvm " + vm_name() + " --natpf1 delete tcp_" + std::to_string(web) + "_80").size());
    EXPECT_EQ(1u, recorded("modifyvm " + vm_name() + " --vrdeport " + std::to_string(new_desk)).size());
    EXPECT_TRUE(recorded("controlvm " + vm_name() + " natpf1").empty()) << "nothing left to move once it runs";
    // The port files, written once, would name the other task's ports: replaced.
    EXPECT_EQ(new_web, element_number(task_file("vbox_webapi.xml"), "host_port"));
    EXPECT_EQ(new_desk, element_number(task_file("vbox_remote_desktop.xml"), "host_port"));
    // The task's final end gave its reservations up.
    const CLIENT_EVENT* start = report_.find("start");
    ASSERT_NE(nullptr, start);
    const std::string pid = start->text.substr(start->text.find("pid ") + 4);
    const std::string reservations = read_slot_file(".vboxhome/" + std::string(PORT_RESERVATION_FILENAME));
    EXPECT_EQ(std::string::npos, reservations.find(" " + pid.substr(0, pid.find(')')) + " ")) << reservations;
    EXPECT_NE(std::string::npos, reservations.find(other_slot)) << "the other task's stay";
}
