// SPDX-License-Identifier: Apache-2.0
// The process tree: the stat-line parser, the tree rules on made-up snapshots, and
// the real thing on a tree of child and grandchild processes started here.
#include "lib/procinfo.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/testsupport/slot_dir_test.h"

namespace {

double ticks() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }
double page() { return static_cast<double>(sysconf(_SC_PAGESIZE)); }

PROCINFO record(int pid, int ppid, double cpu, double vsz, double rss, const char* command = "x") {
    PROCINFO p;
    p.pid = pid;
    p.ppid = ppid;
    p.cpu_time = cpu;
    p.vsz_bytes = vsz;
    p.rss_bytes = rss;
    snprintf(p.command, sizeof(p.command), "%s", command);
    return p;
}

PROC_MAP snapshot_of(const std::vector<PROCINFO>& records) {
    PROC_MAP pm;
    for (const PROCINFO& p : records) pm.emplace(p.pid, p);
    find_children(pm);
    return pm;
}

// The state letter of a live process, or 0 when it cannot be read.
char state_of(int pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char* close = strrchr(buf, ')');
    return close && close[1] == ' ' ? close[2] : 0;
}

}  // namespace

TEST(ProcStatTest, ParsesTheSevenValuesWhateverTheCommandName) {
    const char* tail = " S 1000 1234 1234 34816 1234 4194304 1500 0 7 0 250 130 0 0 20 0 1 0 "
                       "12345 23887872 1300 18446744073709551615 1 1 0 0 0 0 65536 3686404 1266761467 0 0 0 "
                       "17 3 0 0 0 0 0";
    for (const char* command : {"bash", "Web Content", "a) b (c", "x)", "(", ")) R 1 2 3 (", ""}) {
        std::string line = std::string("1234 (") + command + ")" + tail + "\n";
        PROCINFO p;
        ASSERT_TRUE(parse_proc_stat(line.c_str(), p)) << line;
        EXPECT_EQ(1234, p.pid) << command;
        EXPECT_EQ(1000, p.ppid) << command;
        EXPECT_STREQ(command, p.command);
        EXPECT_EQ(7u, p.pageins) << command;
        EXPECT_DOUBLE_EQ(380 / ticks(), p.cpu_time) << command;
        EXPECT_EQ(0.0, p.system_time) << command;
        EXPECT_EQ(23887872.0, p.vsz_bytes) << command;
        EXPECT_EQ(1300 * page(), p.rss_bytes) << command;
        EXPECT_FALSE(p.visited || p.belongs_to_client || p.spare_flag) << command;
    }
    // A command longer than the record's field is cut, not overrun.
    std::string long_name(400, 'n');
    PROCINFO p;
    ASSERT_TRUE(parse_proc_stat(("9 (" + long_name + ")" + tail).c_str(), p));
    EXPECT_EQ(255u, strlen(p.command));
}

TEST(ProcStatTest, RejectsIncompleteOrForeignLines) {
    for (const char* line : {"", "\n", "1234", "1234 (bash", "1234 bash) S 1 2",
                             "1234 (bash) S 1000 1234 1234 34816",      // cut short
                             "x (bash) S 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1",
                             "-5 (bash) S 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1",
                             "12x (bash) S 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1",
                             ")1 (bash S 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1"}) {
        PROCINFO p;
        EXPECT_FALSE(parse_proc_stat(line, p)) << line;
    }
}

TEST(ProcTreeRulesTest, TotalsSumTimesAndTakeTheLargestDescendantSize) {
    // 10 -> {20 -> {40}, 30}; 99 stands apart.
    PROC_MAP pm = snapshot_of({record(10, 1, 1, 100, 50), record(20, 10, 2, 300, 10),
                               record(30, 10, 4, 50, 70), record(40, 20, 8, 500, 5),
                               record(99, 1, 100, 9000, 9000, "viewer")});
    EXPECT_EQ((std::vector<int>{20, 30}), pm[10].children);
    EXPECT_EQ((std::vector<int>{40}), pm[20].children);

    PROCINFO total;
    total.pid = 10;
    procinfo_app(total, nullptr, pm, "viewer");
    EXPECT_EQ(15.0, total.cpu_time);
    EXPECT_EQ(500.0, total.vsz_bytes);
    EXPECT_EQ(70.0, total.rss_bytes);
    for (int pid : {10, 20, 30, 40}) {
        EXPECT_TRUE(pm[pid].visited && pm[pid].belongs_to_client) << pid;
    }
    EXPECT_FALSE(pm[99].visited);
    EXPECT_TRUE(pm[99].belongs_to_client) << "marked as the graphics program, not counted";

    // Listed other processes are counted with their own trees.
    pm = snapshot_of({record(10, 1, 1, 100, 50), record(20, 10, 2, 300, 10), record(99, 1, 100, 60, 60)});
    std::vector<int> others = {99};
    PROCINFO both;
    both.pid = 10;
    procinfo_app(both, &others, pm, nullptr);
    EXPECT_EQ(103.0, both.cpu_time);
    EXPECT_EQ(360.0, both.vsz_bytes);   // 100 raised to 300 by child 20, then 99's own 60
}

