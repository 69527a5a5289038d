// SPDX-License-Identifier: Apache-2.0
// The client stand-in's conversation with one task, start to end.
#include "sim/client/client_sim.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// How often the stand-in looks at the channels, the log and the wrapper.
constexpr double STEP_SECONDS = 0.01;
// The wrapper log kept in memory for after-log triggers, per start.
constexpr size_t RUN_LOG_MAX = 8 * 1024 * 1024;

// Seconds on a clock that setting the system time does not move. Only differences between two
// readings mean anything, and the deadline, delays and heartbeat period are all measured with it.
double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Used for the wall stamp of events only. It can jump when the system time is set, so no wait
// depends on it.
double wall_seconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// A signal does not cut the sleep short, because nanosleep puts the time left back into ts and the
// loop goes on with that. A stop request is therefore noticed after the current sleep, which
// callers keep to a tenth of a second or less. For 2.25 s, tv_sec is 2 and tv_nsec 250000000.
void sleep_seconds(double seconds) {
    if (seconds <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The number right after "<name>" in msg.
bool xml_number(const std::string& msg, const char* name, double& value) {
    std::string tag = std::string("<") + name + ">";
    size_t at = msg.find(tag);
    if (at == std::string::npos) return false;
    const char* start = msg.c_str() + at + tag.size();
    char* end = nullptr;
    double v = strtod(start, &end);
    // strtod stops at the first character that is no part of a number, so the closing tag is not
    // needed. With no number at all, end stays at start and value is left alone, which lets
    // callers keep their default.
    if (end == start) return false;
    value = v;
    return true;
}

// The text between "<name>" and "</name>" in msg.
bool xml_text(const std::string& msg, const std::string& name, std::string& value) {
    std::string open = "<" + name + ">", close = "</" + name + ">";
    size_t a = msg.find(open);
    if (a == std::string::npos) return false;
    a += open.size();
    // The search for the closing tag begins after the opening one, so an earlier stray closing tag
    // does not count. An empty element succeeds with an empty value.
    size_t b = msg.find(close, a);
    if (b == std::string::npos) return false;
    value = msg.substr(a, b - a);
    return true;
}

// False means that the file could not be opened. An empty file gives true with empty text, so
// callers can tell "there but empty" from "not there".
bool read_whole_file(const std::string& path, std::string& text) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    text = ss.str();
    return true;
}

// Where a client finds the upload of a logical name: the slot's file of that name,
// or the file that its <soft_link> names, relative to the slot unless absolute.
// Never the shared folder: the guest controls that.
std::string upload_source(const std::string& slot_dir, const std::string& name) {
    std::string path = slot_dir + "/" + name;
    struct stat sb;
    // lstat does not follow links, so a symbolic link is not a regular file here and its path is
    // returned as it stands, without a look for a <soft_link> line.
    if (lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return path;
    std::ifstream f(path);
    std::string first_line, target;
    std::getline(f, first_line);
    // Without a filled <soft_link> on the first line, the file itself is the upload. With slot /s
    // and a first line of <soft_link>../p/out</soft_link>, the result is /s/../p/out.
    if (!xml_text(first_line, "soft_link", target) || target.empty()) return path;
    return target[0] == '/' ? target : slot_dir + "/" + target;
}

std::string format_number(double v) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.3f", v);
    return buf;
}

// Rounded values of a status message that make it worth a report line.
bool status_differs(const STATUS_REPORT& a, const STATUS_REPORT& b) {
    // Rounds to the nearest multiple of the unit for values from zero up. With a unit of 0.001,
    // 0.1234 becomes 123 and 0.1236 becomes 124, so that small step counts as a difference.
    auto r = [](double v, double unit) { return static_cast<long long>(v / unit + 0.5); };
    return a.has_fraction_done != b.has_fraction_done ||
           r(a.fraction_done, 1e-3) != r(b.fraction_done, 1e-3) ||
           r(a.checkpoint_cpu_time, 1e-2) != r(b.checkpoint_cpu_time, 1e-2) ||
           a.other_pid != b.other_pid || a.bytes_sent != b.bytes_sent ||
           a.bytes_received != b.bytes_received;
}

std::string status_line(const STATUS_REPORT& s) {
    std::string out = "cpu " + format_number(s.current_cpu_time) + " checkpoint " +
                      format_number(s.checkpoint_cpu_time);
    if (s.has_fraction_done) {
        char buf[64];
        snprintf(buf, sizeof(buf), " fraction %.4f", s.fraction_done);
        out += buf;
    }
    // Zero stands for "not reported" in this line, so a zero pid or byte count is left out.
    if (s.other_pid) out += " other_pid " + std::to_string(s.other_pid);
    if (s.bytes_sent) out += " sent " + format_number(s.bytes_sent);
    if (s.bytes_received) out += " received " + format_number(s.bytes_received);
    return out;
}

}  // namespace

