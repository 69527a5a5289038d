// SPDX-License-Identifier: Apache-2.0
// Readers and masks for the real VirtualBox 7.0.14 transcripts.
#include "tests/sim/real_transcripts.h"

#include <stdlib.h>

#include <fstream>
#include <regex>

namespace realvbox {

namespace {

// Turns captured VBoxManage text into records a test can compare. parse_transcript reads step
// files and parse_trace reads trace files; both cut the text with split_lines, and parse_trace
// also splits each command with shell_words. derived_code works out a result code from output and
// exit status alone. mask replaces values that change between runs with fixed tags, and
// compare_merged checks a merged capture against separate stdout and stderr lines. Neither of
// those two calls the other, so a caller masks both sides itself before comparing.
bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// The blank after the six decimals is required: "00:00:01.123456 text" passes, the bare stamp does
// not. The first line that fails this test ends a section in parse_transcript.
bool is_log_line(const std::string& line) {
    static const std::regex stamp("^\\d\\d:\\d\\d:\\d\\d\\.\\d{6} .*");
    return std::regex_match(line, stamp);
}

// The words of a command line as velmara quotes it: blanks between words, a
// double-quoted word may be empty and escapes " \ $ ` with a backslash.
std::vector<std::string> shell_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // Tells an empty quoted word from no word at all: the quote branch sets it before reading a
    // character, so --setuuid "" keeps its empty argument, while two blanks in a row add nothing.
    bool in_word = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '"') {
            in_word = true;
            // Quoted text joins the word already begun, so a"b c"d is the one word ab cd. The loop
            // stops on the closing quote and the outer ++i steps past it; without a closing quote
            // the word runs to the end of the text.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                word += text[i];
            }
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

}  // namespace

// A file that cannot be opened reads as an empty string, the same as an empty file. Binary mode
// keeps the bytes as they are.
std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // A final newline adds no empty line, but blank lines inside the text are kept: "a\n\nb\n"
    // gives "a", "", "b".
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

TRANSCRIPT parse_transcript(const std::string& text) {
    TRANSCRIPT t;
    std::vector<std::string> lines = split_lines(text);
    static const std::regex rc("^\\[rc=(-?\\d+)\\]$");
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (starts_with(line, "## ")) {
            // A title that appears twice appends to the same list, and a title with no log lines
            // under it still gets an entry.
            std::vector<std::string>& section = t.sections[line.substr(3)];
            while (i + 1 < lines.size() && is_log_line(lines[i + 1])) section.push_back(lines[++i]);
            continue;
        }
        if (!starts_with(line, "$ ")) {
            // Text before the first command has no block to belong to and is dropped, as are blank
            // lines.
            if (!t.blocks.empty() && !line.empty()) t.blocks.back().after.push_back(line);
            continue;
        }
        BLOCK b;
        b.command = line.substr(2);
        std::smatch m;
        // Takes every line up to [rc=N] as output, even one that starts with "$ " or "## ". If the
        // text ends first, rc keeps its default of -1.
        for (++i; i < lines.size(); ++i) {
            if (std::regex_match(lines[i], m, rc)) {
                b.rc = atoi(m[1].str().c_str());
                break;
            }
            b.lines.push_back(lines[i]);
        }
        t.blocks.push_back(b);
    }
    return t;
}

std::vector<TRACE_RECORD> parse_trace(const std::string& text) {
    std::vector<TRACE_RECORD> out;
    static const std::regex head("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\\d+\\): $");
    std::vector<std::string> lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        // A record needs three lines after its head: command, exit code and the output label,
        // which is skipped. The first two labels are cut off by length and not compared.
        if (!std::regex_match(lines[i], head) || i + 3 >= lines.size()) continue;
        TRACE_RECORD r;
        r.command = lines[i + 1].substr(std::string("Command: ").size());
        r.derived = atoi(lines[i + 2].substr(std::string("Exit Code: ").size()).c_str());
        r.words = shell_words(r.command);
        if (!r.words.empty() && r.words[0] == "VBoxManage") r.words.erase(r.words.begin());
        size_t j = i + 4;
        for (; j < lines.size() && !std::regex_match(lines[j], head); ++j) r.lines.push_back(lines[j]);
        while (!r.lines.empty() && r.lines.back().empty()) r.lines.pop_back();
        out.push_back(r);
        // Leaves i on the last line of this record, so that the loop's ++i lands on the next head.
        i = j - 1;
    }
    return out;
}

