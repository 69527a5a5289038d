// SPDX-License-Identifier: Apache-2.0
// Tests of the init-data record: reading init_data.xml, its defaults and failure
// forms, writing it back, and the copy rules of the owned project preferences.
#include "runtime/app_init_data.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "sim/testsupport/slot_dir_test.h"

namespace {

// Exercises the init-data reader and writer through real files in the test's slot directory.
// Reading tests pass a document to parse_text, which stores it, parses it and keeps the messages
// in err_, and then compare the record's fields. Writing tests pass a record to write_record and
// compare the text it gives back. The round trip joins both: a filled record is written, read into
// a second record, compared field by field, and written again. The copy tests look at pointers as
// well as text, since ownership of the project preferences is what they are about.
class InitDataTest : public SlotDirTest {
  protected:
    // Writes `text` as init_data.xml and parses it into aid; stderr in err_.
    int parse_text(const std::string& text, APP_INIT_DATA& aid) {
        write_slot_file("init_data.xml", text);
        FILE* f = fopen("init_data.xml", "re");
        // This return comes before the capture begins, so err_ still holds the messages of the
        // previous parse.
        if (!f) return ERR_FOPEN;
        // The capture spans just the parse call, so err_ has the reader's messages and nothing
        // from the file handling around it.
        testing::internal::CaptureStderr();
        int retval = parse_init_data_file(f, aid);
        err_ = testing::internal::GetCapturedStderr();
        // The reader leaves the file open, so closing it falls to the caller.
        fclose(f);
        return retval;
    }

    std::string write_record(APP_INIT_DATA& aid) {
        FILE* f = fopen("written.xml", "we");
        if (!f) return "";
        // EXPECT is needed here: a fatal ASSERT returns without a value, which does not compile in
        // a function that returns a string.
        EXPECT_EQ(0, write_init_data_file(f, aid));
        // Closing flushes the buffered output, so the file has to be closed before it is read
        // back.
        fclose(f);
        return read_slot_file("written.xml");
    }

    // Replaced by each parse_text call that gets as far as parsing; write_record leaves it alone.
    std::string err_;
};

// Some values are stored in a different form from the one in the file: the two names are escaped
// twice, the processor features are in capitals, and the CPU limit of 150 is above the accepted
// maximum of 100.
const char FULL_FILE[] =
    "<?xml version=\"1.0\"?>\n"
    "<app_init_data>\n"
    "<major_version>7</major_version>\n"
    "<minor_version>20</minor_version>\n"
    "<release>2</release>\n"
    "<app_version>812</app_version>\n"
    "<app_name>velmara_test</app_name>\n"
    "<userid>1234</userid>\n"
    "<teamid>56</teamid>\n"
    "<hostid>7890</hostid>\n"
    "<user_name>Zo&amp;amp;e</user_name>\n"
    "<team_name>Team &amp;lt;X&amp;gt;</team_name>\n"
    "<project_dir>/var/lib/gavra/projects/example.org_test</project_dir>\n"
    "<gavra_dir>/var/lib/gavra</gavra_dir>\n"
    "<wu_name>wu_12345</wu_name>\n"
    "<result_name>wu_12345_0</result_name>\n"
    "<authenticator>0123456789abcdef</authenticator>\n"
    "<shm_key>1627389952</shm_key>\n"
    "<slot>3</slot>\n"
    "<client_pid>4242</client_pid>\n"
    "<wu_cpu_time>12.500000</wu_cpu_time>\n"
    "<starting_elapsed_time>100.250000</starting_elapsed_time>\n"
    "<using_sandbox>1</using_sandbox>\n"
    "<vm_extensions_disabled>0</vm_extensions_disabled>\n"
    "<user_total_credit>1500.500000</user_total_credit>\n"
    "<user_expavg_credit>20.000000</user_expavg_credit>\n"
    "<host_total_credit>800.000000</host_total_credit>\n"
    "<host_expavg_credit>10.000000</host_expavg_credit>\n"
    "<resource_share_fraction>0.500000</resource_share_fraction>\n"
    "<checkpoint_period>600.000000</checkpoint_period>\n"
    "<fraction_done_start>0.000000</fraction_done_start>\n"
    "<fraction_done_end>1.000000</fraction_done_end>\n"
    "<gpu_type>NVIDIA</gpu_type>\n"
    "<gpu_device_num>0</gpu_device_num>\n"
    "<gpu_opencl_dev_index>1</gpu_opencl_dev_index>\n"
    "<gpu_usage>0.500000</gpu_usage>\n"
    "<ncpus>2.000000</ncpus>\n"
    "<rsc_fpops_est>1000000000000.000000</rsc_fpops_est>\n"
    "<rsc_fpops_bound>10000000000000.000000</rsc_fpops_bound>\n"
    "<rsc_memory_bound>2147483648.000000</rsc_memory_bound>\n"
    "<rsc_disk_bound>8589934592.000000</rsc_disk_bound>\n"
    "<computation_deadline>1700000000.000000</computation_deadline>\n"
    "<vbox_window>1</vbox_window>\n"
    "<host_info>\n"
    "    <p_ncpus>8</p_ncpus>\n"
    "    <p_features>FPU VME VMX SSE2</p_features>\n"
    "</host_info>\n"
    "<proxy_info>\n"
    "    <http_server_name>proxy.example.org</http_server_name>\n"
    "</proxy_info>\n"
    "<global_preferences>\n"
    "   <cpu_usage_limit>150</cpu_usage_limit>\n"
    "   <max_bytes_sec_down>2048</max_bytes_sec_down>\n"
    "</global_preferences>\n"
    "</app_init_data>\n";

// Compares plain fields of many kinds and samples from the nested sections. The user and team
// names are left to the next test.
TEST_F(InitDataTest, ReadsEveryFieldOfARealisticFile) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_text(FULL_FILE, aid)) << err_;
    // An empty err_ shows that no stray text was met. It does not show that every element was
    // recognised, since unknown ones are skipped in silence; the value checks below do that.
    EXPECT_EQ("", err_);
    EXPECT_EQ(7, aid.major_version);
    EXPECT_EQ(20, aid.minor_version);
    EXPECT_EQ(2, aid.release);
    EXPECT_EQ(812, aid.app_version);
    EXPECT_STREQ("velmara_test", aid.app_name);
    EXPECT_EQ(1234, aid.userid);
    EXPECT_EQ(56, aid.teamid);
    EXPECT_EQ(7890, aid.hostid);
    EXPECT_STREQ("/var/lib/gavra/projects/example.org_test", aid.project_dir);
    EXPECT_STREQ("/var/lib/gavra", aid.gavra_dir);
    EXPECT_STREQ("wu_12345", aid.wu_name);
    EXPECT_STREQ("wu_12345_0", aid.result_name);
    EXPECT_STREQ("0123456789abcdef", aid.authenticator);
    // The decimal form of 0x61000000, the key that NumbersInCNotation gives in hexadecimal.
    EXPECT_EQ(1627389952, aid.shm_key);
    EXPECT_EQ(3, aid.slot);
    EXPECT_EQ(4242, aid.client_pid);
    EXPECT_DOUBLE_EQ(12.5, aid.wu_cpu_time);
    EXPECT_DOUBLE_EQ(100.25, aid.starting_elapsed_time);
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_FALSE(aid.vm_extensions_disabled);
    EXPECT_DOUBLE_EQ(1500.5, aid.user_total_credit);
    EXPECT_DOUBLE_EQ(0.5, aid.resource_share_fraction);
    EXPECT_DOUBLE_EQ(600, aid.checkpoint_period);
    EXPECT_DOUBLE_EQ(1, aid.fraction_done_end);
    EXPECT_STREQ("NVIDIA", aid.gpu_type);
    EXPECT_EQ(0, aid.gpu_device_num);
    EXPECT_EQ(1, aid.gpu_opencl_dev_index);
    EXPECT_DOUBLE_EQ(0.5, aid.gpu_usage);
    EXPECT_DOUBLE_EQ(2, aid.ncpus);
    EXPECT_DOUBLE_EQ(1e12, aid.rsc_fpops_est);
    // 2147483648 is 2 to the power of 31, one more than a 32-bit int can hold, so the bound has to
    // be read as a double.
    EXPECT_DOUBLE_EQ(2147483648.0, aid.rsc_memory_bound);
    EXPECT_DOUBLE_EQ(1.7e9, aid.computation_deadline);
    EXPECT_TRUE(aid.vbox_window);
    // The nested records are read with the same parser.
    EXPECT_EQ(8, aid.host_info.p_ncpus);
    // The file says FPU VME VMX SSE2; the host parser stores it in lower case.
    EXPECT_STREQ("fpu vme vmx sse2", aid.host_info.p_features);
    // The section holds nothing but a server name, and that is enough to mark the proxy as
    // present.
    EXPECT_TRUE(aid.proxy_info.present);
    EXPECT_STREQ("proxy.example.org", aid.proxy_info.http_server_name);
    // The file asks for 150, and the preferences parser limits it to 100.
    EXPECT_DOUBLE_EQ(100, aid.global_preferences.cpu_usage_limit);
    EXPECT_DOUBLE_EQ(2048, aid.global_preferences.max_bytes_sec_down);
    // The file has no project_preferences element, so the pointer stays as clear() left it.
    EXPECT_EQ(nullptr, aid.project_preferences);
}

