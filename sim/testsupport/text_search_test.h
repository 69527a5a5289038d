// SPDX-License-Identifier: Apache-2.0
// Looking into the texts that tests read back (logs, command records, listings):
// counting a phrase and picking lines out. Shared by every test program.
#ifndef VELMARA_SIM_TESTSUPPORT_TEXT_SEARCH_TEST_H_
#define VELMARA_SIM_TESTSUPPORT_TEXT_SEARCH_TEST_H_

#include <string>
#include <vector>

// The non-overlapping occurrences of `needle` in `text`.
int count_of(const std::string& text, const std::string& needle);
// The lines of `text` (without their line feeds) that hold `part`; every line for
// an empty part.
std::vector<std::string> lines_with(const std::string& text, const std::string& part);
// The index (from 0) of the first line after line `from` that holds `part`, or -1.
int line_with(const std::string& text, const std::string& part, int from = -1);

#endif  // VELMARA_SIM_TESTSUPPORT_TEXT_SEARCH_TEST_H_
