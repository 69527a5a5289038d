// SPDX-License-Identifier: Apache-2.0
// The stand-in held against samples of real VirtualBox output (samples/, assembled
// from VirtualBox's source; samples/*/INDEX.md say from what): for every sample the
// same command, set-up or fault against the stand-in, and the lines compared with
// the names, UUIDs, paths, times and numbers masked that differ from host to host.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "sim/vbox/sim_test_fixture.h"

namespace {

enum SETUP { NO_VM, STOPPED, STOPPED_WITH_SNAPSHOTS, RUNNING, RUNNING_TWO_NICS, PAUSED, SAVED, ABORTED };
// Besides choosing the text to compare, VM_LOG makes begin_case leave out the 7.2 version and
// no-additions lines that the other rows get.
enum STREAM { OUT, ERR, VM_LOG };
// EXACT: the same lines; HEAD: the sample's lines begin the output; UNIQUE: the
// same lines once each (a host has more processors than the sample's);
// CONTAINS: each sample line is one of the output's; SUBSEQUENCE: the sample's
// lines in the output in their order (an excerpt).
enum MODE { EXACT, HEAD, UNIQUE, CONTAINS, SUBSEQUENCE };
// COMMAND: run `args`; VMSTATES: every VMState line of the sample, each shown by
// its own run; the LOG_ actions run a VM and read its VBox.log.
enum ACTION { COMMAND, VMSTATES, LOG_BOOT, LOG_FAILED_START, LOG_GURU, LOG_PAUSE };

// One row of the table. The LOG_ rows keep setup at NO_VM because logged_run creates task_vm
// itself, and their args stay empty because it also issues its own commands. A VMSTATES row's args
// are not read either: vmstates has its command built in.
struct SAMPLE_CASE {
    const char* sample;   // under samples/
    ACTION action;
    SETUP setup;
    std::vector<std::string> args;   // {CASE} is the case's folder, {SNAP1} the first snapshot's UUID
    STREAM stream;
    // Expected exit status of the command; for a LOG_ row, that of startvm. vmstates does not pass
    // on its runs' statuses, and act reports 0 for it.
    int status;
    MODE mode;
    const char* faults;   // besides the case's version (VirtualBox 7.2 for VBoxManage's samples)
};

// Faults are joined by plain concatenation, so each piece must end with its own line feed or it
// would merge with the next one.
const char* const NO_ADDITIONS = "no-additions\n";

// Comes first in the faults file, with a row's own faults after it. The distro version row
// therefore yields a file with two version lines, its own being the last.
const char* const VERSION_7_2 = "version text=\"7.2.18r170000\"\n";

// A row checks a single stream, so a command whose stdout and stderr both have samples stands here
// twice and is run twice, each time on a newly made machine. The row's position names its folder
// (case0, case1, ...), and rows do not depend on each other.
const SAMPLE_CASE CASES[] = {
    {"vboxmanage/showvminfo-mr-poweroff.txt", COMMAND, STOPPED, {"showvminfo", "task_vm", "--machinereadable"}, OUT, 0, EXACT, ""},
    {"vboxmanage/showvminfo-mr-running.txt", COMMAND, RUNNING, {"showvminfo", "task_vm", "--machinereadable"}, OUT, 0, EXACT, ""},
    {"vboxmanage/showvminfo-mr-paused.txt", COMMAND, PAUSED, {"showvminfo", "task_vm", "--machinereadable"}, OUT, 0, EXACT, ""},
    {"vboxmanage/showvminfo-mr-saved.txt", COMMAND, SAVED, {"showvminfo", "task_vm", "--machinereadable"}, OUT, 0, EXACT, ""},
    {"vboxmanage/showvminfo-mr-aborted.txt", COMMAND, ABORTED, {"showvminfo", "task_vm", "--machinereadable"}, OUT, 0, EXACT, ""},
    {"vboxmanage/vmstate-values.txt", VMSTATES, STOPPED, {"showvminfo", "task_vm", "--machinereadable"}, OUT, 0, EXACT, ""},
    {"vboxmanage/version.stdout.txt", COMMAND, NO_VM, {"--version"}, OUT, 0, EXACT, ""},
    {"vboxmanage/version-distro.stdout.txt", COMMAND, NO_VM, {"--version"}, OUT, 0, EXACT, "version text=\"6.1.50_Ubuntur161033\"\n"},
    {"vboxmanage/snapshot-list-two.stdout.txt", COMMAND, RUNNING, {"snapshot", "task_vm", "list"}, OUT, 0, EXACT, ""},
    {"vboxmanage/snapshot-list-two-mr.stdout.txt", COMMAND, RUNNING, {"snapshot", "task_vm", "list", "--machinereadable"}, OUT, 0, EXACT, ""},
    {"vboxmanage/snapshot-list-none.stdout.txt", COMMAND, STOPPED, {"snapshot", "task_vm", "list"}, OUT, 1, EXACT, ""},
    {"vboxmanage/snapshot-take.stdout.txt", COMMAND, RUNNING, {"snapshot", "task_vm", "take", "gavra_1800"}, OUT, 0, EXACT, ""},
    {"vboxmanage/snapshot-take.stderr.txt", COMMAND, RUNNING, {"snapshot", "task_vm", "take", "gavra_1800"}, ERR, 0, EXACT, ""},
    {"vboxmanage/snapshot-delete.stdout.txt", COMMAND, RUNNING, {"snapshot", "task_vm", "delete", "{SNAP1}"}, OUT, 0, EXACT, ""},
    {"vboxmanage/snapshot-delete.stderr.txt", COMMAND, RUNNING, {"snapshot", "task_vm", "delete", "{SNAP1}"}, ERR, 0, EXACT, ""},
    {"vboxmanage/snapshot-restorecurrent.stdout.txt", COMMAND, STOPPED_WITH_SNAPSHOTS, {"snapshot", "task_vm", "restorecurrent"}, OUT, 0, EXACT, ""},
    {"vboxmanage/snapshot-restorecurrent.stderr.txt", COMMAND, STOPPED_WITH_SNAPSHOTS, {"snapshot", "task_vm", "restorecurrent"}, ERR, 0, EXACT, ""},
    {"vboxmanage/controlvm-poweroff.stderr.txt", COMMAND, RUNNING, {"controlvm", "task_vm", "poweroff"}, ERR, 0, EXACT, ""},
    {"vboxmanage/controlvm-savestate.stderr.txt", COMMAND, RUNNING, {"controlvm", "task_vm", "savestate"}, ERR, 0, EXACT, ""},
    {"vboxmanage/unregistervm-delete.stderr.txt", COMMAND, STOPPED, {"unregistervm", "task_vm", "--delete"}, ERR, 0, EXACT, ""},
    {"vboxmanage/controlvm-not-running.stderr.txt", COMMAND, STOPPED, {"controlvm", "task_vm", "pause"}, ERR, 1, EXACT, ""},
    {"vboxmanage/debugvm-not-running.stderr.txt", COMMAND, STOPPED,
     {"debugvm", "task_vm", "statistics", "--pattern", "/Devices/*/TransmitBytes"}, ERR, 1, EXACT, ""},
    {"vboxmanage/startvm-headless.stdout.txt", COMMAND, STOPPED, {"startvm", "task_vm", "--type", "headless"}, OUT, 0, EXACT, ""},
    {"vboxmanage/startvm-locked.stdout.txt", COMMAND, RUNNING, {"startvm", "task_vm", "--type", "headless"}, OUT, 1, EXACT, ""},
    {"vboxmanage/error-locked-startvm.stderr.txt", COMMAND, RUNNING, {"startvm", "task_vm", "--type", "headless"}, ERR, 1, EXACT, ""},
    {"vboxmanage/createvm-register.stdout.txt", COMMAND, NO_VM,
     {"createvm", "--name", "task_vm", "--basefolder", "{CASE}", "--ostype", "Linux_64", "--register"}, OUT, 0, EXACT, ""},
    {"vboxmanage/error-unknown-vm-showvminfo.stderr.txt", COMMAND, NO_VM, {"showvminfo", "no_such_vm", "--machinereadable"}, ERR, 1, EXACT, ""},
    {"vboxmanage/error-locked-modifyvm.stderr.txt", COMMAND, RUNNING, {"modifyvm", "task_vm", "--cableconnected1", "off"}, ERR, 1, EXACT, ""},
    {"vboxmanage/error-syntax-invalid-boot-device.stderr.txt", COMMAND, STOPPED, {"modifyvm", "task_vm", "--boot1", "cdrom"}, ERR, 2, EXACT, ""},
    {"vboxmanage/error-syntax-snapshot-invalid-parameter.stderr-head.txt", COMMAND, STOPPED, {"snapshot", "task_vm", "lits"}, ERR, 1, HEAD, ""},
    {"vboxmanage/modifyvm-audio-deprecated.stderr.txt", COMMAND, STOPPED, {"modifyvm", "task_vm", "--audio", "none"}, ERR, 0, EXACT, ""},
    {"vboxmanage/bandwidthctl-add-running.stderr.txt", COMMAND, RUNNING,
     {"bandwidthctl", "task_vm", "add", "task_vm_net", "--type", "network", "--limit", "1024G"}, ERR, 0, EXACT, ""},
    {"vboxmanage/bandwidthctl-bad-suffix.stderr.txt", COMMAND, STOPPED,
     {"bandwidthctl", "task_vm", "set", "task_vm_net", "--limit", "10X"}, ERR, 1, EXACT, ""},
    {"vboxmanage/showhdinfo-in-use-line.stdout-excerpt.txt", COMMAND, STOPPED, {"showhdinfo", "{CASE}/vm_image.vdi"}, OUT, 0, CONTAINS, ""},
    {"vboxmanage/debugvm-statistics-transmit.stdout.txt", COMMAND, RUNNING,
     {"debugvm", "task_vm", "statistics", "--pattern", "/Devices/*/TransmitBytes"}, OUT, 0, EXACT, ""},
    {"vboxmanage/debugvm-statistics-receive.stdout.txt", COMMAND, RUNNING,
     {"debugvm", "task_vm", "statistics", "--pattern", "/Devices/*/ReceiveBytes"}, OUT, 0, EXACT, ""},
    {"vboxmanage/debugvm-statistics-two-nics.stdout.txt", COMMAND, RUNNING_TWO_NICS,
     {"debugvm", "task_vm", "statistics", "--pattern", "/Devices/*/TransmitBytes"}, OUT, 0, EXACT, ""},
    {"vboxmanage/debugvm-statistics-nomatch.stdout.txt", COMMAND, RUNNING,
     {"debugvm", "task_vm", "statistics", "--pattern", "/Devices/*/NoSuchCounter"}, OUT, 0, EXACT, ""},
    {"vboxmanage/list-extpacks-none.stdout.txt", COMMAND, NO_VM, {"list", "extpacks"}, OUT, 0, EXACT, "no-extpack\n"},
    {"vboxmanage/list-extpacks-one.stdout.txt", COMMAND, NO_VM, {"list", "extpacks"}, OUT, 0, EXACT, ""},
    {"vboxmanage/list-bridgedifs-one.stdout.txt", COMMAND, NO_VM, {"list", "bridgedifs"}, OUT, 0, EXACT, ""},
    {"vboxmanage/list-bridgedifs-none.stdout.txt", COMMAND, NO_VM, {"list", "bridgedifs"}, OUT, 0, EXACT, "no-bridgedifs\n"},
    {"vboxmanage/list-hostinfo.stdout.txt", COMMAND, NO_VM, {"list", "hostinfo"}, OUT, 0, UNIQUE, ""},
    {"vboxmanage/list-systemproperties.stdout-head.txt", COMMAND, NO_VM, {"list", "systemproperties"}, OUT, 0, HEAD, ""},
    // VBox.log of VirtualBox 7.0.14, the stand-in's own version.
    {"vm-log/01-start-header-guest-lines.log", LOG_BOOT, NO_VM, {}, VM_LOG, 0, EXACT, "no-extpack\n"},
    {"vm-log/03-start-fails-other-hypervisor.log", LOG_FAILED_START, NO_VM, {}, VM_LOG, 1, EXACT,
     "no-extpack\nstartfail reason=vtx-in-use\n"},
    {"vm-log/04-guru-meditation.log", LOG_GURU, NO_VM, {}, VM_LOG, 0, SUBSEQUENCE,
     "no-extpack\nno-additions\nguru at=0.3 code=VERR_VMX_INVALID_GUEST_STATE\n"},
    {"vm-log/05-pause-and-resume.log", LOG_PAUSE, NO_VM, {}, VM_LOG, 0, SUBSEQUENCE, "no-extpack\nno-additions\n"},
};

// Values that are the host's own, masked whole wherever they stand in a line.
const char* const HOST_VALUES[] = {"OS Release: ", "OS Version: ", "DMI Product Name: ", "DMI Product Version: ",
                                   "Firmware type: ", "Executable: ", "description: ", "speed: ",
                                   "Operating system version: "};

// Turns a line into a form that is equal on any host. The replacements go from the most specific
// pattern to plain digits, and the placeholders hold no digits, so a later pattern does not break
// up an earlier one's result. For example "00:00:01.234567 Process ID: 4242" becomes "<STAMP>
// Process ID: <N>".
std::string mask(std::string line) {
    for (const char* key : HOST_VALUES) {
        size_t at = line.find(key);
        // Keeps the line up to and including the key and drops the rest. "Processor#0 speed: 3000
        // MHz" becomes "Processor#0 speed: <TEXT>" and in the end "Processor#<N> speed: <TEXT>",
        // which is what lets UNIQUE fold the lines of several processors into one.
        if (at != std::string::npos) line = line.substr(0, at + strlen(key)) + "<TEXT>";
    }
    // The patterns are static so that they are compiled once, not for each line.
    static const std::regex uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    // Takes a hyphen as well as a colon or dot between the time's parts, so the form used in file
    // names is masked like the one in text. The fraction and the Z are required.
    static const std::regex iso_time("\\d{4}-\\d\\d-\\d\\dT\\d\\d[:-]\\d\\d[:-]\\d\\d[.-]\\d+Z");
    static const std::regex stamp("\\d+:\\d\\d:\\d\\d\\.\\d{6}");
    // Absolute paths of files, not the statistics' names (/Devices/..., /Public/...).
    static const std::regex path("(^|[\\s\"'=(])/(?!Devices/|Public/|TM/)[^\\s\"',)]*");
    static const std::regex mac("\\b[0-9A-F]{12}\\b");
    static const std::regex hex("0[xX][0-9a-fA-F]+");
    static const std::regex number("\\d+");
    // Must come first: the number pattern would cut a UUID into pieces, and the last group of one
    // in capitals would pass for a MAC address.
    line = std::regex_replace(line, uuid, "<UUID>");
    line = std::regex_replace(line, iso_time, "<TIME>");
    line = std::regex_replace(line, stamp, "<STAMP>");
    // $1 puts back the quote, blank, equals sign or bracket before the path, so
    // "=\"/tmp/case3/shared\"" keeps both quotes. A UUID or time inside the path is a placeholder
    // by now and is swallowed with it. The path ends at the first blank, quote, comma or closing
    // bracket.
    line = std::regex_replace(line, path, "$1<PATH>");
    line = std::regex_replace(line, mac, "<MAC>");
    // Before the plain numbers, or "0x1F" would turn into "<N>x<N>F".
    line = std::regex_replace(line, hex, "<HEX>");
    return std::regex_replace(line, number, "<N>");
}

// Lines of a text; a final line feed ends the last line, a second one adds an empty line.
std::vector<std::string> masked_lines(const std::string& text) {
    // Empty text gives no lines at all, and "a" gives the same single line as "a\n", so a missing
    // final line feed does not count as a difference.
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        out.push_back(mask(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start)));
        // Needed to end the loop on a last line without a line feed: npos + 1 wraps to 0 and the
        // text would be read from its start again, without end.
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// Drops repeats wherever they stand, not just neighbouring ones, and keeps the order of first
// appearance: a, b, a gives a, b. The order thus still counts in UNIQUE mode.
std::vector<std::string> unique(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& l : lines)
        if (seen.insert(l).second) out.push_back(l);
    return out;
}