// The same escaped text is given to user_name and wu_name to show the difference: A&amp;amp;B ends
// as A&B in the first, after two passes, and as A&amp;B in the second, after one.
TEST_F(InitDataTest, UserAndTeamNamesAreUnescapedTwiceOtherTextsOnce) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_text("<app_init_data>\n"
                            "<user_name>A&amp;amp;B</user_name>\n"
                            "<team_name>Team &amp;lt;X&amp;gt;</team_name>\n"
                            "<wu_name>A&amp;amp;B</wu_name>\n"
                            "</app_init_data>\n",
                            aid));
    EXPECT_STREQ("A&B", aid.user_name);
    EXPECT_STREQ("Team <X>", aid.team_name);
    EXPECT_STREQ("A&amp;B", aid.wu_name);
}

TEST_F(InitDataTest, EmptyDocumentGivesAllDefaults) {
    APP_INIT_DATA aid;
    // These three fields start with other values, so the checks show that parsing resets them and
    // not merely that a new record is empty.
    aid.slot = 9;
    aid.gpu_device_num = 4;
    strcpy(aid.result_name, "old");
    ASSERT_EQ(0, parse_text("<app_init_data></app_init_data>", aid));
    EXPECT_EQ(0, aid.slot);
    EXPECT_STREQ("", aid.result_name);
    EXPECT_DOUBLE_EQ(0, aid.fraction_done_start);
    EXPECT_DOUBLE_EQ(1, aid.fraction_done_end);   // 1 once a file is parsed
    EXPECT_EQ(-1, aid.gpu_device_num);
    EXPECT_EQ(-1, aid.gpu_opencl_dev_index);
    EXPECT_DOUBLE_EQ(0, aid.checkpoint_period);
    EXPECT_EQ(0, aid.shm_key);
    EXPECT_EQ(nullptr, aid.project_preferences);
    EXPECT_DOUBLE_EQ(100, aid.global_preferences.cpu_usage_limit);
    EXPECT_TRUE(aid.global_preferences.run_if_user_active);   // defaults, not parse's resets
    EXPECT_EQ(80, aid.proxy_info.http_server_port);
    EXPECT_FALSE(aid.proxy_info.present);
    // A cleared host already has one resource, the CPU at index 0.
    EXPECT_EQ(1, aid.host_info.coprocs.n_rsc);
    EXPECT_STREQ("CPU", aid.host_info.coprocs.coprocs[0].type);
}

