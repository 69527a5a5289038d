// SPDX-License-Identifier: Apache-2.0
// The VBoxManage command runner: spawning, capturing, result codes, retries, trace.
#include "vbox/vbm_popen.h"

#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/child_process.h"
#include "lib/error_numbers.h"
#include "lib/unique_fd.h"
#include "lib/util.h"
#include "lib/vboxlog.h"
#include "runtime/gavra_api.h"

namespace {

const char* const COMMAND_PREFIX = "VBoxManage -q ";

const char* const SESSION_LOCK_NOTE =
    "Another VirtualBox management application has locked the session for\n"
    "this VM. Gavra cannot properly monitor this VM\n"
    "and so this job will be aborted.\n\n";
const char* const SERVICE_NOTE =
    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
    "be reinstalled.\n\n";
// controlvm, snapshot and debugvm share the running VM's session, which no other
// program can hold against them: their 0x80BB0007 means that VirtualBox was
// opening or closing that session.
const char* const SESSION_CHANGING_NOTE =
    "VirtualBox was opening or closing the VM's session: the VM was starting,\n"
    "stopping or saving its state when the command reached it.\n\n";

const int MAX_RETRIES = 5;   // six attempts in all

double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void sleep_briefly(long milliseconds) {
    struct timespec ts = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    // An interval-timer signal cuts the sleep short; the callers loop anyway.
    nanosleep(&ts, nullptr);
}

// The full path of the tool: the first executable regular file of that name in
// PATH's folders (an empty entry means the current directory, as for the shell).
bool find_on_path(const char* name, std::string& path) {
    const char* env = getenv("PATH");
    std::string dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            path = candidate;
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Starts the tool with words[1..] as its arguments, its standard output and error
// into one pipe. 0, or an errno value.
int spawn_tool(const std::string& tool, const std::vector<std::string>& words, CHILD_PROCESS& child) {
    std::vector<std::string> argv = words;
    argv[0] = tool;
    SPAWN_OPTIONS options;
    options.out = {CHILD_STREAM::PIPE};
    options.err = {CHILD_STREAM::AS_STDOUT};   // VBoxManage reports on stderr
    // Its own process group, so that a time-out can end everything it started and a
    // signal meant for the wrapper's group does not reach it.
    options.own_process_group = true;
    return child.spawn(argv, options);
}

// What a command wrote, kept within a bound: the first and the last
// VBM_OUTPUT_KEPT_BYTES, and a count of what lay between them. Callers read a
// result's start (showvminfo's values) and its end (the error lines), so those
// two ends are what is kept.
class BOUNDED_OUTPUT {
  public:
    void append(const char* data, size_t n) {
        total_ += n;
        size_t to_head = 0;
        if (head_.size() < VBM_OUTPUT_KEPT_BYTES) {
            to_head = VBM_OUTPUT_KEPT_BYTES - head_.size();
            if (to_head > n) to_head = n;
            head_.append(data, to_head);
        }
        tail_.append(data + to_head, n - to_head);
        // Trimmed in large steps, so that each byte is moved about once.
        if (tail_.size() > 2 * VBM_OUTPUT_KEPT_BYTES) {
            tail_.erase(0, tail_.size() - VBM_OUTPUT_KEPT_BYTES);
        }
    }
    unsigned long long total() const { return total_; }

    // The kept text, with a line where the middle was left out.
    std::string text() {
        if (tail_.size() > VBM_OUTPUT_KEPT_BYTES) {
            tail_.erase(0, tail_.size() - VBM_OUTPUT_KEPT_BYTES);
        }
        const unsigned long long left_out = total_ - head_.size() - tail_.size();
        if (left_out == 0) return head_ + tail_;
        char line[160];
        snprintf(line, sizeof(line), "\n[%llu bytes of VBoxManage's output left out here]\n",
                 left_out);
        return head_ + line + tail_;
    }

  private:
    std::string head_;
    std::string tail_;
    unsigned long long total_ = 0;
};

// Reads what the pipe holds now. Returns false at end of file or on a read error.
bool read_some(int fd, BOUNDED_OUTPUT& output) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            output.append(buf, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// The child's end as a descriptor that poll can wait on (Linux 5.3 and later), or
// -1 where the kernel has none.
int open_exit_fd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));   // close-on-exec
#else
    (void)pid;
    return -1;
#endif
}

enum class COLLECTED { ENDED, TIMED_OUT, TOO_MUCH };

