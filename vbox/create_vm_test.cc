// SPDX-License-Identifier: Apache-2.0
// create_vm against the scripted tool, where the exact command texts, arguments
// and log lines matter: the default job, media layouts, controllers, networking,
// floppy, port forwards, remote desktop, acceleration, failures, hostile values.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "floppyio/floppyio.h"
#include "lib/error_numbers.h"
#include "lib/network.h"
#include "runtime/gavra_api.h"
#include "vbox/fake_vboxmanage_test.h"
#include "vbox/vbox_vboxmanage.h"

namespace {

using ARGS = std::vector<std::string>;
// Doubles as the VM's registered name and the stem of the bandwidth group's name, so the expected
// group is gavra_0123456789abcdef_net.
const char* const VM = "gavra_0123456789abcdef";
// The version text steers which options create_vm picks. With 5.2.8 the tests see --portcount for
// a SATA controller, a network bandwidth group, and the older --audio none and --clipboard
// disabled forms.
const char* const NEW_VERSION = "VirtualBox VBoxManage Interface (Version: 5.2.8r121009)";

class CreateVmTest : public FakeToolTest {
  protected:
    void SetUp() override {
        // The base set-up comes first because waits_ and the scripted tool it prepares are used
        // just below.
        FakeToolTest::SetUp();
        vm_.waits = waits_;
        // aid is shared by the whole test program, so it is cleared before its fields are set and
        // again in TearDown. Otherwise a slot number, feature list or disabled-extensions flag
        // from one test would change the decisions in the next.
        aid.clear();
        aid.slot = 3;
        aid.major_version = 7;
        aid.minor_version = 2;
        // Client 7.2.17 with vmx in the feature list lets the default one-CPU job keep hardware
        // acceleration. With release 16 the same job would get --hwvirtex off, as the acceleration
        // table shows.
        aid.release = 17;
        set_features("fpu vme de pse msr vmx sse sse2");
        vm_.master_name = VM;
        vm_.master_description = "result_1";
        vm_.cpu_count = "1";
        vm_.os_name = "Linux26";
        vm_.memory_size_mb = 2048;
        vm_.image_file = "vm_image.vdi";
        vm_.iso_image_file = "vm_isocontext.iso";
        vm_.cache_disk_file = "vm_cache.vdi";
        vm_.floppy_image_file = "floppy.img";
        vm_.version_text = NEW_VERSION;
        // Default answers for the two queries create_vm may make: one bridgeable interface, eth0,
        // and an extension pack with a VRDE module. Tests for the missing cases replace them by
        // calling fake_response again with the same words.
        fake_response("list", "bridgedifs", "Name:            eth0\nGUID: 1\n");
        fake_response("list", "extpacks",
                      "Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n");
    }
    void TearDown() override {
        aid.clear();
        FakeToolTest::TearDown();
    }
    void set_features(const char* features) {
        // snprintf cuts the text to the size of the array and always ends it with a null, so a
        // long feature list cannot run past p_features.
        snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "%s", features);
    }

    // Runs one creation and keeps what it wrote to stderr in log_, replacing the text of the
    // previous call. In a loop, logged() therefore speaks only of the latest case, whereas the
    // tool's argument record grows until the test empties it.
    int create() {
        vm_.take_host_facts(aid);   // as the driver hands them in
        // GoogleTest allows one stderr capture at a time, so it has to be ended before the next
        // begins. Tests that build their own VBOX_VM repeat this pair by hand.
        testing::internal::CaptureStderr();
        int retval = vm_.create_vm();
        log_ = testing::internal::GetCapturedStderr();
        return retval;
    }
    // The wrapper log's messages, without their time stamps.
    std::vector<std::string> messages() {
        // Lines without a stamp are dropped, so only the first line of a multi-line message is
        // returned. A check on the later lines has to search log_ itself, as the memory failure
        // test does.
        std::vector<std::string> out;
        std::istringstream in(log_);
        std::string line;
        // Matches a line such as "2024-01-02 03:04:05 (123): Setting CPU Count for VM. (1)" and
        // captures the part after the colon and space. The date, time and process number vary from
        // run to run and would spoil exact comparisons.
        std::regex stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\\d+\\): (.*)$");
        while (std::getline(in, line)) {
            std::smatch m;
            if (std::regex_match(line, m, stamp)) out.push_back(m[1]);
        }
        return out;
    }
    // Compares whole messages, not parts of them, so an expected text must include its final full
    // stop and any value in brackets.
    bool logged(const std::string& message) {
        for (const std::string& m : messages()) {
            if (m == message) return true;
        }
        return false;
    }
    // The arguments of every run, without the leading "-q".
    std::vector<ARGS> commands() {
        // Keeps the order of the runs and includes queries such as "list bridgedifs" as well as
        // commands that change the VM. Tests rely on that order when they use at(), back() or the
        // entry after a found one.
        std::vector<ARGS> out;
        for (ARGS a : received()) {
            if (!a.empty() && a[0] == "-q") a.erase(a.begin());
            out.push_back(a);
        }
        return out;
    }
    // The commands whose first words are `prefix`.
    std::vector<ARGS> commands_starting(const ARGS& prefix) {
        std::vector<ARGS> out;
        for (const ARGS& a : commands()) {
            // The size test must come first: std::equal with three iterators reads as many words
            // from the command as the prefix has. Whole words are compared, so the prefix
            // modifyvm, VM, --nic1 does not pick up --nicbandwidthgroup1.
            if (a.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), a.begin())) {
                out.push_back(a);
            }
        }
        return out;
    }
    // Needs the full argument list to match. Extra, missing or reordered arguments make it false,
    // which is what lets it show that a value arrived as one argument.
    bool ran(const ARGS& args) {
        for (const ARGS& a : commands()) {
            if (a == args) return true;
        }
        return false;
    }
    // Builds the expected arguments for a setting of the test VM: {"--cpus", "1"} becomes
    // modifyvm, the VM name, --cpus, 1.
    ARGS modifyvm(const ARGS& rest) {
        ARGS a = {"modifyvm", VM};
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    }
    // The replay file holds the commands as quoted text, while commands() holds them as the tool
    // received them. Checking both shows that the quoting and the resulting arguments agree.
    std::vector<std::string> replay_lines() {
        std::vector<std::string> out;
        std::istringstream in(read_slot_file("vbox_replay.txt"));
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }

    vboxmanage::VBOX_VM vm_;
    std::string log_;
};

