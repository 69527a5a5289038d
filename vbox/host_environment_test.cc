// SPDX-License-Identifier: Apache-2.0
// The controller's host checks against the scripted tool: VirtualBox home
// directory rules, version text and comparisons, guest additions, readiness,
// extension pack, bridged interface, slot directory and client versions.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/error_numbers.h"
#include "runtime/gavra_api.h"
#include "vbox/fake_vboxmanage_test.h"
#include "vbox/vbox_vboxmanage.h"

namespace {

// Runs the real host queries of VBOX_VM against canned tool answers and checks the return codes,
// output strings, log text and process environment they leave. A test sets an answer with
// fake_response(), makes the call, often with stderr captured, and then replaces the answer for
// the next case. The home directory tests work through environment variables and the shared aid
// record, which outlive a single VBOX_VM, so SetUp() and TearDown() clear aid and put HOME back.
// Settings that belong to a VBOX_VM must be in place before initialize(), because that call works
// out the home directory and reads the version.
class HostTest : public FakeToolTest {
  protected:
    // The base class goes first because the lines after it use its waits_ and its scripted tool.
    // The two answers let initialize() succeed by default, and a test overrides one by giving the
    // same command again.
    void SetUp() override {
        FakeToolTest::SetUp();
        vm_.waits = waits_;
        aid.clear();
        fake_response("--version", "", "5.2.8r121009\n");
        fake_response("list", "systemproperties", "API version: 5_2\n");
        // The value is copied into a string because a later setenv() or unsetenv() may invalidate
        // the pointer from getenv().
        old_home_ = getenv("HOME") ? getenv("HOME") : "";
        had_home_ = getenv("HOME") != nullptr;
    }
    // HOME and aid are restored before the base class takes its own setup down, the reverse of the
    // order in SetUp().
    void TearDown() override {
        if (had_home_) setenv("HOME", old_home_.c_str(), 1); else unsetenv("HOME");
        aid.clear();
        FakeToolTest::TearDown();
    }
    // Returns initialize()'s own result and keeps what it wrote to stderr in log_, so a test can
    // check both. It works on vm_ only; tests that build another VBOX_VM capture stderr
    // themselves.
    int initialize_quietly() {
        testing::internal::CaptureStderr();
        int retval = vm_.initialize();
        log_ = testing::internal::GetCapturedStderr();
        return retval;
    }

    vboxmanage::VBOX_VM vm_;
    std::string log_;
    std::string old_home_;
    // Tells an unset HOME from an empty one. Both leave old_home_ empty, but only the first may be
    // put back with unsetenv().
    bool had_home_ = false;
};

TEST_F(HostTest, HomeDirectoryFollowsVboxUserHomeWhenNotSandboxed) {
    setenv("HOME", (slot_dir_ + "/home").c_str(), 1);
    EXPECT_EQ(0, initialize_quietly());
    EXPECT_EQ(vbox_home_, vm_.vbox_home_dir);
    EXPECT_EQ(vbox_home_, getenv("VBOX_USER_HOME"));
    EXPECT_EQ("", vm_.install_dir);

    // Without VBOX_USER_HOME the directory falls back to .VirtualBox under HOME. A second VBOX_VM
    // is used so that nothing the first one worked out can supply the answer.
    unsetenv("VBOX_USER_HOME");
    vboxmanage::VBOX_VM other;
    other.waits = waits_;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, other.initialize());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(slot_dir_ + "/home/.VirtualBox", other.vbox_home_dir);
    EXPECT_EQ(nullptr, getenv("VBOX_USER_HOME")) << "the environment is left alone";
}

