// SPDX-License-Identifier: Apache-2.0
// The simulator's VM lifecycle: configuration, start, pause, save, snapshots,
// power-off, removal with media, and what the guest program can ask for.
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <regex>

#include "sim/vbox/sim_test_fixture.h"

namespace {

// A guest that counts in its state directory and resumes from the count; it
// tells the VM's log through VBoxControl.
const char* const COUNTER_GUEST =
    "n=$(cat count 2>/dev/null || echo 0)\n"
    "VBoxControl --nologo writelog \"boot resumed=$VBOXSIM_RESUMED n=$n\"\n"
    "VBoxControl --nologo writelog \"shared=$VBOXSIM_SHARED floppy=$VBOXSIM_FLOPPY\"\n"
    "while :; do n=$((n+1)); echo $n > count.tmp; mv count.tmp count; echo \"tick $n\"; sleep 0.05; done\n";

// Reads what the counting guest leaves behind: its count file, the lines it sends to VBox.log, and
// the adapters' byte counters.
class VBoxSimLifecycleTest : public VBoxSimTest {
  protected:
    // The guest writes count.tmp and renames it to count, so a read during a step finds the old or
    // the new number and not half of one. Text without a number counts as 0.
    long count() { return atol(read_slot_file("vm1/Guest/count").c_str()); }
    std::string log() { return read_slot_file("vm1/Logs/VBox.log"); }
    // Adds up the bytes sent over all adapters that the pattern matches; with no match the sum is
    // 0.
    double transmitted(const std::string& vm) {
        std::string out = vbm({"debugvm", vm, "statistics", "--pattern", "/Devices/*/TransmitBytes"}).output;
        double sum = 0;
        // Each counter is printed as c="number". The number starts 3 characters after the match
        // and atof stops at the closing quote, so c="1500" and c="500" add up to 2000.
        for (size_t p = out.find("c=\""); p != std::string::npos; p = out.find("c=\"", p + 1)) sum += atof(out.c_str() + p + 3);
        return sum;
    }
};

// One machine goes through its whole life, and each stage relies on what the last one left: the
// counts noted on the way (frozen, saved, at_snapshot) are what later stages compare with.
TEST_F(VBoxSimLifecycleTest, FullLifecycleFromCreateToRemovalWithMedia) {
    write_guest("vm_image.vdi", COUNTER_GUEST);
    create_vm("vm1", "vm_image.vdi");
    EXPECT_EQ("poweroff", vm_state("vm1"));
    EXPECT_TRUE(slot_file_exists("vm1/vm1.vbox"));

    int pid = start_vm("vm1");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ("running", vm_state("vm1"));
    EXPECT_FALSE(slot_file_exists("vm1/Logs/VBoxStartup.log")) << "VirtualBox writes none on Linux";
    // A count of 3 shows that the guest's loop is really turning, beyond the VM merely being
    // started.
    ASSERT_TRUE(wait_for([&] { return count() >= 3; }));
    // The guest writes the "shared=" line after the "boot" line, so once this one has arrived the
    // copy taken below holds both.
    ASSERT_TRUE(wait_for([&] { return log().find("Guest Log: shared=") != std::string::npos; }));
    std::string l = log();
    EXPECT_NE(std::string::npos, l.find("Guest Log: boot resumed=0 n=0\n"));
    EXPECT_NE(std::string::npos, l.find("Guest Log: shared=" + slot_dir_ + "/shared floppy=" + slot_dir_ + "/vm1_floppy.img\n"));
    // The guest's plain output is no guest line; it goes to the stand-in's own file.
    EXPECT_EQ(std::string::npos, l.find("tick 1"));
    // The loop prints a tick right after it stores the count, and the count has already reached 3.
    EXPECT_NE(std::string::npos, read_slot_file("vm1/Logs/vboxsim-guest.log").find("tick 1\n"));
    // Every log line starts with hh:mm:ss.ffffff.
    std::regex stamp("^\\d\\d:\\d\\d:\\d\\d\\.\\d{6} .*");
    std::istringstream lines(l);
    std::string line;
    while (std::getline(lines, line)) EXPECT_TRUE(std::regex_match(line, stamp)) << line;

    // Pause stops the guest; resume lets it go on.
    ASSERT_EQ(0, vbm({"controlvm", "vm1", "pause"}).status);
    EXPECT_EQ("paused", vm_state("vm1"));
    // Read after pause has returned, when the guest must already stand still.
    long frozen = count();
    // The guest steps about every 0.05 seconds, so 300 ms would give one that still ran time for
    // some six more counts.
    usleep(300 * 1000);
    EXPECT_EQ(frozen, count());
    ASSERT_EQ(0, vbm({"controlvm", "vm1", "resume"}).status);
    EXPECT_EQ("running", vm_state("vm1"));
    EXPECT_TRUE(wait_for([&] { return count() > frozen; }));

    // Save state ends the VM process; the next start resumes the guest.
    ASSERT_EQ(0, vbm({"controlvm", "vm1", "savestate"}).status);
    EXPECT_EQ("saved", vm_state("vm1"));
    // Checked without waiting: savestate may return only once the process is gone.
    EXPECT_FALSE(process_alive(pid));
    // No process is left to change the file, so this is the exact number the resumed guest must
    // report as n.
    long saved = count();
    int pid2 = start_vm("vm1");
    ASSERT_GT(pid2, 0);
    EXPECT_NE(pid, pid2);
    // Each start begins a new VBox.log, so a match cannot come from the first boot. "resumed=1"
    // tells that the guest was started from a saved state.
    EXPECT_TRUE(wait_for([&] { return log().find("boot resumed=1 n=" + std::to_string(saved) + "\n") != std::string::npos; }));
    // The log of the first run is kept under this name.
    EXPECT_TRUE(slot_file_exists("vm1/Logs/VBox.log.1"));

    // Two snapshots, the older one deleted, the current one marked.
    ASSERT_EQ(0, vbm({"controlvm", "vm1", "pause"}).status);
    VBM_RESULT take1 = vbm({"snapshot", "vm1", "take", "gavra_10"});
    ASSERT_EQ(0, take1.status) << take1.output;
    EXPECT_NE(std::string::npos, take1.output.find("Snapshot taken. UUID: "));
    ASSERT_EQ(0, vbm({"controlvm", "vm1", "resume"}).status);
    // Lets the guest move on, so that the two snapshots hold different counts.
    ASSERT_TRUE(wait_for([&] { return count() > saved + 2; }));
    ASSERT_EQ(0, vbm({"controlvm", "vm1", "pause"}).status);
    // Read while paused, hence exactly the count that the second snapshot contains. The restore
    // below is measured against it.
    long at_snapshot = count();
    ASSERT_EQ(0, vbm({"snapshot", "vm1", "take", "gavra_20"}).status);
    ASSERT_EQ(0, vbm({"controlvm", "vm1", "resume"}).status);
    std::string list = vbm({"snapshot", "vm1", "list"}).output;
    size_t first = list.find("Name: gavra_10 (UUID: "), second = list.find("Name: gavra_20 (UUID: ");
    ASSERT_NE(std::string::npos, first) << list;
    ASSERT_NE(std::string::npos, second) << list;
    // The list shows the older snapshot first. The text from its name up to the second name must
    // hold no "*", the mark of the current snapshot.
    EXPECT_EQ(std::string::npos, list.substr(first, second - first).find('*'));
    EXPECT_NE(std::string::npos, list.find(") *", second));
    // The UUID starts right after the prefix and ends before the next ")". Deleting by UUID shows
    // that the command takes it as well as a name.
    size_t u = first + std::string("Name: gavra_10 (UUID: ").size();
    std::string old_uuid = list.substr(u, list.find(')', u) - u);
    ASSERT_EQ(0, vbm({"snapshot", "vm1", "delete", old_uuid}).status);
    list = vbm({"snapshot", "vm1", "list"}).output;
    EXPECT_EQ(std::string::npos, list.find("gavra_10"));
    EXPECT_NE(std::string::npos, list.find("gavra_20"));

    // Power off, then restore the snapshot: the guest's state goes back with it.
    ASSERT_TRUE(wait_for([&] { return count() > at_snapshot + 2; }));
    VBM_RESULT off = vbm({"controlvm", "vm1", "poweroff"});
    ASSERT_EQ(0, off.status) << off.output;
    EXPECT_EQ("poweroff", vm_state("vm1"));
    EXPECT_FALSE(process_alive(pid2));
    ASSERT_EQ(0, vbm({"snapshot", "vm1", "restorecurrent"}).status);
    // The count file is back at its old value before the VM is started again, so the restore
    // itself did it and not the guest.
    EXPECT_EQ(at_snapshot, count());
    EXPECT_EQ("saved", vm_state("vm1"));   // the snapshot was taken from a running machine
    start_vm("vm1");
    EXPECT_TRUE(wait_for([&] { return log().find("boot resumed=1 n=" + std::to_string(at_snapshot) + "\n") != std::string::npos; }));
    ASSERT_EQ(0, vbm({"controlvm", "vm1", "poweroff"}).status);

    // Removal as the wrapper does it: media detached, machine deleted, media deleted.
    EXPECT_EQ(0, vbm({"bandwidthctl", "vm1", "remove", "vm1_net"}).status);
    EXPECT_EQ(0, vbm({"storagectl", "vm1", "--name", "Hard Disk Controller", "--remove"}).status);
    EXPECT_EQ(0, vbm({"storagectl", "vm1", "--name", "Floppy Controller", "--remove"}).status);
    EXPECT_EQ(0, vbm({"unregistervm", "vm1", "--delete"}).status);
    EXPECT_TRUE(slot_file_exists("vm_image.vdi"));   // detached first, so not deleted with the machine
    EXPECT_EQ(0, vbm({"closemedium", "disk", slot_dir_ + "/vm_image.vdi", "--delete"}).status);
    EXPECT_EQ(0, vbm({"closemedium", "floppy", slot_dir_ + "/vm1_floppy.img", "--delete"}).status);
    EXPECT_FALSE(slot_file_exists("vm_image.vdi"));
    EXPECT_FALSE(slot_file_exists("vm1_floppy.img"));
    // The whole machine folder is gone, with its settings and logs.
    EXPECT_FALSE(slot_file_exists("vm1"));
    VBM_RESULT gone = vbm({"showvminfo", "vm1", "--machinereadable"});
    EXPECT_NE(0, gone.status);
    EXPECT_NE(std::string::npos, gone.output.find("VBOX_E_OBJECT_NOT_FOUND"));
    EXPECT_NE(std::string::npos, gone.output.find("(0x80bb0001)"));
}

// The counterpart to the removal above: here the disk is still attached when the machine is
// deleted, so it goes too and also leaves the list of known disks.
TEST_F(VBoxSimLifecycleTest, UnregisterWithDeleteAlsoDeletesAttachedHardDisks) {
    write_slot_file("disk.vdi", "plain disk");
    create_vm("vm1", "disk.vdi", false);
    ASSERT_EQ(0, vbm({"unregistervm", "vm1", "--delete"}).status);
    EXPECT_FALSE(slot_file_exists("disk.vdi"));
    EXPECT_EQ("", vbm({"list", "hdds"}).output);
}

// The VM process dies without a chance to clean up. Others have to find out: the state must turn
// to aborted, and the guest's processes must end by themselves.
TEST_F(VBoxSimLifecycleTest, VanishedVmProcessShowsAbortedAndTakesItsGuestAlong) {
    write_guest("vm_image.vdi", COUNTER_GUEST);
    create_vm("vm1", "vm_image.vdi");
    int pid = start_vm("vm1");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for([&] { return count() >= 1; }));
    // SIGKILL cannot be caught, so the process can neither record its end nor stop its guest. A
    // positive pid addresses this process alone and spares the rest of its group.
    ASSERT_EQ(0, kill(pid, SIGKILL));   // only the VM process itself
    EXPECT_TRUE(wait_for([&] { return vm_state("vm1") == "aborted"; }));
    EXPECT_TRUE(wait_for([&] { return !group_alive(pid); })) << "guest processes outlived their VM";
    // An aborted VM counts as not running, so a poweroff is refused.
    EXPECT_NE(std::string::npos, vbm({"controlvm", "vm1", "poweroff"}).output.find("is not currently running"));
    // An aborted machine can be started again.
    start_vm("vm1");
    EXPECT_EQ("running", vm_state("vm1"));
}

