// SPDX-License-Identifier: Apache-2.0
// Readers of the real VirtualBox transcripts under real-7.0.14/ (README.md there):
// the "$ command / output / [rc=N]" blocks and "## VBox.log ..." sections of the
// step files, and the "Command: / Exit Code: / Output:" records of velmara's own
// traces; and the masking that both sides of a comparison go through.
#ifndef VELMARA_TESTS_SIM_REAL_TRANSCRIPTS_H_
#define VELMARA_TESTS_SIM_REAL_TRANSCRIPTS_H_

#include <map>
#include <string>
#include <vector>

namespace realvbox {

// One "$ command" of a step file: its output lines, exit status and the lines
// written after it up to the next command (notes, or the state a kill left).
struct BLOCK {
    std::string command;
    std::vector<std::string> lines;
    int rc = -1;
    std::vector<std::string> after;
};

struct TRANSCRIPT {
    std::vector<BLOCK> blocks;
    // "## TITLE" -> the VBox.log lines under it.
    std::map<std::string, std::vector<std::string>> sections;
};

TRANSCRIPT parse_transcript(const std::string& text);

// One record of velmara's vbox_trace.txt: the command as velmara wrote it, the
// code velmara derived (vbm_result: 0, the printed code, or its refusal code)
// and the output it captured.
struct TRACE_RECORD {
    std::string command;
    std::vector<std::string> words;   // the command split as a shell would (no "VBoxManage")
    int derived = 0;
    std::vector<std::string> lines;
};

std::vector<TRACE_RECORD> parse_trace(const std::string& text);

// The code velmara derives from an output and exit status (its vbm_result):
// the code of the last Details line, else the first "(0x" in the output; 0 for a
// success without one; -158 for a refusal without one.
int derived_code(const std::string& output, int exit_status);

// A line with what differs from host to host and run to run masked: UUIDs, times,
// log stamps, MAC addresses, process ids, saved-state file names.
std::string mask(const std::string& line);
std::vector<std::string> split_lines(const std::string& text);

// "" when `want` (the transcript's merged lines) is an interleaving of `out` and
// `err` with each kept in its order (a merged capture orders the two streams by
// their buffering, not by the program); else a description of the difference.
std::string compare_merged(const std::vector<std::string>& want, const std::vector<std::string>& out,
                           const std::vector<std::string>& err);

std::string read_text(const std::string& path);

}  // namespace realvbox

#endif  // VELMARA_TESTS_SIM_REAL_TRANSCRIPTS_H_