TEST_F(HostTest, SandboxedTasksUseTheProjectRelativeHomeAndExportIt) {
    // The expected path goes through p1/.., which the file system can resolve only when p1 exists.
    std::filesystem::create_directories(slot_dir_ + "/projects/p1");
    snprintf(aid.project_dir, sizeof(aid.project_dir), "%s/projects/p1", slot_dir_.c_str());
    // The path is compared as text, with the ".." left in, while the directory check further down
    // uses the resolved form, projects/virtualbox.
    const std::string expected = slot_dir_ + "/projects/p1/../virtualbox";
    const struct {
        const char* why;
        bool sandbox;
        // Either condition alone is enough: the second case is not sandboxed and still gets the
        // project's directory because HOME is unset, even though VBOX_USER_HOME is set.
        bool home_set;
    } cases[] = {{"sandboxed", true, true}, {"no HOME", false, false}};
    for (const auto& c : cases) {
        // Both leftovers of the previous case are undone here. Otherwise the directory and the
        // exported variable from the first case would let the second pass without initialize()
        // doing anything.
        std::filesystem::remove_all(slot_dir_ + "/projects/virtualbox");
        setenv("VBOX_USER_HOME", vbox_home_.c_str(), 1);
        if (c.home_set) setenv("HOME", slot_dir_.c_str(), 1); else unsetenv("HOME");
        aid.using_sandbox = c.sandbox;
        vboxmanage::VBOX_VM vm;
        vm.waits = waits_;
        // Hands over the sandbox flag and project directory, so it has to come after aid is filled
        // in and before initialize() chooses the home.
        vm.take_host_facts(aid);
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, vm.initialize()) << c.why;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(expected, vm.vbox_home_dir) << c.why;
        EXPECT_EQ(expected, std::string(getenv("VBOX_USER_HOME"))) << c.why;
        EXPECT_TRUE(std::filesystem::is_directory(slot_dir_ + "/projects/virtualbox")) << c.why;
    }
    // Every later command runs with the new home.
    write_slot_file("fake/script." + std::to_string(attempts() + 1),
                    "echo \"home=$VBOX_USER_HOME\"\n");
    // The script above is numbered one past the attempts counted so far, so this must be the very
    // next run of the tool. A call put in between would use up the script.
    std::string command = "list vms", output;
    EXPECT_EQ(0, vbm_popen(command, output, "x", false, false, 45, false, waits_));
    EXPECT_EQ("home=" + expected + "\n", output);
}

TEST_F(HostTest, VersionTextAndComparisons) {
    EXPECT_EQ(0, initialize_quietly());
    EXPECT_EQ("VirtualBox VBoxManage Interface (Version: 5.2.8r121009)", vm_.version_text);
    EXPECT_EQ((std::vector<std::string>{"-q", "--version"}), received().at(0));
    // The installed version is 5.2.8 and must be strictly newer than the row. 5.2.7 gives true and
    // 5.2.8 itself false; 5.1.99 gives true because the minor number decides before the release is
    // looked at.
    const struct {
        int maj, min, rel;
        bool newer;
    } cases[] = {{4, 3, 0, true}, {5, 2, 8, false}, {5, 2, 7, true}, {5, 2, 9, false},
                 {5, 1, 99, true}, {6, 0, 0, false}, {4, 2, 0, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.newer, vm_.is_virtualbox_version_newer(c.maj, c.min, c.rel))
            << c.maj << "." << c.min << "." << c.rel;
    }
    // Text that cannot be read in full is not newer even than 0.0.0. The first lacks a release
    // number, and the last has three good numbers but not the wording around them.
    for (const char* text : {"VirtualBox VBoxManage Interface (Version: 5.2)",
                             "VirtualBox VBoxManage Interface (Version: garbage)", "", "5.2.8"}) {
        vm_.version_text = text;
        EXPECT_FALSE(vm_.is_virtualbox_version_newer(0, 0, 0)) << text;
    }
}

// The break falls inside the number on purpose: "7.0." and "14r161095" must join to 7.0.14r161095,
// so taking just the first line of the answer would fail here.
TEST_F(HostTest, CarriageReturnsAndLineFeedsAreRemovedFromTheVersion) {
    fake_response("--version", "", "7.0.\r\n14r161095\r\n");
    EXPECT_EQ(0, initialize_quietly());
    EXPECT_EQ("VirtualBox VBoxManage Interface (Version: 7.0.14r161095)", vm_.version_text);
}