CLIENT_SIM::CLIENT_SIM(const CLIENT_SIM_CONFIG& config) : config_(config) {
    // lines_ runs parallel to the script's lines: lines_[i] holds the state of script.lines[i].
    // The two must keep the same length, as run_script and condition_met index both with one
    // number.
    lines_.resize(config_.script.lines.size());
}

CLIENT_SIM::~CLIENT_SIM() {
    wrapper_.kill_group();
    // map_ is set only after a successful mmap, so null means there is nothing to unmap. segment_
    // points into the same block and must not be used after this.
    if (map_) munmap(map_, map_size_);
}

double CLIENT_SIM::now() const { return monotonic_seconds(); }

std::string CLIENT_SIM::slot_path(const std::string& name) const {
    return config_.slot_dir + "/" + name;
}

void CLIENT_SIM::event(const std::string& kind, const std::string& text) {
    CLIENT_EVENT e;
    // Seconds since run() took its start time, across all starts of the wrapper. Events from
    // before that moment get 0.
    e.t = prepared_ && started_ > 0 ? now() - started_ : 0;
    e.wall = wall_seconds();
    e.run = run_;
    e.kind = kind;
    e.text = text;
    report_.events.push_back(e);
}

bool CLIENT_SIM::prepare(std::string& error) {
    // Lets run() call this again after the caller already did. After a failure prepared_ stays
    // false, so the next call does all the steps anew.
    if (prepared_) return true;
    if (config_.slot_dir.empty()) {
        error = "no slot directory";
        return false;
    }
    std::error_code ec;
    // The trailing slash that normalising can leave is removed next, because slot_path and the
    // prefix test in answer_upload_requests add their own. From /tmp, "run/./slot/" ends up as
    // /tmp/run/slot.
    config_.slot_dir = fs::absolute(config_.slot_dir, ec).lexically_normal().string();
    while (config_.slot_dir.size() > 1 && config_.slot_dir.back() == '/') config_.slot_dir.pop_back();
    fs::create_directories(config_.slot_dir, ec);
    // The error code of create_directories is not looked at; what counts is that a directory is
    // there now, whether new or old.
    if (!fs::is_directory(config_.slot_dir)) {
        error = "cannot make the slot directory " + config_.slot_dir;
        return false;
    }
    if (!config_.files_dir.empty()) {
        // Files already in the slot under the same name are replaced; others stay where they are.
        fs::copy(config_.files_dir, config_.slot_dir,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        if (ec) {
            error = "cannot copy the task's files from " + config_.files_dir + ": " + ec.message();
            return false;
        }
    }
    // These two fields must be set before init_data.xml is written. They change config_.init_data
    // itself, so the later rewrites, on a restart or by a script's set line, carry them too.
    if (config_.create_mmap) config_.init_data.shm_key = -1;
    if (config_.client_pid_mode) config_.init_data.client_pid = static_cast<int>(getpid());
    if (config_.write_init_data &&
        !write_init_data_xml(slot_path("init_data.xml"), config_.init_data, error)) {
        return false;
    }
    if (config_.create_mmap) {
        std::string path = slot_path(MMAPPED_FILE_NAME);
        // O_TRUNC followed by ftruncate leaves a file of the wanted size that reads as zeros,
        // whatever it held before. O_CLOEXEC keeps this descriptor out of programs started later.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(config_.mmap_size)) != 0) {
            error = "cannot create " + path + ": " + strerror(errno);
            if (fd >= 0) close(fd);
            return false;
        }
        // A file too short for the eight channels is made (to see the wrapper refuse
        // it) but not used from this side.
        if (config_.mmap_size >= SHMEM_SEGMENT_SIZE) {
            // The mapping has to be shared: with a private one, neither side would see what the
            // other writes.
            void* p = mmap(nullptr, config_.mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p == MAP_FAILED) {
                error = "cannot map " + path + ": " + strerror(errno);
                close(fd);
                return false;
            }
            map_ = p;
            map_size_ = config_.mmap_size;
            segment_ = static_cast<SHMEM_SEGMENT*>(p);
        }
        // The mapping stays valid after its descriptor is closed.
        close(fd);
    }
    std::string command;
    // Joined with plain spaces and no quoting, so this is text for the report and not a command to
    // run again: "./w" and "a b" become "./w a b".
    for (const std::string& a : config_.wrapper_argv) command += (command.empty() ? "" : " ") + a;
    report_.wrapper_command = command;
    report_.slot_dir = config_.slot_dir;
    prepared_ = true;
    return true;
}

