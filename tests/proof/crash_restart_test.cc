// SPDX-License-Identifier: Apache-2.0
// One long task whose wrapper is killed with SIGKILL at many moments (by time, and
// right after chosen VirtualBox commands begin: in the middle of a checkpoint's
// snapshot, of the creation, the restore, the clean-up) and started again in the
// same slot as the client would, until the task completes. After every kill the
// checkpoint record must parse, the next start must resume elapsed and CPU time from
// it and never report less, and the guest must go on from the snapshot that the
// record describes; at the end VirtualBox must know nothing of the task. A second
// test kills the wrapper during the final clean-up of every kind of ending (the
// job's duration, the guest's own power-off, the completion file, a power-off
// before the duration): the next start must end with the same status.
//
// The moments come from a seeded generator: VELMARA_CRASH_SEED=N picks another
// sequence (the seed is printed), VELMARA_CRASH_KILLS=N another number of kills.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/proof/proof_task_test.h"
#include "wrapper/vbox_checkpoint.h"

namespace {

constexpr unsigned DEFAULT_SEED = 20261222;
constexpr int DEFAULT_KILLS = 10;
// The guest counts half-second steps for as long as the kills go on; once the
// test lets it (the file GATE in the shared folder, after the last kill) and it has
// counted at least 10, it writes its completion file.
constexpr int GUEST_STEPS = 10;
const char GATE[] = "kills_done";
// The whole test, every start included: far above what it needs (a start lives at
// most 14 s before its kill, then the last start and the clean-up).
double test_bound_seconds(int kills) { return 90 + 20.0 * kills; }

double wall_now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_seconds(double seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

unsigned env_number(const char* name, unsigned fallback) {
    const char* v = getenv(name);
    return v && *v ? static_cast<unsigned>(strtoul(v, nullptr, 10)) : fallback;
}

std::string whole_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool xml_number(const std::string& text, const std::string& name, double& value) {
    std::string open = "<" + name + ">";
    size_t at = text.find(open);
    if (at == std::string::npos) return false;
    char* end = nullptr;
    const char* start = text.c_str() + at + open.size();
    value = strtod(start, &end);
    return end != start;
}

// When and how one start of the wrapper is killed.
struct KILL_PLAN {
    std::string after_command;   // a text of the command record; empty: by time alone
    int occurrence = 1;          // the how-manieth such command of this start
    double delay = 0;            // seconds after that command began
    double fallback = 0;         // seconds after the start, if the command never comes
    bool whole_group = false;    // the wrapper's process group: its running command too

    std::string describe() const {
        char buf[256];
        if (after_command.empty()) {
            snprintf(buf, sizeof(buf), "%.2f s after the start", fallback);
        } else {
            snprintf(buf, sizeof(buf), "%.3f s after command #%d holding \"%s\" (else at %.2f s)",
                     delay, occurrence, after_command.c_str(), fallback);
        }
        return std::string(whole_group ? "group " : "wrapper ") + buf;
    }
};

// What one start looked like from outside, gathered while it ran.
struct WATCH {
    std::atomic<bool> stop{false};
    bool killed = false;
    std::string how;
    // elapsed_time of every complete graphics status written during this start.
    std::vector<double> elapsed_samples;
};

// The checkpoint record as the wrapper reads it.
struct RECORD {
    bool exists = false;
    int parse_result = 0;
    double elapsed = 0;
    double cpu = 0;
};

}  // namespace

class CrashRestartTest : public ProofTaskTest {
  protected:
    RECORD read_record() {
        RECORD r;
        r.exists = task_file_exists(VBOX_CHECKPOINT_FILENAME);
        if (!r.exists) return r;
        char cwd[4096];
        if (!getcwd(cwd, sizeof(cwd)) || chdir(task_dir().c_str()) != 0) {
            ADD_FAILURE() << "cannot enter the slot";
            return r;
        }
        VBOX_CHECKPOINT checkpoint;
        r.parse_result = checkpoint.parse();
        r.elapsed = checkpoint.elapsed_time;
        r.cpu = checkpoint.cpu_time;
        EXPECT_EQ(0, chdir(cwd));
        return r;
    }

