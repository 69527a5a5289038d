// SPDX-License-Identifier: Apache-2.0
// Tests of the job check: each typical mistake in a job file is found with its line,
// element and fix; valid values of every element of the table give no finding; the
// file as a whole (link files, unreadable files, media) and the report's form.
#include "job/job_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/disk_controller.h"
#include "job/guest_os_types.h"
#include "job/job_elements.h"
#include "job/job_reader.h"
#include "lib/miofile.h"
#include "lib/xml_parser.h"
#include "sim/testsupport/slot_dir_test.h"

namespace {

// A job without problems; each case below changes one thing in it.
const char GOOD_JOB[] =
    "<vbox_job>\n"                                                    // line 1
    "  <os_name>Linux26</os_name>\n"                                  // line 2
    "  <memory_size_mb>256</memory_size_mb>\n"                        // line 3
    "  <enable_shared_directory/>\n"                                  // line 4
    "  <completion_trigger_file>done.txt</completion_trigger_file>\n" // line 5
    "@\n"                                                             // line 6: the case
    "</vbox_job>\n";

std::string job_with(const std::string& line6, const std::string& replace = "",
                     const std::string& by = "") {
    std::string job = GOOD_JOB;
    job.replace(job.find('@'), 1, line6);
    // Only the first match is changed, and the text must occur in the job: if find returns npos,
    // replace throws std::out_of_range and the test fails.
    if (!replace.empty()) job.replace(job.find(replace), replace.size(), by);
    return job;
}

// Used as the message of failed expectations, so that a wrong count or a missing finding shows
// what the check did report.
std::string describe(const std::vector<JOB_FINDING>& findings) {
    std::string out;
    for (const JOB_FINDING& f : findings) out += "\n  " + finding_summary(f);
    return out;
}

// check_job_text returns a bare list without the count() of JOB_CHECK_RESULT, so the tests count
// here. Each comparison adds 0 or 1.
int problems(const std::vector<JOB_FINDING>& findings) {
    int n = 0;
    for (const JOB_FINDING& f : findings) n += f.level == JOB_FINDING::PROBLEM;
    return n;
}

// The element must match in full and the problem only in part, so an empty element selects
// findings that name none. The pointer leads into the caller's list and is good only while that
// list is unchanged; nullptr means no match.
const JOB_FINDING* find(const std::vector<JOB_FINDING>& findings, const std::string& element,
                        const std::string& problem) {
    for (const JOB_FINDING& f : findings) {
        if (f.element == element && f.problem.find(problem) != std::string::npos) return &f;
    }
    return nullptr;
}

TEST(JobCheckTest, TheGoodJobHasNoFindings) {
    // The empty folder turns off the search for media and inputs. With a folder that lacks
    // vm_image.vdi even this job would get a note. The other tests build on this one: what they
    // find comes from the one thing they change.
    std::vector<JOB_FINDING> findings = check_job_text(job_with(""), "");
    EXPECT_TRUE(findings.empty()) << describe(findings);
}

TEST(JobCheckTest, EachTypicalMistakeIsFoundWithItsLineAndFix) {
    // Most rows expect exactly one problem. Two rows expect a second one that follows from the
    // first: a misspelt memory_size_mb also leaves the memory not given, and a misspelt
    // completion_trigger_file also leaves the job without an end. The documents that are cut off
    // or foreign expect one, because the reader refuses them and the rules about the whole job do
    // not run.
    const struct {
        const char* why;
        std::string job;
        int line;                // 0: about the job as a whole
        const char* element;
        // Some of these texts carry limits worth knowing. Ten ports from 65530 would reach 65539,
        // past 65535, although 10 is within the 0 to 100 that nports takes; 300 ports already fail
        // that range.
        const char* problem;     // part of the problem text
        // The text as the job has it, not the number read from it: "-1e20" and "010" are expected
        // back unchanged.
        const char* value;       // the value as written ("" when none is shown)
        // Where a unit is given the fix must hold the converted number: 2 GB is 2 * 1024 = 2048
        // megabytes and 1h is 3600 seconds. For a leading 0 the fix repeats the digits without it,
        // so 010 becomes 10 and not 8, its octal value.
        const char* fix;         // part of the fix
        int problems;            // all problems the job then has
    } cases[] = {
        {"misspelt element", job_with("  <enable_netwrk/>"), 6, "enable_netwrk", "unknown element", "",
         "did you mean enable_network?", 1},
        {"misspelt memory: also no memory given",
         job_with("", "<memory_size_mb>256</memory_size_mb>", "<memry_size_mb>256</memry_size_mb>"), 3,
         "memry_size_mb", "unknown element", "", "did you mean memory_size_mb?", 2},
        {"a word left out", job_with("", "completion_trigger_file>done.txt</completion_trigger_file",
                                     "completion_file>done.txt</completion_file"),
         5, "completion_file", "unknown element", "", "did you mean completion_trigger_file?", 2},
        {"names are case-sensitive", job_with("  <Enable_Network/>"), 6, "Enable_Network",
         "case-sensitive", "", "write enable_network", 1},
        {"a CPU count is not part of the job", job_with("  <ncpus>0</ncpus>"), 6, "ncpus",
         "unknown element", "", "the client gives it", 1},
        {"a port_forward child outside it", job_with("  <host_port>80</host_port>"), 6, "host_port",
         "unknown element", "", "belongs inside a <port_forward>", 1},
        {"flag written true", job_with("  <enable_network>true</enable_network>"), 6, "enable_network",
         "not a flag value", "true", "<enable_network/>", 1},
        {"empty flag pair", job_with("  <enable_floppyio></enable_floppyio>"), 6, "enable_floppyio",
         "an empty element is not a flag", "", "<enable_floppyio/>", 1},
        {"a unit after megabytes", job_with("", "256</memory", "512MB</memory"), 3, "memory_size_mb",
         "the unit is fixed (megabytes)", "512MB", "<memory_size_mb>512</memory_size_mb>", 1},
        {"gigabytes", job_with("", "256</memory", "2 GB</memory"), 3, "memory_size_mb",
         "the unit is fixed", "2 GB", "<memory_size_mb>2048</memory_size_mb>", 1},
        {"a unit after seconds", job_with("  <job_duration>1h</job_duration>"), 6, "job_duration",
         "the unit is fixed (seconds)", "1h", "<job_duration>3600</job_duration>", 1},
        {"text in a number", job_with("  <pf_guest_port>eighty</pf_guest_port>"), 6, "pf_guest_port",
         "not a whole number", "eighty", "digits only", 1},
        {"text in a decimal", job_with("  <minimum_checkpoint_interval>often</minimum_checkpoint_interval>"),
         6, "minimum_checkpoint_interval", "not a number of seconds", "often", "digits only", 1},
        {"memory 0", job_with("", "256</memory", "0</memory"), 3, "memory_size_mb",
         "out of range: 4 to 2097152 megabytes", "0", "write a value from 4", 1},
        {"negative duration", job_with("  <job_duration>-5</job_duration>"), 6, "job_duration",
         "out of range: 0 seconds or more", "-5", "write a value of 0 seconds or more", 1},
        {"huge negative memory", job_with("", "256</memory", "-1e20</memory"), 3, "memory_size_mb",
         "out of range: 4 to 2097152 megabytes", "-1e20", "write a value from 4", 1},
        {"too many ports in a rule",
         job_with("  <port_forward><host_port>8080</host_port><guest_port>80</guest_port>"
                  "<nports>300</nports></port_forward>"),
         6, "nports", "out of range: 0 to 100 ports", "300", "write a value from 0 to 100 ports", 1},
        {"port above 65535", job_with("  <pf_guest_port>70000</pf_guest_port>"), 6, "pf_guest_port",
         "out of range: 0 to 65535", "70000", "", 1},
        {"rule port above 65535",
         job_with("  <port_forward><host_port>8080</host_port><guest_port>70000</guest_port></port_forward>"),
         6, "guest_port", "out of range: 1 to 65535", "70000", "", 1},
        {"rule without a host port",
         job_with("  <port_forward><guest_port>22</guest_port></port_forward>"), 6, "port_forward",
         "no host_port", "", "host_port from 1 to 65535", 1},
        {"nports running past 65535",
         job_with("  <port_forward><host_port>65530</host_port><guest_port>22</guest_port>"
                  "<nports>10</nports></port_forward>"),
         6, "port_forward", "run past port 65535", "", "fewer ports", 1},
        {"negative nports",
         job_with("  <port_forward><host_port>2222</host_port><guest_port>22</guest_port>"
                  "<nports>-1</nports></port_forward>"),
         6, "nports", "out of range", "-1", "", 1},
        {"leading 0 read as octal", job_with("  <pf_guest_port>010</pf_guest_port>"), 6, "pf_guest_port",
         "octal", "010", "write 10", 1},
        {"leading 0 with 8 in it", job_with("  <pf_guest_port>080</pf_guest_port>"), 6, "pf_guest_port",
         "octal", "080", "write 80", 1},
        {"guest file name with a folder", job_with("  <trickle_trigger_file>out/t.xml</trickle_trigger_file>"),
         6, "trickle_trigger_file", "not a plain file name", "out/t.xml", "bare name", 1},
        {"guest file name ..", job_with("  <copy_to_shared>..</copy_to_shared>"), 6, "copy_to_shared",
         "not a plain file name", "..", "bare name", 1},
        {"upload named like the job file", job_with("  <intermediate_upload_file>vbox_job.xml</intermediate_upload_file>"),
         6, "intermediate_upload_file", "the name of the job file in the slot", "vbox_job.xml",
         "a name of its own", 1},
        {"input named like the client's lock file", job_with("  <copy_to_shared>gavra_lockfile</copy_to_shared>"),
         6, "copy_to_shared", "the name of the client's lock", "gavra_lockfile", "a name of its own", 1},
        {"trickle named like the disk image", job_with("  <trickle_trigger_file>vm_image.vdi</trickle_trigger_file>"),
         6, "trickle_trigger_file", "the name of one of the VM's media", "vm_image.vdi", "a name of its own", 1},
        {"guest files without the shared folder", job_with("", "  <enable_shared_directory/>\n", "\n"),
         5, "completion_trigger_file", "enable_shared_directory is off", "",
         "<enable_shared_directory/>", 1},
        {"no way to end", job_with("", "<completion_trigger_file>done.txt</completion_trigger_file>",
                                   "<fraction_done_filename>p.txt</fraction_done_filename>"),
         0, "", "cannot finish by itself", "", "<job_duration>", 1},
        {"controller and model that do not fit",
         job_with("  <vm_disk_controller_type>sata</vm_disk_controller_type>"
                  "<vm_disk_controller_model>PIIX4</vm_disk_controller_model>"),
         6, "vm_disk_controller_model", "does not put this chip on a sata controller", "PIIX4",
         "IntelAhci", 1},
        {"scsi with the default model", job_with("  <vm_disk_controller_type>scsi</vm_disk_controller_type>"),
         6, "vm_disk_controller_model", "the model is the default", "PIIX4", "LsiLogic or BusLogic", 1},
        {"unknown controller type", job_with("  <vm_disk_controller_type>nvme</vm_disk_controller_type>"),
         6, "vm_disk_controller_type", "not a kind of controller", "nvme", "ide, sata, scsi or sas", 1},
        {"unknown os_name", job_with("", "Linux26<", "Linux26_65<"), 2, "os_name",
         "not a guest OS type that VirtualBox knows", "Linux26_65", "VBoxManage list ostypes", 1},
        {"no os_name", job_with("", "  <os_name>Linux26</os_name>\n", "\n"), 0, "os_name", "not given", "",
         "<os_name>", 1},
        {"stray text", job_with("  memory 512"), 6, "", "text outside any element", "memory 512", "", 1},
        {"cut off", "<vbox_job>\n<os_name>Linux26</os_name>\n", 2, "", "</vbox_job> is missing", "",
         "end the file with </vbox_job>", 1},
        {"foreign document", "<vbox_checkpoint></vbox_checkpoint>\n", 1, "", "not a vbox_job document", "",
         "<vbox_job>", 1},
    };
    for (const auto& c : cases) {
        // Names the row in each failure message below; the line number alone would be the same for
        // the whole table.
        SCOPED_TRACE(c.why);
        std::vector<JOB_FINDING> findings = check_job_text(c.job, "");
        const JOB_FINDING* f = find(findings, c.element, c.problem);
        // The checks below use the pointer, so a missing finding has to end the test here. The
        // rows after it are then not run.
        ASSERT_NE(nullptr, f) << describe(findings);
        EXPECT_EQ(JOB_FINDING::PROBLEM, f->level);
        EXPECT_EQ(c.line, f->line) << describe(findings);
        // A row with "" makes no statement about the value, so a finding that carries one
        // unexpectedly would still pass.
        if (*c.value) {
            EXPECT_EQ(c.value, f->value);
        }
        // An empty fix in the row matches any text, since find returns 0 for an empty string. The
        // rows for ports above 65535 use this.
        EXPECT_NE(std::string::npos, f->fix.find(c.fix)) << f->fix;
        // The report leaves out the outcome line when it is empty, so each problem in the table is
        // held to having one.
        EXPECT_FALSE(f->outcome.empty());
        // Comparing the total catches what the search for one finding cannot: the same mistake
        // reported twice, or a side effect on another rule.
        EXPECT_EQ(c.problems, problems(findings)) << describe(findings);
    }
}

// The document as an editor may save it, and mistakes about the document itself.
TEST(JobCheckTest, DocumentLevelFindingsSayWhatIsWrongAndWhere) {
    // A UTF-8 byte-order mark is no part of the document.
    std::vector<JOB_FINDING> findings = check_job_text("\xEF\xBB\xBF" + job_with(""), "");
    // Counts problems only, so a note would not fail this expectation.
    EXPECT_EQ(0, problems(findings)) << describe(findings);

    // These rows have no count of problems, because a broken document may lead to further
    // findings. Only the expected one, its line and its fix are checked.
    const struct {
        const char* why;
        std::string job;
        int line;
        const char* element;
        const char* problem;
        const char* fix;
    } cases[] = {
        {"misspelt end tag", job_with("  <job_duration>600</job_duraton>"), 6, "job_duration",
         "the end tag </job_duraton> does not match <job_duration>", "write </job_duration>"},
        {"misspelt end tag of a text", job_with("", "</os_name>", "</os_nme>"), 2, "os_name",
         "the end tag </os_nme> does not match <os_name>", "write </os_name>"},
        // The line where <vbox_job> should begin, not one past the end.
        {"empty file", "\n\n", 0, "", "the file is empty", "<vbox_job>"},
        {"JSON", "\n{\n  \"memory_size_mb\": 512\n}\n", 2, "", "not a vbox_job document", "<vbox_job>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The list from the byte-order mark check is reused, so each pass replaces the findings of
        // the one before. The pointer found below belongs to this pass alone.
        findings = check_job_text(c.job, "");
        const JOB_FINDING* f = find(findings, c.element, c.problem);
        ASSERT_NE(nullptr, f) << describe(findings);
        EXPECT_EQ(c.line, f->line) << describe(findings);
        EXPECT_NE(std::string::npos, f->fix.find(c.fix)) << f->fix;
    }
}

TEST(JobCheckTest, NotesDoNotFailTheCheck) {
    const struct {
        const char* why;
        std::string job;
        const char* element;
        const char* problem;
    } cases[] = {
        {"pf_host_port", job_with("  <pf_host_port>8080</pf_host_port>"), "pf_host_port", "no effect"},
        {"forward without network", job_with("  <pf_guest_port>80</pf_guest_port>"), "pf_guest_port",
         "enable_network is off"},
        {"cache disk without ISO", job_with("  <enable_cache_disk/>"), "enable_cache_disk",
         "enable_isocontextualization"},
        {"progress with a duration",
         job_with("  <job_duration>60</job_duration><fraction_done_filename>p</fraction_done_filename>"),
         "fraction_done_filename", "not read"},
        {"a value given twice", job_with("  <os_name>Linux26_64</os_name>"), "os_name", "also on line 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<JOB_FINDING> findings = check_job_text(c.job, "");
        const JOB_FINDING* f = find(findings, c.element, c.problem);
        ASSERT_NE(nullptr, f) << describe(findings);
        // The level is what this test is about: the same finding as a PROBLEM would turn the exit
        // status of the check from 0 to 1.
        EXPECT_EQ(JOB_FINDING::NOTE, f->level);
        // The good job already has a shared folder and a way to end, so the added file name and
        // duration cannot set off those rules.
        EXPECT_EQ(0, problems(findings)) << describe(findings);
    }
}

// Every element of the one table, written with a valid value of its type, is read
// by the parse's reader without a finding.
TEST(JobCheckTest, EveryElementOfTheTableTakesAValidValue) {
    // Taking the elements from the table itself means that a new one is tested without a new row
    // here, as long as its type has a case below.
    for (const JOB_ELEMENT& e : job_elements()) {
        SCOPED_TRACE(e.name);
        std::string value;
        // There is no default. A new JOB_VALUE needs a case, or the value stays empty and the
        // document holds no element to test.
        switch (e.type) {
            case JOB_VALUE::TEXT: value = std::string("<") + e.name + ">x</" + e.name + ">"; break;
            // A bare name without a folder, since a name such as out/t.xml is a finding.
            case JOB_VALUE::FILE_NAME: value = std::string("<") + e.name + ">f.txt</" + e.name + ">"; break;
            case JOB_VALUE::FLAG: value = std::string("<") + e.name + "/>"; break;
            case JOB_VALUE::WHOLE:
            // The one number must suit each numeric element of the table. 8 is above the minimum
            // of 4 for memory_size_mb, within 0 to 65535 for a port, and has no leading 0 that
            // would make it octal. An element with a narrower range would need a value of its own.
            case JOB_VALUE::DECIMAL: value = std::string("<") + e.name + ">8</" + e.name + ">"; break;
            case JOB_VALUE::RULE:
                // A rule needs its children, so it is written out in full and not built from the
                // element's name. Two ports from 2222 and 22 cover 2222 to 2223 and 22 to 23, well
                // below 65535.
                value = "<port_forward><host_port>2222</host_port><guest_port>22</guest_port>"
                        "<is_remote/><nports>2</nports></port_forward>";
                break;
        }
        std::string text = "<vbox_job>" + value + "</vbox_job>";
        std::vector<JOB_FINDING> findings;
        MIOFILE mf;
        mf.init_buf_read(text.c_str());
        XML_PARSER xp(&mf);
        VBOX_JOB job;
        // The reader is called directly because check_job_text would add the rules about the whole
        // job, and a document with a single element breaks several of them, such as the missing
        // os_name. The list must be empty afterwards, so notes count here as well.
        EXPECT_EQ(0, JOB_READER(xp, text.c_str(), false, &findings).read_job(job));
        EXPECT_TRUE(findings.empty()) << describe(findings);
    }
}

TEST(JobCheckTest, GuestOsTypesAndControllersFollowVirtualBox) {
    // The lookup answers with VirtualBox's spelling and not with the text it was given, so the
    // expected string differs in case from the argument. EXPECT_STREQ compares the characters;
    // EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ("Linux26_64", find_guest_os_type("linux26_64"));
    EXPECT_STREQ("Ubuntu24_LTS_64", find_guest_os_type("UBUNTU24_LTS_64"));
    EXPECT_EQ(nullptr, find_guest_os_type("Linux26_65"));
    EXPECT_EQ(nullptr, find_guest_os_type(""));
    // This id ends in "arm64" and not in "_64", so a test for that ending alone would miss it.
    EXPECT_TRUE(is_64_bit_guest_os_type("Debian12_arm64"));
    EXPECT_FALSE(is_64_bit_guest_os_type("Linux26"));

    EXPECT_TRUE(is_accepted_disk_controller("SATA", "intelahci"));
    EXPECT_TRUE(is_accepted_disk_controller("ide", "ICH6"));
    // Both names are known in this line and the next, as the function requires, so false speaks
    // about the pair and not about the spelling.
    EXPECT_FALSE(is_accepted_disk_controller("ide", "IntelAhci"));
    EXPECT_FALSE(is_accepted_disk_controller("sas", "LsiLogic"));
    // The exact text matters because the job check puts it straight after "write " in its fix.
    EXPECT_EQ("PIIX3, PIIX4 or ICH6", models_for_disk_controller_type("ide"));

    // ISO contextualisation with the default model gets sata: no finding then.
    std::vector<JOB_FINDING> findings = check_job_text(
        job_with("  <enable_isocontextualization/><vm_disk_controller_type>scsi</vm_disk_controller_type>"),
        "");
    // Without the ISO flag the same scsi line is a problem in the table above, as it gets PIIX4.
    // With it the effective controller is sata with IntelAHCI, which fits, so the written type
    // plays no part.
    EXPECT_EQ(0, problems(findings)) << describe(findings);
}

// The tests pass bare names such as "vbox_job.xml" and also paths under slot_dir_ for the same
// files, so they rely on the slot directory being the current one.
class JobCheckFileTest : public SlotDirTest {};

TEST_F(JobCheckFileTest, MediaBesideTheJobAreLookedFor) {
    write_slot_file("vbox_job.xml", job_with(""));
    // A bare name makes the folder ".", so the image is looked for as "./vm_image.vdi".
    JOB_CHECK_RESULT result = check_job_file("vbox_job.xml");
    EXPECT_EQ(JOB_CHECK_CLEAN, result.status);
    // Has to be an ASSERT: the next line reads findings[0], which must exist.
    ASSERT_EQ(1, result.count(JOB_FINDING::NOTE)) << describe(result.findings);
    EXPECT_NE(std::string::npos, result.findings[0].problem.find("vm_image.vdi is not beside"));

    write_slot_file("vm_image.vdi", "disk");
    // The same file by its longer path. The folder is now slot_dir_ instead of ".", and the report
    // repeats the path exactly as it was given.
    result = check_job_file(slot_dir_ + "/vbox_job.xml");
    EXPECT_EQ(JOB_CHECK_CLEAN, result.status);
    EXPECT_TRUE(result.findings.empty()) << describe(result.findings);
    // With no findings the whole report is the summary line.
    EXPECT_EQ(slot_dir_ + "/vbox_job.xml: no problems\n", job_check_report(result));

    // An ISO job boots the ISO image, and its cache disk goes beside it.
    write_slot_file("vbox_job.xml", job_with("  <enable_isocontextualization/><enable_cache_disk/>"));
    result = check_job_file("vbox_job.xml");
    // The two notes are for the ISO image and the cache disk. vm_image.vdi exists by now, but an
    // ISO job is not asked for it anyway.
    EXPECT_EQ(2, result.count(JOB_FINDING::NOTE)) << describe(result.findings);
    EXPECT_NE(std::string::npos, job_check_report(result).find("vm_isocontext.iso is not beside"));
    EXPECT_NE(std::string::npos, job_check_report(result).find("vm_cache.vdi is not beside"));
}

TEST_F(JobCheckFileTest, InputsBesideTheJobAreLookedFor) {
    // Without the image the media rule would add a third note and upset the count below.
    write_slot_file("vm_image.vdi", "disk");
    ASSERT_EQ(0, mkdir("project", 0771));
    write_slot_file("present.dat", "input");
    write_slot_file("project/real.dat", "input");
    // The target is relative to the slot, so the check has to look for ./project/real.dat.
    // dangling.dat has the same form but names a file that is not there.
    write_slot_file("linked.dat", "<soft_link>project/real.dat</soft_link>\n");
    write_slot_file("dangling.dat", "<soft_link>project/gone.dat</soft_link>\n");
    // Four inputs, one for each outcome: a plain file that exists, a link whose target exists, a
    // name without a file, and a link without a target. Only the last two give notes.
    write_slot_file("vbox_job.xml", job_with("  <copy_to_shared>present.dat</copy_to_shared>\n"
                                             "  <copy_to_shared>linked.dat</copy_to_shared>\n"
                                             "  <copy_to_shared>absent.dat</copy_to_shared>\n"
                                             "  <copy_to_shared>dangling.dat</copy_to_shared>"));
    JOB_CHECK_RESULT result = check_job_file("vbox_job.xml");
    EXPECT_EQ(JOB_CHECK_CLEAN, result.status);
    ASSERT_EQ(2, result.count(JOB_FINDING::NOTE)) << describe(result.findings);
    const std::string report = job_check_report(result);
    EXPECT_NE(std::string::npos, report.find("note: copy_to_shared 'absent.dat': the input is not beside the job file"))
        << report;
    // The path in brackets is the folder ".", a slash and the link's target, which is the place
    // that was searched.
    EXPECT_NE(std::string::npos,
              report.find("note: copy_to_shared 'dangling.dat': the input is not where its link file points (./project/gone.dat)"))
        << report;
    EXPECT_NE(std::string::npos, report.find("fix: ship absent.dat with the task")) << report;
}

TEST_F(JobCheckFileTest, ReportAndStatusOfABadFile) {
    write_slot_file("vm_image.vdi", "disk");
    write_slot_file("vbox_job.xml", job_with("  <enable_network>yes</enable_network>\n  <pf_host_port>1</pf_host_port>"));
    JOB_CHECK_RESULT result = check_job_file("vbox_job.xml");
    EXPECT_EQ(JOB_CHECK_PROBLEMS, result.status);
    // The full text is compared, so a change to the wording or layout of the report has to be made
    // here too. A note carries the word "note:" after its line, a problem carries no such word,
    // and the value in quotes appears only for the finding that has one.
    EXPECT_EQ(
        "vbox_job.xml:6: enable_network 'yes': not a flag value\n"
        "    velmara ignores it, so the flag stays off\n"
        "    fix: write <enable_network/> to turn it on, or leave it out for off (a number also "
        "works: 1 on, 0 off)\n"
        "vbox_job.xml:7: note: pf_host_port: has no effect\n"
        "    velmara chooses the host port itself, once, and keeps it\n"
        "    fix: leave it out\n"
        "vbox_job.xml: 1 problem, 1 note\n",
        job_check_report(result));
}

TEST_F(JobCheckFileTest, LinkFilesAreFollowedAndUnreadableFilesSaySo) {
    write_slot_file("vm_image.vdi", "disk");
    write_slot_file("real_job.xml", job_with("  <enable_netwrk/>"));
    // The job file now holds nothing but the link, and the misspelt element is in the file it
    // names.
    write_slot_file("vbox_job.xml", "<soft_link>real_job.xml</soft_link>\n");
    JOB_CHECK_RESULT result = check_job_file("vbox_job.xml");
    EXPECT_EQ(JOB_CHECK_PROBLEMS, result.status) << describe(result.findings);

    // The folder exists and only the file is missing. No link is involved, so the reason is the
    // system's error text alone.
    result = check_job_file(slot_dir_ + "/missing.xml");
    EXPECT_EQ(JOB_CHECK_UNREADABLE, result.status);
    EXPECT_NE(std::string::npos, job_check_report(result).find("cannot read the job file"));

    // Replaces the link from the first part with one whose target does not exist. A link that
    // leads nowhere counts as a file that cannot be read, status 2, and not as a problem in the
    // job.
    write_slot_file("vbox_job.xml", "<soft_link>gone.xml</soft_link>\n");
    result = check_job_file("vbox_job.xml");
    EXPECT_EQ(JOB_CHECK_UNREADABLE, result.status);
    // The reason names the target as it was looked for, with the folder "." in front, so that a
    // reader can tell it from a missing vbox_job.xml.
    EXPECT_NE(std::string::npos, result.unreadable.find("links to ./gone.xml")) << result.unreadable;
}

}  // namespace
