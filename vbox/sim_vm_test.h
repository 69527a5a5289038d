// SPDX-License-Identifier: Apache-2.0
// Test equipment: a VM registered with the VBoxManage simulator, whose boot disk
// is a guest program (a "#!" script), driven by a real vboxmanage::VBOX_VM. Each
// test has its own VBOX_USER_HOME and slot, and ends every VM process it started.
#ifndef VELMARA_VBOX_SIM_VM_TEST_H_
#define VELMARA_VBOX_SIM_VM_TEST_H_

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "lib/util.h"
#include "sim/testsupport/slot_dir_test.h"
#include "vbox/vbm_popen.h"
#include "vbox/vbox_vboxmanage.h"

// A guest that reports and then idles until the VM stops.
inline const char* idle_guest_script() {
    return "#!/bin/sh\n"
           "echo \"guest up\"\n"
           "while true; do sleep 0.1; done\n";
}

inline void no_pause(double) {}

// Collects every ended child of the test process without waiting.
inline void reap_ended_children() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

class SimVmTest : public SlotDirTest {
  protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        // A VM process outlives the startvm command that made it. As in a real
        // host, where VirtualBox's service is its parent, someone must collect it
        // when it ends, or it would count as existing: this test process, made
        // the adoptive parent of orphaned descendants.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        use_simulators();
        setenv("VBOXSIM_RECORD", (slot_dir_ + "/vboxsim_record.txt").c_str(), 1);
        setenv("VBOXSIM_FAULTS", (slot_dir_ + "/vboxsim_faults.txt").c_str(), 1);
        vm_.master_name = "gavra_simtest";
        vm_.vm_name = vm_.master_name;
        vm_.vbox_home_dir = vbox_home_;
        vm_.version_text = "VirtualBox VBoxManage Interface (Version: 7.0.14r161095)";
    }

    void TearDown() override {
        // Best effort: power the VM off through the tool, then make sure that no
        // VM process of this test is left, whatever state the test ended in.
        VBOX_WAITS no_pauses;
        no_pauses.pause = no_pause;
        std::string command = "controlvm \"" + vm_.master_name + "\" poweroff";
        std::string output;
        vbm_popen(command, output, "test clean-up", false, false, 45, false, no_pauses);
        for (int pid : started_pids_) {
            if (pid > 0 && process_exists(pid)) kill(-pid, SIGKILL);
        }
        if (vm_.vm_pid > 0 && process_exists(vm_.vm_pid)) kill(-vm_.vm_pid, SIGKILL);
        // Every descendant left (the VM processes and their helpers, adopted by
        // this process) ends soon after its VM; wait for them, bounded.
        double deadline = dtime() + 5;
        while (dtime() < deadline) {
            pid_t r = waitpid(-1, nullptr, WNOHANG);
            if (r > 0) continue;
            if (r < 0 && errno != EINTR) break;   // no child is left
            gavra_sleep(0.02);
        }
        unsetenv("VBOXSIM_RECORD");
        unsetenv("VBOXSIM_FAULTS");
        SlotDirTest::TearDown();
    }

    // Runs one VBoxManage command for the test's own set-up; 0 or its code.
    int tool(const std::string& args) {
        std::string command = args;
        std::string output;
        return vbm_popen(command, output, "test set-up", true, false, 45, false);
    }
    std::string tool_output(const std::string& args) {
        std::string command = args;
        std::string output;
        vbm_popen(command, output, "test query", false, false, 45, false);
        return output;
    }

    // Registers the VM with `guest` as the program on its boot disk.
    void create_vm(const std::string& guest) {
        write_slot_file("vm_image.vdi", guest);
        const std::string q = "\"" + vm_.master_name + "\"";
        ASSERT_EQ(0, tool("createvm --name " + q + " --basefolder \"" + slot_dir_ + "\" --register"));
        ASSERT_EQ(0, tool("storagectl " + q + " --name \"Hard Disk Controller\" --add sata"));
        ASSERT_EQ(0, tool("storageattach " + q + " --storagectl \"Hard Disk Controller\" --port 0 "
                          "--device 0 --type hdd --medium \"" + slot_dir_ + "/vm_image.vdi\""));
        ASSERT_EQ(0, tool("bandwidthctl " + q + " add \"" + vm_.master_name + "_net\" --type network "
                          "--limit 1024G"));
    }

    // Starts the VM through the controller and remembers its process.
    int start_vm() {
        int retval = vm_.start();
        if (vm_.vm_pid > 0) started_pids_.push_back(vm_.vm_pid);
        return retval;
    }

    // Polls about ten times a second until `done` holds or `seconds` have passed.
    bool poll_until(const std::function<bool()>& done, double seconds = 15) {
        double deadline = dtime() + seconds;
        while (true) {
            reap_ended_children();
            vm_.poll(false);
            if (done()) return true;
            if (dtime() > deadline) return false;
            gavra_sleep(0.1);
        }
    }

    // Whether a VM process has ended (collecting it first, if it has).
    bool process_gone(int pid, double seconds = 5) {
        double deadline = dtime() + seconds;
        while (true) {
            reap_ended_children();
            if (!process_exists(pid)) return true;
            if (dtime() > deadline) return false;
            gavra_sleep(0.02);
        }
    }

    // Waits until a file written by the guest holds `text`.
    bool wait_for_file(const std::string& path, const std::string& text, double seconds = 15) {
        double deadline = dtime() + seconds;
        while (dtime() <= deadline) {
            if (read_file_text(path) == text) return true;
            gavra_sleep(0.05);
        }
        return false;
    }

    static std::string read_file_text(const std::string& path) {
        std::string s;
        read_file_string(path.c_str(), s);
        return s;
    }

    // The folder that the simulator hands the guest as VBOXSIM_STATE (its "disk").
    std::string guest_state_dir() { return slot_dir_ + "/" + vm_.master_name + "/Guest"; }

    // The VM state as the tool reports it.
    std::string tool_vm_state() {
        std::string out = tool_output("showvminfo \"" + vm_.master_name + "\" --machinereadable");
        size_t pos = out.find("VMState=\"");
        if (pos == std::string::npos) return "";
        pos += 9;
        return out.substr(pos, out.find('"', pos) - pos);
    }

    void write_faults(const std::string& lines) { write_slot_file("vboxsim_faults.txt", lines); }

    vboxmanage::VBOX_VM vm_;
    std::vector<int> started_pids_;
};

#endif  // VELMARA_VBOX_SIM_VM_TEST_H_
