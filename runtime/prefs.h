// SPDX-License-Identifier: Apache-2.0
// GLOBAL_PREFS: the user's computing preferences, the global_preferences element of
// init_data.xml, with the venue rule and the clamping of values read. The wrapper
// uses the CPU and network limits; the rest is read and kept.
#ifndef VELMARA_RUNTIME_PREFS_H_
#define VELMARA_RUNTIME_PREFS_H_

#include <vector>

#include "lib/miofile.h"
#include "lib/xml_parser.h"

// One flag per preference read by name: which ones a parse has seen.
struct GLOBAL_PREFS_MASK {
    bool battery_charge_min_pct;
    bool battery_max_temperature;
    bool confirm_before_connecting;
    bool cpu_scheduling_period_minutes;
    bool cpu_usage_limit;
    bool daily_xfer_limit_mb;
    bool daily_xfer_period_days;
    bool disk_interval;
    bool disk_max_used_gb;
    bool disk_max_used_pct;
    bool disk_min_free_gb;
    bool dont_verify_images;
    bool end_hour;
    bool hangup_if_dialed;
    bool idle_time_to_run;
    bool leave_apps_in_memory;
    bool max_bytes_sec_down;
    bool max_bytes_sec_up;
    bool max_cpus;
    bool max_ncpus_pct;
    bool net_end_hour;
    bool net_start_hour;
    bool network_wifi_only;
    bool ram_max_used_busy_fraction;
    bool ram_max_used_idle_fraction;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    bool run_on_batteries;
    bool start_hour;
    bool suspend_cpu_usage;
    bool suspend_if_no_recent_input;
    bool vm_max_used_fraction;
    bool work_buf_additional_days;
    bool work_buf_min_days;

    GLOBAL_PREFS_MASK() { clear(); }
    void clear();
};

// One day's hours (0 to 24) in a schedule.
struct TIME_SPAN {
    bool present;
    double start_hour;
    double end_hour;

    TIME_SPAN() : present(false), start_hour(0), end_hour(0) {}
};

// The per-day overrides of a schedule, index 0 to 6 for the day of the week.
struct WEEK_PREFS {
    TIME_SPAN days[7];

    void clear();
};

// A daily schedule (start_hour to end_hour) with optional per-day spans.
struct TIME_PREFS {
    double start_hour;
    double end_hour;
    WEEK_PREFS week;

    TIME_PREFS() { clear(); }
    void clear();
};

struct GLOBAL_PREFS {
    double mod_time;
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    TIME_PREFS cpu_schedule;
    double cpu_usage_limit;             // percent
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;
    double max_bytes_sec_up;
    int max_cpus;
    double max_ncpus_pct;
    TIME_PREFS net_schedule;
    bool network_wifi_only;
    double ram_max_used_busy_fraction;
    double ram_max_used_idle_fraction;
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_used_fraction;
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;

    // Defaults, with mod_time 0, empty sources and host_specific false.
    GLOBAL_PREFS();
    // The default of every preference (mod_time, the sources and host_specific
    // are left alone).
    void defaults();
    // Called right after the global_preferences start tag: resets, then reads the
    // preferences, of which only the venue named host_venue (if present) applies.
    // 0 at the end tag (or the matching venue's end), ERR_XML_PARSE at the end of input.
    int parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
              GLOBAL_PREFS_MASK& mask);
    // As parse, on top of the current values.
    int parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                       GLOBAL_PREFS_MASK& mask);
    // One day_prefs element, after its start tag: 0 or ERR_XML_PARSE.
    int parse_day(XML_PARSER& xp);
    // The whole global_preferences element, in the tags that parse reads.
    int write(MIOFILE& out) const;

  private:
    // What parse and a matching venue reset beyond the defaults.
    void reset_bools_();
    // Tries every preference of the table on the current tag; true when one took it.
    bool parse_pref_(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask);
};

// ---- The table of preferences ------------------------------------------------
// One entry per element that GLOBAL_PREFS reads, in the order that the reader
// tries them and the writer writes them. The reader, the writer and the client
// stand-in (which sets preferences by element name) all go through it, so a
// preference added here is read, written and settable at once.

// What becomes of a value read for a preference.
enum class PREF_KIND {
    AS_READ,
    NOT_FUTURE,        // a time later than now becomes now
    AT_LEAST,          // below the lower bound becomes the bound
    PERCENT,           // brought into the lower bound .. 100
    IGNORED_BELOW,     // below the lower bound (or not a number) is ignored, unmarked
    PERIOD_MINUTES,    // below the lower bound becomes 60
    FRACTION,          // a percentage, kept as a fraction (divided by 100)
    FRACTION_OF_ALL,   // as FRACTION, but a percentage of 0 counts as 100
    DAY_PREFS,         // a day_prefs element: one day of the two schedules
};

// Where a preference is kept: a member of GLOBAL_PREFS of the type that its
// element is read as, or an hour of one of its schedules; none for day_prefs.
struct PREF_MEMBER {
    enum TYPE { NONE, TEXT, FLAG, NUMBER, WHOLE };
    TYPE type = NONE;
    char (GLOBAL_PREFS::*text)[256] = nullptr;
    bool GLOBAL_PREFS::*flag = nullptr;
    double GLOBAL_PREFS::*number = nullptr;
    int GLOBAL_PREFS::*whole = nullptr;
    TIME_PREFS GLOBAL_PREFS::*schedule = nullptr;   // a NUMBER that is an hour in it
    double TIME_PREFS::*hour = nullptr;

    PREF_MEMBER() {}
    PREF_MEMBER(char (GLOBAL_PREFS::*m)[256]) : type(TEXT), text(m) {}
    PREF_MEMBER(bool GLOBAL_PREFS::*m) : type(FLAG), flag(m) {}
    PREF_MEMBER(double GLOBAL_PREFS::*m) : type(NUMBER), number(m) {}
    PREF_MEMBER(int GLOBAL_PREFS::*m) : type(WHOLE), whole(m) {}
    PREF_MEMBER(TIME_PREFS GLOBAL_PREFS::*s, double TIME_PREFS::*h)
        : type(NUMBER), schedule(s), hour(h) {}

    // The NUMBER member itself.
    double& number_in(GLOBAL_PREFS& prefs) const;
    double number_in(const GLOBAL_PREFS& prefs) const;
};

struct PREF_FIELD {
    const char* tag;
    PREF_MEMBER member;
    bool GLOBAL_PREFS_MASK::*mask;   // null: the mask has no flag for it
    PREF_KIND kind;
    double lower_bound;

    // Reads the current tag when it is this field's element and keeps its value
    // by the kind, marking the mask. True when this field took the tag.
    bool read(XML_PARSER& xp, GLOBAL_PREFS& prefs, GLOBAL_PREFS_MASK& mask) const;
    // Writes the element (day_prefs: one per day that has a span; a text only
    // when it is not empty).
    void write(MIOFILE& out, const GLOBAL_PREFS& prefs) const;
    // Stores a NUMBER or WHOLE value as the client keeps it, so that write gives
    // that value back; the kind's rule is the reader's to apply.
    void set_written(GLOBAL_PREFS& prefs, double value) const;
};

// The table, in order.
const std::vector<PREF_FIELD>& pref_fields();

#endif  // VELMARA_RUNTIME_PREFS_H_
