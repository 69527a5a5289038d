// SPDX-License-Identifier: Apache-2.0
// The job file's element table and the name helpers that findings use.
#include "job/job_elements.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Builds two constant tables that say how a job file's elements are read, and answers questions
// about element names from them. Small builder functions fill one entry per element: its value
// type, range, wording for findings and a pointer to the member that receives the value. The
// tables are built on the first call of job_elements() or rule_elements() and do not change
// afterwards, so the pointers handed out by find_job_element() and find_rule_element() stay good.
// A start tag is matched exactly, while closest_element_name() is the forgiving search behind
// suggestions, first by spelling and then by words.
const double NO_LIMIT = std::numeric_limits<double>::infinity();
const int MAX_PORT = 65535;
// VirtualBox's bounds of a VM's memory (4 MB to 2 TB on a 64-bit host).
const double MIN_MEMORY_MB = 4;
const double MAX_MEMORY_MB = 2097152;
// Each forwarded port is one VBoxManage run at creation and one rule for
// VirtualBox's NAT to keep: a rule stands for at most this many.
const int MAX_RULE_PORTS = 100;

// Gives an entry its defaults: null member pointers, false flags and a range without limits. unit
// and out_of_range start as empty strings rather than null, because the reader dereferences and
// compares them without a null check.
template <typename RECORD>
ELEMENT_SPEC<RECORD> spec(const char* name, JOB_VALUE type, const char* use) {
    ELEMENT_SPEC<RECORD> e{};
    e.name = name;
    e.type = type;
    e.use = use;
    e.unit = "";
    e.out_of_range = "";
    e.min = -NO_LIMIT;
    e.max = NO_LIMIT;
    return e;
}

// A member pointer names the field without an object, so one static table serves whichever
// VBOX_JOB is being filled, and default_value_text() reads the same field from a default job.
JOB_ELEMENT text(const char* name, std::string VBOX_JOB::*member, const char* use) {
    JOB_ELEMENT e = spec<VBOX_JOB>(name, JOB_VALUE::TEXT, use);
    e.text = member;
    return e;
}

JOB_ELEMENT flag(const char* name, bool VBOX_JOB::*member, const char* use) {
    JOB_ELEMENT e = spec<VBOX_JOB>(name, JOB_VALUE::FLAG, use);
    e.flag = member;
    return e;
}

// Both bounds are accepted values: with a min of 4, the number 4 is stored and 3.9 is refused.
// NO_LIMIT as max gives an open range, which the reader words as "0 seconds or more".
JOB_ELEMENT decimal(const char* name, double VBOX_JOB::*member, double min, double max,
                    const char* unit, const char* use, const char* out_of_range) {
    JOB_ELEMENT e = spec<VBOX_JOB>(name, JOB_VALUE::DECIMAL, use);
    e.decimal = member;
    e.min = min;
    e.max = max;
    e.unit = unit;
    e.out_of_range = out_of_range;
    return e;
}

JOB_ELEMENT port(const char* name, int VBOX_JOB::*member, const char* use) {
    JOB_ELEMENT e = spec<VBOX_JOB>(name, JOB_VALUE::WHOLE, use);
    e.whole = member;
    e.min = 0;
    e.max = MAX_PORT;
    e.unit = "port";
    e.out_of_range = "no such port is forwarded";
    return e;
}

// store is a plain function pointer, so the lambdas passed in must capture nothing. It should
// append when repeatable is true and assign when it is false: the reader reports a second
// non-repeatable element with "uses the last one", which an assignment makes true.
JOB_ELEMENT file_name(const char* name, bool repeatable, void (*store)(VBOX_JOB&, const std::string&),
                      const char* use) {
    JOB_ELEMENT e = spec<VBOX_JOB>(name, JOB_VALUE::FILE_NAME, use);
    e.repeatable = repeatable;
    e.store_name = store;
    return e;
}

