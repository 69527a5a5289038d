// SPDX-License-Identifier: Apache-2.0
// Tests of the preference record: defaults, the rules applied to values read,
// venues and per-day schedules.
#include "runtime/prefs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "lib/error_numbers.h"
#include "lib/util.h"

namespace {

// Parses `body` as the content of a global_preferences element (its start tag
// already read, as the init-data reader leaves it).
int parse_prefs(const std::string& body, GLOBAL_PREFS& prefs, const char* venue = "",
                bool* found = nullptr, GLOBAL_PREFS_MASK* mask_out = nullptr) {
    // The end tag is what makes parse return 0; a body on its own would run into the end of input
    // and give ERR_XML_PARSE.
    std::string text = body + "</global_preferences>\n";
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    GLOBAL_PREFS_MASK mask;
    // Starts as true so that a test expecting no venue also proves that parse clears it.
    bool found_venue = true;
    int retval = prefs.parse(xp, venue, found_venue, mask);
    // Both outputs are optional, and they are filled in even when the parse fails.
    if (found) *found = found_venue;
    if (mask_out) *mask_out = mask;
    return retval;
}

// Checks a record fresh from the constructor, with no parse involved. The flags here differ on
// purpose from those after an empty element, where run_if_user_active is false and
// network_wifi_only is true.
TEST(GlobalPrefsTest, DefaultsAsTheClientAssumesThem) {
    GLOBAL_PREFS p;
    EXPECT_DOUBLE_EQ(90, p.battery_charge_min_pct);
    EXPECT_DOUBLE_EQ(40, p.battery_max_temperature);
    EXPECT_TRUE(p.confirm_before_connecting);
    EXPECT_DOUBLE_EQ(60, p.cpu_scheduling_period_minutes);
    EXPECT_DOUBLE_EQ(100, p.cpu_usage_limit);
    EXPECT_DOUBLE_EQ(0, p.daily_xfer_limit_mb);
    EXPECT_DOUBLE_EQ(60, p.disk_interval);
    EXPECT_DOUBLE_EQ(90, p.disk_max_used_pct);
    EXPECT_DOUBLE_EQ(0.1, p.disk_min_free_gb);
    EXPECT_DOUBLE_EQ(3, p.idle_time_to_run);
    EXPECT_DOUBLE_EQ(0, p.max_bytes_sec_down);
    EXPECT_DOUBLE_EQ(0, p.max_bytes_sec_up);
    EXPECT_FALSE(p.network_wifi_only);
    EXPECT_DOUBLE_EQ(0.5, p.ram_max_used_busy_fraction);
    EXPECT_DOUBLE_EQ(0.9, p.ram_max_used_idle_fraction);
    EXPECT_TRUE(p.run_if_user_active);
    EXPECT_DOUBLE_EQ(25, p.suspend_cpu_usage);
    EXPECT_DOUBLE_EQ(0.75, p.vm_max_used_fraction);
    EXPECT_DOUBLE_EQ(0.5, p.work_buf_additional_days);
    EXPECT_DOUBLE_EQ(0.1, p.work_buf_min_days);
    for (const TIME_SPAN& d : p.cpu_schedule.week.days) EXPECT_FALSE(d.present);
}

TEST(GlobalPrefsTest, EmptyElementKeepsDefaultsButResetsSomeFlags) {
    GLOBAL_PREFS p;
    // The record is dirtied first, with a number, a text and a day span, so that the checks below
    // show parse starting over and not layering on what was there.
    p.cpu_usage_limit = 30;
    p.max_bytes_sec_up = 9;
    strcpy(p.source_project, "old");
    p.cpu_schedule.week.days[1].present = true;
    ASSERT_EQ(0, parse_prefs("", p));
    EXPECT_DOUBLE_EQ(100, p.cpu_usage_limit);
    EXPECT_DOUBLE_EQ(0, p.max_bytes_sec_up);
    EXPECT_STREQ("", p.source_project);
    EXPECT_FALSE(p.cpu_schedule.week.days[1].present);
    EXPECT_DOUBLE_EQ(0, p.mod_time);
    // This flag and the next two have the opposite value in a new record; they show that
    // reset_bools_ ran after defaults().
    EXPECT_FALSE(p.confirm_before_connecting);
    EXPECT_FALSE(p.run_if_user_active);
    EXPECT_TRUE(p.network_wifi_only);
    EXPECT_FALSE(p.host_specific);
}

TEST(GlobalPrefsTest, ValuesAreBroughtIntoRange) {
    // Each case names its target through a pointer to a double member, so the int members,
    // max_cpus and daily_xfer_period_days, need the separate test that follows.
    const struct {
        const char* xml;
        double GLOBAL_PREFS::*field;
        double expected;
    } cases[] = {
        {"<cpu_usage_limit>150</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100},
        {"<cpu_usage_limit>-5</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 0},
        {"<cpu_usage_limit>42.5</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 42.5},
        {"<max_ncpus_pct>250</max_ncpus_pct>", &GLOBAL_PREFS::max_ncpus_pct, 100},
        {"<max_ncpus_pct>-1</max_ncpus_pct>", &GLOBAL_PREFS::max_ncpus_pct, 0},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>",
         &GLOBAL_PREFS::ram_max_used_busy_fraction, 1},
        {"<ram_max_used_busy_pct>40</ram_max_used_busy_pct>",
         &GLOBAL_PREFS::ram_max_used_busy_fraction, 0.4},
        {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>",
         &GLOBAL_PREFS::ram_max_used_idle_fraction, 1},
        {"<vm_max_used_pct>0</vm_max_used_pct>", &GLOBAL_PREFS::vm_max_used_fraction, 0},
        {"<vm_max_used_pct>80</vm_max_used_pct>", &GLOBAL_PREFS::vm_max_used_fraction, 0.8},
        {"<work_buf_min_days>-1</work_buf_min_days>", &GLOBAL_PREFS::work_buf_min_days, 0},
        {"<work_buf_additional_days>-2</work_buf_additional_days>",
         &GLOBAL_PREFS::work_buf_additional_days, 0},
        {"<disk_interval>-3</disk_interval>", &GLOBAL_PREFS::disk_interval, 0},
        {"<max_bytes_sec_up>-10</max_bytes_sec_up>", &GLOBAL_PREFS::max_bytes_sec_up, 0},
        {"<max_bytes_sec_down>-10</max_bytes_sec_down>", &GLOBAL_PREFS::max_bytes_sec_down, 0},
        {"<max_bytes_sec_down>51200</max_bytes_sec_down>", &GLOBAL_PREFS::max_bytes_sec_down,
         51200},
        {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
         &GLOBAL_PREFS::cpu_scheduling_period_minutes, 60},
        {"<cpu_scheduling_period_minutes>0.00001</cpu_scheduling_period_minutes>",
         &GLOBAL_PREFS::cpu_scheduling_period_minutes, 60},
        {"<cpu_scheduling_period_minutes>30</cpu_scheduling_period_minutes>",
         &GLOBAL_PREFS::cpu_scheduling_period_minutes, 30},
        // A negative transfer limit is ignored: the earlier value stays.
        {"<daily_xfer_limit_mb>5</daily_xfer_limit_mb><daily_xfer_limit_mb>-1</daily_xfer_limit_mb>",
         &GLOBAL_PREFS::daily_xfer_limit_mb, 5},
        {"<disk_max_used_gb>-4</disk_max_used_gb>", &GLOBAL_PREFS::disk_max_used_gb, -4},
    };
    for (const auto& c : cases) {
        // A new record for each case keeps one result from leaking into the next. Within a case,
        // elements are read in order, which is how the transfer limit of 5 is already in place
        // when the -1 arrives.
        GLOBAL_PREFS p;
        ASSERT_EQ(0, parse_prefs(c.xml, p)) << c.xml;
        EXPECT_DOUBLE_EQ(c.expected, p.*c.field) << c.xml;
    }
}

// Contrasts the two ways of handling a value that is too low. max_cpus is raised from -2 to 0 and
// counts as seen, while a daily_xfer_period_days of -1 is dropped, leaving the 4 read just before
// it.
TEST(GlobalPrefsTest, IntegerRulesAndTheMask) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    ASSERT_EQ(0, parse_prefs("<max_cpus>-2</max_cpus>\n"
                             "<daily_xfer_period_days>4</daily_xfer_period_days>\n"
                             "<daily_xfer_period_days>-1</daily_xfer_period_days>\n"
                             "<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>\n"
                             "<cpu_usage_limit>50</cpu_usage_limit>\n"
                             "<run_on_batteries/>\n",
                             p, "", nullptr, &mask));
    EXPECT_EQ(0, p.max_cpus);
    EXPECT_EQ(4, p.daily_xfer_period_days);
    EXPECT_TRUE(p.run_on_batteries);
    // A corrected value still marks the mask, since apply_rule returns true after raising it to
    // the bound.
    EXPECT_TRUE(mask.max_cpus);
    // Marked by the first element, the 4; the ignored -1 neither sets the flag nor clears it.
    EXPECT_TRUE(mask.daily_xfer_period_days);
    EXPECT_TRUE(mask.cpu_usage_limit);
    EXPECT_TRUE(mask.run_on_batteries);
    EXPECT_FALSE(mask.daily_xfer_limit_mb);   // ignored, so not set
    EXPECT_FALSE(mask.max_bytes_sec_down);
}

TEST(GlobalPrefsTest, ModTimeInTheFutureBecomesNow) {
    GLOBAL_PREFS p;
    // The clock moves on during the test, so the result is bracketed between a reading taken
    // before the parse and one taken after it instead of being compared with a single time.
    double before = dtime();
    ASSERT_EQ(0, parse_prefs("<mod_time>99999999999</mod_time>", p));
    EXPECT_GE(p.mod_time, before);
    EXPECT_LE(p.mod_time, dtime());
    // A time in the past is kept as it is. Reusing the record is fine because parse resets
    // mod_time before it reads.
    ASSERT_EQ(0, parse_prefs("<mod_time>1600000000</mod_time>", p));
    EXPECT_DOUBLE_EQ(1600000000, p.mod_time);
}

// The host's venue is the empty string, so the venue named home does not match. Preferences on
// both sides of it must still apply, which shows that the reader leaves the skipping state at the
// venue's end tag.
TEST(GlobalPrefsTest, AVenueThatDoesNotMatchIsIgnoredEntirely) {
    GLOBAL_PREFS p;
    bool found = true;
    ASSERT_EQ(0, parse_prefs("<cpu_usage_limit>70</cpu_usage_limit>\n"
                             "<venue name=\"home\">\n"
                             "   <cpu_usage_limit>10</cpu_usage_limit>\n"
                             "   <max_bytes_sec_up>99</max_bytes_sec_up>\n"
                             "   <unknown><deep/></unknown>\n"
                             "</venue>\n"
                             "<max_bytes_sec_down>300</max_bytes_sec_down>\n",
                             p, "", &found));
    EXPECT_FALSE(found);
    // Would be 10 if the skipped venue's limit had been applied over the 70 read before it.
    EXPECT_DOUBLE_EQ(70, p.cpu_usage_limit);
    EXPECT_DOUBLE_EQ(0, p.max_bytes_sec_up);
    EXPECT_DOUBLE_EQ(300, p.max_bytes_sec_down);
}

// Parses one text for two hosts. For home, the general preferences and the work venue must leave
// no trace, and reading stops at the end of the home venue, so the final limit of 5 is not seen.
// For work, the first venue matches and the home venue is not reached.
TEST(GlobalPrefsTest, TheMatchingVenueReplacesWhatCameBefore) {
    const std::string text =
        "<cpu_usage_limit>70</cpu_usage_limit>\n"
        "<max_bytes_sec_down>300</max_bytes_sec_down>\n"
        "<venue name=\"work\">\n   <cpu_usage_limit>20</cpu_usage_limit>\n</venue>\n"
        "<venue name=\"home\">\n   <max_bytes_sec_up>99</max_bytes_sec_up>\n</venue>\n"
        "<cpu_usage_limit>5</cpu_usage_limit>\n";
    GLOBAL_PREFS p;
    bool found = false;
    GLOBAL_PREFS_MASK mask;
    ASSERT_EQ(0, parse_prefs(text, p, "home", &found, &mask));
    EXPECT_TRUE(found);
    EXPECT_DOUBLE_EQ(99, p.max_bytes_sec_up);
    EXPECT_DOUBLE_EQ(100, p.cpu_usage_limit);     // back to the default, and nothing after
    EXPECT_DOUBLE_EQ(0, p.max_bytes_sec_down);    // the venue's end is read
    // The venue does not mention these two flags, so they show that a matching venue applies
    // reset_bools_ as well as the defaults.
    EXPECT_FALSE(p.run_if_user_active);
    EXPECT_TRUE(p.network_wifi_only);
    EXPECT_TRUE(mask.max_bytes_sec_up);
    // The limit of 70 ahead of the venues had set this flag; the matching venue cleared the mask
    // along with the value.
    EXPECT_FALSE(mask.cpu_usage_limit);

    // A separate record for the second host. Its limit of 20 comes from the venue, and the 300
    // read earlier is back to the default of 0.
    GLOBAL_PREFS w;
    ASSERT_EQ(0, parse_prefs(text, w, "work", &found));
    EXPECT_TRUE(found);
    EXPECT_DOUBLE_EQ(20, w.cpu_usage_limit);
    EXPECT_DOUBLE_EQ(0, w.max_bytes_sec_down);
}

// Four day elements cover the cases: a day number out of range, net hours alone, CPU hours with an
// unknown child, and no day number at all. The first and last are dropped without failing the
// parse, and the start_hour after them belongs to the whole week.
TEST(GlobalPrefsTest, DayPreferences) {
    GLOBAL_PREFS p;
    // The unknown child is reported on stderr, so the stream is captured around the parse and its
    // text checked afterwards.
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, parse_prefs("<day_prefs><day_of_week>7</day_of_week>"
                             "<start_hour>1</start_hour></day_prefs>\n"
                             "<day_prefs><day_of_week>2</day_of_week>"
                             "<net_start_hour>1.5</net_start_hour><net_end_hour>6</net_end_hour>"
                             "</day_prefs>\n"
                             "<day_prefs><day_of_week>0</day_of_week><start_hour>9</start_hour>"
                             "<end_hour>17</end_hour><colour>x<y/></colour></day_prefs>\n"
                             "<day_prefs><start_hour>3</start_hour></day_prefs>\n"
                             "<start_hour>8</start_hour>\n",
                             p));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              err.find(": Unrecognized XML tag '<colour>' in GLOBAL_PREFS::parse_day; skipping\n"))
        << err;
    const TIME_SPAN* cpu = p.cpu_schedule.week.days;
    const TIME_SPAN* net = p.net_schedule.week.days;
    EXPECT_TRUE(net[2].present);
    EXPECT_DOUBLE_EQ(1.5, net[2].start_hour);
    EXPECT_DOUBLE_EQ(6, net[2].end_hour);
    // Day 2 gave net hours alone, so its CPU span must stay absent; day 0 below is the reverse.
    EXPECT_FALSE(cpu[2].present);
    EXPECT_TRUE(cpu[0].present);
    EXPECT_DOUBLE_EQ(9, cpu[0].start_hour);
    EXPECT_DOUBLE_EQ(17, cpu[0].end_hour);
    EXPECT_FALSE(net[0].present);
    // Days 0 and 2 are checked above; the others show that neither the 7 nor the element without a
    // number ended up in some other slot.
    for (int d : {1, 3, 4, 5, 6}) EXPECT_FALSE(cpu[d].present || net[d].present) << d;
    // The whole-week hours are separate from the days.
    EXPECT_DOUBLE_EQ(8, p.cpu_schedule.start_hour);
}