TEST_F(InitDataTest, ConstructorGivesTheClearedRecord) {
    APP_INIT_DATA aid;
    EXPECT_EQ(nullptr, aid.project_preferences);
    EXPECT_EQ(-1, aid.gpu_device_num);
    // The constructor leaves the end of the range at 0; it becomes 1 only through a parse that
    // gets past the root tag.
    EXPECT_DOUBLE_EQ(0, aid.fraction_done_end);
    EXPECT_STREQ("", aid.user_name);
    EXPECT_DOUBLE_EQ(0.75, aid.global_preferences.vm_max_used_fraction);
}

// One good parse fills the record, and every failing document is then parsed into that same
// record. This works as a loop because each failure must leave it intact for the next.
TEST_F(InitDataTest, WrongRootLeavesTheRecordExactlyAsItWas) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_text("<app_init_data>\n<slot>5</slot>\n<project_preferences>\n"
                            "<color>red</color>\n</project_preferences>\n"
                            "<result_name>r_1</result_name>\n</app_init_data>\n",
                            aid));
    ASSERT_NE(nullptr, aid.project_preferences);
    // The address and a copy of the text are both kept: the address shows whether the block was
    // replaced, the copy whether its contents changed.
    char* prefs = aid.project_preferences;
    const std::string prefs_text = prefs;
    // The documents are an empty file, blank space, another root element, a root whose name merely
    // begins with app_init_data, and text in front of a correct root. The two with a slot of 7
    // would change the record if their contents were read.
    const char* cases[] = {
        "",
        "   \n",
        "<vbox_job><slot>7</slot></vbox_job>",
        "<?xml version=\"1.0\"?>\n<app_init_dataX><slot>7</slot></app_init_dataX>",
        "just text <app_init_data></app_init_data>",
    };
    for (const char* doc : cases) {
        EXPECT_EQ(ERR_XML_PARSE, parse_text(doc, aid)) << doc;
        EXPECT_NE(std::string::npos, err_.find(": no start tag in app init data\n")) << doc;
        EXPECT_EQ(5, aid.slot) << doc;
        EXPECT_STREQ("r_1", aid.result_name) << doc;
        // Two char pointers are compared here, so this checks the address; the next line has a
        // std::string on one side and so compares characters.
        EXPECT_EQ(prefs, aid.project_preferences) << doc;   // neither freed nor replaced
        EXPECT_EQ(prefs_text, aid.project_preferences) << doc;
    }
}

// The document breaks off inside a tag, so no further tag can be read and the loop ends without
// the closing root. Unlike a wrong root, this comes after the clearing.
TEST_F(InitDataTest, TruncatedFileKeepsWhatWasReadAndSaysSo) {
    APP_INIT_DATA aid;
    aid.hostid = 77;
    EXPECT_EQ(ERR_XML_PARSE,
              parse_text("<app_init_data>\n<slot>4</slot>\n<wu_name>w1</wu_name>\n<result_", aid));
    // The message tells this failure from the wrong root, which returns the same code.
    EXPECT_NE(std::string::npos, err_.find(": parse_init_data_file: no end tag\n")) << err_;
    EXPECT_EQ(4, aid.slot);
    EXPECT_STREQ("w1", aid.wu_name);
    EXPECT_EQ(0, aid.hostid);               // cleared before reading
    EXPECT_DOUBLE_EQ(1, aid.fraction_done_end);
}

// The line break after the text in the expected message comes from the log format; those around
// the text in the document are not part of the token.
TEST_F(InitDataTest, StrayTextIsLoggedAndReadingGoesOn) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_text("<app_init_data>\nhello there\n<slot>2</slot>\n</app_init_data>\n", aid));
    EXPECT_NE(std::string::npos, err_.find(": unexpected text in init_data.xml: hello there\n"))
        << err_;
    EXPECT_EQ(2, aid.slot);
}

// If just the opening tag were passed over, the loop would go on inside the element and read 8 as
// the record's slot.
TEST_F(InitDataTest, UnknownElementsAreSkippedWholeAndSilently) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_text("<app_init_data>\n"
                            "<future_field><slot>8</slot><!-- note --></future_field>\n"
                            "<hostid>3</hostid>\n"
                            "</app_init_data>\n",
                            aid));
    EXPECT_EQ("", err_);
    EXPECT_EQ(0, aid.slot);   // the inner slot belongs to the unknown element
    EXPECT_EQ(3, aid.hostid);
}

// An empty element means true for a flag and an empty text for a string. The hostid at the end
// shows that none of these forms upsets the reading of what follows.
TEST_F(InitDataTest, SelfClosingElements) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_text("<app_init_data>\n<using_sandbox/>\n<vbox_window />\n<slot/>\n"
                            "<app_name/>\n<hostid>6</hostid>\n</app_init_data>\n",
                            aid));
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_TRUE(aid.vbox_window);
    EXPECT_EQ(0, aid.slot);   // the numeric readers have no self-closing form
    EXPECT_STREQ("", aid.app_name);
    EXPECT_EQ(6, aid.hostid);
}

// A value that cannot be used does not fail the parse. The cases cover no number at all, trailing
// letters, a number too large for int (99999999999 against 2147483647), a nested element, two
// numbers, and a word where a flag expects a digit.
TEST_F(InitDataTest, RejectedValuesKeepTheDefault) {
    const struct {
        const char* element;
    } cases[] = {
        {"<slot>abc</slot>"},
        {"<slot>12abc</slot>"},
        {"<slot>99999999999</slot>"},
        {"<slot>5<inner>1</inner></slot>"},
        {"<gpu_device_num>2 3</gpu_device_num>"},
        {"<using_sandbox>true</using_sandbox>"},
    };
    for (const auto& c : cases) {
        // A new record for each case keeps one case from hiding the result of another.
        APP_INIT_DATA aid;
        std::string doc = std::string("<app_init_data>\n") + c.element +
                          "\n<hostid>9</hostid>\n</app_init_data>\n";
        ASSERT_EQ(0, parse_text(doc, aid)) << c.element;
        // All three fields are checked for each case, although an element concerns just one of
        // them; the other two must hold their defaults as well.
        EXPECT_EQ(0, aid.slot) << c.element;
        EXPECT_EQ(-1, aid.gpu_device_num) << c.element;
        EXPECT_FALSE(aid.using_sandbox) << c.element;
        EXPECT_EQ(9, aid.hostid) << c.element;   // reading went on past the bad element
    }
}

