// SPDX-License-Identifier: Apache-2.0
// Writing and reading vbox_ending.txt; see ending_record.h.
#include "wrapper/ending_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/filesys.h"
#include "lib/str_util.h"
#include "lib/unique_fd.h"
#include "lib/vboxlog.h"

const char ENDING_RECORD_FILENAME[] = "vbox_ending.txt";

namespace {

// The first line names the format, so that a torn or foreign file is not taken
// for a record; the message, when there is one, is the rest of the file.
const char HEADER[] = "velmara ending 1\n";
// A completion message is short; anything far longer is not a record of ours.
const size_t LONGEST_RECORD = 64 * 1024;

bool read_small_regular_file(const char* path, std::string& text) {
    UNIQUE_FD fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat sb;
    if (fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
    text.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > LONGEST_RECORD) return false;
    }
    return true;
}

// "status N\nnotice 0|1\n" after the header.
bool parse_record(const std::string& text, ENDING_RECORD& ending) {
    if (text.compare(0, strlen(HEADER), HEADER) != 0) return false;
    size_t at = strlen(HEADER);
    auto line = [&](const char* key, std::string& value) {
        size_t lf = text.find('\n', at);
        if (lf == std::string::npos) return false;
        std::string l = text.substr(at, lf - at);
        at = lf + 1;
        const std::string prefix = std::string(key) + " ";
        if (l.compare(0, prefix.size(), prefix) != 0) return false;
        value = l.substr(prefix.size());
        return true;
    };
    std::string status, notice;
    if (!line("status", status) || !line("notice", notice)) return false;
    int value = 0;
    if (read_int(status, INT_MIN, INT_MAX, value) != INT_TEXT_NUMBER) return false;
    if (notice != "0" && notice != "1") return false;
    ending.status = value;
    ending.is_notice = notice == "1";
    ending.message = text.substr(at);
    return true;
}

}  // namespace

int write_ending_record(const ENDING_RECORD& ending) {
    std::string text = std::string(HEADER) + "status " + std::to_string(ending.status) + "\n" +
                       "notice " + (ending.is_notice ? "1" : "0") + "\n" + ending.message;
    int retval = replace_file_atomically(ENDING_RECORD_FILENAME, text);
    if (retval) {
        vboxlog_msg("Cannot record the task's ending in %s (%d: %s); a restart during the "
                    "clean-up would have to build the VM again.",
                    ENDING_RECORD_FILENAME, retval, strerror(errno));
    }
    return retval;
}

bool read_ending_record(ENDING_RECORD& ending) {
    std::string text;
    if (!read_small_regular_file(ENDING_RECORD_FILENAME, text)) return false;
    if (parse_record(text, ending)) return true;
    vboxlog_msg("The ending record %s is damaged; it is ignored.", ENDING_RECORD_FILENAME);
    return false;
}

void remove_ending_record() { unlink(ENDING_RECORD_FILENAME); }
