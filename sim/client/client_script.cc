// SPDX-License-Identifier: Apache-2.0
// Parsing of the client stand-in's script.
#include "sim/client/client_script.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Turns script text into a list of trigger and action pairs, one per line. The text is cut into
// lines, each line into words, and the words are consumed from left to right: the trigger parser
// moves a shared index past what it used, and the action parser takes everything that remains. The
// helpers report failure as false plus a reason, to which the parse loop adds the line number. A
// line joins the list only after both halves have succeeded.
struct CONTROL_WORD {
    const char* word;
    const char* message;
};

const CONTROL_WORD CONTROL_WORDS[] = {
    {"suspend", "<suspend/>"},
    {"resume", "<resume/>"},
    {"quit", "<quit/>"},
    {"abort", "<abort/>"},
    {"reread_app_info", "<reread_app_info/>"},
    {"network_available", "<network_available/>"},
};

struct SIGNAL_WORD {
    const char* word;
    int number;
};

const SIGNAL_WORD SIGNAL_WORDS[] = {
    {"TERM", SIGTERM}, {"KILL", SIGKILL}, {"INT", SIGINT},
    {"HUP", SIGHUP},   {"STOP", SIGSTOP}, {"CONT", SIGCONT},
};

// Accepts a word only if strtod consumes all of it, so "5" passes and "5s" fails. The value is
// written even on failure, so callers must test the result first.
bool to_number(const std::string& word, double& value) {
    if (word.empty()) return false;
    char* end = nullptr;
    value = strtod(word.c_str(), &end);
    return end && *end == '\0';
}

std::string line_error(int line_number, const std::string& why) {
    return "line " + std::to_string(line_number) + ": " + why;
}

// Reads the trigger from words[i...]; advances i past it (and past a "+S" delay).
bool parse_trigger(const std::vector<std::string>& words, size_t& i, SCRIPT_LINE& line,
                   std::string& why) {
    // Needs at least one word; the parse loop skips empty lines before it gets here.
    const std::string& kind = words[i++];
    if (i >= words.size()) {
        why = "'" + kind + "' needs a value and an action";
        return false;
    }
    const std::string& arg = words[i++];
    if (kind == "at" || kind == "then") {
        line.trigger = kind == "at" ? TRIGGER_AT : TRIGGER_THEN;
        if (!to_number(arg, line.seconds) || line.seconds < 0) {
            why = "'" + arg + "' is not a number of seconds";
            return false;
        }
        // Returns before the delay step, so "at 5 +1 suspend" fails later with "+1" as an unknown
        // action.
        return true;
    }
    if (kind == "after-progress" || kind == "after-cpu") {
        line.trigger = kind == "after-progress" ? TRIGGER_AFTER_PROGRESS : TRIGGER_AFTER_CPU;
        if (!to_number(arg, line.threshold)) {
            why = "'" + arg + "' is not a number";
            return false;
        }
    } else if (kind == "after-log" || kind == "after-message") {
        line.trigger = kind == "after-log" ? TRIGGER_AFTER_LOG : TRIGGER_AFTER_MESSAGE;
        line.pattern = arg;
        if (arg.empty()) {
            why = "'" + kind + "' needs a text";
            return false;
        }
    } else {
        why = "unknown trigger '" + kind + "'";
        return false;
    }
    // A lone "+" is too short to be a delay and is left to be read as the action. For "+1.5" the
    // sign is stripped and 1.5 is stored; "+-1" gives -1 and is refused.
    if (i < words.size() && words[i].size() > 1 && words[i][0] == '+') {
        if (!to_number(words[i].substr(1), line.delay) || line.delay < 0) {
            why = "'" + words[i] + "' is not a delay";
            return false;
        }
        ++i;
    }
    return true;
}

