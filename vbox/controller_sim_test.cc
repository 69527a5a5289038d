// SPDX-License-Identifier: Apache-2.0
// The controller against the VirtualBox stand-in: the command sequences of VM
// creation as the tool receives them, run from each starting state, and cleanup
// with each media layout. Every VM process a test starts is ended by the test.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/network.h"
#include "runtime/gavra_api.h"
#include "sim/testsupport/slot_dir_test.h"
#include "vbox/fake_vboxmanage_test.h"
#include "vbox/vbm_popen.h"
#include "vbox/vbox_vboxmanage.h"

namespace {

using ARGS = std::vector<std::string>;
const char* const VM = "gavra_0123456789abcdef";

class ControllerSimTest : public SlotDirTest {
  protected:
    // The base SetUp comes first because the paths below are built from slot_dir_. The controller
    // comes last because setup() hands it the host facts from aid, which must be filled in by
    // then.
    void SetUp() override {
        SlotDirTest::SetUp();
        ASSERT_EQ(0, access(VELMARA_SIM_BIN "/VBoxManage", X_OK))
            << "the VirtualBox stand-in is not built: " VELMARA_SIM_BIN "/VBoxManage";
        use_simulators();
        setenv("VBOXSIM_RECORD", (slot_dir_ + "/record.txt").c_str(), 1);
        setenv("VBOXSIM_FAULTS", (slot_dir_ + "/faults.txt").c_str(), 1);
        write_slot_file("faults.txt", "");
        // The pauses, gavra_status and aid are shared by the whole process, so whatever an earlier
        // test left in them has to be cleared before this one starts.
        recorded_pauses().clear();
        gavra_status.quit_request = 0;
        gavra_status.no_heartbeat = 0;
        aid.clear();
        // The log texts that tests look for contain this number, as in "slot#2".
        aid.slot = 2;
        aid.major_version = 7;
        aid.minor_version = 4;
        aid.release = 0;
        // With these features the default job sends no --hwvirtex command.
        // AccelerationIsSwitchedOffOrA64BitGuestRefused replaces the string to get the other
        // behaviour.
        snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "fpu vmx sse2");
        write_slot_file("vm_image.vdi", std::string(4096, '\0'));
        setup(vm_, VM);
    }
    // The process ids are read from logs inside the slot directory, so the VM processes are ended
    // before the base TearDown runs. The shared globals are then reset, since a test may have set
    // quit_request.
    void TearDown() override {
        end_vm_processes();
        gavra_status.quit_request = 0;
        aid.clear();
        SlotDirTest::TearDown();
    }