bool CLIENT_SIM::run(std::string& error) {
    if (!prepare(error)) return false;
    // Taken after prepare(), so copying files does not use up the task's time. The deadline is set
    // once and shared by all starts, restart waits included.
    started_ = now();
    deadline_ = started_ + config_.timeout_seconds;
    for (;;) {
        // start_wrapper raises run_ before it can fail. A failed first start thus leaves run_ at 1
        // and returns false, while a failed second start has run_ at 2 and returns true.
        if (!start_wrapper(error)) {
            event("end", "could not start the wrapper: " + error);
            return run_ > 1;   // a failed restart is part of the report, not a set-up failure
        }
        run_until_exit();
        // This test must come before runs.back(): a start ended by timeout or stop request adds no
        // outcome, so runs may still be empty.
        if (report_.timed_out || report_.interrupted) break;
        const RUN_OUTCOME& last = report_.runs.back();
        if (last.temporary_exit && run_ < config_.max_starts) {
            // The delay is kept between 0 and restart_delay_max. With a maximum of 1, a request
            // for 60 s waits 1 s and a negative one does not wait.
            double delay = std::min<double>(std::max(last.temporary_exit_delay, 0),
                                            config_.restart_delay_max);
            // finish_run looks for this file after each start. Left in place, it would make the
            // next exit look temporary as well.
            unlink(slot_path("gavra_temporary_exit").c_str());
            event("restart", "asked for " + std::to_string(last.temporary_exit_delay) +
                                 " s, starting again in " + format_number(delay) + " s");
            // The wait never runs past the deadline, and it sleeps in slices of at most 0.1 s so
            // that a stop request is seen soon.
            double until = std::min(now() + delay, deadline_);
            while (now() < until && !stop_asked()) {
                sleep_seconds(std::min(STEP_SECONDS * 10, until - now()));
            }
            // Asked before the deadline, so when both hold the task is reported as interrupted and
            // not as timed out.
            if (stop_asked()) {
                report_.interrupted = true;
                event("interrupted", "stopped on request");
                break;
            }
            if (now() >= deadline_) {
                on_timeout();
                break;
            }
            continue;
        }
        break;
    }
    if (!report_.timed_out && !report_.interrupted) {
        const RUN_OUTCOME& last = report_.runs.back();
        std::string starts = std::to_string(run_) + (run_ == 1 ? " start" : " starts");
        // The finish file decides before the exit status does. atoi takes the number at its start:
        // "1\nlow disk" gives 1, and an empty file or one without a number gives 0.
        if (last.finish_called) {
            report_.finished = true;
            report_.final_status = atoi(last.finish_file.c_str());
            event("end", "task finished with status " + std::to_string(report_.final_status) +
                             " after " + starts);
        } else if (last.temporary_exit) {
            event("end", "temporary exit (" + std::to_string(last.temporary_exit_delay) +
                             " s) after " + starts + ", no restart left");
        } else if (last.exited) {
            event("end", "wrapper exited with " + std::to_string(last.exit_status) +
                             " and no exit file, after " + starts);
        } else {
            event("end", "wrapper killed by signal " + std::to_string(last.signal_number) +
                             " after " + starts);
        }
        if (config_.kill_vms_at_end) end_vms("at the end");
    }
    return true;
}