// Deleting the home directory has to end the VM without any command being sent. The paused state
// is the harder case, because the guest is stopped at that moment.
TEST_F(VBoxSimLifecycleTest, RemovedHomeEndsEvenAPausedVm) {
    write_guest("vm_image.vdi", COUNTER_GUEST);
    create_vm("vm1", "vm_image.vdi");
    int pid = start_vm("vm1");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, vbm({"controlvm", "vm1", "pause"}).status);
    std::filesystem::remove_all(vbox_home_);
    // Looks at the whole process group, so the guest must be gone as well as the VM process.
    EXPECT_TRUE(wait_for([&] { return !group_alive(pid); }));
}

// Each row is a guest program that makes a request or simply ends, with the state the VM must
// reach and the text that one of its two log files must hold.
TEST_F(VBoxSimLifecycleTest, GuestRequestsAndEndings) {
    struct CASE {
        const char* body;
        const char* state;
        const char* file;       // under the machine's Logs
        const char* log_text;
    } cases[] = {
        {"echo VBOXSIM:GURU\nsleep 30\n", "gurumeditation", "VBox.log", "Guru Meditation"},
        {"echo VBOXSIM:ABORT\nsleep 30\n", "aborted", "vboxsim-guest.log", "VBOXSIM:ABORT"},
        {"echo VBOXSIM:POWEROFF\nsleep 30\n", "poweroff", "VBox.log", "Console: Machine state changed to 'PoweredOff'"},
        // A program that ends leaves the VM running idle, as on a real VM; the
        // guest powers the VM off itself.
        {"echo bye\nexit 3\n", "running", "vboxsim-guest.log", "guest program exited with status 3"},
        {"exit 0\n", "running", "vboxsim-guest.log", "the VM runs on idle"},
        {"VBoxControl --nologo poweroff\nexit 0\n", "poweroff", "VBox.log",
         "Console: Machine state changed to 'PoweredOff'"},
        {"echo 'VBOXSIM:LOG VERR_SVM_DISABLED seen'\nsleep 30\n", "running", "VBox.log", " VERR_SVM_DISABLED seen\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own machine and disk, vm1, vm2 and so on, so no state or log carries
        // over from one to the next.
        std::string vm = "vm" + std::to_string(++n);
        write_guest(vm + ".vdi", c.body);
        create_vm(vm, vm + ".vdi", false);
        start_vm(vm);
        // The guest acts some time after startvm has returned, so the state is polled. The same
        // holds for the log text below.
        EXPECT_TRUE(wait_for([&] { return vm_state(vm) == c.state; })) << c.body << " gave " << vm_state(vm);
        EXPECT_TRUE(wait_for([&] { return read_slot_file(vm + "/Logs/" + c.file).find(c.log_text) != std::string::npos; }))
            << c.body;
        // A VM in guru meditation still has its process and must be powered off like a running
        // one. Those that aborted or powered off have nothing left to end.
        std::string s = vm_state(vm);
        if (s == "running" || s == "gurumeditation") {
            EXPECT_EQ(0, vbm({"controlvm", vm, "poweroff"}).status);
            EXPECT_EQ("poweroff", vm_state(vm));
        }
    }
}

// The disk's text is no program, so the guest idles, and yet its network counters must rise. That
// shows the traffic is made up by the simulator and depends on the link.
TEST_F(VBoxSimLifecycleTest, IdleGuestNetworkCountersFollowTheCable) {
    write_slot_file("disk.vdi", "not a program");
    create_vm("vm1", "disk.vdi", false);
    // Statistics exist just for a running VM.
    EXPECT_NE(std::string::npos, vbm({"debugvm", "vm1", "statistics"}).output.find("is not currently running."));
    start_vm("vm1");
    EXPECT_NE(std::string::npos, read_slot_file("vm1/Logs/vboxsim-guest.log").find("the guest idles"));
    double t0 = transmitted("vm1");
    // Compared with an earlier reading and not with a fixed number, as the rate is of no concern
    // here.
    EXPECT_TRUE(wait_for([&] { return transmitted("vm1") > t0; }));
    std::string all = vbm({"debugvm", "vm1", "statistics", "--pattern", "/Devices/*/ReceiveBytes"}).output;
    EXPECT_NE(std::string::npos, all.find("unit=\"bytes\" name=\"/Devices/e1000#0/ReceiveBytes\""));
    // The pattern really filters: a query for the received bytes must not bring the sent ones.
    EXPECT_EQ(std::string::npos, all.find("TransmitBytes"));

    ASSERT_EQ(0, vbm({"controlvm", "vm1", "setlinkstate1", "off"}).status);
    // Read after the link went down, so bytes sent before that are already in it. The two readings
    // must then be exactly equal.
    double off = transmitted("vm1");
    usleep(300 * 1000);
    EXPECT_EQ(off, transmitted("vm1"));
    ASSERT_EQ(0, vbm({"controlvm", "vm1", "setlinkstate1", "on"}).status);
    EXPECT_TRUE(wait_for([&] { return transmitted("vm1") > off; }));

    // Limits are recorded and shown as VirtualBox shows them.
    ASSERT_EQ(0, vbm({"controlvm", "vm1", "cpuexecutioncap", "40"}).status);
    ASSERT_EQ(0, vbm({"bandwidthctl", "vm1", "set", "vm1_net", "--limit", "500K"}).status);
    std::string info = vbm({"showvminfo", "vm1", "--machinereadable"}).output;
    EXPECT_NE(std::string::npos, info.find("cpuexecutioncap=40\n"));
    // 500K is counted in units of 1024 bytes: 500 * 1024 = 512000.
    EXPECT_NE(std::string::npos, info.find("BandwidthGroup0=\"vm1_net\",Network,512000\n")) << info;
    VBM_RESULT cap = vbm({"controlvm", "vm1", "cpuexecutioncap", "0"});
    // A cap of 0 is an argument error, so it has its own text and no COM code.
    EXPECT_EQ(1, cap.status);
    EXPECT_EQ("VBoxManage: error: Invalid ExecutionCap number '0'.\n", cap.output);
}

// A bandwidth group limits only the adapters that name it; a bare number is
// megabytes per second.
TEST_F(VBoxSimLifecycleTest, BandwidthGroupLimitsOnlyTheAdapterThatNamesIt) {
    write_slot_file("disk.vdi", "not a program");
    create_vm("vm1", "disk.vdi", false);
    // A lower-case k means kilobits: 1000 bits / 8 = 125 bytes per second. The low rate makes the
    // limit show within half a second.
    ASSERT_EQ(0, vbm({"bandwidthctl", "vm1", "set", "vm1_net", "--limit", "1k"}).status);   // 125 bytes/s
    // One complete run: starts the VM, measures the bytes sent in about half a second and powers
    // it off again. It must end powered off, since modifyvm below is refused while the VM runs.
    auto growth = [&] {
        start_vm("vm1");
        double before = transmitted("vm1");
        usleep(500 * 1000);
        double after = transmitted("vm1");
        EXPECT_EQ(0, vbm({"controlvm", "vm1", "poweroff"}).status);
        return after - before;
    };
    EXPECT_GT(growth(), 300) << "a group that no adapter names limits nothing";
    ASSERT_EQ(0, vbm({"modifyvm", "vm1", "--nicbandwidthgroup1", "vm1_net"}).status);
    // At 125 bytes per second half a second yields about 62 bytes. The bound of 100 corresponds to
    // 0.8 seconds, which leaves room for slow commands.
    EXPECT_LT(growth(), 100) << "named by adapter 1, the group holds it to 125 bytes/s";

    // Upper-case suffixes and bare numbers count bytes by powers of 1024, lower-case ones count
    // bits by powers of 1000. So 10 is 10 * 1048576 = 10485760 and 1024G is 1024 * 1073741824 =
    // 1099511627776, beyond 32 bits, while 8m is 8000000 / 8 = 1000000.
    struct LIMIT {
        const char* text;
        const char* shown;
    } limits[] = {{"10", "10485760"}, {"100K", "102400"}, {"1024G", "1099511627776"}, {"8m", "1000000"}};
    for (const auto& l : limits) {
        ASSERT_EQ(0, vbm({"bandwidthctl", "vm1", "set", "vm1_net", "--limit", l.text}).status);
        EXPECT_NE(std::string::npos, vbm({"showvminfo", "vm1", "--machinereadable"}).output.find(
                                         std::string("BandwidthGroup0=\"vm1_net\",Network,") + l.shown + "\n"))
            << l.text;
    }
}

// The settings file alone must be enough to bring a machine back, with the same name, UUID and
// attached disk.
TEST_F(VBoxSimLifecycleTest, SettingsFileRegistersTheMachineAgain) {
    write_slot_file("disk.vdi", "x");
    create_vm("vm1", "disk.vdi", false);
    std::string uuid_line = vbm({"showvminfo", "vm1", "--machinereadable"}).output;
    // 44 characters are the whole line: 6 for UUID=", 36 for the UUID, the closing quote and the
    // newline.
    uuid_line = uuid_line.substr(uuid_line.find("UUID=\""), 44);
    // Without --delete the settings file and the disk stay, which the registration below needs.
    ASSERT_EQ(0, vbm({"unregistervm", "vm1"}).status);
    EXPECT_NE(0, vbm({"showvminfo", "vm1"}).status);
    ASSERT_EQ(0, vbm({"registervm", slot_dir_ + "/vm1/vm1.vbox"}).status);
    std::string info = vbm({"showvminfo", "vm1", "--machinereadable"}).output;
    EXPECT_NE(std::string::npos, info.find("name=\"vm1\""));
    EXPECT_NE(std::string::npos, info.find(uuid_line));
    EXPECT_NE(std::string::npos, info.find("\"Hard Disk Controller-0-0\"=\"" + slot_dir_ + "/disk.vdi\""));
    // The machine is registered already, so a second registration of the same file is refused.
    EXPECT_NE(std::string::npos, vbm({"registervm", slot_dir_ + "/vm1/vm1.vbox"}).output.find("(0x80bb000c)"));
    EXPECT_NE(std::string::npos, vbm({"registervm", slot_dir_ + "/none/none.vbox"}).output.find("VBOX_E_FILE_ERROR"));
}

// How VBoxManage fails: a COM failure carries its code; a syntax or argument
// error, or a VM that does not run, has none and says so only by its exit status.
TEST_F(VBoxSimLifecycleTest, FailuresCarryVirtualBoxCodesOrNoneAsVirtualBoxDoes) {
    // The guest just sleeps, so nothing it does can change the VM's state while the table of
    // failures is worked through.
    write_guest("vm_image.vdi", "sleep 30\n");
    create_vm("vm1", "vm_image.vdi", false);
    struct CASE {
        std::vector<std::string> args;
        // 2 stands for a command line that could not be parsed, 1 for other failures. Which of
        // them an argument error gives depends on the option, as the rows show.
        int status;
        // Part of the output, not the whole of it.
        const char* expected;
        bool code;   // a "(0x" in the output
    } stopped[] = {
        {{"frobnicate"}, 2, "VBoxManage: error: Invalid command 'frobnicate'\n", false},
        {{"modifyvm", "vm1", "--frobnicate", "on"}, 1, "VBoxManage: error: Unknown option: --frobnicate\n", false},
        {{"modifyvm", "vm1", "--cpus", "many"}, 1, "--cpus: Invalid argument format", false},
        {{"modifyvm", "vm1", "--boot1", "cdrom"}, 2, "VBoxManage: error: Invalid boot device 'cdrom'\n", false},
        {{"modifyvm", "vm1", "--natpf1", "x,tcp,,1"}, 2, "Missing or invalid argument to '--nat-pf'", false},
        {{"modifyvm", "vm1", "--natpf1", "x,sctp,,1,,2"}, 1, "Invalid proto 'sctp' specfied for NIC 1", false},
        // 7.0 keeps an unknown type id as given (other versions: OsTypeIdsByVersion).
        {{"modifyvm", "vm1", "--ostype", "Plan9"}, 0, "", false},
        {{"storagectl", "vm1", "--name", "X", "--add", "floppy", "--bogus"}, 2, "Unknown option: --bogus", false},
        {{"list", "everything"}, 2, "Unknown subcommand: everything", false},
        {{"showvminfo", "nope", "--machinereadable"}, 1, "(0x80bb0001)", true},
        {{"showhdinfo", slot_dir_ + "/missing.vdi"}, 1, "VBOX_E_FILE_ERROR", true},
        {{"closemedium", "disk", slot_dir_ + "/vm_image.vdi"}, 1, "(0x80bb000c)", true},
        {{"storagectl", "vm1", "--name", "Nope", "--remove"}, 1, "(0x80bb0001)", true},
        {{"createvm", "--name", "vm1", "--basefolder", slot_dir_, "--register"}, 1, "(0x80bb0004)", true},
        {{"createvm", "--name", "vm2", "--basefolder", slot_dir_, "--ostype", "Plan9", "--register"}, 0,
         "Virtual machine 'vm2' is created and registered.", false},
        {{"bandwidthctl", "vm1", "set", "nope", "--limit", "1K"}, 1, "(0x80bb0001)", true},
        {{"bandwidthctl", "vm1", "set", "vm1_net", "--limit", "10X"}, 1, "Invalid unit suffix", false},
        {{"controlvm", "vm1", "pause"}, 1, "VBoxManage: error: Machine 'vm1' is not currently running.\n", false},
        {{"controlvm", "vm1", "frobnicate"}, 1, "is not currently running.", false},
        {{"snapshot", "vm1", "list"}, 1, "This machine does not have any snapshots\n", false},
        {{"snapshot", "vm1", "restorecurrent"}, 1, "This machine does not have any snapshots\n", false},
        {{"snapshot", "vm1", "lits"}, 1, "VBoxManage: error: Invalid parameter 'lits'\n", false},
        {{"showhdinfo", slot_dir_ + "/vm_image.vdi"}, 0, "In use by VMs:  vm1 (UUID: ", false},
    };
    // The rows run in order on the same machine, powered off here. Those that succeed leave their
    // changes behind, such as vm1's type id and the new machine vm2.
    for (const auto& c : stopped) {
        VBM_RESULT r = vbm(c.args);
        // A one-word command such as frobnicate has no args[1], so its size is checked first.
        std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "") + ": " + r.output;
        EXPECT_EQ(c.status, r.status) << what;
        EXPECT_NE(std::string::npos, r.output.find(c.expected)) << what;
        // Works both ways: a code must appear where one is expected, and must be absent where none
        // is.
        EXPECT_EQ(c.code, r.output.find("(0x") != std::string::npos) << what;
    }
    // The OS type is looked up without regard to case.
    EXPECT_EQ(0, vbm({"modifyvm", "vm1", "--ostype", "ubuntu_64"}).status);
    // The id was given in lower case, but showvminfo prints the type's description, which proves
    // that it was matched to a known type.
    EXPECT_NE(std::string::npos, vbm({"showvminfo", "vm1", "--machinereadable"}).output.find("ostype=\"Ubuntu (64-bit)\""));
    // A hard disk belongs to one machine.
    ASSERT_EQ(0, vbm({"createvm", "--name", "other", "--basefolder", slot_dir_, "--register"}).status);
    ASSERT_EQ(0, vbm({"storagectl", "other", "--name", "Hard Disk Controller", "--add", "sata", "--controller", "IntelAHCI", "--portcount", "3"}).status);
    EXPECT_NE(std::string::npos, vbm({"storageattach", "other", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                                      "--type", "hdd", "--medium", slot_dir_ + "/vm_image.vdi"}).output.find("(0x80bb000c)"));

    start_vm("vm1");
    // The same kinds of command against a running VM, whose session holds the lock. Those that
    // need the write lock fail with 0x80bb0007, whatever their options say. Two bandwidthctl rows
    // print a refusal and yet exit with 0, so the status alone does not tell that nothing was
    // changed.
    CASE running[] = {
        // The write lock fails before any option is read, a bad one included.
        {{"modifyvm", "vm1", "--cableconnected1", "off"}, 1, "is already locked for a session (or being unlocked)", true},
        {{"modifyvm", "vm1", "--frobnicate", "on"}, 1, "(0x80bb0007)", true},
        {{"storagectl", "vm1", "--name", "Hard Disk Controller", "--hostiocache", "on"}, 1, "(0x80bb0007)", true},
        {{"startvm", "vm1", "--type", "headless"}, 1, "is already locked by a session (or being locked or unlocked)", true},
        {{"unregistervm", "vm1", "--delete"}, 1, "(0x80bb0007)", true},
        {{"snapshot", "vm1", "restorecurrent"}, 1, "This machine does not have any snapshots", false},
        {{"controlvm", "vm1", "resume"}, 1, "(0x80bb0002)", true},
        {{"controlvm", "vm1", "frobnicate"}, 1, "Invalid parameter 'frobnicate'.", false},
        {{"controlvm", "vm1", "setlinkstate1", "maybe"}, 1, "Invalid link state 'maybe'.", false},
        {{"bandwidthctl", "vm1", "add", "more", "--type", "network", "--limit", "1"}, 0,
         "Bandwidth groups cannot be created while the VM is running", false},
        {{"bandwidthctl", "vm1", "remove", "vm1_net"}, 0, "Bandwidth groups cannot be deleted while the VM is running", false},
    };
    for (const auto& c : running) {
        VBM_RESULT r = vbm(c.args);
        // Each row of this table has at least three arguments, so args[2] needs no check here.
        std::string what = c.args[0] + " " + c.args[2] + ": " + r.output;
        EXPECT_EQ(c.status, r.status) << what;
        EXPECT_NE(std::string::npos, r.output.find(c.expected)) << what;
        EXPECT_EQ(c.code, r.output.find("(0x") != std::string::npos) << what;
    }
    // None of the refused commands may have disturbed the VM.
    EXPECT_EQ("running", vm_state("vm1"));
    // Shared commands share the running VM's session.
    EXPECT_EQ(0, vbm({"bandwidthctl", "vm1", "set", "vm1_net", "--limit", "5M"}).status);
    EXPECT_EQ(0, vbm({"controlvm", "vm1", "setlinkstate1", "off"}).status);
}