// gpu_type has 64 bytes and app_name 256, so 63 and 255 characters fit beside the terminator. The
// slot after them shows that the rest of the long text was consumed and not read as something
// else.
TEST_F(InitDataTest, OverlongTextHoldsWhatFitted) {
    APP_INIT_DATA aid;
    std::string gpu(100, 'g');
    std::string name(300, 'n');
    ASSERT_EQ(0, parse_text("<app_init_data>\n<gpu_type>" + gpu + "</gpu_type>\n<app_name>" +
                                name + "</app_name>\n<slot>1</slot>\n</app_init_data>\n",
                            aid));
    EXPECT_EQ(std::string(63, 'g'), aid.gpu_type);
    EXPECT_EQ(std::string(255, 'n'), aid.app_name);
    EXPECT_EQ(1, aid.slot);
}

// The prefix decides the base: 0x means hexadecimal, and a leading 0 means octal, so 010 is 8 and
// not 10. Spaces around the number are accepted.
TEST_F(InitDataTest, NumbersInCNotation) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_text("<app_init_data><shm_key>0x61000000</shm_key><slot> 010 </slot>"
                            "<ncpus>1e0</ncpus></app_init_data>",
                            aid));
    EXPECT_EQ(0x61000000, aid.shm_key);
    EXPECT_EQ(8, aid.slot);
    EXPECT_DOUBLE_EQ(1, aid.ncpus);
}

TEST_F(InitDataTest, ProjectPreferencesAreKeptAsRawXmlWithTheirTags) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_text("<app_init_data>\n<project_preferences>\n<color>red</color>\n"
                            "<max_jobs>2</max_jobs>\n</project_preferences>\n<slot>1</slot>\n"
                            "</app_init_data>\n",
                            aid));
    ASSERT_NE(nullptr, aid.project_preferences);
    // The stored text has one line break more after the opening tag than the document, which gives
    // the blank line, and it ends with a line break after the closing tag.
    EXPECT_STREQ("<project_preferences>\n\n<color>red</color>\n<max_jobs>2</max_jobs>\n"
                 "</project_preferences>\n",
                 aid.project_preferences);
    EXPECT_EQ(1, aid.slot);

    // A second read replaces (and frees) the text of the first.
    ASSERT_EQ(0, parse_text("<app_init_data>\n</app_init_data>\n", aid));
    // The record is reused on purpose: the second document has no such element, so null shows that
    // the earlier text is gone.
    EXPECT_EQ(nullptr, aid.project_preferences);
}

// The result holds the second element alone, so the texts are neither joined nor is the first one
// kept.
TEST_F(InitDataTest, ASecondProjectPreferencesElementReplacesTheFirst) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_text("<app_init_data>\n<project_preferences>\n<a>1</a>\n"
                            "</project_preferences>\n<project_preferences>\n<b>2</b>\n"
                            "</project_preferences>\n</app_init_data>\n",
                            aid));
    ASSERT_NE(nullptr, aid.project_preferences);
    EXPECT_STREQ("<project_preferences>\n\n<b>2</b>\n</project_preferences>\n",
                 aid.project_preferences);
}

// The failure comes from copying the element, before the loop can look for the closing root tag.
// The pointer is still null because the text is stored only after a successful copy.
TEST_F(InitDataTest, ProjectPreferencesWithoutEndTagFailTheParse) {
    APP_INIT_DATA aid;
    EXPECT_EQ(ERR_XML_PARSE,
              parse_text("<app_init_data>\n<slot>2</slot>\n<project_preferences>\n<a>1</a>\n", aid));
    EXPECT_EQ(nullptr, aid.project_preferences);
    // The slot was read before the failure and stays, as in other parses that break off after the
    // root.
    EXPECT_EQ(2, aid.slot);
}

TEST_F(InitDataTest, TruncatedPreferencesFailTheParse) {
    APP_INIT_DATA aid;
    // Here the error is the one returned by the preferences parser itself.
    EXPECT_EQ(ERR_XML_PARSE, parse_text("<app_init_data>\n<global_preferences>\n"
                                        "<cpu_usage_limit>50</cpu_usage_limit>\n",
                                        aid));
    // A broken host description or proxy section does not.
    EXPECT_EQ(ERR_XML_PARSE, parse_text("<app_init_data>\n<host_info>\n<p_ncpus>2</p_ncpus>\n", aid));
    // The code is the same in both cases, so the message has to show that reading went on to the
    // end of the loop after the cut-off host section.
    EXPECT_NE(std::string::npos, err_.find("parse_init_data_file: no end tag")) << err_;
}

// Covers the copy constructor, the assignment operator and copy(). The host section is included to
// show that nested records are copied along with the plain fields.
TEST_F(InitDataTest, CopiesOwnTheirProjectPreferences) {
    APP_INIT_DATA a;
    ASSERT_EQ(0, parse_text("<app_init_data>\n<slot>6</slot>\n<project_preferences>\n<x>1</x>\n"
                            "</project_preferences>\n<host_info><p_ncpus>4</p_ncpus></host_info>\n"
                            "</app_init_data>\n",
                            a));
    ASSERT_NE(nullptr, a.project_preferences);
    const std::string text = a.project_preferences;

    APP_INIT_DATA by_ctor(a);
    // The two targets built here already exist when they are copied onto, unlike the one built by
    // the copy constructor.
    APP_INIT_DATA by_assign;
    by_assign = a;
    APP_INIT_DATA by_copy;
    by_copy.copy(a);
    for (APP_INIT_DATA* c : {&by_ctor, &by_assign, &by_copy}) {
        ASSERT_NE(nullptr, c->project_preferences);
        // Different addresses with equal text mean that the copy has a block of its own; a shared
        // block would be freed twice when both records are destroyed.
        EXPECT_NE(a.project_preferences, c->project_preferences);
        EXPECT_EQ(text, c->project_preferences);
        EXPECT_EQ(6, c->slot);
        EXPECT_EQ(4, c->host_info.p_ncpus);
    }
    // Changing the original leaves the copies alone, and the other way round.
    a.project_preferences[1] = 'Q';
    // The original's text was changed in place just before, so an unchanged copy proves that the
    // two do not share memory.
    EXPECT_EQ(text, by_ctor.project_preferences);
    free(by_copy.project_preferences);
    // The text was freed by hand, so the pointer has to be set to null, or the destructor would
    // free the same block again.
    by_copy.project_preferences = nullptr;
    EXPECT_NE(nullptr, a.project_preferences);

    // Copying a record without preferences drops the target's.
    APP_INIT_DATA empty;
    // by_assign holds text at this point, so this takes the path where the old block is released
    // and nothing is duplicated in its place.
    by_assign = empty;
    EXPECT_EQ(nullptr, by_assign.project_preferences);
}