// "" when the actual lines hold the sample's as the mode says; else what differs.
std::string compare(const std::vector<std::string>& sample, const std::vector<std::string>& actual, MODE mode) {
    // Copies, because the modes below shorten the lists before comparing them.
    std::vector<std::string> want = sample, got = actual;
    if (mode == UNIQUE) {
        want = unique(want);
        got = unique(got);
    }
    // Only a longer output is cut. A shorter one keeps its length, so the loop below reports the
    // sample's remaining lines as missing.
    if (mode == HEAD && got.size() > want.size()) got.resize(want.size());
    if (mode == CONTAINS || mode == SUBSEQUENCE) {
        size_t from = 0;
        for (const auto& w : want) {
            // SUBSEQUENCE searches on from behind the previous match, so a line that the sample
            // has twice must also occur twice in the output. CONTAINS starts from the top each
            // time, so order does not matter and one output line can serve two sample lines.
            // `from` is at most got.size(), which makes the search range empty but still valid.
            auto it = std::find(got.begin() + static_cast<long>(mode == SUBSEQUENCE ? from : 0), got.end(), w);
            if (it == got.end()) return "missing line: " + w;
            from = static_cast<size_t>(it - got.begin()) + 1;
        }
        return "";
    }
    // Runs to the longer list's length, so that surplus lines on either side show up against
    // "(end)". The first difference ends the comparison; its line number counts from 1, in UNIQUE
    // mode within the reduced list.
    for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
        std::string w = i < want.size() ? want[i] : "(end)", g = i < got.size() ? got[i] : "(end)";
        if (w != g) return "line " + std::to_string(i + 1) + ":\n  sample:     " + w + "\n  stand-in:   " + g;
    }
    return "";
}

