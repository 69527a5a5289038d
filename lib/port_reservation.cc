// SPDX-License-Identifier: Apache-2.0
// The host-wide file of reserved ports; see port_reservation.h.
#include "lib/port_reservation.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/network.h"
#include "lib/process_handle.h"
#include "lib/util.h"

const char PORT_RESERVATION_FILENAME[] = "velmara-ports.txt";
const char PORT_RESERVATION_LOCK_FILENAME[] = "velmara-ports.lock";

namespace {

const char FILE_HEADER[] = "# velmara's reserved host ports: port pid start-time time kind slot\n";
// Ports tried by choose before it gives up on finding one that nobody reserved.
const int CHOOSE_TRIES = 64;
// Pause between two tries of a lock that another process holds.
const double LOCK_RETRY_SECONDS = 0.005;

// One line of the file; false for a line that is not a reservation (the header,
// or what a damaged file holds), which is then dropped.
bool parse_line(const std::string& line, PORT_RESERVATION& r) {
    std::istringstream in(line);
    if (!(in >> r.port >> r.pid >> r.pid_start >> r.time >> r.kind)) return false;
    in >> std::ws;
    std::getline(in, r.slot);
    return r.port > 0 && r.port <= 65535 && r.pid > 0 && !r.slot.empty() && r.kind[0] != '#';
}

// The line parse_line reads back as `r`, whatever the lengths of its words: the
// numbers are formatted alone, and the kind and the slot are appended whole.
std::string format_line(const PORT_RESERVATION& r) {
    char numbers[96];
    snprintf(numbers, sizeof(numbers), "%d %d %lld %lld ", r.port, r.pid, r.pid_start, r.time);
    return numbers + r.kind + " " + r.slot + "\n";
}

// A slot that a line can hold as it is: parse_line ends it at a line feed.
bool is_recordable_slot(const std::string& slot) {
    return !slot.empty() && slot.find('\n') == std::string::npos &&
           !isspace(static_cast<unsigned char>(slot[0]));
}

bool directory_exists(const std::string& path) {
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0) return S_ISDIR(sb.st_mode);
    // Only a folder known to be gone counts: a permission problem is no proof.
    return errno != ENOENT && errno != ENOTDIR;
}

// The owner still runs (the same process, not one that took over its id) and
// its slot is still there.
bool is_live(const PORT_RESERVATION& r) {
    if (!process_exists(r.pid)) return false;
    long long start = process_start_ticks(r.pid);
    // Without /proc the start time cannot be compared: the owner is taken to live.
    if (start != 0 && r.pid_start != 0 && start != r.pid_start) return false;
    return directory_exists(r.slot);
}

// A one-word kind: any white space (as the reading side's >> splits on it) would
// break the line's format, and a leading '#' would make it read as a comment.
std::string one_word(const std::string& kind) {
    std::string out;
    for (char c : kind) out += isspace(static_cast<unsigned char>(c)) || c == '\0' ? '_' : c;
    if (!out.empty() && out[0] == '#') out[0] = '_';
    return out.empty() ? "port" : out;
}

}  // namespace

// The exclusive lock of the lock file for as long as the object lives, tried
// until the timeout so that a stuck holder cannot hang the caller.
class PORT_RESERVATIONS::LOCKED_FILE {
  public:
    LOCKED_FILE(const std::string& folder, double timeout_seconds, std::string& error) {
        if (folder.empty()) {
            error = "no folder for them";
            return;
        }
        std::string path = folder + "/" + PORT_RESERVATION_LOCK_FILENAME;
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            error = "cannot open " + path + ": " + strerror(errno);
            return;
        }
        struct flock fl;
        memset(&fl, 0, sizeof(fl));
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        double deadline = dtime() + timeout_seconds;
        while (fcntl(fd_, F_SETLK, &fl) != 0) {
            if ((errno != EACCES && errno != EAGAIN && errno != EINTR) || dtime() > deadline) {
                error = errno == EACCES || errno == EAGAIN
                            ? "another process held " + path + " for longer than the time allowed"
                            : "cannot lock " + path + ": " + strerror(errno);
                close(fd_);
                fd_ = -1;
                return;
            }
            gavra_sleep(LOCK_RETRY_SECONDS);
        }
    }
    ~LOCKED_FILE() {
        // Closing the descriptor releases the lock.
        if (fd_ >= 0) close(fd_);
    }
    LOCKED_FILE(const LOCKED_FILE&) = delete;
    LOCKED_FILE& operator=(const LOCKED_FILE&) = delete;
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

PORT_RESERVATIONS::PORT_RESERVATIONS(const std::string& folder, const std::string& slot)
    : folder_(folder), slot_(slot), pid_(0), pid_start_(0) {}

