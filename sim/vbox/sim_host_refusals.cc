// SPDX-License-Identifier: Apache-2.0
// The refusals and failures of a real host, by version; see sim_host_refusals.h.
#include "sim/vbox/sim_host_refusals.h"

#include <errno.h>
#include <sys/stat.h>

#include "sim/vbox/sim_version.h"

namespace vboxsim {

namespace {

// Ends each configuration error, in the log and in startvm's message alike.
const char NAT_CONFLICT_TAIL[] = ". Probably a conflict with existing services or other rules";
// A plain char array: to join it with a literal, one side of the sum must already be a
// std::string, as in nat_power_up_failure.
const char NAT_STATUS[] = "VERR_NAT_REDIR_SETUP";

// An empty address means every interface and is printed as 0.0.0.0.
std::string or_any(const std::string& ip) { return ip.empty() ? "0.0.0.0" : ip; }

// Builds the source path that VMSetError lines quote. Version 7.2 and "DevE1000.cpp" give
// "/home/vbox/tinderbox/build-VBox-7.2/src/VBox/Devices/Network/DevE1000.cpp"; the patch number
// plays no part.
std::string nat_source(const char* file) {
    const VERSION& v = version();
    return "/home/vbox/tinderbox/build-VBox-" + std::to_string(v.major) + "." + std::to_string(v.minor) +
           "/src/VBox/Devices/Network/" + file;
}

// Both the log lines and the message of startvm take their text from here, which keeps the two the
// same.
std::string configuration_error(const NAT_FORWARD& f) {
    return "NAT#0: configuration error: failed to set up redirection of " + std::to_string(f.host_port) + " to " +
           std::to_string(f.guest_port) + NAT_CONFLICT_TAIL;
}

// 6.1/7.0's text of an address and port pair: "127.0.0.1:50123".
std::string address(const std::string& ip, int port) { return or_any(ip) + ":" + std::to_string(port); }

}  // namespace

// The version limits are tested from the oldest up and each branch returns, so their order
// matters: 5.0 would also pass the test for "before 7.1". The lines carry no newline of their own.
REFUSAL_LINES nat_bind_failure_lines(const NAT_FORWARD& f) {
    if (!version_at_least(6, 0, 0)) {
        std::string guest = f.guest_ip.empty() ? "10.0.2.15" : f.guest_ip;
        return {"NAT: failed to redirect TCP " + address(f.host_ip, f.host_port) + " => " + guest + ":" +
                std::to_string(f.guest_port)};
    }
    if (!version_at_least(7, 1, 0)) {
        return {"NAT: Failed to redirect TCP " + address(f.host_ip, f.host_port) + " -> " +
                address(f.guest_ip, f.guest_port) + " (Address already in use)"};
    }
    const std::string details = "fRemove=0, fUdp=0, pszHostIp=" + f.host_ip + ", u16HostPort=" +
                                std::to_string(f.host_port) + ", pszGuestIp=" + f.guest_ip +
                                ", u16GuestPort=" + std::to_string(f.guest_port);
    return {"drvNATNotifyApplyPortForwardCommand: Port forward modify FAIL! Details: " + details,
            "VMSetError: " + nat_source("DrvNATlibslirp.cpp") +
                "(1118) void drvNATNotifyApplyPortForwardCommand(PDRVNAT, bool, bool, const char*, uint16_t, "
                "const char*, uint16_t); rc=" + NAT_STATUS,
            "VMSetError: " + configuration_error(f)};
}

// Uses the same limit, 7.1, at which nat_bind_failure_lines changes to the configuration error.
// The two have to move together.
bool nat_bind_failure_stops_power_up() { return version_at_least(7, 1, 0); }

// failed must hold at least one forward, since front() of an empty vector is undefined. The new
// lines are appended to lines, while message is overwritten.
void nat_power_up_failure(const std::vector<NAT_FORWARD>& failed, REFUSAL_LINES& lines, std::string& message) {
    // The constructor sets the message again for the forward that failed first
    // and gives up; the network device adds its own.
    const NAT_FORWARD& first = failed.front();
    lines.push_back("VMSetError: " + nat_source("DrvNATlibslirp.cpp") +
                    "(1391) int drvNATConstructRedir(unsigned int, PDRVNAT, PCFGMNODE, PRTNETADDRIPV4); rc=" +
                    NAT_STATUS);
    lines.push_back("VMSetError: " + configuration_error(first));
    lines.push_back("VMSetError: " + nat_source("DevE1000.cpp") +
                    "(8117) int e1kR3Construct(PPDMDEVINS, int, PCFGMNODE); rc=" + NAT_STATUS);
    lines.push_back("VMSetError: Failed to attach the network LUN");
    const std::string status = std::string(" (") + NAT_STATUS + ")";
    // The configuration error stands in the message twice, matching the two times it is set, and
    // the network device's text comes last.
    message = configuration_error(first) + status + ".\n" + configuration_error(first) + status + ".\n" +
              "Failed to attach the network LUN" + status;
    // The message is embedded whole, so it must be complete before this line is built. It contains
    // newlines, which makes this one entry span several lines of text.
    lines.push_back("ERROR [COM]: aRC=E_FAIL (0x80004005) aIID={6ac83d89-6ee7-4e33-8ae6-b257b2e81be8} "
                    "aComponent={ConsoleWrap} aText={" + message + "}, preserve=false aResultDetail=-3002");
    lines.push_back("Console: Machine state changed to 'PoweredOff'");
    lines.push_back(std::string("Power up failed (vrc=") + NAT_STATUS + ", hrc=E_FAIL (0X80004005))");
}

// ports is text and not a number, so the setting appears in the line just as it was given.
std::string vrde_bind_failure_line(const std::string& ports) {
    const std::string head = "VRDE: Warning: failed to launch VRDE server (VERR_NET_ADDRESS_IN_USE): ";
    if (!version_at_least(6, 0, 0)) {
        return head + "'VirtualBox Remote Desktop Extension server can't bind to the port: " + ports + "'";
    }
    return head + "VirtualBox Remote Desktop Extension server can't bind to the port(s): " + ports;
}

std::string shared_folder_path_problem(const std::string& absolute_path) {
    struct stat sb;
    // stat follows symbolic links, so a link to a directory is accepted like the directory itself.
    if (stat(absolute_path.c_str(), &sb) != 0) {
        const char* status = errno == ENOENT ? "VERR_FILE_NOT_FOUND" : "VERR_PATH_NOT_FOUND";
        // ENOENT alone does not tell which part of the path is absent, so the parent is looked up
        // too. For /a/b/c with /a/b present the status stays VERR_FILE_NOT_FOUND; with /a/b absent
        // it becomes VERR_PATH_NOT_FOUND. The parent of /c is empty and is not looked up.
        std::string parent = absolute_path.substr(0, absolute_path.rfind('/'));
        struct stat up;
        if (errno == ENOENT && !parent.empty() && stat(parent.c_str(), &up) != 0) status = "VERR_PATH_NOT_FOUND";
        return "RTPathQueryInfo failed on shared folder path '" + absolute_path + "': " + status;
    }
    if (!S_ISDIR(sb.st_mode)) return "Shared folder path '" + absolute_path + "' is not a directory";
    return "";
}

bool saved_vm_takes_option(const std::string& option) {
    std::string name;
    // Dashes are dropped wherever they stand, so "natpf1" and "nat-pf1" are the same option.
    for (char c : option)
        if (c != '-') name += c;
    // The prefix admits the whole family of remote desktop options, such as vrdeport and
    // vrdeauthtype.
    if (name.rfind("vrde", 0) == 0 || name.rfind("vrdp", 0) == 0 || name == "description") return true;
    // Takes off one adapter digit from 1 to 8: nic1 becomes nic and is accepted. nic10 ends in 0,
    // stays as it is and is refused. Options such as boot1 lose their digit too but match no name
    // below.
    if (!name.empty() && name.back() >= '1' && name.back() <= '8') name.pop_back();
    return name == "natpf" || name == "cableconnected" || name == "nic" || name == "nicbandwidthgroup";
}

}  // namespace vboxsim
