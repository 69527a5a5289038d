// SPDX-License-Identifier: Apache-2.0
// The stand-in against a real VirtualBox 7.0.14 (real-7.0.14/, README.md there
// says where each file comes from): every command of the transcripts replayed in
// their order against the stand-in at version 7.0.14, its output compared line by
// line with the real one and its exit status exactly. Only what differs from run
// to run is masked (UUIDs, times, MAC addresses, process ids, the host's own
// values); names and paths are the transcripts' own, the test's folders standing
// in for <work>, <run> and <home>. Each step table names every block of its
// transcript, so a block added to the fixture without a step fails the test.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "sim/vbox/sim_test_fixture.h"
#include "tests/sim/real_transcripts.h"

namespace {

using realvbox::BLOCK;
using realvbox::TRANSCRIPT;

// VBM: run VBoxManage with the arguments; ST: the state lines of showvminfo;
// HB: the guest's heartbeat and the state; LS: the names in folders; CAT: files;
// KILL: SIGKILL to the VM process, then the state it leaves (the block's notes);
// SKIP: a block the stand-in does not replay (the text says why), SETUP its
// stand-in; LOG: a VBox.log section against a log file of the machine.
enum KIND { VBM, ST, HB, LS, CAT, KILL, SKIP, LOG, GUEST_LOG };

// One row of a step table, run by step(). For LOG and GUEST_LOG the three arguments are read by
// position. The last field has a second use: on a VBM row a non-empty text limits the check to the
// exit status, while for CAT and LS rows step() does not look at it.
struct STEP {
    KIND kind;
    std::vector<std::string> args;   // VBM: arguments; LOG: section, machine, log file; others: machine / paths
    std::string why;                 // SKIP: the reason
};

// Leaves the reason empty, which makes step() compare the output as well as the exit status. A row
// that is to check the status alone has to be written out with its braces.
STEP V(std::vector<std::string> a) { return {VBM, std::move(a), ""}; }
STEP STATE_OF(const std::string& vm) { return {ST, {vm}, ""}; }
STEP SKIPPED(const std::string& why) { return {SKIP, {}, why}; }

// Holds one simulated host per test: its own folders, its own HOME and the pairs of names that
// differ from the transcripts. replay() walks a hand-written table through step(), and
// replay_trace() takes its commands from a recorded trace. Both go through run(), place() and
// masked(), so placeholders can be used in arguments throughout.
class VBoxSimReal7014Test : public VBoxSimTest {
  protected:
    // The base class goes first because the folders below are built from slot_dir_. The variables
    // are set in this process, and run() hands its environment to each command it starts.
    void SetUp() override {
        VBoxSimTest::SetUp();
        work_ = slot_dir_ + "/work";
        home_ = slot_dir_ + "/home";
        run_ = slot_dir_ + "/run";
        for (const auto& d : {work_, home_, run_}) std::filesystem::create_directories(d);
        // The old value is copied into a string before setenv, since the pointer from getenv may
        // no longer be valid once the variable is changed.
        const char* h = getenv("HOME");
        old_home_ = h ? h : "";
        setenv("HOME", home_.c_str(), 1);
        // The real host's condition: no extension pack, no guest additions.
        std::ofstream(slot_dir_ + "/host.faults") << "no-extpack\nno-additions\n";
        // The variable holds the path of the file just written, not the conditions themselves. The
        // stream above was a temporary, so its lines are already flushed when the first command
        // starts.
        setenv("VBOXSIM_FAULTS", (slot_dir_ + "/host.faults").c_str(), 1);
    }
    // HOME is put back last, so the base class's own clean-up still runs with the test's folder as
    // HOME.
    void TearDown() override {
        VBoxSimTest::TearDown();
        setenv("HOME", old_home_.c_str(), 1);
    }

    std::string fixture(const std::string& name) { return std::string(REAL_7_0_14_DIR) + "/" + name; }

    // Placeholders of the transcripts to the test's folders, and back.
    std::string place(std::string s) const {
        // Pairs are applied one after the other, and the search goes on behind the text just
        // inserted. A replacement that contains its own key therefore cannot loop forever. With
        // work_ as /s/work, "<work>/test/vms" becomes "/s/work/test/vms".
        for (const auto& kv : substitutions()) {
            for (size_t at = s.find(kv.first); at != std::string::npos; at = s.find(kv.first, at + kv.second.size()))
                s.replace(at, kv.first.size(), kv.second);
        }
        return s;
    }
    std::string unplace(std::string s) const {
        // The same walk with key and value exchanged: "/s/work/test/vms" in an answer becomes
        // "<work>/test/vms" again. Host ports and UUIDs from stand_ins_ go back to the numbers of
        // the recorded run in the same way.
        for (const auto& kv : substitutions()) {
            for (size_t at = s.find(kv.second); at != std::string::npos; at = s.find(kv.second, at + kv.first.size()))
                s.replace(at, kv.second.size(), kv.first);
        }
        return s;
    }
    std::vector<std::pair<std::string, std::string>> substitutions() const {
        std::vector<std::pair<std::string, std::string>> out = {{"<work>", work_}, {"<run>", run_}, {"<home>", home_}};
        for (const auto& p : stand_ins_) out.push_back(p);
        return out;
    }

    // The order matters. Paths and ids are first turned back to the transcript's names, while they
    // can still be recognised; then the varying values are masked; known_differences() comes last
    // because it looks for the <uuid> mark. Wanted and received lines both pass through here, so a
    // new mask applies to both sides.
    std::vector<std::string> masked(const std::vector<std::string>& lines) const {
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(known_differences(realvbox::mask(unplace(l))));
        return out;
    }