// The alias refers to the same object, so both calls meet the self-copy tests, one in the operator
// and one in copy().
TEST_F(InitDataTest, CopyOntoItselfChangesNothing) {
    APP_INIT_DATA a;
    ASSERT_EQ(0, parse_text("<app_init_data>\n<user_name>me</user_name>\n<project_preferences>\n"
                            "<x>1</x>\n</project_preferences>\n</app_init_data>\n",
                            a));
    char* before = a.project_preferences;
    const std::string text = before;
    APP_INIT_DATA& alias = a;
    a = alias;
    a.copy(alias);
    // An unchanged address shows that the text was neither freed nor duplicated.
    EXPECT_EQ(before, a.project_preferences);
    EXPECT_EQ(text, a.project_preferences);
    EXPECT_STREQ("me", a.user_name);
}

// A record with a distinct value in every field that the file carries.
void fill_record(APP_INIT_DATA& a) {
    // The values are chosen to survive a trip through the file: integers, and fractions that six
    // decimals can hold exactly, such as 18.125. A value with more decimals would come back
    // rounded and fail the comparison.
    a.major_version = 8;
    a.minor_version = 1;
    a.release = 4;
    a.app_version = 715;
    strcpy(a.app_name, "velmara");
    strcpy(a.symstore, "http://example.org/symstore");
    strcpy(a.acct_mgr_url, "http://am.example.org/");
    a.userid = 11;
    a.teamid = 12;
    a.hostid = 13;
    // The name has a two-byte UTF-8 letter, markup characters and quotes, so it depends on the
    // writer's escaping and the reader's unescaping agreeing.
    strcpy(a.user_name, "Zo\xc3\xab <&> \"q\"");
    strcpy(a.team_name, "Tab\tTeam");
    strcpy(a.project_dir, "/var/lib/gavra/projects/p");
    strcpy(a.gavra_dir, "/var/lib/gavra");
    strcpy(a.wu_name, "wu_a");
    strcpy(a.result_name, "wu_a_1");
    strcpy(a.authenticator, "feedface");
    a.slot = 14;
    a.client_pid = 15;
    a.user_total_credit = 16.5;
    a.user_expavg_credit = 17.25;
    a.host_total_credit = 18.125;
    a.host_expavg_credit = 19.5;
    a.resource_share_fraction = 0.25;
    a.starting_elapsed_time = 20.5;
    a.using_sandbox = true;
    a.vm_extensions_disabled = true;
    a.rsc_fpops_est = 21e9;
    a.rsc_fpops_bound = 22e9;
    a.rsc_memory_bound = 23e6;
    a.rsc_disk_bound = 24e6;
    a.computation_deadline = 1700000025;
    // Neither end of the range equals what a parse assumes without the elements, 0 and 1, so a
    // lost element would be noticed.
    a.fraction_done_start = 0.125;
    a.fraction_done_end = 0.875;
    strcpy(a.gpu_type, "ATI");
    // Both indexes differ from the default of -1, so they show whether the elements were really
    // read.
    a.gpu_device_num = 2;
    a.gpu_opencl_dev_index = 3;
    a.gpu_usage = 0.75;
    a.ncpus = 4;
    a.vbox_window = true;
    a.checkpoint_period = 300;
    // The key fits in a positive 32-bit int; the writer prints it in decimal, as 1627433933.
    a.shm_key = 0x6100abcd;
    a.wu_cpu_time = 26.5;

    HOST_INFO& h = a.host_info;
    h.timezone = 3600;
    strcpy(h.domain_name, "host.example.org");
    strcpy(h.ip_addr, "192.0.2.1");
    strcpy(h.host_cpid, "abcdef0123");
    h.p_ncpus = 8;
    strcpy(h.p_vendor, "GenuineIntel");
    // The markup characters in the model name test the host section's own escaping, apart from
    // that of the user name.
    strcpy(h.p_model, "Intel(R) Core(TM) i7 <fast> & cool");
    strcpy(h.p_features, "fpu vme vmx sse2");
    h.p_fpops = 3.5e9;
    h.p_iops = 7.25e9;
    h.p_membw = 1e9;
    h.p_calculated = 1700000000;
    h.p_vm_extensions_disabled = true;
    h.m_nbytes = 16e9;
    h.m_cache = 8e6;
    h.m_swap = 4e9;
    h.d_total = 500e9;
    h.d_free = 100e9;
    strcpy(h.os_name, "Linux");
    strcpy(h.os_version, "6.1.0");
    strcpy(h.virtualbox_version, "7.0.14");
    // A reference, so the assignments below fill the card inside the host record itself.
    COPROC_NVIDIA& nv = h.coprocs.nvidia;
    nv.count = 2;
    nv.peak_flops = 5e12;
    nv.have_cuda = true;
    nv.cuda_version = 12020;
    nv.display_driver_version = 53512;
    strcpy(nv.prop.name, "GeForce RTX");
    nv.prop.totalGlobalMem = 8e9;
    nv.prop.maxThreadsDim[0] = 1024;
    nv.prop.maxThreadsDim[1] = 1024;
    nv.prop.maxThreadsDim[2] = 64;
    nv.prop.major = 8;
    nv.prop.minor = 6;
    nv.pci_info_count = 1;
    nv.pci_infos[0].bus_id = 1;
    nv.pci_infos[0].device_id = 2;
    nv.pci_infos[0].domain_id = 3;
    nv.have_opencl = true;
    strcpy(nv.opencl_prop.name, "GeForce RTX");
    // The text and the two integers describe the same versions: 3.0 is stored as 300 and 535.12 as
    // 53512. Change them together.
    strcpy(nv.opencl_prop.opencl_device_version, "OpenCL 3.0 CUDA (535.12)");
    nv.opencl_prop.global_mem_size = 8000000000ULL;
    nv.opencl_prop.opencl_device_version_int = 300;
    nv.opencl_prop.opencl_driver_revision = 53512;
    // The card's fields are set before it is added, so the resource list receives a finished
    // entry.
    h.coprocs.add(nv);
    COPROC generic;
    strcpy(generic.type, "miner_asic");
    generic.count = 2;
    // The numbers 5 and 7 are not consecutive, so a reader that just counted devices from 0 would
    // be caught.
    generic.device_nums[0] = 5;
    generic.device_nums[1] = 7;
    generic.non_gpu = true;
    h.coprocs.add(generic);
    h.opencl_cpu_count = 1;
    strcpy(h.opencl_cpu_prop[0].platform_vendor, "pocl");
    strcpy(h.opencl_cpu_prop[0].opencl_prop.name, "cpu-haswell");

    PROXY_INFO& p = a.proxy_info;
    p.use_http_proxy = true;
    p.use_http_auth = true;
    strcpy(p.http_server_name, "proxy.example.org");
    p.http_server_port = 3128;
    strcpy(p.http_user_name, "u");
    strcpy(p.http_user_passwd, "p&w");
    strcpy(p.socks_server_name, "socks.example.org");
    p.socks_server_port = 1080;
    strcpy(p.no_proxy, "localhost");
    // Reading a proxy section sets this flag, so the source record needs it too or the two would
    // differ.
    p.present = true;

    GLOBAL_PREFS& g = a.global_preferences;
    g.mod_time = 1600000000;
    g.cpu_usage_limit = 60;
    g.max_bytes_sec_down = 1000;
    g.max_bytes_sec_up = 500;
    g.daily_xfer_limit_mb = 250;
    g.daily_xfer_period_days = 3;
    // Parsing an empty document leaves this at true, so false shows that the written value was
    // read back.
    g.run_if_user_active = false;
    g.network_wifi_only = true;
    g.leave_apps_in_memory = true;
    g.ram_max_used_busy_fraction = 0.4;
    g.vm_max_used_fraction = 0.6;
    g.cpu_schedule.start_hour = 8;
    g.cpu_schedule.end_hour = 18;
    // One day of the network schedule is set and the others are not, so the round trip has to keep
    // the day's position as well as its hours.
    g.net_schedule.week.days[2].present = true;
    g.net_schedule.week.days[2].start_hour = 1;
    g.net_schedule.week.days[2].end_hour = 5;
    strcpy(g.source_project, "http://example.org/");
    g.host_specific = true;
}