    // A controller as the driver sets it up, initialised against the stand-in.
    void setup(vboxmanage::VBOX_VM& vm, const std::string& name) {
        vm.take_host_facts(aid);   // as the driver hands them in
        vm.master_name = name;
        vm.master_description = "result_1";
        vm.cpu_count = "2";
        vm.os_name = "Linux26";
        vm.memory_size_mb = 512;
        vm.image_file = "vm_image.vdi";
        vm.iso_image_file = "vm_isocontext.iso";
        vm.cache_disk_file = "vm_cache.vdi";
        vm.floppy_image_file = "floppy.img";
        vm.waits = recording_waits();
        // Set after waits is assigned, because that assignment replaces the whole structure and
        // would undo these two limits.
        vm.waits.start_pid_tries = 10;
        vm.waits.stop_wait_seconds = 20;
        // Captured here rather than through quietly(), so that setting up a second controller in
        // the middle of a test leaves log_ alone.
        testing::internal::CaptureStderr();
        int retval = vm.initialize();
        testing::internal::GetCapturedStderr();
        // In a helper an ASSERT only returns from the helper. When a test body calls setup()
        // itself, the failure is recorded but the body goes on.
        ASSERT_EQ(0, retval);
    }
    // Kills every VM process whose id a VM log in the slot names.
    void end_vm_processes() {
        // With an error code the iterator does not throw when the directory cannot be opened; it
        // equals the end iterator and the loop body never runs.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(slot_dir_, ec)) {
            // An entry without such a log, for example a disk image, gives a stream that failed to
            // open, and getline ends the inner loop at once.
            std::ifstream log(e.path() / "Logs" / "VBox.log");
            std::string line;
            while (std::getline(log, line)) {
                size_t p = line.find("Process ID: ");
                if (p != std::string::npos) {
                    // The label "Process ID: " is 12 characters long, so the number starts at p +
                    // 12. atoi gives 0 when no digits follow.
                    int pid = atoi(line.c_str() + p + 12);
                    // kill() treats 0 as the caller's own process group and -1 as every process it
                    // may signal, so those values must never get through; 1 is the init process.
                    // The result is ignored because the process may have ended already.
                    if (pid > 1) kill(pid, SIGKILL);
                }
            }
        }
    }
    // Runs f with stderr captured and returns its result as an int. Calls must not be nested,
    // since googletest allows one stderr capture at a time. Callers wrap a call whose result they
    // do not need in a lambda that returns 0, and turn a bool into 1 or 0.
    template <typename F>
    int quietly(F f) {
        testing::internal::CaptureStderr();
        int retval = f();
        log_ = testing::internal::GetCapturedStderr();
        return retval;
    }
    // The stand-in's record of what it received, without "-q", from line `from` on.
    std::vector<ARGS> record(size_t from = 0) {
        std::vector<ARGS> out;
        std::istringstream in(read_slot_file("record.txt"));
        std::string line;
        for (size_t i = 0; std::getline(in, line); ++i) {
            // Lines are counted before they are split, and each one yields an entry even if it has
            // no words. That is why a record_size() taken earlier works as `from`: with 5 lines
            // recorded so far, record(5) starts at the next command.
            if (i < from) continue;
            ARGS words;
            vbm_split_command(line, words);
            // Dropped so that the expected lists need not repeat it for each command.
            if (!words.empty() && words[0] == "-q") words.erase(words.begin());
            out.push_back(words);
        }
        return out;
    }
    size_t record_size() { return record().size(); }
    // The sub-commands (first word, with the second for list/controlvm/snapshot).
    std::vector<std::string> verbs(size_t from = 0) {
        std::vector<std::string> out;
        for (const ARGS& a : record(from)) {
            if (a.empty()) continue;
            std::string v = a[0];
            if ((v == "list" || v == "snapshot" || v == "controlvm" || v == "closemedium") &&
                a.size() > 2) {
                // For controlvm the word at 1 is the VM, so the action is at 2: controlvm NAME
                // poweroff becomes "controlvm poweroff". The size test guards that index.
                v += " " + a[v == "list" ? 1 : 2];
            }
            out.push_back(v);
        }
        return out;
    }
    // Compares whole argument lists, in order and with empty words included. A command with an
    // extra word such as --delete is therefore a different command, which the clean-up tests rely
    // on.
    bool received(const ARGS& args, size_t from = 0) {
        for (const ARGS& a : record(from)) {
            if (a == args) return true;
        }
        return false;
    }
    bool received_starting(const ARGS& prefix, size_t from = 0) {
        for (const ARGS& a : record(from)) {
            // The size is tested first so that std::equal does not read past the end of a command
            // shorter than the prefix.
            if (a.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), a.begin())) {
                return true;
            }
        }
        return false;
    }
    // Every traced attempt's result code (the "Exit Code" of vbox_trace.txt).
    std::vector<int> traced_results() {
        std::vector<int> out;
        std::string trace = read_slot_file("vbox_trace.txt");
        // The newlines on both sides tie the match to a whole line, so a longer output line that
        // merely contains the words is not counted.
        std::regex code("\nExit Code: (-?\\d+)\n");
        for (std::sregex_iterator it(trace.begin(), trace.end(), code), end; it != end; ++it) {
            out.push_back(std::stoi((*it)[1]));
        }
        return out;
    }
    // Asks the stand-in directly (no trace) for the VM's machine-readable facts.
    std::string machine_info(const std::string& name) {
        std::string command = "showvminfo \"" + name + "\" --machinereadable ";
        std::string output;
        vbm_popen(command, output, "x", false, false, 45, false, recording_waits());
        return output;
    }

    vboxmanage::VBOX_VM vm_;
    // Overwritten by each quietly() call, including one that only asks is_registered().
    std::string log_;
};

