// SPDX-License-Identifier: Apache-2.0
// Init-data fields set by name reach the file the task reads; bad values change nothing.
#include "sim/client/init_data_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "sim/testsupport/slot_dir_test.h"

// Checks the whole route of a field: set by name, written to init_data.xml in the fixture's
// temporary slot, then read back with the task's own parser. The tests are driven by tables that
// pair a name and a text with the expected element, failure reason or parsed number. Good values
// are gathered in one record before a single write, while each bad value gets a fresh default
// record to show that nothing changed.
class InitDataFieldsTest : public SlotDirTest {};

TEST_F(InitDataFieldsTest, FieldsOfEveryKindReachTheFile) {
    // The expected texts show the written form, not the given one: "0x10" becomes 16, "true"
    // becomes 1, and doubles carry six decimals, so "2.5" appears as 2.500000.
    const struct {
        const char* name;
        const char* value;
        const char* in_file;
    } cases[] = {
        {"slot", "3", "<slot>3</slot>"},
        {"client_pid", "0x10", "<client_pid>16</client_pid>"},
        {"checkpoint_period", "2.5", "<checkpoint_period>2.500000</checkpoint_period>"},
        {"vbox_window", "true", "<vbox_window>1</vbox_window>"},
        {"result_name", "task_7", "<result_name>task_7</result_name>"},
        {"cpu_usage_limit", "50", "<cpu_usage_limit>50.000000</cpu_usage_limit>"},
        {"max_bytes_sec_down", "204800", "<max_bytes_sec_down>204800.000000</max_bytes_sec_down>"},
        {"daily_xfer_limit_mb", "10", "<daily_xfer_limit_mb>10.000000</daily_xfer_limit_mb>"},
        {"p_ncpus", "8", "<p_ncpus>8</p_ncpus>"},
    };
    APP_INIT_DATA aid = default_task_init_data();
    for (const auto& c : cases) {
        std::string error;
        EXPECT_TRUE(set_init_data_field(aid, c.name, c.value, error)) << c.name << ": " << error;
    }
    std::string error;
    ASSERT_TRUE(write_init_data_xml(slot_dir_ + "/init_data.xml", aid, error)) << error;
    std::string text = read_slot_file("init_data.xml");
    for (const auto& c : cases) {
        EXPECT_NE(std::string::npos, text.find(c.in_file)) << c.name;
    }
    // The rename consumes the temporary file, so a leftover would mean the write stopped halfway.
    EXPECT_FALSE(slot_file_exists("init_data.xml.tmp"));

    // The relative name works because the fixture has made the slot directory the current one.
    FILE* f = fopen("init_data.xml", "re");
    ASSERT_NE(nullptr, f);
    APP_INIT_DATA back;
    EXPECT_EQ(0, parse_init_data_file(f, back));
    fclose(f);
    EXPECT_EQ(3, back.slot);
    EXPECT_EQ(-1, back.shm_key) << "the stand-in's tasks use the mapped file";
    EXPECT_EQ(50, back.global_preferences.cpu_usage_limit);
}

TEST_F(InitDataFieldsTest, BadNamesAndValuesChangeNothing) {
    // 64 characters need 65 bytes with the terminator, one more than the field has, so this is the
    // shortest text that must be refused.
    const std::string too_long(64, 'x');   // gpu_type holds 63 characters
    const struct {
        const char* name;
        const char* value;
        const char* why;
    } cases[] = {
        {"no_such_field", "1", "unknown init-data field"},
        {"slot", "two", "bad value"},
        {"slot", "", "bad value"},
        {"slot", "99999999999", "bad value"},
        {"checkpoint_period", "1e999", "bad value"},
        {"vbox_window", "yes", "bad value"},
        {"gpu_type", too_long.c_str(), "bad value"},
    };
    for (const auto& c : cases) {
        // A new record for each case keeps a change made by one bad value from being blamed on the
        // next.
        APP_INIT_DATA aid = default_task_init_data();
        std::string error;
        EXPECT_FALSE(set_init_data_field(aid, c.name, c.value, error)) << c.name;
        // The reason tells the two failures apart: a misspelled name in this table would otherwise
        // pass as a refused value.
        EXPECT_NE(std::string::npos, error.find(c.why)) << c.name << ": " << error;
        // These four are the default values of the fields that the cases aim at, so a partial
        // write by a failed setter would show here.
        EXPECT_EQ(0, aid.slot);
        EXPECT_EQ(300, aid.checkpoint_period);
        EXPECT_FALSE(aid.vbox_window);
        EXPECT_STREQ("", aid.gpu_type);
    }
}

TEST_F(InitDataFieldsTest, PreferencesAreSetAsTheFileHoldsThemAndReadByTheirRules) {
    const struct {
        const char* name;
        const char* value;
        const char* in_file;
        // A pointer to member lets one loop compare different preferences; it fits double members
        // only, which is why the flag is set and checked outside the table.
        double GLOBAL_PREFS::*field;
        double read_back;
    } cases[] = {
        // A percentage kept as a fraction is set as the percentage of the file.
        {"ram_max_used_busy_pct", "40", "<ram_max_used_busy_pct>40.000000</ram_max_used_busy_pct>",
         &GLOBAL_PREFS::ram_max_used_busy_fraction, 0.4},
        // Out of range is what the user set; the task's reader brings it in.
        {"cpu_usage_limit", "150", "<cpu_usage_limit>150.000000</cpu_usage_limit>",
         &GLOBAL_PREFS::cpu_usage_limit, 100},
        {"work_buf_min_days", "2", "<work_buf_min_days>2.000000</work_buf_min_days>",
         &GLOBAL_PREFS::work_buf_min_days, 2},
    };
    APP_INIT_DATA aid = default_task_init_data();
    std::string error;
    for (const auto& c : cases) {
        EXPECT_TRUE(set_init_data_field(aid, c.name, c.value, error)) << c.name << ": " << error;
    }
    EXPECT_TRUE(set_init_data_field(aid, "run_gpu_if_user_active", "true", error)) << error;
    EXPECT_FALSE(set_init_data_field(aid, "day_prefs", "1", error)) << "an element, not a value";
    // The file must still hold 150 for cpu_usage_limit, although the reader will return 100: the
    // setter and the writer do not clamp.
    ASSERT_TRUE(write_init_data_xml(slot_dir_ + "/init_data.xml", aid, error)) << error;
    std::string text = read_slot_file("init_data.xml");
    for (const auto& c : cases) {
        EXPECT_NE(std::string::npos, text.find(c.in_file)) << c.name;
    }

    FILE* f = fopen("init_data.xml", "re");
    ASSERT_NE(nullptr, f);
    APP_INIT_DATA back;
    EXPECT_EQ(0, parse_init_data_file(f, back));
    fclose(f);
    for (const auto& c : cases) {
        // 40 is stored as a fraction, written as 40.000000 and divided again on reading, so the
        // comparison allows for a few units of rounding.
        EXPECT_DOUBLE_EQ(c.read_back, back.global_preferences.*c.field) << c.name;
    }
    EXPECT_TRUE(back.global_preferences.run_gpu_if_user_active);

    std::vector<std::string> names = init_data_field_names();
    for (const PREF_FIELD& p : pref_fields()) {
        bool listed = std::find(names.begin(), names.end(), p.tag) != names.end();
        // The name list must agree with the preferences' table entry by entry: every tag is listed
        // except those of kind DAY_PREFS.
        EXPECT_EQ(p.kind != PREF_KIND::DAY_PREFS, listed) << p.tag;
    }
}