// Compares everything but the project preferences, which fill_record does not set, with samples
// taken from the larger device records. Keep it in step with fill_record: a field filled there but
// not compared here is covered just by the comparison of the two written texts.
void expect_same(const APP_INIT_DATA& a, const APP_INIT_DATA& b) {
    EXPECT_EQ(a.major_version, b.major_version);
    EXPECT_EQ(a.minor_version, b.minor_version);
    EXPECT_EQ(a.release, b.release);
    EXPECT_EQ(a.app_version, b.app_version);
    EXPECT_STREQ(a.app_name, b.app_name);
    EXPECT_STREQ(a.symstore, b.symstore);
    EXPECT_STREQ(a.acct_mgr_url, b.acct_mgr_url);
    EXPECT_EQ(a.userid, b.userid);
    EXPECT_EQ(a.teamid, b.teamid);
    EXPECT_EQ(a.hostid, b.hostid);
    EXPECT_STREQ(a.user_name, b.user_name);
    EXPECT_STREQ(a.team_name, b.team_name);
    EXPECT_STREQ(a.project_dir, b.project_dir);
    EXPECT_STREQ(a.gavra_dir, b.gavra_dir);
    EXPECT_STREQ(a.wu_name, b.wu_name);
    EXPECT_STREQ(a.result_name, b.result_name);
    EXPECT_STREQ(a.authenticator, b.authenticator);
    EXPECT_EQ(a.slot, b.slot);
    EXPECT_EQ(a.client_pid, b.client_pid);
    EXPECT_DOUBLE_EQ(a.user_total_credit, b.user_total_credit);
    EXPECT_DOUBLE_EQ(a.user_expavg_credit, b.user_expavg_credit);
    EXPECT_DOUBLE_EQ(a.host_total_credit, b.host_total_credit);
    EXPECT_DOUBLE_EQ(a.host_expavg_credit, b.host_expavg_credit);
    EXPECT_DOUBLE_EQ(a.resource_share_fraction, b.resource_share_fraction);
    EXPECT_DOUBLE_EQ(a.starting_elapsed_time, b.starting_elapsed_time);
    EXPECT_EQ(a.using_sandbox, b.using_sandbox);
    EXPECT_EQ(a.vm_extensions_disabled, b.vm_extensions_disabled);
    EXPECT_DOUBLE_EQ(a.rsc_fpops_est, b.rsc_fpops_est);
    EXPECT_DOUBLE_EQ(a.rsc_fpops_bound, b.rsc_fpops_bound);
    EXPECT_DOUBLE_EQ(a.rsc_memory_bound, b.rsc_memory_bound);
    EXPECT_DOUBLE_EQ(a.rsc_disk_bound, b.rsc_disk_bound);
    EXPECT_DOUBLE_EQ(a.computation_deadline, b.computation_deadline);
    EXPECT_DOUBLE_EQ(a.fraction_done_start, b.fraction_done_start);
    EXPECT_DOUBLE_EQ(a.fraction_done_end, b.fraction_done_end);
    EXPECT_STREQ(a.gpu_type, b.gpu_type);
    EXPECT_EQ(a.gpu_device_num, b.gpu_device_num);
    EXPECT_EQ(a.gpu_opencl_dev_index, b.gpu_opencl_dev_index);
    EXPECT_DOUBLE_EQ(a.gpu_usage, b.gpu_usage);
    EXPECT_DOUBLE_EQ(a.ncpus, b.ncpus);
    EXPECT_EQ(a.vbox_window, b.vbox_window);
    EXPECT_DOUBLE_EQ(a.checkpoint_period, b.checkpoint_period);
    EXPECT_EQ(a.shm_key, b.shm_key);
    EXPECT_DOUBLE_EQ(a.wu_cpu_time, b.wu_cpu_time);

    const HOST_INFO &h = a.host_info, &k = b.host_info;
    EXPECT_EQ(h.timezone, k.timezone);
    EXPECT_STREQ(h.domain_name, k.domain_name);
    EXPECT_STREQ(h.ip_addr, k.ip_addr);
    EXPECT_STREQ(h.host_cpid, k.host_cpid);
    EXPECT_EQ(h.p_ncpus, k.p_ncpus);
    EXPECT_STREQ(h.p_vendor, k.p_vendor);
    EXPECT_STREQ(h.p_model, k.p_model);
    EXPECT_STREQ(h.p_features, k.p_features);
    EXPECT_DOUBLE_EQ(h.p_fpops, k.p_fpops);
    EXPECT_DOUBLE_EQ(h.p_iops, k.p_iops);
    EXPECT_DOUBLE_EQ(h.p_membw, k.p_membw);
    EXPECT_DOUBLE_EQ(h.p_calculated, k.p_calculated);
    EXPECT_EQ(h.p_vm_extensions_disabled, k.p_vm_extensions_disabled);
    EXPECT_DOUBLE_EQ(h.m_nbytes, k.m_nbytes);
    EXPECT_DOUBLE_EQ(h.m_cache, k.m_cache);
    EXPECT_DOUBLE_EQ(h.m_swap, k.m_swap);
    EXPECT_DOUBLE_EQ(h.d_total, k.d_total);
    EXPECT_DOUBLE_EQ(h.d_free, k.d_free);
    EXPECT_STREQ(h.os_name, k.os_name);
    EXPECT_STREQ(h.os_version, k.os_version);
    EXPECT_STREQ(h.virtualbox_version, k.virtualbox_version);
    // The loop below uses the first record's count to index both lists, so the counts must agree
    // before it starts. A failure leaves this function alone; the calling test carries on.
    ASSERT_EQ(h.coprocs.n_rsc, k.coprocs.n_rsc);
    for (int i = 0; i < h.coprocs.n_rsc; ++i) {
        const COPROC &c = h.coprocs.coprocs[i], &d = k.coprocs.coprocs[i];
        EXPECT_STREQ(c.type, d.type) << i;
        EXPECT_EQ(c.count, d.count) << i;
        EXPECT_EQ(c.non_gpu, d.non_gpu) << i;
        EXPECT_DOUBLE_EQ(c.peak_flops, d.peak_flops) << i;
        // Just the first count entries are compared, since the numbers beyond them have no
        // meaning.
        for (int j = 0; j < c.count; ++j) EXPECT_EQ(c.device_nums[j], d.device_nums[j]) << i;
    }
    const COPROC_NVIDIA &n = h.coprocs.nvidia, &m = k.coprocs.nvidia;
    EXPECT_EQ(n.cuda_version, m.cuda_version);
    EXPECT_EQ(n.display_driver_version, m.display_driver_version);
    EXPECT_STREQ(n.prop.name, m.prop.name);
    EXPECT_DOUBLE_EQ(n.prop.totalGlobalMem, m.prop.totalGlobalMem);
    EXPECT_EQ(n.prop.maxThreadsDim[2], m.prop.maxThreadsDim[2]);
    EXPECT_EQ(n.prop.major, m.prop.major);
    EXPECT_EQ(n.pci_info_count, m.pci_info_count);
    EXPECT_EQ(n.pci_infos[0].domain_id, m.pci_infos[0].domain_id);
    EXPECT_STREQ(n.opencl_prop.opencl_device_version, m.opencl_prop.opencl_device_version);
    EXPECT_EQ(n.opencl_prop.global_mem_size, m.opencl_prop.global_mem_size);
    EXPECT_EQ(n.opencl_prop.opencl_device_version_int, m.opencl_prop.opencl_device_version_int);
    EXPECT_EQ(n.opencl_prop.opencl_driver_revision, m.opencl_prop.opencl_driver_revision);
    ASSERT_EQ(h.opencl_cpu_count, k.opencl_cpu_count);
    EXPECT_STREQ(h.opencl_cpu_prop[0].platform_vendor, k.opencl_cpu_prop[0].platform_vendor);
    EXPECT_STREQ(h.opencl_cpu_prop[0].opencl_prop.name, k.opencl_cpu_prop[0].opencl_prop.name);

    const PROXY_INFO &p = a.proxy_info, &q = b.proxy_info;
    EXPECT_EQ(p.present, q.present);
    EXPECT_EQ(p.use_http_proxy, q.use_http_proxy);
    EXPECT_EQ(p.use_http_auth, q.use_http_auth);
    // fill_record does not set the SOCKS flag, so this checks that it stays at its default while
    // the SOCKS server name and port are carried over.
    EXPECT_EQ(p.use_socks_proxy, q.use_socks_proxy);
    EXPECT_STREQ(p.http_server_name, q.http_server_name);
    EXPECT_EQ(p.http_server_port, q.http_server_port);
    EXPECT_STREQ(p.http_user_name, q.http_user_name);
    EXPECT_STREQ(p.http_user_passwd, q.http_user_passwd);
    EXPECT_STREQ(p.socks_server_name, q.socks_server_name);
    EXPECT_EQ(p.socks_server_port, q.socks_server_port);
    EXPECT_STREQ(p.no_proxy, q.no_proxy);

    const GLOBAL_PREFS &g = a.global_preferences, &r = b.global_preferences;
    EXPECT_DOUBLE_EQ(g.mod_time, r.mod_time);
    EXPECT_DOUBLE_EQ(g.cpu_usage_limit, r.cpu_usage_limit);
    EXPECT_DOUBLE_EQ(g.max_bytes_sec_down, r.max_bytes_sec_down);
    EXPECT_DOUBLE_EQ(g.max_bytes_sec_up, r.max_bytes_sec_up);
    EXPECT_DOUBLE_EQ(g.daily_xfer_limit_mb, r.daily_xfer_limit_mb);
    EXPECT_EQ(g.daily_xfer_period_days, r.daily_xfer_period_days);
    EXPECT_EQ(g.run_if_user_active, r.run_if_user_active);
    // Left at its default by fill_record, as is the idle memory fraction below: values that were
    // not changed must come through unchanged too.
    EXPECT_EQ(g.confirm_before_connecting, r.confirm_before_connecting);
    EXPECT_EQ(g.network_wifi_only, r.network_wifi_only);
    EXPECT_EQ(g.leave_apps_in_memory, r.leave_apps_in_memory);
    EXPECT_DOUBLE_EQ(g.ram_max_used_busy_fraction, r.ram_max_used_busy_fraction);
    EXPECT_DOUBLE_EQ(g.ram_max_used_idle_fraction, r.ram_max_used_idle_fraction);
    EXPECT_DOUBLE_EQ(g.vm_max_used_fraction, r.vm_max_used_fraction);
    EXPECT_DOUBLE_EQ(g.cpu_schedule.start_hour, r.cpu_schedule.start_hour);
    EXPECT_DOUBLE_EQ(g.cpu_schedule.end_hour, r.cpu_schedule.end_hour);
    // Goes through all seven days, so a day that landed at the wrong index shows up twice: once
    // where it is missing and once where it should not be.
    for (int d = 0; d < 7; ++d) {
        EXPECT_EQ(g.net_schedule.week.days[d].present, r.net_schedule.week.days[d].present) << d;
        EXPECT_DOUBLE_EQ(g.net_schedule.week.days[d].end_hour, r.net_schedule.week.days[d].end_hour);
        EXPECT_EQ(g.cpu_schedule.week.days[d].present, r.cpu_schedule.week.days[d].present) << d;
    }
    EXPECT_STREQ(g.source_project, r.source_project);
    EXPECT_EQ(g.host_specific, r.host_specific);
}