// Progress goes to standard error, startvm shows none, and the texts of success
// are VirtualBox's.
TEST_F(VBoxSimLifecycleTest, ProgressOnStandardErrorAndTheTextsOfSuccess) {
    write_slot_file("disk.vdi", "idle");
    create_vm("vm1", "disk.vdi", false);
    VBM_STREAMS start = vbm_streams({"startvm", "vm1", "--type", "headless"});
    EXPECT_EQ("Waiting for VM \"vm1\" to power on...\nVM \"vm1\" has been successfully started.\n", start.out);
    EXPECT_EQ("", start.err);
    // startvm was called directly here, so the VM's process is put on the fixture's list by hand.
    if (int pid = vm_pid("vm1")) vm_pids_.push_back(pid);
    const std::string bar = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";
    VBM_STREAMS take = vbm_streams({"snapshot", "vm1", "take", "gavra_60"});
    EXPECT_EQ(bar, take.err);
    // Position 0 means that the output begins with this text. The UUID after it differs from run
    // to run and is left out of the check.
    EXPECT_EQ(0u, take.out.find("Snapshot taken. UUID: ")) << take.out;
    VBM_STREAMS save = vbm_streams({"controlvm", "vm1", "savestate"});
    EXPECT_EQ(bar, save.err);
    // Saving the state reports nothing but its progress.
    EXPECT_EQ("", save.out);
    // The savestate above ended the VM's session; with the VM running, a restore would not be
    // possible.
    VBM_STREAMS restore = vbm_streams({"snapshot", "vm1", "restorecurrent"});
    EXPECT_EQ(bar, restore.err);
    EXPECT_EQ(0u, restore.out.find("Restoring snapshot 'gavra_60' (")) << restore.out;
    VBM_STREAMS gone = vbm_streams({"unregistervm", "vm1", "--delete"});
    EXPECT_EQ(bar, gone.err);
    EXPECT_EQ("", gone.out);
    EXPECT_FALSE(slot_file_exists("disk.vdi")) << "the hard disk still attached goes with the machine";
}