// Holds the state of the current case and the steps that build it. Several helpers use ASSERT_
// macros, which leave only the helper itself: after a failed step its caller goes on, so one
// broken set-up command can bring further failures after it.
class VBoxSimSamplesTest : public VBoxSimTest {
  protected:
    // Each case in a folder and VirtualBox home of its own.
    void begin_case(size_t index, const SAMPLE_CASE& c) {
        case_dir_ = slot_dir_ + "/case" + std::to_string(index);
        // Creates the case folder along with home, which set_faults needs before it can write its
        // file there.
        std::filesystem::create_directories(case_dir_ + "/home");
        // The commands run later take the home from the environment, so it must be set before the
        // first of them. The last argument, 1, overwrites the value that the previous case left.
        setenv("VBOX_USER_HOME", (case_dir_ + "/home").c_str(), 1);
        // VBoxManage's samples are of 7.2, VBox.log's of the stand-in's own 7.0.14.
        std::string faults = std::string(c.stream == VM_LOG ? "" : std::string(VERSION_7_2) + NO_ADDITIONS) + c.faults;
        set_faults(faults);
    }
    // Replaces the whole file, so a caller must pass the full set of faults each time. The
    // temporary stream closes at the end of its statement, so the text is on disk before the next
    // command starts.
    void set_faults(const std::string& text) {
        std::ofstream(case_dir_ + "/faults.txt") << text;
        setenv("VBOXSIM_FAULTS", (case_dir_ + "/faults.txt").c_str(), 1);
    }
    void end_case() {
        // The clean-up commands should not meet the case's faults. VBOX_USER_HOME stays set,
        // because the machine to be stopped is known only in this case's home.
        unsetenv("VBOXSIM_FAULTS");
        VBM_RESULT r = vbm({"list", "runningvms"});
        if (r.output.find("\"task_vm\"") != std::string::npos) vbm({"controlvm", "task_vm", "poweroff"});
        // Goes over every recorded process whether or not the poweroff was issued. The list is
        // then emptied so that the next case does not signal ids that may by then belong to other
        // processes.
        for (int pid : vm_pids_) kill_vm_group(pid);
        vm_pids_.clear();
    }
    // Fills in the first occurrence of each placeholder. {SNAP1} becomes empty text when the
    // set-up took no snapshots.
    std::string sub(const std::string& arg) {
        std::string out = arg;
        for (const auto& kv : {std::make_pair(std::string("{CASE}"), case_dir_), std::make_pair(std::string("{SNAP1}"), snap1_)}) {
            size_t at = out.find(kv.first);
            if (at != std::string::npos) out.replace(at, kv.first.size(), kv.second);
        }
        return out;
    }
    // Runs a set-up command that has to succeed and shows its output if it does not. The arguments
    // may hold placeholders, and there must be at least one, since the message uses a[0].
    void must(const std::vector<std::string>& args) {
        std::vector<std::string> a;
        for (const auto& s : args) a.push_back(sub(s));
        VBM_RESULT r = vbm(a);
        ASSERT_EQ(0, r.status) << a[0] << " " << (a.size() > 1 ? a[1] : "") << ": " << r.output;
    }
    // Reads the process id from the machine's own log; 12 is the length of "Process ID: ", and
    // atoi stops at the end of the digits. Returns 0 when the log or the line is absent, which
    // callers must treat as no process.
    int case_vm_pid() {
        std::ifstream f(case_dir_ + "/task_vm/Logs/VBox.log");
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t p = text.find("Process ID: ");
        return p == std::string::npos ? 0 : atoi(text.c_str() + p + 12);
    }
    void start_task_vm() {
        must({"startvm", "task_vm", "--type", "headless"});
        // Records the process so that end_case can remove it even if the test fails in between. A
        // 0 is not recorded.
        if (int pid = case_vm_pid()) vm_pids_.push_back(pid);
    }
    // The machine as velmara configures it for a task (the samples' set-up).
    void create_task_vm(bool vrde, const std::string& disk) {
        // The text written here is the disk's whole content; logged_run passes a shell script for
        // the guest. The file must exist before storageattach names it as the medium.
        std::ofstream(case_dir_ + "/vm_image.vdi") << disk;
        std::filesystem::create_directories(case_dir_ + "/shared");
        must({"createvm", "--name", "task_vm", "--basefolder", "{CASE}", "--ostype", "Linux_64", "--register"});
        must({"modifyvm", "task_vm", "--description", "standalone"});
        must({"modifyvm", "task_vm", "--memory", "2048"});
        must({"modifyvm", "task_vm", "--cpus", "1"});
        must({"modifyvm", "task_vm", "--acpi", "on", "--ioapic", "on"});
        must({"modifyvm", "task_vm", "--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"});
        must({"modifyvm", "task_vm", "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"});
        must({"modifyvm", "task_vm", "--cableconnected1", "on"});
        must({"modifyvm", "task_vm", "--usb", "off"});
        must({"modifyvm", "task_vm", "--uart1", "off", "--uart2", "off"});
        must({"modifyvm", "task_vm", "--lpt1", "off", "--lpt2", "off"});
        must({"modifyvm", "task_vm", "--clipboard", "disabled"});
        must({"modifyvm", "task_vm", "--draganddrop", "disabled"});
        // The controller comes before storageattach, which refers to it by this name.
        must({"storagectl", "task_vm", "--name", "Hard Disk Controller", "--add", "sata", "--controller", "IntelAHCI",
              "--hostiocache", "off", "--portcount", "3"});
        must({"storageattach", "task_vm", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
              "--type", "hdd", "--setuuid", "", "--medium", "{CASE}/vm_image.vdi"});
        must({"bandwidthctl", "task_vm", "add", "task_vm_net", "--type", "network", "--limit", "1024G"});
        // The samples' ports, on ports free here (the numbers are masked): a fixed
        // one could be another test's at the moment.
        must({"modifyvm", "task_vm", "--natpf1", ",tcp,127.0.0.1," + std::to_string(free_port()) + ",,80"});
        // set_up asks for the remote display in every state it builds except STOPPED, and
        // logged_run leaves it out, so the machine matches what the respective samples show.
        if (vrde) {
            must({"modifyvm", "task_vm", "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default",
                  "--vrdeauthtype", "null", "--vrdeport", std::to_string(free_port()), "--vrdeaddress", "127.0.0.1"});
        }
        must({"sharedfolder", "add", "task_vm", "--name", "shared", "--hostpath", "{CASE}/shared"});
    }
    void take_two_snapshots() {
        // Run directly and not through must, because the output is needed for the UUID.
        VBM_RESULT r = vbm({"snapshot", "task_vm", "take", "gavra_600"});
        ASSERT_EQ(0, r.status) << r.output;
        size_t at = r.output.find("UUID: ");
        ASSERT_NE(std::string::npos, at);
        // Skips the 6 characters of "UUID: " and takes 36: a UUID's 32 hexadecimal digits and 4
        // hyphens.
        snap1_ = r.output.substr(at + 6, 36);
        must({"snapshot", "task_vm", "take", "gavra_1200"});
    }
    // Brings a new machine into the wanted state. STOPPED returns before any start and so has no
    // snapshots. The remaining states share one path, start and two snapshots, and differ only in
    // the last step; RUNNING needs none.
    void set_up(SETUP s) {
        // Otherwise {SNAP1} would still name a snapshot of the previous case's machine.
        snap1_.clear();
        if (s == NO_VM) return;
        create_task_vm(s != STOPPED, "an idle disk");
        if (s == STOPPED) return;
        // Has to precede the start: modifyvm is refused on a running machine, as the
        // error-locked-modifyvm row expects.
        if (s == RUNNING_TWO_NICS) must({"modifyvm", "task_vm", "--nic2", "nat"});
        start_task_vm();
        take_two_snapshots();
        if (s == PAUSED) must({"controlvm", "task_vm", "pause"});
        if (s == SAVED) must({"controlvm", "task_vm", "savestate"});
        if (s == STOPPED_WITH_SNAPSHOTS) must({"controlvm", "task_vm", "poweroff"});
        if (s == ABORTED) {
            int pid = case_vm_pid();
            // Guards the kill below: with pid 0 the signal would go to the test's own process
            // group.
            ASSERT_GT(pid, 0);
            // SIGKILL cannot be caught, so the machine's process has no chance to record an
            // orderly end. The new state is not there at once, hence the polling until showvminfo
            // reports it.
            kill(pid, SIGKILL);
            ASSERT_TRUE(wait_for([&] { return vbm({"showvminfo", "task_vm", "--machinereadable"}).output.find(
                                                  "VMState=\"aborted\"") != std::string::npos; }));
        }
    }