TEST(ProcTreeRulesTest, LoopsInTheTreeAreWalkedOnce) {
    // 1 and 2 claim each other as parent; 3 is a child of 2, listed after 1. The
    // walk ends a child list at the first process already counted, so each of 1
    // and 2 counts once and 3 is not reached.
    PROC_MAP pm = snapshot_of({record(1, 2, 1, 0, 0), record(2, 1, 2, 0, 0), record(3, 2, 4, 0, 0)});
    PROCINFO total;
    total.pid = 1;
    procinfo_app(total, nullptr, pm, nullptr);
    EXPECT_EQ(3.0, total.cpu_time);
    EXPECT_FALSE(pm[3].visited);

    PROCINFO unknown;
    unknown.pid = 12345;
    procinfo_app(unknown, nullptr, pm, nullptr);
    EXPECT_EQ(0.0, unknown.cpu_time);
}

TEST(ProcSnapshotTest, HoldsThisProcessAndAConsistentTree) {
    PROC_MAP pm;
    ASSERT_EQ(0, procinfo_setup(pm));
    int self = getpid();
    ASSERT_EQ(1u, pm.count(self));
    const PROCINFO& me = pm[self];
    EXPECT_EQ(getppid(), me.ppid);
    EXPECT_TRUE(me.belongs_to_client);
    EXPECT_GT(me.vsz_bytes, 0.0);
    EXPECT_GT(me.rss_bytes, 0.0);
    char comm[64] = {0};
    FILE* f = fopen("/proc/self/comm", "re");
    ASSERT_NE(nullptr, f);
    ASSERT_NE(nullptr, fgets(comm, sizeof(comm), f));
    fclose(f);
    comm[strcspn(comm, "\n")] = '\0';
    EXPECT_STREQ(comm, me.command);

    for (const auto& kv : pm) {
        EXPECT_EQ(kv.first, kv.second.pid);
        EXPECT_FALSE(kv.second.visited);
        for (int child : kv.second.children) {
            ASSERT_EQ(1u, pm.count(child));
            EXPECT_EQ(kv.first, pm[child].ppid);
        }
    }
}

// A real tree of processes started by the test: A {A1 {A1x}, A2}, B {B1}. Each
// process reports (node, pid, parent pid) once it is set up and then waits for a
// signal. The test process is made a subreaper, so orphans come back to it and
// everything started here can be reaped.
class ProcTreeTest : public SlotDirTest {
  protected:
    enum { A, A1, A1X, A2, B, B1, NODES };
    struct REPORT {
        int node, pid, ppid;
    };

    void SetUp() override {
        SlotDirTest::SetUp();
        ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    }

    void TearDown() override {
        // Whatever came up, reported or not, is ended and reaped.
        std::vector<int> all;
        get_descendants(getpid(), all);
        all.insert(all.end(), top_.begin(), top_.end());
        all.insert(all.end(), pid_.begin(), pid_.end());
        for (int pid : all) {
            if (pid > 0) kill(pid, SIGKILL);
        }
        reap_all(10.0);
        SlotDirTest::TearDown();
    }