// Pins the whole sequence for a plain job, in order. A command that is added, dropped or moved in
// create_vm fails here first, even when the narrower tests below still pass.
TEST_F(CreateVmTest, DefaultJobCommandTextsAndLogLines) {
    EXPECT_EQ(0, create());
    const std::string s = slot_dir_;
    const std::string p = "VBoxManage -q ";
    const std::string mv = p + "modifyvm \"" + VM + "\" ";
    // The trailing spaces are part of the expected text: the modifyvm, storage and bandwidth
    // commands end in one, createvm does not. The network card is set up with its cable off, and
    // the separate --cableconnected1 command then settles whether the guest has access.
    const std::vector<std::string> expected = {
        p + "createvm --name \"" + VM + "\" --basefolder \"" + s +
            "\" --ostype \"Linux26\" --register",
        mv + "--description \"result_1\" ",
        mv + "--memory 2048 ",
        mv + "--cpus 1 ",
        mv + "--acpi on --ioapic on ",
        mv + "--boot1 disk --boot2 dvd --boot3 none --boot4 none ",
        mv + "--nic1 nat --natdnsproxy1 on --cableconnected1 off ",
        mv + "--cableconnected1 off ",
        mv + "--usb off ",
        mv + "--uart1 off --uart2 off ",
        mv + "--lpt1 off --lpt2 off ",
        mv + "--audio none ",
        mv + "--clipboard disabled ",
        mv + "--draganddrop disabled ",
        p + "storagectl \"" + VM +
            "\" --name \"Hard Disk Controller\" --add \"ide\" --controller \"PIIX4\" ",
        p + "storageattach \"" + VM +
            "\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
            "--setuuid \"\" --medium \"" + s + "/vm_image.vdi\" ",
        p + "bandwidthctl \"" + VM + "\" add \"" + VM + "_net\" --type network --limit 1024G ",
        mv + "--nicbandwidthgroup1 \"" + VM + "_net\" ",
    };
    EXPECT_EQ(expected, replay_lines());
    // Index 15 is the disk attachment: createvm is 0, the thirteen modifyvm settings are 1 to 13
    // and the controller is 14. The empty --setuuid value must arrive as an argument of its own,
    // or --medium would be taken as its value.
    EXPECT_EQ((ARGS{"storageattach", VM, "--storagectl", "Hard Disk Controller", "--port", "0",
                    "--device", "0", "--type", "hdd", "--setuuid", "", "--medium",
                    s + "/vm_image.vdi"}),
              commands().at(15));
    // Fewer messages than commands is expected: the description and the attachment of the
    // bandwidth group to the adapter add no line of their own.
    const std::vector<std::string> expected_log = {
        std::string("Create VM. (") + VM + ", slot#3)",
        "Setting Memory Size for VM. (2048MB)",
        "Setting CPU Count for VM. (1)",
        "Setting Chipset Options for VM.",
        "Setting Boot Options for VM.",
        "Setting Network Configuration for NAT.",
        "Disabling VM Network Access.",
        "Disabling USB Support for VM.",
        "Disabling COM Port Support for VM.",
        "Disabling LPT Port Support for VM.",
        "Disabling Audio Support for VM.",
        "Disabling Clipboard Support for VM.",
        "Disabling Drag and Drop Support for VM.",
        "Adding storage controller(s) to VM.",
        "Adding virtual disk drive to VM. (vm_image.vdi)",
        "Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)",
    };
    EXPECT_EQ(expected_log, messages());
    // create_vm takes the name it registers from master_name. No floppy was asked for, so no
    // floppy channel object may be made.
    EXPECT_EQ(VM, vm_.vm_name);
    EXPECT_EQ(nullptr, vm_.floppy.get());
}

