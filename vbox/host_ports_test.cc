// SPDX-License-Identifier: Apache-2.0
// The VM's host ports: reading them from VirtualBox's machine-readable info and
// its log, keeping a port that another task reserved or another program holds
// away from a new VM, and moving a port that the running VM could not bind.
#include "vbox/host_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/network.h"
#include "lib/port_reservation.h"
#include "lib/tcp_listeners.h"
#include "runtime/gavra_api.h"
#include "sim/testsupport/slot_dir_test.h"
#include "vbox/fake_vboxmanage_test.h"
#include "vbox/vbm_popen.h"
#include "vbox/vbox_vboxmanage.h"

namespace {

using vboxmanage::VM_HOST_PORT;

// Five rules go in and three come out: rule 2 is UDP, and rule 4's port 99999 is above 65535, the
// highest TCP port. The rules keep their order in the text and the remote desktop port follows
// them, which is why the desktop is ports[3] and not ports[5].
TEST(HostPortsTest, TheVmsPortsFromItsMachineReadableInfo) {
    // The last line ends in a carriage return and a newline, the others in a newline alone, and
    // both endings must parse. `vrdeport=` and `vrdeports=` stand side by side because one key is
    // the beginning of the other.
    const std::string info =
        "name=\"gavra_x\"\n"
        "natnet1=\"nat\"\n"
        "Forwarding(0)=\"tcp_40022_22,tcp,,40022,,22\"\n"
        "Forwarding(1)=\"tcp_50123_80,tcp,127.0.0.1,50123,,80\"\n"
        "Forwarding(2)=\"dns,udp,127.0.0.1,5353,,53\"\n"
        "Forwarding(3)=\"tcp_50124_80,tcp,127.0.0.1,50124,,80\"\n"
        "Forwarding(4)=\"broken,tcp,127.0.0.1,99999,,80\"\n"
        "vrde=\"on\"\n"
        "vrdeport=50321\n"
        "vrdeports=\"50321\"\r\n";
    std::vector<VM_HOST_PORT> ports = vboxmanage::host_ports_from_vm_info(info, 80);
    // An ASSERT, as the lines below index up to ports[3] and would read past the end of a shorter
    // list.
    ASSERT_EQ(4u, ports.size());
    EXPECT_EQ(vboxmanage::JOB_FORWARD_PORT, ports[0].kind);
    EXPECT_EQ(40022, ports[0].port);
    // Between the protocol and the port the rule has an empty field, `tcp,,40022`; it comes
    // through as an empty address, not as 0.0.0.0.
    EXPECT_EQ("", ports[0].host_ip);
    EXPECT_EQ("tcp_40022_22", ports[0].rule_name);
    EXPECT_EQ(vboxmanage::WEB_APPLICATION_PORT, ports[1].kind) << "the first rule to the web port on 127.0.0.1";
    EXPECT_EQ(50123, ports[1].port);
    EXPECT_EQ(80, ports[1].guest_port);
    EXPECT_EQ(vboxmanage::JOB_FORWARD_PORT, ports[2].kind) << "a second rule to the same guest port";
    EXPECT_EQ(vboxmanage::REMOTE_DESKTOP_PORT, ports[3].kind);
    EXPECT_EQ(50321, ports[3].port);

    // No web application port: every rule is a job forward; a server that is off,
    // or that someone gave a list of ports, is not velmara's.
    for (const VM_HOST_PORT& p : vboxmanage::host_ports_from_vm_info(info, 0)) {
        EXPECT_NE(vboxmanage::WEB_APPLICATION_PORT, p.kind);
    }
    EXPECT_TRUE(vboxmanage::host_ports_from_vm_info("vrde=\"off\"\nvrdeports=\"50321\"\n", 0).empty());
    EXPECT_TRUE(vboxmanage::host_ports_from_vm_info("vrde=\"on\"\nvrdeports=\"5000-5010\"\n", 0).empty());
    // Not a port as VirtualBox writes one: its failure line would name another text.
    EXPECT_TRUE(vboxmanage::host_ports_from_vm_info("vrde=\"on\"\nvrdeports=\"00642\"\n", 0).empty());
    // Only the leading zero keeps this rule out: with port 50123 it would be listed, as a job
    // forward, since its host address is empty.
    EXPECT_TRUE(vboxmanage::host_ports_from_vm_info("Forwarding(0)=\"r,tcp,,050123,,80\"\n", 80).empty());
}

// Calls the overload without a version, which accepts the lines of any version. A port must match
// as a whole number, whatever follows it: a space, a quote or the end of the text.
TEST(HostPortsTest, VirtualBoxsFailureLinesNameTheirPort) {
    // The numbers are picked to catch a match on a prefix: 5012 begins 50123, 80 begins 8080, and
    // the desktop's 5000 begins 50001.
    VM_HOST_PORT web;
    web.kind = vboxmanage::WEB_APPLICATION_PORT;
    web.port = 5012;
    web.guest_port = 80;
    VM_HOST_PORT desk;
    desk.kind = vboxmanage::REMOTE_DESKTOP_PORT;
    desk.port = 5000;
    const std::string nat =
        "00:00:00.100 NAT#0: configuration error: failed to set up redirection of 5012 to 80. Probably a "
        "conflict with existing services or other rules\n";
    const std::string vrde =
        "00:00:00.100 VRDE: Warning: failed to launch VRDE server (VERR_NET_ADDRESS_IN_USE): 'VirtualBox Remote "
        "Desktop Extension server can't bind to the port: 5000'\n";
    // `port` refers to `web` or `desk` above, so these must outlive the table and stay unchanged
    // while it is used.
    struct CASE {
        const char* what;
        const VM_HOST_PORT& port;
        std::string log;
        bool failed;
    } cases[] = {
        {"the NAT line of the port", web, nat, true},
        {"the NAT line of another port", web,
         "NAT#0: configuration error: failed to set up redirection of 50123 to 80. Probably\n", false},
        {"the NAT line of another guest port", web,
         "NAT#0: configuration error: failed to set up redirection of 5012 to 8080. Probably\n", false},
        {"the server's line of the port", desk, vrde, true},
        {"the server's line of a longer port", desk,
         "VRDE: ... server can't bind to the port: 50001'\n", false},
        {"the server's line at the end of the text", desk, "server can't bind to the port: 5000", true},
        {"a NAT line does not stand for the server", desk, nat, false},
        {"nothing", web, "", false},
    };
    for (const CASE& c : cases) {
        // The function returns the reason as text. Only whether it is empty is compared here; the
        // wording is checked through the log in the simulator tests below.
        EXPECT_EQ(c.failed, !vboxmanage::logged_bind_failure(c.log, c.port).empty()) << c.what;
    }
}

// Each version's own failure lines, and only its own: 5.0 and 6.1/7.0 name the
// forward by address and port, 7.1 and later by the two ports; the server's line
// changed from 5.0 to 6.1.
TEST(HostPortsTest, EachVersionsFailureLinesAreRecognisedByVersion) {
    VM_HOST_PORT web;
    web.kind = vboxmanage::WEB_APPLICATION_PORT;
    web.host_ip = "127.0.0.1";
    web.port = 39001;
    web.guest_port = 9001;
    VM_HOST_PORT everywhere = web;
    everywhere.kind = vboxmanage::JOB_FORWARD_PORT;
    everywhere.host_ip = "";
    everywhere.port = 38023;
    everywhere.guest_port = 23;
    VM_HOST_PORT desk;
    desk.kind = vboxmanage::REMOTE_DESKTOP_PORT;
    desk.port = 5000;
    // The version is passed as the whole banner, so the number has to be found inside it, after
    // `Version: ` and before the `r` of the revision.
    const std::string v50 = "VirtualBox VboxManage Interface (Version: 5.0.40r115130)";
    const std::string v61 = "VirtualBox VboxManage Interface (Version: 6.1.50r161033)";
    const std::string v70 = "VirtualBox VboxManage Interface (Version: 7.0.14r161095)";
    const std::string v72 = "VirtualBox VboxManage Interface (Version: 7.2.4r170995)";
    // As the real 7.0.14 wrote it (real-7.0.14/velmara-runs/s-net/VBox.log).
    const std::string nat70 =
        "00:00:00.406171 NAT: Failed to redirect TCP 127.0.0.1:39001 -> 0.0.0.0:9001 (Address already in use)\n";
    // This form names the two ports and no address, so a rule's `host_ip` cannot be compared with
    // it.
    const std::string nat71 =
        "00:00:00.1 VMSetError: NAT#0: configuration error: failed to set up redirection of 39001 to 9001. Probably a "
        "conflict with existing services or other rules\n";
    // Differs from the 7.0 line in the small `f` of `failed` and in `=>` for `->`. These details
    // let a line be tied to its version, so a pattern that ignored them would fail the
    // cross-version cases below.
    const std::string nat50 = "00:00:09.1 NAT: failed to redirect TCP 127.0.0.1:39001 => 10.0.2.15:9001\n";
    // `port(s):` with no quotes here, against `port:` and a closing quote in the 5.0 line that
    // follows: that is how the two server lines are told apart.
    const std::string vrde61 =
        "VRDE: Warning: failed to launch VRDE server (VERR_NET_ADDRESS_IN_USE): VirtualBox Remote Desktop Extension "
        "server can't bind to the port(s): 5000\n";
    const std::string vrde50 = "... (VERR_NET_ADDRESS_IN_USE): 'VirtualBox Remote Desktop Extension server can't "
                               "bind to the port: 5000'\n";
    // The rows cover three things: a line of the right version and port is a failure; one digit
    // more (39001 and 390012, 9001 and 90012) or another host address is not; and a line of
    // another version's form is not, even with the right ports. With an empty version every form
    // counts.
    struct CASE {
        const char* what;
        std::string version;
        const VM_HOST_PORT& port;
        std::string log;
        bool failed;
    } cases[] = {
        {"7.0's NAT line at 7.0", v70, web, nat70, true},
        {"7.0's NAT line at 6.1", v61, web, nat70, true},
        {"7.0's NAT line of another port", v70, web,
         "NAT: Failed to redirect TCP 127.0.0.1:390012 -> 0.0.0.0:9001 (Address already in use)\n", false},
        {"7.0's NAT line of another guest port", v70, web,
         "NAT: Failed to redirect TCP 127.0.0.1:39001 -> 0.0.0.0:90012 (Address already in use)\n", false},
        {"7.0's NAT line of another host address", v70, web,
         "NAT: Failed to redirect TCP 0.0.0.0:39001 -> 0.0.0.0:9001 (Address already in use)\n", false},
        {"7.0's NAT line of a rule for every interface", v70, everywhere,
         "NAT: Failed to redirect TCP 0.0.0.0:38023 -> 0.0.0.0:23 (Address already in use)\n", true},
        {"7.0's NAT line with the rule's guest address", v70, web,
         "NAT: Failed to redirect TCP 127.0.0.1:39001 -> 10.0.2.15:9001 (Address already in use)\n", true},
        {"7.0's line for a port bound", v70, web, "NAT: Set redirect TCP 127.0.0.1:39001 -> 0.0.0.0:9001\n", false},
        {"7.1's NAT line at 7.0 (never written there)", v70, web, nat71, false},
        {"7.1's NAT line at 7.2", v72, web, nat71, true},
        {"7.0's NAT line at 7.2", v72, web, nat70, false},
        {"5.0's NAT line at 5.0", v50, web, nat50, true},
        {"5.0's NAT line of another guest port", v50, web,
         "NAT: failed to redirect TCP 127.0.0.1:39001 => 10.0.2.15:90011\n", false},
        {"5.0's NAT line at 7.0", v70, web, nat50, false},
        {"6.1's server line at 7.0", v70, desk, vrde61, true},
        {"6.1's server line at 7.2", v72, desk, vrde61, true},
        {"6.1's server line of a longer port", v70, desk, "server can't bind to the port(s): 50001\n", false},
        {"5.0's server line at 7.0", v70, desk, vrde50, false},
        {"5.0's server line at 5.0", v50, desk, vrde50, true},
        {"a NAT line does not stand for the server", v70, desk, nat70, false},
        {"no version: 7.0's NAT line", "", web, nat70, true},
        {"no version: 7.1's NAT line", "", web, nat71, true},
        {"no version: 6.1's server line", "", desk, vrde61, true},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(c.failed, !vboxmanage::logged_bind_failure(c.log, c.port, c.version).empty()) << c.what;
    }
}

// The key must begin a line and match in full, so `xvrdeport=` and `vrdeports=` are not taken for
// it. The value must be one number: 0 and -1 are valid answers that differ from not found, while
// the list 5000,5010 is refused.
TEST(HostPortsTest, TheRunningServersPortFromItsMachineReadableInfo) {
    // In the rows with `found` false the port is only a filler; the loop does not compare it.
    struct CASE {
        std::string info;
        bool found;
        int port;
    } cases[] = {
        {"vrde=\"on\"\nvrdeport=50321\nvrdeports=\"50321\"\n", true, 50321},
        {"vrdeport=0\r\n", true, 0},
        {"name=\"x\"\nvrdeport=-1\n", true, -1},
        {"vrdeports=\"50321\"\n", false, 0},
        {"xvrdeport=5\n", false, 0},
        {"vrdeport=5000,5010\n", false, 0},
    };
    for (const CASE& c : cases) {
        // No row expects 12345, so a call that returned true without setting the port would show
        // up.
        int port = 12345;
        EXPECT_EQ(c.found, vboxmanage::bound_remote_desktop_port(c.info, port)) << c.info;
        if (c.found) {
            EXPECT_EQ(c.port, port) << c.info;
        }
    }
}

// A listener on 127.0.0.1:port, held for the object's life.
class LISTENER {
  public:
    // Does not report a failure by itself: `ok_` stays false when the socket, the bind or the
    // listen fails, so a test asserts ok() before it relies on the port being held.
    explicit LISTENER(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // Lets the bind succeed although closed connections of an earlier holder linger in
        // TIME_WAIT. This matters where a listener takes a port that a VM has just given up. On
        // Linux a port with a live listener is still refused.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // listen() runs only when bind() succeeded. Without it the port would be bound but not
        // listening, and a check that looks for listeners could miss it.
        ok_ = bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, 1) == 0;
    }
    // Closing the socket frees the port, so the object has to stay in scope until the step that
    // should find the port taken is over.
    ~LISTENER() { close(fd_); }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

// Runs the real controller against a simulated VBoxManage. A test sets the simulator's faults,
// builds a VM with networked_vm(), starts it and, where the move is expected on the running VM,
// settles its ports. It then compares four views of the result: the controller's fields, the
// holder of the TCP port, the machine info and the captured log. The VMs stay in `vms_` until
// TearDown stops them.
class HostPortsSimTest : public SlotDirTest {
  protected:
    void SetUp() override {
        // The base class is set up first and torn down last, so the VMs are created and cleaned up
        // while the slot directory it provides is there.
        SlotDirTest::SetUp();
        // A fatal failure in SetUp makes googletest skip the test body, so nothing is tried
        // against a missing simulator.
        ASSERT_EQ(0, access(VELMARA_SIM_BIN "/VBoxManage", X_OK));
        use_simulators();
        // A fault file named in the caller's environment would otherwise act on tests that expect
        // none; a test that wants faults calls play().
        unsetenv("VBOXSIM_FAULTS");
        setenv("VBOXSIM_MAX_VM_SECONDS", "120", 1);
        // These flags are global to the process, so a value left by an earlier test would carry
        // over into this one.
        gavra_status.quit_request = 0;
        gavra_status.no_heartbeat = 0;
        aid.clear();
        // Fixes the CPU features in place of those of the machine that runs the tests;
        // networked_vm() passes `aid` on to take_host_facts(). `vmx` is the flag of Intel's
        // hardware virtualization.
        snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "fpu vmx sse2");
    }
    void TearDown() override {
        // The log folder test sets this variable, and a VM of a later test must not inherit it.
        unsetenv("VBOX_USER_VMLOGDIR");
        for (auto& vm : vms_) {
            std::string command = "controlvm \"" + vm->master_name + "\" poweroff", output;
            // The result is ignored on purpose: a VM may already be off, or may not have been
            // started at all.
            vbm_popen(command, output, "test clean-up", false, false, 45, false, recording_waits());
            // A negative pid signals the whole process group, so the VM's children go with it. The
            // check for a positive pid is essential: with 0 the call would be kill(0, SIGKILL),
            // which kills the test's own group.
            if (vm->vm_pid > 0) kill(-vm->vm_pid, SIGKILL);
        }
        // Collects the children that have already ended. WNOHANG makes waitpid return 0 while
        // others still run and -1 when there are none, so the loop ends without waiting for
        // anyone.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        unsetenv("VBOXSIM_FAULTS");
        aid.clear();
        SlotDirTest::TearDown();
    }
    // The stand-in's fault file (sim/vbox/README.md): its version, its failures.
    void play(const std::string& faults) {
        // The simulator finds the file through the environment, so the faults have to be in place
        // before the commands they should affect. The tests here call this before they build their
        // VM.
        write_slot_file("faults.txt", faults);
        setenv("VBOXSIM_FAULTS", (slot_dir_ + "/faults.txt").c_str(), 1);
    }
    // A controller for a networked VM with a web application and remote desktop,
    // set up as the driver does; ports as an earlier start would have recorded.
    vboxmanage::VBOX_VM& networked_vm(const std::string& name, int web_port = 0, int desk_port = 0) {
        // Each VM is allocated separately, so the reference returned stays valid when the vector
        // grows; the first test still uses its first VM after adding a second.
        vms_.push_back(std::make_unique<vboxmanage::VBOX_VM>());
        vboxmanage::VBOX_VM& vm = *vms_.back();
        vm.master_name = name;
        vm.master_description = name;
        vm.cpu_count = "1";
        vm.os_name = "Linux26";
        vm.memory_size_mb = 256;
        // A disk of its own: VirtualBox attaches a hard disk to one machine only.
        write_slot_file(name + ".vdi", "#!/bin/sh\nwhile true; do sleep 0.2; done\n");
        vm.image_file = name + ".vdi";
        vm.enable_network = true;
        vm.enable_remotedesktop = true;
        // The guest port shows up again in the expected texts: `guest port 80` in the log and the
        // `_80` at the end of the rule's name.
        vm.pf_guest_port = 80;
        // With 0 the VM has no port on record and create_vm() picks a free one; any other value is
        // claimed first and kept if it can be.
        vm.pf_host_port = web_port;
        vm.remote_desktop_port = desk_port;
        vm.waits = recording_waits();
        // Must follow the assignment above, which replaces the whole set of waits and would
        // overwrite this value.
        vm.waits.start_pid_tries = 10;
        vm.take_host_facts(aid);
        quietly([&] { return vm.initialize(); });
        return vm;
    }
    // Runs `f` with standard error captured and adds the output to `log_`, which the tests search
    // for messages. `f` must return an int, and it must not call quietly() itself, since
    // googletest allows one capture of standard error at a time.
    template <typename F>
    int quietly(F f) {
        testing::internal::CaptureStderr();
        int retval = f();
        log_ += testing::internal::GetCapturedStderr();
        return retval;
    }
    // Creates (when needed) and starts the VM, and polls it online.
    void start(vboxmanage::VBOX_VM& vm) {
        // A failed ASSERT leaves only this helper, not the test that called it, so the caller's
        // next lines still run. `online` is read after poll(), as a start that returned 0 is not
        // yet proof that the VM was seen running.
        ASSERT_EQ(0, quietly([&] { return vm.run(false); }));
        ASSERT_EQ(0, quietly([&] { return vm.poll(false); }));
        ASSERT_TRUE(vm.online);
    }
    void settle(vboxmanage::VBOX_VM& vm) {
        // settle_host_ports() is called for its effects and its messages; the 0 is there because
        // quietly() needs a value to return.
        quietly([&] {
            vm.settle_host_ports();
            return 0;
        });
    }
    // Asks the simulator and not the controller, so a test can tell whether a move reached the
    // VM's settings or only changed the controller's own fields.
    std::string machine_info(const std::string& name) {
        std::string command = "showvminfo \"" + name + "\" --machinereadable", output;
        vbm_popen(command, output, "x", false, false, 45, false, recording_waits());
        return output;
    }
    std::vector<PORT_RESERVATION> reservations() {
        std::vector<PORT_RESERVATION> live;
        // Opens the reservations anew from the VirtualBox home, so the list shows what is recorded
        // there and not what a controller remembers. It is not limited to one VM: both VMs of the
        // first test appear in it.
        PORT_RESERVATIONS(vbox_home_, slot_dir_).list(live);
        return live;
    }
    bool reserved(int port) {
        for (const PORT_RESERVATION& r : reservations()) {
            if (r.port == port) return true;
        }
        return false;
    }