// Linux's VBoxManage script prints its warning block before the version when
// VirtualBox's kernel module is not loaded; a distribution may add a suffix.
TEST_F(HostTest, VersionIsReadFromTheLineThatHoldsIt) {
    // The block holds a version-like number of its own, the kernel's 6.8.0, which must not be
    // taken for VirtualBox's.
    const std::string warning =
        "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
        "         available for the current kernel (6.8.0-45-generic) or it failed to\n"
        "         load. Please recompile the kernel module and install it by\n"
        "\n"
        "           sudo /sbin/vboxconfig\n"
        "\n"
        "         You will not be able to start VMs until this problem is fixed.\n";
    // The second row exposes such a mix-up in the comparison: 7.2.18 is newer than 7.0.0, while
    // 6.8.0 would not be. In the third row both numbers are older, so there the version text is
    // what tells them apart.
    const struct {
        std::string output;
        const char* version;
        bool kernel_module_missing;
        bool newer_than_7_0_0;
    } cases[] = {
        {"7.2.18r170000\n", "7.2.18r170000", false, true},
        {warning + "7.2.18r170000\n", "7.2.18r170000", true, true},
        {warning + "6.1.50_Ubuntur161033\n", "6.1.50_Ubuntur161033", true, false},
        {"6.1.50_Ubuntur161033\n", "6.1.50_Ubuntur161033", false, false},
    };
    for (const auto& c : cases) {
        fake_response("--version", "", c.output);
        // A new object for each row keeps a kernel_module_missing set by one row from carrying
        // into the next.
        vboxmanage::VBOX_VM vm;
        vm.waits = waits_;
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, vm.initialize()) << c.output;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string("VirtualBox VBoxManage Interface (Version: ") + c.version + ")",
                  vm.version_text);
        EXPECT_EQ(c.kernel_module_missing, vm.kernel_module_missing) << c.output;
        EXPECT_EQ(c.newer_than_7_0_0, vm.is_virtualbox_version_newer(7, 0, 0)) << c.output;
        // The SATA port count option follows the version, not the warning.
        EXPECT_TRUE(vm.is_virtualbox_version_newer(4, 3, 0)) << c.output;

        // The readiness check says why no VM can start, even from a host query
        // that came without the warning.
        fake_response("list", "hostinfo", "Host Information:\n\nProcessor count: 4\n");
        std::string message = "unchanged";
        testing::internal::CaptureStderr();
        bool ready = vm.is_system_ready(message);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(!c.kernel_module_missing, ready) << c.output;
        if (c.kernel_module_missing) {
            EXPECT_EQ("Please update/recompile VirtualBox kernel drivers.", message);
            EXPECT_NE(std::string::npos, log.find("): WARNING: The vboxdrv kernel module is not loaded.\n"))
                << log;
        }
    }
}

TEST_F(HostTest, AFailedVersionQueryFailsInitialisation) {
    fake_response("--version", "", "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n");
    // The result is the code named in the tool's error text. 0x80004005 is above the largest int,
    // so the cast turns it into the negative value -2147467259 that an int return carries.
    EXPECT_EQ(static_cast<int>(0x80004005u), initialize_quietly());
    EXPECT_EQ("", vm_.version_text);
    EXPECT_NE(std::string::npos, log_.find("Error in version check for VM: "));
    EXPECT_EQ(6, attempts()) << "the version check retries every failure";
}