// With ISO contextualisation the job boots from the ISO image instead of vm_image.vdi. On the SATA
// controller the ISO takes port 0, the cache disk port 1 and Guest Additions port 2, which is why
// a port count of 3 is needed.
TEST_F(CreateVmTest, IsoContextualisationWithCacheDiskAndGuestAdditions) {
    vm_.enable_isocontextualization = true;
    vm_.enable_cache_disk = true;
    vm_.guest_additions_image = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
    EXPECT_EQ(0, create());
    // The change from ide to sata is made in disk_controller_in_use only. The configured
    // vm_disk_controller_type must keep its value, so that reading the job's settings later does
    // not give the adjusted choice.
    EXPECT_EQ("sata", vm_.disk_controller_in_use.type);
    EXPECT_EQ("IntelAHCI", vm_.disk_controller_in_use.model);
    EXPECT_EQ("ide", vm_.vm_disk_controller_type) << "the job's record stays as parsed";
    EXPECT_TRUE(logged("Updating drive controller type and model for desired configuration."));
    const std::string s = slot_dir_;
    const ARGS attach = {"storageattach", VM, "--storagectl", "Hard Disk Controller"};
    // Appends the options that differ to the words shared by every attachment, so the table below
    // shows only port, type and medium.
    auto with = [&](ARGS rest) {
        ARGS a = attach;
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    };
    EXPECT_EQ((std::vector<ARGS>{
                  {"storagectl", VM, "--name", "Hard Disk Controller", "--add", "sata",
                   "--controller", "IntelAHCI", "--hostiocache", "off", "--portcount", "3"}}),
              commands_starting({"storagectl"}));
    // The vector also fixes the order of attachment: port 0, then 2, then 1. Guest Additions go on
    // before the cache disk although their port is higher.
    EXPECT_EQ((std::vector<ARGS>{
                  with({"--port", "0", "--device", "0", "--type", "dvddrive", "--medium",
                        s + "/vm_isocontext.iso"}),
                  with({"--port", "2", "--device", "0", "--type", "dvddrive", "--medium",
                        "/usr/share/virtualbox/VBoxGuestAdditions.iso"}),
                  with({"--port", "1", "--device", "0", "--type", "hdd", "--setuuid", "",
                        "--medium", s + "/vm_cache.vdi"}),
              }),
              commands_starting({"storageattach"}));
    EXPECT_TRUE(logged("Adding virtual ISO 9660 disk drive to VM. (vm_isocontext.iso)"));
    EXPECT_TRUE(logged("Adding VirtualBox Guest Additions to VM."));
    EXPECT_TRUE(logged("Adding virtual cache disk drive to VM. (vm_cache.vdi)"));
    EXPECT_FALSE(logged("Adding virtual disk drive to VM. (vm_image.vdi)"));
}

// Without ISO contextualisation the disk stays on port 0, so Guest Additions move to port 1 rather
// than the port 2 used beside a cache disk.
TEST_F(CreateVmTest, GuestAdditionsGoOnPortOneBesideTheDisk) {
    vm_.guest_additions_image = "/opt/ga.iso";
    EXPECT_EQ(0, create());
    auto attaches = commands_starting({"storageattach"});
    // A fatal check, because attaches[1] would be read out of bounds if only the disk had been
    // attached.
    ASSERT_EQ(2u, attaches.size());
    EXPECT_EQ((ARGS{"storageattach", VM, "--storagectl", "Hard Disk Controller", "--port", "1",
                    "--device", "0", "--type", "dvddrive", "--medium", "/opt/ga.iso"}),
              attaches[1]);
}

TEST_F(CreateVmTest, DiskControllerOptionsFollowTheTypeAndVersion) {
    // The cases sit on both sides of each choice. The port count option is --sataportcount at
    // 4.3.0 and --portcount from 4.3.1. The type is matched as all lower or all upper case, so
    // "SATA" gets the extra options and the mixed "Sata" gets none, while the type text itself is
    // passed on unchanged.
    const struct {
        const char* type;
        const char* version;
        ARGS extra;
    } cases[] = {
        {"sata", "4.3.0", {"--hostiocache", "off", "--sataportcount", "3"}},
        {"sata", "4.3.1", {"--hostiocache", "off", "--portcount", "3"}},
        {"SATA", "5.2.8", {"--hostiocache", "off", "--portcount", "3"}},
        {"Sata", "5.2.8", {}},
        {"scsi", "5.2.8", {"--hostiocache", "off"}},
        {"SAS", "5.2.8", {"--hostiocache", "off"}},
        {"ide", "5.2.8", {}},
    };
    for (const auto& c : cases) {
        vboxmanage::VBOX_VM vm;
        vm.memory_size_mb = 512;   // a VM without memory is not built
        vm.waits = waits_;
        vm.master_name = VM;
        vm.cpu_count = "2";
        vm.image_file = "vm_image.vdi";
        vm.vm_disk_controller_type = c.type;
        vm.vm_disk_controller_model = "IntelAHCI";
        vm.version_text = std::string("VirtualBox VBoxManage Interface (Version: ") + c.version + ")";
        // Empties the record of received arguments. The comparison below expects exactly one
        // storagectl command, and those of earlier cases would otherwise still be listed.
        write_slot_file("fake/args", "");
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, vm.create_vm()) << c.type;
        testing::internal::GetCapturedStderr();
        ARGS expected = {"storagectl", VM, "--name", "Hard Disk Controller", "--add", c.type,
                         "--controller", "IntelAHCI"};
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ((std::vector<ARGS>{expected}), commands_starting({"storagectl"}))
            << c.type << " " << c.version;
    }
}

// At 4.2.0 no bandwidthctl command may be sent, yet creation still has to succeed.
TEST_F(CreateVmTest, OldVirtualBoxGetsNoBandwidthGroup) {
    vm_.version_text = "VirtualBox VBoxManage Interface (Version: 4.2.0)";
    EXPECT_EQ(0, create());
    EXPECT_TRUE(commands_starting({"bandwidthctl"}).empty());
}

