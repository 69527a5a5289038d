// SPDX-License-Identifier: Apache-2.0
// Scripted faults of the simulator, and many VBoxManage invocations at once.
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "sim/vbox/sim_test_fixture.h"

namespace {

// Drives the simulated VBoxManage under scripted faults and checks that each fault shows where a
// caller would meet it: in the exit status, the printed text, the machine state or VBox.log. A
// test typically creates idle machines, writes a fault script, runs commands and then compares
// what they left behind. The script reaches the simulator through the VBOXSIM_FAULTS variable, so
// it has to be written before the command it should affect. Faults at a guest time strike after
// startvm has returned, which is why those tests poll for the state. The last test uses no faults
// and runs commands from several threads against one shared state file.
class VBoxSimFaultsTest : public VBoxSimTest {
  protected:
    // Overwrites the whole script, so faults from an earlier call in the same test end unless the
    // new text repeats them. Use counts are keyed by the text of the line, so a reworded line
    // starts with its uses unspent.
    void faults(const std::string& text) {
        write_slot_file("faults.txt", text);
        setenv("VBOXSIM_FAULTS", (slot_dir_ + "/faults.txt").c_str(), 1);
    }
    // The disk's text does not begin with "#!", so it is no guest program and the machine has
    // nothing to run.
    void idle_vm(const std::string& vm) {
        write_slot_file(vm + ".vdi", "idle disk");
        create_vm(vm, vm + ".vdi", false);
    }
};

// Both conditions of the fault must hold: the sub-command is controlvm and the arguments contain
// "pause". Starting the machine therefore spends neither of the two uses.
TEST_F(VBoxSimFaultsTest, CountedFailureHitsOnlyMatchingCallsAndOnlyTheFirstN) {
    idle_vm("vm1");
    faults("# the session lock, twice, for pause only\n"
           "fail cmd=controlvm match=\"pause\" code=0x80BB0007 times=2\n");
    start_vm("vm1");
    for (int i = 0; i < 2; ++i) {
        VBM_RESULT r = vbm({"controlvm", "vm1", "pause"});
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.output.find("(0x80bb0007)")) << r.output;
        // The failure is printed in place of the command, so the machine must not have been paused
        // behind the error.
        EXPECT_EQ("running", vm_state("vm1"));
    }
    // Calls one and two spent times=2, so this identical third call reaches the real command.
    VBM_RESULT third = vbm({"controlvm", "vm1", "pause"});
    EXPECT_EQ(0, third.status) << third.output;
    EXPECT_EQ("paused", vm_state("vm1"));
    EXPECT_EQ(0, vbm({"controlvm", "vm1", "resume"}).status);
}

TEST_F(VBoxSimFaultsTest, FailureKinds) {
    idle_vm("vm1");
    // One row per way of writing a fault: a code by name, the rpc kind, a message of its own, a
    // match on any sub-command, and no code at all, which is reported as 0x80004005.
    struct CASE {
        const char* fault;
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {"fail cmd=list code=CO_E_SERVER_EXEC_FAILURE", {"list", "hostinfo"}, "(0x80080005)"},
        {"rpc cmd=showvminfo", {"showvminfo", "vm1", "--machinereadable"}, "Unknown Status 0x800706BA (0x800706ba)"},
        {"fail cmd=showhdinfo code=VBOX_E_FILE_ERROR message=\"UUID {1} of the medium does not match the value {2}\"",
         {"showhdinfo", "x.vdi"}, "does not match the value"},
        {"fail cmd=* match=\"vm1_net\" code=0x80004005", {"bandwidthctl", "vm1", "set", "vm1_net", "--limit", "1K"}, "(0x80004005)"},
        {"fail cmd=snapshot", {"snapshot", "vm1", "list"}, "(0x80004005)"},
    };
    for (const auto& c : cases) {
        // Each pass replaces the script, so exactly one fault is in force and a failure can be
        // traced to its row.
        faults(std::string(c.fault) + "\n");
        VBM_RESULT r = vbm(c.args);
        EXPECT_EQ(1, r.status) << c.fault;
        EXPECT_NE(std::string::npos, r.output.find(c.expected)) << c.fault << ": " << r.output;
    }
    // A fault for another sub-command or text leaves a command alone.
    faults("fail cmd=startvm\nfail cmd=showvminfo match=\"other\"\n");
    EXPECT_EQ("poweroff", vm_state("vm1"));
}

