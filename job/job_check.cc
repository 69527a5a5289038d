// SPDX-License-Identifier: Apache-2.0
// The job check: the reader's findings, the rules about the whole job, the report.
#include "job/job_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "job/disk_controller.h"
#include "job/guest_os_types.h"
#include "job/job_elements.h"
#include "job/job_reader.h"
#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/xml_parser.h"
#include "runtime/gavra_api.h"

namespace {

// Names the task's start gives the media in the slot directory.
const char IMAGE_FILE[] = "vm_image.vdi";
const char ISO_IMAGE_FILE[] = "vm_isocontext.iso";
// Looked for only when a job sets both enable_isocontextualization and enable_cache_disk.
const char CACHE_DISK_FILE[] = "vm_cache.vdi";

// The result 0 means that the element is not in the job. The rest of the check relies on that
// value: by_line sorts it last and the report prints no line number for it.
int line_of(const std::map<std::string, int>& lines, const std::string& element) {
    auto it = lines.find(element);
    return it == lines.end() ? 0 : it->second;
}

// The last four arguments are all strings, so the compiler accepts them in any order. The report
// puts "velmara " before the outcome, so write it as a verb phrase without a subject, such as
// "attaches no cache disk".
JOB_FINDING make(JOB_FINDING::LEVEL level, int line, const std::string& element,
                 const std::string& problem, const std::string& outcome, const std::string& fix) {
    JOB_FINDING f;
    f.level = level;
    f.line = line;
    f.element = element;
    f.problem = problem;
    f.outcome = outcome;
    f.fix = fix;
    return f;
}

// The flag is kept apart from the text so that an empty value can still be shown, as ''. It works
// on its own copy and returns that, so it can be wrapped round make().
JOB_FINDING with_value(JOB_FINDING f, const std::string& value) {
    f.value = value;
    f.has_value = true;
    return f;
}

// stat follows symbolic links, so a link to a regular file counts. A directory does not, and a
// stat that fails for whatever reason counts as no file.
bool is_regular_file(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

// "vbox_job.xml" gives ".", "/job.xml" gives "/" and "a/b/job.xml" gives "a/b". The result is
// never empty, which matters because an empty folder switches off check_media and check_inputs.
std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// ---- The rules about the whole job ---------------------------------------------

void check_memory(const std::map<std::string, int>& lines, std::vector<JOB_FINDING>& out) {
    if (lines.count("memory_size_mb")) return;   // its value was checked where it stands
    out.push_back(make(JOB_FINDING::PROBLEM, 0, "memory_size_mb", "not given",
                       "asks VirtualBox for a VM with 0 MB of memory, which it refuses, unless the "
                       "client passes --memory_size_mb",
                       "add <memory_size_mb>512</memory_size_mb> with what the guest needs"));
}

void check_has_an_end(const VBOX_JOB& job, std::vector<JOB_FINDING>& out) {
    // Either way of ending is enough. A job that gives both passes here.
    if (job.job_duration != 0 || !job.completion_trigger_file.empty()) return;
    out.push_back(make(JOB_FINDING::PROBLEM, 0, "",
                       "neither job_duration nor completion_trigger_file: the job cannot finish by itself",
                       "runs it until the guest powers its VM off or the client gives up on the task",
                       "set <job_duration> (seconds) for a fixed run time, or name a "
                       "<completion_trigger_file> that the guest writes into the shared folder"));
}

void check_guest_files_have_a_folder(const VBOX_JOB& job, const std::map<std::string, int>& lines,
                                     std::vector<JOB_FINDING>& out) {
    if (job.enable_shared_directory) return;
    // Going through the element table means that a FILE_NAME element added there is covered
    // without a change here. An element that the job repeats gets one finding, since the map holds
    // one line for each name.
    for (const JOB_ELEMENT& e : job_elements()) {
        if (e.type != JOB_VALUE::FILE_NAME || !lines.count(e.name)) continue;
        out.push_back(make(JOB_FINDING::PROBLEM, line_of(lines, e.name), e.name,
                           "names a guest file, but enable_shared_directory is off",
                           "makes no shared folder, so the guest cannot write the file and velmara "
                           "never sees it",
                           "add <enable_shared_directory/>"));
    }
}

void check_disk_controller(const VBOX_JOB& job, const std::map<std::string, int>& lines,
                           std::vector<JOB_FINDING>& out) {
    // The rules look at the controller the VM would really get, not at the two elements as
    // written, so a default that does not fit is found too. The steps run from type to model to
    // pair and stop at the first finding, because each later step needs the names before it to be
    // known.
    DISK_CONTROLLER c = effective_disk_controller(job);
    int type_line = line_of(lines, "vm_disk_controller_type");
    int model_line = line_of(lines, "vm_disk_controller_model");
    const char* outcome = "asks VirtualBox for it when it builds the VM, which fails at storagectl; "
                          "the task ends with VirtualBox's error";
    const char* type = find_disk_controller_type(c.type);
    // This has to come before the strcmp below, which must not be given a null pointer.
    if (!type) {
        out.push_back(with_value(make(JOB_FINDING::PROBLEM, type_line, "vm_disk_controller_type",
                                      "not a kind of controller that VirtualBox has", outcome,
                                      "write ide, sata, scsi or sas"),
                                 c.type));
        return;
    }
    // Floppy is a type that the lookup knows, so it needs a rule of its own. The comparison uses
    // the spelling the lookup returned, so the job may write the name in any case.
    if (strcmp(type, "floppy") == 0) {
        out.push_back(with_value(make(JOB_FINDING::PROBLEM, type_line, "vm_disk_controller_type",
                                      "a floppy controller cannot hold the hard disk", outcome,
                                      "write ide, sata, scsi or sas"),
                                 c.type));
        return;
    }
    if (!find_disk_controller_model(c.model)) {
        out.push_back(with_value(make(JOB_FINDING::PROBLEM, model_line, "vm_disk_controller_model",
                                      "not a controller chip that VirtualBox has", outcome,
                                      "for " + std::string(type) + " write " +
                                          models_for_disk_controller_type(type)),
                                 c.model));
        return;
    }
    if (is_accepted_disk_controller(c.type, c.model)) return;
    out.push_back(with_value(
        make(JOB_FINDING::PROBLEM, model_line ? model_line : type_line, "vm_disk_controller_model",
             "VirtualBox does not put this chip on a " + std::string(type) + " controller" +
                 (model_line ? "" : " (the model is the default)"),
             outcome,
             "for " + std::string(type) + " write " + models_for_disk_controller_type(type) +
                 " as the model (or change vm_disk_controller_type)"),
        c.model));
}

void check_os_name(const VBOX_JOB& job, const std::map<std::string, int>& lines,
                   std::vector<JOB_FINDING>& out) {
    int line = line_of(lines, "os_name");
    const char* outcome = "passes it to createvm --ostype, and VirtualBox refuses to create the VM; "
                          "the task ends with VirtualBox's error";
    // An empty name has two causes, and the line tells them apart: an element that is there but
    // empty has a line, a missing one has 0. No value is attached, as there is none to show.
    if (job.os_name.empty()) {
        out.push_back(make(JOB_FINDING::PROBLEM, line, "os_name", line ? "empty" : "not given",
                           "passes an empty type to createvm --ostype",
                           "name the guest's type, e.g. <os_name>Linux26_64</os_name>"));
        return;
    }
    if (find_guest_os_type(job.os_name)) return;
    out.push_back(with_value(make(JOB_FINDING::PROBLEM, line, "os_name",
                                  "not a guest OS type that VirtualBox knows", outcome,
                                  "write one of VirtualBox's ids (VBoxManage list ostypes), "
                                  "e.g. Linux26_64, Ubuntu_64, Debian12_64"),
                             job.os_name));
}

// A missing file is a note and not a problem, because the folder only stands for the slot and the
// task may still bring the file. The status therefore stays JOB_CHECK_CLEAN.
void check_media(const VBOX_JOB& job, const std::string& folder, std::vector<JOB_FINDING>& out) {
    if (folder.empty()) return;
    // The return leaves only the lambda, so a missing ISO image does not stop the look for the
    // cache disk.
    auto need = [&](const char* file, const char* why) {
        if (is_regular_file(folder + "/" + file)) return;
        out.push_back(make(JOB_FINDING::NOTE, 0, "",
                           std::string(file) + " is not beside the job file (" + why + ")",
                           "fails to build the VM if the task's slot lacks it too",
                           std::string("ship ") + file + " with the task"));
    };
    // An ISO job is not asked for vm_image.vdi. A cache disk without ISO contextualisation is not
    // looked for here; add_notes reports that combination.
    if (job.enable_isocontextualization) {
        need(ISO_IMAGE_FILE, "enable_isocontextualization boots it");
        if (job.enable_cache_disk) need(CACHE_DISK_FILE, "enable_cache_disk attaches it");
    } else {
        need(IMAGE_FILE, "the VM boots it");
    }
}

// The inputs copied into the shared folder at the start, looked for beside the job
// file as the start looks for them in the slot: a link file (<soft_link>) counts
// for the file it names.
void check_inputs(const VBOX_JOB& job, const std::string& folder, std::vector<JOB_FINDING>& out) {
    if (folder.empty() || !job.enable_shared_directory) return;
    for (const std::string& name : job.copy_to_shared) {
        const std::string path = folder + "/" + name;
        std::string target;
        gavra_resolve_filename_s(path.c_str(), target);
        // For "./linked.dat" that links to project/real.dat the path becomes "./project/real.dat".
        // An empty target is left alone, since with the prefix it would name the folder itself.
        if (target != path && !target.empty() && target[0] != '/') target = folder + "/" + target;
        if (is_regular_file(target)) continue;
        // An unchanged target means that the name is no link file, so the input itself is absent.
        // Otherwise the text shows the path that the link led to, which is the one to correct.
        std::string where = target == path ? "not beside the job file"
                                           : "not where its link file points (" + target + ")";
        out.push_back(with_value(make(JOB_FINDING::NOTE, 0, "copy_to_shared", "the input is " + where,
                                      "starts the guest without it if the task's slot lacks it too "
                                      "(the log names it)",
                                      "ship " + name + " with the task, or correct the name"),
                                 name));
    }
}

void add_notes(const VBOX_JOB& job, const std::map<std::string, int>& lines,
               std::vector<JOB_FINDING>& out) {
    // Whatever goes through this lambda is a NOTE, so nothing added here can change the status of
    // the check.
    auto note = [&](const char* element, const std::string& problem, const std::string& outcome,
                    const std::string& fix) {
        out.push_back(make(JOB_FINDING::NOTE, line_of(lines, element), element, problem, outcome, fix));
    };
    if (lines.count("pf_host_port")) {
        note("pf_host_port", "has no effect", "chooses the host port itself, once, and keeps it",
             "leave it out");
    }
    if (!job.enable_network && (job.pf_guest_port || !job.port_forwards.empty())) {
        // One note covers both ways to forward a port. If the job uses both, it names
        // pf_guest_port and takes that element's line.
        note(job.pf_guest_port ? "pf_guest_port" : "port_forward",
             "forwards a port, but enable_network is off", "sets up no forwarding",
             "add <enable_network/> if the port is meant to work");
    }
    if (job.enable_cache_disk && !job.enable_isocontextualization) {
        note("enable_cache_disk", "only works with enable_isocontextualization",
             "attaches no cache disk", "leave it out, or add <enable_isocontextualization/>");
    }
    if (job.job_duration > 0 && !job.fraction_done_filename.empty()) {
        note("fraction_done_filename", "is not read when job_duration is set",
             "reports the share of job_duration as progress", "leave one of them out");
    }
}

bool by_line(const JOB_FINDING& a, const JOB_FINDING& b) {
    // The findings without a line, about the job as a whole, come last.
    int la = a.line ? a.line : 1 << 30, lb = b.line ? b.line : 1 << 30;
    return la < lb;
}

// Adds a plain "s", so it suits only words such as "problem" and "note": 1 gives "1 note", 2 gives
// "2 notes".
std::string plural(int n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

int JOB_CHECK_RESULT::count(JOB_FINDING::LEVEL level) const {
    return static_cast<int>(std::count_if(findings.begin(), findings.end(),
                                          [level](const JOB_FINDING& f) { return f.level == level; }));
}

// The findings are appended in the order of these calls and not sorted here. The order still shows
// in the end, because check_job_text sorts stably: findings without a line keep it among
// themselves.
void check_whole_job(const VBOX_JOB& job, const std::map<std::string, int>& lines,
                     const std::string& folder, std::vector<JOB_FINDING>& findings) {
    check_memory(lines, findings);
    check_has_an_end(job, findings);
    check_guest_files_have_a_folder(job, lines, findings);
    check_disk_controller(job, lines, findings);
    check_os_name(job, lines, findings);
    check_media(job, folder, findings);
    check_inputs(job, folder, findings);
    add_notes(job, lines, findings);
}

std::vector<JOB_FINDING> check_job_text(const std::string& document, const std::string& folder) {
    // The copy is there to be changed: the byte-order mark has to go before c_str() is taken,
    // since changing a string makes its earlier pointers invalid. From then on the text must stay
    // as it is while the buffer and the reader are in use.
    std::string text = document;
    strip_byte_order_mark(text);
    std::vector<JOB_FINDING> findings;
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    VBOX_JOB job;
    // The reader writes to the same list that check_whole_job extends, so one sort at the end puts
    // both kinds of finding in line order.
    JOB_READER reader(xp, text.c_str(), false, &findings);
    // A document that the task's start refuses ends the task there: the rest of
    // the job would never be looked at.
    if (reader.read_job(job) == 0) check_whole_job(job, reader.element_lines(), folder, findings);
    std::stable_sort(findings.begin(), findings.end(), by_line);
    return findings;
}

JOB_CHECK_RESULT check_job_file(const std::string& path) {
    JOB_CHECK_RESULT result;
    result.path = path;
    // Taken from the path as given and not from a link's target, so the media and inputs are
    // looked for beside the link file even when the job text lies elsewhere.
    std::string folder = folder_of(path);
    std::string target;
    gavra_resolve_filename_s(path.c_str(), target);
    // A link file's relative target is relative to the slot, the job's folder here.
    if (target != path && !target.empty() && target[0] != '/') target = folder + "/" + target;
    std::string text;
    int retval = read_job_document(target.c_str(), text);
    if (retval) {
        result.status = JOB_CHECK_UNREADABLE;
        // The other failures are worded from errno, so no call that could change errno may come
        // between the read and this line.
        result.unreadable = retval == ERR_FILE_TOO_BIG ? "larger than 16 MB" : strerror(errno);
        if (target != path) result.unreadable += " (it links to " + target + ")";
        return result;
    }
    result.findings = check_job_text(text, folder);
    // Only problems decide the status. A job with notes alone is JOB_CHECK_CLEAN.
    result.status = result.count(JOB_FINDING::PROBLEM) ? JOB_CHECK_PROBLEMS : JOB_CHECK_CLEAN;
    return result;
}

std::string job_check_report(const JOB_CHECK_RESULT& result) {
    // A file that could not be read has no findings, so it gets this one line and no summary,
    // which would otherwise say "no problems".
    if (result.status == JOB_CHECK_UNREADABLE) {
        return "velmara: cannot read the job file " + result.path + ": " + result.unreadable + "\n";
    }
    std::string out;
    for (const JOB_FINDING& f : result.findings) {
        out += result.path;
        if (f.line) out += ":" + std::to_string(f.line);
        out += f.level == JOB_FINDING::NOTE ? ": note: " : ": ";
        if (!f.element.empty()) out += f.element;
        // With an element the line reads "job.xml:6: enable_network 'yes': not a flag value".
        // Without one the quote follows the prefix directly, as in "job.xml:6: 'memory 512': ...",
        // and the separator below is added only when something stands before the problem text.
        if (f.has_value) out += (f.element.empty() ? "'" : " '") + f.value + "'";
        if (!f.element.empty() || f.has_value) out += ": ";
        out += f.problem + "\n";
        if (!f.outcome.empty()) out += "    velmara " + f.outcome + "\n";
        if (!f.fix.empty()) out += "    fix: " + f.fix + "\n";
    }
    int problems = result.count(JOB_FINDING::PROBLEM);
    int notes = result.count(JOB_FINDING::NOTE);
    // The summary always speaks of problems but mentions notes only when there are some: "no
    // problems, 1 note" or "2 problems".
    out += result.path + ": " + (problems ? plural(problems, "problem") : "no problems");
    if (notes) out += ", " + plural(notes, "note");
    out += "\n";
    return out;
}
