// SPDX-License-Identifier: Apache-2.0
// Tests of the job description record: defaults, every element, flag and number
// forms, port ranges, repeated elements, refused file names and broken documents.
#include "job/vbox_job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "sim/testsupport/slot_dir_test.h"

namespace {

// Feeds small XML documents to the job record's parser and checks both the members it fills in and
// the lines it writes to stderr. A test passes its text to parse or parse_body, which store it in
// the slot as vbox_job.xml, run job_.parse() and keep the captured output in log_, where logged
// looks for complete messages. job_ lives for the whole test and a parse adds to what it holds, so
// the table loops first reset the members they check. log_ holds the latest parse only, so its
// messages have to be checked before the next one. A bad value still returns 0 and shows in the
// log and in the members left alone, while a broken document or a file that can't be opened
// returns an error code.
class JobFileTest : public SlotDirTest {
  protected:
    // Parses `xml` as vbox_job.xml into job_; the wrapper log goes to log_.
    int parse(const std::string& xml) {
        // Written before the capture starts, so that output from the fixture's helper can't end up
        // in log_.
        write_slot_file("vbox_job.xml", xml);
        // googletest allows one stderr capture at a time, so a test must not have its own capture
        // open when it calls this.
        testing::internal::CaptureStderr();
        // Held in a variable because the capture has to be ended before returning; otherwise
        // stderr would stay redirected for the checks that follow.
        int retval = job_.parse();
        log_ = testing::internal::GetCapturedStderr();
        return retval;
    }
    int parse_body(const std::string& body) { return parse("<vbox_job>\n" + body + "\n</vbox_job>\n"); }
    // The message is matched from the end of the log prefix to the newline, so a part of a line is
    // not enough: "unexpected text colour" is not satisfied by the line for "/colour". Tests that
    // know only a piece of a message search log_ themselves.
    bool logged(const std::string& message) const {
        return log_.find("): " + message + "\n") != std::string::npos;
    }

