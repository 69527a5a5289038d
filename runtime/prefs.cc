// Reading and writing the global_preferences element, with its venues, day
// schedules and the rules that bring values read into range.
#include "runtime/prefs.h"

#include <cstring>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "runtime/xml_escape.h"

void GLOBAL_PREFS_MASK::clear() {
    battery_charge_min_pct = false;
    battery_max_temperature = false;
    confirm_before_connecting = false;
    cpu_scheduling_period_minutes = false;
    cpu_usage_limit = false;
    daily_xfer_limit_mb = false;
    daily_xfer_period_days = false;
    disk_interval = false;
    disk_max_used_gb = false;
    disk_max_used_pct = false;
    disk_min_free_gb = false;
    dont_verify_images = false;
    end_hour = false;
    hangup_if_dialed = false;
    idle_time_to_run = false;
    leave_apps_in_memory = false;
    max_bytes_sec_down = false;
    max_bytes_sec_up = false;
    max_cpus = false;
    max_ncpus_pct = false;
    net_end_hour = false;
    net_start_hour = false;
    network_wifi_only = false;
    ram_max_used_busy_fraction = false;
    ram_max_used_idle_fraction = false;
    run_if_user_active = false;
    run_gpu_if_user_active = false;
    run_on_batteries = false;
    start_hour = false;
    suspend_cpu_usage = false;
    suspend_if_no_recent_input = false;
    vm_max_used_fraction = false;
    work_buf_additional_days = false;
    work_buf_min_days = false;
}

void WEEK_PREFS::clear() {
    for (TIME_SPAN& d : days) d = TIME_SPAN();
}

void TIME_PREFS::clear() {
    start_hour = 0;
    end_hour = 0;
    week.clear();
}

GLOBAL_PREFS::GLOBAL_PREFS() {
    defaults();
    mod_time = 0;
    source_project[0] = 0;
    source_scheduler[0] = 0;
    host_specific = false;
}

void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_schedule.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_schedule.clear();
    network_wifi_only = false;
    ram_max_used_busy_fraction = 0.5;
    ram_max_used_idle_fraction = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_fraction = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

void GLOBAL_PREFS::reset_bools_() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                        GLOBAL_PREFS_MASK& mask) {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
    reset_bools_();
    return parse_override(xp, host_venue, found_venue, mask);
}

int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    char attrs[256];
    bool in_venue = false;
    bool in_correct_venue = false;
    found_venue = false;
    mask.clear();
    while (!xp.get_tag(attrs, sizeof(attrs))) {
        if (!xp.token_is_tag) continue;
        if (xp.token_is("global_preferences")) continue;
        if (xp.token_is("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.token_is("/venue")) {
                // The matching venue is all that counts; the rest is the caller's.
                if (in_correct_venue) return 0;
                in_venue = false;
                continue;
            }
            if (!in_correct_venue) continue;
        } else if (strstr(xp.token_text, "venue")) {
            char venue_name[256];
            parse_attr(attrs, "name", venue_name, sizeof(venue_name));
            in_venue = true;
            if (strcmp(venue_name, host_venue) == 0) {
                // The venue's preferences replace everything read so far.
                defaults();
                reset_bools_();
                mask.clear();
                found_venue = true;
                in_correct_venue = true;
            } else {
                in_correct_venue = false;
            }
            continue;
        }
        if (parse_pref_(xp, mask)) continue;
        xp.skip_unexpected(false, "GLOBAL_PREFS::parse_override");
    }
    return ERR_XML_PARSE;
}