// The record must allow each command line to be read back without doubt, whether the command
// succeeded or failed.
TEST_F(VBoxSimLifecycleTest, RecordFileHasOneLinePerInvocation) {
    std::string record = slot_dir_ + "/record.txt";
    setenv("VBOXSIM_RECORD", record.c_str(), 1);
    // The space in the name is there to make the quoting show.
    write_slot_file("my disk.vdi", "x");
    ASSERT_EQ(0, vbm({"createvm", "--name", "vm1", "--basefolder", slot_dir_, "--register"}).status);
    ASSERT_EQ(0, vbm({"storagectl", "vm1", "--name", "Hard Disk Controller", "--add", "ide"}).status);
    ASSERT_EQ(0, vbm({"storageattach", "vm1", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                      "--type", "hdd", "--setuuid", "", "--medium", slot_dir_ + "/my disk.vdi"}).status);
    // This command fails, as no such machine exists, and must be recorded all the same.
    vbm({"showvminfo", "nope"});
    // Each line starts with the -q that is put before the arguments given here. Quotes stand
    // around arguments that contain a space or are empty; the others are written bare.
    std::string expected = "-q createvm --name vm1 --basefolder " + slot_dir_ + " --register\n"
                           "-q storagectl vm1 --name \"Hard Disk Controller\" --add ide\n"
                           "-q storageattach vm1 --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
                           "--setuuid \"\" --medium \"" + slot_dir_ + "/my disk.vdi\"\n"
                           "-q showvminfo nope\n";
    EXPECT_EQ(expected, read_slot_file("record.txt"));
}