bool parse_action(const std::vector<std::string>& words, size_t i, SCRIPT_LINE& line,
                  std::string& why) {
    if (i >= words.size()) {
        why = "no action";
        return false;
    }
    const std::string& action = words[i++];
    // Counted after the action word has been consumed, so for "at 4 set name 50" this is 2.
    size_t args = words.size() - i;
    // Demands an exact count, so surplus words are an error too. It must succeed before any
    // words[i] below is read, since i may already equal words.size().
    auto want = [&](size_t n) {
        if (args == n) return true;
        why = "'" + action + "' takes " + std::to_string(n) + " argument" + (n == 1 ? "" : "s");
        return false;
    };
    for (const CONTROL_WORD& c : CONTROL_WORDS) {
        if (action == c.word) {
            line.action = ACTION_CONTROL;
            line.text = c.message;
            // The line is filled in before the count is checked; that does no harm, because the
            // parse loop drops the whole line on false.
            return want(0);
        }
    }
    if (action == "control" || action == "note") {
        line.action = action == "control" ? ACTION_CONTROL : ACTION_NOTE;
        if (!want(1)) return false;
        line.text = words[i];
        return true;
    }
    if (action == "suspend_network" || action == "resume_network") {
        line.action = ACTION_NETWORK;
        // The flag means suspended: true for suspend_network, false for resume_network.
        line.flag = action == "suspend_network";
        return want(0);
    }
    if (action == "heartbeat") {
        line.action = ACTION_HEARTBEAT;
        if (!want(1)) return false;
        if (words[i] != "on" && words[i] != "off") {
            why = "heartbeat takes 'on' or 'off'";
            return false;
        }
        line.flag = words[i] == "on";
        return true;
    }
    if (action == "set") {
        line.action = ACTION_SET;
        if (!want(2)) return false;
        line.name = words[i];
        line.value = words[i + 1];
        return true;
    }
    if (action == "signal") {
        line.action = ACTION_SIGNAL;
        if (!want(1)) return false;
        for (const SIGNAL_WORD& s : SIGNAL_WORDS) {
            if (words[i] == s.word) line.signal_number = s.number;
        }
        // Zero is the field's default and none of the table's signals has that number, so it still
        // being zero means that no word matched.
        if (!line.signal_number) {
            why = "unknown signal '" + words[i] + "'";
            return false;
        }
        return true;
    }
    why = "unknown action '" + action + "'";
    return false;
}

}  // namespace

bool split_script_words(const std::string& line, std::vector<std::string>& words) {
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        // Carriage return counts as a blank, so scripts with CRLF line ends parse the same way.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        // Reached only where a word would begin, so "a #b" ends after "a" while "a#b" stays one
        // word.
        if (c == '#') break;
        std::string word;
        if (c == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char q = line[i++];
                if (q == '"') {
                    closed = true;
                    break;
                }
                // The escaped character is taken here, past the closing-quote test, which is how
                // \" gets into a word. A backslash at the very end of the line has nothing to
                // take, and the quote then counts as unterminated.
                if (q == '\\' && i < line.size()) q = line[i++];
                word += q;
            }
            if (!closed) return false;
        } else {
            // Only blanks end an unquoted word; a quote in the middle of one is an ordinary
            // character.
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
                word += line[i++];
            }
        }
        // Also pushes the empty word from "", which lets the trigger parser tell an empty pattern
        // from a missing one.
        words.push_back(word);
    }
    return true;
}

bool CLIENT_SCRIPT::parse(const std::string& text, std::string& error) {
    std::istringstream in(text);
    std::string raw;
    int line_number = 0;
    int run = 1;
    std::vector<std::string> words;
    while (std::getline(in, raw)) {
        // Counts blank, comment and "run" lines too, so messages match the line numbers an editor
        // shows.
        ++line_number;
        if (!split_script_words(raw, words)) {
            error = line_error(line_number, "unterminated quote");
            return false;
        }
        if (words.empty()) continue;
        if (words[0] == "run") {
            double n = 0;
            // The cast comparison refuses fractions: 1.5 truncates to 1, which differs.
            if (words.size() != 2 || !to_number(words[1], n) || n < 1 || n != static_cast<int>(n)) {
                error = line_error(line_number, "'run' takes a start number from 1");
                return false;
            }
            // Holds for the lines that follow, until the next "run"; lines before the first one
            // belong to start 1.
            run = static_cast<int>(n);
            continue;
        }
        SCRIPT_LINE line;
        line.line_number = line_number;
        line.run = run;
        line.source = raw;
        size_t i = 0;
        std::string why;
        // The order matters: the trigger parser leaves i at the action word, and a failed trigger
        // skips the action so that its reason is kept.
        if (!parse_trigger(words, i, line, why) || !parse_action(words, i, line, why)) {
            error = line_error(line_number, why);
            return false;
        }
        lines.push_back(line);
    }
    return true;
}

bool CLIENT_SCRIPT::read(const std::string& path, std::string& error) {
    std::ifstream f(path);
    if (!f) {
        error = "cannot open script " + path;
        return false;
    }
    std::ostringstream ss;
    // An empty file yields an empty string here, which parses successfully to no lines.
    ss << f.rdbuf();
    return parse(ss.str(), error);
}