bool CLIENT_SIM::start_wrapper(std::string& error) {
    // What belongs to one start is reset here. heartbeat_on_, the network flags and
    // config_.init_data are left alone, so a network suspension scripted in the first start still
    // holds in the second.
    ++run_;
    run_started_ = now();
    run_log_.clear();
    run_messages_.clear();
    // Below zero means "no status yet". A progress or CPU trigger with a threshold of 0 thus waits
    // for the first status message and is not met at once.
    run_fraction_ = -1;
    run_cpu_ = -1;
    control_queue_.clear();
    trickle_down_pending_ = 0;
    // Far enough in the past that the first step sends a heartbeat without waiting a period. Being
    // negative, it also tells send_heartbeat that none has been delivered since.
    last_heartbeat_ = -1e9;
    heartbeat_full_noted_ = false;
    logged_a_status_ = false;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (config_.script.lines[i].run == run_) lines_[i] = LINE_STATE();
    }
    struct stat sb;
    // Reading starts at the present end of the log, so text from an earlier start cannot set off
    // an after-log trigger of this one. If the file holds 500 bytes now, reading begins at byte
    // 500; if it is missing, at 0.
    log_offset_ = stat(slot_path("stderr.txt").c_str(), &sb) == 0 ? static_cast<size_t>(sb.st_size) : 0;
    // A client starts each run with empty mailboxes and the init data as it stands.
    if (segment_) memset(static_cast<void*>(segment_), 0, SHMEM_SEGMENT_SIZE);
    // The first start uses the file that prepare() wrote. Later ones get it anew, with every
    // change that set lines made to config_.init_data.
    if (run_ > 1 && config_.write_init_data &&
        !write_init_data_xml(slot_path("init_data.xml"), config_.init_data, error)) {
        return false;
    }
    // Comes after the mailboxes are cleared and the init data is written, since the wrapper may
    // read both as soon as it runs.
    if (!wrapper_.start(config_.wrapper_argv, config_.slot_dir, config_.env, error)) return false;
    event("start", "wrapper started (pid " + std::to_string(wrapper_.pid()) + ")");
    return true;
}

void CLIENT_SIM::run_until_exit() {
    for (;;) {
        step();
        int status = 0;
        // Asked before the deadline and the stop flag, so a wrapper that has already exited gets
        // its outcome recorded even if time has run out too.
        if (wrapper_.poll_exit(&status)) {
            step();   // what it sent just before exiting
            finish_run(status);
            return;
        }
        if (now() >= deadline_) {
            on_timeout();
            return;
        }
        if (stop_asked()) {
            end_early("interrupted", "stopped on request");
            report_.interrupted = true;
            return;
        }
        sleep_seconds(STEP_SECONDS);
    }
}

// The order matters. The log and messages come first so that triggers see the newest state, and
// sending comes last so that what a script line queues or changes can go out in the same step.
void CLIENT_SIM::step() {
    read_new_log();
    take_messages();
    run_script();
    send_pending();
    send_heartbeat();
}

