// SPDX-License-Identifier: Apache-2.0
// Searching and rendering the client stand-in's report.
#include "sim/client/client_report.h"

#include <cstdio>

// Answers queries over the recorded events and turns them into text. Both lookups scan the events
// in order with the same match: the kind must be equal, while the part need only occur somewhere
// in the text. To step through successive matches, pass the returned index plus one as the next
// start.
const CLIENT_EVENT* CLIENT_REPORT::find(const std::string& kind, const std::string& part,
                                        size_t from, size_t* index) const {
    for (size_t i = from; i < events.size(); ++i) {
        const CLIENT_EVENT& e = events[i];
        if (e.kind != kind) continue;
        if (!part.empty() && e.text.find(part) == std::string::npos) continue;
        if (index) *index = i;
        return &e;
    }
    return nullptr;
}

int CLIENT_REPORT::count(const std::string& kind, const std::string& part) const {
    int n = 0;
    for (const CLIENT_EVENT& e : events) {
        if (e.kind == kind && (part.empty() || e.text.find(part) != std::string::npos)) ++n;
    }
    return n;
}

std::string CLIENT_REPORT::render() const {
    std::string out;
    out += "client stand-in report\n";
    out += "  slot:    " + slot_dir + "\n";
    out += "  wrapper: " + wrapper_command + "\n";
    char head[64];
    for (const CLIENT_EVENT& e : events) {
        // Only time, run and kind pass through the fixed buffer, where snprintf cuts an overlong
        // kind; the text is appended whole.
        snprintf(head, sizeof(head), "%9.3f [%d] %-19s ", e.t, e.run, e.kind.c_str());
        out += head;
        out += e.text;
        out += '\n';
    }
    return out;
}

std::string one_line(const std::string& text) {
    std::string out;
    // Unsigned, so bytes of 128 and above do not compare as below 32 and pass through unchanged.
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c < 32 || c == 127) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