std::vector<JOB_ELEMENT> make_job_elements() {
    // find_in() returns the first match, so names must be unique in this table. They must also be
    // lower case: closest_element_name() lowers the unknown name but compares these as they stand.
    return {
        text("vm_disk_controller_type", &VBOX_JOB::vm_disk_controller_type,
             "the kind of the VM's disk controller (storagectl --add)"),
        text("vm_disk_controller_model", &VBOX_JOB::vm_disk_controller_model,
             "the chip of the VM's disk controller (storagectl --controller)"),
        text("os_name", &VBOX_JOB::os_name, "the guest OS type (createvm --ostype)"),
        decimal("memory_size_mb", &VBOX_JOB::memory_size_mb, MIN_MEMORY_MB, MAX_MEMORY_MB,
                "megabytes", "the VM's memory (modifyvm --memory)",
                "the VM is not built, and the task fails without asking VirtualBox"),
        decimal("job_duration", &VBOX_JOB::job_duration, 0, NO_LIMIT, "seconds",
                "the job's fixed run time; 0: the guest ends the job",
                "the job has no fixed run time, and the guest has to end it"),
        [] {
            JOB_ELEMENT e = decimal("minimum_checkpoint_interval",
                                    &VBOX_JOB::minimum_checkpoint_interval, 0, NO_LIMIT, "seconds",
                                    "the least run time between two checkpoints",
                                    "a negative interval lets a checkpoint be taken whenever the "
                                    "client asks");
            // A negative interval stays usable: it also cancels the first
            // checkpoint's random offset, which tests and trial runs rely on.
            e.takes_outside_range = true;
            return e;
        }(),
        file_name("fraction_done_filename", false,
                  [](VBOX_JOB& j, const std::string& n) { j.fraction_done_filename = n; },
                  "the guest's progress file in the shared folder"),
        flag("enable_rilk_dataformat", &VBOX_JOB::enable_rilk_dataformat,
             "key=value floppy payload and the file output at the end"),
        flag("enable_network", &VBOX_JOB::enable_network, "plug the VM's network cable in"),
        flag("network_bridged_mode", &VBOX_JOB::network_bridged_mode,
             "bridged networking instead of NAT"),
        flag("enable_shared_directory", &VBOX_JOB::enable_shared_directory,
             "the shared folder between host and guest"),
        flag("enable_floppyio", &VBOX_JOB::enable_floppyio, "the floppy with the init data"),
        flag("enable_cache_disk", &VBOX_JOB::enable_cache_disk,
             "attach vm_cache.vdi beside the ISO image"),
        flag("enable_isocontextualization", &VBOX_JOB::enable_isocontextualization,
             "boot vm_isocontext.iso instead of the disk image"),
        flag("enable_remotedesktop", &VBOX_JOB::enable_remotedesktop,
             "VirtualBox's remote desktop server"),
        flag("enable_gbac", &VBOX_JOB::enable_gbac, "nothing (kept for old jobs)"),
        flag("enable_graphics_support", &VBOX_JOB::enable_graphics_support,
             "write graphics_status.xml every second"),
        flag("enable_vm_savestate_usage", &VBOX_JOB::enable_vm_savestate_usage,
             "on a quit, checkpoint and save the VM's state"),
        flag("disable_automatic_checkpoints", &VBOX_JOB::disable_automatic_checkpoints,
             "never take or restore snapshots"),
        port("pf_guest_port", &VBOX_JOB::pf_guest_port,
             "the guest port of the web application; 0: none"),
        port("pf_host_port", &VBOX_JOB::pf_host_port, "nothing: replaced at start-up"),
        file_name("copy_to_shared", true,
                  [](VBOX_JOB& j, const std::string& n) { j.copy_to_shared.push_back(n); },
                  "a slot file copied into the shared folder at start-up"),
        file_name("trickle_trigger_file", true,
                  [](VBOX_JOB& j, const std::string& n) { j.trickle_trigger_files.push_back(n); },
                  "a guest file sent as a trickle message"),
        file_name("completion_trigger_file", false,
                  [](VBOX_JOB& j, const std::string& n) { j.completion_trigger_file = n; },
                  "the guest file that ends the job"),
        file_name("temporary_exit_trigger_file", false,
                  [](VBOX_JOB& j, const std::string& n) { j.temporary_exit_trigger_file = n; },
                  "the guest file that asks for a later restart"),
        file_name("intermediate_upload_file", true,
                  [](VBOX_JOB& j, const std::string& n) {
                      VBOX_INTERMEDIATE_UPLOAD upload;
                      upload.file = n;
                      j.intermediate_upload_files.push_back(upload);
                  },
                  "a guest file uploaded while the job runs"),
        [] {
            // No member pointer or store function is set, because the reader hands a RULE to
            // read_port_forward_() before it would use one. repeatable keeps a second port_forward
            // from being reported as given twice.
            JOB_ELEMENT e = spec<VBOX_JOB>("port_forward", JOB_VALUE::RULE,
                                           "a further forwarded TCP port");
            e.repeatable = true;
            return e;
        }(),
    };
}

