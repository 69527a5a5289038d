// SPDX-License-Identifier: Apache-2.0
// VBox.log as the stand-in's VM process writes it: the guest's lines only through
// the backdoor (VBoxControl writelog), split and muted as VirtualBox's VMMDev and
// logger do; the state changes of every transition; the folder VBOX_USER_VMLOGDIR
// moves it to; its rotation.
#include <regex>

#include "sim/vbox/sim_test_fixture.h"

namespace {

class VBoxSimVmLogTest : public VBoxSimTest {
  protected:
    // Call it before start_vm: the VM process looks up its start faults once, before it opens its
    // log.
    void faults(const std::string& text) {
        write_slot_file("faults.txt", text);
        setenv("VBOXSIM_FAULTS", (slot_dir_ + "/faults.txt").c_str(), 1);
    }
    // Reads the whole file anew on each call, so it can be polled. After a second start it holds
    // only the new run, since opening the log rotates the old one away.
    std::string log(const std::string& vm = "vm1") { return read_slot_file(vm + "/Logs/VBox.log"); }
    // The texts of the log's guest lines, in order.
    std::vector<std::string> guest_lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        std::string line;
        const std::string key = " VMMDev: Guest Log: ";
        while (std::getline(in, line)) {
            // The stamp "hh:mm:ss.ffffff" is 15 characters long and the key begins with the space
            // after it. A match further on is text inside some other message and does not count as
            // a guest line.
            size_t at = line.find(key);
            if (at == 15) out.push_back(line.substr(at + key.size()));
        }
        return out;
    }
    // The state-change lines (VMM and Console), in order, without their stamps.
    std::vector<std::string> state_lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            // VMM and Console lines go into one list, so their interleaving is checked too.
            // Cutting 16 characters removes the 15 of the stamp and the space after it.
            if (line.find("Changing the VM state") != std::string::npos ||
                line.find("Console: Machine state changed") != std::string::npos)
                out.push_back(line.substr(16));
        }
        return out;
    }
};

TEST_F(VBoxSimVmLogTest, GuestLinesComeOnlyThroughTheBackdoorAsVmmDevSplitsThem) {
    // With additions, booting would send VBoxService's header through the same backdoor, and those
    // lines would join the guest's in the list and in the group's count.
    faults("no-additions\n");
    // Longer than two pieces: 1200 = 511 + 511 + 178, so three log lines are expected.
    std::string long_line(1200, 'x');
    // Each argument of writelog becomes a line. The carriage return ends "cr" and leaves "lf" as a
    // line of its own, the empty argument yields nothing, and -n leaves "half " buffered until
    // "whole" completes it. The percent signs must come out unchanged, not be taken as a format.
    write_guest("vm.vdi",
                "echo 'plain output is no guest line'\n"
                "VBoxControl --nologo writelog 'one' 'two'\n"
                "VBoxControl --nologo writelog \"$(printf 'cr\\rlf')\"\n"
                "VBoxControl --nologo writelog ''\n"
                "VBoxControl --nologo writelog -n 'half '\n"
                "VBoxControl --nologo writelog 'whole'\n"
                "VBoxControl --nologo writelog '100% %s %n'\n"
                "VBoxControl --nologo writelog '" + long_line + "'\n"
                "VBoxControl --nologo writelog 'last'\n"
                "while :; do sleep 1; done\n");
    create_vm("vm1", "vm.vdi", false);
    start_vm("vm1");
    // The backdoor's bytes are logged in order, so once "last" is there, everything sent before it
    // is too.
    ASSERT_TRUE(wait_for([&] { return log().find("Guest Log: last\n") != std::string::npos; })) << log();
    std::vector<std::string> lines = guest_lines(log());
    // The BIOS ends its first line with "\r\n": the '\r' ends the line and the '\n' then ends an
    // empty one, which is dropped, so no blank entry stands between the two BIOS lines.
    std::vector<std::string> expected = {"BIOS: Boot : bseqnr=1, bootseq=0032", "BIOS: Booting from Hard Disk...",
                                         "one", "two", "cr", "lf", "half whole", "100% %s %n",
                                         std::string(511, 'x'), std::string(511, 'x'), std::string(178, 'x'), "last"};
    EXPECT_EQ(expected, lines);
    EXPECT_EQ(std::string::npos, log().find("plain output")) << "plain output reaches no log";
    EXPECT_NE(std::string::npos, read_slot_file("vm1/Logs/vboxsim-guest.log").find("plain output is no guest line\n"));
}