TEST_F(ControllerSimTest, DefaultJobCreatesTheVmWithEveryCommandAccepted) {
    const size_t before = record_size();
    EXPECT_EQ(0, quietly([&] { return vm_.create_vm(); }));
    const std::string s = slot_dir_;
    // The complete sequence for a job with no optional feature switched on. It is compared as a
    // whole, so a command that is added, dropped, reordered or differently quoted fails the test.
    const std::vector<ARGS> expected = {
        {"createvm", "--name", VM, "--basefolder", s, "--ostype", "Linux26", "--register"},
        {"modifyvm", VM, "--description", "result_1"},
        {"modifyvm", VM, "--memory", "512"},
        {"modifyvm", VM, "--cpus", "2"},
        {"modifyvm", VM, "--acpi", "on", "--ioapic", "on"},
        {"modifyvm", VM, "--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"},
        {"modifyvm", VM, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
        {"modifyvm", VM, "--cableconnected1", "off"},
        {"modifyvm", VM, "--usb", "off"},
        {"modifyvm", VM, "--uart1", "off", "--uart2", "off"},
        {"modifyvm", VM, "--lpt1", "off", "--lpt2", "off"},
        {"modifyvm", VM, "--audio-driver", "none", "--audio-enabled", "off"},
        {"modifyvm", VM, "--clipboard-mode", "disabled"},
        {"modifyvm", VM, "--draganddrop", "disabled"},
        {"storagectl", VM, "--name", "Hard Disk Controller", "--add", "ide", "--controller",
         "PIIX4"},
        {"storageattach", VM, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "hdd", "--setuuid", "", "--medium", s + "/vm_image.vdi"},
        {"bandwidthctl", VM, "add", std::string(VM) + "_net", "--type", "network", "--limit",
         "1024G"},
        {"modifyvm", VM, "--nicbandwidthgroup1", std::string(VM) + "_net"},
    };
    EXPECT_EQ(expected, record(before));
    for (int code : traced_results()) EXPECT_EQ(0, code) << read_slot_file("vbox_trace.txt");
    // The queries follow the comparison above, so that they do not end up among the commands it
    // checks.
    EXPECT_TRUE(vm_.is_vm_machine_configuration_available());
    EXPECT_EQ(0, quietly([&] { return vm_.is_registered(); }));
    std::string info = machine_info(VM);
    EXPECT_NE(std::string::npos, info.find("memory=512")) << info;
    EXPECT_NE(std::string::npos, info.find("cpus=2")) << info;
}

TEST_F(ControllerSimTest, IsoContextualisationWithCacheDiskAndFloppy) {
    // Both files are written before create_vm because the controller attaches them by path. The
    // floppy image is not written here.
    write_slot_file("vm_isocontext.iso", std::string(2048, 'i'));
    write_slot_file("vm_cache.vdi", std::string(4096, '\0'));
    vm_.enable_isocontextualization = true;
    vm_.enable_cache_disk = true;
    vm_.enable_floppyio = true;
    const size_t before = record_size();
    EXPECT_EQ(0, quietly([&] { return vm_.create_vm(); }));
    const std::string s = slot_dir_;
    // This layout uses a SATA controller where the default job uses IDE. The ISO takes port 0 and
    // the cache disk port 1.
    EXPECT_TRUE(received({"storagectl", VM, "--name", "Hard Disk Controller", "--add", "sata",
                          "--controller", "IntelAHCI", "--hostiocache", "off", "--portcount", "3"},
                         before));
    EXPECT_TRUE(received({"storagectl", VM, "--name", "Floppy Controller", "--add", "floppy"}, before));
    EXPECT_TRUE(received({"storageattach", VM, "--storagectl", "Hard Disk Controller", "--port",
                          "0", "--device", "0", "--type", "dvddrive", "--medium",
                          s + "/vm_isocontext.iso"},
                         before));
    EXPECT_TRUE(received({"storageattach", VM, "--storagectl", "Hard Disk Controller", "--port",
                          "1", "--device", "0", "--type", "hdd", "--setuuid", "", "--medium",
                          s + "/vm_cache.vdi"},
                         before));
    EXPECT_TRUE(received({"storageattach", VM, "--storagectl", "Floppy Controller", "--port", "0",
                          "--device", "0", "--medium", s + "/floppy.img"},
                         before));
    // A prefix without the medium, so that it catches any hard disk on port 0, whatever its path.
    EXPECT_FALSE(received_starting({"storageattach", VM, "--storagectl", "Hard Disk Controller",
                                    "--port", "0", "--device", "0", "--type", "hdd"},
                                   before))
        << "the disk image is not attached with an ISO";
    for (int code : traced_results()) EXPECT_EQ(0, code) << read_slot_file("vbox_trace.txt");
    ASSERT_NE(nullptr, vm_.floppy.get());
}

TEST_F(ControllerSimTest, BridgedNetworkingPortForwardsAndRemoteDesktop) {
    vm_.network_bridged_mode = true;
    vm_.enable_network = true;
    vm_.enable_remotedesktop = true;
    vm_.enable_shared_directory = true;
    vm_.pf_guest_port = 80;
    VBOX_PORT_FORWARD remote;
    int fixed = 0;
    // Asks for a port that is free at this moment instead of writing a number into the test, which
    // might be in use on the host.
    ASSERT_EQ(0, gavra_get_port(true, fixed));   // kept only while it is free
    remote.host_port = fixed;
    remote.guest_port = 22;
    remote.is_remote = true;
    vm_.port_forwards.push_back(remote);
    // The directory has to exist before create_vm, or the controller leaves the shared folder out.
    std::filesystem::create_directories(slot_dir_ + "/shared");
    const size_t before = record_size();
    EXPECT_EQ(0, quietly([&] { return vm_.create_vm(); }));

    EXPECT_TRUE(received({"list", "bridgedifs"}, before));
    EXPECT_TRUE(received({"modifyvm", VM, "--bridgeadapter1", "eth0"}, before));
    EXPECT_TRUE(received({"modifyvm", VM, "--cableconnected1", "on"}, before));
    // Fatal, because the expected rule below is built from this number and means nothing without a
    // real port.
    ASSERT_GT(vm_.pf_host_port, 0);
    // The fields of a rule are name, protocol, host address, host port, guest address and guest
    // port. The remote forward leaves the host address empty; the one made from pf_guest_port is
    // bound to 127.0.0.1.
    EXPECT_TRUE(received({"modifyvm", VM, "--natpf1", ",tcp,," + std::to_string(fixed) + ",,22"}, before));
    EXPECT_TRUE(received({"modifyvm", VM, "--natpf1",
                          ",tcp,127.0.0.1," + std::to_string(vm_.pf_host_port) + ",,80"},
                         before));
    ASSERT_GT(vm_.remote_desktop_port, 0);
    EXPECT_TRUE(received({"modifyvm", VM, "--vrde", "on", "--vrdeextpack", "default",
                          "--vrdeauthlibrary", "default", "--vrdeauthtype", "null", "--vrdeport",
                          std::to_string(vm_.remote_desktop_port), "--vrdeaddress", "127.0.0.1"},
                         before));
    // The extra parentheses are needed because the preprocessor would otherwise split the braced
    // list at its commas. The shared folder is the last command of the creation.
    EXPECT_EQ((ARGS{"sharedfolder", "add", VM, "--name", "shared", "--hostpath",
                    slot_dir_ + "/shared"}),
              record().back());
    for (int code : traced_results()) EXPECT_EQ(0, code) << read_slot_file("vbox_trace.txt");
    std::string info = machine_info(VM);
    EXPECT_NE(std::string::npos, info.find("vrde=\"on\"")) << info;
}

TEST_F(ControllerSimTest, RemoteDesktopWithoutTheExtensionPack) {
    // The missing extension pack must not fail the job: the controller asks for the list, sends no
    // --vrde command, leaves the port at 0 and still returns 0.
    write_slot_file("faults.txt", "no-extpack\n");
    vm_.enable_remotedesktop = true;
    const size_t before = record_size();
    EXPECT_EQ(0, quietly([&] { return vm_.create_vm(); }));
    EXPECT_TRUE(received({"list", "extpacks"}, before));
    EXPECT_FALSE(received_starting({"modifyvm", VM, "--vrde"}, before));
    EXPECT_EQ(0, vm_.remote_desktop_port);
    EXPECT_NE(std::string::npos,
              log_.find("Required extension pack not installed, remote desktop not enabled."));
}

// VirtualBox refuses a shared folder on a path that is missing or a file; a slot
// whose "shared" could not be made (start-up has said why) gets a VM without
// the folder at once, and the job runs without it.
TEST_F(ControllerSimTest, ASlotWithoutASharedDirectoryGetsAVmWithoutTheFolder) {
    // One row for each state of the slot's "shared" entry. The VMs have different names because
    // they all stay registered in the same slot, and machine_info must find the one that belongs
    // to the row.
    struct CASE {
        const char* what;
        const char* vm;
        bool make_dir, make_file;
    } cases[] = {
        {"missing", "gavra_noshare", false, false},
        {"a file", "gavra_fileshare", false, true},
        {"a directory", "gavra_share", true, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous row left, be it a file or a directory, so that the "missing"
        // state and the two others start from nothing.
        std::filesystem::remove_all(slot_dir_ + "/shared");
        if (c.make_dir) std::filesystem::create_directories(slot_dir_ + "/shared");
        if (c.make_file) write_slot_file("shared", "not a folder");
        vboxmanage::VBOX_VM vm;
        setup(vm, c.vm);
        write_slot_file(std::string(c.vm) + ".vdi", std::string(4096, '\0'));
        // Replaces the name that setup() filled in, so that each VM has a disk image of its own
        // and the rows do not compete for one.
        vm.image_file = std::string(c.vm) + ".vdi";
        vm.enable_shared_directory = true;
        const size_t before = record_size();
        EXPECT_EQ(0, quietly([&] { return vm.create_vm(); })) << log_;
        // Taken before machine_info adds its own query.
        const bool sent = received_starting({"sharedfolder", "add", c.vm}, before);
        const std::string info = machine_info(c.vm);
        if (c.make_dir) {
            EXPECT_TRUE(sent);
            EXPECT_NE(std::string::npos, info.find("SharedFolderNameMachineMapping1=\"shared\"")) << info;
        } else {
            EXPECT_FALSE(sent) << "VirtualBox would refuse it";
            EXPECT_EQ(std::string::npos, info.find("SharedFolderNameMachineMapping1")) << info;
            EXPECT_NE(std::string::npos, log_.find("The slot has no 'shared' directory: the VM is created without "
                                                   "its shared folder"))
                << log_;
        }
    }
}

TEST_F(ControllerSimTest, AccelerationIsSwitchedOffOrA64BitGuestRefused) {
    snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "fpu svm hypervisor");
    // SetUp already gave vm_ the earlier features, so it has to take the changed ones again. The
    // second controller below is set up after the change and needs no such call.
    vm_.take_host_facts(aid);
    const size_t before = record_size();
    EXPECT_EQ(0, quietly([&] { return vm_.create_vm(); }));
    EXPECT_TRUE(received({"modifyvm", VM, "--hwvirtex", "off"}, before));
    for (int code : traced_results()) EXPECT_EQ(0, code);

    vboxmanage::VBOX_VM wide;
    setup(wide, "gavra_wide");
    wide.os_name = "Ubuntu_64";
    const size_t mark = record_size();
    // The same host makes a 64-bit guest an error rather than a slower VM. The refusal has to come
    // before any storage command, so that no disk is attached to a VM that cannot be used.
    EXPECT_EQ(ERR_INVALID_PARAM, quietly([&] { return wide.create_vm(); }));
    EXPECT_FALSE(received_starting({"modifyvm", "gavra_wide", "--hwvirtex"}, mark));
    EXPECT_FALSE(received_starting({"storagectl"}, mark));
    EXPECT_FALSE(received_starting({"storageattach"}, mark));
}

TEST_F(ControllerSimTest, ATransientSessionLockDuringCreationIsRetried) {
    // Fails the first modifyvm that contains --memory and no later one, so that the repeated
    // command succeeds.
    write_slot_file("faults.txt", "fail cmd=modifyvm code=0x80BB0007 times=1 match=--memory\n");
    EXPECT_EQ(0, quietly([&] { return vm_.create_vm(); }));
    // Exactly one pause of 1 is expected, which shows that the command was retried once. The pause
    // list was emptied in SetUp.
    EXPECT_EQ((std::vector<double>{1}), recorded_pauses());
    EXPECT_EQ(std::string::npos, log_.find("Error in")) << log_;
}

TEST_F(ControllerSimTest, RunCreatesAndStartsANewVm) {
    const size_t before = record_size();
    EXPECT_EQ(0, quietly([&] { return vm_.run(false); }));
    std::vector<std::string> v = verbs(before);
    // Fatal, because the checks below index into the list and call back() on it.
    ASSERT_GE(v.size(), 4u);
    EXPECT_EQ("showvminfo", v[0]);
    EXPECT_EQ("showhdinfo", v[1]) << "the disk image probe comes before the creation";
    EXPECT_NE(v.end(), std::find(v.begin(), v.end(), "createvm"));
    EXPECT_EQ("startvm", v.back());
    EXPECT_TRUE(received({"startvm", VM, "--type", "headless"}, before));
    EXPECT_TRUE(vm_.started);
    EXPECT_GT(vm_.vm_pid, 0);
    // The VM is started by run(), but online is checked only after a poll has looked at its state.
    EXPECT_EQ(0, quietly([&] { return vm_.poll(false); }));
    EXPECT_TRUE(vm_.online);
}

TEST_F(ControllerSimTest, RunOfARegisteredVmStartsItWithoutCreating) {
    ASSERT_EQ(0, quietly([&] { return vm_.create_vm(); }));
    // A second controller for the same VM knows nothing of what the first one did, like a client
    // that was restarted. It has to find the VM by asking.
    vboxmanage::VBOX_VM again;
    setup(again, VM);
    const size_t before = record_size();
    EXPECT_EQ(0, quietly([&] { return again.run(false); }));
    // The exact list shows that neither the disk probe nor createvm is sent when the VM is already
    // registered.
    EXPECT_EQ((std::vector<std::string>{"showvminfo", "showvminfo", "startvm"}), verbs(before));
    EXPECT_TRUE(again.started);
}

TEST_F(ControllerSimTest, RunOfARunningVmPowersItOffFirst) {
    ASSERT_EQ(0, quietly([&] { return vm_.run(false); }));
    vboxmanage::VBOX_VM again;
    setup(again, VM);
    const size_t before = record_size();
    EXPECT_EQ(0, quietly([&] { return again.run(false); }));
    std::vector<std::string> v = verbs(before);
    ASSERT_GE(v.size(), 4u);
    // Two queries come first, so the power-off is the third command. It has to precede startvm,
    // which is checked as the last one.
    EXPECT_EQ("controlvm poweroff", v[2]);
    EXPECT_EQ("startvm", v.back());
}

TEST_F(ControllerSimTest, RunRegistersASettingsFileLeftInTheSlot) {
    ASSERT_EQ(0, quietly([&] { return vm_.create_vm(); }));
    std::string command = "unregistervm \"" + std::string(VM) + "\" ", output;
    // Without --delete the registration goes but the settings file stays. The next two checks
    // confirm that starting point, since otherwise the test could pass by creating the VM anew.
    ASSERT_EQ(0, vbm_popen(command, output, "x", false, false, 45, false, recording_waits()));
    ASSERT_TRUE(vm_.is_vm_machine_configuration_available());
    ASSERT_EQ(ERR_NOT_FOUND, quietly([&] { return vm_.is_registered(); }));

    vboxmanage::VBOX_VM again;
    setup(again, VM);
    const size_t before = record_size();
    EXPECT_EQ(0, quietly([&] { return again.run(false); }));
    EXPECT_TRUE(received({"registervm", slot_dir_ + "/" + VM + "/" + VM + ".vbox"}, before));
    EXPECT_FALSE(received_starting({"createvm"}, before));
    EXPECT_EQ("startvm", verbs(before).back());
    EXPECT_NE(std::string::npos, log_.find("Register VM. (" + std::string(VM) + ", slot#2)"));
    EXPECT_EQ(nullptr, again.floppy.get());
}

TEST_F(ControllerSimTest, RunRemovesAStaleVmHoldingTheDiskKeepingTheImage) {
    vboxmanage::VBOX_VM old_vm;
    // setup() gives both controllers the same image name in the same slot, which is how the
    // earlier VM comes to hold the disk that vm_ needs.
    setup(old_vm, "gavra_earlier_task");
    ASSERT_EQ(0, quietly([&] { return old_vm.create_vm(); }));
    std::string info = machine_info("gavra_earlier_task");
    std::smatch uuid;
    // The match refers to the characters of info, so info must stay alive and unchanged for as
    // long as uuid is used.
    ASSERT_TRUE(std::regex_search(info, uuid, std::regex("UUID=\"([^\"]+)\""))) << info;

    const size_t before = record_size();
    EXPECT_EQ(0, quietly([&] { return vm_.run(false); }));
    // The stale VM is removed by its UUID, not by name.
    EXPECT_TRUE(received({"unregistervm", uuid[1].str(), "--delete"}, before));
    EXPECT_TRUE(received({"closemedium", "disk", slot_dir_ + "/vm_image.vdi"}, before))
        << "the stale VM's media are closed, not deleted";
    // Matches only the form with --delete, so it does not clash with the plain closemedium
    // expected just above.
    EXPECT_FALSE(received({"closemedium", "disk", slot_dir_ + "/vm_image.vdi", "--delete"}, before));
    EXPECT_TRUE(received_starting({"createvm", "--name", VM}, before));
    EXPECT_EQ("startvm", verbs(before).back());
    EXPECT_TRUE(slot_file_exists("vm_image.vdi"));
    // Removing the other VM must not leave the controller pointing at it: the name is the task's
    // own again.
    EXPECT_EQ(VM, vm_.vm_name);
    EXPECT_EQ(ERR_NOT_FOUND,
              quietly([&] { return old_vm.is_registered(); }));
}

// A VM of another task may hold the slot's disk on a controller of its own name:
// the disk is detached from there before the VM is removed with its files.
TEST_F(ControllerSimTest, AStaleVmsDiskIsDetachedWhereverItIsAttached) {
    for (bool detach_fails : {false, true}) {
        SCOPED_TRACE(detach_fails ? "the detach fails" : "the detach works");
        // The rule matches only "--medium none". The attach in the set-up below names a disk file
        // and so still works while the fault is in place.
        write_slot_file("faults.txt",
                        detach_fails ? "fail cmd=storageattach match=\"--medium none\"\n" : "");
        const std::string disk = slot_dir_ + "/vm_image.vdi";
        std::string command, output;
        for (const std::string& args :
             {std::string("createvm --name \"stale_vm\" --basefolder \"") + slot_dir_ + "\" --register",
              std::string("storagectl \"stale_vm\" --name \"SATA\" --add sata"),
              "storageattach \"stale_vm\" --storagectl \"SATA\" --port 0 --device 0 --type hdd "
              "--medium \"" + disk + "\""}) {
            command = args;
            ASSERT_EQ(0, vbm_popen(command, output, "set-up", false, false, 45, false, recording_waits()))
                << output;
        }
        std::smatch uuid;
        std::string info = machine_info("stale_vm");
        ASSERT_TRUE(std::regex_search(info, uuid, std::regex("UUID=\"([^\"]+)\""))) << info;

        const size_t before = record_size();
        EXPECT_EQ(0, quietly([&] { return vm_.run(false); })) << log_;
        // The controller is called "SATA" here and not "Hard Disk Controller", so the right name
        // can only come from what VirtualBox reports about the stale VM.
        EXPECT_TRUE(received({"storageattach", uuid[1].str(), "--storagectl", "SATA", "--port", "0",
                              "--device", "0", "--medium", "none"},
                             before));
        EXPECT_NE(std::string::npos,
                  log_.find("Detaching the slot's disk image from the VM (controller 'SATA', port 0)."));
        if (detach_fails) {
            // In VirtualBox, unregistervm --delete also deletes the disks still attached. When the
            // detach has failed, the plain form is the one that leaves the slot's image in place.
            EXPECT_TRUE(received({"unregistervm", uuid[1].str()}, before));
            EXPECT_FALSE(received({"unregistervm", uuid[1].str(), "--delete"}, before));
            EXPECT_NE(std::string::npos,
                      log_.find("The slot's disk image is still held by the VM: removing the VM "
                                "without deleting its disks."));
        } else {
            EXPECT_TRUE(received({"unregistervm", uuid[1].str(), "--delete"}, before));
            EXPECT_EQ(std::string::npos, log_.find("still held"));
        }
        EXPECT_TRUE(slot_file_exists("vm_image.vdi")) << "the slot's disk image is kept";
        EXPECT_EQ("startvm", verbs(before).back()) << "the task runs on it";
        EXPECT_NE(std::string::npos, machine_info(VM).find(disk));

        // Back to the start for the next case.
        quietly([&] {
            // The poll comes first because poweroff acts on the state that a poll found. Without
            // it the VM would still be running when it is to be removed.
            vm_.poll(false);
            vm_.poweroff();
            vm_.deregister_vm(false);
            return 0;
        });
        command = "unregistervm \"stale_vm\" ";
        // The result is ignored, since the run above normally has removed this VM already.
        vbm_popen(command, output, "x", false, false, 45, false, recording_waits());
        // Written again so that the second case starts with the same image, whatever the removal
        // did to it.
        write_slot_file("vm_image.vdi", std::string(4096, '\0'));
    }
}

// Removing the task's own VM while keeping its files (a start that was stopped
// before its record existed, a folder of a person's own): never with the disk.
TEST_F(ControllerSimTest, RemovalThatKeepsTheMediaNeverDeletesTheSlotsDisk) {
    for (bool standalone : {false, true}) {
        SCOPED_TRACE(standalone ? "standalone" : "media kept");
        vboxmanage::VBOX_VM vm;
        setup(vm, VM);
        // The two rounds reach the same result by different routes: deregister_vm(false) with the
        // flag off, then deregister_vm(true) with the flag on.
        vm.keep_media_files = standalone;
        ASSERT_EQ(0, quietly([&] { return vm.create_vm(); }));
        // Another program holds the disk controller, which cannot be removed then.
        write_slot_file("faults.txt", "fail cmd=storagectl match=\"--remove\"\n"
                                      "fail cmd=storageattach match=\"--medium none\"\n");
        const size_t before = record_size();
        // The result is not checked; what counts is which form of unregistervm is sent and whether
        // the image is still there.
        quietly([&] { return vm.deregister_vm(standalone); });
        EXPECT_TRUE(received({"unregistervm", VM}, before)) << log_;
        EXPECT_FALSE(received({"unregistervm", VM, "--delete"}, before));
        EXPECT_TRUE(slot_file_exists("vm_image.vdi"));
        write_slot_file("faults.txt", "");
        // Both rounds use the same VM name, so the folder with its settings file has to go before
        // the next createvm.
        std::filesystem::remove_all(slot_dir_ + "/" + VM);
    }
}

TEST_F(ControllerSimTest, RegisterOnlyLeavesTheVmRegisteredAndStopped) {
    vm_.register_only = true;
    const size_t before = record_size();
    // The nonzero return is the expected one here, although the VM was registered: run() did not
    // start it, and the caller must not take it for a running VM.
    EXPECT_EQ(ERR_FOPEN, quietly([&] { return vm_.run(false); }));
    EXPECT_FALSE(received_starting({"startvm"}, before));
    EXPECT_EQ(0, quietly([&] { return vm_.is_registered(); }));
    EXPECT_FALSE(vm_.started);
}

TEST_F(ControllerSimTest, AQuitRequestAtTheStartLeavesTheVmStopped) {
    // Set before run(), which still creates the VM but stops short of startvm and returns a
    // recoverable failure. TearDown clears the flag for later tests.
    gavra_status.quit_request = 1;
    const size_t before = record_size();
    EXPECT_EQ(ERR_RECOVERABLE_VM_FAILURE, quietly([&] { return vm_.run(false); }));
    EXPECT_TRUE(received_starting({"createvm"}, before));
    EXPECT_FALSE(received_starting({"startvm"}, before));
    EXPECT_NE(std::string::npos, machine_info(VM).find("VMState=\"poweroff\""));
}

TEST_F(ControllerSimTest, CleanupOfTheDefaultLayoutDeletesTheDisk) {
    ASSERT_EQ(0, quietly([&] { return vm_.run(false); }));
    // The supervision loop polls before anything ends the VM; poweroff acts on
    // the state that poll found.
    ASSERT_EQ(0, quietly([&] { return vm_.poll(false); }));
    ASSERT_TRUE(vm_.online);
    const size_t before = record_size();
    quietly([&] {
        vm_.cleanup();
        return 0;
    });
    // Copied because the is_registered() call below goes through quietly() and replaces log_.
    const std::string cleanup_log = log_;
    const std::string s = slot_dir_;
    const std::string net = std::string(VM) + "_net";
    std::vector<std::string> v = verbs(before);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ("controlvm poweroff", v[0]);
    EXPECT_TRUE(received({"bandwidthctl", VM, "remove", net}, before));
    EXPECT_TRUE(received({"storagectl", VM, "--name", "Hard Disk Controller", "--remove"}, before));
    EXPECT_TRUE(received({"unregistervm", VM, "--delete"}, before));
    // The disk is closed last, once the VM is gone, because VirtualBox refuses to close a medium
    // that is still attached to a machine. This line also has to come before the is_registered()
    // query.
    EXPECT_EQ((ARGS{"closemedium", "disk", s + "/vm_image.vdi", "--delete"}), record().back());
    EXPECT_FALSE(slot_file_exists("vm_image.vdi"));
    EXPECT_EQ(ERR_NOT_FOUND, quietly([&] { return vm_.is_registered(); }));
    EXPECT_FALSE(vm_.is_vm_machine_configuration_available());
    EXPECT_NE(std::string::npos,
              cleanup_log.find("Deregistering VM. (" + std::string(VM) + ", slot#2)"));
    EXPECT_NE(std::string::npos, cleanup_log.find("Removing virtual disk drive from VirtualBox."));
    EXPECT_NE(std::string::npos, cleanup_log.find("Powering off VM."));
}

TEST_F(ControllerSimTest, CleanupOfTheIsoLayoutDeletesTheIsoAndCacheDiskOnly) {
    write_slot_file("vm_isocontext.iso", std::string(2048, 'i'));
    write_slot_file("vm_cache.vdi", std::string(4096, '\0'));
    vm_.enable_isocontextualization = true;
    vm_.enable_cache_disk = true;
    // Created but never started, so this cleanup has no process to stop.
    ASSERT_EQ(0, quietly([&] { return vm_.create_vm(); }));
    const size_t before = record_size();
    quietly([&] {
        vm_.cleanup();
        return 0;
    });
    const std::string s = slot_dir_;
    EXPECT_TRUE(received({"closemedium", "dvd", s + "/vm_isocontext.iso", "--delete"}, before));
    EXPECT_TRUE(received({"closemedium", "disk", s + "/vm_cache.vdi", "--delete"}, before));
    // The image was not attached in this layout, so cleanup has no claim on it. The prefix covers
    // the forms with and without --delete.
    EXPECT_FALSE(received_starting({"closemedium", "disk", s + "/vm_image.vdi"}, before));
    EXPECT_FALSE(slot_file_exists("vm_isocontext.iso"));
    EXPECT_FALSE(slot_file_exists("vm_cache.vdi"));
    EXPECT_TRUE(slot_file_exists("vm_image.vdi"));
    EXPECT_NE(std::string::npos, log_.find("Removing virtual ISO 9660 disk from VirtualBox."));
    EXPECT_NE(std::string::npos, log_.find("Removing virtual cache disk from VirtualBox."));
}

TEST_F(ControllerSimTest, CleanupWithTheFloppyRemovesItsControllerAndImage) {
    vm_.enable_floppyio = true;
    ASSERT_EQ(0, quietly([&] { return vm_.create_vm(); }));
    // The test did not write this file; create_vm made it. The check ensures that its absence
    // after cleanup means something.
    ASSERT_TRUE(slot_file_exists("floppy.img"));
    const size_t before = record_size();
    quietly([&] {
        vm_.cleanup();
        return 0;
    });
    const std::string s = slot_dir_;
    EXPECT_TRUE(received({"storagectl", VM, "--name", "Floppy Controller", "--remove"}, before));
    // The floppy image is the last medium to be closed, after the disk, so only this one can be
    // checked with back().
    EXPECT_EQ((ARGS{"closemedium", "floppy", s + "/floppy.img", "--delete"}), record().back());
    EXPECT_TRUE(received({"closemedium", "disk", s + "/vm_image.vdi", "--delete"}, before));
    EXPECT_FALSE(slot_file_exists("floppy.img"));
    EXPECT_NE(std::string::npos, log_.find("Removing virtual floppy disk from VirtualBox."));
}

// unregistervm of a VM whose process still runs fails with 0x80BB0007 ("Cannot
// unregister the machine ... while it is locked"): no foreign session worth the
// runner's retries. The VM is powered off, then removed.
TEST_F(ControllerSimTest, RemovingAVmThatStillRunsPowersItOffFirst) {
    ASSERT_EQ(0, quietly([&] { return vm_.run(false); }));
    // With online false the controller does not know that the VM runs, so it tries unregistervm
    // first and learns it from the refusal.
    vm_.online = false;   // as after a poll that came too early
    const size_t before = record_size();
    EXPECT_EQ(0, quietly([&] { return vm_.deregister_vm(true); }));
    EXPECT_NE(std::string::npos,
              log_.find("The VM is still running, so VirtualBox cannot remove it; powering it off first."))
        << log_;
    size_t unregisters = 0;
    // Counts by sub-command so that a retry in any form would show up: a refusal repeated once
    // would make three.
    for (const std::string& verb : verbs(before)) unregisters += verb == "unregistervm" ? 1 : 0;
    EXPECT_EQ(2u, unregisters) << "one refused, one after the power-off; no retries";
    EXPECT_TRUE(received({"controlvm", VM, "poweroff"}, before));
    EXPECT_EQ(ERR_NOT_FOUND, quietly([&] { return vm_.is_registered(); }));
}

TEST_F(ControllerSimTest, DeregisterAlwaysSucceedsEvenWhenNothingIsThere) {
    vm_.vm_name = "gavra_never_created";
    vm_.enable_floppyio = true;
    EXPECT_EQ(0, quietly([&] { return vm_.deregister_vm(true); }));
    // The whole record can be searched without a mark, because no other command in this test uses
    // that name.
    EXPECT_TRUE(received_starting({"unregistervm", "gavra_never_created"}));
    EXPECT_EQ(std::string::npos, log_.find("Error in")) << "clean-up commands are quiet";
}

TEST_F(ControllerSimTest, DiskProbeOfAnUnknownImage) {
    vm_.image_file = "missing.vdi";
    EXPECT_FALSE(quietly([&] { return vm_.is_disk_image_registered() ? 1 : 0; }));
    // With ISO contextualisation and a cache disk, the cache disk is asked as well.
    write_slot_file("vm_cache.vdi", std::string(4096, '\0'));
    vm_.enable_isocontextualization = true;
    vm_.enable_cache_disk = true;
    // Marked after the first probe, so that only the second one is examined. Its answer does not
    // matter here, only that the cache disk was asked about.
    const size_t before = record_size();
    quietly([&] { return vm_.is_disk_image_registered() ? 1 : 0; });
    EXPECT_TRUE(received({"showhdinfo", slot_dir_ + "/vm_cache.vdi"}, before));
}

TEST_F(ControllerSimTest, AHostileSlotPathReachesVirtualBoxAsLiteralText) {
    // The directory name holds a command substitution in both notations and a command separator.
    // If any command line were expanded by a shell, a touch would run and leave a file behind.
    const std::string hostile = slot_dir_ + "/slot $(touch pwned1) `touch pwned2`; touch pwned3";
    std::filesystem::create_directories(hostile);
    // The controller is given relative file names only, and the expected paths start with this
    // directory, so it has to be the working directory before setup().
    ASSERT_EQ(0, chdir(hostile.c_str()));
    // write_slot_file takes a path relative to slot_dir_, so that prefix and the slash after it
    // are cut off.
    write_slot_file(hostile.substr(slot_dir_.size() + 1) + "/vm_image.vdi", std::string(4096, '\0'));
    vboxmanage::VBOX_VM vm;
    setup(vm, VM);
    vm.enable_shared_directory = true;
    std::filesystem::create_directories(hostile + "/shared");
    const size_t before = record_size();
    EXPECT_EQ(0, quietly([&] { return vm.create_vm(); }));
    EXPECT_TRUE(received({"createvm", "--name", VM, "--basefolder", hostile, "--ostype", "Linux26",
                          "--register"},
                         before));
    EXPECT_TRUE(received_starting({"storageattach", VM, "--storagectl", "Hard Disk Controller",
                                   "--port", "0", "--device", "0", "--type", "hdd", "--setuuid", "",
                                   "--medium", hostile + "/vm_image.vdi"},
                                  before));
    EXPECT_TRUE(std::filesystem::exists(hostile + "/" + VM + "/" + VM + ".vbox"));
    EXPECT_TRUE(vm.is_vm_machine_configuration_available());
    for (const char* name : {"pwned1", "pwned2", "pwned3"}) {
        EXPECT_FALSE(std::filesystem::exists(hostile + "/" + name)) << name;
        // Looked for in both directories, since a command that did run might have started in
        // either.
        EXPECT_FALSE(std::filesystem::exists(slot_dir_ + "/" + name)) << name;
    }
    quietly([&] { return vm.deregister_vm(true); });
    // Goes back to the slot directory before TearDown, so that later steps do not run inside the
    // nested one.
    ASSERT_EQ(0, chdir(slot_dir_.c_str()));
}

}  // namespace
