// SPDX-License-Identifier: Apache-2.0
// The job parse's loop over tokens, the typed reading of each element through the
// element table, and the findings about what it could not take.
#include "job/job_reader.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "job/reserved_names.h"
#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/vboxlog.h"
#include "lib/xml_parser.h"

namespace {

// Turns the parser's tokens into a filled VBOX_JOB and a list of findings. read_job() loops over
// the tokens, looks each up in the element table and lets read_element_() read it by its type; a
// port_forward hands the tokens to read_rule() until its end tag, and read_port_forward_() then
// decides whether the rule is kept. A value that cannot be taken becomes a finding and does not
// fail the parse. Findings quote the source text, so both loops record tag_end_ and tag_line_
// before a value is read. Their log lines wait in pending_log_ until flush_log_() writes them.
const int MAX_PORT = 65535;
// What the task's end looks like when the document cannot be used.
const char UNUSABLE_DOCUMENT[] =
    "ends the task with status -112 (the shell sees exit status 144)";
// A value shown in a finding is cut to this many characters.
const size_t SHOWN_VALUE_MAX = 60;

// The guest's file names are later joined to "shared/" or the slot directory; a
// name that is empty, "." or "..", or holds a '/', would point somewhere else.
bool is_bare_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The null terminator is no space here, and the loops that skip spaces in text_ rely on that to
// stop at its end.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string number_text(double v) {
    char buf[64];
    // %g keeps six digits and would show 2097152 as 2.09715e+06, so whole numbers go through %.0f.
    // The bound of 1e15 keeps the text well within buf.
    if (std::isfinite(v) && std::fabs(v) < 1e15 && v == std::floor(v)) {
        snprintf(buf, sizeof(buf), "%.0f", v);
    } else {
        snprintf(buf, sizeof(buf), "%g", v);
    }
    return buf;
}

// "4 to 2097152 megabytes", "0 seconds or more", "1 to 65535" (a port is its number).
std::string range_text(double min, double max, const char* unit) {
    std::string u = *unit && strcmp(unit, "port") != 0 ? std::string(" ") + unit : "";
    if (std::isinf(max)) return number_text(min) + u + " or more";
    return number_text(min) + " to " + number_text(max) + u;
}

// "from 4 to 2097152 megabytes", "of 0 seconds or more".
std::string range_phrase(double min, double max, const char* unit) {
    if (std::isinf(max)) return "of " + range_text(min, max, unit);
    return "from " + range_text(min, max, unit);
}

std::string element_with(const char* name, const std::string& value) {
    return std::string("<") + name + ">" + value + "</" + name + ">";
}

// Unit words that people write after a number; each element has one fixed unit.
struct UNIT_WORD {
    const char* unit;
    const char* word;
    double factor;
};
// A word counts together with its unit: "m" is 60 for seconds and 1 for megabytes. factor converts
// into the element's unit, so "2g" gives 2 x 1024 = 2048. The words must be lower case, because
// value_with_unit() lowers the text before it compares.
const UNIT_WORD UNIT_WORDS[] = {
    {"seconds", "s", 1},         {"seconds", "sec", 1},        {"seconds", "secs", 1},
    {"seconds", "second", 1},    {"seconds", "seconds", 1},    {"seconds", "m", 60},
    {"seconds", "min", 60},      {"seconds", "mins", 60},      {"seconds", "minute", 60},
    {"seconds", "minutes", 60},  {"seconds", "h", 3600},       {"seconds", "hr", 3600},
    {"seconds", "hrs", 3600},    {"seconds", "hour", 3600},    {"seconds", "hours", 3600},
    {"seconds", "d", 86400},     {"seconds", "day", 86400},    {"seconds", "days", 86400},
    {"megabytes", "k", 1.0 / 1024}, {"megabytes", "kb", 1.0 / 1024}, {"megabytes", "kib", 1.0 / 1024},
    {"megabytes", "m", 1},       {"megabytes", "mb", 1},       {"megabytes", "mib", 1},
    {"megabytes", "g", 1024},    {"megabytes", "gb", 1024},    {"megabytes", "gib", 1024},
    {"megabytes", "t", 1048576}, {"megabytes", "tb", 1048576}, {"megabytes", "tib", 1048576},
};