// Collects the child's output until it has ended and closed its side of the pipe,
// or until the deadline (0 = none), and its wait status. ENDED when it ended in
// time; on a time-out (TIMED_OUT) or once it has written more than
// VBM_OUTPUT_LIMIT_BYTES (TOO_MUCH) the whole process group is killed and reaped.
COLLECTED collect(CHILD_PROCESS& child, unsigned int time_allowance, BOUNDED_OUTPUT& output,
                  int& wait_status) {
    const double deadline = time_allowance ? monotonic_seconds() + time_allowance : 0;
    bool eof = false;
    bool exited = false;
    // With it the child is reaped as soon as it ends; without it the wait for the
    // end that follows the end of file goes in 10 ms steps.
    UNIQUE_FD exit_fd(open_exit_fd(child.pid()));
    for (;;) {
        if (!exited) exited = child.try_reap(&wait_status);
        if (exited && eof) return COLLECTED::ENDED;
        if (exited) {
            // The tool has ended; what it wrote is already in the pipe. A process it
            // left behind may still hold the write end, so take only what is there
            // now and do not wait for an end of file that may never come.
            const double drain_until = monotonic_seconds() + 1.0;
            struct pollfd p = {child.out_fd(), POLLIN, 0};
            while (monotonic_seconds() < drain_until) {
                int n = ::poll(&p, 1, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || !read_some(child.out_fd(), output)) break;
                if (output.total() > VBM_OUTPUT_LIMIT_BYTES) break;
            }
            return COLLECTED::ENDED;
        }
        if (output.total() > VBM_OUTPUT_LIMIT_BYTES) {
            child.kill_and_reap();
            return COLLECTED::TOO_MUCH;
        }
        double now = monotonic_seconds();
        if (deadline && now >= deadline) {
            child.kill_and_reap();
            return COLLECTED::TIMED_OUT;
        }
        int wait_ms = 50;
        if (deadline) {
            double left_ms = (deadline - now) * 1000.0;
            if (left_ms < wait_ms) wait_ms = static_cast<int>(left_ms) + 1;
        }
        if (eof && !exit_fd.valid()) {
            sleep_briefly(wait_ms < 10 ? wait_ms : 10);
            continue;
        }
        // poll skips an entry whose descriptor is negative.
        struct pollfd p[2] = {{eof ? -1 : child.out_fd(), POLLIN, 0}, {exit_fd.get(), POLLIN, 0}};
        int n = ::poll(p, 2, wait_ms);
        if (n < 0 && errno != EINTR) {
            eof = true;   // nothing more can be read; wait for the exit only
            exit_fd.reset();
        } else if (n > 0 && p[0].revents) {
            if (!read_some(child.out_fd(), output)) eof = true;
        }
    }
}

void add_note(std::string& notes, const char* marker, const char* note) {
    if (notes.find(marker) == std::string::npos) notes += note;
}

}  // namespace

std::string vbm_quote(const std::string& text) {
    std::string word = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') word += '\\';
        word += c;
    }
    word += '"';
    return word;
}