    // Starts the tree; A1x first burns `burn_seconds` of CPU time.
    void start_tree(double burn_seconds) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        fflush(stdout);
        fflush(stderr);
        for (int top : {A, B}) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid > 0) top_.push_back(pid);
            if (pid == 0) {
                close(fds[0]);
                int null_fd = open("/dev/null", O_RDWR);
                for (int fd = 0; fd < 3; fd++) dup2(null_fd, fd);
                run_node(top, fds[1], burn_seconds);
            }
        }
        close(fds[1]);
        pid_.assign(NODES, 0);
        ppid_.assign(NODES, 0);
        int got = 0;
        while (got < NODES) {
            struct pollfd pfd = {fds[0], POLLIN, 0};
            ASSERT_EQ(1, poll(&pfd, 1, 20000)) << "the tree did not come up";
            REPORT r;
            ASSERT_EQ(static_cast<ssize_t>(sizeof(r)), read(fds[0], &r, sizeof(r)));
            ASSERT_TRUE(r.node >= 0 && r.node < NODES);
            pid_[r.node] = r.pid;
            ppid_[r.node] = r.ppid;
            got++;
        }
        close(fds[0]);
    }

    // Only in the forked process; never returns.
    [[noreturn]] static void run_node(int node, int report_fd, double burn_seconds) {
        static const std::map<int, std::vector<int>> kids = {{A, {A1, A2}}, {A1, {A1X}}, {B, {B1}}};
        auto it = kids.find(node);
        if (it != kids.end()) {
            for (int kid : it->second) {
                pid_t pid = fork();
                if (pid == 0) run_node(kid, report_fd, burn_seconds);
            }
        }
        if (node == A1X) burn(burn_seconds);
        REPORT r = {node, getpid(), getppid()};
        if (write(report_fd, &r, sizeof(r)) != static_cast<ssize_t>(sizeof(r))) _exit(3);
        for (;;) pause();
    }

    static void burn(double seconds) {
        volatile unsigned long sink = 0;
        struct timespec ts;
        do {
            for (int i = 0; i < 100000; i++) sink = sink + i;
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        } while (ts.tv_sec + ts.tv_nsec / 1e9 < seconds);
    }

    // The nodes' ids in the order a depth-first walk from `node` gives: children by
    // ascending id, each before its own descendants.
    std::vector<int> expected_below(const std::vector<int>& kids) {
        std::vector<int> sorted = kids;
        std::sort(sorted.begin(), sorted.end(), [this](int a, int b) { return pid_[a] < pid_[b]; });
        std::vector<int> out;
        for (int k : sorted) {
            out.push_back(pid_[k]);
            std::vector<int> below;
            if (k == A) below = expected_below({A1, A2});
            if (k == A1) below = expected_below({A1X});
            if (k == B) below = expected_below({B1});
            out.insert(out.end(), below.begin(), below.end());
        }
        return out;
    }

    // Reaps every child (orphans included) until none is left or time runs out;
    // returns the statuses by pid.
    std::map<int, int> reap_all(double seconds) {
        std::map<int, int> statuses;
        for (int i = 0; i < seconds * 100; i++) {
            int status;
            pid_t r = waitpid(-1, &status, WNOHANG);
            if (r > 0) {
                statuses[r] = status;
                continue;
            }
            if (r < 0 && errno == ECHILD) break;
            usleep(10000);
        }
        return statuses;
    }

    // True when every process of the tree ended by SIGTERM: reaped here with that
    // status, or already reaped by the library's own waitpid.
    void expect_all_terminated() {
        std::map<int, int> statuses = reap_all(15.0);
        for (int node = 0; node < NODES; node++) {
            int pid = pid_[node];
            auto it = statuses.find(pid);
            if (it != statuses.end()) {
                EXPECT_TRUE(WIFSIGNALED(it->second) && WTERMSIG(it->second) == SIGTERM)
                    << "node " << node << " status " << it->second;
            } else {
                EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "node " << node << " still there";
            }
        }
    }

    std::vector<int> top_, pid_, ppid_;
};

TEST_F(ProcTreeTest, DescendantsComeDepthFirstInAscendingOrder) {
    start_tree(0);
    EXPECT_EQ(getpid(), ppid_[A]);
    EXPECT_EQ(pid_[A1], ppid_[A1X]);

    std::vector<int> pids = {-7};   // emptied first
    get_descendants(getpid(), pids);
    EXPECT_EQ(expected_below({A, B}), pids);
    get_descendants(pid_[A], pids);
    EXPECT_EQ(expected_below({A1, A2}), pids);
    get_descendants(pid_[A2], pids);
    EXPECT_TRUE(pids.empty());
    get_descendants(INT_MAX, pids);
    EXPECT_TRUE(pids.empty());

    PROC_MAP pm;
    ASSERT_EQ(0, procinfo_setup(pm));
    std::vector<int> kids_of_a = pm[pid_[A]].children;
    EXPECT_EQ(2u, kids_of_a.size());
    EXPECT_TRUE(std::is_sorted(kids_of_a.begin(), kids_of_a.end()));
}

