// Scripted faults of the simulator, and many VBoxManage invocations at once.
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "sim/vbox/sim_test_fixture.h"

namespace {

class VBoxSimFaultsTest : public VBoxSimTest {
  protected:
    void faults(const std::string& text) {
        write_slot_file("faults.txt", text);
        setenv("VBOXSIM_FAULTS", (slot_dir_ + "/faults.txt").c_str(), 1);
    }
    void idle_vm(const std::string& vm) {
        write_slot_file(vm + ".vdi", "idle disk");
        create_vm(vm, vm + ".vdi", false);
    }
};

TEST_F(VBoxSimFaultsTest, CountedFailureHitsOnlyMatchingCallsAndOnlyTheFirstN) {
    idle_vm("vm1");
    faults("# the session lock, twice, for pause only\n"
           "fail cmd=controlvm match=\"pause\" code=0x80BB0007 times=2\n");
    start_vm("vm1");
    for (int i = 0; i < 2; ++i) {
        VBM_RESULT r = vbm({"controlvm", "vm1", "pause"});
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.output.find("(0x80bb0007)")) << r.output;
        EXPECT_EQ("running", vm_state("vm1"));
    }
    VBM_RESULT third = vbm({"controlvm", "vm1", "pause"});
    EXPECT_EQ(0, third.status) << third.output;
    EXPECT_EQ("paused", vm_state("vm1"));
    EXPECT_EQ(0, vbm({"controlvm", "vm1", "resume"}).status);
}

TEST_F(VBoxSimFaultsTest, FailureKinds) {
    idle_vm("vm1");
    struct CASE {
        const char* fault;
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {"fail cmd=list code=CO_E_SERVER_EXEC_FAILURE", {"list", "hostinfo"}, "(0x80080005)"},
        {"rpc cmd=showvminfo", {"showvminfo", "vm1", "--machinereadable"}, "RPC_S_SERVER_UNAVAILABLE"},
        {"fail cmd=showhdinfo code=VBOX_E_FILE_ERROR message=\"UUID {1} of the medium does not match the value {2}\"",
         {"showhdinfo", "x.vdi"}, "does not match the value"},
        {"fail cmd=* match=\"vm1_net\" code=0x80004005", {"bandwidthctl", "vm1", "set", "vm1_net", "--limit", "1K"}, "(0x80004005)"},
        {"fail cmd=snapshot", {"snapshot", "vm1", "list"}, "(0x80004005)"},
    };
    for (const auto& c : cases) {
        faults(std::string(c.fault) + "\n");
        VBM_RESULT r = vbm(c.args);
        EXPECT_EQ(1, r.status) << c.fault;
        EXPECT_NE(std::string::npos, r.output.find(c.expected)) << c.fault << ": " << r.output;
    }
    // A fault for another sub-command or text leaves a command alone.
    faults("fail cmd=startvm\nfail cmd=showvminfo match=\"other\"\n");
    EXPECT_EQ("poweroff", vm_state("vm1"));
}

TEST_F(VBoxSimFaultsTest, HostFaults) {
    faults("version text=\"5.2.8r121009\"\nno-extpack\nkernel-warning\nno-bridgedifs\nhang cmd=--version seconds=0.2 times=1\n");
    EXPECT_EQ("5.2.8r121009\n", vbm({"--version"}).output);
    EXPECT_EQ(std::string::npos, vbm({"list", "extpacks"}).output.find("VBoxVRDP"));
    std::string host = vbm({"list", "hostinfo"}).output;
    EXPECT_NE(std::string::npos, host.find("WARNING: The vboxdrv kernel module is not loaded."));
    EXPECT_NE(std::string::npos, host.find("Processor count:"));
    EXPECT_EQ(std::string::npos, vbm({"list", "bridgedifs"}).output.find("Name:"));
    unsetenv("VBOXSIM_FAULTS");
    EXPECT_NE(std::string::npos, vbm({"list", "extpacks"}).output.find("Oracle VM VirtualBox Extension Pack"));
    EXPECT_NE(std::string::npos, vbm({"list", "extpacks"}).output.find("VBoxVRDP"));
    EXPECT_EQ(std::string::npos, vbm({"list", "hostinfo"}).output.find("vboxdrv"));
    EXPECT_NE(std::string::npos, vbm({"list", "bridgedifs"}).output.find("Name:            eth0\n"));
}

