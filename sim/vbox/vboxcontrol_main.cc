// SPDX-License-Identifier: Apache-2.0
// VBoxControl for the guests of the VirtualBox stand-in: the guest additions'
// tool, with the one command a guest needs to reach the VM's log. "writelog TEXT"
// sends TEXT and a line feed (none with -n) through the VM's backdoor, which the
// VM process turns into "VMMDev: Guest Log: TEXT" lines of VBox.log, as
// VirtualBox does for a guest program that runs as root. Each argument is a
// message of its own. The backdoor is the FIFO named by VBOXSIM_VMMDEV, which the
// simulated VM gives its guest; elsewhere the tool cannot contact the host.
// "poweroff" is the stand-in's own (VirtualBox's VBoxControl has none; a real
// guest runs its system's poweroff): the VM powers itself off, as after a guest's
// shutdown.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const char* const PROGRAM = "VBoxControl";

void print_logo() {
    const char* v = getenv("VBOXSIM_ADDITIONS_VERSION");
    std::string version = v && *v ? v : "7.0.14";
    printf("Oracle VM VirtualBox Guest Additions Command Line Management Interface Version %s\n"
           "Copyright (C) 2008-2024 Oracle and/or its affiliates\n\n",
           version.c_str());
}

void usage() {
    printf("Usage:\n\n"
           "%s [-V|--version] [--nologo] <command> [<parameters>]\n\n"
           "    writelog [-n|--no-newline] [--] <message>\n\n"
           "    poweroff    (the stand-in's own: the VM powers itself off)\n\n",
           PROGRAM);
}

int error(const char* text) {
    fprintf(stderr, "%s: error: %s\n", PROGRAM, text);
    return 1;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int writelog(const std::vector<std::string>& args) {
    bool newline = true;
    bool options = true;
    std::vector<std::string> messages;
    for (const auto& a : args) {
        if (options && (a == "-n" || a == "--no-newline")) newline = false;
        else if (options && a == "--") options = false;
        else if (options && a.size() > 1 && a[0] == '-') return error(("Unknown option: " + a).c_str());
        else messages.push_back(a);
    }
    const char* path = getenv("VBOXSIM_VMMDEV");
    int fd = path && *path ? open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) {
        return error("Could not contact the host system.  Make sure that you are running this\n"
                     "application inside a VirtualBox guest system, and that you have sufficient\n"
                     "user rights.");
    }
    fcntl(fd, F_SETFL, 0);   // whole messages, however long: wait when the pipe is full
    int status = 0;
    for (std::string m : messages) {
        if (newline && (m.empty() || m.back() != '\n')) m += '\n';
        if (!write_all(fd, m)) status = error("VbglR3WriteLog failed");
    }
    close(fd);
    return status;
}

int host_unreachable() {
    return error("Could not contact the host system.  Make sure that you are running this\n"
                 "application inside a VirtualBox guest system, and that you have sufficient\n"
                 "user rights.");
}

// A request file beside the backdoor, in the VM's folder, which the VM process
// looks for ten times a second.
int poweroff() {
    const char* path = getenv("VBOXSIM_VMMDEV");
    std::string fifo = path ? path : "";
    size_t slash = fifo.rfind('/');
    if (fifo.empty() || slash == std::string::npos) return host_unreachable();
    std::string request = fifo.substr(0, slash) + "/vboxsim-poweroff.request";
    int fd = open(request.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return host_unreachable();
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool logo = true;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        if (args[i] == "--nologo" || args[i] == "-nologo") logo = false;
        else if (args[i] == "-V" || args[i] == "--version") {
            const char* v = getenv("VBOXSIM_ADDITIONS_VERSION");
            printf("%s\n", v && *v ? v : "7.0.14r161095");
            return 0;
        } else break;
    }
    if (logo) print_logo();
    if (i >= args.size() || args[i] == "help" || args[i] == "--help") {
        usage();
        return 0;
    }
    std::string command = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    if (command == "writelog") return writelog(rest);
    if (command == "poweroff" && rest.empty()) return poweroff();
    usage();
    return error(("Unknown command '" + command + "'").c_str());
}