void CLIENT_SIM::read_new_log() {
    // Opened by name on each step, so a log that does not exist yet is simply tried again next
    // time.
    FILE* f = fopen(slot_path("stderr.txt").c_str(), "re");
    if (!f) return;
    if (fseek(f, static_cast<long>(log_offset_), SEEK_SET) == 0) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
            // The offset moves on even when the text is no longer kept, so output past the limit
            // is read once and dropped. The limit is tested before appending, so the kept log can
            // exceed it by less than one buffer.
            log_offset_ += n;
            if (run_log_.size() < RUN_LOG_MAX) run_log_.append(buf, n);
        }
    }
    fclose(f);
}

void CLIENT_SIM::take_messages() {
    if (!segment_) return;
    char buf[MSG_CHANNEL_BUF_SIZE];
    // Each channel is asked once per step. The text joins run_messages_ before it is handled,
    // which makes it visible to after-message triggers in the same step.
    if (segment_->status_out.get_msg(buf)) {
        run_messages_ += buf;
        take_status(buf);
    }
    if (segment_->trickle_up_out.get_msg(buf)) {
        run_messages_ += buf;
        take_trickle_notice(buf);
    }
    if (segment_->access_info_out.get_msg(buf)) {
        run_messages_ += buf;
        take_access_info(buf);
    }
}

void CLIENT_SIM::take_status(const std::string& msg) {
    STATUS_REPORT s;
    s.t = now() - started_;
    s.run = run_;
    s.text = msg;
    // A field missing from the message keeps the default of STATUS_REPORT, because xml_number
    // writes only on success.
    xml_number(msg, "current_cpu_time", s.current_cpu_time);
    xml_number(msg, "checkpoint_cpu_time", s.checkpoint_cpu_time);
    s.has_fraction_done = xml_number(msg, "fraction_done", s.fraction_done);
    double v = 0;
    if (xml_number(msg, "other_pid", v)) s.other_pid = static_cast<int>(v);
    xml_number(msg, "bytes_sent", s.bytes_sent);
    xml_number(msg, "bytes_received", s.bytes_received);
    // A message without a fraction leaves the last known one in place for after-progress triggers.
    if (s.has_fraction_done) run_fraction_ = s.fraction_done;
    run_cpu_ = s.current_cpu_time;
    report_.statuses.push_back(s);
    ++report_.status_messages;
    // Every status is stored in the report above; only the event lines are thinned out. The first
    // status of each start always gets a line.
    if (config_.all_status || !logged_a_status_ || status_differs(s, last_logged_status_)) {
        event("status", status_line(s));
        last_logged_status_ = s;
        logged_a_status_ = true;
    }
}

void CLIENT_SIM::take_trickle_notice(const std::string& msg) {
    event("trickle-up", one_line(msg));
    // The two tags are tested separately, so one message can announce both a trickle and an
    // upload.
    if (msg.find("<have_new_trickle_up/>") != std::string::npos) read_trickle_up();
    if (msg.find("<have_new_upload_file/>") != std::string::npos) answer_upload_requests();
}

void CLIENT_SIM::read_trickle_up() {
    std::string text;
    std::string path = slot_path("trickle_up.xml");
    if (!read_whole_file(path, text)) {
        event("trickle", "trickle_up.xml is missing");
        return;
    }
    TRICKLE_MESSAGE t;
    t.t = now() - started_;
    t.run = run_;
    xml_text(text, "variety", t.variety);
    size_t body = text.find("</variety>\n");
    // The message is what follows the line of the closing variety tag: "<variety>v</variety>\nabc"
    // gives variety v and text abc. Without that tag and its line feed the whole file is the text.
    t.text = body == std::string::npos ? text : text.substr(body + strlen("</variety>\n"));
    report_.trickles.push_back(t);
    event("trickle", "variety " + t.variety + ": " + one_line(t.text));
    // The client takes the message away; the next one is a new file.
    unlink(path.c_str());
}

