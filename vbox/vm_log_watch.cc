// SPDX-License-Identifier: Apache-2.0
// Following the VM log by stat, reading only what was appended; see vm_log_watch.h.
#include "vbox/vm_log_watch.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/unique_fd.h"

namespace {

// VirtualBox's own texts that come with a change of the VM's state or an error
// (vm-log facts, sections 5 and 6): the VMM's and the Console's state lines, the
// guru meditation's block, VMSetError's pair, COM errors, the runtime errors that
// pause the VM (HostMemoryLow and the like), a failed power-up, and PGM's lines
// when the host's memory runs out.
const char* const STATE_MARKS[] = {
    "Changing the VM state from", "Console: Machine state changed to", "Guru Meditation",
    "VMSetError:",                "ERROR [COM]",                       "runtime error",
    "Power up failed",            "handy pages",
};

// The most read at one look. A VM that logs more than this within a pass is doing
// something that a full query should look at anyway.
const off_t MOST_READ_AT_ONCE = 256 * 1024;
// The longest beginning of an unfinished line kept for the next look; a state
// line's marks stand near its start.
const size_t LONGEST_PARTIAL_LINE = 8192;

const char CONSOLE_STATE_MARK[] = "Console: Machine state changed to '";

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Up to `want` bytes of `fd` from `offset` into `text`; false on a read error.
bool read_at(int fd, off_t offset, off_t want, std::string& text) {
    char buf[65536];
    while (want > 0) {
        size_t chunk = want < static_cast<off_t>(sizeof(buf)) ? static_cast<size_t>(want) : sizeof(buf);
        ssize_t n = pread(fd, buf, chunk, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;   // cut since the stat: what is there is read
        text.append(buf, static_cast<size_t>(n));
        offset += n;
        want -= n;
    }
    return true;
}

}  // namespace

bool is_vm_state_line(const std::string& line) {
    if (line.find("Guest Log:") != std::string::npos) return false;
    for (const char* mark : STATE_MARKS) {
        if (line.find(mark) != std::string::npos) return true;
    }
    return false;
}

std::string console_state_of_line(const std::string& line) {
    if (line.find("Guest Log:") != std::string::npos) return "";
    const size_t at = line.find(CONSOLE_STATE_MARK);
    if (at == std::string::npos) return "";
    const size_t from = at + sizeof(CONSOLE_STATE_MARK) - 1;
    const size_t to = line.find('\'', from);
    if (to == std::string::npos || to == from) return "";
    std::string state = line.substr(from, to - from);
    for (char& c : state) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (state == "poweredoff") return "poweroff";
    return state;
}

void VM_LOG_WATCH::forget() {
    known_ = false;
    read_to_ = 0;
    partial_.clear();
    console_state_.clear();
}

VM_LOG_NEWS VM_LOG_WATCH::look(const std::string& path) {
    VM_LOG_NEWS news;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // The log went away: the VM was removed, or its folder is elsewhere now.
        if (known_) news.changed = news.tells_of_state = true;
        forget();
        return news;
    }
    const bool same_file = known_ && st.st_dev == dev_ && st.st_ino == ino_ && st.st_size >= read_to_;
    if (!same_file) {
        // A new run's log (VirtualBox renamed the old one), or the first look.
        if (known_) news.tells_of_state = true;
        news.changed = true;
        read_to_ = 0;
        partial_.clear();
        console_state_.clear();
    } else if (st.st_size == size_ && same_time(st.st_mtim, mtime_)) {
        return news;
    }
    news.changed = true;
    known_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    size_ = st.st_size;
    mtime_ = st.st_mtim;
    if (st.st_size > read_to_ && read_appended_(path, st.st_size)) news.tells_of_state = true;
    return news;
}

bool VM_LOG_WATCH::read_appended_(const std::string& path, off_t size) {
    bool found = false;
    if (size - read_to_ > MOST_READ_AT_ONCE) {
        // Too much to search: only its end, and a full query tells the rest.
        read_to_ = size - MOST_READ_AT_ONCE;
        partial_.clear();
        console_state_.clear();   // unless the part read names one
        found = true;
    }
    int raw;
    do {
        raw = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return true;   // there a moment ago: a full query tells what happened
    UNIQUE_FD fd(raw);
    std::string text;
    text.swap(partial_);
    const size_t kept = text.size();
    if (!read_at(fd.get(), read_to_, size - read_to_, text)) return true;
    read_to_ += static_cast<off_t>(text.size() - kept);

    size_t start = 0;
    for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
        const std::string line = text.substr(start, lf - start);
        if (is_vm_state_line(line)) {
            found = true;
            std::string state = console_state_of_line(line);
            if (!state.empty()) console_state_.swap(state);
        }
        start = lf + 1;
    }
    partial_ = text.substr(start, LONGEST_PARTIAL_LINE);
    return found;
}
