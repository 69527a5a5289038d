// SPDX-License-Identifier: Apache-2.0
// The one reader of the current run's VM log; see vm_log.h.
#include "vbox/vm_log.h"

#include <ctype.h>
#include <sys/stat.h>

#include "vbox/vm_log_patterns.h"

const char VM_LOG::FILE_NAME[] = "VBox.log";

namespace {

// The longest beginning of an unfinished line kept for the next look; the marks
// that matter stand near a line's start.
const size_t LONGEST_PARTIAL_LINE = 8192;

const char CONSOLE_STATE_MARK[] = "Console: Machine state changed to '";


}  // namespace

void trim_partial_first_line(std::string& text, size_t max_bytes) {
    if (max_bytes < 115 || text.size() < max_bytes - 115) return;
    size_t lf = text.find('\n');
    if (lf == std::string::npos) {
        text.clear();
    } else {
        text.erase(0, lf + 1);
    }
}

bool is_vm_state_line(const std::string& line) { return line_shows(line, VM_LOG_SIGN::STATE_NEWS); }

std::string console_state_of_line(const std::string& line) {
    if (is_guest_log_line(line)) return "";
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

void VM_LOG::skip_present(const std::string& source) {
    struct stat st;
    skip_set_ = stat(source.c_str(), &st) == 0;
    if (!skip_set_) return;
    skip_dev_ = st.st_dev;
    skip_ino_ = st.st_ino;
    skip_to_ = st.st_size;
}

void VM_LOG::begin_file_() {
    head_.clear();
    rest_.clear();
    size_seen_ = 0;
    partial_.clear();
    console_state_.clear();
    failure_lines_.clear();
    bind_lines_.clear();
    hand_from_ = 0;
}

VM_LOG_NEWS VM_LOG::look(const std::string& source, const std::string& copy) {
    VM_LOG_NEWS news;
    new_lines_.clear();
    flooded_ = false;
    bool began = false;
    const LOG_COPY::LOOK what = copy_.look(source, copy, [&](const char* data, size_t length, off_t offset) {
        if (!began && offset == 0) {
            began = true;
            begin_file_();
            // The file being read from its start tells whether it is the earlier
            // run's that skip_present named.
            if (skip_set_ && copy_.file_dev() == skip_dev_ && copy_.file_ino() == skip_ino_) {
                hand_from_ = skip_to_;
            }
        }
        take_bytes_(data, length, offset);
    });
    switch (what) {
        case LOG_COPY::LOOK::ABSENT:
        case LOG_COPY::LOOK::UNCHANGED:
            return news;
        case LOG_COPY::LOOK::GONE:
            present_ = false;
            begin_file_();
            news.changed = news.tells_of_state = true;
            return news;
        case LOG_COPY::LOOK::NEW_FILE:
            // A new run's log (VirtualBox renamed the old one), or the first look.
            if (present_) news.tells_of_state = true;
            if (!began) begin_file_();   // an empty file
            break;
        case LOG_COPY::LOOK::APPENDED:
            break;
    }
    present_ = true;
    news.changed = true;
    if (flooded_) {
        // Too much to search: only its end, and a full query tells the rest.
        news.tells_of_state = true;
        console_state_.clear();   // unless the part read names one
    }
    size_t start = 0;
    for (size_t lf = new_lines_.find('\n'); lf != std::string::npos; lf = new_lines_.find('\n', start)) {
        const std::string line = new_lines_.substr(start, lf - start);
        if (is_vm_state_line(line)) news.tells_of_state = true;
        take_line_(line);
        start = lf + 1;
    }
    return news;
}

void VM_LOG::take_bytes_(const char* data, size_t length, off_t offset) {
    // The checks' text: the first CHECK_BYTES, and the last of what follows.
    size_t used = 0;
    if (head_.size() < CHECK_BYTES) {
        used = std::min(length, CHECK_BYTES - head_.size());
        head_.append(data, used);
    }
    rest_.append(data + used, length - used);
    if (rest_.size() > 2 * CHECK_BYTES) rest_.erase(0, rest_.size() - CHECK_BYTES);
    size_seen_ = offset + static_cast<off_t>(length);

    // The lines, from hand_from_ on.
    if (size_seen_ <= hand_from_) return;
    const size_t skip = offset < hand_from_ ? static_cast<size_t>(hand_from_ - offset) : 0;
    std::string text;
    text.swap(partial_);
    text.append(data + skip, length - skip);
    const size_t lf = text.rfind('\n');
    if (lf == std::string::npos) {
        partial_ = text.substr(0, LONGEST_PARTIAL_LINE);
        return;
    }
    partial_ = text.substr(lf + 1, LONGEST_PARTIAL_LINE);
    new_lines_.append(text, 0, lf + 1);
    if (new_lines_.size() > MOST_HANDED_AT_ONCE) {
        // Only the end is handed on: from the first whole line in it.
        size_t cut = new_lines_.find('\n', new_lines_.size() - MOST_HANDED_AT_ONCE);
        new_lines_.erase(0, cut == std::string::npos ? new_lines_.size() : cut + 1);
        flooded_ = true;
    }
}

void VM_LOG::take_line_(const std::string& line) {
    std::string state = console_state_of_line(line);
    if (!state.empty()) console_state_.swap(state);
    if (is_guest_log_line(line)) return;
    if (failure_lines_.size() < MOST_FAILURE_LINES && is_failure_line(line)) failure_lines_.push_back(line);
    if (bind_lines_.size() < MOST_BIND_LINES && is_bind_failure_line(line)) bind_lines_.push_back(line);
}

std::string VM_LOG::checks_text() const {
    if (size_seen_ <= static_cast<off_t>(2 * CHECK_BYTES)) return head_ + rest_;
    std::string head = head_;
    const size_t lf = head.rfind('\n');
    head.erase(lf == std::string::npos ? 0 : lf + 1);
    std::string tail = rest_.size() > CHECK_BYTES ? rest_.substr(rest_.size() - CHECK_BYTES) : rest_;
    trim_partial_first_line(tail, CHECK_BYTES);
    return head + tail;
}