    std::vector<std::unique_ptr<vboxmanage::VBOX_VM>> vms_;
    // Collects the output of all the VMs from the start of the test, so a message found in it may
    // come from any earlier step. A test that repeats its steps has to clear it.
    std::string log_;
};

TEST_F(HostPortsSimTest, PortsThatAnotherRunningVmHoldsAreMovedBeforeTheStartAndAnnouncedAnew) {
    // Two VMs given the same ports before either runs, as two tasks choosing at
    // the same moment were without the reservations: the second finds them held.
    vboxmanage::VBOX_VM& first = networked_vm("gavra_first");
    // Creating the VM settles its ports without starting it, so the second VM can be given the
    // same numbers while nothing listens on them yet.
    ASSERT_EQ(0, quietly([&] { return first.create_vm(); }));
    const int web = first.pf_host_port, desk = first.remote_desktop_port;
    ASSERT_GT(web, 0);
    ASSERT_GT(desk, 0);
    vboxmanage::VBOX_VM& second = networked_vm("gavra_second", web, desk);
    ASSERT_EQ(0, quietly([&] { return second.create_vm(); }));
    ASSERT_EQ(web, second.pf_host_port) << "one process: its own reservation, and nothing binds the port yet";
    // The first VM has to start before the second: once it runs it holds both ports, and that is
    // what the second VM's start must find. Settling the first must change nothing, as its ports
    // are its own.
    start(first);
    settle(first);
    EXPECT_EQ(web, first.pf_host_port) << log_;
    EXPECT_EQ(desk, first.remote_desktop_port);
    start(second);
    settle(second);

    EXPECT_NE(web, second.pf_host_port);
    EXPECT_NE(desk, second.remote_desktop_port);
    EXPECT_GT(second.pf_host_port, 0) << log_;
    EXPECT_GT(second.remote_desktop_port, 0) << log_;
    EXPECT_EQ(PORT_HOLDER::PROCESS, tcp_port_holder(second.pf_host_port, second.vm_pid)) << "the new port is the VM's";
    EXPECT_EQ(PORT_HOLDER::PROCESS, tcp_port_holder(second.remote_desktop_port, second.vm_pid));
    // The first VM still holds its port, so the clash was solved by moving the second VM alone.
    EXPECT_EQ(PORT_HOLDER::PROCESS, tcp_port_holder(web, first.vm_pid));
    std::string info = machine_info("gavra_second");
    const std::string moved = std::to_string(second.pf_host_port);
    EXPECT_NE(std::string::npos, info.find("=\"tcp_" + moved + "_80,tcp,127.0.0.1," + moved + ",,80\"")) << info;
    // The commas on both sides make this a search for the whole port field, so the same digits
    // inside a longer number do not count.
    EXPECT_EQ(std::string::npos, info.find("," + std::to_string(web) + ",")) << info;
    EXPECT_NE(std::string::npos, info.find("vrdeports=\"" + std::to_string(second.remote_desktop_port) + "\""));
    EXPECT_NE(std::string::npos, log_.find("Host port " + std::to_string(web) +
                                           " of the web application's forward (guest port 80): it is in use on "
                                           "this host; choosing another: " + moved))
        << log_;
    // `before the start` is the point of this check: the server was moved on the stopped VM and
    // not after it had failed to bind.
    EXPECT_NE(std::string::npos, log_.find("Moved the remote desktop server from host port " + std::to_string(desk) +
                                           " to " + std::to_string(second.remote_desktop_port) + " before the start."))
        << log_;
    EXPECT_NE(std::string::npos, log_.find("Host ports for this start: the web application's forward (guest port "
                                           "80) on " + moved + ", the remote desktop server on " +
                                           std::to_string(second.remote_desktop_port) + "."))
        << log_;
    EXPECT_TRUE(reserved(second.pf_host_port));
    EXPECT_TRUE(reserved(second.remote_desktop_port));

    // At the task's final end its reservations go.
    quietly([&] {
        second.release_host_ports();
        return 0;
    });
    EXPECT_TRUE(reservations().empty()) << "one process holds them all here";
}