TEST_F(HostTest, GuestAdditionsImageMustExist) {
    write_slot_file("VBoxGuestAdditions.iso", "iso");
    // The path has padding before it and two spaces after it. Both must be trimmed, or the
    // existence check would look for a file whose name ends in blanks.
    fake_response("list", "systemproperties",
                  "API version: 5_2\nDefault Guest Additions ISO:     " + slot_dir_ +
                      "/VBoxGuestAdditions.iso  \nLogging Level: all\n");
    EXPECT_EQ(0, initialize_quietly());
    EXPECT_EQ(slot_dir_ + "/VBoxGuestAdditions.iso", vm_.guest_additions_image);

    fake_response("list", "systemproperties",
                  "Default Guest Additions ISO: " + slot_dir_ + "/missing.iso\n");
    std::string path = "before";
    // A label that names a missing file empties the path, so the caller is not left with an image
    // that cannot be attached. The case without a label, next, differs: it returns the same error
    // but does not touch the path.
    EXPECT_EQ(ERR_NOT_FOUND, vm_.get_guest_additions(path));
    EXPECT_EQ("", path);

    fake_response("list", "systemproperties", "API version: 5_2\n");
    path = "before";
    EXPECT_EQ(ERR_NOT_FOUND, vm_.get_guest_additions(path));
    EXPECT_EQ("before", path) << "no label leaves the path alone";

    fake_response("list", "systemproperties", "Default Guest Additions ISO:   \n");
    EXPECT_EQ(ERR_NOT_FOUND, vm_.get_guest_additions(path));

    // A missing image is no reason to fail the start.
    vboxmanage::VBOX_VM other;
    other.waits = waits_;
    fake_response("list", "systemproperties", "Default Guest Additions ISO: /nonexistent.iso\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, other.initialize());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("", other.guest_additions_image);
}

// vm_ is not initialised in this test, so the missing kernel module has to be recognised from the
// hostinfo answer itself and not from an earlier version query.
TEST_F(HostTest, ReadinessChecksAndTheirMessages) {
    const std::string good = "Host Information:\n\nProcessor count: 4\n";
    const std::string kernel = "WARNING: The vboxdrv kernel module is not loaded.";
    const struct {
        const char* why;
        std::string output;
        bool ready;
        std::string message;
        std::vector<std::string> log_lines;
    } cases[] = {
        {"answers properly", good, true, "unchanged", {}},
        {"empty output", "", false, "Communication with VM Hypervisor failed.",
         {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).",
          "WARNING: Communication with VM Hypervisor failed."}},
        {"no processor count", "Host Information:\n", false,
         "Communication with VM Hypervisor failed.",
         {"WARNING: Communication with VM Hypervisor failed."}},
        {"kernel module missing", kernel + "\n" + good, false,
         "Please update/recompile VirtualBox kernel drivers.",
         {kernel, "WARNING: Please update/recompile VirtualBox kernel drivers."}},
    };
    for (const auto& c : cases) {
        fake_response("list", "hostinfo", c.output);
        // The starting text shows whether the call wrote a message: the ready row expects it back
        // untouched.
        std::string message = "unchanged";
        testing::internal::CaptureStderr();
        bool ready = vm_.is_system_ready(message);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.ready, ready) << c.why;
        EXPECT_EQ(c.message, message) << c.why;
        for (const std::string& line : c.log_lines) {
            // Anchoring on "): " and the newline matches a whole logged message. Without the
            // newline, the shorter "Communication with VM Hypervisor failed." would also be found
            // inside the line that goes on with "(Possibly Out of Memory)".
            EXPECT_NE(std::string::npos, log.find("): " + line + "\n")) << c.why << ": " << line;
        }
        if (c.log_lines.empty()) {
            EXPECT_EQ("", log) << c.why;
        }
    }
    // A failing query with a proper-looking answer is not ready either.
    fake_response("list", "hostinfo", good + "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n");
    std::string message;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vm_.is_system_ready(message));
    testing::internal::GetCapturedStderr();
}

TEST_F(HostTest, ExtensionPackNeedsTheNameAndTheRemoteDesktopModule) {
    // The rows take the conditions away one at a time: the pack's name without VBoxVRDP, both
    // words but a failed command, and VBoxVRDP under another pack's name. Each of these must count
    // as not installed.
    const struct {
        std::string output;
        bool installed;
    } cases[] = {
        {"Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  "
         "VBoxVRDP\n",
         true},
        {"Extension Packs: 0\n", false},
        {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:\n", false},
        {"Oracle VM VirtualBox Extension Pack VBoxVRDP\nVBoxManage: error: Details: code "
         "NS_ERROR_FAILURE (0x80004005)\n",
         false},
        // VirtualBox 7.1 and later name the pack without "VM".
        {"Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\n"
         "Version:        7.2.18\nVRDE Module:    VBoxVRDP\nCrypto Module:  VBoxPuelCrypto\n",
         true},
        {"Extension Packs: 1\nPack no. 0:   Some Other Pack\nVRDE Module:    VBoxVRDP\n", false},
    };
    for (const auto& c : cases) {
        fake_response("list", "extpacks", c.output);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.installed, vm_.is_extpack_installed()) << c.output;
        EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "the probe is quiet";
    }
}

TEST_F(HostTest, DefaultNetworkInterfaceIsTheFirstName) {
    fake_response("list", "bridgedifs",
                  "Name:            eth0\nGUID:   1234\n\nName:            wlan0\n");
    std::string name;
    EXPECT_EQ(0, vm_.get_default_network_interface(name));
    EXPECT_EQ("eth0", name);

    // An empty list and a blank name both give ERR_NOT_FOUND. The empty list also leaves the
    // caller's string as it was.
    fake_response("list", "bridgedifs", "");
    name = "before";
    EXPECT_EQ(ERR_NOT_FOUND, vm_.get_default_network_interface(name));
    EXPECT_EQ("before", name);

    fake_response("list", "bridgedifs", "Name:   \n");
    EXPECT_EQ(ERR_NOT_FOUND, vm_.get_default_network_interface(name));
}