void CLIENT_SIM::answer_upload_requests() {
    // Names are gathered first and the directory closed, because the loop below creates and
    // removes files in that same directory.
    std::vector<std::string> names;
    if (DIR* d = opendir(config_.slot_dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // rfind at position 0 is a test for "starts with". gavra_ufr_out yields the name out;
            // the bare prefix names nothing and is skipped.
            if (n.rfind("gavra_ufr_", 0) == 0 && n.size() > strlen("gavra_ufr_")) {
                names.push_back(n.substr(strlen("gavra_ufr_")));
            }
        }
        closedir(d);
    }
    // readdir promises no order; sorting makes the answers and the report come out the same way
    // each time.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // The file is read as it would be sent, links followed: a wrapper that
        // handed over a link would send what it points to.
        UPLOADED_FILE upload;
        upload.run = run_;
        upload.name = name;
        upload.path = upload_source(config_.slot_dir, name);
        upload.found = read_whole_file(upload.path, upload.content);
        std::string where = !upload.found ? "no such file"
                            : upload.path.rfind(config_.slot_dir + "/", 0) == 0
                                ? upload.path.substr(config_.slot_dir.size() + 1)
                                : upload.path;
        event("upload", "request " + name + " (" + where + ")");
        report_.upload_requests.push_back(name);
        report_.uploads.push_back(upload);
        std::string answer = slot_path("gavra_ufs_" + name);
        // The answer is written under another name and then renamed, so a reader finds either no
        // answer or a full one, never half of it.
        std::string tmp = answer + ".tmp";
        {
            std::ofstream f(tmp, std::ios::trunc);
            f << "<status>" << config_.upload_status << "</status>\n";
        }
        if (rename(tmp.c_str(), answer.c_str()) != 0) {
            event("upload", "cannot write gavra_ufs_" + name);
            continue;
        }
        // The request goes away only once its answer is in place. When the rename fails, the
        // request stays and is found again at the next upload notice.
        unlink(slot_path("gavra_ufr_" + name).c_str());
        event("upload", "answered " + name + " with status " + std::to_string(config_.upload_status));
        // One notice is owed for each answer; send_pending sends them one per step as the channel
        // takes them.
        ++trickle_down_pending_;
    }
}

void CLIENT_SIM::take_access_info(const std::string& msg) {
    std::string v;
    if (xml_text(msg, "web_graphics_url", v)) {
        report_.web_graphics_urls.push_back(v);
        event("access", "web_graphics_url " + v);
    } else if (xml_text(msg, "remote_desktop_addr", v)) {
        report_.remote_desktop_addrs.push_back(v);
        event("access", "remote_desktop_addr " + v);
    } else {
        event("access", "unknown: " + one_line(msg));
    }
}

void CLIENT_SIM::run_script() {
    const std::vector<SCRIPT_LINE>& lines = config_.script.lines;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].run != run_ || lines_[i].fired) continue;
        // The condition is asked until it holds once, then the line stays armed whatever happens
        // after. Met at 10.0 with a delay of 2, it fires at 12.0; with no delay it fires in this
        // same pass.
        if (!lines_[i].armed && condition_met(i)) {
            lines_[i].armed = true;
            lines_[i].fire_at = now() + lines[i].delay;
        }
        if (lines_[i].armed && now() >= lines_[i].fire_at) {
            lines_[i].fired = true;
            // Set for "then" lines, which count from this moment. As lines are visited in order, a
            // following one with zero seconds can fire in the same pass.
            lines_[i].fired_at = now();
            fire(lines[i]);
        }
    }
}