TEST_F(VBoxSimLifecycleTest, RecordLinesCarryTheirTimeWhenAsked) {
    std::string record = slot_dir_ + "/record.txt";
    setenv("VBOXSIM_RECORD", record.c_str(), 1);
    setenv("VBOXSIM_RECORD_TIMES", "1", 1);
    struct timespec before, after;
    // The two clock readings enclose the command, so the recorded time has to lie between them.
    clock_gettime(CLOCK_REALTIME, &before);
    vbm({"showvminfo", "nope"});
    clock_gettime(CLOCK_REALTIME, &after);
    // Cleared right after its one use, so that later commands write plain lines again.
    unsetenv("VBOXSIM_RECORD_TIMES");
    std::string line = read_slot_file("record.txt");
    double t = 0;
    int used = 0;
    // %n stores how many characters were read and is not counted in the result, so success is 1.
    // The space before it skips the gap, which puts used at the start of the command text.
    ASSERT_EQ(1, sscanf(line.c_str(), "%lf %n", &t, &used)) << line;
    EXPECT_EQ("-q showvminfo nope\n", line.substr(static_cast<size_t>(used)));
    // Ten digits of seconds, the point and six decimals make 17 characters, so the first space is
    // at index 17.
    EXPECT_EQ(17u, line.find(' ')) << "seconds with six decimals: " << line;
    // The record keeps microseconds while the clock gives nanoseconds. The tolerance of 1e-6
    // covers what is lost in the shorter form.
    EXPECT_GE(t, before.tv_sec + before.tv_nsec / 1e9 - 1e-6);
    EXPECT_LE(t, after.tv_sec + after.tv_nsec / 1e9 + 1e-6);
}

}  // namespace

