// SPDX-License-Identifier: Apache-2.0
// The user's limits on the running VM (network cable, CPU cap, bandwidth) and what
// the VM uses (network byte counters, CPU time of its processes, their priority).
#include "vbox/vbox_vboxmanage.h"

#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "lib/procinfo.h"
#include "lib/vboxlog.h"
#include "vbox/vbm_popen.h"
#include "vbox/vboxmanage_output.h"

namespace {

int network_counter(VBOX_BASE& vm, const char* pattern, const char* item, double& bytes) {
    std::string command = "debugvm " + vbm_quote(vm.vm_name) + " statistics --pattern " +
                          vbm_quote(pattern) + " ";
    std::string output;
    int retval = vm.vbm_required(command, output, item);
    if (!retval) bytes = vboxmanage::sum_counter_values(output);
    return retval;
}

}  // namespace

namespace vboxmanage {

int VBOX_VM::set_network_access(bool enabled) {
    network_suspended = !enabled;
    // VirtualBox refuses to change a live VM's configuration (the session lock):
    // the cable of a running or paused VM is switched through its session instead.
    std::string command = online ? "controlvm " + vbm_quote(vm_name) + " setlinkstate1 "
                                 : "modifyvm " + vbm_quote(vm_name) + " --cableconnected1 ";
    const char* item;
    if (enabled) {
        vboxlog_msg("Enabling network access for VM.");
        command += "on ";
        item = "enable network";
    } else {
        vboxlog_msg("Disabling network access for VM.");
        command += "off ";
        item = "disable network";
    }
    return vbm_required(command, item);
}

int VBOX_VM::set_cpu_usage(int percentage) {
    vboxlog_msg("Setting CPU throttle for VM. (%d%%)", percentage);
    std::string command = "controlvm " + vbm_quote(vm_name) + " cpuexecutioncap " +
                          std::to_string(percentage) + " ";
    return vbm_required(command, "CPU throttle");
}

int VBOX_VM::set_network_usage(int kilobytes) {
    if (kilobytes == 0) {
        vboxlog_msg("Setting network throttle for VM. (1024GB)");
    } else {
        vboxlog_msg("Setting network throttle for VM. (%dKB)", kilobytes);
    }

    std::string command;
    const char* item;
    if (is_virtualbox_version_newer(4, 2, 0)) {
        command =
            "bandwidthctl " + vbm_quote(vm_name) + " set " + vbm_quote(vm_name + "_net") + " ";
        if (kilobytes == 0) {
            command += "--limit 1024G ";
            item = "network throttle (set default value)";
        } else {
            command += "--limit " + std::to_string(kilobytes) + "K ";
            item = "network throttle (set)";
        }
    } else {
        command =
            "modifyvm " + vbm_quote(vm_name) + " --nicspeed1 " + std::to_string(kilobytes) + " ";
        item = "network throttle";
    }
    return vbm_required(command, item);
}

int VBOX_VM::get_vm_network_bytes_sent(double& sent) {
    return network_counter(*this, "/Devices/*/TransmitBytes", "get bytes sent", sent);
}

int VBOX_VM::get_vm_network_bytes_received(double& received) {
    return network_counter(*this, "/Devices/*/ReceiveBytes", "get bytes received", received);
}

double VBOX_VM::get_vm_cpu_time() {
    // A descendant that has ended takes its time out of the tree; the VM's CPU
    // time must still never go down.
    // Once the VM process has ended its id may name another process's tree.
    if (vm_process_ended()) return current_cpu_time;
    double measured = process_tree_cpu_time(vm_pid);
    if (measured > current_cpu_time) current_cpu_time = measured;
    return current_cpu_time;
}

int VBOX_VM::lower_vm_process_priority() {
    vm_process().set_priority(10);
    return 0;
}

int VBOX_VM::reset_vm_process_priority() {
    vm_process().set_priority(0);
    return 0;
}

}  // namespace vboxmanage