// A min of 1 also has a meaning of its own: check_number_() lets 0 pass without a finding there,
// because 0 stands for a port not given, which read_rule() reports at the rule's end.
RULE_ELEMENT rule_port(const char* name, int VBOX_PORT_FORWARD::*member, double min, double max,
                       const char* unit, const char* use, const char* out_of_range) {
    RULE_ELEMENT e = spec<VBOX_PORT_FORWARD>(name, JOB_VALUE::WHOLE, use);
    e.whole = member;
    e.min = min;
    e.max = max;
    // The rule as a whole is kept or left out once it is read.
    e.takes_outside_range = true;
    e.unit = unit;
    e.out_of_range = out_of_range;
    return e;
}

std::vector<RULE_ELEMENT> make_rule_elements() {
    RULE_ELEMENT remote = spec<VBOX_PORT_FORWARD>("is_remote", JOB_VALUE::FLAG,
                                                  "the port is open to other machines");
    remote.flag = &VBOX_PORT_FORWARD::is_remote;
    const char* refused = "the whole rule is left out";
    return {
        remote,
        rule_port("host_port", &VBOX_PORT_FORWARD::host_port, 1, MAX_PORT, "port",
                  "the port on the host", refused),
        rule_port("guest_port", &VBOX_PORT_FORWARD::guest_port, 1, MAX_PORT, "port",
                  "the port in the guest", refused),
        rule_port("nports", &VBOX_PORT_FORWARD::nports, 0, MAX_RULE_PORTS, "ports",
                  "how many consecutive ports the rule stands for",
                  "the whole rule is left out"),
    };
}

// A number or a rule needs content, so memory_size_mb written as a self-closing tag is not found
// in the table; the reader's note_unknown_() then strips the slash and explains what is missing.
bool has_self_closing_form(JOB_VALUE type) {
    return type == JOB_VALUE::TEXT || type == JOB_VALUE::FILE_NAME || type == JOB_VALUE::FLAG;
}

// Lengths are compared before bytes, so a name that merely begins another does not match. For
// "enable_network/" n is 15 and len is 14, and the second test accepts it because a flag has a
// self-closing form.
template <typename ELEMENT>
const ELEMENT* find_in(const std::vector<ELEMENT>& table, const char* tag) {
    size_t n = strlen(tag);
    for (const ELEMENT& e : table) {
        size_t len = strlen(e.name);
        if (n == len && memcmp(tag, e.name, n) == 0) return &e;
        if (n == len + 1 && tag[len] == '/' && memcmp(tag, e.name, len) == 0 &&
            has_self_closing_form(e.type)) {
            return &e;
        }
    }
    return nullptr;
}