TEST_F(VBoxSimFaultsTest, AFaultWithATimeWindowActsOnlyInsideIt) {
    idle_vm("vm1");
    // Whole seconds since the epoch, the unit in which from= and until= are written. Every window
    // below is an offset from this one reading.
    const double now = static_cast<double>(time(nullptr));
    // Builds a fault for every sub-command that is live between two offsets: window(-5, 3) opened
    // five seconds ago and closes three seconds from now.
    auto window = [&](double from, double until) {
        char line[160];
        snprintf(line, sizeof(line), "fail cmd=* code=0x80BB0007 from=%.0f until=%.0f\n", now + from, now + until);
        return std::string(line);
    };
    // The two commands that expect a failure have to run before the window closes, about three
    // seconds from here. Starting it in the past avoids a wait for it to open.
    faults(window(-5, 3));
    VBM_RESULT during = vbm({"showvminfo", "vm1", "--machinereadable"});
    EXPECT_EQ(1, during.status);
    EXPECT_NE(std::string::npos, during.output.find("is already locked for a session")) << during.output;
    EXPECT_NE(std::string::npos, vbm({"--version"}).output.find("(0x80bb0007)")) << "every command, a storm";
    faults(window(60, 120));
    EXPECT_EQ(0, vbm({"showvminfo", "vm1", "--machinereadable"}).status) << "before the window";
    faults(window(-120, -60));
    EXPECT_EQ(0, vbm({"showvminfo", "vm1", "--machinereadable"}).status) << "after it";
    // The window also bounds a counted fault, whose uses are spent only inside it.
    faults("fail cmd=list times=1 from=" + std::to_string(static_cast<long long>(now) + 60) + "\n");
    EXPECT_EQ(0, vbm({"list", "vms"}).status);
    // This line's text differs from the one before, so it has a count of its own. Its window is
    // already open: the first list spends the single use and fails, the second succeeds.
    faults("fail cmd=list times=1 until=" + std::to_string(static_cast<long long>(now) + 60) + "\n");
    EXPECT_EQ(1, vbm({"list", "vms"}).status);
    EXPECT_EQ(0, vbm({"list", "vms"}).status);
}

TEST_F(VBoxSimFaultsTest, HostFaults) {
    // Four faults act together here. The hang only delays the command by 0.2 seconds and then lets
    // it go on, so the version is still printed in full.
    faults("version text=\"5.2.8r121009\"\nno-extpack\nno-bridgedifs\nhang cmd=--version seconds=0.2 times=1\n");
    EXPECT_EQ("5.2.8r121009\n", vbm({"--version"}).output);
    EXPECT_EQ("Extension Packs: 0\n", vbm({"list", "extpacks"}).output);
    EXPECT_EQ("", vbm({"list", "bridgedifs"}).output);
    // The new script no longer contains no-extpack, so the extension pack is listed again.
    faults("version text=\"6.1.50_Ubuntur161033\"\n");
    EXPECT_EQ("6.1.50_Ubuntur161033\n", vbm({"--version"}).output) << "a distribution's suffix";
    EXPECT_NE(std::string::npos, vbm({"list", "extpacks"}).output.find("Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"));
    // From 7.1 on the Oracle pack has the product's new name.
    faults("version text=\"7.2.18r170000\"\n");
    std::string packs = vbm({"list", "extpacks"}).output;
    EXPECT_NE(std::string::npos, packs.find("Pack no. 0:   Oracle VirtualBox Extension Pack\n")) << packs;
    EXPECT_NE(std::string::npos, packs.find("VRDE Module:    VBoxVRDP\n")) << packs;
    // With the variable gone the simulator falls back to its own version and host: the older pack
    // name, no kernel warning and a bridged interface eth0.
    unsetenv("VBOXSIM_FAULTS");
    EXPECT_NE(std::string::npos, vbm({"list", "extpacks"}).output.find("Oracle VM VirtualBox Extension Pack"));
    EXPECT_EQ(std::string::npos, vbm({"list", "hostinfo"}).output.find("vboxdrv"));
    EXPECT_NE(std::string::npos, vbm({"list", "bridgedifs"}).output.find("Name:            eth0\n"));
}