TEST_F(VBoxSimVmLogTest, AfterTheGroupsLimitTheGuestIsMuted) {
    faults("no-additions\n");
    // 32768 lines in one run, the two BIOS lines among them, then more.
    write_guest("vm.vdi",
                "seq 0 32799 | sed 's/^/line /' | xargs -d '\\n' VBoxControl --nologo writelog\n"
                "touch \"$VBOXSIM_STATE/sent\"\n"
                "while :; do sleep 1; done\n");
    create_vm("vm1", "vm.vdi", false);
    start_vm("vm1");
    ASSERT_TRUE(wait_for([&] { return slot_file_exists("vm1/Guest/sent"); }, 30));
    // The guest's file shows that all was sent, the notice that the limit was reached. The VM
    // process may still have bytes to read after both.
    ASSERT_TRUE(wait_for([&] { return log().find("muting it.") != std::string::npos; }, 10));
    usleep(300 * 1000);
    std::string text = log();
    std::vector<std::string> lines = guest_lines(text);
    ASSERT_EQ(32768u, lines.size());
    // The two BIOS lines use up part of the limit: 32768 - 2 = 32766 lines remain, numbered 0 to
    // 32765. The guest sends 32800, so the last 34 are muted.
    EXPECT_EQ("line 32765", lines.back());
    // 7.0's index of the group.
    EXPECT_NE(std::string::npos, text.find(" 32768 messages from group DEV_VMM_BACKDOOR (#90), muting it.\n"));
    EXPECT_EQ(std::string::npos, text.find("line 32766"));
}