    // What the stand-in cannot do alike (sim/vbox/README.md, "Compared with a real
    // 7.0.14", says why), and what the test's own guest and images decide.
    static std::string known_differences(std::string line) {
        // A snapshot gives the current state a differencing image in Snapshots/.
        static const std::regex disk("^(\"[^\"]+-\\d+-\\d+\")=\"[^\"]*\\.vdi\"$");
        // The guest's screen (a real guest's BIOS and kernel set it).
        static const std::regex video("^VideoMode=.*");
        // Both spellings of the mark are brought to upper case, so a line compares equal whichever
        // of the two it carried.
        static const std::regex uuid("<uuid>");
        // Only attachments whose value ends in .vdi are masked. "Hard Disk
        // Controller-0-0"="/x/disk.vdi" keeps its key and gets the value <DISK>, while an empty
        // port with the value "none" is still compared as it stands. That a disk is attached, and
        // where, thus remains checked.
        line = std::regex_replace(line, disk, "$1=<DISK>");
        line = std::regex_replace(line, video, "VideoMode=<GUEST>");
        return std::regex_replace(line, uuid, "<UUID>");
    }

    // Runs VBoxManage with exactly these arguments, its streams apart.
    VBM_STREAMS run(const std::vector<std::string>& args) {
        // Placeholders are replaced here, so callers may pass arguments just as the transcript
        // writes them. No shell is involved: each string reaches the tool as one argument, with
        // its spaces, and an empty one (as after --setuuid) stays an argument of its own.
        VBM_STREAMS res;
        std::vector<std::string> copy = {"VBoxManage"};
        for (const auto& a : args) copy.push_back(place(a));
        // The pointers lead into the strings of copy, so they are taken only after the last
        // push_back; a vector that grows moves its strings and would leave earlier pointers
        // dangling. posix_spawn needs the closing null pointer.
        std::vector<char*> argv;
        for (auto& s : copy) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        // Plain files rather than pipes take the output. Reading a pipe to its end would wait for
        // any process that still holds the stream, such as a VM left running by startvm. The two
        // names are reused, and O_TRUNC empties them for each command.
        std::string out_name = slot_dir_ + "/.out", err_name = slot_dir_ + "/.err";
        int out_fd = open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err_fd = open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // dup2 clears the close-on-exec flag on the copies, so the child keeps 1 and 2, while the
        // two descriptors opened above close by themselves when the tool starts.
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
        posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
        pid_t pid = 0;
        std::string path = tool();
        // posix_spawn returns its error as a number, with 0 for success. Only then is there a
        // child to wait for.
        if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            // A signal that arrives during the wait is no end of the child: the call is repeated
            // on EINTR, otherwise status would be read before it is set.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            // An end by a signal gives -1, which cannot be mistaken for an exit status, since
            // those lie between 0 and 255.
            res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        close(out_fd);
        close(err_fd);
        res.out = realvbox::read_text(out_name);
        res.err = realvbox::read_text(err_name);
        return res;
    }

    // Asks the tool instead of building the path from the name. The greedy group runs to the last
    // slash: CfgFile="/s/work/test/vms/velmara_g3/velmara_g3.vbox" gives
    // "/s/work/test/vms/velmara_g3". An unknown machine has no such line and gives an empty
    // string.
    std::string machine_folder(const std::string& vm) {
        std::string info = run({"showvminfo", vm, "--machinereadable"}).out;
        std::smatch m;
        static const std::regex cfg("CfgFile=\"(.*)/[^/]*\"");
        if (std::regex_search(info, m, cfg)) return m[1].str();
        return "";
    }

    // The test on the first seven characters also lets VMStateChangeTime through, so a machine
    // normally gives two lines. Callers that want the state alone take the first. For an unknown
    // machine the list is empty, which they have to check before indexing.
    std::vector<std::string> state_lines(const std::string& vm) {
        std::vector<std::string> out;
        for (const auto& l : realvbox::split_lines(run({"showvminfo", vm, "--machinereadable"}).out))
            if (l.compare(0, 7, "VMState") == 0) out.push_back(l);
        return out;
    }

    // Reads the id from the machine's current log; 12 is the length of the label, so "Process ID:
    // 4711" gives 4711. The result is 0 when there is no log or no such line, and callers must
    // test for that before using it as a process id.
    int vm_process(const std::string& vm) {
        std::string log = realvbox::read_text(machine_folder(vm) + "/Logs/VBox.log");
        size_t p = log.find("Process ID: ");
        return p == std::string::npos ? 0 : atoi(log.c_str() + p + 12);
    }

    // The lines of a VBox.log that a section of the transcripts holds.
    static std::vector<std::string> log_lines(const std::string& text, bool guest) {
        std::vector<std::string> out;
        for (const auto& l : realvbox::split_lines(text)) {
            // Two selections from the same log: the guest's own messages, or the lines that tell
            // the course of the run. Column 15 lies directly behind a time stamp such as
            // 00:00:01.234567, which ties the process line to the start of the message instead of
            // finding the words anywhere in it.
            bool wanted = guest ? l.find("VMMDev: Guest Log: velmara-guest") != std::string::npos
                                : l.compare(15, 13, " Process ID: ") == 0 ||
                                      l.find("Console: Machine state changed to") != std::string::npos ||
                                      l.find("Changing the VM state from") != std::string::npos ||
                                      l.find(" SSM: ") != std::string::npos;
            if (wanted) out.push_back(l);
        }
        return out;
    }