    // Whether the VM has a snapshot of this name, and the guest step it holds (-1
    // when it has none or the step cannot be read).
    bool named_snapshot(const std::string& name, int& step) {
        step = -1;
        std::string list = vboxmanage({"snapshot", vm_name(), "list"});
        const std::string entry = "Name: " + name + " (UUID: ";
        size_t at = list.find(entry);
        if (at == std::string::npos) return false;
        at += entry.size();
        std::string uuid = list.substr(at, list.find(')', at) - at);
        std::string text = whole_file(task_dir() + "/" + vm_name() + "/Snapshots/" + uuid + "/Guest/step");
        if (!text.empty()) step = atoi(text.c_str());
        return true;
    }

    // The watcher of one start: finds the wrapper, kills it as planned, and samples
    // the graphics status that the wrapper rewrites every pass.
    void watch(const KILL_PLAN& plan, double started_wall, size_t record_offset, WATCH& w) {
        std::string record_text;
        size_t offset = record_offset;
        int seen = 0;
        double armed_at = -1;
        double last_updated = 0;
        const std::string graphics = task_dir() + "/graphics_status.xml";
        while (!w.stop.load()) {
            double t = wall_now() - started_wall;
            pid_t pid = w.killed ? -1 : wrapper_pid();
            if (pid > 0 && !plan.after_command.empty() && armed_at < 0) {
                std::string more = whole_file(record_path());
                if (more.size() > offset) {
                    record_text = more.substr(offset);
                    size_t from = 0;
                    for (size_t lf; (lf = record_text.find('\n', from)) != std::string::npos; from = lf + 1) {
                        if (record_text.substr(from, lf - from).find(plan.after_command) != std::string::npos &&
                            ++seen == plan.occurrence) {
                            armed_at = t + plan.delay;
                            break;
                        }
                    }
                    offset += from;
                }
            }
            bool due = (armed_at >= 0 && t >= armed_at) || t >= plan.fallback;
            if (pid > 0 && due) {
                kill(plan.whole_group ? -pid : pid, SIGKILL);
                w.killed = true;
                w.how = armed_at >= 0 && t >= armed_at ? plan.describe() : "at the fallback time of " + plan.describe();
            }
            std::string g = whole_file(graphics);
            double updated, elapsed;
            if (g.find("</graphics_status>") != std::string::npos && xml_number(g, "updated_time", updated) &&
                updated >= started_wall && updated != last_updated && xml_number(g, "elapsed_time", elapsed)) {
                last_updated = updated;
                w.elapsed_samples.push_back(elapsed);
            }
            sleep_seconds(0.004);
        }
    }