TEST_F(CreateVmTest, BridgedNetworkingUsesTheFirstInterface) {
    // Bridging and network access are separate settings. Bridged mode selects the adapter type and
    // interface, and enable_network decides whether the cable is connected afterwards, so both are
    // set here.
    vm_.network_bridged_mode = true;
    vm_.enable_network = true;
    EXPECT_EQ(0, create());
    auto mods = commands_starting({"modifyvm", VM, "--nic1"});
    // The card starts with its cable off even though the network is wanted. Access is switched on
    // by the later command once the bridge interface is set.
    EXPECT_EQ((std::vector<ARGS>{modifyvm({"--nic1", "bridged", "--cableconnected1", "off"})}), mods);
    EXPECT_TRUE(ran(modifyvm({"--bridgeadapter1", "eth0"})));
    EXPECT_TRUE(ran(modifyvm({"--cableconnected1", "on"})));
    EXPECT_TRUE(logged("Setting Network Configuration for Bridged Mode."));
    EXPECT_TRUE(logged("Setting Bridged Interface. (eth0)"));
    EXPECT_TRUE(logged("Enabling VM Network Access."));
    EXPECT_TRUE(ran({"list", "bridgedifs"}));

    // No bridgeable interface: the creation fails instead of bridging to nothing.
    vboxmanage::VBOX_VM vm;
    vm.memory_size_mb = 512;   // a VM without memory is not built
    vm.waits = waits_;
    vm.master_name = VM;
    vm.network_bridged_mode = true;
    vm.cpu_count = "2";
    // Replaces the answer from SetUp with an empty list, so no interface name can be found.
    fake_response("list", "bridgedifs", "");
    write_slot_file("fake/args", "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_NOT_FOUND, vm.create_vm());
    log_ = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(commands_starting({"modifyvm", VM, "--bridgeadapter1"}).empty());
    EXPECT_TRUE(logged("ERROR: Bridged networking (network_bridged_mode) needs a host network "
                       "interface, and VirtualBox lists none (VBoxManage list bridgedifs)."))
        << log_;
    // The query must be the last command: going on would leave a VM configured around an adapter
    // with no interface.
    EXPECT_EQ((ARGS{"list", "bridgedifs"}), commands().back()) << "nothing is configured after it";
}

TEST_F(CreateVmTest, DevicesAreSwitchedOffInTheFormOfTheVersion) {
    // The option names change at 7.0: 6.1.50 still gets --audio none, while 7.0.14 gets
    // --audio-driver none --audio-enabled off and --clipboard-mode. Suffixes such as
    // "_Ubuntur161033" must not upset the reading of the version. USB and drag and drop keep one
    // form throughout.
    const struct {
        const char* version;
        ARGS audio;
        ARGS clipboard;
    } cases[] = {
        {"5.2.8r121009", {"--audio", "none"}, {"--clipboard", "disabled"}},
        {"6.1.50_Ubuntur161033", {"--audio", "none"}, {"--clipboard", "disabled"}},
        {"7.0.14r161095", {"--audio-driver", "none", "--audio-enabled", "off"},
         {"--clipboard-mode", "disabled"}},
        {"7.2.18r170000", {"--audio-driver", "none", "--audio-enabled", "off"},
         {"--clipboard-mode", "disabled"}},
    };
    for (const auto& c : cases) {
        write_slot_file("fake/args", "");
        vm_.version_text = std::string("VirtualBox VBoxManage Interface (Version: ") + c.version + ")";
        EXPECT_EQ(0, create()) << c.version;
        EXPECT_TRUE(ran(modifyvm(c.audio))) << c.version;
        EXPECT_TRUE(ran(modifyvm(c.clipboard))) << c.version;
        EXPECT_TRUE(ran(modifyvm({"--usb", "off"}))) << c.version;
        EXPECT_TRUE(ran(modifyvm({"--draganddrop", "disabled"}))) << c.version;
        EXPECT_TRUE(logged("Disabling Audio Support for VM.")) << c.version;
        EXPECT_TRUE(logged("Disabling Clipboard Support for VM.")) << c.version;
    }
}

TEST_F(CreateVmTest, BandwidthGroupIsAttachedToTheAdapter) {
    EXPECT_EQ(0, create());
    auto all = commands();
    auto add = std::find(all.begin(), all.end(),
                         ARGS{"bandwidthctl", VM, "add", std::string(VM) + "_net", "--type", "network",
                              "--limit", "1024G"});
    ASSERT_NE(all.end(), add);
    // The group may have been the last command, in which case the next entry cannot be read. Order
    // matters too, since an adapter cannot join a group that does not exist yet.
    ASSERT_NE(all.end(), add + 1);
    EXPECT_EQ(modifyvm({"--nicbandwidthgroup1", std::string(VM) + "_net"}), *(add + 1))
        << "right after the group exists";
}

TEST_F(CreateVmTest, AnUnknownGuestOsTypeIsNamed) {
    const struct {
        const char* os_name;
        const char* answer;
        int status;
        bool named;
    } cases[] = {
        // VirtualBox 7.1 and later: no code, and the id is not in its text.
        {"Linux99_64", "VBoxManage: error: Unknown or invalid guest OS type given.\n", 1, true},
        // 5.0: NS_ERROR_INVALID_ARG (E_INVALIDARG on Windows).
        {"linux26_65", "VBoxManage: error: Guest OS type 'linux26_65' is invalid\n"
                       "VBoxManage: error: Details: code NS_ERROR_INVALID_ARG (0x80070057), component "
                       "MachineWrap\n", 1, true},
        // A failure for another reason with a known id says nothing of the type.
        {"Linux26_64", "VBoxManage: error: Machine settings file '/s/x.vbox' already exists\n"
                       "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n", 1, false},
    };
    for (const auto& c : cases) {
        write_slot_file("fake/args", "");
        // Restarts the tool's run count, so that each case starts from the same state as the
        // first.
        reset_count();
        fake_response("createvm", "", c.answer);
        fake_status(c.status);
        vm_.os_name = c.os_name;
        EXPECT_NE(0, create()) << c.os_name;
        // The third case uses a known id with an unrelated failure. It fails as well, but naming
        // the guest type there would point the project at the wrong setting.
        EXPECT_EQ(c.named, logged(std::string("ERROR: VirtualBox does not know the guest OS type '") +
                                  c.os_name + "' (os_name in vbox_job.xml)."))
            << log_;
        for (const ARGS& a : commands()) EXPECT_EQ("createvm", a.at(0)) << "nothing after it";
    }
}

// VirtualBox 6.1 and 7.0 take an unknown id and build the VM with defaults: the
// warning comes whatever VirtualBox says; a known id gets none.
TEST_F(CreateVmTest, AnUnknownGuestOsTypeIsWarnedAboutEvenWhenVirtualBoxTakesIt) {
    const struct {
        const char* os_name;
        // The lower case linux26_64 gets no warning, so ids are compared without regard to case.
        // Linux26_6 does get one, so a mere beginning of a known id is not enough.
        bool warned;
    } cases[] = {{"Linux26_6", true}, {"Linux99_64", true}, {"", true}, {"linux26_64", false}};
    for (const auto& c : cases) {
        write_slot_file("fake/args", "");
        reset_count();
        vm_.os_name = c.os_name;
        EXPECT_EQ(0, create()) << c.os_name;
        EXPECT_EQ(c.warned, logged(std::string("WARNING: The guest OS type '") + c.os_name +
                                   "' (os_name in vbox_job.xml) is not one VirtualBox knows: "
                                   "VirtualBox 6.1 and 7.0 build the VM with defaults for an "
                                   "unknown guest, 5.0 and 7.1 and later refuse it; the project "
                                   "should use a known id."))
            << c.os_name << log_;
    }
}

// A memory size outside VirtualBox's range never reaches it (-1e20 had no int
// to be cast to, and VirtualBox got --memory -2147483648 six times).
TEST_F(CreateVmTest, AMemorySizeOutsideTheRangeIsNotSentToVirtualBox) {
    // 3.5 lies just under the lower limit of 4 and 3000000 above the upper limit of 2097152. The
    // two huge values do not fit an int, so the range has to be tested on the double before it is
    // converted.
    for (double mb : {0.0, -1e20, 3.5, 3000000.0, 1e300}) {
        write_slot_file("fake/args", "");
        reset_count();
        vm_.memory_size_mb = mb;
        EXPECT_EQ(VBOX_INVALID_ARGUMENT, create()) << mb;
        EXPECT_NE(std::string::npos,
                  log_.find("is outside 4 to 2097152 MB: the project should set memory_size_mb in "
                            "vbox_job.xml within that range."))
            << log_;
        // The check comes before createvm, so a refused size leaves no half-built VM registered.
        EXPECT_TRUE(commands().empty()) << mb << ": nothing is built";
    }
}

TEST_F(CreateVmTest, FloppyChannelControllerAndAttachment) {
    vm_.enable_floppyio = true;
    EXPECT_EQ(0, create());
    ASSERT_NE(nullptr, vm_.floppy.get());
    EXPECT_TRUE(vm_.floppy->ready());
    // The image must already exist at its full size in the slot directory, because the attachment
    // below passes its path to VirtualBox.
    EXPECT_EQ(28672u, std::filesystem::file_size(slot_dir_ + "/floppy.img"));
    auto ctls = commands_starting({"storagectl"});
    // The floppy drive gets a controller of its own, created after the hard disk controller. The
    // fatal check guards the read of ctls[1].
    ASSERT_EQ(2u, ctls.size());
    EXPECT_EQ((ARGS{"storagectl", VM, "--name", "Floppy Controller", "--add", "floppy"}), ctls[1]);
    EXPECT_TRUE(ran({"storageattach", VM, "--storagectl", "Floppy Controller", "--port", "0",
                     "--device", "0", "--medium", slot_dir_ + "/floppy.img"}));
    EXPECT_TRUE(logged("Adding virtual floppy disk drive to VM."));
}

TEST_F(CreateVmTest, AFloppyImageThatCannotBeMadeFailsTheCreation) {
    vm_.enable_floppyio = true;
    // The parent directory does not exist, so the image file cannot be created and the failure
    // comes from the file system, not from the tool.
    vm_.floppy_image_file = "no_such_dir/floppy.img";
    EXPECT_EQ(ERR_FWRITE, create());
    EXPECT_TRUE(logged("Creating virtual floppy image failed."));
    std::vector<std::string> m = messages();
    ASSERT_FALSE(m.empty());
    // The error line must come last. The message text after the code is only required to be
    // non-empty, so its wording is left open.
    EXPECT_TRUE(std::regex_match(m.back(), std::regex("Error Code '-3' Error Message '.+'")))
        << m.back();
    // An image that was never made must not be attached, so creation has to stop before this
    // command.
    EXPECT_TRUE(commands_starting({"storageattach", VM, "--storagectl", "Floppy Controller"}).empty());
    EXPECT_NE(nullptr, vm_.floppy.get()) << "the channel stays with the controller";
}

TEST_F(CreateVmTest, PortForwardsWithAChosenPortAndARemoteRule) {
    vm_.enable_network = true;
    // Only the guest port is given. create_vm then picks a host port, stores it in pf_host_port
    // and appends a local rule to port_forwards, behind the rules the job brought.
    vm_.pf_guest_port = 80;
    // The job's port must be free on every interface: velmara keeps it only then.
    int fixed = 0;
    ASSERT_EQ(0, gavra_get_port(true, fixed));
    const std::string f = std::to_string(fixed);
    VBOX_PORT_FORWARD remote;
    remote.host_port = fixed;
    remote.guest_port = 22;
    remote.is_remote = true;
    vm_.port_forwards.push_back(remote);
    EXPECT_EQ(0, create());
    ASSERT_GT(vm_.pf_host_port, 0);
    ASSERT_EQ(2u, vm_.port_forwards.size());
    EXPECT_EQ(vm_.pf_host_port, vm_.port_forwards[1].host_port);
    EXPECT_EQ(80, vm_.port_forwards[1].guest_port);
    EXPECT_FALSE(vm_.port_forwards[1].is_remote);
    const std::string p = std::to_string(vm_.pf_host_port);
    // The fields are name, protocol, host address, host port, guest address and guest port. A
    // remote rule leaves the host address empty so that it listens on every interface: port 31000
    // would give ",tcp,,31000,,22". A local rule is bound to 127.0.0.1.
    EXPECT_EQ((std::vector<ARGS>{modifyvm({"--natpf1", ",tcp,," + f + ",,22"}),
                                 modifyvm({"--natpf1", ",tcp,127.0.0.1," + p + ",,80"})}),
              commands_starting({"modifyvm", VM, "--natpf1"}));
    EXPECT_TRUE(logged("forwarding host port " + f + " to guest port 22"));
    EXPECT_TRUE(logged("forwarding host port " + p + " to guest port 80"));
}

TEST_F(CreateVmTest, AGivenHostPortIsKeptAndNoNetworkMeansNoForwards) {
    vm_.enable_network = true;
    vm_.pf_guest_port = 8080;
    int given = 0;
    ASSERT_EQ(0, gavra_get_port(false, given));
    // A host port that is already set must be used as it stands. A free one is asked for first,
    // since a port in use would not show whether the given number is kept.
    vm_.pf_host_port = given;
    EXPECT_EQ(0, create());
    EXPECT_EQ((std::vector<ARGS>{modifyvm({"--natpf1", ",tcp,127.0.0.1," + std::to_string(given) + ",,8080"})}),
              commands_starting({"modifyvm", VM, "--natpf1"}));

    vboxmanage::VBOX_VM vm;
    vm.memory_size_mb = 512;   // a VM without memory is not built
    vm.waits = waits_;
    vm.master_name = VM;
    vm.cpu_count = "2";
    vm.pf_guest_port = 80;
    write_slot_file("fake/args", "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.create_vm());
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(commands_starting({"modifyvm", VM, "--natpf1"}).empty());
    EXPECT_TRUE(ran(modifyvm({"--cableconnected1", "off"})));
    // With the network off, the guest port alone must not lead to a host port being chosen or a
    // rule being stored, so both fields keep their initial state.
    EXPECT_EQ(0, vm.pf_host_port);
    EXPECT_TRUE(vm.port_forwards.empty());
}

TEST_F(CreateVmTest, RemoteDesktopOnLoopbackWithoutViewerAuthentication) {
    vm_.enable_remotedesktop = true;
    EXPECT_EQ(0, create());
    // No port was set, so create_vm has to choose one and store it in remote_desktop_port, from
    // where the expected command takes it.
    ASSERT_GT(vm_.remote_desktop_port, 0);
    EXPECT_TRUE(logged("Enabling remote desktop for VM."));
    // All the settings go in one command. The null authentication type asks a viewer for nothing,
    // so the loopback address is what confines the server to this host.
    EXPECT_EQ((std::vector<ARGS>{modifyvm({"--vrde", "on", "--vrdeextpack", "default",
                                           "--vrdeauthlibrary", "default", "--vrdeauthtype",
                                           "null", "--vrdeport",
                                           std::to_string(vm_.remote_desktop_port),
                                           "--vrdeaddress", "127.0.0.1"})}),
              commands_starting({"modifyvm", VM, "--vrde"}));
}

TEST_F(CreateVmTest, RemoteDesktopIsSkippedWithoutTheExtensionPack) {
    vm_.enable_remotedesktop = true;
    // A port set beforehand shows that skipping the remote desktop leaves the field untouched:
    // 4321 must still be there afterwards.
    vm_.remote_desktop_port = 4321;
    vm_.enable_shared_directory = true;
    std::filesystem::create_directories(slot_dir_ + "/shared");
    fake_response("list", "extpacks", "Extension Packs: 0\n");
    EXPECT_EQ(0, create());
    EXPECT_TRUE(logged("Required extension pack not installed, remote desktop not enabled."));
    EXPECT_TRUE(commands_starting({"modifyvm", VM, "--vrde"}).empty());
    EXPECT_EQ(4321, vm_.remote_desktop_port);
    // The shared folder is requested only to have a command that comes after the remote desktop
    // step. Finding it last shows that the missing pack did not end the creation.
    EXPECT_EQ("sharedfolder", commands().back().at(0)) << "creation goes on";
}

TEST_F(CreateVmTest, SharedFolderIsTheLastCommand) {
    vm_.enable_shared_directory = true;
    // The directory is made beforehand because its path in the slot is handed to VirtualBox as the
    // folder's host path.
    std::filesystem::create_directories(slot_dir_ + "/shared");
    EXPECT_EQ(0, create());
    EXPECT_EQ((ARGS{"sharedfolder", "add", VM, "--name", "shared", "--hostpath",
                    slot_dir_ + "/shared"}),
              commands().back());
    EXPECT_EQ("VBoxManage -q sharedfolder add \"" + std::string(VM) +
                  "\" --name \"shared\" --hostpath \"" + slot_dir_ + "/shared\"",
              replay_lines().back());
    EXPECT_TRUE(logged("Enabling shared directory for VM."));
}

TEST_F(CreateVmTest, AccelerationDecisions) {
    const char* const NO_EXT =
        "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
        "acceleration support.";
    const char* const HYPERVISOR =
        "Running under Hypervisor. Disabling VirtualBox hardware acceleration support.";
    const char* const PREVIOUS =
        "Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
        "acceleration support.";
    const char* const LEGACY =
        "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
        "support.";
    // Each case is checked against all four reasons, so a reason logged wrongly fails the test
    // just as a missing one does.
    const char* const ALL[] = {NO_EXT, HYPERVISOR, PREVIOUS, LEGACY};
    // Each reason leads to one of two results. A 32-bit guest is built with --hwvirtex off, while
    // an os_name ending in _64 fails with ERR_INVALID_PARAM, since it cannot run without
    // acceleration. Client 7.2.17 divides the other rules: an earlier failure counts from 17 on,
    // and before that a single CPU triggers the fallback. So release 16 with two CPUs and an
    // earlier failure keeps acceleration.
    const struct {
        const char* why;
        const char* features;
        int release;           // of client 7.2.x
        bool ext_disabled;
        const char* cpus;
        const char* os;
        bool hwvirtex_off;
        int result;
        std::vector<const char*> reasons;
    } cases[] = {
        {"vmx host, new client", "fpu vmx", 17, false, "1", "Linux26", false, 0, {}},
        {"svm host, new client", "fpu svm", 17, false, "1", "Linux26_64", false, 0, {}},
        {"no extensions", "fpu sse", 17, false, "2", "Linux26", true, 0, {NO_EXT}},
        {"vmx under a hypervisor", "vmx hypervisor", 17, false, "2", "Linux26", true, 0,
         {HYPERVISOR}},
        {"64-bit guest under a hypervisor", "vmx hypervisor", 17, false, "2", "Linux26_64", false,
         ERR_INVALID_PARAM, {HYPERVISOR}},
        {"earlier failure, new client", "vmx", 17, true, "2", "Linux26", true, 0, {PREVIOUS}},
        {"earlier failure, old client", "vmx", 16, true, "2", "Linux26", false, 0, {}},
        {"one CPU, client 7.2.16", "vmx", 16, false, "1", "Linux26", true, 0, {LEGACY}},
        {"one CPU, client 7.2.17", "vmx", 17, false, "1", "Linux26", false, 0, {}},
        {"one CPU, client 7.2.16, 64-bit", "vmx", 16, false, "1", "Ubuntu_64", false,
         ERR_INVALID_PARAM, {LEGACY}},
        {"no extensions, 64-bit", "", 17, false, "4", "Ubuntu_64", false, ERR_INVALID_PARAM,
         {NO_EXT}},
    };
    for (const auto& c : cases) {
        set_features(c.features);
        aid.release = c.release;
        aid.vm_extensions_disabled = c.ext_disabled;
        vboxmanage::VBOX_VM vm;
        vm.memory_size_mb = 512;   // a VM without memory is not built
        vm.waits = waits_;
        vm.master_name = VM;
        vm.cpu_count = c.cpus;
        vm.os_name = c.os;
        vm.image_file = "vm_image.vdi";
        // Must follow the changes to aid above, since the VM decides from the facts it takes here.
        vm.take_host_facts(aid);
        write_slot_file("fake/args", "");
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, vm.create_vm()) << c.why;
        log_ = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.hwvirtex_off, ran(modifyvm({"--hwvirtex", "off"}))) << c.why;
        for (const char* reason : ALL) {
            bool expected = false;
            // Compares pointers, not text. This works because the table and ALL both hold the same
            // four named constants; a reason written out as a new literal in the table might never
            // match.
            for (const char* r : c.reasons) expected = expected || r == reason;
            EXPECT_EQ(expected, logged(reason)) << c.why << ": " << reason;
        }
        EXPECT_EQ(c.reasons == std::vector<const char*>{LEGACY},
                  logged("NOTE: Upgrading to Gavra 7.2.16 or better may re-enable hardware "
                         "acceleration."))
            << c.why;
        EXPECT_EQ(c.hwvirtex_off,
                  logged("Disabling hardware acceleration support for virtualization."))
            << c.why;
        if (c.result == ERR_INVALID_PARAM) {
            EXPECT_TRUE(logged("ERROR: Invalid configuration.  VM type requires acceleration but "
                               "the current configuration cannot support it."))
                << c.why;
            // The refusal must come before any storage is set up, so no controller command may
            // appear for these cases.
            EXPECT_TRUE(commands_starting({"storagectl"}).empty()) << c.why;
        } else {
            EXPECT_FALSE(commands_starting({"storagectl"}).empty()) << c.why;
        }
    }
}