std::string lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// Counts the single-character insertions, deletions and replacements that turn a into b, keeping
// one row of the usual table instead of all of it. "memry_size_mb" and "memory_size_mb" are 1
// apart.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Until the next line, row[j] still belongs to the row before. It is the diagonal
            // neighbour of the next column, so it has to be saved before it is overwritten.
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::vector<std::string> words_of(const std::string& name) {
    std::vector<std::string> out;
    std::string word;
    // The added "_" closes the last word, which would otherwise not be pushed. Separators in a row
    // give no empty word: "port__forward" yields port and forward.
    for (char c : name + "_") {
        if (c == '_' || c == '-' || c == ' ') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

// How many words `known` has beyond those of `unknown`, or -1 when a word of
// `unknown` is missing from `known`.
int extra_words(const std::string& unknown, const std::string& known) {
    std::vector<std::string> have = words_of(known);
    std::vector<std::string> want = words_of(unknown);
    // A name made of separators alone has no words; without this test it would count as contained
    // in any known name.
    if (want.empty()) return -1;
    for (const std::string& w : want) {
        if (std::find(have.begin(), have.end(), w) == have.end()) return -1;
    }
    // "memory" against "memory_size_mb" gives 3 - 1 = 2.
    return static_cast<int>(have.size() - want.size());
}

}  // namespace

const std::vector<JOB_ELEMENT>& job_elements() {
    static const std::vector<JOB_ELEMENT> table = make_job_elements();
    return table;
}

const std::vector<RULE_ELEMENT>& rule_elements() {
    static const std::vector<RULE_ELEMENT> table = make_rule_elements();
    return table;
}

const JOB_ELEMENT* find_job_element(const char* tag) { return find_in(job_elements(), tag); }

const RULE_ELEMENT* find_rule_element(const char* tag) { return find_in(rule_elements(), tag); }

// Makes two passes over the same names: the nearest spelling is taken if it is close enough, and
// failing that the names are compared word by word. Both passes replace the best name on a strict
// improvement, so on a tie the earlier name stays, which is why the order of the list matters.
std::string closest_element_name(const std::string& unknown, bool in_port_forward) {
    std::vector<std::string> names;
    // The names of the place the element stands in come first.
    if (in_port_forward) {
        for (const RULE_ELEMENT& e : rule_elements()) names.push_back(e.name);
    }
    for (const JOB_ELEMENT& e : job_elements()) names.push_back(e.name);
    if (!in_port_forward) {
        for (const RULE_ELEMENT& e : rule_elements()) names.push_back(e.name);
    }
    const std::string wanted = lower(unknown);
    std::string best;
    size_t best_distance = std::numeric_limits<size_t>::max();
    for (const std::string& name : names) {
        size_t d = edit_distance(wanted, name);
        if (d < best_distance) {
            best_distance = d;
            best = name;
        }
    }
    // Short names may differ by 2 edits and long ones by a fifth of their length: "memory_size_mb"
    // has 14 characters and allows 2, "minimum_checkpoint_interval" has 27 and allows 5.
    if (best_distance <= std::max<size_t>(2, best.size() / 5)) return best;
    // A name with a word left out or added ("memory", "completion_file",
    // "job_duration_seconds"): the fewest words apart wins.
    int fewest = -1;
    for (const std::string& name : names) {
        int apart = extra_words(wanted, name);
        // The first call finds words left out, this one words added: "job_duration_seconds"
        // contains both words of "job_duration" and is 1 apart.
        if (apart < 0) apart = extra_words(name, wanted);
        if (apart >= 0 && (fewest < 0 || apart < fewest)) {
            fewest = apart;
            best = name;
        }
    }
    // best may still hold the name that the first pass rejected, so fewest decides whether there
    // is an answer.
    return fewest >= 0 ? best : "";
}

// Reads a default-built VBOX_JOB through the entry's own member pointer, so a default changed in
// the struct reaches the messages without a second list to update. File names and rules have no
// such pointer and get a fixed word.
std::string default_value_text(const JOB_ELEMENT& e) {
    static const VBOX_JOB defaults;
    char buf[64];
    switch (e.type) {
        case JOB_VALUE::TEXT:
            return (defaults.*e.text).empty() ? "empty" : defaults.*e.text;
        case JOB_VALUE::FLAG:
            return defaults.*e.flag ? "on" : "off";
        case JOB_VALUE::WHOLE:
            return std::to_string(defaults.*e.whole);
        case JOB_VALUE::DECIMAL:
            snprintf(buf, sizeof(buf), "%g", defaults.*e.decimal);
            return buf;
        case JOB_VALUE::FILE_NAME:
            return e.repeatable ? "none" : "empty";
        case JOB_VALUE::RULE:
            return "none";
    }
    return "";
}