// Linux's VBoxManage script warns before every output when vboxdrv is missing,
// and no VM can start then.
TEST_F(VBoxSimFaultsTest, MissingKernelModuleWarnsBeforeEveryOutput) {
    idle_vm("vm1");
    faults("kernel-warning\n");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"list", "hostinfo"}, {"showvminfo", "vm1", "--machinereadable"}}) {
        std::string out = vbm(args).output;
        // A position of 0 means that the output begins with the warning; finding it somewhere
        // later would not be enough.
        EXPECT_EQ(0u, out.find("WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
                               "         available for the current kernel (")) << out;
        EXPECT_NE(std::string::npos, out.find("         You will not be able to start VMs until this problem is fixed.\n"));
    }
    // The warning comes in addition to the normal output and does not replace it, so a parser has
    // to cope with both.
    EXPECT_NE(std::string::npos, vbm({"list", "hostinfo"}).output.find("Processor count:"));
    VBM_RESULT r = vbm({"startvm", "vm1", "--type", "headless"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.output.find("(VERR_VM_DRIVER_NOT_INSTALLED)")) << r.output;
    EXPECT_EQ("poweroff", vm_state("vm1"));
}

TEST_F(VBoxSimFaultsTest, RejectedCommandHasNoCode) {
    idle_vm("vm1");
    // Unlike a fail fault, a reject prints one error line without a result code or details, and
    // the exit status comes from the script, here 2.
    faults("reject cmd=modifyvm match=\"--memory\" message=\"Invalid RAM size\" status=2\n");
    VBM_RESULT r = vbm({"modifyvm", "vm1", "--memory", "64"});
    EXPECT_EQ(2, r.status);
    // Compares the entire output, so any extra line, such as a "Details:" line, would break the
    // test.
    EXPECT_EQ("VBoxManage: error: Invalid RAM size\n", r.output);
    // The sub-command is the same but the arguments lack "--memory", so the fault does not apply.
    EXPECT_EQ(0, vbm({"modifyvm", "vm1", "--cpus", "2"}).status);
}