TEST(GlobalPrefsTest, EndOfInputIsAParseError) {
    // Input that ends at the top level, inside a matching venue and inside a day. In the last case
    // the error from parse_day is dropped by the table's reader, and the outer loop then meets the
    // end of input itself.
    const char* cases[] = {
        "<cpu_usage_limit>50</cpu_usage_limit>",
        "<venue name=\"\"><cpu_usage_limit>50</cpu_usage_limit>",
        "<day_prefs><day_of_week>1</day_of_week>",
    };
    for (const char* c : cases) {
        // Set up by hand because parse_prefs would append the end tag whose absence is being
        // tested.
        MIOFILE mf;
        mf.init_buf_read(c);
        XML_PARSER xp(&mf);
        GLOBAL_PREFS p;
        GLOBAL_PREFS_MASK mask;
        bool found;
        EXPECT_EQ(ERR_XML_PARSE, p.parse(xp, "", found, mask)) << c;
    }
}

// Goes from text to record to text to record and compares the two written texts, so a member that
// changes on the way shows up without being named. The first input has values in need of care: a
// fraction, a fraction of 0, a day with both spans and a text with an escaped ampersand.
TEST(GlobalPrefsTest, WriteThenParseGivesTheSamePreferences) {
    GLOBAL_PREFS a;
    ASSERT_EQ(0, parse_prefs("<cpu_usage_limit>60</cpu_usage_limit>"
                             "<ram_max_used_busy_pct>35</ram_max_used_busy_pct>"
                             "<vm_max_used_pct>0</vm_max_used_pct>"
                             "<day_prefs><day_of_week>6</day_of_week><start_hour>2</start_hour>"
                             "<end_hour>4</end_hour><net_start_hour>5</net_start_hour>"
                             "<net_end_hour>7</net_end_hour></day_prefs>"
                             "<daily_xfer_limit_mb>12</daily_xfer_limit_mb><host_specific/>"
                             "<source_scheduler>http://a/b?c&amp;d</source_scheduler>",
                             a));
    char buf[16384];
    MIOFILE out;
    out.init_buf_write(buf, sizeof(buf));
    ASSERT_EQ(0, a.write(out));
    std::string text = buf;
    ASSERT_EQ(0u, text.find("<global_preferences>\n")) << text;
    GLOBAL_PREFS b;
    MIOFILE in;
    in.init_buf_read(buf);
    XML_PARSER xp(&in);
    // write emits the start tag, and parse expects it to have been read already, so it is consumed
    // here.
    ASSERT_FALSE(xp.get_tag());
    GLOBAL_PREFS_MASK mask;
    bool found;
    ASSERT_EQ(0, b.parse(xp, "", found, mask)) << text;
    char again[16384];
    MIOFILE out2;
    out2.init_buf_write(again, sizeof(again));
    b.write(out2);
    EXPECT_EQ(text, std::string(again));
    // The texts could also agree if both had lost the same value, so the important members are
    // checked against the original input: 35 percent comes back as 0.35.
    EXPECT_DOUBLE_EQ(0.35, b.ram_max_used_busy_fraction);
    EXPECT_DOUBLE_EQ(0, b.vm_max_used_fraction);
    EXPECT_TRUE(b.net_schedule.week.days[6].present);
    EXPECT_DOUBLE_EQ(7, b.net_schedule.week.days[6].end_hour);
    // The ampersand is unescaped on reading and escaped again by write; a text escaped twice would
    // not match here.
    EXPECT_STREQ("http://a/b?c&d", b.source_scheduler);
    EXPECT_TRUE(b.host_specific);
}

