// SPDX-License-Identifier: Apache-2.0
// Reserving the VM's host ports and making sure, once it runs, that each is the
// VM's alone; see host_ports.h.
#include "vbox/host_ports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/network.h"
#include "lib/port_reservation.h"
#include "lib/str_util.h"
#include "lib/tcp_listeners.h"
#include "lib/util.h"
#include "lib/vboxlog.h"
#include "vbox/port_failure_patterns.h"
#include "vbox/vbm_popen.h"
#include "vbox/vbox_vboxmanage.h"
#include "vbox/vboxmanage_output.h"

namespace vboxmanage {

const char WEB_APPLICATION_PORT[] = "webapp";
const char JOB_FORWARD_PORT[] = "forward";
const char REMOTE_DESKTOP_PORT[] = "remote_desktop";

namespace {

// Free ports tried for one that VirtualBox could not have before it is given up.
const int MOVE_ATTEMPTS = 3;
// How long a moved forward may take to show up as the VM's (VirtualBox's NAT
// engine takes a change up after the command returns) before it is taken as set.
const double MOVE_CONFIRM_SECONDS = 10;

PORT_RESERVATIONS reservations_of(VBOX_BASE& vm) {
    std::string slot;
    vm.get_slot_directory(slot);
    return PORT_RESERVATIONS(vm.vbox_home_dir, slot);
}

// Said once a controller: without the file, ports are only checked free when chosen.
void note_unrecorded(VBOX_BASE& vm, const PORT_RESERVATIONS& book) {
    if (vm.port_reservations_unrecorded_noted) return;
    vm.port_reservations_unrecorded_noted = true;
    vboxlog_msg("Host ports cannot be reserved for this task (%s); each port is only checked free "
                "when it is chosen.",
                book.last_error().c_str());
}

const char* kind_text(const std::string& kind) {
    if (kind == WEB_APPLICATION_PORT) return "the web application";
    if (kind == REMOTE_DESKTOP_PORT) return "the remote desktop";
    return "a forwarded port";
}

std::string describe(const VM_HOST_PORT& p) {
    if (p.kind == REMOTE_DESKTOP_PORT) return "the remote desktop server";
    if (p.kind == WEB_APPLICATION_PORT) {
        return format("the web application's forward (guest port %d)", p.guest_port);
    }
    return format("the forward to guest port %d", p.guest_port);
}

bool forwards_every_interface(const VM_HOST_PORT& p) {
    return p.kind != REMOTE_DESKTOP_PORT && p.host_ip.empty();
}

// VirtualBox's name of an unnamed rule, which velmara's rules are.
std::string rule_name_for(int host_port, int guest_port) {
    return format("tcp_%d_%d", host_port, guest_port);
}

// The VM log's lines of failed binds from the `from`th on, one a line: the VM
// log's one reader has read what VirtualBox wrote so far.
std::string bind_failure_lines(VBOX_BASE& vm, size_t from) {
    vm.read_vm_log();
    const std::vector<std::string>& lines = vm.vm_log().bind_failure_lines();
    std::string text;
    for (size_t i = from; i < lines.size(); ++i) text += lines[i] + "\n";
    return text;
}

// Reserves p's port for this task; why not (another task's reservation), or empty.
std::string reserve_for_task(VBOX_BASE& vm, PORT_RESERVATIONS& book, const VM_HOST_PORT& p) {
    PORT_RESERVATION holder;
    PORT_OUTCOME outcome = book.reserve(p.port, p.kind, &holder);
    if (outcome == PORT_OUTCOME::TAKEN) {
        return format("another task has it reserved (slot %s, process %d)", holder.slot.c_str(),
                      holder.pid);
    }
    if (outcome == PORT_OUTCOME::UNRECORDED) note_unrecorded(vm, book);
    return "";
}

// Why `p` is not the VM's alone, or empty: another task's reservation, VirtualBox's
// own failure line, or another process listening on it. Reserves it for this task.
std::string problem_of(VBOX_BASE& vm, PORT_RESERVATIONS& book, const VM_HOST_PORT& p,
                       const std::string& log) {
    std::string reserved = reserve_for_task(vm, book, p);
    if (!reserved.empty()) return reserved;
    std::string failure = logged_bind_failure(log, p, vm.version_text);
    if (!failure.empty()) return failure;
    if (tcp_port_holder(p.port, vm.vm_pid) == PORT_HOLDER::OTHER) return "another process listens on it";
    return "";
}

// What became of a port moved on the running VM.
struct MOVE_CHECK {
    std::string problem;   // why the VM does not have it; empty when it does
    std::string how;       // how that is known, for the log
};

// A forward: VirtualBox's NAT engine takes the change up after the command
// returns and never reports a failure to it, so the port bound by the VM
// process or the failure line in its log is waited for, within a bound (also a
// server whose bound port VirtualBox does not say).
MOVE_CHECK confirm_forward_move(VBOX_BASE& vm, const VM_HOST_PORT& p, size_t mark) {
    double deadline = dtime() + MOVE_CONFIRM_SECONDS;
    for (;;) {
        std::string failure = logged_bind_failure(bind_failure_lines(vm, mark), p, vm.version_text);
        if (!failure.empty()) return {failure, ""};
        PORT_HOLDER holder = tcp_port_holder(p.port, vm.vm_pid);
        if (holder == PORT_HOLDER::OTHER) return {"another process listens on it", ""};
        if (holder == PORT_HOLDER::PROCESS) return {"", "the VM holds the port now"};
        if (dtime() > deadline) {
            return {"", format("neither bound by the VM nor refused in its log within %.0f seconds; taken as moved",
                               MOVE_CONFIRM_SECONDS)};
        }
        gavra_sleep(0.1);
    }
}

// The remote desktop server: VirtualBox restarts it before the command returns
// and hides a failure (the command succeeds, the server stays stopped), but the
// running VM's vrdeport= is the port the server bound. Without that line, as a
// forward.
MOVE_CHECK confirm_remote_desktop_move(VBOX_BASE& vm, const VM_HOST_PORT& p, size_t mark) {
    std::string info;
    int bound = 0;
    const std::string query = "showvminfo " + vbm_quote(vm.vm_name) + " --machinereadable ";
    bool told = vm.vbm_try(query, info, "remote desktop port") == 0 && bound_remote_desktop_port(info, bound);
    if (!told) return confirm_forward_move(vm, p, mark);
    if (bound == p.port) return {"", "its server holds the port now"};
    if (bound == 0) {
        return {"VirtualBox's remote desktop server could not bind it (vrdeport=0: the server stopped)", ""};
    }
    if (bound < 0) return {"VirtualBox's remote desktop server is not running (vrdeport=-1)", ""};
    return {format("VirtualBox's remote desktop server holds port %d instead", bound), ""};
}

// Gives the running VM `fresh` in place of p's port: the forwarding rule deleted
// and added again, or the remote desktop server's port changed (VirtualBox
// restarts the server). 0 or the command's failure.
int apply_port(VBOX_BASE& vm, const VM_HOST_PORT& p, int fresh) {
    const std::string control = "controlvm " + vbm_quote(vm.vm_name) + " ";
    if (p.kind == REMOTE_DESKTOP_PORT) {
        return vm.vbm_once(control + "vrdeport " + std::to_string(fresh), "move remote desktop port");
    }
    // A rule that is not there (any more) makes the deletion fail, which is no harm.
    vm.vbm_try(control + "natpf1 delete " + vbm_quote(p.rule_name), "delete port forwarding rule");
    std::string rule = format("%s,tcp,%s,%d,,%d", rule_name_for(fresh, p.guest_port).c_str(),
                              p.host_ip.c_str(), fresh, p.guest_port);
    return vm.vbm_once(control + "natpf1 " + vbm_quote(rule), "move port forwarding rule");
}

// A free port for p in `fresh`, logged with why p's own will not do; false when
// none is free.
bool next_free_port(VBOX_BASE& vm, const VM_HOST_PORT& p, const std::string& problem, int& fresh) {
    if (choose_host_port(vm, p.kind.c_str(), forwards_every_interface(p), fresh) != 0) return false;
    vboxlog_msg("Host port %d of %s: %s; choosing another: %d", p.port, describe(p).c_str(), problem.c_str(),
                fresh);
    return true;
}

// p now names `fresh` (its rule too), its old port released for others; the old one.
int take_moved_port(PORT_RESERVATIONS& book, VM_HOST_PORT& p, int fresh) {
    book.release(p.port);
    const int old = p.port;
    p.port = fresh;
    p.rule_name = rule_name_for(fresh, p.guest_port);
    return old;
}

// Moves p to free ports until the VM holds one; false when none would do. p
// holds the port in force (or the last one tried) on return.
bool move_port(VBOX_BASE& vm, PORT_RESERVATIONS& book, VM_HOST_PORT& p, std::string problem) {
    for (int attempt = 0; attempt < MOVE_ATTEMPTS; ++attempt) {
        int fresh = 0;
        if (!next_free_port(vm, p, problem, fresh)) break;
        vm.read_vm_log();
        const size_t mark = vm.vm_log().bind_failure_lines().size();
        if (apply_port(vm, p, fresh) != 0) {
            book.release(fresh);
            problem = "VirtualBox refused the new port";
            continue;
        }
        // The VM no longer uses the old port, whatever the new one's fate.
        const int old = take_moved_port(book, p, fresh);
        MOVE_CHECK check = p.kind == REMOTE_DESKTOP_PORT ? confirm_remote_desktop_move(vm, p, mark)
                                                         : confirm_forward_move(vm, p, mark);
        problem = check.problem;
        if (problem.empty()) {
            vboxlog_msg("Moved %s from host port %d to %d on the running VM (%s).", describe(p).c_str(),
                        old, fresh, check.how.c_str());
            return true;
        }
    }
    // The port it was left on is not the VM's: free for others again.
    book.release(p.port);
    vboxlog_msg("Could not move %s to a free host port; %s.", describe(p).c_str(),
                p.kind == JOB_FORWARD_PORT ? "the guest's service cannot be reached through it"
                                           : "its address is not announced");
    return false;
}

// Why p cannot be the stopped VM's when it starts, or empty: another task's
// reservation, or the port in use on this host (a listener, or any socket
// bound to it). Reserves it for this task.
std::string problem_before_start(VBOX_BASE& vm, PORT_RESERVATIONS& book, const VM_HOST_PORT& p) {
    std::string reserved = reserve_for_task(vm, book, p);
    if (!reserved.empty()) return reserved;
    if (!tcp_port_is_free(forwards_every_interface(p), p.port)) return "it is in use on this host";
    return "";
}

// Gives the stopped (powered-off or saved) VM `fresh` in place of p's port, as
// modifyvm may change the port rules and the remote desktop port of either. 0 or
// the command's failure.
int apply_port_to_stopped_vm(VBOX_BASE& vm, const VM_HOST_PORT& p, int fresh) {
    const std::string modify = "modifyvm " + vbm_quote(vm.vm_name) + " ";
    if (p.kind == REMOTE_DESKTOP_PORT) {
        return vm.vbm_once(modify + "--vrdeport " + std::to_string(fresh) + " ", "move remote desktop port");
    }
    // A rule that is not there (any more) makes the deletion fail, which is no harm.
    vm.vbm_try(modify + "--natpf1 delete " + vbm_quote(p.rule_name) + " ", "delete port forwarding rule");
    std::string rule = format("%s,tcp,%s,%d,,%d", rule_name_for(fresh, p.guest_port).c_str(),
                              p.host_ip.c_str(), fresh, p.guest_port);
    return vm.vbm_once(modify + "--natpf1 " + vbm_quote(rule) + " ", "move port forwarding rule");
}

// The job's own forward that p was follows it to its new port.
void follow_job_forward(VBOX_BASE& vm, const VM_HOST_PORT& p, int old) {
    if (p.kind == REMOTE_DESKTOP_PORT) return;
    for (VBOX_PORT_FORWARD& f : vm.port_forwards) {
        if (f.host_port == old && f.guest_port == p.guest_port) f.host_port = p.port;
    }
}

// Moves p to a free port on the stopped VM; false when none would do (p keeps
// its port, and the start goes on with it).
bool move_port_of_stopped_vm(VBOX_BASE& vm, PORT_RESERVATIONS& book, VM_HOST_PORT& p, std::string problem) {
    for (int attempt = 0; attempt < MOVE_ATTEMPTS; ++attempt) {
        int fresh = 0;
        if (!next_free_port(vm, p, problem, fresh)) break;
        if (apply_port_to_stopped_vm(vm, p, fresh) != 0) {
            book.release(fresh);
            problem = "VirtualBox refused the new port";
            continue;
        }
        const int old = take_moved_port(book, p, fresh);
        follow_job_forward(vm, p, old);
        vboxlog_msg("Moved %s from host port %d to %d before the start.", describe(p).c_str(), old, fresh);
        return true;
    }
    vboxlog_msg("Could not move %s to a free host port before the start; it keeps port %d.",
                describe(p).c_str(), p.port);
    return false;
}

// The ports the VM starts with, in one line of the log.
void announce_ports_in_force(const std::vector<VM_HOST_PORT>& ports) {
    std::string list;
    for (const VM_HOST_PORT& p : ports) {
        if (!list.empty()) list += ", ";
        list += format("%s on %d", describe(p).c_str(), p.port);
    }
    vboxlog_msg("Host ports for this start: %s.", list.c_str());
}

// The VM's host ports as VirtualBox has them, or, when it cannot be asked, as
// this controller set them up.
std::vector<VM_HOST_PORT> current_host_ports(VBOX_BASE& vm) {
    std::string info;
    if (vm.vbm_try("showvminfo " + vbm_quote(vm.vm_name) + " --machinereadable ", info,
                   "host ports") == 0) {
        return host_ports_from_vm_info(info, vm.enable_network ? vm.pf_guest_port : 0);
    }
    std::vector<VM_HOST_PORT> ports;
    auto forward = [&](const char* kind, int host, int guest, bool is_remote) {
        for (const VM_HOST_PORT& p : ports) {
            if (p.port == host && p.guest_port == guest) return;
        }
        VM_HOST_PORT p;
        p.kind = kind;
        p.port = host;
        p.guest_port = guest;
        p.host_ip = is_remote ? "" : "127.0.0.1";
        p.rule_name = rule_name_for(host, guest);
        ports.push_back(p);
    };
    if (vm.enable_network) {
        if (vm.pf_guest_port && vm.pf_host_port) {
            forward(WEB_APPLICATION_PORT, vm.pf_host_port, vm.pf_guest_port, false);
        }
        for (const VBOX_PORT_FORWARD& f : vm.port_forwards) {
            forward(JOB_FORWARD_PORT, f.host_port, f.guest_port, f.is_remote);
        }
    }
    if (vm.remote_desktop_port) {
        VM_HOST_PORT p;
        p.kind = REMOTE_DESKTOP_PORT;
        p.port = vm.remote_desktop_port;
        ports.push_back(p);
    }
    return ports;
}

// The announced ports follow what the VM really has (a record lost or older than
// the VM's last move would say otherwise).
void adopt_ports(VBOX_BASE& vm, const std::vector<VM_HOST_PORT>& ports) {
    for (const VM_HOST_PORT& p : ports) {
        if (p.kind == WEB_APPLICATION_PORT && vm.pf_guest_port) vm.pf_host_port = p.port;
        if (p.kind == REMOTE_DESKTOP_PORT && vm.enable_remotedesktop) vm.remote_desktop_port = p.port;
    }
}

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

// VirtualBox writes ports as plain decimals: a leading zero is not its text, and
// the bind failure lines that name the port would not match it.
bool whole_port(const std::string& text, int& port) {
    // A first digit 1 to 9: no sign, no leading zero.
    if (text.empty() || text[0] < '1' || text[0] > '9') return false;
    return read_int(text, 1, 65535, port) == INT_TEXT_NUMBER;
}

}  // namespace

int choose_host_port(VBOX_BASE& vm, const char* kind, bool is_remote, int& port) {
    PORT_RESERVATIONS book = reservations_of(vm);
    switch (book.choose(is_remote, kind, port)) {
        case PORT_OUTCOME::RESERVED:
            return 0;
        case PORT_OUTCOME::UNRECORDED:
            note_unrecorded(vm, book);
            return 0;
        case PORT_OUTCOME::TAKEN:
        case PORT_OUTCOME::NO_PORT:
            break;
    }
    vboxlog_msg("No free host port for %s.", kind_text(kind));
    return ERR_BIND;
}

int claim_host_port(VBOX_BASE& vm, const char* kind, bool is_remote, int& port) {
    if (port == 0) return choose_host_port(vm, kind, is_remote, port);
    PORT_RESERVATIONS book = reservations_of(vm);
    PORT_RESERVATION holder;
    std::string problem;
    switch (book.reserve(port, kind, &holder)) {
        case PORT_OUTCOME::TAKEN:
            problem = format("is reserved by another task (slot %s, process %d)", holder.slot.c_str(),
                             holder.pid);
            break;
        case PORT_OUTCOME::UNRECORDED:
            note_unrecorded(vm, book);
            break;
        case PORT_OUTCOME::RESERVED:
        case PORT_OUTCOME::NO_PORT:
            break;
    }
    if (problem.empty() && !tcp_port_is_free(is_remote, port)) {
        book.release(port);
        problem = "is in use on this host";
    }
    if (problem.empty()) return 0;
    int wanted = port;
    int retval = choose_host_port(vm, kind, is_remote, port);
    if (retval) return retval;
    vboxlog_msg("Host port %d for %s %s; choosing another: %d", wanted, kind_text(kind), problem.c_str(),
                port);
    return 0;
}

std::vector<VM_HOST_PORT> host_ports_from_vm_info(const std::string& info, int web_guest_port) {
    std::vector<VM_HOST_PORT> ports;
    bool vrde_on = false, web_found = false;
    int vrde_port = 0;
    size_t pos = 0;
    while (pos < info.size()) {
        size_t nl = info.find('\n', pos);
        std::string line = info.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? info.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, 11, "Forwarding(") == 0) {
            // name,proto,hostip,hostport,guestip,guestport
            std::vector<std::string> f = split_commas(quoted_value(line));
            VM_HOST_PORT p;
            if (f.size() != 6 || f[1] != "tcp" || !whole_port(f[3], p.port) ||
                !whole_port(f[5], p.guest_port)) {
                continue;
            }
            p.rule_name = f[0];
            p.host_ip = f[2];
            bool web = !web_found && web_guest_port && p.guest_port == web_guest_port &&
                       p.host_ip == "127.0.0.1";
            web_found = web_found || web;
            p.kind = web ? WEB_APPLICATION_PORT : JOB_FORWARD_PORT;
            ports.push_back(p);
        } else if (line == "vrde=\"on\"") {
            vrde_on = true;
        } else if (line.compare(0, 10, "vrdeports=") == 0) {
            // Only a single port is velmara's; a list or range was set by someone else.
            if (!whole_port(quoted_value(line), vrde_port)) vrde_port = 0;
        }
    }
    if (vrde_on && vrde_port) {
        VM_HOST_PORT p;
        p.kind = REMOTE_DESKTOP_PORT;
        p.port = vrde_port;
        ports.push_back(p);
    }
    return ports;
}