// The port reservations in host_ports.cc take their slot from get_slot_directory(), so a shortened
// path would record the wrong slot.
TEST_F(HostTest, SlotDirectoryHasNoLengthLimit) {
    std::string deep = slot_dir_;
    // Twelve levels of a slash and 40 letters add 492 characters, well past 256, while each single
    // name stays within the usual file name limit.
    for (int i = 0; i < 12; ++i) deep += "/" + std::string(40, 'a' + i);
    std::filesystem::create_directories(deep);
    ASSERT_EQ(0, chdir(deep.c_str()));
    std::string dir;
    // Success is 1 here, not the 0 that most calls in these tests return.
    EXPECT_EQ(1, vm_.get_slot_directory(dir));
    EXPECT_EQ(deep, dir);
    EXPECT_GT(dir.size(), 256u);
    // Going back also checks that the second call replaces the long path still held in dir, and
    // leaves the process out of the deep directory.
    ASSERT_EQ(0, chdir(slot_dir_.c_str()));
    EXPECT_EQ(1, vm_.get_slot_directory(dir));
    EXPECT_EQ(slot_dir_, dir);
}

TEST_F(HostTest, ClientVersionComparisonIsStrict) {
    APP_INIT_DATA data;
    data.clear();
    // The data's version is compared with 7.2.16. An equal version is not newer, and 6.99.99 is
    // older despite its larger minor and release numbers.
    const struct {
        int maj, min, rel;
        bool newer;
    } cases[] = {{7, 2, 16, false}, {7, 2, 17, true}, {7, 3, 0, true}, {8, 0, 0, true},
                 {7, 2, 15, false}, {6, 99, 99, false}, {0, 0, 0, false}};
    for (const auto& c : cases) {
        data.major_version = c.maj;
        data.minor_version = c.min;
        data.release = c.rel;
        EXPECT_EQ(c.newer, is_gavra_client_version_newer(data, 7, 2, 16))
            << c.maj << "." << c.min << "." << c.rel;
    }
}

TEST_F(HostTest, VmWindowStartsInAGroupOfItsOwnWithTheVmsName) {
    // A stand-in for VirtualBox's VM window, first on PATH: it notes its arguments.
    std::filesystem::create_directories(slot_dir_ + "/window");
    // The arguments land beside the script, in VirtualBoxVM.args. With exec, sleep takes over the
    // shell's process, so the pid that was launched is also the one killed and reaped below.
    write_slot_file("window/VirtualBoxVM", "#!/bin/sh\necho \"$@\" > \"$0.args\"\nexec sleep 30\n");
    chmod((slot_dir_ + "/window/VirtualBoxVM").c_str(), 0755);
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    // The old PATH stays behind the new directory because the script still has to find sleep.
    setenv("PATH", (slot_dir_ + "/window:" + old_path).c_str(), 1);
    vm_.vm_name = "gavra_window";
    int retval = vm_.launch_vboxvm();
    // PATH is restored before the assertion, since a failed ASSERT leaves the test at once and
    // TearDown() puts back only HOME.
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_EQ(0, retval);
    pid_t pid = vm_.vm_pid;
    // This must stop the test, not just report: kill() with 0 or -1 would signal the test's own
    // group or every process it may reach.
    ASSERT_GT(pid, 1);
    EXPECT_EQ(pid, getpgid(pid)) << "a signal to the wrapper's group must not reach the VM";
    // The launch can return before the script has written its arguments, so the file is polled
    // every 10 ms, up to 500 times or about 5 seconds.
    for (int i = 0; i < 500 && read_slot_file("window/VirtualBoxVM.args").empty(); ++i) usleep(10000);
    EXPECT_EQ("--startvm gavra_window\n", read_slot_file("window/VirtualBoxVM.args"));
    kill(pid, SIGKILL);
    int status;
    // Reaps the killed process so no zombie is left. It also shows that the window is a direct
    // child, since waitpid() fails for any other process.
    EXPECT_EQ(pid, waitpid(pid, &status, 0));

    // No directory on this PATH holds the program, and the caller must learn that from the return
    // value.
    setenv("PATH", (slot_dir_ + "/nowhere").c_str(), 1);
    EXPECT_EQ(ERR_EXEC, vm_.launch_vboxvm());
    setenv("PATH", old_path.c_str(), 1);
}

TEST_F(HostTest, PlatformLaunchersAndInstallDirectory) {
    EXPECT_EQ(ERR_EXEC, vm_.launch_vboxsvc());
    // The starting "x" shows that the call really empties the string. Having no install directory
    // counts as success here, unlike the launcher above, which fails.
    std::string dir = "x";
    EXPECT_EQ(0, vm_.get_install_directory(dir));
    EXPECT_EQ("", dir);
}

}  // namespace