    KILL_PLAN draw_plan(std::mt19937& rng) {
        std::uniform_real_distribution<double> unit(0, 1);
        KILL_PLAN p;
        p.whole_group = unit(rng) < 0.35;
        // Short starts die anywhere in the start-up; long ones live past the tenth
        // pass, where the CPU time is first measured and a restart restores.
        p.fallback = unit(rng) < 0.5 ? 0.3 + 5.7 * unit(rng) : 9 + 5 * unit(rng);
        if (unit(rng) < 0.35) return p;
        // Commands worth dying in, the checkpoint's snapshot most of all.
        const std::string vm = vm_name();
        const std::vector<std::pair<std::string, int>> commands = {
            {"snapshot " + vm + " take", 6},     {"snapshot " + vm + " delete", 2},
            {"controlvm " + vm + " pause", 1},   {"controlvm " + vm + " resume", 1},
            {"snapshot " + vm + " restore", 2},               {"createvm", 1},
            {"storageattach", 1},                {"startvm", 1},
            {"controlvm " + vm + " poweroff", 1}, {"unregistervm", 1},
            {"closemedium", 1},
        };
        int total = 0;
        for (const auto& c : commands) total += c.second;
        int pick = std::uniform_int_distribution<int>(0, total - 1)(rng);
        for (const auto& c : commands) {
            if (pick < c.second) {
                p.after_command = c.first;
                break;
            }
            pick -= c.second;
        }
        // Checkpoints come about once a second: a take late in a long start too.
        bool take = p.after_command.find(" take") != std::string::npos;
        p.occurrence = std::uniform_int_distribution<int>(1, take ? 14 : 3)(rng);
        p.delay = 0.04 * unit(rng);
        return p;
    }
};

TEST_F(CrashRestartTest, TaskSurvivesKillsAtRandomMomentsAndCompletes) {
    const unsigned seed = env_number("VELMARA_CRASH_SEED", DEFAULT_SEED);
    const int kills = static_cast<int>(env_number("VELMARA_CRASH_KILLS", DEFAULT_KILLS));
    printf("crash-restart seed %u, %d kills (VELMARA_CRASH_SEED, VELMARA_CRASH_KILLS)\n", seed, kills);
    RecordProperty("seed", static_cast<int>(seed));
    std::mt19937 rng(seed);

    // A negative minimum interval cancels the random first-checkpoint offset (at
    // most 599 s) that every start draws: checkpoints then follow the client's
    // one-second period from the first second of each start.
    job("<memory_size_mb>64</memory_size_mb>\n"
        "<enable_shared_directory/>\n"
        "<enable_graphics_support/>\n"
        "<minimum_checkpoint_interval>-600</minimum_checkpoint_interval>\n"
        "<fraction_done_filename>progress.txt</fraction_done_filename>\n"
        "<completion_trigger_file>done.txt</completion_trigger_file>");
    guest();
    env("COUNTER_STEPS=" + std::to_string(GUEST_STEPS));
    env(std::string("COUNTER_GATE=") + GATE);

    const double test_started = wall_now();
    RECORD resumed_from;   // the record that the current start resumes from
    int kills_done = 0;
    bool finished = false;
    std::vector<std::string> story;
    for (int start = 1; !finished; ++start) {
        ASSERT_LT(wall_now() - test_started, test_bound_seconds(kills))
            << "the task did not complete in time after " << kills_done << " kills" << explain();

        // What the next start must resume from. Once the guest has written its
        // completion file the job is over: the next start only ends it.
        RECORD record = read_record();
        const bool guest_done = task_file_exists("shared/done.txt");
        std::string snapshot_name;
        int snapshot_step = -1;
        // A kill before the first write leaves none; once written it stays.
        if (resumed_from.exists) {
            ASSERT_TRUE(record.exists) << "the checkpoint record vanished" << explain();
        }
        if (record.exists) {
            ASSERT_EQ(0, record.parse_result) << "a torn checkpoint record" << explain();
            EXPECT_GE(record.elapsed, resumed_from.elapsed) << "the record went back in time";
            EXPECT_GE(record.cpu, resumed_from.cpu) << "the record lost CPU time";
            // The record's times belong to a snapshot that the VM must still have.
            if (record.cpu > 0 && !guest_done) {
                snapshot_name = "gavra_" + std::to_string(static_cast<long>(record.elapsed));
                EXPECT_TRUE(named_snapshot(snapshot_name, snapshot_step))
                    << "the record describes snapshot " << snapshot_name << ", which is gone:\n"
                    << vboxmanage({"snapshot", vm_name(), "list"}) << explain();
            }
        }
        resumed_from = record;

        CLIENT_SIM_CONFIG config = task();
        if (start > 1) config.files_dir.clear();   // the slot keeps its files
        size_t log_offset = log().size();
        size_t boots_seen = 0;
        {
            std::istringstream boots(task_file("shared/boots.txt"));
            for (std::string line; std::getline(boots, line);) ++boots_seen;
        }
        KILL_PLAN plan;
        bool kill_this_start = kills_done < kills;
        if (kill_this_start) {
            plan = draw_plan(rng);
        } else {
            std::filesystem::create_directories(task_dir() + "/shared");
            std::ofstream(task_dir() + "/shared/" + GATE) << "go\n";
        }
        WATCH w;
        const double started_wall = wall_now();
        const size_t record_offset = whole_file(record_path()).size();
        size_t record_lines_before = recorded().size();
        std::thread watcher([&] {
            if (kill_this_start) {
                watch(plan, started_wall, record_offset, w);
            } else {
                KILL_PLAN never;
                never.fallback = 1e9;
                watch(never, started_wall, record_offset, w);
            }
        });
        run(config);
        w.stop = true;
        watcher.join();
        wait_for_leftover_commands();
        const RUN_OUTCOME outcome = report_.runs.empty() ? RUN_OUTCOME() : report_.runs.back();
        story.push_back("start " + std::to_string(start) + ": " +
                        (w.killed ? "killed, " + w.how
                                  : outcome.finish_called ? "finished" : "ended by itself") +
                        "; resumed from elapsed " + std::to_string(record.elapsed) + ", cpu " +
                        std::to_string(record.cpu) +
                        (snapshot_step >= 0 ? ", snapshot " + snapshot_name + " at guest step " +
                                                  std::to_string(snapshot_step)
                                            : std::string()) +
                        (guest_done ? ", guest already done" : ""));
        if (w.killed) ++kills_done;

        // Time and CPU time resumed from the record and never went below it.
        if (!w.elapsed_samples.empty()) {
            EXPECT_DOUBLE_EQ(record.elapsed, w.elapsed_samples.front())
                << "start " << start << " did not resume elapsed time from the record";
        }
        for (double e : w.elapsed_samples) {
            EXPECT_GE(e, record.elapsed) << "start " << start << " reported elapsed time before the record";
        }
        for (const STATUS_REPORT& s : report_.statuses) {
            EXPECT_GE(s.current_cpu_time + 1e-6, record.cpu) << "start " << start << ": " << s.text;
            EXPECT_GE(s.checkpoint_cpu_time + 1e-6, record.cpu) << "start " << start << ": " << s.text;
        }

        // A restored start went on from the step that the restored snapshot holds.
        if (record.cpu > 0 && snapshot_step >= 0) {
            std::string new_log = log().substr(log_offset);
            const std::string started = "Successfully started VM. (PID = '";
            size_t at = new_log.find(started);
            std::vector<std::string> boots;
            std::istringstream in(task_file("shared/boots.txt"));
            for (std::string line; std::getline(in, line);) boots.push_back(line);
            if (at != std::string::npos) {
                int vm_pid = atoi(new_log.c_str() + at + started.size());
                std::string expected = "boot " + std::to_string(snapshot_step) + " " + std::to_string(vm_pid);
                bool found = false;
                for (size_t i = boots_seen; i < boots.size(); ++i) found = found || boots[i] == expected;
                // A kill before the guest's first line leaves nothing to look at.
                if (!w.killed || boots.size() > boots_seen) {
                    EXPECT_TRUE(found) << "start " << start << " expected \"" << expected << "\" in boots.txt:\n"
                                       << task_file("shared/boots.txt") << explain();
                    if (found) story.back() += "; the guest went on from it";
                }
            }
        }

        if (guest_done) {
            for (const std::string& line : recorded()) {
                if (record_lines_before-- > 0) continue;
                EXPECT_EQ(std::string::npos, line.find("createvm")) << "start " << start << ": " << line;
                EXPECT_EQ(std::string::npos, line.find("startvm")) << "start " << start << ": " << line;
            }
        }
        if (outcome.finish_called) {
            finished = true;
            EXPECT_EQ("0\n", outcome.finish_file) << explain();
        } else {
            // Killed, or a temporary exit that the client answers with a new start.
            ASSERT_TRUE(w.killed || outcome.temporary_exit)
                << "start " << start << " ended without a kill or an exit file" << explain();
        }
        if (HasFailure()) break;
    }

    std::string summary;
    for (const std::string& s : story) summary += s + "\n";
    printf("%s", summary.c_str());
    EXPECT_TRUE(finished) << summary;
    EXPECT_EQ(kills, kills_done) << summary;
    EXPECT_LE(0, log_line("VM Completion Message: counted to ")) << explain();
    expect_nothing_registered();
    EXPECT_FALSE(task_file_exists(vm_name())) << "the VM's folder is left in the slot";
}

// Every kind of final ending, its wrapper killed during the clean-up right after
// the disk image was deleted: the next start finds the ending recorded, removes
// what is left and ends with the same status, without building the VM again.
TEST_F(CrashRestartTest, AKillDuringTheFinalCleanUpKeepsEveryKindOfEnding) {
    const std::string base = "<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n";
    const struct {
        const char* why;
        const char* dir;
        std::string job;
        std::vector<std::string> env;
        const char* finish;
    } cases[] = {
        {"the job's duration", "duration", base + "<job_duration>3</job_duration>", {"COUNTER_STEPS=1000"}, "0\n"},
        {"the guest's own power-off, no other way to finish", "poweroff", base,
         {"COUNTER_STEPS=1000", "COUNTER_SAY_AT=2", "COUNTER_SAY=VBOXSIM:POWEROFF"}, "0\n"},
        {"the completion file", "completion", base + "<completion_trigger_file>done.txt</completion_trigger_file>",
         {"COUNTER_STEPS=4"}, "0\n"},
        {"the guest's power-off before its duration", "premature", base + "<job_duration>1000</job_duration>",
         {"COUNTER_STEPS=1000", "COUNTER_SAY_AT=2", "COUNTER_SAY=VBOXSIM:POWEROFF"}, "194\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        set_task_dir(slot_dir_ + "/" + c.dir);
        job(c.job);
        guest();
        CLIENT_SIM_CONFIG config = task();
        config.env = c.env;

        // The first start, killed once its clean-up has deleted the disk image.
        const size_t offset = whole_file(record_path()).size();
        std::atomic<bool> over{false};
        bool killed = false;
        std::thread killer([&] {
            while (!over.load()) {
                std::string more = whole_file(record_path());
                if (more.size() > offset) {
                    std::istringstream lines(more.substr(offset));
                    for (std::string l; std::getline(lines, l);) {
                        if (l.find("closemedium") == std::string::npos || l.find("--delete") == std::string::npos) {
                            continue;
                        }
                        sleep_seconds(0.3);
                        pid_t pid = wrapper_pid();
                        if (pid > 0 && kill(pid, SIGKILL) == 0) killed = true;
                        return;
                    }
                }
                sleep_seconds(0.01);
            }
        });
        run(config);
        over = true;
        killer.join();
        wait_for_leftover_commands();
        ASSERT_TRUE(killed) << "the clean-up never deleted the disk image" << explain();
        ASSERT_FALSE(report_.runs.back().finish_called) << "killed before its end" << explain();

        // The next start, as the client would make it.
        config.files_dir.clear();
        const size_t lines_before = recorded().size();
        run(config);
        const RUN_OUTCOME& r = report_.runs.back();
        EXPECT_TRUE(r.finish_called) << explain();
        EXPECT_EQ(c.finish, r.finish_file) << explain();
        std::vector<std::string> lines = recorded();
        for (size_t i = lines_before; i < lines.size(); ++i) {
            EXPECT_EQ(std::string::npos, lines[i].find("createvm")) << lines[i];
            EXPECT_EQ(std::string::npos, lines[i].find("startvm")) << lines[i];
        }
        EXPECT_LE(0, log_line("before the wrapper was stopped; removing what is left of the VM.")) << explain();
        expect_nothing_registered();
    }
}
