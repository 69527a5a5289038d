// SPDX-License-Identifier: Apache-2.0
// The client stand-in's script: what the pretend client does to the task and when
// (control messages, network suspension, heartbeats, init-data changes). The text
// format is described in sim/client/README.md. Parsing only; CLIENT_SIM runs it.
#ifndef VELMARA_SIM_CLIENT_CLIENT_SCRIPT_H_
#define VELMARA_SIM_CLIENT_CLIENT_SCRIPT_H_

#include <string>
#include <vector>

// What makes a line fire.
enum SCRIPT_TRIGGER {
    TRIGGER_AT,               // `seconds` after this start of the wrapper
    TRIGGER_AFTER_PROGRESS,   // a status message reported fraction_done >= `threshold`
    TRIGGER_AFTER_CPU,        // a status message reported current_cpu_time >= `threshold`
    TRIGGER_AFTER_LOG,        // the wrapper log of this start contains `text`
    TRIGGER_AFTER_MESSAGE,    // a message taken from the wrapper in this start holds `text`
    TRIGGER_THEN,             // `seconds` after the line before it (same start) fired
};

// What a line does when it fires.
enum SCRIPT_ACTION {
    ACTION_CONTROL,     // send `text` on the control channel
    ACTION_NETWORK,     // `flag`: suspend_network in the heartbeat on or off
    ACTION_HEARTBEAT,   // `flag`: send heartbeats or stop sending them
    ACTION_SET,         // init-data field `name` = `value`, init_data.xml rewritten
    ACTION_NOTE,        // only a line in the report: `text`
    ACTION_SIGNAL,      // send signal `signal_number` to the wrapper's process group
};

struct SCRIPT_LINE {
    int line_number = 0;   // in the script text, for messages
    int run = 1;           // which start of the wrapper it belongs to (1 = first)
    SCRIPT_TRIGGER trigger = TRIGGER_AT;
    double seconds = 0;    // TRIGGER_AT, TRIGGER_THEN
    double threshold = 0;  // TRIGGER_AFTER_PROGRESS, TRIGGER_AFTER_CPU
    std::string pattern;   // TRIGGER_AFTER_LOG, TRIGGER_AFTER_MESSAGE
    double delay = 0;      // "+S" after a condition: fire S seconds after it is met

    SCRIPT_ACTION action = ACTION_NOTE;
    std::string text;      // ACTION_CONTROL, ACTION_NOTE
    bool flag = false;     // ACTION_NETWORK, ACTION_HEARTBEAT
    std::string name;      // ACTION_SET
    std::string value;     // ACTION_SET
    int signal_number = 0; // ACTION_SIGNAL

    std::string source;    // the line as written, for the report
};

struct CLIENT_SCRIPT {
    std::vector<SCRIPT_LINE> lines;

    // Parses a whole script. false with `error` ("line N: why") on the first bad line;
    // the lines before it are kept.
    bool parse(const std::string& text, std::string& error);
    // Reads and parses a script file.
    bool read(const std::string& path, std::string& error);
};

// Splits a line into words: blanks separate, double quotes group (a backslash in
// them takes the next character as it is), '#' outside quotes starts a comment.
// false for an unterminated quote.
bool split_script_words(const std::string& line, std::vector<std::string>& words);

#endif  // VELMARA_SIM_CLIENT_CLIENT_SCRIPT_H_