// VirtualBox 7 keeps the VM's logs where VBOX_USER_VMLOGDIR says (showvminfo's
// LogFldr): the bind-failure line is read there, not in the machine folder.
TEST_F(HostPortsSimTest, ABindFailureIsSeenInALogFolderElsewhere) {
    const std::string logs = slot_dir_ + "/vmlogs";
    setenv("VBOX_USER_VMLOGDIR", logs.c_str(), 1);
    // The port is free when the start checks it; the VM's bind fails all the same,
    // as when another program takes the port in between.
    play("bindfail vm=gavra_elsewhere what=nat times=1\n");
    vboxmanage::VBOX_VM& vm = networked_vm("gavra_elsewhere");
    start(vm);
    // Read between start and settle: the simulator's default version starts the VM in spite of the
    // failed bind, so the controller still has the old port here and settle() is what replaces it.
    const int web = vm.pf_host_port;
    settle(vm);
    unsetenv("VBOX_USER_VMLOGDIR");
    // A result of 0 means that the path begins with the chosen folder.
    EXPECT_EQ(0u, vm.vm_log_folder_path().find(logs)) << vm.vm_log_folder_path();
    // With no log in the machine folder, the reason checked below can only have been read from the
    // other one.
    EXPECT_FALSE(slot_file_exists("gavra_elsewhere/Logs/VBox.log"));
    EXPECT_NE(web, vm.pf_host_port);
    EXPECT_NE(std::string::npos, log_.find("Host port " + std::to_string(web) +
                                           " of the web application's forward (guest port 80): VirtualBox could "
                                           "not set up the forward on it"))
        << log_;
}