// "512MB" is 512 megabytes, "1h" 3600 seconds: true with the value in the
// element's own unit when the text is a number followed by a unit word of it.
bool value_with_unit(const std::string& text, const char* unit, double& value) {
    const char* start = text.c_str();
    char* end;
    double number = strtod(start, &end);
    if (end == start) return false;
    // The whole rest of the text has to be the unit word: "5 min" leaves "min" and gives 300,
    // while "5 min or so" matches nothing. value is left alone when the result is false.
    std::string word = lower(trimmed(end));
    for (const UNIT_WORD& u : UNIT_WORDS) {
        if (strcmp(u.unit, unit) == 0 && word == u.word) {
            value = number * u.factor;
            return true;
        }
    }
    return false;
}

// A whole number whose digits begin with 0 (after a sign), which base 0 reads as
// octal: "010" is eight, "080" no number at all.
bool has_octal_zero(const std::string& text) {
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    // A lone "0" has no digit after it and "0x10" has an x there, so neither counts as octal.
    return text.size() > i + 1 && text[i] == '0' && isdigit(static_cast<unsigned char>(text[i + 1]));
}

std::string without_leading_zeros(const std::string& text) {
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    // The loop stops at the last character, so "000" becomes "0" and not an empty text; "-010"
    // becomes "-10".
    size_t j = i;
    while (j + 1 < text.size() && text[j] == '0') ++j;
    return text.substr(0, i) + text.substr(j);
}

const char* type_word(JOB_VALUE type) {
    switch (type) {
        case JOB_VALUE::TEXT: return "text";
        case JOB_VALUE::FILE_NAME: return "file name";
        case JOB_VALUE::FLAG: return "flag";
        case JOB_VALUE::WHOLE: return "whole number";
        case JOB_VALUE::DECIMAL: return "number";
        case JOB_VALUE::RULE: return "port_forward rule";
    }
    return "";
}

const char* example_value(const char* unit) {
    if (strcmp(unit, "seconds") == 0) return "3600";
    if (strcmp(unit, "megabytes") == 0) return "512";
    if (strcmp(unit, "ports") == 0) return "3";
    return "80";
}

}  // namespace

JOB_READER::JOB_READER(XML_PARSER& xp, const char* text, bool log,
                       std::vector<JOB_FINDING>* findings)
    : xp_(xp), text_(text), log_(log), findings_(findings), counted_(text) {}

// ---- The document -------------------------------------------------------------