    // Reads the file anew at each call and gives empty text while it does not exist, so it can be
    // polled from the moment the machine starts.
    std::string vm_log() {
        std::ifstream f(case_dir_ + "/task_vm/Logs/VBox.log");
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    // Callers include the line feed in the text they wait for, so that a half-written line does
    // not count as found.
    bool log_has(const std::string& text, double seconds = 10) {
        return wait_for([&] { return vm_log().find(text) != std::string::npos; }, seconds);
    }

    // Runs the case; the text to compare with the sample.
    std::string act(const SAMPLE_CASE& c, const std::string& sample, int& status);
    std::string vmstates(const std::string& sample);
    std::string logged_run(const SAMPLE_CASE& c, int& status);

    // case_dir_ has no trailing slash and is set by begin_case; snap1_ is empty until
    // take_two_snapshots has run.
    std::string case_dir_, snap1_;
};

std::string VBoxSimSamplesTest::vmstates(const std::string& sample) {
    std::string out;
    std::string base = std::string(VERSION_7_2) + NO_ADDITIONS;
    for (const auto& line : masked_lines(sample)) {
        // Cuts off the 9 characters of VMState=" and the closing quote: VMState="saved" has 15
        // characters, so 5 are taken from position 9. The sample must consist of such lines only;
        // substr throws on one shorter than 9.
        std::string state = line.substr(9, line.size() - 10);   // VMState="..."
        set_faults(base + "vmstate text=" + state + "\n");
        std::string info = vbm({"showvminfo", "task_vm", "--machinereadable"}).output;
        // The equals sign belongs to the search text, so a longer key that merely begins with
        // VMState is not taken. A run without the line adds "(none)", which then shows up as a
        // difference.
        size_t at = info.find("VMState=");
        out += at == std::string::npos ? "(none)\n" : info.substr(at, info.find('\n', at) - at + 1);
    }
    return out;
}

// Builds a machine whose disk is a script, starts it, waits until the log holds what the case is
// about and returns the log. It uses EXPECT_ because ASSERT_ cannot be used in a function that
// returns a value; after a failed wait the log is still returned and compared.
std::string VBoxSimSamplesTest::logged_run(const SAMPLE_CASE& c, int& status) {
    // The entries must stand in the order of the LOG_ actions in ACTION, which index them. Each
    // script ends in an endless loop, so the guest does not finish by itself while the log is
    // being read.
    const char* guests[] = {
        // LOG_BOOT: three lines as a job would write them.
        "#!/bin/sh\nVBoxControl --nologo writelog \"job: starting, 20 steps\"\n"
        "VBoxControl --nologo writelog \"job: step 1 of 20 done (100% of 5% so far)\"\n"
        "VBoxControl --nologo writelog \"job: step 2 of 20 done\"\nwhile :; do sleep 1; done\n",
        // LOG_FAILED_START
        "#!/bin/sh\nwhile :; do sleep 1; done\n",
        // LOG_GURU
        "#!/bin/sh\nVBoxControl --nologo writelog \"job: step 17 of 20 done\"\nwhile :; do sleep 1; done\n",
        // LOG_PAUSE: a step, then the next once the gate file appears.
        "#!/bin/sh\nVBoxControl --nologo writelog \"job: step 3 of 20 done\"\n"
        "while [ ! -e \"$VBOXSIM_STATE/go\" ]; do sleep 0.05; done\n"
        "VBoxControl --nologo writelog \"job: step 4 of 20 done\"\nwhile :; do sleep 1; done\n",
    };
    // LOG_BOOT gives entry 0 and LOG_PAUSE, three further on in the enum, entry 3. Any action
    // before LOG_BOOT would index outside the array.
    create_task_vm(false, guests[c.action - LOG_BOOT]);
    // Not through must, since the LOG_FAILED_START row expects status 1. That action waits for
    // nothing: its log is read as soon as startvm returns.
    VBM_RESULT start = vbm({"startvm", "task_vm", "--type", "headless"});
    status = start.status;
    if (int pid = case_vm_pid()) vm_pids_.push_back(pid);
    if (c.action == LOG_BOOT) {
        EXPECT_TRUE(log_has("job: step 2 of 20 done\n")) << vm_log();
    }
    if (c.action == LOG_GURU) {
        // Both lines of 70 '!': the block is complete.
        const std::string bang(70, '!');
        EXPECT_TRUE(wait_for([&] {
            std::string l = vm_log();
            // With only the first line of marks written, both searches find the same position;
            // they differ once the second is there.
            return l.find(bang) != std::string::npos && l.rfind(bang) != l.find(bang);
        })) << vm_log();
    }
    if (c.action == LOG_PAUSE) {
        EXPECT_TRUE(log_has("job: step 3 of 20 done\n")) << vm_log();
        EXPECT_EQ(0, vbm({"controlvm", "task_vm", "pause"}).status);
        // Opens the gate that the guest's script polls for. As this happens only after the pause
        // command, step 4 cannot reach the log ahead of the pause, which the sample's order of
        // lines depends on.
        std::ofstream(case_dir_ + "/task_vm/Guest/go") << "1";
        EXPECT_EQ(0, vbm({"controlvm", "task_vm", "resume"}).status);
        EXPECT_TRUE(log_has("job: step 4 of 20 done\n")) << vm_log();
    }
    return vm_log();
}

// Sets up the machine and hands over to the way of running that the action asks for. The exit
// status comes back through `status`, the text as the result.
std::string VBoxSimSamplesTest::act(const SAMPLE_CASE& c, const std::string& sample, int& status) {
    set_up(c.setup);
    if (c.action == VMSTATES) {
        status = 0;
        return vmstates(sample);
    }
    if (c.action != COMMAND) return logged_run(c, status);
    std::vector<std::string> args;
    // The placeholders are filled in only now, because set_up has just determined the first
    // snapshot's UUID.
    for (const auto& a : c.args) args.push_back(sub(a));
    VBM_STREAMS r = vbm_streams(args);
    status = r.status;
    return c.stream == OUT ? r.out : r.err;
}

TEST_F(VBoxSimSamplesTest, EverySampleOfRealOutputMatches) {
    std::set<std::string> covered;
    for (size_t i = 0; i < sizeof(CASES) / sizeof(CASES[0]); ++i) {
        const SAMPLE_CASE& c = CASES[i];
        covered.insert(c.sample);
        std::ifstream f(std::string(VBOX_SAMPLES_DIR) + "/" + c.sample, std::ios::binary);
        // Ends the whole test when a row names a file that cannot be read. It stands before
        // begin_case, so no machine of this row is left running.
        ASSERT_TRUE(f.good()) << c.sample;
        std::string sample((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        begin_case(i, c);
        // A value that no row expects, so a status that was never filled in fails the check.
        int status = -1;
        std::string actual = act(c, sample, status);
        // EXPECT_ and not ASSERT_, so that end_case still stops the row's machine and the
        // remaining rows run.
        EXPECT_EQ(c.status, status) << c.sample << "\n" << actual;
        std::string difference = compare(masked_lines(sample), masked_lines(actual), c.mode);
        EXPECT_EQ("", difference) << c.sample << "\n--- stand-in's text:\n" << actual;
        end_case();
    }
    // A sample added to the folder gets a case here.
    for (const char* dir : {"vboxmanage", "vm-log"}) {
        for (const auto& e : std::filesystem::directory_iterator(std::string(VBOX_SAMPLES_DIR) + "/" + dir)) {
            std::string name = std::string(dir) + "/" + e.path().filename().string();
            if (e.path().filename() == "INDEX.md") continue;
            // The name is built as folder, slash and file name, the form in which the rows give
            // their samples; any other spelling in a row would leave the file uncovered.
            EXPECT_TRUE(covered.count(name)) << name << " has no case";
        }
    }
}

}  // namespace
