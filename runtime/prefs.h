// GLOBAL_PREFS: the user's computing preferences, the global_preferences element of
// init_data.xml, with the venue rule and the clamping of values read. The wrapper
// uses the CPU and network limits; the rest is read and kept.
#ifndef VELMARA_RUNTIME_PREFS_H_
#define VELMARA_RUNTIME_PREFS_H_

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
    // Tries every preference reader on the current tag; true when one took it.
    bool parse_pref_(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask);
};

#endif  // VELMARA_RUNTIME_PREFS_H_