namespace {

double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

bool GLOBAL_PREFS::parse_pref_(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask) {
    double d;
    int i;
    bool b;
    if (xp.parse_str("source_project", source_project, sizeof(source_project))) return true;
    if (xp.parse_str("source_scheduler", source_scheduler, sizeof(source_scheduler))) return true;
    if (xp.parse_double("mod_time", d)) {
        // A clock set wrong on the other host must not make these look newest forever.
        double now = dtime();
        mod_time = d > now ? now : d;
        return true;
    }
    if (xp.parse_double("battery_charge_min_pct", battery_charge_min_pct)) {
        mask.battery_charge_min_pct = true;
        return true;
    }
    if (xp.parse_double("battery_max_temperature", battery_max_temperature)) {
        mask.battery_max_temperature = true;
        return true;
    }
    if (xp.parse_bool("run_on_batteries", run_on_batteries)) {
        mask.run_on_batteries = true;
        return true;
    }
    if (xp.parse_bool("run_if_user_active", run_if_user_active)) {
        mask.run_if_user_active = true;
        return true;
    }
    if (xp.parse_bool("run_gpu_if_user_active", run_gpu_if_user_active)) {
        mask.run_gpu_if_user_active = true;
        return true;
    }
    if (xp.parse_double("idle_time_to_run", idle_time_to_run)) {
        mask.idle_time_to_run = true;
        return true;
    }
    if (xp.parse_double("suspend_if_no_recent_input", suspend_if_no_recent_input)) {
        mask.suspend_if_no_recent_input = true;
        return true;
    }
    if (xp.parse_double("suspend_cpu_usage", suspend_cpu_usage)) {
        mask.suspend_cpu_usage = true;
        return true;
    }
    if (xp.parse_double("start_hour", cpu_schedule.start_hour)) {
        mask.start_hour = true;
        return true;
    }
    if (xp.parse_double("end_hour", cpu_schedule.end_hour)) {
        mask.end_hour = true;
        return true;
    }
    if (xp.parse_double("net_start_hour", net_schedule.start_hour)) {
        mask.net_start_hour = true;
        return true;
    }
    if (xp.parse_double("net_end_hour", net_schedule.end_hour)) {
        mask.net_end_hour = true;
        return true;
    }
    if (xp.token_is("day_prefs")) {
        parse_day(xp);   // a bad day is dropped; the rest still counts
        return true;
    }
    if (xp.parse_bool("leave_apps_in_memory", leave_apps_in_memory)) {
        mask.leave_apps_in_memory = true;
        return true;
    }
    if (xp.parse_bool("confirm_before_connecting", confirm_before_connecting)) {
        mask.confirm_before_connecting = true;
        return true;
    }
    if (xp.parse_bool("hangup_if_dialed", hangup_if_dialed)) {
        mask.hangup_if_dialed = true;
        return true;
    }
    if (xp.parse_bool("dont_verify_images", dont_verify_images)) {
        mask.dont_verify_images = true;
        return true;
    }
    if (xp.parse_double("work_buf_min_days", d)) {
        work_buf_min_days = d < 0 ? 0 : d;
        mask.work_buf_min_days = true;
        return true;
    }
    if (xp.parse_double("work_buf_additional_days", d)) {
        work_buf_additional_days = d < 0 ? 0 : d;
        mask.work_buf_additional_days = true;
        return true;
    }
    if (xp.parse_double("max_ncpus_pct", d)) {
        max_ncpus_pct = clamp(d, 0, 100);
        mask.max_ncpus_pct = true;
        return true;
    }
    if (xp.parse_int("max_cpus", i)) {
        max_cpus = i < 0 ? 0 : i;
        mask.max_cpus = true;
        return true;
    }
    if (xp.parse_double("disk_interval", d)) {
        disk_interval = d < 0 ? 0 : d;
        mask.disk_interval = true;
        return true;
    }
    if (xp.parse_double("cpu_scheduling_period_minutes", d)) {
        cpu_scheduling_period_minutes = d < 0.0001 ? 60 : d;
        mask.cpu_scheduling_period_minutes = true;
        return true;
    }
    if (xp.parse_double("disk_max_used_gb", disk_max_used_gb)) {
        mask.disk_max_used_gb = true;
        return true;
    }
    if (xp.parse_double("disk_max_used_pct", disk_max_used_pct)) {
        mask.disk_max_used_pct = true;
        return true;
    }
    if (xp.parse_double("disk_min_free_gb", disk_min_free_gb)) {
        mask.disk_min_free_gb = true;
        return true;
    }
    if (xp.parse_double("vm_max_used_pct", d)) {
        vm_max_used_fraction = d / 100;
        mask.vm_max_used_fraction = true;
        return true;
    }
    if (xp.parse_double("ram_max_used_busy_pct", d)) {
        if (d == 0) d = 100;
        ram_max_used_busy_fraction = d / 100;
        mask.ram_max_used_busy_fraction = true;
        return true;
    }
    if (xp.parse_double("ram_max_used_idle_pct", d)) {
        if (d == 0) d = 100;
        ram_max_used_idle_fraction = d / 100;
        mask.ram_max_used_idle_fraction = true;
        return true;
    }
    if (xp.parse_double("max_bytes_sec_up", d)) {
        max_bytes_sec_up = d < 0 ? 0 : d;
        mask.max_bytes_sec_up = true;
        return true;
    }
    if (xp.parse_double("max_bytes_sec_down", d)) {
        max_bytes_sec_down = d < 0 ? 0 : d;
        mask.max_bytes_sec_down = true;
        return true;
    }
    if (xp.parse_double("cpu_usage_limit", d)) {
        cpu_usage_limit = clamp(d, 0, 100);
        mask.cpu_usage_limit = true;
        return true;
    }
    if (xp.parse_double("daily_xfer_limit_mb", d)) {
        if (d >= 0) {
            daily_xfer_limit_mb = d;
            mask.daily_xfer_limit_mb = true;
        }
        return true;
    }
    if (xp.parse_int("daily_xfer_period_days", i)) {
        if (i >= 0) {
            daily_xfer_period_days = i;
            mask.daily_xfer_period_days = true;
        }
        return true;
    }
    if (xp.parse_bool("network_wifi_only", b)) {
        network_wifi_only = b;
        mask.network_wifi_only = true;
        return true;
    }
    if (xp.parse_bool("host_specific", host_specific)) return true;
    return false;
}

int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    int day = -1;
    TIME_SPAN cpu, net;
    bool have_cpu = false, have_net = false;
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.token_is("/day_prefs")) {
            if (day < 0 || day > 6) return ERR_XML_PARSE;
            if (have_cpu) {
                cpu.present = true;
                cpu_schedule.week.days[day] = cpu;
            }
            if (have_net) {
                net.present = true;
                net_schedule.week.days[day] = net;
            }
            return 0;
        }
        if (xp.parse_int("day_of_week", day)) continue;
        if (xp.parse_double("start_hour", cpu.start_hour)) {
            have_cpu = true;
            continue;
        }
        if (xp.parse_double("end_hour", cpu.end_hour)) {
            have_cpu = true;
            continue;
        }
        if (xp.parse_double("net_start_hour", net.start_hour)) {
            have_net = true;
            continue;
        }
        if (xp.parse_double("net_end_hour", net.end_hour)) {
            have_net = true;
            continue;
        }
        xp.skip_unexpected(true, "GLOBAL_PREFS::parse_day");
    }
    return ERR_XML_PARSE;
}