TEST_F(HostPortsSimTest, ARecordedPortThatAnotherTaskReservedOrAProgramHoldsIsNotGivenToANewVm) {
    // Only finds a free port and does not hold it. The listener below takes it, and ok() is
    // asserted because something else could get there first.
    const int held = [] {
        int p = 0;
        gavra_get_port(false, p);
        return p;
    }();
    LISTENER program(held);
    ASSERT_TRUE(program.ok());
    // Another task, alive, in a slot of its own, with its own reservation.
    std::filesystem::create_directories(slot_dir_ + "/other_slot");
    int taken = 0;
    // The pipe carries the port number and also sets the order: the read below blocks until the
    // child has made its reservation, so the VM is not created too early.
    int up[2];
    ASSERT_EQ(0, pipe(up));
    // The other task has to be a separate process, because a reservation made by this process
    // would count as the VM's own.
    pid_t other = fork();
    if (other == 0) {
        close(up[0]);
        PORT_RESERVATIONS book(vbox_home_, slot_dir_ + "/other_slot");
        int port = 0;
        book.choose(false, "webapp", port);
        ssize_t ignored = write(up[1], &port, sizeof(port));
        (void)ignored;
        // The child must not return into the test body, or the rest of the test would run twice.
        // It waits here, keeping its reservation alive, until it is killed.
        for (;;) pause();
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read
    // return 0 and the assertion fail, instead of blocking for good.
    close(up[1]);
    ASSERT_EQ(static_cast<ssize_t>(sizeof(taken)), read(up[0], &taken, sizeof(taken)));
    close(up[0]);

    // One create_vm() covers both reasons for refusing a port: the web application gets the port
    // that the other task reserved, while the remote desktop and the job's forward get the one
    // that the listener holds.
    vboxmanage::VBOX_VM& vm = networked_vm("gavra_recorded", taken, held);
    VBOX_PORT_FORWARD job_forward;
    job_forward.host_port = held;
    job_forward.guest_port = 22;
    vm.port_forwards.push_back(job_forward);
    ASSERT_EQ(0, quietly([&] { return vm.create_vm(); }));
    // Only after create_vm(), as a reservation counts only while its task is alive; killed
    // earlier, the child would leave the port free to keep.
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);

    EXPECT_NE(taken, vm.pf_host_port);
    EXPECT_NE(held, vm.remote_desktop_port);
    EXPECT_NE(held, vm.port_forwards[0].host_port);
    EXPECT_NE(std::string::npos, log_.find("Host port " + std::to_string(taken) +
                                           " for the web application is reserved by another task (slot " + slot_dir_ +
                                           "/other_slot, process " + std::to_string(other) + "); choosing another: " +
                                           std::to_string(vm.pf_host_port)))
        << log_;
    EXPECT_NE(std::string::npos, log_.find("Host port " + std::to_string(held) +
                                           " for the remote desktop is in use on this host; choosing another: "))
        << log_;
    EXPECT_NE(std::string::npos, log_.find("Host port " + std::to_string(held) +
                                           " for a forwarded port is in use on this host; choosing another: "))
        << log_;
    EXPECT_FALSE(reserved(held)) << "a port in use is not kept reserved";
    std::string info = machine_info("gavra_recorded");
    EXPECT_EQ(std::string::npos, info.find("," + std::to_string(held) + ",")) << info;
    EXPECT_EQ(std::string::npos, info.find("," + std::to_string(taken) + ",")) << info;
}