    VBOX_JOB job_;
    std::string log_;
};

// Takes the record as an argument and uses only non-fatal checks, so one failing run lists each
// member that differs. It serves for a new record, an empty document, clear() and a failed open
// alike; a new member needs a line here, or clear() could forget it unnoticed.
void expect_defaults(const VBOX_JOB& job) {
    EXPECT_EQ("", job.os_name);
    EXPECT_EQ("ide", job.vm_disk_controller_type);
    EXPECT_EQ("PIIX4", job.vm_disk_controller_model);
    EXPECT_EQ(0, job.memory_size_mb);
    // EveryElementIsRead lists the same flags and expects them on. A new flag belongs in both
    // places: here for its default, there to show that its element is read.
    const bool flags[] = {job.enable_rilk_dataformat,      job.enable_isocontextualization,
                          job.enable_cache_disk,           job.enable_network,
                          job.network_bridged_mode,        job.enable_shared_directory,
                          job.enable_floppyio,             job.enable_remotedesktop,
                          job.enable_gbac,                 job.enable_graphics_support,
                          job.enable_vm_savestate_usage,   job.disable_automatic_checkpoints};
    for (bool f : flags) EXPECT_FALSE(f);
    EXPECT_EQ(0, job.job_duration);
    EXPECT_EQ("", job.fraction_done_filename);
    EXPECT_EQ(0, job.pf_guest_port);
    EXPECT_EQ(0, job.pf_host_port);
    EXPECT_TRUE(job.port_forwards.empty());
    // One of the few defaults that is neither zero nor empty, so zeroing the record is not enough
    // to reset it.
    EXPECT_EQ(600, job.minimum_checkpoint_interval);
    EXPECT_TRUE(job.copy_to_shared.empty());
    EXPECT_TRUE(job.trickle_trigger_files.empty());
    EXPECT_TRUE(job.intermediate_upload_files.empty());
    EXPECT_EQ("", job.completion_trigger_file);
    EXPECT_EQ("", job.temporary_exit_trigger_file);
}

TEST_F(JobFileTest, DocumentWithOnlyTheRootKeepsEveryDefault) {
    // Checked before any parse to pin what the constructor sets; the same check after the parse
    // then shows that an empty root changes nothing.
    expect_defaults(job_);
    EXPECT_EQ(0, parse("<vbox_job></vbox_job>"));
    expect_defaults(job_);
    // Leaving elements out is normal and must not be logged.
    EXPECT_EQ("", log_);

    // An XML declaration and white space around the root are accepted too.
    EXPECT_EQ(0, parse("<?xml version=\"1.0\"?>\n<vbox_job>\n</vbox_job>"));
    expect_defaults(job_);
}

TEST_F(JobFileTest, EveryElementIsRead) {
    // Each value differs from its default, for example sata against ide and 1200 against 600, so
    // an element that is not read shows up as a failure. The comment inside the document must be
    // skipped without a log line, which the next check covers.
    ASSERT_EQ(0, parse_body(R"(
  <!-- a typical job -->
  <os_name>Linux26_64</os_name>
  <vm_disk_controller_type>sata</vm_disk_controller_type>
  <vm_disk_controller_model>IntelAhci</vm_disk_controller_model>
  <memory_size_mb>2048.5</memory_size_mb>
  <enable_rilk_dataformat/>
  <enable_isocontextualization/>
  <enable_cache_disk/>
  <enable_network/>
  <network_bridged_mode/>
  <enable_shared_directory/>
  <enable_floppyio/>
  <enable_remotedesktop/>
  <enable_gbac/>
  <enable_graphics_support/>
  <enable_vm_savestate_usage/>
  <disable_automatic_checkpoints/>
  <job_duration>86400</job_duration>
  <fraction_done_filename>progress.txt</fraction_done_filename>
  <pf_guest_port>80</pf_guest_port>
  <pf_host_port>8080</pf_host_port>
  <port_forward><host_port>2222</host_port><guest_port>22</guest_port><is_remote/></port_forward>
  <minimum_checkpoint_interval>1200</minimum_checkpoint_interval>
  <copy_to_shared>input.dat</copy_to_shared>
  <trickle_trigger_file>trickle.xml</trickle_trigger_file>
  <intermediate_upload_file>partial.out</intermediate_upload_file>
  <completion_trigger_file>done</completion_trigger_file>
  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>)"));
    EXPECT_EQ("", log_);
    EXPECT_EQ("Linux26_64", job_.os_name);
    EXPECT_EQ("sata", job_.vm_disk_controller_type);
    EXPECT_EQ("IntelAhci", job_.vm_disk_controller_model);
    // An exact comparison is fine here: 2048.5 has an exact binary form, so no rounding comes in.
    EXPECT_EQ(2048.5, job_.memory_size_mb);
    const bool flags[] = {job_.enable_rilk_dataformat,    job_.enable_isocontextualization,
                          job_.enable_cache_disk,         job_.enable_network,
                          job_.network_bridged_mode,      job_.enable_shared_directory,
                          job_.enable_floppyio,           job_.enable_remotedesktop,
                          job_.enable_gbac,               job_.enable_graphics_support,
                          job_.enable_vm_savestate_usage, job_.disable_automatic_checkpoints};
    for (bool f : flags) EXPECT_TRUE(f);
    EXPECT_EQ(86400, job_.job_duration);
    EXPECT_EQ("progress.txt", job_.fraction_done_filename);
    EXPECT_EQ(80, job_.pf_guest_port);
    EXPECT_EQ(8080, job_.pf_host_port);
    // The pf_host_port and pf_guest_port pair stays in its own two members and adds no list entry,
    // so the single port_forward element gives exactly one rule. The fatal check also keeps the
    // lines below from indexing an empty vector.
    ASSERT_EQ(1u, job_.port_forwards.size());
    EXPECT_EQ(2222, job_.port_forwards[0].host_port);
    EXPECT_EQ(22, job_.port_forwards[0].guest_port);
    EXPECT_TRUE(job_.port_forwards[0].is_remote);
    EXPECT_EQ(1200, job_.minimum_checkpoint_interval);
    EXPECT_EQ(std::vector<std::string>{"input.dat"}, job_.copy_to_shared);
    EXPECT_EQ(std::vector<std::string>{"trickle.xml"}, job_.trickle_trigger_files);
    ASSERT_EQ(1u, job_.intermediate_upload_files.size());
    EXPECT_EQ("partial.out", job_.intermediate_upload_files[0].file);
    // The element supplies the file name only; both state flags of a new entry start out false.
    EXPECT_FALSE(job_.intermediate_upload_files[0].reported);
    EXPECT_FALSE(job_.intermediate_upload_files[0].ignore);
    EXPECT_EQ("done", job_.completion_trigger_file);
    EXPECT_EQ("later", job_.temporary_exit_trigger_file);

    // At this point the members differ from their defaults, which makes this the real test of
    // clear(): one that it skipped would fail the check that follows.
    job_.clear();
    expect_defaults(job_);
}

// A number turns the flag on when it is not zero, whatever its size or base: 2 and 0x10 (16) both
// mean on, and blanks around the number don't matter. Refused text changes nothing in either
// direction, so "false" does not turn off a flag that is on.
TEST_F(JobFileTest, FlagForms) {
    const struct {
        const char* xml;
        bool before, after;
        bool complaint;
    } cases[] = {
        {"<enable_network/>", false, true, false},
        {"<enable_network />", false, true, false},
        {"<enable_network>1</enable_network>", false, true, false},
        {"<enable_network>2</enable_network>", false, true, false},
        {"<enable_network>0x10</enable_network>", false, true, false},
        {"<enable_network>0</enable_network>", true, false, false},
        {"<enable_network> 0 </enable_network>", true, false, false},
        // Words are not flags: logged, and the member keeps its value.
        {"<enable_network>true</enable_network>", false, false, true},
        {"<enable_network>false</enable_network>", true, true, true},
        // An empty element is not a flag either.
        {"<enable_network></enable_network>", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        // Where the parse has to act, the starting value is the opposite of the expected one;
        // where it must not, the two are equal. Without this a flag that was never touched could
        // pass.
        job_.enable_network = c.before;
        EXPECT_EQ(0, parse_body(c.xml));
        EXPECT_EQ(c.after, job_.enable_network);
        // Compares in both directions: accepted forms must not log this line, and refused ones
        // must.
        EXPECT_EQ(c.complaint, logged("VBOX_JOB::parse(): unexpected text enable_network")) << log_;
    }
}

// The integer follows C prefixes: 010 is octal and gives 8, 0x1A gives 16 + 10 = 26. The
// floating-point member takes exponents, so 1.5e3 gives 1500. Trailing letters, or a number too
// big for an int such as 99999999999, leave the member as it was.
TEST_F(JobFileTest, NumberForms) {
    const struct {
        const char* xml;
        int pf_guest_port;
        double job_duration;
    } cases[] = {
        {"<pf_guest_port>80</pf_guest_port><job_duration>3600</job_duration>", 80, 3600},
        {"<pf_guest_port> 010 </pf_guest_port><job_duration>1.5e3</job_duration>", 8, 1500},
        {"<pf_guest_port>0x1A</pf_guest_port><job_duration></job_duration>", 26, 0},
        {"<pf_guest_port>12abc</pf_guest_port><job_duration>soon</job_duration>", -1, -1},
        {"<pf_guest_port>99999999999</pf_guest_port>", -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        // -1 is a value that no row parses to, so "left alone" can be told from "set to 0". The
        // empty job_duration shows the difference: it gives 0, while "soon" leaves -1.
        job_.pf_guest_port = -1;
        job_.job_duration = -1;
        EXPECT_EQ(0, parse_body(c.xml));
        EXPECT_EQ(c.pf_guest_port, job_.pf_guest_port);
        EXPECT_EQ(c.job_duration, job_.job_duration);
    }
}

// A range is expanded into single rules with both ports counting up together: host 700, guest 80
// and nports 3 give 700/80, 701/81 and 702/82. A count that is 0, 1 or absent gives one rule, and
// -2 gives none. The order of the child elements is free. The last row ends at 65534 + 2 - 1 =
// 65535, the highest port number, and still fits.
TEST_F(JobFileTest, PortForwardRanges) {
    const struct {
        const char* inside;
        std::vector<std::vector<int>> rules;   // host, guest, is_remote
    } cases[] = {
        {"<host_port>700</host_port><guest_port>80</guest_port><nports>3</nports>",
         {{700, 80, 0}, {701, 81, 0}, {702, 82, 0}}},
        {"<nports>2</nports><is_remote/><guest_port>9000</guest_port><host_port>19000</host_port>",
         {{19000, 9000, 1}, {19001, 9001, 1}}},
        {"<host_port>700</host_port><guest_port>80</guest_port><nports>0</nports>", {{700, 80, 0}}},
        {"<host_port>700</host_port><guest_port>80</guest_port>", {{700, 80, 0}}},
        {"<host_port>700</host_port><guest_port>80</guest_port><nports>1</nports>", {{700, 80, 0}}},
        {"<host_port>700</host_port><guest_port>80</guest_port><nports>-2</nports>", {}},
        {"<host_port>65534</host_port><guest_port>65534</guest_port><nports>2</nports>",
         {{65534, 65534, 0}, {65535, 65535, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inside);
        // Rules are appended by each parse, so those of the previous row have to go first.
        job_.port_forwards.clear();
        EXPECT_EQ(0, parse_body(std::string("<port_forward>") + c.inside + "</port_forward>"));
        // Fatal because the loop below indexes the parsed list by the expected size.
        ASSERT_EQ(c.rules.size(), job_.port_forwards.size());
        for (size_t i = 0; i < c.rules.size(); ++i) {
            EXPECT_EQ(c.rules[i][0], job_.port_forwards[i].host_port) << i;
            EXPECT_EQ(c.rules[i][1], job_.port_forwards[i].guest_port) << i;
            EXPECT_EQ(c.rules[i][2] != 0, job_.port_forwards[i].is_remote) << i;
            // Expanded rules carry no count of their own; each stands for one port.
            EXPECT_EQ(0, job_.port_forwards[i].nports) << i;
        }
    }
}

// One port out of range drops the whole range; it is not cut down to the part that fits. Host
// 65535 with 3 ports would end at 65537, and guest 65534 at 65536. The huge counts guard the
// arithmetic: 1 + 2147483647 overflows a 32-bit int. In the row with -2000000000 the range ends at
// -1, below the upper limit, so checking only the end would let it through.
TEST_F(JobFileTest, PortRangeOutsideThePortNumbersIsLeftOutWhole) {
    const char* cases[] = {
        "<host_port>65535</host_port><guest_port>80</guest_port><nports>3</nports>",
        "<host_port>8000</host_port><guest_port>65534</guest_port><nports>3</nports>",
        "<host_port>1</host_port><guest_port>1</guest_port><nports>2147483647</nports>",
        ("<host_port>-2000000000</host_port><guest_port>-2000000000</guest_port>"
         "<nports>2000000000</nports>"),
        "<host_port>-1</host_port><guest_port>80</guest_port><nports>3</nports>",
        "<host_port>8000</host_port><guest_port>-5</guest_port><nports>3</nports>",
    };
    for (const char* inside : cases) {
        SCOPED_TRACE(inside);
        job_.port_forwards.clear();
        EXPECT_EQ(0, parse_body(std::string("<port_forward>") + inside + "</port_forward>"));
        EXPECT_TRUE(job_.port_forwards.empty());
        // Only the fixed end of the message is searched for, as the text before it depends on the
        // row.
        EXPECT_NE(std::string::npos, log_.find("does not fit in the port numbers; left out")) << log_;
    }
}

// The limits themselves are allowed: 2097152 megabytes and a duration of 0 are taken. For ranges a
// separate cap applies: 300 ports from 8000 would end at 8299, well inside the port numbers, yet
// are refused, while 100 ports give 100 rules.
TEST_F(JobFileTest, OutOfRangeValuesAreRefusedAndTheDefaultKept) {
    const struct {
        const char* body;
        double memory_size_mb, job_duration;
        int pf_guest_port;
        size_t rules;
        const char* logged;
    } cases[] = {
        {"<memory_size_mb>-1e20</memory_size_mb>", 0, 0, 0, 0,
         "memory_size_mb '-1e20': out of range: 4 to 2097152 megabytes; velmara ignores it and keeps 0"},
        {"<memory_size_mb>3000000</memory_size_mb>", 0, 0, 0, 0, "memory_size_mb '3000000': out of range"},
        {"<job_duration>-5</job_duration>", 0, 0, 0, 0,
         "job_duration '-5': out of range: 0 seconds or more; velmara ignores it and keeps 0: the job "
         "has no fixed run time, and the guest has to end it"},
        {"<pf_guest_port>70000</pf_guest_port>", 0, 0, 0, 0, "pf_guest_port '70000': out of range: 0 to 65535;"},
        {"<port_forward><host_port>8000</host_port><guest_port>80</guest_port><nports>300</nports>"
         "</port_forward>",
         0, 0, 0, 0, "port_forward of 300 ports: more than 100; left out"},
        {"<port_forward><host_port>8000</host_port><guest_port>80</guest_port><nports>100</nports>"
         "</port_forward>",
         0, 0, 0, 100, ""},
        {"<port_forward><host_port>70000</host_port><guest_port>80</guest_port></port_forward>", 0, 0,
         0, 0, "host_port '70000': out of range: 1 to 65535; velmara takes it as it is: the whole rule is left out"},
        {"<memory_size_mb>2097152</memory_size_mb><job_duration>0</job_duration>", 2097152, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Puts the defaults back, which the messages quote as "keeps 0", and empties the rule list
        // so its size counts this row alone.
        job_.clear();
        EXPECT_EQ(0, parse_body(c.body));
        EXPECT_EQ(c.memory_size_mb, job_.memory_size_mb);
        EXPECT_EQ(c.job_duration, job_.job_duration);
        EXPECT_EQ(c.pf_guest_port, job_.pf_guest_port);
        EXPECT_EQ(c.rules, job_.port_forwards.size());
        // Rows that expect no refusal have no text to search for; their values alone decide.
        if (*c.logged) {
            EXPECT_NE(std::string::npos, log_.find(c.logged)) << log_;
        }
    }
}

// A port of 0 counts as not given. When both ports are missing, the host port is the one reported,
// as the row with no child elements shows.
TEST_F(JobFileTest, PortForwardWithoutAPortIsLoggedAndLeftOut) {
    const struct {
        const char* inside;
        const char* message;
    } cases[] = {
        {"<guest_port>80</guest_port>", "VBOX_PORT_FORWARD::parse(): unspecified host port"},
        {"<host_port>8080</host_port><nports>3</nports>",
         "VBOX_PORT_FORWARD::parse(): unspecified guest port"},
        {"<host_port>0</host_port><guest_port>80</guest_port>",
         "VBOX_PORT_FORWARD::parse(): unspecified host port"},
        {"", "VBOX_PORT_FORWARD::parse(): unspecified host port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inside);
        job_.port_forwards.clear();
        // A good rule and an unrelated element follow the bad rule, to show that refusing one rule
        // neither ends the parse nor swallows what comes after it.
        EXPECT_EQ(0, parse_body(std::string("<port_forward>") + c.inside + "</port_forward>" +
                                "<port_forward><host_port>1</host_port><guest_port>2</guest_port>"
                                "</port_forward><memory_size_mb>512</memory_size_mb>"));
        EXPECT_TRUE(logged(c.message)) << log_;
        ASSERT_EQ(1u, job_.port_forwards.size()) << "only the complete rule is kept";
        // Tells the survivor apart from the refused rule: host 1 belongs to the complete one.
        EXPECT_EQ(1, job_.port_forwards[0].host_port);
        EXPECT_EQ(512, job_.memory_size_mb) << "the parse goes on after a bad rule";
    }
}

// An unknown child is logged piece by piece, its start tag, text and end tag each on a line of
// their own. The guest port comes after it on purpose: the rule is complete only if parsing picks
// up again inside the same port_forward.
TEST_F(JobFileTest, UnknownInsidePortForwardIsLogged) {
    EXPECT_EQ(0, parse_body("<port_forward><host_port>1</host_port><name>ssh</name>"
                            "<guest_port>2</guest_port></port_forward>"));
    EXPECT_TRUE(logged("VBOX_PORT_FORWARD::parse(): unexpected text name")) << log_;
    EXPECT_TRUE(logged("VBOX_PORT_FORWARD::parse(): unexpected text ssh")) << log_;
    EXPECT_TRUE(logged("VBOX_PORT_FORWARD::parse(): unexpected text /name")) << log_;
    ASSERT_EQ(1u, job_.port_forwards.size());
}

// Repeats are mixed with other elements, so neither rule depends on them being adjacent: 256 and
// later 1024 leave 1024, while a.dat and b.dat both stay, in document order.
TEST_F(JobFileTest, SingleValuesKeepTheLastAndRepeatablesAppend) {
    EXPECT_EQ(0, parse_body(R"(
  <completion_trigger_file>first_done</completion_trigger_file>
  <copy_to_shared>a.dat</copy_to_shared>
  <memory_size_mb>256</memory_size_mb>
  <completion_trigger_file>second_done</completion_trigger_file>
  <copy_to_shared>b.dat</copy_to_shared>
  <trickle_trigger_file>t1</trickle_trigger_file>
  <trickle_trigger_file>t2</trickle_trigger_file>
  <intermediate_upload_file>u1</intermediate_upload_file>
  <intermediate_upload_file>u2</intermediate_upload_file>
  <memory_size_mb>1024</memory_size_mb>
  <os_name>first</os_name><os_name>second</os_name>)"));
    EXPECT_EQ("second_done", job_.completion_trigger_file);
    EXPECT_EQ((std::vector<std::string>{"a.dat", "b.dat"}), job_.copy_to_shared);
    EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), job_.trickle_trigger_files);
    ASSERT_EQ(2u, job_.intermediate_upload_files.size());
    EXPECT_EQ("u2", job_.intermediate_upload_files[1].file);
    EXPECT_EQ(1024, job_.memory_size_mb);
    EXPECT_EQ("second", job_.os_name);

    // parse does not clear first: a second file adds to the lists.
    EXPECT_EQ(0, parse_body("<copy_to_shared>c.dat</copy_to_shared>"));
    // The two names from the first document plus the new one make three.
    EXPECT_EQ(3u, job_.copy_to_shared.size());
    // An element absent from the second document leaves the earlier value standing. Callers that
    // want a fresh record have to call clear() themselves.
    EXPECT_EQ("second_done", job_.completion_trigger_file);
}

// Runs each element against each bad name, because lists and single values store their names
// differently and both have to refuse before storing.
TEST_F(JobFileTest, FileNamesThatReachOutsideAreRefused) {
    const char* elements[] = {"copy_to_shared", "trickle_trigger_file", "intermediate_upload_file",
                              "completion_trigger_file", "temporary_exit_trigger_file",
                              "fraction_done_filename"};
    const char* bad_names[] = {"", ".", "..", "../init_data.xml", "/etc/passwd", "sub/file",
                               "name/"};
    for (const char* element : elements) {
        for (const char* name : bad_names) {
            SCOPED_TRACE(std::string(element) + " '" + name + "'");
            job_.clear();
            // Single values are filled in beforehand, since a refusal must keep the old name and
            // not blank it. The lists need no such filling: a refused name must simply not be
            // appended.
            job_.completion_trigger_file = "kept";
            job_.temporary_exit_trigger_file = "kept";
            job_.fraction_done_filename = "kept";
            std::string xml = std::string("<") + element + ">" + name + "</" + element + ">";
            EXPECT_EQ(0, parse_body(xml));
            EXPECT_TRUE(logged(std::string("VBOX_JOB::parse(): refusing ") + element + " '" + name +
                               "': not a plain file name in the shared directory"))
                << log_;
            EXPECT_TRUE(job_.copy_to_shared.empty());
            EXPECT_TRUE(job_.trickle_trigger_files.empty());
            EXPECT_TRUE(job_.intermediate_upload_files.empty());
            EXPECT_EQ("kept", job_.completion_trigger_file);
            EXPECT_EQ("kept", job_.temporary_exit_trigger_file);
            EXPECT_EQ("kept", job_.fraction_done_filename);
        }
    }
    // The self-closing form is an empty name, refused as well.
    EXPECT_EQ(0, parse_body("<copy_to_shared/>"));
    EXPECT_TRUE(job_.copy_to_shared.empty());
    // Names with dots or blanks inside are plain names.
    EXPECT_EQ(0, parse_body("<copy_to_shared>..hidden</copy_to_shared>"
                            "<copy_to_shared>my data.txt</copy_to_shared>"));
    // The dot names are refused only as the whole name, so "..hidden" passes although it starts
    // with two dots.
    EXPECT_EQ((std::vector<std::string>{"..hidden", "my data.txt"}), job_.copy_to_shared);
}

// A guest file named like one of the slot's own files would let an upload rewrite
// it (or an input copy it to the guest): refused under every element.
TEST_F(JobFileTest, FileNamesOfTheSlotsOwnFilesAreRefused) {
    // The reserved table covers more than exact names. Case is ignored (VBOX_JOB.XML), the
    // temporary copy of the checkpoint record counts too, media names match with a number in them
    // (vm_image_3.vdi), and several gavra_ names share one description.
    const char* elements[] = {"copy_to_shared", "trickle_trigger_file", "intermediate_upload_file",
                              "completion_trigger_file", "temporary_exit_trigger_file",
                              "fraction_done_filename"};
    const struct {
        const char* name;
        const char* what;
    } reserved[] = {
        {"vbox_job.xml", "the job file"},
        {"VBOX_JOB.XML", "the job file"},
        {"vbox_checkpoint.xml", "velmara's checkpoint record"},
        {"vbox_checkpoint.xml.tmp", "velmara's checkpoint record"},
        {"init_data.xml", "the client's init data"},
        {"stderr.txt", "the task's log"},
        {"vm_image.vdi", "one of the VM's media"},
        {"vm_image_3.vdi", "one of the VM's media"},
        {"vm_floppy_12.img", "one of the VM's media"},
        {"vm_isocontext.iso", "one of the VM's media"},
        {"vm_cache.vdi", "one of the VM's media"},
        {"gavra_lockfile", "the client's lock, exit, message and upload files and the VM's folder"},
        {"gavra_finish_called", "the client's lock, exit, message and upload files and the VM's folder"},
        {"gavra_ufr_result.dat", "the client's lock, exit, message and upload files and the VM's folder"},
        {"trickle_up.xml", "the client's trickle message file"},
        {"shared", "the shared folder"},
        {"intermediate_uploads", "velmara's folder of upload copies"},
    };
    for (const char* element : elements) {
        for (const auto& r : reserved) {
            SCOPED_TRACE(std::string(element) + " '" + r.name + "'");
            job_.clear();
            std::string xml = std::string("<") + element + ">" + r.name + "</" + element + ">";
            EXPECT_EQ(0, parse_body(xml));
            // The message also names the owner of the file, so a row fails if the name is refused
            // for a different reason.
            EXPECT_TRUE(logged(std::string("VBOX_JOB::parse(): refusing ") + element + " '" + r.name +
                               "': the name of " + r.what + " in the slot"))
                << log_;
            EXPECT_TRUE(job_.copy_to_shared.empty());
            EXPECT_TRUE(job_.trickle_trigger_files.empty());
            EXPECT_TRUE(job_.intermediate_upload_files.empty());
            EXPECT_EQ("", job_.completion_trigger_file);
            EXPECT_EQ("", job_.temporary_exit_trigger_file);
            EXPECT_EQ("", job_.fraction_done_filename);
        }
    }
    // Near names are the job's to use.
    EXPECT_EQ(0, parse_body("<intermediate_upload_file>vbox_job.xml.bak</intermediate_upload_file>"
                            "<intermediate_upload_file>vm_image_x.vdi</intermediate_upload_file>"
                            "<intermediate_upload_file>my_gavra_result</intermediate_upload_file>"
                            "<intermediate_upload_file>result.tmp</intermediate_upload_file>"));
    // The list was empty after the last refused row, so a size of 4 means that all four were
    // accepted.
    EXPECT_EQ(4u, job_.intermediate_upload_files.size());
}

TEST_F(JobFileTest, StrayTextAndUnknownElementsAreLoggedTokenByToken) {
    EXPECT_EQ(0, parse_body("hello\n<colour>blue</colour>\n<memory_size_mb>lots</memory_size_mb>"
                            "<os_name>Linux</os_name>"));
    // Tokens are logged without their angle brackets, and end tags keep the slash. A known element
    // with an unusable value is reported in the same way, hence both memory_size_mb tags.
    const char* lines[] = {"hello", "colour", "blue", "/colour", "memory_size_mb", "/memory_size_mb"};
    for (const char* l : lines) {
        EXPECT_TRUE(logged(std::string("VBOX_JOB::parse(): unexpected text ") + l)) << l << "\n" << log_;
    }
    EXPECT_EQ(0, job_.memory_size_mb);
    // The good element comes last, so reading it shows that the parse recovered from everything
    // before it.
    EXPECT_EQ("Linux", job_.os_name);
}

// Besides the token lines above, a value the parse cannot take gets one line that
// says where it is, what velmara does with it and what to write instead.
TEST_F(JobFileTest, BadValuesAreLoggedWithTheirLineAndFix) {
    const struct {
        const char* body;
        const char* line;
    } cases[] = {
        {"<memory_size_mb>512MB</memory_size_mb>",
         "VBOX_JOB::parse(): line 2: memory_size_mb '512MB': not a number: the unit is fixed "
         "(megabytes); velmara ignores it and keeps 0; fix: write the number of megabytes alone: "
         "<memory_size_mb>512</memory_size_mb>"},
        {"<job_duration>1h</job_duration>",
         "VBOX_JOB::parse(): line 2: job_duration '1h': not a number: the unit is fixed (seconds); "
         "velmara ignores it and keeps 0; fix: write the number of seconds alone: "
         "<job_duration>3600</job_duration>"},
        {"<enable_network>true</enable_network>",
         "VBOX_JOB::parse(): line 2: enable_network 'true': not a flag value; velmara ignores it, so "
         "the flag stays off; fix: write <enable_network/> to turn it on, or leave it out for off "
         "(a number also works: 1 on, 0 off)"},
        {"<enable_netwrk/>",
         "VBOX_JOB::parse(): line 2: enable_netwrk: unknown element; velmara ignores it; fix: did "
         "you mean enable_network?"},
        {"<pf_guest_port>010</pf_guest_port>",
         "VBOX_JOB::parse(): line 2: pf_guest_port '010': a leading 0 makes it an octal number; "
         "velmara reads it as 8; fix: write 10 without the leading 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        job_.clear();
        EXPECT_EQ(0, parse_body(c.body));
        EXPECT_TRUE(logged(c.line)) << log_;
    }
    EXPECT_EQ(0, job_.memory_size_mb);
    EXPECT_FALSE(job_.enable_network);
}

TEST_F(JobFileTest, BrokenDocumentsAreParseErrors) {
    const struct {
        const char* why;
        const char* xml;
    } cases[] = {
        {"empty file", ""},
        {"only text", "vbox_job"},
        {"foreign document", "<vbox_checkpoint></vbox_checkpoint>"},
        {"no end tag", "<vbox_job><memory_size_mb>2048</memory_size_mb>"},
        {"cut inside an element", "<vbox_job><os_name>Lin"},
        {"cut inside a port_forward", "<vbox_job><port_forward><host_port>1</host_port>"},
        {"cut inside a comment", "<vbox_job><!-- <os_name>x</os_name>"},
    };
    for (const auto& c : cases) {
        VBOX_JOB fresh;
        // Starts each row from a newly constructed record, so rules left by an earlier row can't
        // affect the list check.
        job_ = fresh;
        EXPECT_EQ(ERR_XML_PARSE, parse(c.xml)) << c.why;
        // In the row cut inside a port_forward a host port was already read, but an unfinished
        // rule must not reach the list.
        EXPECT_TRUE(job_.port_forwards.empty()) << c.why;
    }
    // An error return does not mean an untouched record: values read before the break stay, so a
    // caller that goes on after an error has to clear it first.
    EXPECT_EQ(ERR_XML_PARSE, parse("<vbox_job><memory_size_mb>2048</memory_size_mb>"));
    EXPECT_EQ(2048, job_.memory_size_mb) << "what was read before the end stays";
}

TEST_F(JobFileTest, MissingFileIsLogged) {
    // Captures by hand because the fixture's parse would create the very file that has to be
    // absent here.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_FOPEN, job_.parse());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("): VBOX_JOB::parse(): can't open job file vbox_job.xml\n"))
        << log;
    // A failed open must leave the record as constructed.
    expect_defaults(job_);
}

// The slot file may hold just a soft_link line naming another file; the job is then read from that
// file, with the same result as if it stood in vbox_job.xml.
TEST_F(JobFileTest, LinkFileIsFollowed) {
    write_slot_file("project_job_v2.xml", "<vbox_job><os_name>Linked</os_name></vbox_job>");
    EXPECT_EQ(0, parse("<soft_link>project_job_v2.xml</soft_link>\n"));
    EXPECT_EQ("Linked", job_.os_name);

    // With the target absent the open error is returned, and the message names the target and not
    // the link file, which tells the reader which file to look for.
    EXPECT_EQ(ERR_FOPEN, parse("<soft_link>gone.xml</soft_link>\n"));
    EXPECT_TRUE(logged("VBOX_JOB::parse(): can't open job file gone.xml")) << log_;
}

}  // namespace

// The three bytes EF BB BF are the UTF-8 byte order mark. In the literal a hex escape runs on for
// as long as hex digits follow; here "<" ends the last one, but a letter from a to f in its place
// would be swallowed.
TEST_F(JobFileTest, AByteOrderMarkAtTheStartIsAccepted) {
    EXPECT_EQ(0, parse("\xEF\xBB\xBF<vbox_job>\n<memory_size_mb>512</memory_size_mb>\n</vbox_job>\n"));
    EXPECT_EQ(512, job_.memory_size_mb);
    // The value alone would not show a false complaint about the start of the file, so the log is
    // searched for it as well.
    EXPECT_EQ(std::string::npos, log_.find("not a vbox_job document")) << log_;
}