bool vbm_split_command(const std::string& text, std::vector<std::string>& words) {
    words.clear();
    std::string word;
    bool in_word = false;   // a word has begun (an empty "" is a word too)
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
            ++i;
        } else if (c == '\\') {
            if (i + 1 < n && text[i + 1] == '\n') {   // line continuation
                i += 2;
                continue;
            }
            in_word = true;
            if (i + 1 < n) word += text[i + 1];
            i += 2;
        } else if (c == '\'') {
            size_t close = text.find('\'', i + 1);
            if (close == std::string::npos) return false;
            word.append(text, i + 1, close - i - 1);
            in_word = true;
            i = close + 1;
        } else if (c == '"') {
            in_word = true;
            ++i;
            bool closed = false;
            while (i < n) {
                char d = text[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (d == '\\' && i + 1 < n) {
                    char e = text[i + 1];
                    if (e == '$' || e == '`' || e == '"' || e == '\\') {
                        word += e;
                        i += 2;
                        continue;
                    }
                    if (e == '\n') {
                        i += 2;
                        continue;
                    }
                }
                word += d;   // $, ` and everything else stay literal text
                ++i;
            }
            if (!closed) return false;
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    if (in_word) words.push_back(word);
    return true;
}

namespace {

// The code in the first "(0x...)" that begins in [from, until), read up to the
// next ")" (or the end; 0 when it has no digits); false when there is none.
bool code_at(const std::string& output, size_t from, size_t until, int& code) {
    size_t pos = output.find("(0x", from);
    if (pos == std::string::npos || pos >= until) return false;
    size_t start = pos + 1;
    size_t end = output.find(')', start);
    std::string text =
        output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    code = static_cast<int>(static_cast<uint32_t>(strtoull(text.c_str(), nullptr, 16)));
    return true;
}

const char ERROR_LINE[] = "VBoxManage: error: ";

// The code that VirtualBox printed for a failed command: the one on the last
// Details line, else the first "(0x...)" on one of its error lines. What the
// command printed besides (a VM's description, a name, a path) may hold a
// parenthesised number of its own. False when the error lines hold none.
bool printed_code(const std::string& output, int& code) {
    size_t details = output.rfind("Details: code ");
    if (details != std::string::npos) {
        size_t line_end = output.find('\n', details);
        if (code_at(output, details, line_end == std::string::npos ? output.size() : line_end, code)) {
            return true;
        }
    }
    for (size_t line = 0; line < output.size();) {
        size_t line_end = output.find('\n', line);
        if (line_end == std::string::npos) line_end = output.size();
        if (output.compare(line, sizeof(ERROR_LINE) - 1, ERROR_LINE) == 0 &&
            code_at(output, line, line_end, code)) {
            return true;
        }
        line = line_end + 1;
    }
    return false;
}

}  // namespace

int vbm_result(const std::string& output, int exit_status) {
    // VBoxManage ends with a failure status whenever VirtualBox refused the
    // command; an exit status of 0 is success whatever the output holds.
    if (exit_status == 0) return 0;
    int code = 0;
    return printed_code(output, code) && code != 0 ? code : VBM_REFUSED;
}

std::string vbm_subcommand(const std::string& arguments) {
    std::vector<std::string> words;
    if (!vbm_split_command(arguments, words) || words.empty()) return "";
    return words[0];
}

int vbm_popen_raw(std::string& command, std::string& output, unsigned int time_allowance,
                  int* exit_status) {
    output.clear();
    if (exit_status) *exit_status = 0;

    std::vector<std::string> words;
    if (!vbm_split_command(command, words) || words.empty()) {
        vboxlog_msg("vbm_popen: the command line has an unterminated quote; not run.");
        return ERR_FOPEN;
    }
    // The first word names the tool; it is looked up on PATH like the shell would.
    std::string tool = words[0];
    if (tool.find('/') == std::string::npos && !find_on_path(tool.c_str(), tool)) {
        vboxlog_msg("vbm_popen popen failed! (%d).", ENOENT);
        return ERR_FOPEN;
    }
    // The run blocks this thread for tens of milliseconds or far longer (a
    // snapshot): the runtime's timer thread reads the client's mailboxes meanwhile,
    // if this thread did that work in its naps.
    gavra_timer_release();
    CHILD_PROCESS child;
    int err = spawn_tool(tool, words, child);
    if (err != 0) {
        vboxlog_msg("vbm_popen popen failed! (%d).", err);
        return ERR_FOPEN;
    }
    // A command without an allowance of its own (starting a VM, the snapshots) may
    // take long, but a VirtualBox that never answers must not hold the task for ever.
    const unsigned int allowance = time_allowance ? time_allowance : VBM_LONGEST_WAIT_SECONDS;
    int wait_status = 0;
    BOUNDED_OUTPUT kept;
    const COLLECTED collected = collect(child, allowance, kept, wait_status);
    output = kept.text();
    if (collected == COLLECTED::TIMED_OUT) {
        vboxlog_msg("vbm_popen: command still running after %u seconds; ended it.",
                    allowance);
        return ERR_TIMEOUT;
    }
    if (collected == COLLECTED::TOO_MUCH) {
        vboxlog_msg("vbm_popen: VBoxManage wrote more than %u MB and was still writing; ended it "
                    "(VirtualBox gives no answer of that size: its installation may be damaged).",
                    static_cast<unsigned int>(VBM_OUTPUT_LIMIT_BYTES >> 20));
        return ERR_FILE_TOO_BIG;
    }
    if (kept.total() > output.size()) {
        vboxlog_msg("vbm_popen: VBoxManage wrote %llu bytes; kept the first and the last %u KB.",
                    kept.total(), static_cast<unsigned int>(VBM_OUTPUT_KEPT_BYTES >> 10));
    }
    int status = 0;
    if (WIFEXITED(wait_status)) status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) status = 128 + WTERMSIG(wait_status);
    if (exit_status) *exit_status = status;
    return vbm_result(output, status);
}