TEST_F(ProcTreeTest, TreeSnapshotIsThatPartOfTheWholeTable) {
    start_tree(0);
    // A child started by another thread is listed under that thread, not under the
    // main one, as long as that thread lives; it must be found all the same.
    int hold[2];
    ASSERT_EQ(0, pipe2(hold, O_CLOEXEC));
    int started[2];
    ASSERT_EQ(0, pipe2(started, O_CLOEXEC));
    std::thread starter([&hold, &started] {
        pid_t pid = fork();
        if (pid == 0) {
            // Holds neither the pipes nor the test's output.
            for (int fd : {hold[0], hold[1], started[0], started[1]}) close(fd);
            int null_fd = open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; fd++) dup2(null_fd, fd);
            for (;;) pause();
        }
        ssize_t ignored = write(started[1], &pid, sizeof(pid));
        (void)ignored;
        char c;
        while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
        }
    });
    // Lets the thread end on every way out of the test, failed assertions included.
    struct RELEASE {
        std::thread& starter;
        int* hold;
        int* started;
        ~RELEASE() {
            ssize_t ignored = write(hold[1], "x", 1);
            (void)ignored;
            starter.join();
            for (int fd : {hold[0], hold[1], started[0], started[1]}) close(fd);
        }
    };
    std::unique_ptr<RELEASE> release(new RELEASE{starter, hold, started});
    pid_t from_thread = -1;
    ASSERT_EQ(static_cast<ssize_t>(sizeof(from_thread)),
              read(started[0], &from_thread, sizeof(from_thread)));
    ASSERT_GT(from_thread, 0);
    top_.push_back(from_thread);

    PROC_MAP whole, tree;
    ASSERT_EQ(0, procinfo_setup(whole));
    for (int top : {static_cast<int>(getpid()), pid_[A], pid_[B1]}) {
        ASSERT_EQ(0, procinfo_setup_tree(top, tree));
        std::set<int> expected;
        std::vector<int> pending = {top};
        while (!pending.empty()) {
            int id = pending.back();
            pending.pop_back();
            if (!expected.insert(id).second) continue;
            pending.insert(pending.end(), whole[id].children.begin(), whole[id].children.end());
        }
        std::set<int> got;
        for (const auto& kv : tree) got.insert(kv.first);
        EXPECT_EQ(expected, got) << "tree of " << top;
        for (const auto& kv : tree) {
            ASSERT_EQ(1u, whole.count(kv.first));
            EXPECT_EQ(whole[kv.first].ppid, kv.second.ppid);
            EXPECT_STREQ(whole[kv.first].command, kv.second.command);
            EXPECT_EQ(whole[kv.first].belongs_to_client, kv.second.belongs_to_client);
            EXPECT_EQ(whole[kv.first].children, kv.second.children);
            EXPECT_FALSE(kv.second.visited);
        }
    }
    ASSERT_EQ(0, procinfo_setup_tree(getpid(), tree));
    EXPECT_EQ(1u, tree.count(from_thread));
    EXPECT_EQ(1u, tree.count(pid_[A1X]));
    release.reset();

    ASSERT_EQ(0, procinfo_setup_tree(INT_MAX, tree));
    EXPECT_TRUE(tree.empty());
    ASSERT_EQ(0, procinfo_setup_tree(-1, tree));
    EXPECT_TRUE(tree.empty());
}

TEST_F(ProcTreeTest, TreeCpuTimeCountsEveryDescendant) {
    const double burn_seconds = 0.3;
    start_tree(burn_seconds);
    double burner = process_tree_cpu_time(pid_[A1X]);
    double a = process_tree_cpu_time(pid_[A]);
    double a2 = process_tree_cpu_time(pid_[A2]);
    // The kernel accounts in clock ticks, so allow a few of them.
    EXPECT_GE(burner, burn_seconds - 5 / ticks());
    EXPECT_GE(a, burner + a2);
    EXPECT_GE(process_tree_cpu_time(getpid()), a + process_tree_cpu_time(pid_[B]));
    EXPECT_EQ(0.0, process_tree_cpu_time(INT_MAX));
    EXPECT_EQ(0.0, process_tree_cpu_time(-1));
}

TEST_F(ProcTreeTest, SuspendAndResumeReachEveryDescendant) {
    start_tree(0);
    auto wait_for = [this](bool stopped) {
        for (int node = 0; node < NODES; node++) {
            char state = 0;
            for (int i = 0; i < 500; i++) {
                state = state_of(pid_[node]);
                if ((state == 'T') == stopped) break;
                usleep(10000);
            }
            EXPECT_EQ(stopped, state == 'T') << "node " << node << " state " << state;
        }
    };
    suspend_or_resume_descendants(false);
    wait_for(true);
    suspend_or_resume_descendants(true);
    wait_for(false);
}

TEST_F(ProcTreeTest, KillDescendantsWithoutAChildEndsThemAllAtOnce) {
    start_tree(0);
    kill_descendants(0);
    expect_all_terminated();
}

TEST_F(ProcTreeTest, KillDescendantsOfOneChildWaitsThenEndsTheRest) {
    // SIGTERM goes to A alone; its orphans and B are still running when the ten
    // seconds are up, and then get the signal too.
    start_tree(0);
    kill_descendants(pid_[A]);
    expect_all_terminated();
}

TEST_F(ProcTreeTest, AnyProcessExistsOnlySeesChildren) {
    start_tree(0);
    std::vector<int> grandchildren = {pid_[A1], pid_[A1X], pid_[B1]};
    EXPECT_FALSE(any_process_exists(grandchildren));
    std::vector<int> with_child = {pid_[A1], pid_[B]};
    EXPECT_TRUE(any_process_exists(with_child));
    std::vector<int> nonsense = {0, -1};
    EXPECT_FALSE(any_process_exists(nonsense)) << "0 and -1 would ask about any child";
}