bool CLIENT_SIM::condition_met(size_t index) {
    const std::vector<SCRIPT_LINE>& lines = config_.script.lines;
    const SCRIPT_LINE& line = lines[index];
    switch (line.trigger) {
        case TRIGGER_AT:
            return run_time() >= line.seconds;
        case TRIGGER_THEN:
            // Looks back for the nearest earlier line of the same run and counts from when that
            // fired. If it fired at 5.0 and seconds is 3, this is met at 8.0. Lines of other runs
            // between them are skipped, and with no earlier line the time counts from the start of
            // the run.
            for (size_t j = index; j-- > 0;) {
                if (lines[j].run != line.run) continue;
                return lines_[j].fired && now() >= lines_[j].fired_at + line.seconds;
            }
            return run_time() >= line.seconds;
        case TRIGGER_AFTER_PROGRESS:
            return run_fraction_ >= line.threshold;
        case TRIGGER_AFTER_CPU:
            return run_cpu_ >= line.threshold;
        case TRIGGER_AFTER_LOG:
            return run_log_.find(line.pattern) != std::string::npos;
        case TRIGGER_AFTER_MESSAGE:
            return run_messages_.find(line.pattern) != std::string::npos;
    }
    return false;
}

void CLIENT_SIM::fire(const SCRIPT_LINE& line) {
    switch (line.action) {
        case ACTION_CONTROL:
            // Only queued here; the event is written when send_pending gets it into the channel.
            control_queue_.push_back(line.text);
            break;
        case ACTION_NETWORK:
            // With heartbeats in use, clearing last_heartbeat_ makes the next one due now and it
            // carries the flag; if heartbeats are switched off, the flag waits until they are on
            // again. In client_pid_mode it is network_changed_ that gets it sent.
            network_suspended_ = line.flag;
            network_changed_ = true;
            last_heartbeat_ = -1e9;   // tell the task at once
            event("network", std::string("suspend_network ") + (line.flag ? "1" : "0"));
            break;
        case ACTION_HEARTBEAT:
            heartbeat_on_ = line.flag;
            event("heartbeat", line.flag ? "heartbeats on" : "heartbeats off");
            break;
        case ACTION_SET: {
            std::string error;
            if (!set_init_data_field(config_.init_data, line.name, line.value, error)) {
                event("set", "failed: " + error);
            } else if (!write_init_data_xml(slot_path("init_data.xml"), config_.init_data, error)) {
                event("set", "failed: " + error);
            } else {
                event("set", line.name + " = " + line.value + " (init_data.xml rewritten)");
            }
            break;
        }
        case ACTION_NOTE:
            event("note", line.text);
            break;
        case ACTION_SIGNAL:
            event("signal", std::string(strsignal(line.signal_number)) +
                                (wrapper_.signal_group(line.signal_number) ? "" : " (not running)"));
            break;
    }
}

void CLIENT_SIM::send_pending() {
    if (!segment_) return;
    // The front entry leaves the queue only after send_msg accepts it. Otherwise it is tried again
    // next step, so control messages keep their order and none is dropped within a start.
    if (!control_queue_.empty() && segment_->control_in.send_msg(control_queue_.front().c_str())) {
        event("control", control_queue_.front());
        control_queue_.pop_front();
    }
    if (trickle_down_pending_ > 0 && segment_->trickle_down_in.send_msg("<upload_file_status/>")) {
        event("trickle-down", "<upload_file_status/>");
        --trickle_down_pending_;
    }
}

void CLIENT_SIM::send_heartbeat() {
    if (!segment_) return;
    if (config_.client_pid_mode) {
        // No heartbeat needed; the network flag still travels on its channel.
        if (network_changed_ &&
            segment_->heartbeat_in.send_msg(network_suspended_ ? "<suspend_network>1</suspend_network>"
                                                               : "<suspend_network>0</suspend_network>")) {
            // Cleared only after a successful send, so a change that found the channel full is
            // tried again. Both values are spelled out in this mode, while a heartbeat shows an
            // active network by leaving the tag out.
            network_changed_ = false;
        }
        return;
    }
    if (!heartbeat_on_ || now() - last_heartbeat_ < config_.heartbeat_period) return;
    std::string msg = "<heartbeat/>";
    if (network_suspended_) msg += "<suspend_network>1</suspend_network>";
    if (segment_->heartbeat_in.send_msg(msg.c_str())) {
        last_heartbeat_ = now();
        // Allows a new note if the task later stops reading again. The note needs a heartbeat
        // delivered earlier and more than two periods since: with a period of 1, over 2 s.
        heartbeat_full_noted_ = false;
        network_changed_ = false;
    } else if (!heartbeat_full_noted_ && now() - last_heartbeat_ > 2 * config_.heartbeat_period &&
               last_heartbeat_ > 0) {
        // A task that is ending stops reading its mailboxes on purpose; only one
        // that is still at work and not reading is worth a note.
        if (run_log_.find(" called gavra_finish(") == std::string::npos) {
            event("heartbeat", "the task is not reading its heartbeats (it stops by itself after "
                               "30 s without one)");
        }
        // Set even when the note was held back, so each stall is judged once and the log is not
        // searched on every step.
        heartbeat_full_noted_ = true;
    }
}

