// SPDX-License-Identifier: Apache-2.0
// Reading and writing the global_preferences element, with its venues, day
// schedules and the rules that bring values read into range.
#include "runtime/prefs.h"

#include <cstring>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "runtime/xml_escape.h"

// Turns a preferences element into a GLOBAL_PREFS and back, driven by one table, pref_fields, that
// both directions walk. parse resets everything and hands over to parse_override, which offers
// each tag to the rows through parse_pref_; the row that claims it reads the value, applies its
// rule and marks the mask. Day schedules take their own way through parse_day and write_day. A
// venue that matches the host's starts the preferences afresh and ends the reading at its end tag.
// The mask tells the caller which preferences were really set by the input, so it is cleared at
// the start of each read.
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

// defaults leaves mod_time, the two source strings and host_specific alone, so they need their own
// start values here.
GLOBAL_PREFS::GLOBAL_PREFS() {
    defaults();
    mod_time = 0;
    source_project[0] = 0;
    source_scheduler[0] = 0;
    host_specific = false;
}

// Touches preferences only, not the source strings, mod_time or host_specific. That lets
// parse_override call it at a matching venue without losing where the preferences came from. The
// members named fraction hold 0 to 1, so 0.5 here is 50 in the XML, while those named pct hold the
// percentage itself.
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

// Gives the values these flags have when a full read does not mention them, which differ from
// defaults: run_if_user_active and confirm_before_connecting go from true to false, and
// network_wifi_only from false to true. It therefore has to run after defaults, never before.
// run_gpu_if_user_active is not among them and keeps its default.
void GLOBAL_PREFS::reset_bools_() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

// A full read: whatever the input leaves out ends at its start value. parse_override alone keeps
// the earlier value instead, which is what lets a second input be laid over a first.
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