std::string logged_bind_failure(const std::string& log, const VM_HOST_PORT& p) {
    return logged_bind_failure(log, p, "");
}

std::string logged_bind_failure(const std::string& log, const VM_HOST_PORT& p, const std::string& version_text) {
    PORT_FAILURE_QUERY q;
    q.remote_desktop = p.kind == REMOTE_DESKTOP_PORT;
    q.host_ip = p.host_ip;
    q.port = p.port;
    q.guest_port = p.guest_port;
    if (!has_port_failure_line(log, q, release_of(version_text))) return "";
    return q.remote_desktop ? "VirtualBox's remote desktop server could not bind it"
                            : "VirtualBox could not set up the forward on it";
}

bool bound_remote_desktop_port(const std::string& info, int& port) {
    const std::string key = "vrdeport=";
    for (size_t at = info.find(key); at != std::string::npos; at = info.find(key, at + 1)) {
        if (at != 0 && info[at - 1] != '\n') continue;
        size_t end = info.find('\n', at);
        std::string value = info.substr(at + key.size(), end == std::string::npos ? std::string::npos
                                                                                   : end - at - key.size());
        if (!value.empty() && value.back() == '\r') value.pop_back();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return read_int(value, -1, 65535, port) == INT_TEXT_NUMBER;
    }
    return false;
}