namespace {

// Runs the example script as it is shipped, so a change to the script that breaks its files or its
// log line shows up here.
TEST_F(VBoxSimLifecycleTest, ExampleGuestRunsToItsCompletionFile) {
    std::ifstream f(std::string(SIM_VBOX_SOURCE_DIR) + "/example_guest.sh");
    std::string script((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A file that could not be opened reads as empty text and would otherwise be seen much later,
    // as a wait that runs out.
    ASSERT_FALSE(script.empty());
    write_slot_file("vm_image.vdi", script);
    create_vm("vm1", "vm_image.vdi");
    // Three short steps keep the test quick. The variables reach the guest through the environment
    // of the start, so they can be cleared as soon as the VM is up.
    setenv("STEPS", "3", 1);
    setenv("STEP_SECONDS", "0.05", 1);
    start_vm("vm1");
    unsetenv("STEPS");
    unsetenv("STEP_SECONDS");
    EXPECT_TRUE(wait_for([&] { return slot_file_exists("shared/completion.txt"); }));
    EXPECT_EQ("0\n0\nThe example job is done.\n", read_slot_file("shared/completion.txt"));
    // Read without a further wait: by the time the completion file appears, the progress must
    // already be at its end.
    EXPECT_EQ("1.0000\n", read_slot_file("shared/progress.txt"));
    EXPECT_EQ("running", vm_state("vm1"));
    // The guest logs the line after it wrote the file: it may come a moment later.
    EXPECT_TRUE(wait_for([&] { return log().find("Guest Log: completion file written\n") != std::string::npos; }))
        << log();
}

// An unknown guest OS type id by version: 6.1 and 7.0 create the machine with the
// id as given, 5.0 and 7.1 and later refuse it.
TEST_F(VBoxSimLifecycleTest, OsTypeIdsByVersion) {
    struct CASE {
        const char* version;
        int status;
        const char* expected;
    } cases[] = {
        {"5.0.40r115130", 1, "Guest OS type 'Fedora99_64' is invalid\nVBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND"},
        {"6.1.50r161033", 0, "Virtual machine 'vm_v' is created and registered."},
        {"7.0.14r161095", 0, "Virtual machine 'vm_v' is created and registered."},
        {"7.2.18r170000", 1, "VBoxManage: error: Unknown or invalid guest OS type given.\n"},
    };
    for (const auto& c : cases) {
        // Each version gets its own home directory, so the name vm_v is free in each round.
        std::string home = slot_dir_ + "/home-" + c.version;
        std::filesystem::create_directories(home);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        // The faults file sets the version that is played. It is written and announced before
        // createvm, as that is the command under test.
        write_slot_file("version.faults", std::string("version text=\"") + c.version + "\"\n");
        setenv("VBOXSIM_FAULTS", (slot_dir_ + "/version.faults").c_str(), 1);
        VBM_RESULT r = vbm({"createvm", "--name", "vm_v", "--basefolder", home, "--ostype", "Fedora99_64", "--register"});
        EXPECT_EQ(c.status, r.status) << c.version << ": " << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.expected)) << c.version << ": " << r.output;
        std::string info = vbm({"showvminfo", "vm_v", "--machinereadable"}).output;
        // Ties the stored type to the exit status: a machine that was created shows the unknown id
        // as given, and a refused one must not be there at all.
        EXPECT_EQ(c.status == 0, info.find("ostype=\"Fedora99_64\"") != std::string::npos) << c.version << ": " << info;
        unsetenv("VBOXSIM_FAULTS");
    }
    // Back to the fixture's own home, which the loop has replaced.
    setenv("VBOX_USER_HOME", vbox_home_.c_str(), 1);
}

// A saved VM: its network settings, forwarding rules and remote desktop can change,
// its hardware cannot (as a real 7.0.14 and VirtualBox's state checks have it).
TEST_F(VBoxSimLifecycleTest, SettingsOfASavedVm) {
    // The guest runs on without end, so the state to be saved is that of a running VM.
    write_guest("vm_image.vdi", "while :; do sleep 1; done\n");
    create_vm("vm1", "vm_image.vdi", false);
    start_vm("vm1");
    ASSERT_EQ(0, vbm({"controlvm", "vm1", "savestate"}).status);
    ASSERT_EQ("saved", vm_state("vm1"));
    // The order counts: the delete removes the rule that the row before it has added. That rule
    // has no name, host port 1 and guest port 80, hence tcp_1_80.
    const std::vector<std::string> allowed[] = {
        {"--cableconnected1", "off"},
        {"--nic1", "nat"},
        {"--nicbandwidthgroup1", "vm1_net"},
        {"--natpf1", ",tcp,127.0.0.1,1,,80"},
        {"--natpf1", "delete", "tcp_1_80"},
        {"--vrde", "on", "--vrdeport", "5000"},
    };
    for (const auto& opts : allowed) {
        std::vector<std::string> args = {"modifyvm", "vm1"};
        // Each row holds the options alone, and the command and the machine are put in front here.
        args.insert(args.end(), opts.begin(), opts.end());
        VBM_RESULT r = vbm(args);
        EXPECT_EQ(0, r.status) << opts[0] << ": " << r.output;
    }
    for (const char* opt : {"--memory", "--cpus", "--ostype"}) {
        // The value has to be valid for its option, a type id for --ostype and a number for the
        // others, so that the refusal comes from the state and not from the argument.
        VBM_RESULT r = vbm({"modifyvm", "vm1", opt, std::string(opt) == "--ostype" ? "Linux_64" : "2"});
        EXPECT_EQ(1, r.status) << opt;
        EXPECT_NE(std::string::npos, r.output.find("VBoxManage: error: The machine is not mutable (state is Saved)\n"
                                                   "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002)"))
            << opt << ": " << r.output;
    }
    std::string info = vbm({"showvminfo", "vm1", "--machinereadable"}).output;
    EXPECT_NE(std::string::npos, info.find("cableconnected1=\"off\"")) << info;
    EXPECT_NE(std::string::npos, info.find("vrde=\"on\"")) << info;
    // The refused "--memory 2" has left the old value in place.
    EXPECT_NE(std::string::npos, info.find("memory=256\n")) << info;
    // Changing the settings must not cost the VM its saved state.
    EXPECT_EQ("saved", vm_state("vm1"));
}

// A bandwidth group stays while an adapter names it; once none does it goes.
TEST_F(VBoxSimLifecycleTest, BandwidthGroupInUseStays) {
    write_slot_file("disk.vdi", "plain disk");
    create_vm("vm1", "disk.vdi", false);
    // Makes adapter 1 a user of the group, which is what blocks the removal.
    ASSERT_EQ(0, vbm({"modifyvm", "vm1", "--nicbandwidthgroup1", "vm1_net"}).status);
    VBM_RESULT r = vbm({"bandwidthctl", "vm1", "remove", "vm1_net"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.output.find("The bandwidth group 'vm1_net' is still in use\nVBoxManage: error: "
                                               "Details: code VBOX_E_OBJECT_IN_USE (0x80bb000c)")) << r.output;
    // "none" ends the adapter's use of the group, after which the same removal succeeds.
    ASSERT_EQ(0, vbm({"modifyvm", "vm1", "--nicbandwidthgroup1", "none"}).status);
    EXPECT_EQ(0, vbm({"bandwidthctl", "vm1", "remove", "vm1_net"}).status);
    EXPECT_EQ("<none>\n", vbm({"bandwidthctl", "vm1", "list"}).output);
}

// The CPU time a real VBoxManage run costs, by the kind of command, as the
// benchmarks charge it (VBOXSIM_CPU_MS_PER_RUN=measured).
TEST_F(VBoxSimLifecycleTest, CpuCostTableByCommandKind) {
    struct CASE {
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {{"-q", "showvminfo", "vm1", "--machinereadable"}, "90.82\tshowvminfo\n"},
        {{"-q", "list", "runningvms"}, "14.73\tlist runningvms\n"},
        {{"-q", "list", "vms"}, "14.18\tlist vms\n"},
        {{"-q", "--version"}, "7.55\t--version\n"},
        {{"-V"}, "7.55\t--version\n"},
        {{"-q", "snapshot", "vm1", "take", "s1"}, "90.82\t*\n"},
    };
    for (const auto& c : cases) {
        // run_raw is used so that the arguments arrive just as listed, with -q written out in the
        // rows. The extra switch makes the program print the cost in milliseconds and the kind it
        // was counted as.
        std::vector<std::string> full = {"VBoxManage", "--vboxsim-cpu-cost"};
        full.insert(full.end(), c.args.begin(), c.args.end());
        // The kind is found after -q is passed over, and list is told apart by its second word. -V
        // counts as --version. The snapshot command has no entry of its own and falls to "*",
        // which costs as much as showvminfo.
        EXPECT_EQ(c.expected, run_raw(full).output) << c.args[1];
    }
    // Without a command to look up, the whole table is printed.
    std::string table = run_raw({"VBoxManage", "--vboxsim-cpu-cost"}).output;
    EXPECT_EQ(0u, table.find("--version\t7.55\tmeasured: ")) << table;
    // The newline before "*" ties the match to the start of a line. The last column says whether a
    // cost was measured or is a guess.
    EXPECT_NE(std::string::npos, table.find("\n*\t90.82\tguess: ")) << table;
}

// A hard disk image gone before the start: the VM process starts, writes VBox.log
// and fails the power-up as it locks the media; a missing DVD image is skipped.
TEST_F(VBoxSimLifecycleTest, MissingDiskImageFailsThePowerUpAfterTheVmProcessStarted) {
    write_guest("vm_image.vdi", "while :; do sleep 1; done\n");
    create_vm("vm1", "vm_image.vdi", false);
    // Deleted after it was attached, so the settings still name the disk and the fault is first
    // met at the start.
    unlink((slot_dir_ + "/vm_image.vdi").c_str());
    VBM_STREAMS r = vbm_streams({"startvm", "vm1", "--type", "headless"});
    EXPECT_EQ(1, r.status);
    // Just the first of startvm's two lines may appear, without the one that reports success.
    EXPECT_EQ("Waiting for VM \"vm1\" to power on...\n", r.out);
    std::string disk = slot_dir_ + "/vm_image.vdi";
    EXPECT_EQ("VBoxManage: error: Could not open the medium '" + disk + "'.\n"
              "VBoxManage: error: VD: error VERR_FILE_NOT_FOUND opening image file '" + disk + "' (VERR_FILE_NOT_FOUND)\n"
              "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MediumWrap, interface IMedium\n",
              r.err);
    // This line shows that the VM process was up and writing its log before the power-up failed.
    EXPECT_NE(std::string::npos, log().find("Process ID: ")) << log();
    EXPECT_EQ("poweroff", vm_state("vm1"));

    // Puts the disk back at the same path, so the second start can fail over nothing but the DVD
    // image.
    write_guest("vm_image.vdi", "while :; do sleep 1; done\n");
    write_slot_file("context.iso", "an image");
    ASSERT_EQ(0, vbm({"storagectl", "vm1", "--name", "DVD", "--add", "ide", "--controller", "PIIX4"}).status);
    ASSERT_EQ(0, vbm({"storageattach", "vm1", "--storagectl", "DVD", "--port", "0", "--device", "0", "--type",
                      "dvddrive", "--medium", slot_dir_ + "/context.iso"}).status);
    // Removed after the attachment, just like the disk before, so the two cases differ in the kind
    // of medium alone.
    unlink((slot_dir_ + "/context.iso").c_str());
    start_vm("vm1");
    EXPECT_EQ("running", vm_state("vm1"));
}

}  // namespace