void CLIENT_SIM::finish_run(int wait_status) {
    RUN_OUTCOME out;
    out.run = run_;
    if (WIFEXITED(wait_status)) {
        out.exited = true;
        out.exit_status = WEXITSTATUS(wait_status);
        event("exit", "status " + std::to_string(out.exit_status));
    } else if (WIFSIGNALED(wait_status)) {
        out.signal_number = WTERMSIG(wait_status);
        event("exit", "killed by signal " + std::to_string(out.signal_number));
    }
    // Being there is enough: an empty file still counts as a finish.
    if (read_whole_file(slot_path("gavra_finish_called"), out.finish_file)) {
        out.finish_called = true;
        event("finish-file", "gavra_finish_called: " + one_line(out.finish_file));
    }
    if (read_whole_file(slot_path("gavra_temporary_exit"), out.temporary_exit_file)) {
        out.temporary_exit = true;
        // The delay, then the reason (which may end in a line feed of its own, so
        // an empty line can follow it) and, for a notice, "notice" as the last line.
        std::istringstream in(out.temporary_exit_file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        if (!lines.empty()) out.temporary_exit_delay = atoi(lines[0].c_str());
        if (lines.size() >= 2) out.temporary_exit_reason = lines[1];
        // Three lines are needed for a notice. "30\nlow memory\nnotice" gives a delay of 30, the
        // reason "low memory" and a notice; "30\nnotice" gives the reason "notice" and no notice.
        out.temporary_exit_notice = lines.size() >= 3 && lines.back() == "notice";
        event("temporary-exit-file", "gavra_temporary_exit: " + one_line(out.temporary_exit_file));
    }
    // run() reads this entry through runs.back() to choose between a restart and the end.
    report_.runs.push_back(out);
}

void CLIENT_SIM::on_timeout() {
    report_.timed_out = true;
    end_early("timeout", "no end after " + format_number(config_.timeout_seconds) + " s");
}

void CLIENT_SIM::end_early(const std::string& kind, const std::string& why) {
    event(kind, why);
    if (wrapper_.running()) {
        // Read before the group is killed, so that the event can still name it.
        pid_t pid = wrapper_.pid();
        wrapper_.kill_group();
        event("kill", "wrapper process group " + std::to_string(pid));
    }
    end_vms("after the timeout");
}

void CLIENT_SIM::end_vms(const char* why) {
    std::vector<pid_t> pids = vm_pids_in_slot(config_.slot_dir);
    // The pids found in the slot are joined by those the wrapper reported in any start, each once.
    // Values of 1 and below are left out, since to kill() 0 and negative numbers mean whole groups
    // and 1 is the init process.
    for (const STATUS_REPORT& s : report_.statuses) {
        if (s.other_pid > 1 && std::find(pids.begin(), pids.end(), s.other_pid) == pids.end()) {
            pids.push_back(s.other_pid);
        }
    }
    // Events name the pids that kill_vm_processes returns, not all that were passed to it.
    for (pid_t pid : kill_vm_processes(pids)) {
        event("kill", "VM process " + std::to_string(pid) + " " + why);
    }
}