PORT_RESERVATION PORT_RESERVATIONS::mine_(int port, const std::string& kind) const {
    PORT_RESERVATION r;
    r.port = port;
    r.pid = static_cast<int>(getpid());
    r.pid_start = r.pid == pid_ ? pid_start_ : process_start_ticks(r.pid);
    r.time = static_cast<long long>(time(nullptr));
    r.kind = one_word(kind);
    r.slot = slot_;
    return r;
}

bool PORT_RESERVATIONS::load_(std::vector<PORT_RESERVATION>& live) {
    live.clear();
    std::string text;
    std::string path = folder_ + "/" + PORT_RESERVATION_FILENAME;
    int retval = read_file_string(path.c_str(), text);
    if (retval == ERR_NOT_FOUND) return true;   // no file yet: nothing reserved
    if (retval) {
        last_error_ = "cannot read " + path;
        return false;
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        PORT_RESERVATION r;
        if (parse_line(line, r) && is_live(r)) live.push_back(r);
    }
    return true;
}

bool PORT_RESERVATIONS::save_(const std::vector<PORT_RESERVATION>& live) {
    for (const PORT_RESERVATION& r : live) {
        if (!is_recordable_slot(r.slot)) {
            last_error_ = "the slot's path cannot be written as one line of " + std::string(PORT_RESERVATION_FILENAME);
            return false;
        }
    }
    std::string text = FILE_HEADER;
    for (const PORT_RESERVATION& r : live) text += format_line(r);
    std::string path = folder_ + "/" + PORT_RESERVATION_FILENAME;
    if (replace_file_atomically(path.c_str(), text) != 0) {
        last_error_ = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

PORT_OUTCOME PORT_RESERVATIONS::choose(bool is_remote, const std::string& kind, int& port) {
    port = 0;
    pid_ = static_cast<int>(getpid());
    pid_start_ = process_start_ticks(pid_);
    LOCKED_FILE lock(folder_, lock_timeout_seconds, last_error_);
    std::vector<PORT_RESERVATION> live;
    bool usable = lock.ok() && load_(live);
    for (int i = 0; i < CHOOSE_TRIES; ++i) {
        int candidate = 0;
        if (gavra_get_port(is_remote, candidate) != 0) return PORT_OUTCOME::NO_PORT;
        bool reserved = false;
        for (const PORT_RESERVATION& r : live) reserved = reserved || r.port == candidate;
        if (reserved) continue;
        port = candidate;
        if (!usable) return PORT_OUTCOME::UNRECORDED;
        live.push_back(mine_(port, kind));
        return save_(live) ? PORT_OUTCOME::RESERVED : PORT_OUTCOME::UNRECORDED;
    }
    // Every port the system offered was reserved: the host's range is nearly full.
    return PORT_OUTCOME::NO_PORT;
}

PORT_OUTCOME PORT_RESERVATIONS::reserve(int port, const std::string& kind, PORT_RESERVATION* holder) {
    pid_ = static_cast<int>(getpid());
    pid_start_ = process_start_ticks(pid_);
    LOCKED_FILE lock(folder_, lock_timeout_seconds, last_error_);
    std::vector<PORT_RESERVATION> live;
    if (!lock.ok() || !load_(live)) return PORT_OUTCOME::UNRECORDED;
    for (PORT_RESERVATION& r : live) {
        if (r.port != port) continue;
        if (r.pid != pid_) {
            if (holder) *holder = r;
            return PORT_OUTCOME::TAKEN;
        }
        // Already ours: only what it is for may change.
        r.kind = one_word(kind);
        return save_(live) ? PORT_OUTCOME::RESERVED : PORT_OUTCOME::UNRECORDED;
    }
    live.push_back(mine_(port, kind));
    return save_(live) ? PORT_OUTCOME::RESERVED : PORT_OUTCOME::UNRECORDED;
}

bool PORT_RESERVATIONS::release(int port) {
    LOCKED_FILE lock(folder_, lock_timeout_seconds, last_error_);
    std::vector<PORT_RESERVATION> live;
    if (!lock.ok() || !load_(live)) return false;
    int me = static_cast<int>(getpid());
    std::vector<PORT_RESERVATION> kept;
    for (const PORT_RESERVATION& r : live) {
        if (r.pid == me && (port == 0 || r.port == port)) continue;
        kept.push_back(r);
    }
    return save_(kept);
}

bool PORT_RESERVATIONS::list(std::vector<PORT_RESERVATION>& live) {
    LOCKED_FILE lock(folder_, lock_timeout_seconds, last_error_);
    return lock.ok() && load_(live);
}
