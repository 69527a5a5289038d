// SPDX-License-Identifier: Apache-2.0
// posix_spawn with the file actions and attributes that SPAWN_OPTIONS asks for,
// and the handle's reaping and killing; see child_process.h.
#include "lib/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

// The C library's file actions beyond POSIX: closing every descriptor from a
// number on (glibc 2.34) and changing directory (glibc 2.29).
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 34)
#define CLOSEFROM_IN_FILE_ACTIONS 1
#endif
#if __GLIBC_PREREQ(2, 29)
#define CHDIR_IN_FILE_ACTIONS 1
#endif
#endif
#ifndef CLOSEFROM_IN_FILE_ACTIONS
#define CLOSEFROM_IN_FILE_ACTIONS 0
#endif
#ifndef CHDIR_IN_FILE_ACTIONS
#define CHDIR_IN_FILE_ACTIONS 0
#endif

namespace {

double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_briefly() {
    struct timespec ts = {0, 10 * 1000000L};
    // A signal cuts it short; every caller loops against a deadline anyway.
    nanosleep(&ts, nullptr);
}

std::vector<char*> c_strings(std::vector<std::string>& words) {
    std::vector<char*> out;
    out.reserve(words.size() + 1);
    for (std::string& w : words) out.push_back(&w[0]);
    out.push_back(nullptr);
    return out;
}

// Our environment with `extra` NAME=VALUE entries replacing or adding, in order.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.push_back(*e);
    for (const std::string& entry : extra) {
        std::string prefix = entry.substr(0, entry.find('=')) + "=";
        bool replaced = false;
        for (std::string& have : out) {
            if (have.compare(0, prefix.size(), prefix) == 0) {
                have = entry;
                replaced = true;
            }
        }
        if (!replaced) out.push_back(entry);
    }
    return out;
}

// With a working directory of its own the child would look a relative program
// path up from there.
std::string program_path(const std::string& program, const SPAWN_OPTIONS& options) {
    if (options.directory.empty() || program.empty() || program[0] == '/' ||
        program.find('/') == std::string::npos) {
        return program;
    }
    char cwd[4096];
    return getcwd(cwd, sizeof(cwd)) ? std::string(cwd) + "/" + program : program;
}

// The file actions of one stream. 0 or an errno value.
int add_stream(posix_spawn_file_actions_t& fa, int fd, const CHILD_STREAM& s, int pipe_write) {
    const int write_flags = O_WRONLY | O_CREAT;
    switch (s.kind) {
        case CHILD_STREAM::NULL_DEVICE:
            return posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        case CHILD_STREAM::INHERIT:
            return 0;
        case CHILD_STREAM::PIPE:
            return fd == 1 ? posix_spawn_file_actions_adddup2(&fa, pipe_write, 1) : EINVAL;
        case CHILD_STREAM::FILE_NEW:
            return posix_spawn_file_actions_addopen(&fa, fd, s.path.c_str(),
                                                    fd == 0 ? O_RDONLY : write_flags | O_TRUNC, 0644);
        case CHILD_STREAM::FILE_APPEND:
            return fd == 0 ? EINVAL
                           : posix_spawn_file_actions_addopen(&fa, fd, s.path.c_str(),
                                                              write_flags | O_APPEND, 0644);
        case CHILD_STREAM::AS_STDOUT:
            return fd == 2 ? posix_spawn_file_actions_adddup2(&fa, 1, 2) : EINVAL;
    }
    return EINVAL;
}

// Standard streams, working directory, and no other descriptor of ours.
int add_file_actions(posix_spawn_file_actions_t& fa, const SPAWN_OPTIONS& options,
                     int pipe_write) {
    int err = add_stream(fa, 0, options.in, pipe_write);
    if (!err) err = add_stream(fa, 1, options.out, pipe_write);
    if (!err) err = add_stream(fa, 2, options.err, pipe_write);
#if CLOSEFROM_IN_FILE_ACTIONS
    // Descriptors opened without close-on-exec, by us or a library, end here too.
    if (!err) err = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
    if (!err && !options.directory.empty()) {
#if CHDIR_IN_FILE_ACTIONS
        err = posix_spawn_file_actions_addchdir_np(&fa, options.directory.c_str());
#else
        err = ENOSYS;
#endif
    }
    return err;
}