// The running 7.0.14 could not bind its forward and its server (another program
// took both after velmara checked them): its own lines say so, and both move.
TEST_F(HostPortsSimTest, PortsThatTheRunningVmCouldNotBindAreMovedOnItsVersionsLines) {
    // With no `what=` the fault applies to the forward and to the server alike. The two failures
    // are used up by the two binds at the start, so the new ports can be bound.
    play("bindfail vm=gavra_bound times=2\n");
    vboxmanage::VBOX_VM& vm = networked_vm("gavra_bound");
    start(vm);
    const int web = vm.pf_host_port, desk = vm.remote_desktop_port;
    ASSERT_GT(web, 0);
    ASSERT_GT(desk, 0);
    // Makes sure the test begins from the intended state: the VM runs, but nobody listens on the
    // web application's port.
    ASSERT_EQ(PORT_HOLDER::NOBODY, tcp_port_holder(web, vm.vm_pid)) << "the stand-in refused both binds";
    settle(vm);

    EXPECT_NE(web, vm.pf_host_port);
    EXPECT_NE(desk, vm.remote_desktop_port);
    EXPECT_EQ(PORT_HOLDER::PROCESS, tcp_port_holder(vm.pf_host_port, vm.vm_pid)) << log_;
    EXPECT_EQ(PORT_HOLDER::PROCESS, tcp_port_holder(vm.remote_desktop_port, vm.vm_pid)) << log_;
    EXPECT_NE(std::string::npos, log_.find("Host port " + std::to_string(web) +
                                           " of the web application's forward (guest port 80): VirtualBox could "
                                           "not set up the forward on it; choosing another: " +
                                           std::to_string(vm.pf_host_port)))
        << log_;
    EXPECT_NE(std::string::npos, log_.find("Host port " + std::to_string(desk) +
                                           " of the remote desktop server: VirtualBox's remote desktop server "
                                           "could not bind it; choosing another: "))
        << log_;
    EXPECT_NE(std::string::npos, log_.find("to " + std::to_string(vm.pf_host_port) +
                                           " on the running VM (the VM holds the port now)."))
        << log_;
    EXPECT_NE(std::string::npos, log_.find("to " + std::to_string(vm.remote_desktop_port) +
                                           " on the running VM (its server holds the port now)."))
        << log_;
}

