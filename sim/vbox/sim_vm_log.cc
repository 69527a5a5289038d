// SPDX-License-Identifier: Apache-2.0
// Writing VBox.log.
#include "sim/vbox/sim_vm_log.h"

#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "sim/vbox/sim_text.h"
#include "sim/vbox/sim_version.h"

namespace vboxsim {

namespace {

// Writes VBox.log with a time prefix on each line and feeds the guest's own messages into it.
// Opening a log first shifts the older ones along, then starts a new file; the state-change
// messages go through line(), which does the stamping. Guest bytes take a longer path:
// VMMDEV::write gathers them into lines across calls, and emit() passes each on until the message
// limit mutes them. Prefixes count from the start time given to the constructor, which must come
// from this same monotonic clock.
double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// VBox.log.2 -> .3, .1 -> .2, VBox.log -> .1; a missing link deletes the name
// that it would have moved to, as VirtualBox's rotation does.
void rotate(const std::string& folder) {
    const int history = 3;
    std::string base = folder + "/VBox.log";
    // The oldest goes first, so each target name has been vacated before the next file moves
    // there; counting upwards would overwrite logs not yet moved.
    for (int i = history - 1; i >= 0; --i) {
        std::string from = i == 0 ? base : base + "." + std::to_string(i);
        std::string to = base + "." + std::to_string(i + 1);
        if (file_exists(from)) rename(from.c_str(), to.c_str());
        else unlink(to.c_str());
    }
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

VM_LOG::VM_LOG(const std::string& folder, double start) : fd_(-1), start_(start) {
    make_dirs(folder);
    rotate(folder);
    fd_ = open((folder + "/VBox.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0644);
    opened_ = iso_time(now_seconds());
}

VM_LOG::~VM_LOG() {
    if (fd_ >= 0) close(fd_);
}

double VM_LOG::program_time() const { return monotonic() - start_; }

void VM_LOG::line(const std::string& text) {
    // When the file could not be opened, messages are dropped silently and the caller goes on.
    if (fd_ < 0) return;
    // Every physical line gets the prefix, also those inside one message.
    std::string stamp = log_stamp(program_time()) + " ";
    std::string out;
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        out += stamp + text.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
        // A newline at the very end closes the last line and opens no empty one: "a\n" gives one
        // line, "a\nb" two. An empty text still gives a line holding just the prefix.
        if (nl == std::string::npos || nl + 1 == text.size()) break;
        start = nl + 1;
    }
    // The message is built whole, under a single stamp, and then handed over at once.
    write_all(fd_, out);
}

void VM_LOG::lines(const std::vector<std::string>& texts) {
    for (const auto& t : texts) line(t);
}

void VM_LOG::vmm_state(const char* from, const char* to) {
    line(std::string("Changing the VM state from '") + from + "' to '" + to + "'");
}

void VM_LOG::console_state(const char* state) { line(std::string("Console: Machine state changed to '") + state + "'"); }

void VMMDEV::write(const char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char c = bytes[i];
        if (c == '\n' || c == '\r') {
            // Blank lines are skipped, so "\r\n" ends a line only once. Text without a line end
            // stays in the buffer for the next call.
            if (!buffer_.empty()) emit();
            buffer_.clear();
            continue;
        }
        // Checked before adding a character, so a line of exactly PIECE characters is logged once,
        // with no empty remainder.
        if (buffer_.size() >= PIECE) {
            emit();
            buffer_.clear();
        }
        buffer_ += c;
    }
}

void VMMDEV::emit() {
    // The last permitted message brings lines_ to MAX_LINES and is followed by the muting notice,
    // which raises the count once more. From then on this test drops messages, and the notice
    // appears only once.
    if (lines_ > MAX_LINES) return;
    ++lines_;
    log_.line("VMMDev: Guest Log: " + buffer_);
    if (lines_ == MAX_LINES) {
        // The group's index in the logger's group table: #82 in 5.0, #84 in 6.1, #90
        // in 7.0 (later versions not known: 7.0's kept).
        const char* index = version_at_least(7, 0, 0) ? "#90" : version_at_least(6, 1, 0) ? "#84" : "#82";
        log_.line(std::to_string(MAX_LINES) + " messages from group DEV_VMM_BACKDOOR (" + index + "), muting it.");
        ++lines_;
    }
}

}  // namespace vboxsim