TEST_F(CreateVmTest, MemoryIsCutToWholeMegabytes) {
    // The fraction is dropped, not rounded: 2047.9 becomes 2047, in the command and in the log
    // alike.
    vm_.memory_size_mb = 2047.9;
    EXPECT_EQ(0, create());
    EXPECT_TRUE(ran(modifyvm({"--memory", "2047"})));
    EXPECT_TRUE(logged("Setting Memory Size for VM. (2047MB)"));
}

TEST_F(CreateVmTest, TheFirstFailingEssentialCommandEndsTheCreation) {
    // Run 2 is the description (best effort, not retried); runs 3 to 8 are the six
    // attempts of the memory setting.
    const char* failure = "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n";
    // Run 1, createvm, is left to succeed. The failing description costs one run and the memory
    // setting six, so the run count ends at 1 + 1 + 6 = 8.
    for (int i = 2; i <= 8; ++i) fake_output(i, failure);
    // The result is the code found in the tool's text, read as a signed 32-bit number: 0x80004005
    // is -2147467259, the value that also appears in the log message.
    EXPECT_EQ(static_cast<int>(0x80004005u), create());
    EXPECT_EQ(8, attempts());
    auto all = commands();
    EXPECT_EQ(modifyvm({"--memory", "2048"}), all.back());
    // Six attempts have five gaps between them. The failed description adds no pause, as it is not
    // repeated.
    EXPECT_EQ((std::vector<double>{1, 1, 1, 1, 1}), recorded_pauses());
    // Searched in log_ because the message runs over a line break, which messages() would cut off.
    EXPECT_NE(std::string::npos, log_.find("Error in modifymem for VM: -2147467259\nCommand:\n"));
    EXPECT_EQ(std::string::npos, log_.find("Error in modifydescription"));
}