int JOB_READER::read_job(VBOX_JOB& job) {
    if (!xp_.parse_start("vbox_job")) {
        bool empty = text_ && trimmed(text_).empty();
        JOB_FINDING f = finding_("", empty ? "the file is empty" : "not a vbox_job document: its first element is not <vbox_job>",
                                 UNUSABLE_DOCUMENT, "begin the file with <vbox_job> (after an optional <?xml ...?> line)");
        // The line where <vbox_job> should begin: the first that holds anything
        // (none for an empty file), not the end of what the parser read.
        f.line = 0;
        if (text_ && !empty) {
            const char* first = text_;
            while (is_space(*first)) ++first;
            f.line = line_at_(first);
        }
        emit_(f);
        flush_log_();
        return ERR_XML_PARSE;
    }
    for (;;) {
        // A finding is logged after the token's own line.
        flush_log_();
        if (xp_.get_tag()) break;
        // The parse calls below read on past the value; value_as_written_() and
        // end_tag_as_written_() go back to this place just after the tag.
        tag_end_ = text_ ? xp_.source->read_buf : nullptr;
        tag_line_ = token_line_();
        if (!xp_.token_is_tag) {
            if (log_) vboxlog_msg("VBOX_JOB::parse(): unexpected text %s", xp_.token_text);
            note_stray_text_();
            continue;
        }
        // Findings made on the way do not change the result: a job with refused values still
        // returns 0.
        if (xp_.token_is("/vbox_job")) {
            flush_log_();
            return 0;
        }
        // skipping_ holds the end tag of an element already reported, such as "/foo". It silences
        // findings and nothing else: a known element nested in foo is still looked up and read
        // below.
        if (!skipping_.empty() && xp_.token_is(skipping_.c_str())) skipping_.clear();
        const JOB_ELEMENT* e = find_job_element(xp_.token_text);
        // After a false result the finding has already been made, so the token is logged but not
        // reported as unknown.
        if (e && read_element_(*e, job)) continue;
        if (!e) note_unknown_("vbox_job");
        // The unknown element's content and end tag come round as further tokens.
        if (log_) vboxlog_msg("VBOX_JOB::parse(): unexpected text %s", xp_.token_text);
    }
    JOB_FINDING f = finding_("", "the end tag </vbox_job> is missing: the file ends early",
                             UNUSABLE_DOCUMENT, "end the file with </vbox_job>");
    if (text_) {
        // Points the finding at the last line that holds anything, so blank lines at the end do
        // not push it down.
        const char* last = text_ + strlen(text_);
        while (last > text_ && is_space(last[-1])) --last;
        f.line = line_at_(last > text_ ? last - 1 : last);
    }
    emit_(f);
    flush_log_();
    return ERR_XML_PARSE;
}

bool JOB_READER::read_element_(const JOB_ELEMENT& e, VBOX_JOB& job) {
    // Must run before the next line stores this occurrence, or an element would be found to repeat
    // itself.
    note_repeated_(e);
    element_lines_[e.name] = tag_line_;
    switch (e.type) {
        case JOB_VALUE::RULE:
            read_port_forward_(job);
            return true;
        case JOB_VALUE::FILE_NAME:
            return read_file_name_(e, job);
        default:
            return read_value_(e, job, default_value_text(e));
    }
}

// Serves both tables: RECORD is VBOX_JOB or VBOX_PORT_FORWARD, and the entry's member pointer
// picks the field. fallback is the text that findings show for the kept value. The result is false
// when the parser could not read the value. A readable number refused for its range still gives
// true, as check_number_() has reported it and note_bad_value_() must not add a second finding.
template <typename ELEMENT, typename RECORD>
bool JOB_READER::read_value_(const ELEMENT& e, RECORD& record, const std::string& fallback) {
    bool ok = false;
    switch (e.type) {
        case JOB_VALUE::TEXT:
            ok = xp_.parse_string(e.name, record.*e.text);
            break;
        case JOB_VALUE::FLAG:
            ok = xp_.parse_bool(e.name, record.*e.flag);
            break;
        case JOB_VALUE::WHOLE: {
            // A value outside the element's range is refused: the one before stays.
            const int before = record.*e.whole;
            ok = xp_.parse_int(e.name, record.*e.whole);
            // parse_int() has written into the record by now, so a refusal has to put the old
            // number back: with 70000 in pf_guest_port the member returns to before.
            if (ok && !check_number_(e, record.*e.whole, true, fallback)) record.*e.whole = before;
            break;
        }
        case JOB_VALUE::DECIMAL: {
            const double before = record.*e.decimal;
            ok = xp_.parse_double(e.name, record.*e.decimal);
            if (ok && !check_number_(e, record.*e.decimal, false, fallback)) record.*e.decimal = before;
            break;
        }
        default:
            break;
    }
    if (!ok) note_bad_value_(e, fallback);
    return ok;
}