TEST_F(VBoxSimVmLogTest, HeaderAndStateChangesOfEveryTransition) {
    write_slot_file("vm.vdi", "idle");
    create_vm("vm1", "vm.vdi", false);
    start_vm("vm1");
    std::string text = log();
    std::regex header("^\\d\\d:\\d\\d:\\d\\d\\.\\d{6} VirtualBox VM 7\\.0\\.14 r161095 linux\\.amd64 "
                      "\\(Jan 16 2024 08:12:59\\) release log\n\\d\\d:\\d\\d:\\d\\d\\.\\d{6} Log opened "
                      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{9}Z\n");
    EXPECT_TRUE(std::regex_search(text, header)) << text;
    std::regex pid_line("\n\\d\\d:\\d\\d:\\d\\d\\.\\d{6} Process ID: (\\d+)\n");
    std::smatch m;
    // The match results point into the searched string, so it has to be a named variable that
    // outlives them.
    ASSERT_TRUE(std::regex_search(text, m, pid_line)) << text;
    EXPECT_EQ(vm_pid("vm1"), std::stoi(m[1].str()));
    // Each command must take effect before the next is sent: the VM's loop looks at a save request
    // before pause and resume, so a pending pause would leave no lines.
    ASSERT_EQ(0, vbm({"controlvm", "vm1", "pause"}).status);
    ASSERT_EQ(0, vbm({"controlvm", "vm1", "resume"}).status);
    ASSERT_EQ(0, vbm({"controlvm", "vm1", "savestate"}).status);
    std::vector<std::string> first = state_lines(log());
    // Saving a running VM suspends it first, hence the second "Paused" before "Saving". The
    // Console reports "Saved" only after the VMM has reached TERMINATED.
    std::vector<std::string> expected = {
        "Console: Machine state changed to 'Starting'",
        "Changing the VM state from 'CREATING' to 'CREATED'",
        "Changing the VM state from 'CREATED' to 'POWERING_ON'",
        "Changing the VM state from 'POWERING_ON' to 'RUNNING'",
        "Console: Machine state changed to 'Running'",
        "Changing the VM state from 'RUNNING' to 'SUSPENDING'",
        "Changing the VM state from 'SUSPENDING' to 'SUSPENDED'",
        "Console: Machine state changed to 'Paused'",
        "Changing the VM state from 'SUSPENDED' to 'RESUMING'",
        "Changing the VM state from 'RESUMING' to 'RUNNING'",
        "Console: Machine state changed to 'Running'",
        "Changing the VM state from 'RUNNING' to 'SUSPENDING'",
        "Changing the VM state from 'SUSPENDING' to 'SUSPENDED'",
        "Console: Machine state changed to 'Paused'",
        "Console: Machine state changed to 'Saving'",
        "Changing the VM state from 'SUSPENDED' to 'SAVING'",
        "Changing the VM state from 'SAVING' to 'SUSPENDED'",
        "Changing the VM state from 'SUSPENDED' to 'POWERING_OFF'",
        "Changing the VM state from 'POWERING_OFF' to 'OFF'",
        "Changing the VM state from 'OFF' to 'DESTROYING'",
        "Changing the VM state from 'DESTROYING' to 'TERMINATED'",
        "Console: Machine state changed to 'Saved'",
    };
    EXPECT_EQ(expected, first);
    EXPECT_NE(std::string::npos, log().find("SSM: Successfully saved the VM state to '" + slot_dir_ + "/vm1/Snapshots/"));

    // The machine now has a saved state, so this start restores it: LOADING and RESUMING take the
    // place of POWERING_ON.
    start_vm("vm1");
    ASSERT_EQ(0, vbm({"controlvm", "vm1", "poweroff"}).status);
    std::vector<std::string> second = state_lines(log());
    // A power-off does not suspend the VM: the Console says "Stopping" first, then the VMM goes
    // straight from RUNNING to POWERING_OFF.
    expected = {
        "Console: Machine state changed to 'Restoring'",
        "Changing the VM state from 'CREATING' to 'CREATED'",
        "Changing the VM state from 'CREATED' to 'LOADING'",
        "Changing the VM state from 'LOADING' to 'SUSPENDED'",
        "Changing the VM state from 'SUSPENDED' to 'RESUMING'",
        "Changing the VM state from 'RESUMING' to 'RUNNING'",
        "Console: Machine state changed to 'Running'",
        "Console: Machine state changed to 'Stopping'",
        "Changing the VM state from 'RUNNING' to 'POWERING_OFF'",
        "Changing the VM state from 'POWERING_OFF' to 'OFF'",
        "Changing the VM state from 'OFF' to 'DESTROYING'",
        "Changing the VM state from 'DESTROYING' to 'TERMINATED'",
        "Console: Machine state changed to 'PoweredOff'",
    };
    EXPECT_EQ(expected, second);
    // The state named is the one before "Stopping", and InUninit=0 marks a requested power-off;
    // the VM process writes 1 when it stops because VBoxSVC is gone.
    EXPECT_NE(std::string::npos, log().find("Console::powerDown(): A request to power off the VM has been issued "
                                           "(mMachineState=Running, InUninit=0)\n"));
    EXPECT_TRUE(slot_file_exists("vm1/Logs/VBox.log.1"));
    EXPECT_FALSE(slot_file_exists("vm1/Logs/VBoxStartup.log"));
}

TEST_F(VBoxSimVmLogTest, UserVmLogDirMovesTheLogs) {
    std::string dir = slot_dir_ + "/vmlogs";
    // Set before the machine is created and started. Each VM gets a subfolder of its own name
    // there, so the log() helper, which reads vm1/Logs, is of no use in this test.
    setenv("VBOX_USER_VMLOGDIR", dir.c_str(), 1);
    write_slot_file("vm.vdi", "idle");
    create_vm("vm1", "vm.vdi", false);
    start_vm("vm1");
    EXPECT_NE(std::string::npos, vbm({"showvminfo", "vm1", "--machinereadable"}).output.find("LogFldr=\"" + dir + "/vm1\"\n"));
    EXPECT_NE(std::string::npos, read_slot_file("vmlogs/vm1/VBox.log").find("Process ID: "));
    EXPECT_FALSE(slot_file_exists("vm1/Logs/VBox.log"));
    EXPECT_NE(std::string::npos, vbm({"showvminfo", "vm1", "--log", "0"}).output.find("Process ID: "));
    EXPECT_EQ(0, vbm({"controlvm", "vm1", "poweroff"}).status);
    // The environment belongs to the whole test process, so the variable would move the logs of
    // later tests too. The checks above are EXPECTs, which carry on after a failure, so this line
    // is still reached.
    unsetenv("VBOX_USER_VMLOGDIR");
}

TEST_F(VBoxSimVmLogTest, VBoxControlOutsideAVmCannotContactTheHost) {
    std::vector<std::string> argv = {std::string(VELMARA_SIM_BIN) + "/guest/VBoxControl", "--nologo", "writelog", "x"};
    // The program is run directly here, not by a guest. Removing the variable ensures that it
    // finds no backdoor even if the test's own environment had one set.
    unsetenv("VBOXSIM_VMMDEV");
    VBM_RESULT r = run_raw(argv);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.output.find("VBoxControl: error: Could not contact the host system.")) << r.output;
}

}  // namespace
