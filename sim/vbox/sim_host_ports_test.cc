// SPDX-License-Identifier: Apache-2.0
// The host ports that the stand-in's VMs hold, as VirtualBox's VM processes do:
// a forwarded port or remote desktop port is a real listening socket while the VM
// runs, so two VMs given one port conflict, the second logging VirtualBox's
// failure line; controlvm moves a running VM's rules and server port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "sim/vbox/sim_test_fixture.h"

namespace {

// Whether a listener could be bound on 127.0.0.1:port now (as a server binds, with
// SO_REUSEADDR).
bool bindable(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // On Linux this option lets the bind pass over connections left in TIME_WAIT, yet a socket
    // listening on the port still makes it fail. So false points to a live holder of the port and
    // not to the remains of a closed connection.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // bind alone decides the answer; listen is not called, so no client could connect to the
    // probe.
    bool ok = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0;
    // Closing gives the port back at once. Without it a true answer would itself keep the port
    // from the VM that a test starts next.
    close(fd);
    return ok;
}

// Builds VMs with a forward and a remote desktop server through VBoxManage commands, and reads the
// outcome back in three ways: by probing the port, from VBox.log and from showvminfo.
class VBoxSimHostPortsTest : public VBoxSimTest {
  protected:
    // The disk holds a line of text and no guest script, as these tests need just the VM process
    // and its sockets.
    void idle_vm(const std::string& vm) {
        write_slot_file(vm + ".vdi", "idle disk");
        create_vm(vm, vm + ".vdi", false);
    }
    void forward(const std::string& vm, int host_port, int guest_port) {
        std::string rule = ",tcp,127.0.0.1," + std::to_string(host_port) + ",," + std::to_string(guest_port);
        // A failing ASSERT_EQ returns from this helper but not from the test that called it, which
        // goes on with the failure recorded. It also requires the helper to return void.
        ASSERT_EQ(0, vbm({"modifyvm", vm, "--natpf1", rule}).status);
    }
    // Switches the server on and sets its port and address in one command. The address is the
    // loopback one, the same that bindable() probes.
    void remote_desktop(const std::string& vm, int port) {
        ASSERT_EQ(0, vbm({"modifyvm", vm, "--vrde", "on", "--vrdeauthtype", "null", "--vrdeport",
                          std::to_string(port), "--vrdeaddress", "127.0.0.1"})
                         .status);
    }
    // Gives the log as it stands at the call. A test that changes a VM has to read it again to see
    // the new lines.
    std::string log_of(const std::string& vm) { return read_slot_file(vm + "/Logs/VBox.log"); }
    // The failure lines of 7.0.14, the version the stand-in plays by default.
    static std::string nat_failure(int host_port, int guest_port) {
        return "NAT: Failed to redirect TCP 127.0.0.1:" + std::to_string(host_port) + " -> 0.0.0.0:" +
               std::to_string(guest_port) + " (Address already in use)\n";
    }
    static std::string vrde_failure(int port) {
        // The newline after the port matters for the search: without it port 5000 would also be
        // found in a line about port 50001.
        return "VRDE: Warning: failed to launch VRDE server (VERR_NET_ADDRESS_IN_USE): VirtualBox Remote Desktop "
               "Extension server can't bind to the port(s): " + std::to_string(port) + "\n";
    }
    // Writes the fault script and points VBOXSIM_FAULTS at it, so it has to come before the
    // commands it is to affect. A second call replaces the script, since both the file name and
    // the variable stay the same.
    void play(const std::string& faults) {
        write_slot_file("faults.txt", faults);
        setenv("VBOXSIM_FAULTS", (slot_dir_ + "/faults.txt").c_str(), 1);
    }
    // The running VM's vrdeport= (the port its server holds).
    std::string vrdeport_of(const std::string& vm) {
        std::string info = vbm({"showvminfo", vm, "--machinereadable"}).output;
        // The leading newline ties the match to the start of a line, and the "=" keeps the
        // separate vrdeports= line from matching.
        size_t at = info.find("\nvrdeport=");
        // "\nvrdeport=" is 10 characters long, so the value starts at at + 10 and runs to the next
        // newline. For "\nvrdeport=5000\n" that newline is at at + 14, which leaves 14 - 10 = 4
        // characters, "5000". A missing line gives "", which a test can tell from the "0" of a
        // server that holds no port.
        return at == std::string::npos ? "" : info.substr(at + 10, info.find('\n', at + 1) - at - 10);
    }
};

// Both VMs get the same two ports while powered off, which is no conflict yet. vm1 starts first
// and takes them, vm2 then finds both taken but keeps running, and powering vm1 off frees them.
TEST_F(VBoxSimHostPortsTest, TwoVmsOnOnePortConflictAndTheSecondLogsIt) {
    const int web = free_port(), desk = free_port();
    // With one number for both uses, a VM would conflict with itself and the checks on vm1 would
    // mean nothing.
    ASSERT_NE(web, desk);
    for (const char* vm : {"vm1", "vm2"}) {
        idle_vm(vm);
        forward(vm, web, 80);
        remote_desktop(vm, desk);
    }
    EXPECT_TRUE(bindable(web)) << "a VM that does not run holds nothing";
    start_vm("vm1");
    EXPECT_FALSE(bindable(web));
    EXPECT_FALSE(bindable(desk));
    // The first letter is left out so that the search covers both "Failed to redirect" of the NAT
    // line and "failed to launch" of the remote desktop line.
    EXPECT_EQ(std::string::npos, log_of("vm1").find("ailed to"));
    EXPECT_EQ(std::to_string(desk), vrdeport_of("vm1")) << "the port its server holds";
    start_vm("vm2");
    std::string log = log_of("vm2");
    EXPECT_NE(std::string::npos, log.find(nat_failure(web, 80))) << log;
    EXPECT_NE(std::string::npos, log.find(vrde_failure(desk))) << log;
    // Compares positions in the log: the NAT line has to stand before the state change to
    // 'CREATED'.
    EXPECT_LT(log.find(nat_failure(web, 80)), log.find("'CREATED'")) << "while the VM is built";
    EXPECT_EQ("running", vm_state("vm2")) << "VirtualBox 7.0 runs the VM on without the port";
    EXPECT_EQ("0", vrdeport_of("vm2")) << "its server failed";
    // The two probes below follow without a wait, so the ports have to be free by the time
    // poweroff returns.
    EXPECT_EQ(0, vbm({"controlvm", "vm1", "poweroff"}).status);
    EXPECT_TRUE(bindable(web));
    EXPECT_TRUE(bindable(desk));
}

// Changes a running VM without a restart: its forward is deleted and a new one added, then its
// server is moved. Probes show which ports are held, showvminfo shows the settings, and the log
// must stay free of bind failures.
TEST_F(VBoxSimHostPortsTest, ControlvmMovesTheRulesAndTheServerOfARunningVm) {
    const int old_web = free_port(), new_web = free_port(), old_desk = free_port(), new_desk = free_port();
    idle_vm("vm1");
    forward("vm1", old_web, 80);
    remote_desktop("vm1", old_desk);
    start_vm("vm1");
    // The VM must hold the old port at this point, or finding it free after the delete would prove
    // nothing.
    ASSERT_FALSE(bindable(old_web));
    // A rule added without a name is called by its protocol, host port and guest port: 50123 to 80
    // becomes tcp_50123_80. The delete needs this name.
    const std::string old_rule = "tcp_" + std::to_string(old_web) + "_80";
    EXPECT_EQ(0, vbm({"controlvm", "vm1", "natpf1", "delete", old_rule}).status);
    EXPECT_TRUE(bindable(old_web)) << "the deleted rule's port is let go before controlvm returns";
    // The name is written out this time, so the whole text can be compared with the Forwarding(0)
    // line of showvminfo further down.
    std::string rule = "tcp_" + std::to_string(new_web) + "_80,tcp,127.0.0.1," + std::to_string(new_web) + ",,80";
    EXPECT_EQ(0, vbm({"controlvm", "vm1", "natpf1", rule}).status);
    EXPECT_FALSE(bindable(new_web));
    // One command has to do both halves of the move, letting go of the old port and binding the
    // new one, before it returns.
    EXPECT_EQ(0, vbm({"controlvm", "vm1", "vrdeport", std::to_string(new_desk)}).status);
    EXPECT_TRUE(bindable(old_desk));
    EXPECT_FALSE(bindable(new_desk));
    std::string info = vbm({"showvminfo", "vm1", "--machinereadable"}).output;
    // The index is 0 because the old rule is gone, which leaves the new one as the first.
    EXPECT_NE(std::string::npos, info.find("Forwarding(0)=\"" + rule + "\"")) << info;
    // vrdeports is the configured setting and is printed in quotes; vrdeport, checked below, is
    // the port the server really holds.
    EXPECT_NE(std::string::npos, info.find("vrdeports=\"" + std::to_string(new_desk) + "\"")) << info;
    EXPECT_EQ(std::string::npos, log_of("vm1").find("ailed to"));
    EXPECT_EQ(std::to_string(new_desk), vrdeport_of("vm1"));
    // A name that no rule has, and a delete without a name.
    VBM_RESULT missing = vbm({"controlvm", "vm1", "natpf1", "delete", old_rule});
    // An unknown rule name is a COM failure and carries a code, here 0x80070057, the value of
    // E_INVALIDARG.
    EXPECT_EQ(1, missing.status);
    EXPECT_NE(std::string::npos, missing.output.find("(0x80070057)")) << missing.output;
    // controlvm answers a delete without a name with status 1, where modifyvm gives 2 for the same
    // omission.
    EXPECT_EQ(1, vbm({"controlvm", "vm1", "natpf1", "delete"}).status);
}

// The port is held by vm1 when vm2 is given a rule for it. The command still succeeds, the failure
// shows in vm2's log, and the rule stays in place, so a later change can bind the port after all.
TEST_F(VBoxSimHostPortsTest, ARuleAddedToARunningVmOnATakenPortIsOnlyLogged) {
    const int taken = free_port();
    idle_vm("vm1");
    idle_vm("vm2");
    forward("vm1", taken, 22);
    start_vm("vm1");
    start_vm("vm2");
    // The guest ports differ, 22 in vm1 and 80 here; the conflict is on the host port alone.
    std::string rule = ",tcp,127.0.0.1," + std::to_string(taken) + ",,80";
    VBM_RESULT add = vbm({"controlvm", "vm2", "natpf1", rule});
    EXPECT_EQ(0, add.status) << "VirtualBox's NAT takes the rule and fails to bind it later" << add.output;
    EXPECT_NE(std::string::npos, log_of("vm2").find(nat_failure(taken, 80))) << log_of("vm2");
    // Once vm1 lets go of the port, a change of vm2's rules binds it.
    EXPECT_EQ(0, vbm({"controlvm", "vm1", "poweroff"}).status);
    // This rule, on another free port and guest port 81, serves as the change that makes vm2 try
    // its earlier rule again.
    EXPECT_EQ(0, vbm({"controlvm", "vm2", "natpf1", ",tcp,127.0.0.1," + std::to_string(free_port()) + ",,81"}).status);
    // vm1 is off by now, so the holder of the port is vm2.
    EXPECT_FALSE(bindable(taken));
}

// The VM stays powered off throughout, so this covers the stored rules and no sockets.
TEST_F(VBoxSimHostPortsTest, ModifyvmDeletesARuleByName) {
    const int port = free_port();
    idle_vm("vm1");
    forward("vm1", port, 80);
    EXPECT_EQ(0, vbm({"modifyvm", "vm1", "--natpf1", "delete", "tcp_" + std::to_string(port) + "_80"}).status);
    // The deleted rule was the VM's single one, so no Forwarding line may remain.
    EXPECT_EQ(std::string::npos, vbm({"showvminfo", "vm1", "--machinereadable"}).output.find("Forwarding("));
    // Status 2 marks a syntax error, as opposed to the 1 of a command that was understood but
    // failed.
    EXPECT_EQ(2, vbm({"modifyvm", "vm1", "--natpf1", "delete"}).status);
}

// Each version's own lines for a port that cannot be bound; from 7.1 on a
// forward that cannot be bound fails the start, before the VM runs.
TEST_F(VBoxSimHostPortsTest, EachVersionLogsItsOwnBindFailureAnd71FailsTheStart) {
    struct CASE {
        const char* version;
        std::string nat;   // the NAT line, {P} and {G} for the ports
        // {D} stands for the remote desktop port. The text is not looked for in the row whose
        // start fails.
        std::string vrde;
        // Selects which set of checks applies to the second VM's start.
        bool start_fails;
    } cases[] = {
        {"5.0.40r115130", "NAT: failed to redirect TCP 127.0.0.1:{P} => 10.0.2.15:{G}",
         "Extension server can't bind to the port: {D}'", false},
        {"6.1.50r161033", "NAT: Failed to redirect TCP 127.0.0.1:{P} -> 0.0.0.0:{G} (Address already in use)",
         "Extension server can't bind to the port(s): {D}\n", false},
        {"7.0.14r161095", "NAT: Failed to redirect TCP 127.0.0.1:{P} -> 0.0.0.0:{G} (Address already in use)",
         "Extension server can't bind to the port(s): {D}\n", false},
        {"7.2.4r170995",
         "VMSetError: NAT#0: configuration error: failed to set up redirection of {P} to {G}. Probably a "
         "conflict with existing services or other rules", "", true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.version);
        // The version is set before the first command of the round, so both VMs are created,
        // configured and started under it.
        play(std::string("version text=\"") + c.version + "\"\n");
        const int web = free_port(), desk = free_port();
        // The version is part of the names, as in a7.0.14r161095, so the rounds do not share a
        // machine although they use one slot directory.
        const std::string a = std::string("a") + c.version, b = std::string("b") + c.version;
        for (const std::string& vm : {a, b}) {
            idle_vm(vm);
            forward(vm, web, 80);
            remote_desktop(vm, desk);
        }
        start_vm(a);
        // Fills in a row's placeholders: with web = 50123, "{P} to {G}" becomes "50123 to 80". The
        // text is taken by value, so the table row keeps its placeholders, and one that a text
        // lacks is passed over.
        auto put = [&](std::string text) {
            for (const auto& kv :
                 {std::make_pair("{P}", web), std::make_pair("{G}", 80), std::make_pair("{D}", desk)}) {
                size_t at = text.find(kv.first);
                // Each placeholder is three characters long, hence the 3. The first occurrence is
                // the one replaced, which suffices as no text in the table repeats one.
                if (at != std::string::npos) text.replace(at, 3, std::to_string(kv.second));
            }
            return text;
        };
        // The second VM is started by a plain command, because in one row the start has to fail
        // and its status and output are then examined.
        VBM_RESULT start = vbm({"startvm", b, "--type", "headless"});
        std::string log = log_of(b);
        EXPECT_NE(std::string::npos, log.find(put(c.nat))) << log;
        if (c.start_fails) {
            EXPECT_EQ(1, start.status) << start.output;
            // The user sees the ports too: the error goes into startvm's output as well as into
            // the log.
            EXPECT_NE(std::string::npos, start.output.find("failed to set up redirection of " + std::to_string(web) +
                                                           " to 80")) << start.output;
            EXPECT_NE(std::string::npos, start.output.find("Failed to attach the network LUN")) << start.output;
            EXPECT_NE(std::string::npos, log.find("Power up failed (vrc=VERR_NAT_REDIR_SETUP")) << log;
            EXPECT_EQ(std::string::npos, log.find("'CREATED'")) << "the VM was never built";
            // A refused start leaves the machine powered off and not aborted.
            EXPECT_EQ("poweroff", vm_state(b));
        } else {
            EXPECT_EQ(0, start.status) << start.output;
            int pid = vm_pid(b);
            // The start did not go through start_vm, so the process is added to the fixture's list
            // by hand.
            if (pid > 0) vm_pids_.push_back(pid);
            EXPECT_NE(std::string::npos, log.find(put(c.vrde))) << log;
            EXPECT_EQ("running", vm_state(b));
            EXPECT_EQ("0", vrdeport_of(b));
        }
        // The results are left unchecked on purpose: in the row whose start failed, the second VM
        // is not running and poweroff has nothing to end.
        for (const std::string& vm : {a, b}) vbm({"controlvm", vm, "poweroff"});
    }
}

// A host port that another program takes between velmara's check and the VM's
// bind, acted out by the bindfail fault; and a NAT change that the VM process
// takes up after controlvm returns, as VirtualBox's does.
TEST_F(VBoxSimHostPortsTest, BindFailuresAndLateNatChangesCanBeActedOut) {
    const int web = free_port(), desk = free_port(), moved = free_port();
    // times=1 lets the fault refuse a single bind of vm1's server, and portlag delays vm1's later
    // NAT changes by one second. Both must be in place before the VM starts, as the first bind
    // happens then.
    play("bindfail vm=vm1 what=vrde times=1\nportlag vm=vm1 seconds=1\n");
    idle_vm("vm1");
    forward("vm1", web, 80);
    remote_desktop("vm1", desk);
    start_vm("vm1");
    EXPECT_FALSE(bindable(web)) << "only the server's bind was refused";
    // The port was free all along and still is; the refusal came from the fault and not from
    // another holder.
    EXPECT_TRUE(bindable(desk));
    EXPECT_EQ("0", vrdeport_of("vm1"));
    // A new port makes the server bind a second time, which is past the fault's single use.
    EXPECT_EQ(0, vbm({"controlvm", "vm1", "vrdeport", std::to_string(moved)}).status);
    EXPECT_EQ(std::to_string(moved), vrdeport_of("vm1")) << "the fault is spent: the server holds its new port";
    EXPECT_FALSE(bindable(moved));
    const int next = free_port();
    std::string rule = "r,tcp,127.0.0.1," + std::to_string(next) + ",,81";
    EXPECT_EQ(0, vbm({"controlvm", "vm1", "natpf1", rule}).status);
    // The command returned before the VM took up the rule, so one probe right away could come too
    // early; wait_for repeats it.
    EXPECT_TRUE(wait_for([&] { return !bindable(next); }, 10)) << "bound a moment after the command";
}

// What a saved VM takes, and a shared folder on a path that is no folder.
TEST_F(VBoxSimHostPortsTest, SavedVmsTakePortChangesAndSharedFoldersNeedAFolder) {
    idle_vm("vm1");
    start_vm("vm1");
    ASSERT_EQ(0, vbm({"controlvm", "vm1", "savestate"}).status);
    ASSERT_EQ("saved", vm_state("vm1"));
    const int port = free_port();
    EXPECT_EQ(0, vbm({"modifyvm", "vm1", "--natpf1", ",tcp,127.0.0.1," + std::to_string(port) + ",,80"}).status);
    // Deletes the rule added just before, by the name made from its ports, so both adding and
    // deleting are covered in the saved state.
    EXPECT_EQ(0, vbm({"modifyvm", "vm1", "--natpf1", "delete", "tcp_" + std::to_string(port) + "_80"}).status);
    EXPECT_EQ(0, vbm({"modifyvm", "vm1", "--vrdeport", std::to_string(port)}).status);
    EXPECT_EQ(0, vbm({"modifyvm", "vm1", "--cableconnected1", "off"}).status);
    // Memory is part of the hardware that the saved state relies on, so it stays fixed until that
    // state is gone.
    VBM_RESULT memory = vbm({"modifyvm", "vm1", "--memory", "512"});
    EXPECT_EQ(1, memory.status);
    EXPECT_NE(std::string::npos, memory.output.find("(state is Saved)")) << memory.output;

    idle_vm("vm2");
    write_slot_file("a_file", "x");
    struct CASE {
        // The host path to offer and the reason the refusal has to give for it. One path does not
        // exist, the other is a plain file.
        std::string path, error;
    } cases[] = {
        {slot_dir_ + "/missing",
         "RTPathQueryInfo failed on shared folder path '" + slot_dir_ + "/missing': VERR_FILE_NOT_FOUND"},
        {slot_dir_ + "/a_file", "Shared folder path '" + slot_dir_ + "/a_file' is not a directory"},
    };
    for (const CASE& c : cases) {
        VBM_RESULT r = vbm({"sharedfolder", "add", "vm2", "--name", "other", "--hostpath", c.path});
        EXPECT_EQ(1, r.status) << c.path;
        EXPECT_NE(std::string::npos, r.output.find(c.error)) << r.output;
        // Both refusals carry the invalid argument code, so it is the text that tells them apart.
        EXPECT_NE(std::string::npos, r.output.find("(0x80070057)")) << r.output;
    }
}

}  // namespace