// Reads into a local string, so a refused name leaves the job as it was. A refusal still returns
// true, because refuse_file_name_() has logged and reported it; false is for a value the parser
// could not read.
bool JOB_READER::read_file_name_(const JOB_ELEMENT& e, VBOX_JOB& job) {
    std::string name;
    if (!xp_.parse_string(e.name, name)) {
        note_bad_value_(e, default_value_text(e));
        return false;
    }
    if (!is_bare_file_name(name)) {
        refuse_file_name_(e, name, "not a plain file name in the shared directory",
                          name.empty() ? "an empty file name" : "not a plain file name in the shared folder",
                          "write a bare name such as done.txt: no '/', not '.' or '..'");
        return true;
    }
    if (const char* what = reserved_slot_name(name)) {
        std::string why = std::string("the name of ") + what + " in the slot";
        refuse_file_name_(e, name, why.c_str(), why,
                          "give the guest's file a name of its own, such as result_" + name);
        return true;
    }
    e.store_name(job, name);
    return true;
}

void JOB_READER::refuse_file_name_(const JOB_ELEMENT& e, const std::string& name, const char* logged,
                                   const std::string& problem, const std::string& fix) {
    if (log_) vboxlog_msg("VBOX_JOB::parse(): refusing %s '%s': %s", e.name, name.c_str(), logged);
    JOB_FINDING f = finding_(e.name, problem, "refuses it and leaves it out", fix);
    f.value = name;
    f.has_value = true;
    // The line above has logged this in its own wording, so emit_() must not queue a second one.
    emit_(f, true);
}

// A rule without a host or guest port would make VM creation fail, so it is left
// out (its parse has logged why). So is a range with a port outside 1 to 65535:
// its numbers would wrap or reach port 0, and a huge count would exhaust memory.
void JOB_READER::read_port_forward_(VBOX_JOB& job) {
    // read_rule() moves tag_line_ on to the rule's end tag, so the line of its start is kept for a
    // finding about the whole rule.
    int rule_line = tag_line_;
    VBOX_PORT_FORWARD rule;
    if (read_rule(rule)) return;
    // Each value out of its range has had its finding; the rule then goes whole.
    if (rule.nports == 0) {
        // read_rule() has turned away ports that are 0, so what is left to catch is a negative
        // number or one above 65535.
        if (rule.host_port > MAX_PORT || rule.guest_port > MAX_PORT || rule.host_port < 0 ||
            rule.guest_port < 0) {
            if (log_) {
                vboxlog_msg("VBOX_JOB::parse(): port_forward from host port %d to guest port %d: "
                            "not port numbers; left out",
                            rule.host_port, rule.guest_port);
            }
            return;
        }
        job.port_forwards.push_back(rule);
        return;
    }
    // The last port is the first plus the count minus 1: 65530 with 6 ports ends at 65535 and
    // fits, with 7 it does not. The sum is made in long long because a huge nports would overflow
    // an int.
    long long last_host = static_cast<long long>(rule.host_port) + rule.nports - 1;
    long long last_guest = static_cast<long long>(rule.guest_port) + rule.nports - 1;
    if (rule.nports > 0 && (rule.host_port < 1 || rule.guest_port < 1 || last_host > MAX_PORT ||
                            last_guest > MAX_PORT)) {
        if (log_) {
            vboxlog_msg("VBOX_JOB::parse(): port_forward of %d ports from host port %d to guest port %d "
                        "does not fit in the port numbers; left out",
                        rule.nports, rule.host_port, rule.guest_port);
        }
        JOB_FINDING f = finding_("port_forward",
                                 "its " + std::to_string(rule.nports) + " ports from host port " +
                                     std::to_string(rule.host_port) + " to guest port " +
                                     std::to_string(rule.guest_port) + " run past port 65535",
                                 "leaves the whole rule out", "fewer ports (nports), or lower first ports");
        f.line = rule_line;
        emit_(f, true);
        return;
    }
    // Each port is a VBoxManage run and a NAT rule: a huge count is left out too.
    const double most_ports = find_rule_element("nports")->max;
    if (rule.nports > most_ports) {
        if (log_) {
            vboxlog_msg("VBOX_JOB::parse(): port_forward of %d ports: more than %.0f; left out",
                        rule.nports, most_ports);
        }
        return;
    }
    // Spreads the rule into single ones: host port 8000, guest port 80 and nports 3 become 8000 to
    // 80, 8001 to 81 and 8002 to 82. Each copy has nports 0, the form of a one-port rule. A
    // negative nports also gets this far and adds nothing, because the loop does not run.
    VBOX_PORT_FORWARD one = rule;
    one.nports = 0;
    for (int i = 0; i < rule.nports; ++i) {
        job.port_forwards.push_back(one);
        ++one.host_port;
        ++one.guest_port;
    }
}