// Returns 0 at the end tag, or already at the end of the matching venue. On ERR_XML_PARSE the
// values read so far remain in place and marked. found_venue is set even if the input breaks off
// inside that venue.
int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    char attrs[256];
    bool in_venue = false;
    bool in_correct_venue = false;
    found_venue = false;
    mask.clear();
    while (!xp.get_tag(attrs, sizeof(attrs))) {
        if (!xp.token_is_tag) continue;
        // Both forms of input work: with the start tag still to come, or with it consumed by the
        // caller.
        if (xp.token_is("global_preferences")) continue;
        if (xp.token_is("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.token_is("/venue")) {
                // The matching venue is all that counts; the rest is the caller's.
                if (in_correct_venue) return 0;
                in_venue = false;
                continue;
            }
            // Inside a venue for another host each tag is dropped until "/venue", so its
            // preferences reach neither the members nor the mask.
            if (!in_correct_venue) continue;
        } else if (strstr(xp.token_text, "venue")) {
            char venue_name[256];
            parse_attr(attrs, "name", venue_name, sizeof(venue_name));
            in_venue = true;
            if (strcmp(venue_name, host_venue) == 0) {
                // The venue's preferences replace everything read so far.
                defaults();
                // Same order as in parse, since defaults would undo these flags. The mask is
                // cleared with them, as values set before the venue no longer count; mod_time and
                // the source strings read before it stay.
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

// The first row that claims the tag ends the search, so each tag belongs in one row only. False
// means that no row knows it, and the caller then skips it.
bool GLOBAL_PREFS::parse_pref_(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask) {
    for (const PREF_FIELD& f : pref_fields()) {
        if (f.read(xp, *this, mask)) return true;
    }
    return false;
}

// Collects the hours in locals and stores them only at the end tag, because day_of_week may come
// after the hours. A day that is missing, out of range or cut off by the end of input thus changes
// nothing in the schedules.
int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    int day = -1;
    TIME_SPAN cpu, net;
    bool have_cpu = false, have_net = false;
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.token_is("/day_prefs")) {
            // The start value -1 fails this test as well, so a missing day_of_week is refused just
            // like a 7. Without it the index below could leave the seven-day array.
            if (day < 0 || day > 6) return ERR_XML_PARSE;
            // The processor and network hours are stored apart: a day with only net hours leaves
            // the processor schedule of that day untouched. One hour of a pair is enough to mark
            // it present, and the other then has its TIME_SPAN start value. A repeated day
            // replaces the earlier span as a whole.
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
    // A day without hours of its own gets no element, so reading the output back does not mark it
    // present.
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

// Elements appear in the order of the table rows. Venues are not written: what comes out is the
// result of having chosen one.
int GLOBAL_PREFS::write(MIOFILE& out) const {
    out.printf("<global_preferences>\n");
    for (const PREF_FIELD& f : pref_fields()) f.write(out, *this);
    out.printf("</global_preferences>\n");
    return 0;
}

// A row names either a plain member or an hour inside one of the two schedules. Since start_hour
// and net_start_hour share TIME_PREFS::start_hour, only the schedule pointer tells them apart;
// when it is null, number is used.
double& PREF_MEMBER::number_in(GLOBAL_PREFS& prefs) const {
    return schedule ? (prefs.*schedule).*hour : prefs.*number;
}

// The read-only twin returns a copy. Both have to choose the member in the same way, or a value
// would be written from another place than it was read into.
double PREF_MEMBER::number_in(const GLOBAL_PREFS& prefs) const {
    return schedule ? (prefs.*schedule).*hour : prefs.*number;
}

namespace {

double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// What `value` read for a preference of this kind becomes; false when it is
// ignored.
bool apply_rule(PREF_KIND kind, double lower_bound, double& value) {
    switch (kind) {
    case PREF_KIND::AS_READ:
        return true;
    case PREF_KIND::NOT_FUTURE: {
        // A clock set wrong on the other host must not make these look newest forever.
        double now = dtime();
        if (value > now) value = now;
        return true;
    }
    case PREF_KIND::AT_LEAST:
        // The value is raised, not refused: -5 with a bound of 0 is stored as 0 and counts as set.
        if (value < lower_bound) value = lower_bound;
        return true;
    case PREF_KIND::PERCENT:
        // Held between the bound and 100, so with a bound of 0 an input of 250 becomes 100 and -3
        // becomes 0.
        value = clamp(value, lower_bound, 100);
        return true;
    case PREF_KIND::IGNORED_BELOW:
        // Unlike AT_LEAST, a value that is too low is dropped: -5 leaves the earlier preference
        // and its mask flag as they were.
        return value >= lower_bound;
    case PREF_KIND::PERIOD_MINUTES:
        // A period below the bound goes to 60, the same as the default, and not to the bound
        // itself: with 0.0001 as the bound, 0 gives 60.
        if (value < lower_bound) value = 60;
        return true;
    case PREF_KIND::FRACTION_OF_ALL:
        // Zero stands for no limit here, so 0 becomes 100 and then 1.0, while 50 becomes 0.5.
        // Plain FRACTION has no such case and keeps 0 as 0.
        if (value == 0) value = 100;
        value /= 100;
        return true;
    case PREF_KIND::FRACTION:
        value /= 100;
        return true;
    case PREF_KIND::DAY_PREFS:
        // PREF_FIELD::read deals with day_prefs before it asks for a rule, so this kind has no
        // number to treat.
        break;
    }
    return false;
}

// Must name each kind that apply_rule divides by 100. If one were left out, 50 would be read as
// 0.5 and also written as 0.5, and the next read would make it 0.005.
bool is_fraction(PREF_KIND kind) {
    return kind == PREF_KIND::FRACTION || kind == PREF_KIND::FRACTION_OF_ALL;
}

}  // namespace

// True means that the current element belongs to this row, not that a value was stored. False lets
// parse_pref_ try the next row.
bool PREF_FIELD::read(XML_PARSER& xp, GLOBAL_PREFS& prefs, GLOBAL_PREFS_MASK& mask) const {
    if (kind == PREF_KIND::DAY_PREFS) {
        if (!xp.token_is(tag)) return false;
        // parse_day consumes the element up to its end tag, so the start_hour and end_hour inside
        // it do not reach the rows of the same names, which set the hours for the whole schedule.
        prefs.parse_day(xp);   // a bad day is dropped; the rest still counts
        return true;
    }
    double value = 0;
    switch (member.type) {
    case PREF_MEMBER::TEXT:
        // Text goes straight into the member; neither a rule nor the mask applies to it, whatever
        // the row says.
        return xp.parse_str(tag, prefs.*member.text, sizeof(prefs.*member.text));
    case PREF_MEMBER::FLAG: {
        // Read into a local first, so the preference is written only once the tag is known to
        // match.
        bool flag;
        if (!xp.parse_bool(tag, flag)) return false;
        prefs.*member.flag = flag;
        // The parameter hides the member of the same name: this->mask is the row's pointer to a
        // mask flag, and mask is the object it is applied to. Rows such as host_specific have a
        // null pointer and mark nothing.
        if (this->mask) mask.*(this->mask) = true;
        return true;
    }
    case PREF_MEMBER::NUMBER:
        if (!xp.parse_double(tag, value)) return false;
        break;
    case PREF_MEMBER::WHOLE: {
        int whole;
        if (!xp.parse_int(tag, whole)) return false;
        // Whole numbers pass through a double so that apply_rule serves both types; a 32-bit int
        // fits in one exactly.
        value = whole;
        break;
    }
    case PREF_MEMBER::NONE:
        return false;
    }
    // The element is this field's whether or not its rule keeps the value.
    if (!apply_rule(kind, lower_bound, value)) return true;
    if (member.type == PREF_MEMBER::WHOLE) {
        prefs.*member.whole = static_cast<int>(value);
    } else {
        member.number_in(prefs) = value;
    }
    // Reached only after the value was stored, so a set flag means the input really supplied this
    // preference.
    if (this->mask) mask.*(this->mask) = true;
    return true;
}

void PREF_FIELD::write(MIOFILE& out, const GLOBAL_PREFS& prefs) const {
    if (kind == PREF_KIND::DAY_PREFS) {
        // Both schedules of a day go into one day_prefs element, matching parse_day, which reads
        // them from one.
        for (int day = 0; day < 7; ++day) {
            write_day(out, day, prefs.cpu_schedule.week.days[day],
                      prefs.net_schedule.week.days[day]);
        }
        return;
    }
    switch (member.type) {
    case PREF_MEMBER::TEXT: {
        char buf[2048];
        xml_escape(prefs.*member.text, buf, sizeof(buf));
        // An empty string gives no element at all.
        if (buf[0]) out.printf("   <%s>%s</%s>\n", tag, buf, tag);
        break;
    }
    case PREF_MEMBER::FLAG:
        write_flag(out, tag, prefs.*member.flag);
        break;
    case PREF_MEMBER::NUMBER: {
        double value = member.number_in(prefs);
        // Undoes the division made on reading: 0.75 goes out as 75.000000 under a tag ending in
        // _pct.
        if (is_fraction(kind)) value *= 100;   // written as the percentage read
        write_number(out, tag, value);
        break;
    }
    case PREF_MEMBER::WHOLE:
        out.printf("   <%s>%d</%s>\n", tag, prefs.*member.whole, tag);
        break;
    case PREF_MEMBER::NONE:
        break;
    }
}

// Takes the value in the scale of the XML, so 50 for ram_max_used_busy_pct is stored as 0.5. No
// rule is applied and no mask flag set: a 0 for that field stays 0 here, where read would make it
// 1.0. Text, flags and day schedules are left unchanged, and whole numbers lose their decimals.
void PREF_FIELD::set_written(GLOBAL_PREFS& prefs, double value) const {
    if (is_fraction(kind)) value /= 100;
    if (member.type == PREF_MEMBER::WHOLE) {
        prefs.*member.whole = static_cast<int>(value);
    } else if (member.type == PREF_MEMBER::NUMBER) {
        member.number_in(prefs) = value;
    }
}

// The table is built on the first call and shared by all later ones, so the reference stays valid
// while the program runs normally. A preference added here is read and written without further
// code, but it still needs its start value in defaults and, if it has a mask flag, a line in
// GLOBAL_PREFS_MASK::clear.
const std::vector<PREF_FIELD>& pref_fields() {
    using G = GLOBAL_PREFS;
    using M = GLOBAL_PREFS_MASK;
    using K = PREF_KIND;
    // Each row gives the tag, the member, its mask flag or null, the rule and the rule's lower
    // bound. The bound has no effect under AS_READ, NOT_FUTURE and the fraction kinds. Tag and
    // member names can differ, as with vm_max_used_pct, which fills vm_max_used_fraction.
    static const std::vector<PREF_FIELD> fields = {
        {"source_project", &G::source_project, nullptr, K::AS_READ, 0},
        {"source_scheduler", &G::source_scheduler, nullptr, K::AS_READ, 0},
        {"mod_time", &G::mod_time, nullptr, K::NOT_FUTURE, 0},
        {"battery_charge_min_pct", &G::battery_charge_min_pct, &M::battery_charge_min_pct,
         K::AS_READ, 0},
        {"battery_max_temperature", &G::battery_max_temperature, &M::battery_max_temperature,
         K::AS_READ, 0},
        {"run_on_batteries", &G::run_on_batteries, &M::run_on_batteries, K::AS_READ, 0},
        {"run_if_user_active", &G::run_if_user_active, &M::run_if_user_active, K::AS_READ, 0},
        {"run_gpu_if_user_active", &G::run_gpu_if_user_active, &M::run_gpu_if_user_active,
         K::AS_READ, 0},
        {"idle_time_to_run", &G::idle_time_to_run, &M::idle_time_to_run, K::AS_READ, 0},
        {"suspend_if_no_recent_input", &G::suspend_if_no_recent_input,
         &M::suspend_if_no_recent_input, K::AS_READ, 0},
        {"suspend_cpu_usage", &G::suspend_cpu_usage, &M::suspend_cpu_usage, K::AS_READ, 0},
        {"start_hour", {&G::cpu_schedule, &TIME_PREFS::start_hour}, &M::start_hour, K::AS_READ,
         0},
        {"end_hour", {&G::cpu_schedule, &TIME_PREFS::end_hour}, &M::end_hour, K::AS_READ, 0},
        {"net_start_hour", {&G::net_schedule, &TIME_PREFS::start_hour}, &M::net_start_hour,
         K::AS_READ, 0},
        {"net_end_hour", {&G::net_schedule, &TIME_PREFS::end_hour}, &M::net_end_hour,
         K::AS_READ, 0},
        {"day_prefs", {}, nullptr, K::DAY_PREFS, 0},
        {"leave_apps_in_memory", &G::leave_apps_in_memory, &M::leave_apps_in_memory, K::AS_READ,
         0},
        {"confirm_before_connecting", &G::confirm_before_connecting,
         &M::confirm_before_connecting, K::AS_READ, 0},
        {"hangup_if_dialed", &G::hangup_if_dialed, &M::hangup_if_dialed, K::AS_READ, 0},
        {"dont_verify_images", &G::dont_verify_images, &M::dont_verify_images, K::AS_READ, 0},
        {"work_buf_min_days", &G::work_buf_min_days, &M::work_buf_min_days, K::AT_LEAST, 0},
        {"work_buf_additional_days", &G::work_buf_additional_days, &M::work_buf_additional_days,
         K::AT_LEAST, 0},
        {"max_ncpus_pct", &G::max_ncpus_pct, &M::max_ncpus_pct, K::PERCENT, 0},
        {"max_cpus", &G::max_cpus, &M::max_cpus, K::AT_LEAST, 0},
        {"disk_interval", &G::disk_interval, &M::disk_interval, K::AT_LEAST, 0},
        {"cpu_scheduling_period_minutes", &G::cpu_scheduling_period_minutes,
         &M::cpu_scheduling_period_minutes, K::PERIOD_MINUTES, 0.0001},
        {"disk_max_used_gb", &G::disk_max_used_gb, &M::disk_max_used_gb, K::AS_READ, 0},
        {"disk_max_used_pct", &G::disk_max_used_pct, &M::disk_max_used_pct, K::AS_READ, 0},
        {"disk_min_free_gb", &G::disk_min_free_gb, &M::disk_min_free_gb, K::AS_READ, 0},
        {"vm_max_used_pct", &G::vm_max_used_fraction, &M::vm_max_used_fraction, K::FRACTION, 0},
        {"ram_max_used_busy_pct", &G::ram_max_used_busy_fraction, &M::ram_max_used_busy_fraction,
         K::FRACTION_OF_ALL, 0},
        {"ram_max_used_idle_pct", &G::ram_max_used_idle_fraction, &M::ram_max_used_idle_fraction,
         K::FRACTION_OF_ALL, 0},
        {"max_bytes_sec_up", &G::max_bytes_sec_up, &M::max_bytes_sec_up, K::AT_LEAST, 0},
        {"max_bytes_sec_down", &G::max_bytes_sec_down, &M::max_bytes_sec_down, K::AT_LEAST, 0},
        {"cpu_usage_limit", &G::cpu_usage_limit, &M::cpu_usage_limit, K::PERCENT, 0},
        {"daily_xfer_limit_mb", &G::daily_xfer_limit_mb, &M::daily_xfer_limit_mb,
         K::IGNORED_BELOW, 0},
        {"daily_xfer_period_days", &G::daily_xfer_period_days, &M::daily_xfer_period_days,
         K::IGNORED_BELOW, 0},
        {"network_wifi_only", &G::network_wifi_only, &M::network_wifi_only, K::AS_READ, 0},
        {"host_specific", &G::host_specific, nullptr, K::AS_READ, 0},
    };
    return fields;
}
