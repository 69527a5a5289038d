// SPDX-License-Identifier: Apache-2.0
// Counting phrases and picking lines of a text; see text_search_test.h.
#include "sim/testsupport/text_search_test.h"

#include <sstream>

// Stateless scans over a text held in memory. The two line-based ones split with std::getline, so
// a final line feed adds no empty last line.
int count_of(const std::string& text, const std::string& needle) {
    // find() matches an empty needle without moving on, so the loop below would never end.
    if (needle.empty()) return 0;
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(part) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

int line_with(const std::string& text, const std::string& part, int from) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (n > from && line.find(part) != std::string::npos) return n;
        ++n;
    }
    return -1;
}
