// SPDX-License-Identifier: Apache-2.0
// Starting a program from an argument vector (never through a shell), and the one
// handle that owns what was started: a handle that goes away kills its child (the
// child's whole process group when it leads one) and reaps it, so that no process
// outlives its owner and none stays a zombie. Every wait is bounded.
//
// The child gets its three standard streams and no other descriptor of ours (the
// pipe's read end is close-on-exec, and with glibc 2.34 or later every other
// descriptor is closed in the child too); its signal mask is empty and every
// signal has its default action, whatever the parent blocks or ignores (both
// would survive the exec otherwise).
// One handle is used by one thread at a time.
#ifndef VELMARA_LIB_CHILD_PROCESS_H_
#define VELMARA_LIB_CHILD_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/unique_fd.h"

// Where one of the child's standard streams comes from or goes to.
struct CHILD_STREAM {
    enum KIND {
        NULL_DEVICE,   // /dev/null
        INHERIT,       // the parent's own stream
        PIPE,          // standard output only: a pipe whose read end the handle keeps
        FILE_NEW,      // `path`, created or emptied (standard input: read)
        FILE_APPEND,   // `path`, created or appended to
        AS_STDOUT,     // standard error only: wherever standard output goes
    };
    CHILD_STREAM(KIND k = NULL_DEVICE, std::string p = "") : kind(k), path(std::move(p)) {}

    KIND kind;
    std::string path;
};

struct SPAWN_OPTIONS {
    CHILD_STREAM in;    // default /dev/null, for all three
    CHILD_STREAM out;
    CHILD_STREAM err;
    // A bare program name (no '/') is looked up on PATH; otherwise it is run as
    // given. A relative program path, like the paths of the streams, is taken
    // from our directory, not from the child's.
    bool search_path = false;
    // The child leads a new process group: a signal to the group reaches what it
    // starts, and a signal to our group does not reach it.
    bool own_process_group = false;
    std::string directory;          // the child's working directory; empty: ours
    std::vector<std::string> env;   // NAME=VALUE entries replacing or adding to ours
};

class CHILD_PROCESS {
  public:
    // How long kill_and_reap waits for a killed child before it gives up on it.
    static constexpr double REAP_WAIT_SECONDS = 5;

    CHILD_PROCESS() = default;
    CHILD_PROCESS(CHILD_PROCESS&& o) noexcept;
    CHILD_PROCESS& operator=(CHILD_PROCESS&& o) noexcept;
    CHILD_PROCESS(const CHILD_PROCESS&) = delete;
    CHILD_PROCESS& operator=(const CHILD_PROCESS&) = delete;
    // kill_and_reap().
    ~CHILD_PROCESS();

    // Starts argv[0] with `argv` as its arguments. 0, or an errno value with
    // nothing started (EBUSY while this handle still owns a child).
    int spawn(const std::vector<std::string>& argv, const SPAWN_OPTIONS& options);

    // True from a successful spawn until the child is reaped or released.
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The read end of the standard-output pipe (CHILD_STREAM::PIPE), or -1. It is
    // close-on-exec and closed with the handle.
    int out_fd() const { return out_.get(); }

    // Non-blocking: true once the child has ended and was reaped, with its wait
    // status in *status (0 when someone else reaped it).
    bool try_reap(int* status = nullptr);
    // Waits up to `seconds` for the child to end; true when it ended and was reaped.
    bool wait_for(double seconds, int* status = nullptr);
    // Sends `signal_number` to the child's group when it leads one, else to the
    // child. False when there is no child or the signal could not be sent.
    bool signal(int signal_number);
    // SIGKILL to the child's group (or the child), then a reap bounded by
    // REAP_WAIT_SECONDS. Nothing when no child is running.
    void kill_and_reap();
    // SIGKILL to what is left of the group that the child led, after the child
    // itself has ended (a group without members is left alone by the system).
    void kill_group_leftovers();
    // Lets the child run on unowned: the handle neither kills nor reaps it any more.
    // Returns its process id (or -1).
    pid_t release();

  private:
    pid_t pid_ = -1;
    pid_t group_ = -1;   // the group the child leads, also after it was reaped
    UNIQUE_FD out_;
};

#endif  // VELMARA_LIB_CHILD_PROCESS_H_