// The power-up failures, as VirtualBox 7.0 writes them into VBox.log and startvm
// reports them.
TEST_F(VBoxSimFaultsTest, PowerUpFailuresHaveVirtualBoxsTexts) {
    // The reason is the word used in the fault script; the status name, message and detail number
    // are what the simulator must derive from it.
    struct CASE {
        const char* reason;
        const char* status;
        const char* message;
        const char* detail;
    } cases[] = {
        {"vtx-all-disabled", "VERR_VMX_MSR_ALL_VMX_DISABLED", "VT-x is disabled in the BIOS for all CPU modes", "-4028"},
        {"vtx-disabled", "VERR_VMX_MSR_VMX_DISABLED", "VT-x is disabled in the BIOS", "-4029"},
        {"amdv-disabled", "VERR_SVM_DISABLED", "AMD-V is disabled in the BIOS (or by the host OS)", "-4053"},
        {"vtx-in-use", "VERR_VMX_IN_VMX_ROOT_MODE", "VT-x is being used by another hypervisor", "-4011"},
        {"amdv-in-use", "VERR_SVM_IN_USE", "AMD-V is being used by another hypervisor", "-4054"},
        {"no-vtx", "VERR_VMX_NO_VMX", "VT-x is not available", "-4009"},
        {"no-amdv", "VERR_SVM_NO_SVM", "AMD-V is not available", "-4052"},
        {"host-memory", "VERR_NO_MEMORY", "Failed to reserve memory for the VM (256 MB)", "-8"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh machine for each case, so its VBox.log holds a single failed start and no text
        // from another row can satisfy a check.
        std::string vm = "vm" + std::to_string(++n);
        idle_vm(vm);
        faults(std::string("startfail vm=") + vm + " reason=" + c.reason + "\n");
        // The two streams are captured apart because the waiting line belongs on standard output
        // and the error on standard error.
        VBM_STREAMS r = vbm_streams({"startvm", vm, "--type", "headless"});
        EXPECT_EQ(1, r.status) << c.reason;
        EXPECT_EQ("Waiting for VM \"" + vm + "\" to power on...\n", r.out) << c.reason;
        EXPECT_EQ(0u, r.err.find(std::string("VBoxManage: error: ") + c.message)) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(std::string("(") + c.status + ")")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, interface IConsole"));
        EXPECT_EQ(std::string::npos, r.err.find("Context:")) << "a progress error has no context";
        std::string log = read_slot_file(vm + "/Logs/VBox.log");
        EXPECT_NE(std::string::npos, log.find(std::string("; rc=") + c.status + "\n")) << log;
        EXPECT_NE(std::string::npos, log.find(std::string(" VMSetError: ") + c.message + "\n")) << log;
        EXPECT_NE(std::string::npos, log.find(std::string("(") + c.status + ")}, preserve=false aResultDetail=" + c.detail + "\n"));
        // This version labels the result "hrc="; the 5.0 log checked in the next test writes "rc="
        // in the same place.
        EXPECT_NE(std::string::npos, log.find(std::string("Power up failed (vrc=") + c.status + ", hrc=NS_ERROR_FAILURE (0X80004005))"));
        EXPECT_EQ(std::string::npos, log.find("Changing the VM state")) << "a VM never created changes no state";
        EXPECT_EQ("poweroff", vm_state(vm));
    }
}

// VirtualBox 5.0 named the BIOS cases VMXON and ran a 32-bit single-CPU guest
// without VT-x; 6.1 and 7.x name them VMX and fail.
TEST_F(VBoxSimFaultsTest, VtxDisabledByVersion) {
    // The same fault is met by two machines that differ in guest type: vm64 must fail to start and
    // vm32 must run.
    idle_vm("vm64");
    write_slot_file("vm32.vdi", "idle");
    // Built step by step and not with idle_vm, because the test depends on the 32-bit type
    // Linux26.
    ASSERT_EQ(0, vbm({"createvm", "--name", "vm32", "--basefolder", slot_dir_, "--ostype", "Linux26", "--register"}).status);
    ASSERT_EQ(0, vbm({"storagectl", "vm32", "--name", "IDE", "--add", "ide"}).status);
    ASSERT_EQ(0, vbm({"storageattach", "vm32", "--storagectl", "IDE", "--port", "0", "--device", "0", "--type", "hdd",
                      "--medium", slot_dir_ + "/vm32.vdi"}).status);
    // Without vm= the startfail line covers every machine, so the different outcomes below come
    // from the guest type and the version alone.
    faults("version text=\"5.0.40r115130\"\nstartfail reason=vtx-all-disabled\n");
    EXPECT_EQ(1, vbm({"startvm", "vm64", "--type", "headless"}).status);
    std::string log = read_slot_file("vm64/Logs/VBox.log");
    EXPECT_NE(std::string::npos, log.find("rc=VERR_VMX_MSR_ALL_VMXON_DISABLED\n")) << log;
    EXPECT_NE(std::string::npos, log.find("Power up failed (vrc=VERR_VMX_MSR_ALL_VMXON_DISABLED, rc=NS_ERROR_FAILURE (0X80004005))"));
    EXPECT_EQ(std::string::npos, log.find("Firmware type:")) << "5.0's header has no such line";
    start_vm("vm32");
    EXPECT_EQ("running", vm_state("vm32"));
    EXPECT_NE(std::string::npos,
              read_slot_file("vm32/Logs/VBox.log").find("HM: HMR3Init: Falling back to raw-mode: VT-x is disabled in the BIOS.\n"));
}

TEST_F(VBoxSimFaultsTest, VmLogLinesAndAVmProcessThatDiesStarting) {
    idle_vm("vm1");
    // The count belongs to the startfail line only; the vmlog line is uncounted. Without a reason=
    // the VM process simply ends, so startvm reports an unexpected termination and no power-up
    // error.
    faults("vmlog text=\"VERR_VMX_NO_VMX: no VT-x\"\nstartfail times=1\n");
    VBM_RESULT r = vbm({"startvm", "vm1", "--type", "headless"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.output.find("terminated unexpectedly during startup with exit code 1 (0x1)")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("(0x80004005)"));
    EXPECT_EQ("poweroff", vm_state("vm1"));
    std::string log = read_slot_file("vm1/Logs/VBox.log");
    EXPECT_NE(std::string::npos, log.find(" VERR_VMX_NO_VMX: no VT-x\n"));
    EXPECT_EQ(std::string::npos, log.find("Power up failed")) << "the process ended without a word";
    // The power-up failure was counted once: the second start runs.
    start_vm("vm1");
    EXPECT_EQ("running", vm_state("vm1"));
}

TEST_F(VBoxSimFaultsTest, CrashAndGuruAtGuestTime) {
    idle_vm("vm1");
    idle_vm("vm2");
    idle_vm("vm3");
    // Three endings in one script, told apart by vm=: a plain crash, a guru meditation, and a
    // crash with "saved", a key without a value that leaves a saved state behind.
    faults("crash vm=vm1 at=0.3\nguru vm=vm2 at=0.3\ncrash vm=vm3 at=0.3 saved\n");
    start_vm("vm1");
    start_vm("vm2");
    start_vm("vm3");
    // The fault strikes at 0.3 seconds of guest time, after startvm has returned, so the state is
    // polled and not read once.
    EXPECT_TRUE(wait_for([&] { return vm_state("vm1") == "aborted"; })) << vm_state("vm1");
    EXPECT_TRUE(wait_for([&] { return vm_state("vm2") == "gurumeditation"; })) << vm_state("vm2");
    EXPECT_TRUE(wait_for([&] { return vm_state("vm3") == "aborted-saved"; })) << vm_state("vm3");
    // The guru: state lines first, then a block of tens of kilobytes whose status
    // code stands in its first lines only.
    std::string log = read_slot_file("vm2/Logs/VBox.log");
    const std::string bang(70, '!');
    // The positions are compared below to prove the order of the lines. A line that is absent
    // yields npos, the largest size_t, so it fails one of the comparisons and does not pass
    // unnoticed.
    size_t state = log.find("Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'\n");
    size_t console = log.find("Console: Machine state changed to 'GuruMeditation'\n");
    size_t block = log.find(" " + bang + "\n");
    size_t code = log.find(" !!         VCPU0: Guru Meditation -2404 (VERR_TRPM_PANIC)\n");
    ASSERT_NE(std::string::npos, block) << log;
    EXPECT_LT(state, console);
    EXPECT_LT(console, block);
    EXPECT_LT(block, code);
    EXPECT_LT(code - block, 200u) << "the code is in the block's first lines";
    EXPECT_GT(log.size() - block, 20000u) << "a realistic block";
    // The block is more than 20000 bytes long and names the code near its top, so a reader that
    // looks only at the last 8192 bytes of the log cannot find it.
    EXPECT_EQ(std::string::npos, log.substr(log.size() - 8192).find("VERR_TRPM_PANIC")) << "beyond an 8 KB tail";
    // A machine in guru meditation still has its VM process, so it can be powered off; an aborted
    // one has none.
    EXPECT_EQ(0, vbm({"controlvm", "vm2", "poweroff"}).status);
    EXPECT_EQ("poweroff", vm_state("vm2"));
    // A VM that died with a saved state starts from it again.
    start_vm("vm3");
    EXPECT_EQ("running", vm_state("vm3"));
    EXPECT_NE(std::string::npos, read_slot_file("vm3/Logs/VBox.log").find("Console: Machine state changed to 'Restoring'"));
}

// VirtualBox pauses a running VM whose host runs short of memory, and pauses it
// again soon after a resume while the memory stays short.
TEST_F(VBoxSimFaultsTest, LowHostMemoryPausesTheVmAgainAndAgain) {
    idle_vm("vm1");
    // In guest time, which stands still during a pause, the VM should pause at about 0.3, 0.6, 0.9
    // and 1.2 seconds, and perhaps once more close to the limit of 1.5.
    faults("lowmem at=0.3 again=0.3 until=1.5\n");
    start_vm("vm1");
    ASSERT_TRUE(wait_for([&] { return vm_state("vm1") == "paused"; }));
    std::string log = read_slot_file("vm1/Logs/VBox.log");
    const char* in_order[] = {"PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY cHandyPages=0x0\n",
                              " cAllPages=0x",
                              "VM: Raising runtime error 'HostMemoryLow' (fFlags=0x2)\n",
                              "Changing the VM state from 'RUNNING' to 'SUSPENDING'\n",
                              "PDMR3Suspend: ",
                              "Changing the VM state from 'SUSPENDING' to 'SUSPENDED'\n",
                              "Console: Machine state changed to 'Paused'\n",
                              "Console: VM runtime error: fatal=false, errorID=HostMemoryLow message=\"Unable to allocate "
                              "and lock memory. The virtual machine will be paused. Please close applications to free up "
                              "memory or close the VM\"\n"};
    // Each search starts where the last match began, which enforces the order. A missing text
    // leaves the position alone, so the later ones are still checked and reported.
    size_t at = 0;
    for (const char* text : in_order) {
        size_t next = log.find(text, at);
        EXPECT_NE(std::string::npos, next) << text << "\n" << log;
        if (next != std::string::npos) at = next;
    }
    int pauses = 1;
    // The limit of ten rounds keeps the test finite if the pauses never stop. The normal way out
    // is a resume that no new pause follows within the wait.
    for (int i = 0; i < 10 && vm_state("vm1") == "paused"; ++i) {
        ASSERT_EQ(0, vbm({"controlvm", "vm1", "resume"}).status);
        if (!wait_for([&] { return vm_state("vm1") == "paused"; }, 2)) break;
        ++pauses;
    }
    // About four or five pauses are expected; the range from 3 to 6 leaves room for scheduling
    // delays.
    EXPECT_GE(pauses, 3) << "paused again while the memory stays short";
    EXPECT_LE(pauses, 6) << "and no more once it is there again";
    EXPECT_EQ("running", vm_state("vm1"));
}

TEST_F(VBoxSimFaultsTest, ConcurrentInvocationsKeepTheStateWhole) {
    const int machines = 6;
    for (int i = 0; i < machines; ++i) write_slot_file("d" + std::to_string(i) + ".vdi", "x");
    // The threads only count their failures here; the main thread judges the total once all of
    // them have been joined.
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    // A reader that must never see a torn state file.
    std::thread reader([&] {
        while (!done) {
            std::string text = read_slot_file(".vboxhome/vboxsim.state");
            // A complete state file ends with "eof\n", so any other ending means that a
            // half-written file was visible. An empty or very short text is not counted, since the
            // file may not exist yet.
            if (!text.empty() && text.size() >= 4 && text.compare(text.size() - 4, 4, "eof\n") != 0) ++failures;
        }
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < machines; ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs; the rest is shared by reference and outlives the threads.
        writers.emplace_back([&, i] {
            std::string vm = "vm" + std::to_string(i);
            if (vbm({"createvm", "--name", vm, "--basefolder", slot_dir_, "--register"}).status) ++failures;
            if (vbm({"storagectl", vm, "--name", "Hard Disk Controller", "--add", "ide"}).status) ++failures;
            if (vbm({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                     "--type", "hdd", "--medium", slot_dir_ + "/d" + std::to_string(i) + ".vdi"}).status)
                ++failures;
            // The rounds of one machine run in sequence, so its final state is known however the
            // threads interleave: memory 500 from the fifth round and a chain of snapshots s1 to
            // s5.
            for (int k = 1; k <= 5; ++k) {
                if (vbm({"modifyvm", vm, "--memory", std::to_string(100 * k)}).status) ++failures;
                if (vbm({"snapshot", vm, "take", "s" + std::to_string(k)}).status) ++failures;
                // The status is ignored on purpose: vm0 belongs to another thread and may not be
                // registered yet. The call adds a reader that competes with the writers.
                vbm({"showvminfo", "vm0", "--machinereadable"});
            }
        });
    }
    for (auto& t : writers) t.join();
    // Set only after every writer has been joined, so the reader watches the file during all of
    // the writes; joining the reader first would never return.
    done = true;
    reader.join();
    EXPECT_EQ(0, failures.load());
    std::string vms = vbm({"list", "vms"}).output;
    for (int i = 0; i < machines; ++i) {
        std::string vm = "vm" + std::to_string(i);
        EXPECT_NE(std::string::npos, vms.find("\"" + vm + "\" {")) << vms;
        std::string info = vbm({"showvminfo", vm, "--machinereadable"}).output;
        EXPECT_NE(std::string::npos, info.find("memory=500\n")) << vm;
        // Each nested snapshot adds "-1" to its parent's key: s1 is SnapshotName, s2 is
        // SnapshotName-1, and s5 has four of them. A lost update would shorten the chain.
        EXPECT_NE(std::string::npos, info.find("SnapshotName-1-1-1-1=\"s5\"")) << info;
    }
    // Every disk known and held by its machine (7.0's list hdds names no holders).
    EXPECT_EQ(static_cast<size_t>(machines), [&] {
        size_t n = 0;
        for (int i = 0; i < machines; ++i) {
            std::string info = vbm({"showhdinfo", slot_dir_ + "/d" + std::to_string(i) + ".vdi"}).output;
            if (info.find("In use by VMs:  vm" + std::to_string(i) + " (UUID: ") != std::string::npos) ++n;
        }
        return n;
    }());
}

}  // namespace