// Goes from record to text to record, and then to text once more. The last comparison also reaches
// written values that expect_same does not look at.
TEST_F(InitDataTest, WriteThenParseGivesTheSameRecord) {
    APP_INIT_DATA a;
    fill_record(a);
    // The text is held in memory because the second write_record call overwrites the same file.
    std::string text = write_record(a);
    APP_INIT_DATA b;
    ASSERT_EQ(0, parse_text(text, b)) << err_ << text;
    // A message here would mean that the reader met text the writer should not have produced.
    EXPECT_EQ("", err_);
    expect_same(a, b);
    // And the second generation is byte for byte the first.
    EXPECT_EQ(text, write_record(b));
}

// Fixes the order and spelling of the elements, which the round trip cannot do: a name changed in
// both the writer and the reader would still pass there.
TEST_F(InitDataTest, WrittenLayout) {
    APP_INIT_DATA a;
    a.major_version = 7;
    a.userid = 3;
    // In the expected output & and < are escaped, > stays as it is, the control character 1 is
    // dropped, and the byte 0xe9 becomes &#233;, its decimal value.
    strcpy(a.user_name, "A&B<c>\x01\xe9");
    strcpy(a.project_dir, "/p&q");
    // The record frees this text when it is destroyed, so it has to come from the heap; a string
    // literal would not do.
    a.project_preferences = strdup("<project_preferences>\n<x>1</x>\n</project_preferences>\n");
    a.shm_key = -1;
    a.slot = 2;
    std::string text = write_record(a);
    // Finding the text at position 0 means that the file begins with it, so this one check covers
    // the order, the omitted empty elements and the six decimals.
    EXPECT_EQ(0u, text.find("<app_init_data>\n"
                            "<major_version>7</major_version>\n"
                            "<minor_version>0</minor_version>\n"
                            "<release>0</release>\n"
                            "<app_version>0</app_version>\n"
                            "<userid>3</userid>\n"
                            "<teamid>0</teamid>\n"
                            "<hostid>0</hostid>\n"
                            // the stored element goes inside a new pair of tags
                            "<project_preferences>\n<project_preferences>\n<x>1</x>\n"
                            "</project_preferences>\n</project_preferences>\n"
                            "<user_name>A&amp;B&lt;c>&#233;</user_name>\n"
                            "<project_dir>/p&q</project_dir>\n"
                            "<shm_key>-1</shm_key>\n"
                            "<slot>2</slot>\n"
                            "<client_pid>0</client_pid>\n"
                            "<wu_cpu_time>0.000000</wu_cpu_time>\n"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("<app_name>"));   // empty texts are left out
    EXPECT_EQ(std::string::npos, text.find("<team_name>"));
    // gpu_type is the exception among the texts: its element is written even when empty, directly
    // before the default device number.
    EXPECT_NE(std::string::npos, text.find("<gpu_type></gpu_type>\n<gpu_device_num>-1"));
    EXPECT_NE(std::string::npos, text.find("<vbox_window>0</vbox_window>\n<host_info>\n"));
    EXPECT_NE(std::string::npos, text.find("</proxy_info>\n<global_preferences>\n"));
    const std::string tail = "</global_preferences>\n</app_init_data>\n";
    // The sizes are unsigned, so without this check a text shorter than the tail would make the
    // subtraction below wrap round to a huge position.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
}

}  // namespace
