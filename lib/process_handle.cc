// SPDX-License-Identifier: Apache-2.0
// The process handle: a pidfd where the kernel has one, else the id and start time.
#include "lib/process_handle.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "lib/util.h"

namespace {

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));   // close-on-exec
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int pidfd_signal(int pidfd, int signal_number) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
#else
    (void)pidfd;
    (void)signal_number;
    errno = ENOSYS;
    return -1;
#endif
}

// The process's state letter and start time (fields 3 and 22 of /proc/<pid>/stat);
// false when they cannot be read.
bool read_process_start(int pid, char& state, unsigned long long& start_ticks) {
    // /proc's files say they are empty: read to the end instead of by size.
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    UNIQUE_FD owner(fd);
    std::string stat;
    char buf[512];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        stat.append(buf, static_cast<size_t>(n));
    }
    // The command name, in parentheses, may hold blanks and parentheses itself.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char* p = stat.c_str() + close + 2;
    state = *p;
    // Fields 4 to 21 come between the state and the start time.
    for (int field = 3; field < 22; field++) {
        p = strchr(p, ' ');
        if (!p) return false;
        p++;
    }
    char* end;
    start_ticks = strtoull(p, &end, 10);
    return end != p;
}

}  // namespace

long long process_start_ticks(int pid) {
    char state = 0;
    unsigned long long start = 0;
    if (!read_process_start(pid, state, start)) return 0;
    return static_cast<long long>(start);
}

bool PROCESS_HANDLE::open(int pid, bool with_pidfd) {
    close();
    if (pid <= 0) return false;
    if (with_pidfd) {
        int fd = open_pidfd(pid);
        if (fd >= 0) {
            pid_ = pid;
            pidfd_.reset(fd);
            return true;
        }
        if (errno == ESRCH) return false;
        // No pidfd on this kernel (or no descriptor left): the id and start time.
    }
    if (!process_exists(pid)) return false;
    char state = 0;
    unsigned long long start = 0;
    // Without /proc the id alone is held, as well as it can be.
    if (read_process_start(pid, state, start) && state == 'Z') return false;
    pid_ = pid;
    start_ticks_ = start;
    return true;
}

void PROCESS_HANDLE::close() {
    pid_ = 0;
    pidfd_.reset();
    start_ticks_ = 0;
}

bool PROCESS_HANDLE::has_ended() const {
    if (pid_ <= 0) return true;
    if (pidfd_.valid()) {
        struct pollfd p = {pidfd_.get(), POLLIN, 0};
        int n;
        do {
            n = ::poll(&p, 1, 0);
        } while (n < 0 && errno == EINTR);
        return n != 0;   // readable once it has ended; an error counts as ended
    }
    if (!process_exists(pid_)) return true;
    char state = 0;
    unsigned long long start = 0;
    if (!read_process_start(pid_, state, start)) return false;
    // A zombie has ended; another start time is another process with this id.
    return state == 'Z' || (start_ticks_ != 0 && start != start_ticks_);
}

int PROCESS_HANDLE::send_signal(int signal_number) {
    // A signal to a process that has ended but not been reaped "succeeds" and does
    // nothing; it is not sent, so that the caller learns that nothing was reached.
    if (has_ended()) return ERR_KILL;
    if (pidfd_.valid()) {
        // Sent to the process the descriptor was opened on, never to a later one.
        return pidfd_signal(pidfd_.get(), signal_number) == 0 ? 0 : ERR_KILL;
    }
    return kill(pid_, signal_number) == 0 ? 0 : ERR_KILL;
}

bool PROCESS_HANDLE::set_priority(int nice_value) {
    // No call sets the priority through a pidfd: the look just before leaves a
    // window of a few microseconds in which the process would have to end, be
    // reaped and its id be taken again.
    if (has_ended()) return false;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), nice_value) == 0;
}