// ---- One port_forward rule ------------------------------------------------------

int JOB_READER::read_rule(VBOX_PORT_FORWARD& rule) {
    int rule_line = tag_line_;
    // Tells the notes which table and wording to use. It is cleared before each return, since
    // read_job() goes on with the same reader.
    in_rule_ = true;
    for (;;) {
        flush_log_();
        if (xp_.get_tag()) break;
        tag_end_ = text_ ? xp_.source->read_buf : nullptr;
        tag_line_ = token_line_();
        if (xp_.token_is("/port_forward")) {
            in_rule_ = false;
            flush_log_();
            // A port still at 0 counts as not given, whether its element was missing or held 0.
            // The host port is tested first, so a rule without either port gets one finding, for
            // the host.
            const char* missing = !rule.host_port ? "host" : !rule.guest_port ? "guest" : nullptr;
            if (!missing) return 0;
            if (log_) vboxlog_msg("VBOX_PORT_FORWARD::parse(): unspecified %s port", missing);
            JOB_FINDING f = finding_("port_forward", std::string("no ") + missing + "_port (or 0)",
                                     "leaves the rule out",
                                     std::string("give the rule a ") + missing + "_port from 1 to 65535");
            f.line = rule_line;
            emit_(f, true);
            return ERR_XML_PARSE;
        }
        if (!skipping_.empty() && xp_.token_is(skipping_.c_str())) skipping_.clear();
        // As the rule has always been read, a text token that spells a child's name
        // is taken for its start tag.
        const RULE_ELEMENT* e = find_rule_element(xp_.token_text);
        // The fallbacks are fixed words because default_value_text() reads from a VBOX_JOB and not
        // from a rule.
        if (e && read_value_(*e, rule, e->type == JOB_VALUE::FLAG ? "off" : "0")) continue;
        if (!e) {
            if (xp_.token_is_tag) {
                note_unknown_("port_forward");
            } else {
                note_stray_text_();
            }
        }
        if (log_) vboxlog_msg("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp_.token_text);
    }
    in_rule_ = false;
    return ERR_XML_PARSE;
}

// ---- Findings --------------------------------------------------------------------

void JOB_READER::note_unknown_(const char* where) {
    std::string name = xp_.token_text;
    if (name.empty() || name[0] == '/' || name[0] == '?' || name[0] == '!') return;
    if (!skipping_.empty()) return;   // inside an element reported already
    bool self_closing = name.back() == '/';
    if (self_closing) name.pop_back();
    // A self-closing tag has no end tag to wait for; skipping_ would stay set and silence the
    // findings that follow.
    if (!self_closing) skipping_ = "/" + name;

    // A number or a rule written as <name/>, which holds nothing.
    const JOB_ELEMENT* known = in_rule_ ? nullptr : find_job_element(name.c_str());
    const RULE_ELEMENT* known_child = in_rule_ ? find_rule_element(name.c_str()) : nullptr;
    if (self_closing && (known || known_child)) {
        std::string kind = known ? type_word(known->type) : type_word(known_child->type);
        JOB_FINDING f = finding_(name, "<" + name + "/> holds no " + kind,
                                 known && known->type == JOB_VALUE::RULE
                                     ? "ignores it"
                                     : "ignores it and keeps " +
                                           (known ? default_value_text(*known) : std::string("0")),
                                 known && known->type == JOB_VALUE::RULE
                                     ? "write the rule with its host_port and guest_port inside"
                                     : "write the value inside: " +
                                           element_with(name.c_str(), example_value(known ? known->unit
                                                                                      : known_child->unit)));
        emit_(f);
        return;
    }

    std::string problem = "unknown element";
    std::string fix = fix_for_unknown_(name, problem);
    JOB_FINDING f = finding_(name, in_rule_ ? problem + " inside " + where : problem,
                             "ignores it", fix);
    emit_(f);
}

// What to write instead of an unknown element; `problem` is sharpened when only the
// case is wrong.
std::string JOB_READER::fix_for_unknown_(const std::string& name, std::string& problem) const {
    // Tested before the tables are searched, so that a name such as ncpus gets this advice and not
    // the nearest element's name.
    if (lower(name).find("cpu") != std::string::npos) {
        return "leave it out: the number of CPUs is not part of the job; the client gives it "
               "(or velmara's --ncpus option)";
    }
    std::string closest = closest_element_name(name, in_rule_);
    if (closest.empty()) return "remove it (job-file.md lists every element)";
    // The caller found no such name in the table for this place, so an exact match comes from the
    // other table: host_port directly in vbox_job, or os_name inside port_forward.
    if (closest == name) {
        return in_rule_ ? name + " belongs directly in vbox_job, outside port_forward"
                        : name + " belongs inside a <port_forward> element";
    }
    bool belongs_in_rule = find_rule_element(closest.c_str()) != nullptr;
    // Both conditions matter: a name that differs in case but belongs to the other table becomes a
    // question below, because correcting its case would not make it readable here.
    if (lower(closest) == lower(name) && in_rule_ == belongs_in_rule) {
        problem = "unknown element (names are case-sensitive)";
        return "write " + closest;
    }
    return "did you mean " + closest + "?";
}

void JOB_READER::note_stray_text_() {
    if (!skipping_.empty()) return;
    std::string text = xp_.token_text;
    if (text.size() > SHOWN_VALUE_MAX) text = text.substr(0, SHOWN_VALUE_MAX) + "...";
    JOB_FINDING f = finding_("", in_rule_ ? "text inside port_forward, outside its elements"
                                          : "text outside any element",
                             "ignores it", "remove it, or put it inside the element it belongs to");
    f.value = text;
    f.has_value = true;
    emit_(f);
}

void JOB_READER::note_repeated_(const JOB_ELEMENT& e) {
    if (e.repeatable) return;
    // element_lines_ holds the latest line of each name, so a third occurrence points to the
    // second.
    auto earlier = element_lines_.find(e.name);
    if (earlier == element_lines_.end()) return;
    JOB_FINDING f = finding_(e.name,
                             "given again (also on line " + std::to_string(earlier->second) + ")",
                             "uses the last one", "keep one of them");
    // emit_() logs problems and not notes, so a repeated element shows up in the findings list
    // alone.
    f.level = JOB_FINDING::NOTE;
    emit_(f);
}

template <typename ELEMENT>
bool JOB_READER::check_number_(const ELEMENT& e, double value, bool whole,
                               const std::string& fallback) {
    std::string written = value_as_written_();
    // This warns and does not refuse: "010" is reported as read as 8, with the advice to write 10,
    // and the 8 still goes through the range check. Decimals are exempt because a leading 0 does
    // not change how they are read.
    if (whole && has_octal_zero(written)) {
        JOB_FINDING f = finding_(e.name, "a leading 0 makes it an octal number",
                                 "reads it as " + number_text(value),
                                 "write " + without_leading_zeros(written) + " without the leading 0");
        f.value = written;
        f.has_value = true;
        emit_(f);
    }
    // NaN fails both comparisons, so it counts as outside even a range without an upper limit.
    if (value >= e.min && value <= e.max) return true;
    // A rule's missing port is reported once, at the rule's end.
    if (value == 0 && e.min == 1) return true;
    JOB_FINDING f = finding_(e.name, "out of range: " + range_text(e.min, e.max, e.unit),
                             (e.takes_outside_range ? std::string("takes it as it is: ")
                                                    : "ignores it and keeps " + fallback + ": ") +
                                 e.out_of_range,
                             "write a value " + range_phrase(e.min, e.max, e.unit));
    // Without source text there is nothing to quote, so the parsed number is shown instead.
    f.value = written.empty() ? number_text(value) : written;
    f.has_value = true;
    emit_(f);
    // Tells read_value_() whether to keep the number. A rule's numbers are kept even outside their
    // range, so that read_port_forward_() can judge the rule as a whole.
    return e.takes_outside_range;
}

template <typename ELEMENT>
void JOB_READER::note_bad_value_(const ELEMENT& e, const std::string& fallback) {
    std::string written = value_as_written_();
    std::string token = xp_.token_text;
    bool self_closing = !token.empty() && token.back() == '/';
    std::string problem, fix;
    const std::string end_tag = end_tag_as_written_();
    const std::string own_end_tag = std::string("</") + e.name + ">";
    // Tested before the type, since the value itself may be fine. A start tag in this place means
    // a nested element, which is left to the cases below.
    if (!end_tag.empty() && end_tag != own_end_tag && end_tag.compare(0, 2, "</") == 0) {
        // <job_duration>600</job_duraton>: the value is fine, its end is not.
        problem = "the end tag " + end_tag + " does not match <" + e.name + ">";
        fix = "write " + own_end_tag;
    } else switch (e.type) {
        case JOB_VALUE::FLAG:
            problem = written.empty() ? "an empty element is not a flag" : "not a flag value";
            fix = std::string("write <") + e.name + "/> to turn it on, or leave it out for off "
                  "(a number also works: 1 on, 0 off)";
            break;
        case JOB_VALUE::WHOLE:
            if (has_octal_zero(written)) {
                problem = "not a number: a leading 0 makes it octal, and 8 and 9 are no octal digits";
                fix = "write " + without_leading_zeros(written) + " without the leading 0";
            } else {
                problem = std::string("not a whole number") + (*e.unit ? std::string(" (") + e.unit + ")" : "");
                fix = "write digits only: " + element_with(e.name, example_value(e.unit));
            }
            break;
        case JOB_VALUE::DECIMAL: {
            double meant;
            // "1h" in job_duration sets meant to 3600, and the advice shows the element with 3600
            // inside. meant has no value when the test fails, so the other branch must not use it.
            if (value_with_unit(written, e.unit, meant)) {
                problem = std::string("not a number: the unit is fixed (") + e.unit + ")";
                fix = std::string("write the number of ") + e.unit + " alone: " +
                      element_with(e.name, number_text(meant));
            } else {
                problem = std::string("not a number of ") + e.unit;
                fix = "write digits only: " + element_with(e.name, example_value(e.unit));
            }
            break;
        }
        default:
            problem = std::string("not readable as ") + type_word(e.type) + " (an element inside it?)";
            fix = "write the " + std::string(type_word(e.type)) + " alone";
            break;
    }
    std::string outcome = e.type == JOB_VALUE::FLAG ? "ignores it, so the flag stays " + fallback
                                                    : "ignores it and keeps " + fallback;
    JOB_FINDING f = finding_(e.name, problem, outcome, fix);
    f.value = written;
    f.has_value = true;
    emit_(f);
    // The value's end tag still comes, and with it nothing that is stray.
    if (!written.empty() && !self_closing) skipping_ = std::string("/") + e.name;
}

// Takes the line of the latest tag or text and the default level, PROBLEM. Callers whose finding
// is about a whole rule or the document overwrite the line.
JOB_FINDING JOB_READER::finding_(const std::string& element, const std::string& problem,
                                 const std::string& outcome, const std::string& fix) {
    JOB_FINDING f;
    f.line = tag_line_;
    f.element = element;
    f.problem = problem;
    f.outcome = outcome;
    f.fix = fix;
    return f;
}

void JOB_READER::emit_(JOB_FINDING f, bool logged_already) {
    // The line is queued, not written, because the caller logs its "unexpected text" line after
    // the finding is made and that line should come first. The summary has to be built before f is
    // moved into the list.
    if (log_ && !logged_already && f.level == JOB_FINDING::PROBLEM) {
        pending_log_.push_back(finding_summary(f));
    }
    if (findings_) findings_->push_back(std::move(f));
}

void JOB_READER::flush_log_() {
    for (const std::string& line : pending_log_) vboxlog_msg("VBOX_JOB::parse(): %s", line.c_str());
    pending_log_.clear();
}

// ---- Positions -------------------------------------------------------------------

int JOB_READER::line_at_(const char* p) {
    // Counts on from the place of the last call, so a parse that moves forward does not recount
    // the text each time. counted_line_ is the line of counted_, and both loops keep it so: a
    // newline belongs to the line it ends. Stepping over one forward adds 1, and stepping back
    // onto it takes the 1 away. p must point into text_ or to its end.
    if (!text_ || !p) return 0;
    while (counted_ < p) {
        if (*counted_ == '\n') ++counted_line_;
        ++counted_;
    }
    while (counted_ > p) {
        --counted_;
        if (*counted_ == '\n') --counted_line_;
    }
    return counted_line_;
}

// The line of the token just read: a tag's closing '>', or a text's last letter.
int JOB_READER::token_line_() {
    if (!text_) return 0;
    const char* p = xp_.source->read_buf;
    // read_buf stands just after the token, so one step back lands on its last character.
    if (p > text_) --p;
    // Text can run on into blank lines before the next tag, which would give a later line than
    // that of its last letter.
    if (!xp_.token_is_tag) {
        while (p > text_ && is_space(*p)) --p;
    }
    return line_at_(p);
}

// The tag that follows the last start tag's value, as written ("</job_duraton>"),
// or "" when there is none.
std::string JOB_READER::end_tag_as_written_() const {
    if (!text_ || !tag_end_) return "";
    std::string token = xp_.token_text;
    // A self-closing tag has no end tag; whatever follows belongs to something else.
    if (!token.empty() && token.back() == '/') return "";
    const char* p = tag_end_;
    while (is_space(*p)) ++p;
    // A CDATA section may hold '<' as plain text, so the search for a tag starts after the
    // section.
    if (strncmp(p, "<![CDATA[", 9) == 0) {
        p = strstr(p + 9, "]]>");
        if (!p) return "";
    }
    p = strchr(p, '<');
    if (!p) return "";
    const char* close = strchr(p, '>');
    // A tag longer than the limit for shown values is treated as none; otherwise a missing '>'
    // could pull a long piece of the document into the message.
    if (!close || close - p > static_cast<long>(SHOWN_VALUE_MAX)) return "";
    return std::string(p, close + 1);
}

// What stands between the last start tag and the next '<', as written.
std::string JOB_READER::value_as_written_() const {
    if (!text_ || !tag_end_) return "";
    std::string token = xp_.token_text;
    if (!token.empty() && token.back() == '/') return "";
    const char* p = tag_end_;
    while (is_space(*p)) ++p;
    // This is the raw source, so entities stay as written. The callers also judge leading zeros
    // and unit words by it, besides showing it in findings.
    std::string value;
    if (strncmp(p, "<![CDATA[", 9) == 0) {
        const char* end = strstr(p + 9, "]]>");
        // An unclosed section takes the rest of the document, which the cut below shortens for
        // display.
        value = end ? std::string(p + 9, end) : std::string(p + 9);
    } else {
        const char* end = strchr(p, '<');
        value = end ? std::string(p, end) : std::string(p);
    }
    value = trimmed(value);
    if (value.size() > SHOWN_VALUE_MAX) value = value.substr(0, SHOWN_VALUE_MAX) + "...";
    return value;
}