    // With compare false the commands still run and must still match the transcript's command
    // lines, but output, exit status and left-over blocks are not checked. This serves to build a
    // machine from the first part of a transcript.
    void replay(const std::string& file, const std::vector<STEP>& steps, bool compare = true);
    // The index next belongs to replay() and is advanced here, once for each row that stands for a
    // block.
    void step(const TRANSCRIPT& t, size_t& next, const STEP& s, bool compare, const std::string& where);
    void replay_trace(const std::string& name);
    // The files velmara made before the command: the images the real VirtualBox found.
    void make_task_files(const realvbox::TRACE_RECORD& r) {
        // Looks at the recorded answer first. Where the real VirtualBox said that the file was not
        // there, creating it would make the simulated command succeed and the replay differ.
        bool not_found = false;
        for (const auto& l : r.lines) not_found = not_found || l.find("Could not find file for the medium") == 0 ||
                                                  l.find("VBoxManage: error: Could not find file") == 0;
        // Looks at each word together with the one behind it, so the last word is never taken as a
        // keyword without a value. "--medium none" is left alone because the value does not start
        // with <run>/.
        for (size_t i = 0; i + 1 < r.words.size(); ++i) {
            bool names_file = r.words[i] == "--medium" || r.words[i] == "showhdinfo" || r.words[i] == "disk" ||
                              r.words[i] == "dvd" || r.words[i] == "floppy";
            const std::string& path = r.words[i + 1];
            // A file that exists is kept, as an earlier command may have attached or changed it.
            if (!names_file || path.find("<run>/") != 0 || not_found || file_exists(place(path))) continue;
            std::filesystem::create_directories(std::filesystem::path(place(path)).parent_path());
            std::ofstream(place(path)) << "a task's image, no guest program in it";
        }
    }
    static bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    std::string work_, home_, run_, old_home_;
    // What the transcripts name and the test has its own of: host ports, UUIDs.
    std::vector<std::pair<std::string, std::string>> stand_ins_;
};

// Joins without any quoting, which is how the transcripts must write their commands too: a
// controller name with spaces stands bare, and the empty value after --setuuid shows as two spaces
// in a row. Placeholders stay in, since the result is compared with the transcript and not run.
std::string render(const std::vector<std::string>& args) {
    std::string s = "VBoxManage";
    for (const auto& a : args) s += " " + a;
    return s;
}

// Takes the file names from recorded "ls -la" output. Lines that do not begin with -, d or l, such
// as the total and the folder headings, are passed over. The name is what follows the last space.
// The dot entries go because directory_iterator does not report them, and the list is sorted
// because the order on disk is arbitrary.
std::vector<std::string> names_in_listing(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (l.empty() || (l[0] != '-' && l[0] != 'd' && l[0] != 'l')) continue;
        std::string name = l.substr(l.rfind(' ') + 1);
        if (name != "." && name != "..") out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Carries out one row and compares it with its block. The assertions here end only this function,
// so replay() has to look for a fatal failure afterwards.
void VBoxSimReal7014Test::step(const TRANSCRIPT& t, size_t& next, const STEP& s, bool compare,
                               const std::string& where) {
    // Log rows are answered from the transcript's named sections and return before next is
    // touched. They can stand anywhere in a table without shifting the blocks.
    if (s.kind == LOG || s.kind == GUEST_LOG) {
        auto found = t.sections.find(s.args[0]);
        ASSERT_NE(t.sections.end(), found) << where << ": no section " << s.args[0];
        std::string folder = machine_folder(s.args[1]);
        std::string section;
        for (const auto& l : found->second) section += l + "\n";
        // The recorded section passes through the same selection as the log, so other lines in it
        // do no harm.
        std::vector<std::string> want = masked(log_lines(section, s.kind == GUEST_LOG)), got;
        // The guest's lines may still be on their way.
        wait_for([&] {
            // The log is read again on each try. If the wait runs out, got holds the last reading
            // and the comparison below shows what is different.
            got = masked(log_lines(realvbox::read_text(folder + "/Logs/" + s.args[2]), s.kind == GUEST_LOG));
            return got == want;
        }, 10);
        if (compare) {
            std::string d = realvbox::compare_merged(want, got, {});
            EXPECT_TRUE(d.empty()) << where << ": " << s.args[0] << "\n" << d;
        }
        return;
    }
    ASSERT_LT(next, t.blocks.size()) << where << ": the table has more steps than the transcript has blocks";
    // The index moves on before a SKIP row returns, so a skipped block counts as dealt with and
    // the next row meets its own block. As next is already advanced, the blocks in the messages
    // are numbered from 1.
    const BLOCK& b = t.blocks[next++];
    std::string context = where + ", block " + std::to_string(next) + " `" + b.command + "`";
    if (s.kind == SKIP) return;
    std::vector<std::string> want = masked(b.lines), out, err;
    int status = 0;
    if (s.kind == VBM) {
        // Compared before the command is run. A row left out or exchanged stops the replay here,
        // instead of setting the output of one command against that of another.
        ASSERT_EQ(b.command, render(s.args)) << where << ": the table and the transcript disagree";
        VBM_STREAMS r = run(s.args);
        status = r.status;
        out = masked(realvbox::split_lines(r.out));
        err = masked(realvbox::split_lines(r.err));
        for (size_t i = 0; i + 1 < s.args.size(); ++i) {
            if (s.args[i] == "startvm") {
                // A process id is noted only if the log has one; a refused startvm on a machine
                // without a log adds nothing.
                if (int pid = vm_process(s.args[i + 1])) vm_pids_.push_back(pid);
            }
        }
    } else if (s.kind == ST) {
        ASSERT_EQ("st", b.command) << context;
        out = masked(state_lines(s.args[0]));
    } else if (s.kind == HB) {
        ASSERT_EQ("hb", b.command) << context;
        std::string beat = realvbox::read_text(place(s.args[1]));
        std::vector<std::string> st = state_lines(s.args[0]);
        // A machine that gives no state line is shown as "?", which makes the comparison fail with
        // a readable text instead of indexing an empty list.
        out = {"heartbeat=<N> " + (st.empty() ? std::string("?") : st[0])};
        // The counter depends on timing, so a recorded heartbeat=17 becomes heartbeat=<N>, and the
        // state behind it is what gets compared.
        for (auto& w : want) w = std::regex_replace(w, std::regex("heartbeat=\\d+"), "heartbeat=<N>");
    } else if (s.kind == LS) {
        // The lambda joins the row's folders with single spaces, so a row with two folders has to
        // match a block such as "ls -la <work>/test/vms <work>/test/slot1", in that order.
        ASSERT_EQ("ls -la " + [&] {
            std::string j;
            for (const auto& a : s.args) j += (j.empty() ? "" : " ") + a;
            return j;
        }(), b.command) << context;
        std::vector<std::string> names;
        // A guest's files may still be on their way.
        wait_for([&] {
            names.clear();
            for (const auto& dir : s.args) {
                // With the error code a folder that does not exist gives no entries instead of an
                // exception, so the wait can go on until the folder appears.
                std::error_code ec;
                for (const auto& e : std::filesystem::directory_iterator(place(dir), ec))
                    names.push_back(e.path().filename());
            }
            // The names of all folders of the row form one sorted list, like those from the
            // recorded listing. Which folder a name came from is not part of the comparison.
            std::sort(names.begin(), names.end());
            return names == names_in_listing(b.lines);
        }, 20);
        if (compare) {
            EXPECT_EQ(names_in_listing(b.lines), names) << context;
        }
        // Returns early because modes, owners, sizes and times of the listing have no counterpart
        // here; only names are compared.
        return;
    } else if (s.kind == CAT) {
        for (const auto& f : s.args) {
            // Waits for content and not just for the file, because a guest creates a file before
            // it has written to it.
            ASSERT_TRUE(wait_for([&] { return !realvbox::read_text(place(f)).empty(); }, 20)) << context << ": " << f;
            for (const auto& l : realvbox::split_lines(realvbox::read_text(place(f)))) out.push_back(l);
        }
        // A line of digits alone, such as the heartbeat's count, is masked on both sides. Other
        // text in the files must agree exactly.
        for (auto* lines : {&want, &out})
            for (auto& l : *lines) l = std::regex_replace(l, std::regex("^\\d+$"), "<N>");
    } else if (s.kind == KILL) {
        int pid = vm_process(s.args[0]);
        // Must hold before the signal is sent: kill() with process id 0 would reach the test's own
        // process group.
        ASSERT_GT(pid, 0) << context;
        kill(pid, SIGKILL);
        ASSERT_TRUE(wait_for([&] {
            std::vector<std::string> st = state_lines(s.args[0]);
            // The state changes only after the death has been noticed, so it is polled. The check
            // for an empty list comes first because the tool may give no state line during the
            // change.
            return !st.empty() && st[0] == "VMState=\"aborted\"";
        })) << context;
        // The notes under the kill: the state lines of showvminfo, asked twice.
        std::vector<std::string> notes;
        for (const auto& l : b.after)
            if (l.compare(0, 7, "VMState") == 0) notes.push_back(l);
        // Each query gives two lines, the state and the time of its change, hence the step of 2:
        // four recorded lines make two rounds, and each asks the tool again. The second round
        // shows that the state stays as it is.
        for (size_t i = 0; i < notes.size(); i += 2)
            for (const auto& l : masked(state_lines(s.args[0]))) out.push_back(l);
        // The notes replace the block's own lines as the wanted text, since the kill itself prints
        // nothing that could be compared.
        want = masked(notes);
    }
    if (!compare) return;
    // Rows that run no VBoxManage command of their own leave status at 0, so their blocks must
    // have been recorded with exit status 0.
    EXPECT_EQ(b.rc, status) << context;
    if (s.kind == VBM && !s.why.empty()) return;
    {
        // The block has one list of lines, while the run gives its two streams apart; the helper
        // receives all three and returns an empty text when they agree.
        std::string d = realvbox::compare_merged(want, out, err);
        EXPECT_TRUE(d.empty()) << context << "\n" << d;
    }
}

void VBoxSimReal7014Test::replay(const std::string& file, const std::vector<STEP>& steps, bool compare) {
    TRANSCRIPT t = realvbox::parse_transcript(realvbox::read_text(fixture(file)));
    size_t next = 0;
    for (const auto& s : steps) {
        step(t, next, s, compare, file);
        // Without this the loop would go on after a failed assertion and report each later row
        // against the wrong block or a machine in the wrong state.
        if (::testing::Test::HasFatalFailure()) return;
    }
    if (compare) {
        // The counterpart of the check in step() for too many rows: here the table was too short.
        // It is left out when only part of a transcript is replayed to build a machine.
        EXPECT_EQ(t.blocks.size(), next) << file << ": blocks without a step";
    }
}

// Step 1: the configuration velmara sends, on a machine that never runs.
std::vector<STEP> step1_steps() {
    // The name has to be the transcript's own, because step() compares each command line as text.
    // The same goes for the bandwidth group derived from it, velmara_step1_net.
    const std::string vm = "velmara_step1";
    return {
        V({"--version"}),
        SKIPPED("setproperty is not a command velmara sends; the stand-in's machine folder is each createvm's"),
        V({"list", "systemproperties"}),
        SKIPPED("createmedium is not a command velmara sends (the test writes the image)"),
        V({"createvm", "--name", vm, "--basefolder", "<work>/test/vms", "--ostype", "Linux26_64", "--register"}),
        V({"modifyvm", vm, "--description", "velmara step1 test"}),
        V({"modifyvm", vm, "--memory", "256"}),
        V({"modifyvm", vm, "--cpus", "1"}),
        V({"modifyvm", vm, "--acpi", "on", "--ioapic", "on"}),
        V({"modifyvm", vm, "--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"}),
        V({"modifyvm", vm, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"}),
        V({"modifyvm", vm, "--usb", "off"}),
        V({"modifyvm", vm, "--uart1", "off", "--uart2", "off"}),
        V({"modifyvm", vm, "--lpt1", "off", "--lpt2", "off"}),
        V({"modifyvm", vm, "--audio-driver", "none", "--audio-enabled", "off"}),
        V({"modifyvm", vm, "--clipboard-mode", "disabled"}),
        V({"modifyvm", vm, "--draganddrop", "disabled"}),
        V({"modifyvm", vm, "--hwvirtex", "off"}),
        V({"storagectl", vm, "--name", "Hard Disk Controller", "--add", "sata", "--controller", "IntelAHCI",
           "--hostiocache", "off", "--portcount", "3"}),
        V({"storagectl", vm, "--name", "Floppy Controller", "--add", "floppy"}),
        V({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0", "--type",
           "hdd", "--setuuid", "", "--medium", "<work>/test/slot1/disk.vdi"}),
        V({"bandwidthctl", vm, "add", vm + "_net", "--type", "network", "--limit", "1024G"}),
        V({"modifyvm", vm, "--nicbandwidthgroup1", vm + "_net"}),
        V({"modifyvm", vm, "--natpf1", ",tcp,127.0.0.1,38080,,80"}),
        V({"sharedfolder", "add", vm, "--name", "shared", "--hostpath", "<work>/test/slot1/shared"}),
        V({"bandwidthctl", vm, "list"}),
        V({"bandwidthctl", vm, "set", vm + "_net", "--limit", "512K"}),
        V({"snapshot", vm, "take", "velmara_snap1", "--description", "powered off"}),
        V({"snapshot", vm, "list"}),
        V({"showvminfo", vm, "--machinereadable"}),
        V({"list", "vms"}),
        V({"list", "runningvms"}),
        // The snapshot's differencing image (Snapshots/{UUID}.vdi) is not modelled:
        // the real list has a second medium (sim/vbox/README.md).
        {VBM, {"list", "hdds"}, "the exit status only"},
        V({"storagectl", vm, "--name", "Floppy Controller", "--remove"}),
        V({"bandwidthctl", vm, "remove", vm + "_net"}),
        V({"unregistervm", vm, "--delete"}),
        V({"list", "vms"}),
        {LS, {"<work>/test/vms", "<work>/test/slot1"}, ""},
        V({"list", "hdds"}),
    };
}

// The folders and the image must be there before the first row, as the commands attach the disk
// and share the folder by path.
TEST_F(VBoxSimReal7014Test, MachineOfStepOneFromCreationToRemoval) {
    std::filesystem::create_directories(work_ + "/test/vms");
    std::filesystem::create_directories(work_ + "/test/slot1/shared");
    // createmedium's image: 64 MB, its content is no guest program.
    std::ofstream(work_ + "/test/slot1/disk.vdi") << "an image without a guest";
    // Extends the short file to 64 << 20 = 67108864 bytes, filled with zeros. The stream above is
    // already closed at this point, so no later write can change the size.
    std::filesystem::resize_file(work_ + "/test/slot1/disk.vdi", 64ull << 20);
    replay("step1-commands.txt", step1_steps());
}

// The rows depend on each other: the snapshots restored and deleted near the end are those taken
// earlier while the machine was live. The two starts also decide the log names in the last rows,
// VBox.log.1 for the first run and VBox.log for the second.
std::vector<STEP> step2_steps() {
    const std::string vm = "velmara_g2";
    // One row used many times. Each use takes a block of its own from the transcript, so the same
    // question can have a different wanted answer at each place.
    STEP st = STATE_OF(vm);
    return {
        V({"createvm", "--name", vm, "--basefolder", "<work>/test/vms", "--ostype", "Linux26_64", "--register"}),
        V({"modifyvm", vm, "--memory", "256", "--cpus", "1", "--acpi", "on", "--ioapic", "on", "--boot1", "disk",
           "--boot2", "none", "--boot3", "none", "--boot4", "none", "--nic1", "nat", "--cableconnected1", "off",
           "--usb", "off", "--audio-driver", "none", "--audio-enabled", "off", "--uart1", "0x3F8", "4", "--uartmode1",
           "file", "<work>/test/slot-velmara_g2/serial.log"}),
        V({"storagectl", vm, "--name", "Hard Disk Controller", "--add", "sata", "--controller", "IntelAHCI",
           "--hostiocache", "off", "--portcount", "3"}),
        V({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0", "--type",
           "hdd", "--setuuid", "", "--medium", "<work>/test/slot-velmara_g2/guest.vdi"}),
        V({"sharedfolder", "add", vm, "--name", "shared", "--hostpath", "<work>/test/slot-velmara_g2/shared"}),
        V({"bandwidthctl", vm, "add", vm + "_net", "--type", "network", "--limit", "1024G"}),
        V({"modifyvm", vm, "--nicbandwidthgroup1", vm + "_net"}),
        V({"startvm", vm, "--type", "headless"}),
        SKIPPED("grep of VBox.log: the state lines below compare the log"),
        st,
        V({"controlvm", vm, "pause"}),
        st,
        V({"controlvm", vm, "resume"}),
        st,
        V({"controlvm", vm, "cpuexecutioncap", "50"}),
        st,
        V({"bandwidthctl", vm, "set", vm + "_net", "--limit", "1024K"}),
        V({"controlvm", vm, "setlinkstate1", "on"}),
        V({"controlvm", vm, "setlinkstate1", "off"}),
        V({"controlvm", vm, "pause"}),
        V({"snapshot", vm, "take", "velmara_ckpt_1"}),
        st,
        V({"controlvm", vm, "resume"}),
        st,
        V({"snapshot", vm, "take", "velmara_ckpt_live", "--live"}),
        V({"snapshot", vm, "list"}),
        st,
        V({"controlvm", vm, "savestate"}),
        st,
        V({"showvminfo", vm, "--machinereadable"}),
        SKIPPED("a copy of VBox.log: the state lines below compare the log"),
        V({"startvm", vm, "--type", "headless"}),
        st,
        V({"controlvm", vm, "poweroff"}),
        st,
        V({"snapshot", vm, "restorecurrent"}),
        st,
        V({"snapshot", vm, "list"}),
        V({"snapshot", vm, "restore", "velmara_ckpt_1"}),
        st,
        V({"discardstate", vm}),
        st,
        V({"snapshot", vm, "delete", "velmara_ckpt_live"}),
        V({"snapshot", vm, "list"}),
        V({"controlvm", vm, "poweroff"}),
        {LOG, {"VBox.log state lines (first run)", vm, "VBox.log.1"}, ""},
        {LOG, {"VBox.log state lines (restore run)", vm, "VBox.log"}, ""},
    };
}

TEST_F(VBoxSimReal7014Test, LiveMachineOfStepTwoPausedSnapshotSavedRestored) {
    std::filesystem::create_directories(work_ + "/test/vms");
    std::filesystem::create_directories(work_ + "/test/slot-velmara_g2/shared");
    std::ofstream(work_ + "/test/slot-velmara_g2/guest.vdi") << "a disk whose guest never writes a line";
    replay("step2-commands.txt", step2_steps());
}

// The tiny guest of the transcripts: its in-kernel agent mounts the shared folder,
// reads the host's file, writes its own and a heartbeat every second.
const char* const TINY_GUEST =
    "#!/bin/sh\n"
    "cd \"$VBOXSIM_SHARED\" || exit 1\n"
    "VBoxControl --nologo writelog \"velmara-guest: in-kernel agent started\"\n"
    "VBoxControl --nologo writelog \"velmara-guest: shared folder 'shared' mounted at /mnt (mainline vboxsf)\"\n"
    "VBoxControl --nologo writelog \"velmara-guest: read from-host.txt: $(cat from-host.txt)\"\n"
    "echo 'hello from the guest (in-kernel agent, mainline vboxsf)' > from-guest.txt\n"
    "VBoxControl --nologo writelog \"velmara-guest: entering heartbeat loop\"\n"
    "i=0\n"
    "while :; do i=$((i + 1)); echo $i > heartbeat.txt; sleep 1; done\n";

// The order of the last two rows is relied on: the callers cut them off by position, first the CAT
// row and then the start. A row added at the end would change what both tests run.
std::vector<STEP> step3_steps() {
    const std::string vm = "velmara_g3", slot = "<work>/test/slot-velmara_g3";
    return {
        V({"createvm", "--name", vm, "--basefolder", "<work>/test/vms", "--ostype", "Linux26_64", "--register"}),
        V({"modifyvm", vm, "--memory", "128", "--cpus", "1", "--acpi", "on", "--ioapic", "on", "--boot1", "disk",
           "--boot2", "none", "--boot3", "none", "--boot4", "none", "--nic1", "nat", "--cableconnected1", "off",
           "--usb", "off", "--audio-driver", "none", "--audio-enabled", "off", "--uart1", "0x3F8", "4", "--uartmode1",
           "file", slot + "/serial.log", "--bioslogodisplaytime", "0", "--biosbootmenu", "disabled"}),
        V({"modifyvm", vm, "--cpuid-set", "00000007:0", "00000000", "00000000", "00000000", "00000000"}),
        V({"modifyvm", vm, "--cpuid-set", "80000001", "00b00f21", "40000000", "00000001", "23d3fb7d"}),
        V({"storagectl", vm, "--name", "Hard Disk Controller", "--add", "sata", "--controller", "IntelAHCI",
           "--hostiocache", "off", "--portcount", "3"}),
        V({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0", "--type",
           "hdd", "--setuuid", "", "--medium", slot + "/guest.vdi"}),
        V({"sharedfolder", "add", vm, "--name", "shared", "--hostpath", slot + "/shared"}),
        V({"startvm", vm, "--type", "headless"}),
        {CAT, {slot + "/shared/from-guest.txt", slot + "/shared/heartbeat.txt"}, "wait"},
    };
}

// Takes the place of the last row of step3_steps(). With the eight commands before it, the listing
// and the files make ten blocks; the log row reads a section and takes none.
std::vector<STEP> step3_rest() {
    const std::string vm = "velmara_g3", slot = "<work>/test/slot-velmara_g3";
    return {
        {LS, {slot + "/shared"}, ""},
        {CAT, {slot + "/shared/from-guest.txt", slot + "/shared/heartbeat.txt"}, ""},
        {GUEST_LOG, {"VBox.log guest lines", vm, "VBox.log"}, ""},
    };
}

// Starts with a machine that step 3 left running and creates none itself. With that start there
// are three runs, so at the end the first one is in VBox.log.2 and the last in VBox.log.
std::vector<STEP> lifecycle_steps() {
    const std::string vm = "velmara_g3", beat = "<work>/test/slot-velmara_g3/shared/heartbeat.txt";
    STEP hb = {HB, {vm, beat}, ""};
    return {
        hb,
        V({"controlvm", vm, "pause"}),
        hb,
        hb,
        V({"controlvm", vm, "resume"}),
        hb,
        V({"controlvm", vm, "pause"}),
        V({"snapshot", vm, "take", "velmara_ckpt_live1"}),
        V({"controlvm", vm, "resume"}),
        hb,
        V({"snapshot", vm, "list"}),
        V({"controlvm", vm, "savestate"}),
        hb,
        hb,
        V({"startvm", vm, "--type", "headless"}),
        hb,
        SKIPPED("the serial console: the stand-in's guest has none"),
        V({"controlvm", vm, "poweroff"}),
        hb,
        V({"snapshot", vm, "restorecurrent"}),
        hb,
        V({"startvm", vm, "--type", "headless"}),
        hb,
        SKIPPED("the serial console: the stand-in's guest has none"),
        {LOG, {"VBox.log state lines (run before savestate)", vm, "VBox.log.2"}, ""},
        {LOG, {"VBox.log (restored run)", vm, "VBox.log"}, ""},
    };
}

void make_step3_slot(const std::string& work) {
    std::filesystem::create_directories(work + "/test/vms");
    std::filesystem::create_directories(work + "/test/slot-velmara_g3/shared");
    // The guest's script is written into the disk image itself. Both this and the host's greeting
    // have to exist before startvm, because the script reads from-host.txt once, at its beginning.
    std::ofstream(work + "/test/slot-velmara_g3/guest.vdi") << TINY_GUEST;
    std::ofstream(work + "/test/slot-velmara_g3/shared/from-host.txt") << "greetings from the host\n";
}

TEST_F(VBoxSimReal7014Test, GuestOfStepThreeWritesSharedFolderAndLogThenLivesOn) {
    make_step3_slot(work_);
    // The creation's steps, then the guest's files (the CAT step waits for them).
    std::vector<STEP> all = step3_steps();
    // Drops the row that only waits for the guest's files; the rows added next ask for the same
    // files after the listing.
    all.pop_back();
    for (const auto& s : step3_rest()) all.push_back(s);
    replay("step3-guest.txt", all);
    // Goes on with the same live machine in the same folders, so it has to follow the first replay
    // directly, within one test.
    replay("step2-lifecycle-live-guest.txt", lifecycle_steps());
}

TEST_F(VBoxSimReal7014Test, KilledVmProcessLeavesAbortedAndStartsAgain) {
    make_step3_slot(work_);
    std::vector<STEP> build = step3_steps();
    // Two rows go: the wait for the guest's files and then startvm. The first start thus belongs
    // to the transcript of the kill, which begins with it.
    build.pop_back();
    build.pop_back();   // the machine without its start
    // Runs without comparison because the table ends before the transcript does; a full comparison
    // would report the remaining blocks.
    replay("step3-guest.txt", build, false);
    const std::string vm = "velmara_g3";
    replay("aborted-vm.txt", {
        V({"startvm", vm, "--type", "headless"}),
        {KILL, {vm}, ""},
        V({"controlvm", vm, "poweroff"}),
        V({"startvm", vm, "--type", "headless"}),
        V({"controlvm", vm, "poweroff"}),
    });
}

TEST_F(VBoxSimReal7014Test, RefusalsAndErrorsOfErrorsFile) {
    // Sets up the two kinds of bad share path: afile exists but is no folder, and nowhere is
    // deliberately not created. The commands should be refused for different reasons.
    std::filesystem::create_directories(work_ + "/vms");
    std::ofstream(work_ + "/afile") << "a file, not a folder\n";
    replay("errors.txt", {
        V({"-q", "createvm", "--name", "r1", "--basefolder", "<work>/vms", "--ostype", "Linux26_64", "--register"}),
        V({"-q", "modifyvm", "r1", "--cpus", "0"}),
        V({"-q", "modifyvm", "r1", "--memory", "1"}),
        V({"-q", "modifyvm", "r1", "--ostype", "Linux26_6"}),
        V({"-q", "sharedfolder", "add", "r1", "--name", "shared", "--hostpath", "<work>/nowhere"}),
        V({"-q", "sharedfolder", "add", "r1", "--name", "shared", "--hostpath", "<work>/afile"}),
        V({"-q", "controlvm", "r1", "pause"}),
        V({"-q", "snapshot", "r1", "restorecurrent"}),
        V({"-q", "modifyvm", "r1", "--bogus"}),
        V({"-q", "storagectl", "r1", "--bogus"}),
        V({"-q", "showvminfo", "nosuchvm", "--machinereadable"}),
        V({"-q", "unregistervm", "r1", "--delete"}),
        V({"-q", "createvm", "--name", "t2", "--ostype", "Linux26_6", "--register"}),
    });
    // The note under the last block: 7.0.14 keeps the unknown id as given.
    EXPECT_NE(std::string::npos, run({"-q", "showvminfo", "t2", "--machinereadable"}).out.find("ostype=\"Linux26_6\""));
}

// velmara's own trace of a task on the real 7.0.14, replayed command by command.
void VBoxSimReal7014Test::replay_trace(const std::string& name) {
    // Unlike the tables, a trace brings its commands with it, so nothing is listed by hand. A
    // first pass prepares folders and ports for the whole run, and the second runs each command
    // and compares its answer.
    std::vector<realvbox::TRACE_RECORD> records =
        realvbox::parse_trace(realvbox::read_text(fixture("traces/" + name + ".txt")));
    // An unreadable or empty trace would otherwise run no command and pass.
    ASSERT_FALSE(records.empty()) << name;
    // The shared folder, and free host ports for the forwarding rules.
    for (const auto& r : records) {
        for (size_t i = 0; i + 1 < r.words.size(); ++i) {
            if (r.words[i] == "--hostpath") std::filesystem::create_directories(place(r.words[i + 1]));
            // Forwarded host ports become free ones of this host, in commands and output alike.
            if (r.words[i] == "--natpf1" || r.words[i] == "natpf1") {
                std::smatch m;
                static const std::regex host_port("^[^,]*,tcp,[^,]*,(\\d+),");
                if (std::regex_search(r.words[i + 1], m, host_port)) {
                    bool known = false;
                    for (const auto& p : stand_ins_) known = known || p.first == m[1].str();
                    // One pair for each recorded port, even if several rules name it. A second
                    // free port for the same number would make commands and answers disagree.
                    if (!known) stand_ins_.push_back({m[1].str(), std::to_string(free_port())});
                }
            }
        }
    }
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        // Done just before each command and not for the whole trace at once, because a file may be
        // wanted at one command and reported as not found at another.
        make_task_files(r);
        std::vector<std::string> args;
        for (const auto& w : r.words) args.push_back(place(w));
        VBM_STREAMS res = run(args);
        std::string context = name + ", record " + std::to_string(i + 1) + " `" + r.command + "`";
        // UUIDs of the real run (a snapshot velmara deletes by its UUID) stand for the stand-in's.
        std::vector<std::string> real_ids, our_ids;
        // Ids are collected in order of appearance, from the recorded answer and from the new one,
        // to be paired by position.
        for (const auto& l : r.lines)
            for (std::sregex_iterator it(l.begin(), l.end(), uuid), end; it != end; ++it) real_ids.push_back(it->str());
        std::string both = res.out + res.err;
        for (std::sregex_iterator it(both.begin(), both.end(), uuid), end; it != end; ++it) our_ids.push_back(it->str());
        // Pairing by position holds only if both answers name equally many ids; with one more on
        // either side the later ids would be matched wrongly, so none are taken.
        if (real_ids.size() == our_ids.size()) {
            for (size_t k = 0; k < real_ids.size(); ++k) {
                bool known = false;
                for (const auto& p : stand_ins_) known = known || p.first == real_ids[k];
                // The first pairing of an id is kept. When velmara later deletes a snapshot by its
                // recorded UUID, place() turns it into the one this run was given. The pairs are
                // added before the output is masked below, so they already apply to this answer.
                if (!known && real_ids[k] != our_ids[k]) stand_ins_.push_back({real_ids[k], our_ids[k]});
            }
        }
        // Compares the result code that the trace recorded with the one derived from this run's
        // text and exit status together.
        EXPECT_EQ(r.derived, realvbox::derived_code(res.out + res.err, res.status)) << context << "\n" << res.out << res.err;
        std::vector<std::string> out = masked(realvbox::split_lines(res.out)), err = masked(realvbox::split_lines(res.err));
        for (auto* v : {&out, &err})
            while (!v->empty() && v->back().empty()) v->pop_back();
        std::vector<std::string> want = masked(r.lines);
        // The test's images are not the real run's: their sizes differ.
        static const std::regex size("^(Capacity|Size on disk): +\\d+ MBytes$");
        for (auto* v : {&want, &out})
            for (auto& l : *v) l = std::regex_replace(l, size, "$1: <N> MBytes");
        // The host's processors, memory and system: masked whole, once each.
        if (r.command.find("list hostinfo") != std::string::npos) {
            static const std::regex host_value("^((Processor|Memory|Operating|Host time)[^:]*:).*");
            auto host = [](std::vector<std::string> v) {
                std::vector<std::string> u;
                for (auto& l : v) {
                    // The number goes first so that lines for different processors become alike:
                    // "Processor#0 speed: 3000 MHz" and the same line for #1 both end as
                    // "Processor#<N> speed: <HOST>".
                    l = std::regex_replace(l, std::regex("#\\d+"), "#<N>");
                    l = std::regex_replace(l, host_value, "$1 <HOST>");
                    // Keeps the first of equal lines in its place. A host with 4 processors and
                    // one with 16 therefore give the same list, while the kinds of lines and their
                    // order are still compared.
                    if (std::find(u.begin(), u.end(), l) == u.end()) u.push_back(l);
                }
                return u;
            };
            want = host(want);
            out = host(out);
        }
        {
        std::string d = realvbox::compare_merged(want, out, err);
        EXPECT_TRUE(d.empty()) << context << "\n" << d;
    }
        for (size_t k = 0; k + 1 < args.size(); ++k) {
            // The words and args lists run in step, so the same index finds the keyword in the
            // recorded words and the machine's name in the arguments used here.
            if (r.words[k] == "startvm") {
                std::string folder = machine_folder(args[k + 1]);
                std::string log = realvbox::read_text(folder + "/Logs/VBox.log");
                size_t p = log.find("Process ID: ");
                if (p != std::string::npos) vm_pids_.push_back(atoi(log.c_str() + p + 12));
            }
        }
    }
}

class VBoxSimRealTraceTest : public VBoxSimReal7014Test, public ::testing::WithParamInterface<const char*> {};

// The parameter is the bare name of a file in the fixture's traces folder, without its .txt.
TEST_P(VBoxSimRealTraceTest, EveryCommandOfVelmarasRunAnswersAsTheRealOne) { replay_trace(GetParam()); }

// The runs whose every command came from velmara alone (the others had a program
// outside kill or power off the VM between two commands).
INSTANTIATE_TEST_SUITE_P(Runs, VBoxSimRealTraceTest,
                         ::testing::Values("1-suspend-resume-completion", "2-quit-then-restart",
                                           "3-checkpoint-quit-restore", "s-net", "s-floppy", "s-throttle",
                                           "s-mem-huge", "s-os-unknown", "s-iso", "s-iso-nocache", "s-ckpt2",
                                           "s-abort", "s-tempexit"));

}  // namespace