int derived_code(const std::string& output, int exit_status) {
    auto code_at = [&](size_t from, size_t until, int& code) {
        size_t pos = output.find("(0x", from);
        if (pos == std::string::npos || pos >= until) return false;
        // The + 1 skips the parenthesis and base 16 accepts the 0x. Going through unsigned keeps
        // the 32-bit pattern, so (0x80BB0007) becomes -2135228409.
        code = static_cast<int>(static_cast<unsigned>(strtoull(output.c_str() + pos + 1, nullptr, 16)));
        return true;
    };
    int code = 0;
    bool has = false;
    size_t details = output.rfind("Details: code ");
    if (details != std::string::npos) {
        size_t end = output.find('\n', details);
        has = code_at(details, end == std::string::npos ? output.size() : end, code);
    }
    // Also reached when there is a Details line but it holds no "(0x".
    if (!has) has = code_at(0, output.size(), code);
    if (exit_status == 0) return has ? code : 0;
    // A failure that prints a zero code counts as one without a code.
    return has && code != 0 ? code : -158;
}

std::string mask(const std::string& text) {
    static const std::regex uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    // Accepts both 2024-01-02T03:04:05.678Z and the dashed form 2024-01-02T03-04-05-678Z.
    static const std::regex iso_time("\\d{4}-\\d\\d-\\d\\dT\\d\\d[:-]\\d\\d[:-]\\d\\d[.-]\\d+Z?");
    static const std::regex stamp("\\b\\d\\d:\\d\\d:\\d\\d\\.\\d{6}\\b");
    static const std::regex mac("(macaddress\\d=\")[0-9A-F]{12}\"");
    static const std::regex pid("(Process ID: )\\d+");
    static const std::regex ssm("(SSM: Successfully saved the VM state to ').*'");
    static const std::regex year("(Copyright \\(C\\) 2005-)\\d{4}");
    static const std::regex folder("^(Default machine folder: +).*");
    std::string line = std::regex_replace(text, uuid, "<UUID>");
    line = std::regex_replace(line, iso_time, "<TIME>");
    line = std::regex_replace(line, stamp, "<STAMP>");
    line = std::regex_replace(line, mac, "$1<MAC>\"");
    line = std::regex_replace(line, pid, "$1<PID>");
    line = std::regex_replace(line, ssm, "$1<FILE>'");
    line = std::regex_replace(line, year, "$1<YEAR>");
    return std::regex_replace(line, folder, "$1<FOLDER>");
}

std::string compare_merged(const std::vector<std::string>& want, const std::vector<std::string>& out,
                           const std::vector<std::string>& err) {
    size_t a = out.size(), b = err.size();
    bool fits = want.size() == a + b;
    // can[i][j]: want's first i + j lines are out's first i and err's first j.
    std::vector<std::vector<char>> can(a + 1, std::vector<char>(b + 1, 0));
    if (fits) {
        can[0][0] = 1;
        for (size_t i = 0; i <= a; ++i) {
            for (size_t j = 0; j <= b; ++j) {
                if (i + j == 0) continue;
                const std::string& w = want[i + j - 1];
                // Both origins of a line must be tried. With want x z x y, out x y and err x z,
                // taking the first x from out gets stuck at z; the table also follows the x from
                // err and reaches can[2][2].
                can[i][j] = (i > 0 && can[i - 1][j] && out[i - 1] == w) || (j > 0 && can[i][j - 1] && err[j - 1] == w);
            }
        }
    }
    if (fits && can[a][b]) return "";
    // The first line where neither stream goes on as the real output does.
    size_t i = 0, j = 0, k = 0;
    // Prefers out when both streams match, so for ambiguous input the reported count can be lower
    // than the longest possible match. It only words the message; the verdict came from the table.
    for (; k < want.size(); ++k) {
        if (i < a && out[i] == want[k]) ++i;
        else if (j < b && err[j] == want[k]) ++j;
        else break;
    }
    std::string d = "after " + std::to_string(k) + " matching lines:\n  real:            " +
                    (k < want.size() ? want[k] : "(end)") + "\n  stand-in stdout: " + (i < a ? out[i] : "(end)") +
                    "\n  stand-in stderr: " + (j < b ? err[j] : "(end)") + "\n";
    return d;
}

}  // namespace realvbox