// VirtualBox hides a server that could not bind its new port (controlvm succeeds,
// the server stays stopped); the running VM's vrdeport= tells, and the server is
// moved again.
TEST_F(HostPortsSimTest, AServerThatCouldNotBindItsNewPortIsMovedAgain) {
    // The first failure is spent on the bind at the start and the second on the port of the first
    // move, so only the second move succeeds. A single attempt would leave the server stopped.
    play("bindfail vm=gavra_desk what=vrde times=2\n");
    vboxmanage::VBOX_VM& vm = networked_vm("gavra_desk");
    start(vm);
    const int desk = vm.remote_desktop_port;
    settle(vm);

    EXPECT_NE(desk, vm.remote_desktop_port);
    EXPECT_GT(vm.remote_desktop_port, 0) << log_;
    EXPECT_EQ(PORT_HOLDER::PROCESS, tcp_port_holder(vm.remote_desktop_port, vm.vm_pid)) << log_;
    EXPECT_NE(std::string::npos, log_.find("VirtualBox's remote desktop server could not bind it (vrdeport=0: the "
                                           "server stopped); choosing another: " +
                                           std::to_string(vm.remote_desktop_port)))
        << log_;
    const std::string info = machine_info("gavra_desk");
    // The newlines around it keep the search from matching the `vrdeports=` line or a longer
    // number.
    EXPECT_NE(std::string::npos, info.find("\nvrdeport=" + std::to_string(vm.remote_desktop_port) + "\n")) << info;
}