namespace {

void write_flag(MIOFILE& out, const char* tag, bool value) {
    out.printf("   <%s>%d</%s>\n", tag, value ? 1 : 0, tag);
}

void write_number(MIOFILE& out, const char* tag, double value) {
    out.printf("   <%s>%f</%s>\n", tag, value, tag);
}

void write_day(MIOFILE& out, int day, const TIME_SPAN& cpu, const TIME_SPAN& net) {
    if (!cpu.present && !net.present) return;
    out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
    if (cpu.present) {
        out.printf("      <start_hour>%f</start_hour>\n      <end_hour>%f</end_hour>\n",
                   cpu.start_hour, cpu.end_hour);
    }
    if (net.present) {
        out.printf("      <net_start_hour>%f</net_start_hour>\n"
                   "      <net_end_hour>%f</net_end_hour>\n",
                   net.start_hour, net.end_hour);
    }
    out.printf("   </day_prefs>\n");
}

}  // namespace

int GLOBAL_PREFS::write(MIOFILE& out) const {
    char buf[2048];
    out.printf("<global_preferences>\n");
    xml_escape(source_project, buf, sizeof(buf));
    if (buf[0]) out.printf("   <source_project>%s</source_project>\n", buf);
    xml_escape(source_scheduler, buf, sizeof(buf));
    if (buf[0]) out.printf("   <source_scheduler>%s</source_scheduler>\n", buf);
    write_number(out, "mod_time", mod_time);
    write_number(out, "battery_charge_min_pct", battery_charge_min_pct);
    write_number(out, "battery_max_temperature", battery_max_temperature);
    write_flag(out, "run_on_batteries", run_on_batteries);
    write_flag(out, "run_if_user_active", run_if_user_active);
    write_flag(out, "run_gpu_if_user_active", run_gpu_if_user_active);
    write_number(out, "idle_time_to_run", idle_time_to_run);
    write_number(out, "suspend_if_no_recent_input", suspend_if_no_recent_input);
    write_number(out, "suspend_cpu_usage", suspend_cpu_usage);
    write_number(out, "start_hour", cpu_schedule.start_hour);
    write_number(out, "end_hour", cpu_schedule.end_hour);
    write_number(out, "net_start_hour", net_schedule.start_hour);
    write_number(out, "net_end_hour", net_schedule.end_hour);
    for (int day = 0; day < 7; ++day) {
        write_day(out, day, cpu_schedule.week.days[day], net_schedule.week.days[day]);
    }
    write_flag(out, "leave_apps_in_memory", leave_apps_in_memory);
    write_flag(out, "confirm_before_connecting", confirm_before_connecting);
    write_flag(out, "hangup_if_dialed", hangup_if_dialed);
    write_flag(out, "dont_verify_images", dont_verify_images);
    write_number(out, "work_buf_min_days", work_buf_min_days);
    write_number(out, "work_buf_additional_days", work_buf_additional_days);
    write_number(out, "max_ncpus_pct", max_ncpus_pct);
    out.printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
    write_number(out, "disk_interval", disk_interval);
    write_number(out, "cpu_scheduling_period_minutes", cpu_scheduling_period_minutes);
    write_number(out, "disk_max_used_gb", disk_max_used_gb);
    write_number(out, "disk_max_used_pct", disk_max_used_pct);
    write_number(out, "disk_min_free_gb", disk_min_free_gb);
    write_number(out, "vm_max_used_pct", vm_max_used_fraction * 100);
    write_number(out, "ram_max_used_busy_pct", ram_max_used_busy_fraction * 100);
    write_number(out, "ram_max_used_idle_pct", ram_max_used_idle_fraction * 100);
    write_number(out, "max_bytes_sec_up", max_bytes_sec_up);
    write_number(out, "max_bytes_sec_down", max_bytes_sec_down);
    write_number(out, "cpu_usage_limit", cpu_usage_limit);
    write_number(out, "daily_xfer_limit_mb", daily_xfer_limit_mb);
    out.printf("   <daily_xfer_period_days>%d</daily_xfer_period_days>\n",
               daily_xfer_period_days);
    write_flag(out, "network_wifi_only", network_wifi_only);
    write_flag(out, "host_specific", host_specific);
    out.printf("</global_preferences>\n");
    return 0;
}