// An empty signal mask, every signal at its default action, perhaps a new group.
void set_attributes(posix_spawnattr_t& attr, const SPAWN_OPTIONS& options) {
    sigset_t empty_set, all_signals;
    sigemptyset(&empty_set);
    sigfillset(&all_signals);
    posix_spawnattr_setsigmask(&attr, &empty_set);
    posix_spawnattr_setsigdefault(&attr, &all_signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_process_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
}

}  // namespace

CHILD_PROCESS::CHILD_PROCESS(CHILD_PROCESS&& o) noexcept
    : pid_(o.pid_), group_(o.group_), out_(std::move(o.out_)) {
    o.pid_ = -1;
    o.group_ = -1;
}

CHILD_PROCESS& CHILD_PROCESS::operator=(CHILD_PROCESS&& o) noexcept {
    if (this != &o) {
        kill_and_reap();
        pid_ = o.pid_;
        group_ = o.group_;
        out_ = std::move(o.out_);
        o.pid_ = -1;
        o.group_ = -1;
    }
    return *this;
}

CHILD_PROCESS::~CHILD_PROCESS() { kill_and_reap(); }

int CHILD_PROCESS::spawn(const std::vector<std::string>& argv, const SPAWN_OPTIONS& options) {
    if (running()) return EBUSY;
    if (argv.empty()) return EINVAL;
    std::vector<std::string> args = argv;
    args[0] = program_path(args[0], options);
    std::vector<std::string> envs;
    if (!options.env.empty()) envs = merged_environment(options.env);

    int fds[2] = {-1, -1};
    if (options.out.kind == CHILD_STREAM::PIPE && pipe2(fds, O_CLOEXEC) != 0) return errno;
    UNIQUE_FD read_end(fds[0]);
    UNIQUE_FD write_end(fds[1]);   // ours is closed, or the pipe would never end

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    int err = add_file_actions(fa, options, write_end.get());
    set_attributes(attr, options);
    pid_t pid = -1;
    if (!err) {
        std::vector<char*> c_args = c_strings(args);
        std::vector<char*> c_envs = c_strings(envs);
        char** child_env = options.env.empty() ? environ : c_envs.data();
        err = options.search_path
                  ? posix_spawnp(&pid, c_args[0], &fa, &attr, c_args.data(), child_env)
                  : posix_spawn(&pid, c_args[0], &fa, &attr, c_args.data(), child_env);
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (err) return err;
    pid_ = pid;
    group_ = options.own_process_group ? pid : -1;
    out_ = std::move(read_end);
    return 0;
}

bool CHILD_PROCESS::try_reap(int* status) {
    if (!running()) return false;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r < 0) st = 0;   // not our child any more: nothing left to wait for
    if (status) *status = st;
    pid_ = -1;
    return true;
}

bool CHILD_PROCESS::wait_for(double seconds, int* status) {
    const double deadline = monotonic_seconds() + seconds;
    for (;;) {
        if (try_reap(status)) return true;
        if (!running() || monotonic_seconds() >= deadline) return false;
        sleep_briefly();
    }
}

bool CHILD_PROCESS::signal(int signal_number) {
    if (!running()) return false;
    return kill(group_ > 0 ? -group_ : pid_, signal_number) == 0;
}

void CHILD_PROCESS::kill_and_reap() {
    if (!running()) return;
    if (group_ > 0) kill(-group_, SIGKILL);
    kill(pid_, SIGKILL);   // also when it has left the group it led
    // SIGKILL cannot be caught, but a process in an uninterruptible sleep takes
    // its time: past the bound it is given up rather than waited on for ever.
    if (!wait_for(REAP_WAIT_SECONDS)) pid_ = -1;
}

void CHILD_PROCESS::kill_group_leftovers() {
    if (group_ > 0 && !running()) kill(-group_, SIGKILL);
}

pid_t CHILD_PROCESS::release() {
    pid_t pid = pid_;
    pid_ = -1;
    group_ = -1;
    out_.reset();
    return pid;
}