TEST_F(VBoxSimFaultsTest, VmLogLinesAndPowerUpFailure) {
    idle_vm("vm1");
    faults("vmlog text=\"VERR_VMX_NO_VMX: no VT-x\"\nvmlog text=\"EXIT_OUT_OF_MEMORY\"\nstartfail times=1\n");
    VBM_RESULT r = vbm({"startvm", "vm1", "--type", "headless"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.output.find("terminated unexpectedly during startup")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("(0x80004005)"));
    EXPECT_EQ("poweroff", vm_state("vm1"));
    std::string log = read_slot_file("vm1/Logs/VBox.log");
    EXPECT_NE(std::string::npos, log.find(" VERR_VMX_NO_VMX: no VT-x\n"));
    EXPECT_NE(std::string::npos, log.find(" EXIT_OUT_OF_MEMORY\n"));
    EXPECT_NE(std::string::npos, log.find("Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"));
    // The power-up failure was counted once: the second start runs.
    start_vm("vm1");
    EXPECT_EQ("running", vm_state("vm1"));
}

TEST_F(VBoxSimFaultsTest, CrashAndGuruAtGuestTime) {
    idle_vm("vm1");
    idle_vm("vm2");
    faults("crash vm=vm1 at=0.3\nguru vm=vm2 at=0.3\n");
    start_vm("vm1");
    start_vm("vm2");
    EXPECT_TRUE(wait_for([&] { return vm_state("vm1") == "aborted"; })) << vm_state("vm1");
    EXPECT_TRUE(wait_for([&] { return vm_state("vm2") == "gurumeditation"; })) << vm_state("vm2");
    EXPECT_NE(std::string::npos, read_slot_file("vm2/Logs/VBox.log").find("Guru Meditation"));
    EXPECT_EQ(0, vbm({"controlvm", "vm2", "poweroff"}).status);
    EXPECT_EQ("poweroff", vm_state("vm2"));
}

TEST_F(VBoxSimFaultsTest, ConcurrentInvocationsKeepTheStateWhole) {
    const int machines = 6;
    for (int i = 0; i < machines; ++i) write_slot_file("d" + std::to_string(i) + ".vdi", "x");
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    // A reader that must never see a torn state file.
    std::thread reader([&] {
        while (!done) {
            std::string text = read_slot_file(".vboxhome/vboxsim.state");
            if (!text.empty() && text.size() >= 4 && text.compare(text.size() - 4, 4, "eof\n") != 0) ++failures;
        }
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < machines; ++i) {
        writers.emplace_back([&, i] {
            std::string vm = "vm" + std::to_string(i);
            if (vbm({"createvm", "--name", vm, "--basefolder", slot_dir_, "--register"}).status) ++failures;
            if (vbm({"storagectl", vm, "--name", "Hard Disk Controller", "--add", "ide"}).status) ++failures;
            if (vbm({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                     "--type", "hdd", "--medium", slot_dir_ + "/d" + std::to_string(i) + ".vdi"}).status)
                ++failures;
            for (int k = 1; k <= 5; ++k) {
                if (vbm({"modifyvm", vm, "--memory", std::to_string(100 * k)}).status) ++failures;
                if (vbm({"snapshot", vm, "take", "s" + std::to_string(k)}).status) ++failures;
                vbm({"showvminfo", "vm0", "--machinereadable"});
            }
        });
    }
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(0, failures.load());
    std::string vms = vbm({"list", "vms"}).output;
    for (int i = 0; i < machines; ++i) {
        std::string vm = "vm" + std::to_string(i);
        EXPECT_NE(std::string::npos, vms.find("\"" + vm + "\" {")) << vms;
        std::string info = vbm({"showvminfo", vm, "--machinereadable"}).output;
        EXPECT_NE(std::string::npos, info.find("memory=500\n")) << vm;
        EXPECT_NE(std::string::npos, info.find("SnapshotName-1-1-1-1=\"s5\"")) << info;
    }
    EXPECT_EQ(static_cast<size_t>(machines), [&] {
        std::string hdds = vbm({"list", "hdds"}).output;
        size_t n = 0;
        for (size_t p = hdds.find("In use by VMs:"); p != std::string::npos; p = hdds.find("In use by VMs:", p + 1)) ++n;
        return n;
    }());
}

}  // namespace