TEST_F(CreateVmTest, HostileSlotPathAndValuesStayLiteral) {
    // The slot path itself carries command substitutions, separators and quotes. create_vm takes
    // its base folder from the current directory, hence the chdir, so the path reaches createvm,
    // the disk attachment and the shared folder.
    const std::string hostile = slot_dir_ + "/slot $(touch pwned1) `touch pwned2`; touch pwned3 'q'";
    std::filesystem::create_directories(hostile + "/shared");
    ASSERT_EQ(0, chdir(hostile.c_str()));
    vm_.os_name = "Linux26$(touch pwned4)";
    vm_.master_description = "res`touch pwned5`;|&";
    vm_.enable_shared_directory = true;
    EXPECT_EQ(0, create());
    // The odd os_name is not a known id, but that only brings a warning. It must arrive as one
    // unchanged argument.
    EXPECT_TRUE(ran({"createvm", "--name", VM, "--basefolder", hostile, "--ostype",
                     "Linux26$(touch pwned4)", "--register"}));
    EXPECT_TRUE(ran(modifyvm({"--description", "res`touch pwned5`;|&"})));
    EXPECT_TRUE(ran({"sharedfolder", "add", VM, "--name", "shared", "--hostpath",
                     hostile + "/shared"}));
    // Numbers 1 to 3 come from the path, 4 from the guest type and 5 from the description. If a
    // shell expanded one of them, touch would leave a file of that name, so both the working
    // directory and the slot directory are searched.
    for (int i = 1; i <= 5; ++i) {
        const std::string name = "pwned" + std::to_string(i);
        EXPECT_FALSE(std::filesystem::exists(hostile + "/" + name)) << name;
        EXPECT_FALSE(std::filesystem::exists(slot_dir_ + "/" + name)) << name;
    }
    // Goes back to the slot directory so that the tear-down does not start from inside the odd
    // one.
    ASSERT_EQ(0, chdir(slot_dir_.c_str()));
}

