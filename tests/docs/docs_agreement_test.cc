// SPDX-License-Identifier: Apache-2.0
// The documentation agrees with the program: the manual page lists the options of
// --help and its version, the troubleshooting guide names every line that velmara
// and its client runtime write, and the guest protocol shows the minimal guest that
// examples/ ships.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/testsupport/slot_dir_test.h"
#include "tests/docs/run_program.h"

namespace {

std::string read_source(const std::string& relative) {
    std::ifstream f(std::string(VELMARA_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Option name -> whether it takes a value, from --help's "  --name VALUE  text" lines
// ("  -h, --help" names the long option; "[FILE]" is an optional value).
std::map<std::string, bool> options_of_help(const std::string& help) {
    std::map<std::string, bool> out;
    for (const std::string& line : lines_of(help)) {
        if (line.compare(0, 3, "  -") != 0) continue;
        std::istringstream words(line);
        std::string name, next;
        words >> name;
        if (name.compare(0, 2, "--") != 0 && name.back() == ',') words >> name;
        words >> next;
        if (next.size() > 2 && next.front() == '[' && next.back() == ']') next = next.substr(1, next.size() - 2);
        // A value is written in capitals: FILE, SECONDS, NAME=VALUE.
        bool takes_value = !next.empty() && std::all_of(next.begin(), next.end(), [](char c) {
                               return isupper(static_cast<unsigned char>(c)) || c == '=' || c == '_';
                           });
        out[name] = takes_value;
    }
    return out;
}

// The same from the manual page's OPTIONS section: ".TP", then ".B \-\-name",
// ".BR \-\-name ", " \-n" or ".BI \-\-name " value"".
std::map<std::string, bool> options_of_man_page(const std::string& page) {
    std::map<std::string, bool> out;
    bool in_options = false;
    bool after_tp = false;
    for (const std::string& line : lines_of(page)) {
        if (line.compare(0, 4, ".SH ") == 0) in_options = line == ".SH OPTIONS";
        if (!in_options) continue;
        if (line == ".TP") {
            after_tp = true;
            continue;
        }
        if (after_tp && (line.compare(0, 3, ".B ") == 0 || line.compare(0, 4, ".BI ") == 0 ||
                         line.compare(0, 4, ".BR ") == 0)) {
            std::istringstream words(line);
            std::string macro, name, value;
            words >> macro >> name >> value;
            std::string plain;
            for (size_t i = 0; i < name.size(); ++i) {
                if (name[i] == '\\' && i + 1 < name.size() && name[i + 1] == '-') continue;
                plain += name[i];
            }
            out[plain] = macro == ".BI" && !value.empty();
        }
        after_tp = false;
    }
    return out;
}

// The string literals passed first to each call that starts with `call` in `code`,
// adjacent literals joined and escapes decoded; calls whose first argument is not
// a literal are skipped.
std::vector<std::string> literal_arguments(const std::string& code, const std::string& call) {
    std::vector<std::string> out;
    for (size_t pos = code.find(call); pos != std::string::npos; pos = code.find(call, pos + 1)) {
        size_t i = pos + call.size();
        std::string text;
        bool any = false;
        for (;;) {
            while (i < code.size() && isspace(static_cast<unsigned char>(code[i]))) ++i;
            if (i >= code.size() || code[i] != '"') break;
            any = true;
            for (++i; i < code.size() && code[i] != '"'; ++i) {
                if (code[i] == '\\' && i + 1 < code.size()) {
                    char c = code[++i];
                    text += c == 'n' ? '\n' : c == 't' ? '\t' : c;
                } else {
                    text += code[i];
                }
            }
            ++i;
        }
        if (any) out.push_back(text);
    }
    return out;
}

std::vector<std::string> product_sources(const std::string& folder) {
    std::vector<std::string> out;
    DIR* d = opendir((std::string(VELMARA_SOURCE_DIR) + "/" + folder).c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        bool is_cc = name.size() > 3 && name.compare(name.size() - 3, 3, ".cc") == 0;
        bool is_test = name.size() > 8 && name.compare(name.size() - 8, 8, "_test.cc") == 0;
        if (is_cc && !is_test) out.push_back(folder + "/" + name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The pieces of a log text that the guide must show: each line of it, trimmed,
// with "%%" as the "%" it prints; lines that are only a placeholder say nothing.
std::vector<std::string> documentable_pieces(std::string text) {
    std::vector<std::string> out;
    for (size_t p = text.find("%%"); p != std::string::npos; p = text.find("%%", p + 1)) {
        text.erase(p, 1);
    }
    for (const std::string& line : lines_of(text)) {
        std::string piece = trimmed(line);
        if (!piece.empty() && piece != "%s") out.push_back(piece);
    }
    return out;
}

class DocsAgreementTest : public SlotDirTest {};

TEST_F(DocsAgreementTest, ManualPageListsTheOptionsAndVersionOfTheProgram) {
    PROGRAM_RESULT help = run_program({VELMARA_EXECUTABLE, "--help"}, slot_dir_ + "/help.txt", 30);
    ASSERT_EQ(0, help.exit_status) << help.output;
    PROGRAM_RESULT version =
        run_program({VELMARA_EXECUTABLE, "--version"}, slot_dir_ + "/version.txt", 30);
    ASSERT_EQ(0, version.exit_status) << version.output;

    const std::string page = read_source("docs/velmara.1");
    std::map<std::string, bool> from_help = options_of_help(help.output);
    ASSERT_FALSE(from_help.empty()) << help.output;
    EXPECT_EQ(from_help, options_of_man_page(page))
        << "the OPTIONS of docs/velmara.1 must list the options of --help, each with a "
           "value exactly when --help shows one";

    // "velmara 7.5.26166" on the title line.
    std::string title;
    for (const std::string& line : lines_of(page)) {
        if (line.compare(0, 4, ".TH ") == 0) title = line;
    }
    EXPECT_NE(std::string::npos, title.find("\"" + trimmed(lines_of(version.output).at(0)) + "\""))
        << title << " should name " << version.output;
}

TEST_F(DocsAgreementTest, TryoutManualPageListsTheOptionsOfItsHelp) {
    PROGRAM_RESULT help = run_program({VELMARA_TRY, "--help"}, slot_dir_ + "/try-help.txt", 30);
    ASSERT_EQ(0, help.exit_status) << help.output;
    const std::string page = read_source("docs/velmara-try.1");
    std::map<std::string, bool> from_help = options_of_help(help.output);
    ASSERT_FALSE(from_help.empty()) << help.output;
    EXPECT_EQ(from_help, options_of_man_page(page))
        << "the OPTIONS of docs/velmara-try.1 must list the options of velmara-try --help";
    std::string title;
    for (const std::string& line : lines_of(page)) {
        if (line.compare(0, 4, ".TH ") == 0) title = line;
    }
    EXPECT_NE(std::string::npos, title.find("\"velmara " VELMARA_VERSION "\"")) << title;
}

TEST_F(DocsAgreementTest, TroubleshootingGuideNamesEveryLogLine) {
    const std::string guide = read_source("docs/troubleshooting.md");
    ASSERT_FALSE(guide.empty());
    std::vector<std::string> missing;
    auto require = [&](const std::string& where, const std::string& piece) {
        if (guide.find(piece) == std::string::npos) missing.push_back(where + ": " + piece);
    };
    for (const char* folder : {"wrapper", "vbox", "floppyio"}) {
        for (const std::string& file : product_sources(folder)) {
            for (const std::string& text : literal_arguments(read_source(file), "vboxlog_msg(")) {
                for (const std::string& piece : documentable_pieces(text)) require(file, piece);
            }
        }
    }
    // The runtime's lines start with its time prefix ("%s ", or "%s: ").
    for (const std::string& file : product_sources("runtime")) {
        for (std::string text : literal_arguments(read_source(file), "fprintf(stderr,")) {
            if (text.compare(0, 2, "%s") != 0) continue;
            text.erase(0, text.find_first_not_of(": ", 2));
            for (const std::string& piece : documentable_pieces(text)) require(file, piece);
        }
    }
    // The last line's sentences, by their beginning (up to the first ", " or " (").
    for (const char* file : {"wrapper/ending_line.cc", "wrapper/driver_env.cc"}) {
        const std::string code = read_source(file);
        for (size_t at = code.find("\"Task "); at != std::string::npos; at = code.find("\"Task ", at + 1)) {
            std::string text = code.substr(at + 1, code.find('"', at + 1) - at - 1);
            text = text.substr(0, std::min(text.find(", "), text.find(" (")));
            require(file, text);
        }
    }
    std::string list;
    for (const std::string& m : missing) list += "\n  " + m;
    EXPECT_TRUE(missing.empty()) << "lines missing from docs/troubleshooting.md:" << list;
}

TEST_F(DocsAgreementTest, GuestProtocolShowsTheMinimalGuestOfTheExamples) {
    const std::string guest = read_source("examples/minimal/guest.sh");
    ASSERT_FALSE(guest.empty());
    EXPECT_NE(std::string::npos, read_source("docs/guest-protocol.md").find(guest))
        << "docs/guest-protocol.md must show examples/minimal/guest.sh as it is";
}

}  // namespace
