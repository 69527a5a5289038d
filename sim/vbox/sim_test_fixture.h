// SPDX-License-Identifier: Apache-2.0
// Test fixture of the simulator's own tests: runs VBoxManage from the build tree
// with an argument vector, and ends every VM process a test started.
#ifndef VELMARA_SIM_VBOX_SIM_TEST_FIXTURE_H_
#define VELMARA_SIM_VBOX_SIM_TEST_FIXTURE_H_

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/testsupport/slot_dir_test.h"

extern char** environ;

// A TCP port of this host's loopback that nothing holds at the moment of the call.
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = 0;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

struct VBM_RESULT {
    int status = -1;
    std::string output;   // standard output and standard error, merged
};

struct VBM_STREAMS {
    int status = -1;
    std::string out, err;
};

class VBoxSimTest : public SlotDirTest {
  protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        unsetenv("VBOXSIM_FAULTS");
        unsetenv("VBOXSIM_RECORD");
        // Even a test that dies before its tear-down leaves no VM behind for long.
        setenv("VBOXSIM_MAX_VM_SECONDS", "120", 1);
    }

    void TearDown() override {
        // Power off whatever still runs, then make sure no VM process is left.
        unsetenv("VBOXSIM_FAULTS");
        VBM_RESULT r = vbm({"list", "runningvms"});
        std::istringstream lines(r.output);
        std::string line;
        while (std::getline(lines, line)) {
            size_t b = line.find('{'), e = line.find('}');
            if (b != std::string::npos && e != std::string::npos) vbm({"controlvm", line.substr(b + 1, e - b - 1), "poweroff"});
        }
        for (int pid : vm_pids_) kill_vm_group(pid);
        unsetenv("VBOXSIM_RECORD");
        SlotDirTest::TearDown();
    }

    static std::string tool() { return std::string(VELMARA_SIM_BIN) + "/VBoxManage"; }

    // Runs "VBoxManage -q ARGS..." and collects its merged output.
    VBM_RESULT vbm(const std::vector<std::string>& args) {
        std::vector<std::string> full = {"VBoxManage", "-q"};
        full.insert(full.end(), args.begin(), args.end());
        return run_raw(full);
    }

    static VBM_RESULT run_raw(const std::vector<std::string>& full) {
        VBM_RESULT res;
        std::vector<char*> argv;
        std::vector<std::string> copy = full;
        for (auto& s : copy) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return res;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        pid_t pid = 0;
        // The stand-in, unless a path names another program (VBoxControl).
        std::string path = full[0].find('/') == std::string::npos ? tool() : full[0];
        int err = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (err != 0) {
            close(fds[0]);
            return res;
        }
        char buf[4096];
        while (true) {
            ssize_t n = read(fds[0], buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            res.output.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return res;
    }

    // Runs "VBoxManage -q ARGS..." with its two streams apart.
    static VBM_STREAMS vbm_streams(const std::vector<std::string>& args) {
        VBM_STREAMS res;
        std::vector<std::string> copy = {"VBoxManage", "-q"};
        copy.insert(copy.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : copy) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        // Into files: two pipes read one after the other could block each other.
        char out_name[] = "/tmp/vboxsim_out_XXXXXX", err_name[] = "/tmp/vboxsim_err_XXXXXX";
        int out_fd = mkstemp(out_name), err_fd = mkstemp(err_name);
        if (out_fd < 0 || err_fd < 0) return res;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
        posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
        pid_t pid = 0;
        std::string path = tool();
        int err = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (err == 0) {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        close(out_fd);
        close(err_fd);
        auto slurp = [](const char* name) {
            std::ifstream f(name, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            unlink(name);
            return text;
        };
        res.out = slurp(out_name);
        res.err = slurp(err_name);
        return res;
    }

    // The VMState value of showvminfo ("" when it cannot be read).
    std::string vm_state(const std::string& vm) {
        std::string out = vbm({"showvminfo", vm, "--machinereadable"}).output;
        size_t p = out.find("VMState=\"");
        if (p == std::string::npos) return "";
        p += 9;
        return out.substr(p, out.find('"', p) - p);
    }

    // Polls a condition for up to the given seconds; true once it holds.
    static bool wait_for(const std::function<bool()>& cond, double seconds = 10) {
        for (int i = 0; i < static_cast<int>(seconds * 50); ++i) {
            if (cond()) return true;
            struct timespec ts = {0, 20 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        return cond();
    }

    // Creates a machine the way the wrapper configures one, with the given disk.
    void create_vm(const std::string& vm, const std::string& disk, bool floppy = true) {
        ASSERT_EQ(0, vbm({"createvm", "--name", vm, "--basefolder", slot_dir_, "--ostype", "Linux26_64", "--register"}).status);
        ASSERT_EQ(0, vbm({"modifyvm", vm, "--memory", "256"}).status);
        ASSERT_EQ(0, vbm({"modifyvm", vm, "--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"}).status);
        ASSERT_EQ(0, vbm({"modifyvm", vm, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"}).status);
        ASSERT_EQ(0, vbm({"modifyvm", vm, "--cableconnected1", "on"}).status);
        ASSERT_EQ(0, vbm({"storagectl", vm, "--name", "Hard Disk Controller", "--add", "ide", "--controller", "PIIX4"}).status);
        ASSERT_EQ(0, vbm({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                          "--type", "hdd", "--setuuid", "", "--medium", slot_dir_ + "/" + disk}).status);
        if (floppy) {
            write_slot_file(vm + "_floppy.img", std::string(1474560, '\0'));
            ASSERT_EQ(0, vbm({"storagectl", vm, "--name", "Floppy Controller", "--add", "floppy"}).status);
            ASSERT_EQ(0, vbm({"storageattach", vm, "--storagectl", "Floppy Controller", "--port", "0", "--device", "0",
                              "--medium", slot_dir_ + "/" + vm + "_floppy.img"}).status);
        }
        ASSERT_EQ(0, vbm({"bandwidthctl", vm, "add", vm + "_net", "--type", "network", "--limit", "1024G"}).status);
        mkdir((slot_dir_ + "/shared").c_str(), 0755);
        ASSERT_EQ(0, vbm({"sharedfolder", "add", vm, "--name", "shared", "--hostpath", slot_dir_ + "/shared"}).status);
    }

    // Starts the machine and remembers its VM process for the tear-down.
    int start_vm(const std::string& vm) {
        VBM_RESULT r = vbm({"startvm", vm, "--type", "headless"});
        EXPECT_EQ(0, r.status) << r.output;
        int pid = vm_pid(vm);
        if (pid > 0) vm_pids_.push_back(pid);
        return pid;
    }

    // The process id that VBox.log names (0 when there is none).
    int vm_pid(const std::string& vm) {
        std::string log = read_slot_file(vm + "/Logs/VBox.log");
        size_t p = log.find("Process ID: ");
        return p == std::string::npos ? 0 : atoi(log.c_str() + p + 12);
    }

    static bool process_alive(int pid) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t paren = text.rfind(')');
        if (paren == std::string::npos || paren + 2 >= text.size()) return false;
        char st = text[paren + 2];
        return st != 'Z' && st != 'X';
    }

    // Whether any process of the group still lives (zombies waiting for their
    // reaper count as ended).
    static bool group_alive(int pgid) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            std::string name = e.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream f(e.path().string() + "/stat");
            std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            size_t paren = text.rfind(')');
            if (paren == std::string::npos) continue;
            std::istringstream rest(text.substr(paren + 2));
            std::string st, ppid, pgrp;
            rest >> st >> ppid >> pgrp;
            if (pgrp == std::to_string(pgid) && st != "Z" && st != "X") return true;
        }
        return false;
    }

    // Kills a VM process's group, but only while that pid is still a VM process.
    static void kill_vm_group(int pid) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
        std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (cmd.find("--vboxsim-vm") == std::string::npos) return;
        kill(-pid, SIGCONT);
        kill(-pid, SIGKILL);
    }

    // Writes a guest program as the disk image (a "#!" file).
    void write_guest(const std::string& name, const std::string& body) { write_slot_file(name, "#!/bin/sh\n" + body); }

    std::vector<int> vm_pids_;
};

#endif  // VELMARA_SIM_VBOX_SIM_TEST_FIXTURE_H_