TEST_F(CreateVmTest, QuotesAndBackslashesInValuesDoNotSplitOrChangeArguments) {
    // The final backslash is the hard case: placed before a closing quote without being escaped,
    // it would escape that quote and join the following text to the path.
    const std::string odd = slot_dir_ + "/slot \"q\" back\\slash\\";
    std::filesystem::create_directories(odd + "/shared");
    ASSERT_EQ(0, chdir(odd.c_str()));
    // Put between quotes without escaping, this would read as "Linux26" --memory "1" and turn one
    // value into three arguments. The description tries the same with --cpus.
    vm_.os_name = "Linux26\" --memory \"1";
    vm_.master_description = "result\" --cpus \"64\\";
    vm_.enable_shared_directory = true;
    EXPECT_EQ(0, create());
    EXPECT_TRUE(ran({"createvm", "--name", VM, "--basefolder", odd, "--ostype",
                     "Linux26\" --memory \"1", "--register"}));
    EXPECT_TRUE(ran(modifyvm({"--description", "result\" --cpus \"64\\"})));
    EXPECT_TRUE(ran({"storageattach", VM, "--storagectl", "Hard Disk Controller", "--port", "0",
                     "--device", "0", "--type", "hdd", "--setuuid", "", "--medium",
                     odd + "/vm_image.vdi"}));
    EXPECT_TRUE(ran({"sharedfolder", "add", VM, "--name", "shared", "--hostpath",
                     odd + "/shared"}));
    // Had the description been split, its tail would have acted as a CPU setting. This looks for a
    // command that starts with it, while the exact match above shows that the text stayed in one
    // argument.
    EXPECT_TRUE(commands_starting(modifyvm({"--cpus", "64"})).empty());
    ASSERT_EQ(0, chdir(slot_dir_.c_str()));
}

}  // namespace