// VirtualBox's NAT engine takes a new rule up after controlvm returns: the move
// waits until the VM holds the port (within a bound) and says so.
TEST_F(HostPortsSimTest, AForwardMovedOnTheRunningVmIsWaitedForUntilTheVmHoldsIt) {
    // The single bind failure forces the move, and the lag then delays the new port by three
    // seconds.
    play("bindfail vm=gavra_late what=nat times=1\nportlag vm=gavra_late seconds=3\n");
    vboxmanage::VBOX_VM& vm = networked_vm("gavra_late");
    start(vm);
    const int web = vm.pf_host_port;
    settle(vm);

    EXPECT_NE(web, vm.pf_host_port);
    // Checked directly after settle(), with no wait in the test, so the waiting must have happened
    // inside the move.
    EXPECT_EQ(PORT_HOLDER::PROCESS, tcp_port_holder(vm.pf_host_port, vm.vm_pid))
        << "the move is over once the VM holds the new port\n" << log_;
    EXPECT_NE(std::string::npos, log_.find("on the running VM (the VM holds the port now).")) << log_;
}

// From 7.1 on VirtualBox fails a start on a forwarded port that another program
// took while the task was stopped: before every start (here of a powered-off and
// of a saved VM) the taken ports are moved on the stopped VM.
TEST_F(HostPortsSimTest, OnVersion71TheTakenPortsOfAStoppedVmAreMovedBeforeItStarts) {
    for (bool saved : {false, true}) {
        SCOPED_TRACE(saved ? "saved" : "powered off");
        // Sets only the version and no bind failure: the ports are taken by real listeners further
        // down.
        play("version text=\"7.2.4r170995\"\n");
        const std::string name = saved ? "gavra_saved" : "gavra_off";
        vboxmanage::VBOX_VM& vm = networked_vm(name);
        start(vm);
        const int web = vm.pf_host_port, desk = vm.remote_desktop_port;
        std::string command = "controlvm \"" + name + "\" " + (saved ? "savestate" : "poweroff"), output;
        // Stops the VM behind the controller's back, so the poll() that follows is needed for the
        // controller to notice that it is no longer online.
        ASSERT_EQ(0, vbm_popen(command, output, "stop", false, false, 45, false, recording_waits())) << output;
        ASSERT_EQ(0, quietly([&] { return vm.poll(false); }));
        ASSERT_FALSE(vm.online);
        // Created only now because the VM held both ports until it stopped. The listeners live to
        // the end of this pass, so the ports are taken throughout the second start.
        LISTENER web_program(web), desk_program(desk);
        ASSERT_TRUE(web_program.ok());
        ASSERT_TRUE(desk_program.ok());

        // No settle() follows, so the moves checked below have to come from the start itself.
        start(vm);

        EXPECT_NE(web, vm.pf_host_port);
        EXPECT_NE(desk, vm.remote_desktop_port);
        EXPECT_EQ(PORT_HOLDER::PROCESS, tcp_port_holder(vm.pf_host_port, vm.vm_pid)) << log_;
        EXPECT_EQ(PORT_HOLDER::PROCESS, tcp_port_holder(vm.remote_desktop_port, vm.vm_pid)) << log_;
        EXPECT_NE(std::string::npos, log_.find("Moved the web application's forward (guest port 80) from host port " +
                                               std::to_string(web) + " to " + std::to_string(vm.pf_host_port) +
                                               " before the start."))
            << log_;
        const std::string info = machine_info(name);
        const std::string moved = std::to_string(vm.pf_host_port);
        EXPECT_NE(std::string::npos, info.find("=\"tcp_" + moved + "_80,tcp,127.0.0.1," + moved + ",,80\"")) << info;
        if (saved) {
            // Shows that the ports were changed without discarding the saved state, which a cold
            // boot would also have hidden.
            EXPECT_NE(std::string::npos, read_slot_file(name + "/Logs/VBox.log").find("'Restoring'"))
                << "the saved state was restored";
        }
        // Otherwise the second pass could find its messages in the output of the first.
        log_.clear();
    }
}