void vbm_replay(std::string& command) {
    FILE* f = fopen("vbox_replay.txt", "ae");
    if (!f) return;
    fprintf(f, "%s\n", command.c_str());
    fclose(f);
}

void vbm_trace(std::string& command, std::string& output, int retval) {
    vbm_replay(command);

    char buf[256];
    time_t now = time(nullptr);
    struct tm tm_local;
    localtime_r(&now, &tm_local);
    strftime(buf, sizeof(buf) - 1, "%Y-%m-%d %H:%M:%S", &tm_local);

    FILE* f = fopen("vbox_trace.txt", "ae");
    if (!f) return;
    fprintf(f, "%s (%d): ", buf, static_cast<int>(getpid()));
    fprintf(f, "\nCommand: %s\nExit Code: %d\nOutput:\n%s\n", command.c_str(), retval,
            output.c_str());
    fclose(f);
}

std::string vbm_command_line(const std::string& arguments) { return COMMAND_PREFIX + arguments; }

namespace {
// Atomic: a command may come from another thread than the loop's (a test's, say).
std::atomic<unsigned long> transient_refusals{0};
}  // namespace

unsigned long vbm_transient_refusals() { return transient_refusals.load(std::memory_order_relaxed); }

int vbm_popen(std::string& command, std::string& output, const char* item, bool log_error,
              bool retry_failures, unsigned int time_allowance, bool log_trace,
              const VBOX_WAITS& waits) {
    const std::string subcommand = vbm_subcommand(command);
    const bool shares_running_session =
        subcommand == "controlvm" || subcommand == "snapshot" || subcommand == "debugvm";
    command = vbm_command_line(command);
    const unsigned int allowance = time_allowance ? time_allowance : waits.longest_command_seconds;

    std::string notes;
    double pause = 1.0;
    int retval = 0;
    for (int attempt = 0;; ++attempt) {
        int exit_status = 0;
        retval = vbm_popen_raw(command, output, allowance, &exit_status);
        if (log_trace) vbm_trace(command, output, retval);
        if (retval == 0) return 0;

        // unregistervm's 0x80BB0007 for a VM whose own process still runs is no
        // session of another program, and waiting does not end it.
        const bool vm_still_running = output.find("Cannot unregister the machine") != std::string::npos;
        const bool transient =
            (retval == VBOX_E_INVALID_OBJECT_STATE && !vm_still_running) || retval == CO_E_SERVER_EXEC_FAILURE;
        if (transient) transient_refusals.fetch_add(1, std::memory_order_relaxed);
        if (retval == VBOX_E_INVALID_OBJECT_STATE && !vm_still_running) {
            if (shares_running_session) {
                add_note(notes, "VirtualBox was opening or closing", SESSION_CHANGING_NOTE);
            } else {
                add_note(notes, "Another VirtualBox management", SESSION_LOCK_NOTE);
            }
            if (attempt != 0) pause *= 2;
        }
        if (retval == CO_E_SERVER_EXEC_FAILURE) {
            add_note(notes, "Unable to communicate with VirtualBox", SERVICE_NOTE);
            if (attempt != 0) pause *= 2;
        }
        // A syntax error, a value VirtualBox rejects ("Invalid RAM size: ... must be
        // in range") and an answer without end are the same on every attempt.
        const bool same_every_time = exit_status == VBM_SYNTAX_ERROR_STATUS ||
                                     retval == VBOX_INVALID_ARGUMENT || retval == ERR_FILE_TOO_BIG;
        const bool retried = transient || (retry_failures && !same_every_time);
        if (attempt >= MAX_RETRIES || !retried) break;
        if (attempt == 0) {
            // One line per command, so that an outage of VirtualBox shows in the log
            // without a line for every attempt.
            vboxlog_msg("VirtualBox command failed with code %d (0x%08X); trying it again in %.0f "
                        "%s, at most %d times: %s",
                        retval, static_cast<unsigned int>(retval), pause,
                        pause == 1 ? "second" : "seconds", MAX_RETRIES, command.c_str());
        }
        waits.pause(pause);
    }

    if (log_error) {
        if (!notes.empty()) output += "\nNotes:\n\n" + notes;
        vboxlog_msg("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item ? item : "",
                    retval, command.c_str(), output.c_str());
    }
    return retval;
}