void VBOX_VM::settle_host_ports() {
    // A VM without a forward or a remote desktop server costs no command here.
    if (!online || (!enable_network && !enable_remotedesktop)) return;
    std::vector<VM_HOST_PORT> ports = current_host_ports(*this);
    if (ports.empty()) return;
    adopt_ports(*this, ports);
    PORT_RESERVATIONS book = reservations_of(*this);
    const std::string log = bind_failure_lines(*this, 0);
    for (VM_HOST_PORT& p : ports) {
        std::string problem = problem_of(*this, book, p, log);
        if (problem.empty()) continue;
        bool moved = move_port(*this, book, p, problem);
        int in_force = moved ? p.port : 0;
        if (p.kind == WEB_APPLICATION_PORT && pf_guest_port) pf_host_port = in_force;
        if (p.kind == REMOTE_DESKTOP_PORT && enable_remotedesktop) remote_desktop_port = in_force;
    }
}

void VBOX_VM::free_host_ports_for_start() {
    // A VM without a forward or a remote desktop server costs no command here.
    if (!enable_network && !enable_remotedesktop) return;
    std::vector<VM_HOST_PORT> ports = current_host_ports(*this);
    if (ports.empty()) return;
    PORT_RESERVATIONS book = reservations_of(*this);
    for (VM_HOST_PORT& p : ports) {
        std::string problem = problem_before_start(*this, book, p);
        if (!problem.empty()) move_port_of_stopped_vm(*this, book, p, problem);
    }
    adopt_ports(*this, ports);
    announce_ports_in_force(ports);
}

bool VBOX_VM::move_host_ports_after_failed_start() {
    if (!enable_network || !taken_forward_fails_start(release_of(version_text))) return false;
    std::vector<VM_HOST_PORT> ports = current_host_ports(*this);
    PORT_RESERVATIONS book = reservations_of(*this);
    bool moved = false;
    for (VM_HOST_PORT& p : ports) {
        if (p.kind == REMOTE_DESKTOP_PORT) continue;
        std::string failure = logged_bind_failure(vm_log_tail, p, version_text);
        if (!failure.empty() && move_port_of_stopped_vm(*this, book, p, failure)) moved = true;
    }
    if (!moved) return false;
    adopt_ports(*this, ports);
    announce_ports_in_force(ports);
    return true;
}

void VBOX_VM::release_host_ports() {
    PORT_RESERVATIONS book = reservations_of(*this);
    book.release(0);
}

}  // namespace vboxmanage