// A port taken between the check and the VM's bind fails the 7.1 start all the
// same: the forward its log names is moved and the start tried once more.
TEST_F(HostPortsSimTest, OnVersion71AStartThatFailsOnAForwardIsMovedAndTriedOnceMore) {
    // With one failure to spend, the first attempt to start fails on the forward and the second
    // can bind it.
    play("version text=\"7.2.4r170995\"\nbindfail vm=gavra_again what=nat times=1\n");
    vboxmanage::VBOX_VM& vm = networked_vm("gavra_again");
    // Created separately so that the port can be read before the start; afterwards the controller
    // would already have the new one.
    ASSERT_EQ(0, quietly([&] { return vm.create_vm(); }));
    const int web = vm.pf_host_port;
    // start() asserts that a single run() returns 0, so the failed attempt, the move and the
    // second attempt all take place inside that call.
    start(vm);

    EXPECT_NE(web, vm.pf_host_port);
    EXPECT_EQ(PORT_HOLDER::PROCESS, tcp_port_holder(vm.pf_host_port, vm.vm_pid)) << log_;
    EXPECT_NE(std::string::npos, log_.find("Host port " + std::to_string(web) +
                                           " of the web application's forward (guest port 80): VirtualBox could "
                                           "not set up the forward on it; choosing another: " +
                                           std::to_string(vm.pf_host_port)))
        << log_;
    EXPECT_NE(std::string::npos, log_.find("Starting the VM once more, on the moved host ports.")) << log_;
}

}  // namespace