// What write gives for `prefs`.
std::string written(const GLOBAL_PREFS& prefs) {
    char buf[16384];
    MIOFILE out;
    out.init_buf_write(buf, sizeof(buf));
    // An ASSERT macro returns without a value and would not compile in a function that returns a
    // string, so this check is an EXPECT.
    EXPECT_EQ(0, prefs.write(out));
    return buf;
}

// The table drives the reader and the writer: every value that it holds comes
// back from what write wrote, with its mask flag, and no two entries share a tag.
TEST(GlobalPrefsTest, EveryPreferenceOfTheTableIsReadBackFromTheWrittenElement) {
    // Shows what each flag becomes when its element is missing. The flags in the loop are set to
    // the opposite, so one that is not written or not read back cannot match by luck.
    GLOBAL_PREFS reset;
    ASSERT_EQ(0, parse_prefs("", reset));
    GLOBAL_PREFS a;
    // Each numeric entry gets its own number, counting up from 10, so two members that were mixed
    // up would differ. The current table reaches 36, which stays below the limit of 100 percent,
    // above the lower bounds and, for mod_time, well in the past.
    double number = 10;
    std::set<std::string> tags;
    for (const PREF_FIELD& f : pref_fields()) {
        // insert reports false in second when the tag is already present. Such an entry would be
        // written but not read, as the earlier one takes the tag first.
        EXPECT_TRUE(tags.insert(f.tag).second) << "two entries read " << f.tag;
        switch (f.member.type) {
        case PREF_MEMBER::TEXT:
            snprintf(a.*f.member.text, sizeof(a.*f.member.text), "text of %s", f.tag);
            break;
        case PREF_MEMBER::FLAG:
            a.*f.member.flag = !(reset.*f.member.flag);
            break;
        case PREF_MEMBER::NUMBER:
        case PREF_MEMBER::WHOLE:
            // Takes the number as it appears in the element, so a fraction kind given 30 stores
            // 0.3 and is written as 30 again.
            f.set_written(a, number++);   // in range for every rule
            break;
        case PREF_MEMBER::NONE:
            break;
        }
    }
    // The day_prefs entry has no member for the loop to fill, so one day is set by hand, with a
    // CPU span and no net span.
    TIME_SPAN& wednesday = a.cpu_schedule.week.days[3];
    wednesday.present = true;
    wednesday.start_hour = 1;
    wednesday.end_hour = 2;

    std::string text = written(a);
    const std::string start = "<global_preferences>\n";
    ASSERT_EQ(0u, text.find(start)) << text;
    GLOBAL_PREFS_MASK mask;
    GLOBAL_PREFS b;
    // The written start tag is cut off because parse_prefs takes the content alone. The written
    // end tag stays, and parse returns there, before the second one that parse_prefs appends.
    ASSERT_EQ(0, parse_prefs(text.substr(start.size()), b, "", nullptr, &mask));

    for (const PREF_FIELD& f : pref_fields()) {
        switch (f.member.type) {
        case PREF_MEMBER::TEXT:
            EXPECT_STREQ(a.*f.member.text, b.*f.member.text) << f.tag;
            break;
        case PREF_MEMBER::FLAG:
            EXPECT_EQ(a.*f.member.flag, b.*f.member.flag) << f.tag;
            break;
        case PREF_MEMBER::NUMBER:
            // The comparison allows a few units in the last place, which absorbs the rounding of
            // multiplying a fraction by 100 and dividing it again.
            EXPECT_DOUBLE_EQ(f.member.number_in(a), f.member.number_in(b)) << f.tag;
            break;
        case PREF_MEMBER::WHOLE:
            EXPECT_EQ(a.*f.member.whole, b.*f.member.whole) << f.tag;
            break;
        case PREF_MEMBER::NONE:
            break;
        }
        // The sources, mod_time, day_prefs and host_specific have no mask flag, so their pointer
        // is null and must not be applied to the mask.
        if (f.mask) {
            EXPECT_TRUE(mask.*f.mask) << f.tag;
        }
    }
    EXPECT_TRUE(b.cpu_schedule.week.days[3].present);
    EXPECT_DOUBLE_EQ(2, b.cpu_schedule.week.days[3].end_hour);
}

}  // namespace
