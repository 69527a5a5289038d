// SPDX-License-Identifier: Apache-2.0
// docs/job-file.md agrees with the job file's element table: every element the
// parse knows has a row in "Settings at a glance" with its type and default and a
// section of its own, every child of port_forward a row in that element's table,
// and the guide names no element that the parse does not know.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "job/job_elements.h"

namespace {

std::string read_guide() {
    std::ifstream f(std::string(VELMARA_SOURCE_DIR) + "/docs/job-file.md", std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> cells_of(const std::string& row) {
    std::vector<std::string> cells;
    std::istringstream in(row);
    std::string cell;
    std::getline(in, cell, '|');   // before the first bar
    while (std::getline(in, cell, '|')) {
        size_t b = cell.find_first_not_of(' ');
        size_t e = cell.find_last_not_of(' ');
        cells.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
    }
    if (!cells.empty() && cells.back().empty()) cells.pop_back();
    return cells;
}

std::string without_backticks(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '`') out += c;
    return out;
}

// Element name -> the cells of its row, for the rows whose first cell is
// "[`name`](#name)" (the glance table) or "`name`" (the port_forward table).
std::map<std::string, std::vector<std::string>> rows_naming(const std::string& guide, bool linked) {
    std::map<std::string, std::vector<std::string>> rows;
    std::istringstream in(guide);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 2, "| ") != 0) continue;
        std::vector<std::string> cells = cells_of(line);
        if (cells.empty()) continue;
        const std::string& first = cells[0];
        std::string name;
        if (linked && first.compare(0, 2, "[`") == 0) {
            name = first.substr(2, first.find('`', 2) - 2);
        } else if (!linked && first.size() > 2 && first.front() == '`' && first.back() == '`') {
            name = first.substr(1, first.size() - 2);
        }
        if (!name.empty()) rows[name] = cells;
    }
    return rows;
}

// The guide's word for a type: "string", "flag", "int", "double, MB", "element, *repeatable*".
bool type_agrees(JOB_VALUE type, bool repeatable, const std::string& cell) {
    const char* word = "";
    switch (type) {
        case JOB_VALUE::TEXT:
        case JOB_VALUE::FILE_NAME: word = "string"; break;
        case JOB_VALUE::FLAG: word = "flag"; break;
        case JOB_VALUE::WHOLE: word = "int"; break;
        case JOB_VALUE::DECIMAL: word = "double"; break;
        case JOB_VALUE::RULE: word = "element"; break;
    }
    if (cell.compare(0, strlen(word), word) != 0) return false;
    return repeatable == (cell.find("*repeatable*") != std::string::npos);
}

// A port_forward child's default as the guide writes it: its flags and numbers.
std::string rule_default_text(const RULE_ELEMENT& e) {
    static const VBOX_PORT_FORWARD defaults;
    if (e.type == JOB_VALUE::FLAG) return defaults.*e.flag ? "on" : "off";
    if (e.type == JOB_VALUE::WHOLE) return std::to_string(defaults.*e.whole);
    return "?";
}

TEST(JobFileGuideTest, GlanceTableHasEveryElementWithItsTypeAndDefault) {
    const std::string guide = read_guide();
    auto rows = rows_naming(guide, true);
    for (const JOB_ELEMENT& e : job_elements()) {
        SCOPED_TRACE(e.name);
        auto row = rows.find(e.name);
        ASSERT_TRUE(row != rows.end()) << "docs/job-file.md's \"Settings at a glance\" has no row for " << e.name;
        ASSERT_GE(row->second.size(), 3u);
        EXPECT_TRUE(type_agrees(e.type, e.repeatable, row->second[1])) << row->second[1];
        EXPECT_EQ(default_value_text(e), without_backticks(row->second[2]));
        EXPECT_NE(std::string::npos, guide.find("\n### " + std::string(e.name) + "\n"))
            << "no section \"### " << e.name << "\"";
        rows.erase(row);
    }
    for (const auto& unknown : rows) ADD_FAILURE() << "the guide names an element the parse does not know: " << unknown.first;
}

TEST(JobFileGuideTest, PortForwardTableHasEveryChild) {
    auto rows = rows_naming(read_guide(), false);
    for (const RULE_ELEMENT& e : rule_elements()) {
        SCOPED_TRACE(e.name);
        auto row = rows.find(e.name);
        ASSERT_TRUE(row != rows.end()) << "the port_forward table has no row for " << e.name;
        ASSERT_GE(row->second.size(), 3u);
        EXPECT_TRUE(type_agrees(e.type, e.repeatable, row->second[1])) << row->second[1];
        EXPECT_EQ(rule_default_text(e), without_backticks(row->second[2]));
    }
}

}  // namespace
