// SPDX-License-Identifier: Apache-2.0
// The client stand-in's script format: every trigger and action, and the lines it
// must refuse.
#include "sim/client/client_script.h"

#include <gtest/gtest.h>

#include <csignal>

// Checks the script parser from outside, through the public parse and word-splitting functions.
// One test parses a single script that covers the triggers and actions and compares the resulting
// fields by position; the other two run tables of cases, one of lines that must fail and one of
// lines with their expected words. Each table case starts with a fresh script or word list, and
// its messages include the input line, so a failure names its case.
TEST(ClientScriptTest, TriggersAndActions) {
    const char* text =
        "# a comment line\n"
        "at 5 suspend\n"
        "then 2.5 resume   # trailing comment\n"
        "after-progress 0.5 quit\n"
        "after-log \"Reporting VM Process ID\" +1.5 abort\n"
        "after-message <web_graphics_url> note \"saw the \\\"url\\\"\"\n"
        "\n"
        "run 2\n"
        "at 0 control \"<suspend/><resume/>\"\n"
        "at 1 suspend_network\n"
        "at 2 resume_network\n"
        "at 3 heartbeat off\n"
        "at 4 set cpu_usage_limit 50\n"
        "at 5 reread_app_info\n"
        "at 6 signal TERM\n"
        "after-cpu 0.25 quit\n";
    CLIENT_SCRIPT script;
    std::string error;
    ASSERT_TRUE(script.parse(text, error)) << error;
    // Sixteen text lines less the comment, the blank and "run 2" leave thirteen. This must be an
    // ASSERT, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(13u, script.lines.size());
    const auto& l = script.lines;

    EXPECT_EQ(TRIGGER_AT, l[0].trigger);
    EXPECT_EQ(5, l[0].seconds);
    EXPECT_EQ(ACTION_CONTROL, l[0].action);
    EXPECT_EQ("<suspend/>", l[0].text);
    EXPECT_EQ(1, l[0].run);
    // The comment line before it is counted, so the first stored line has number 2.
    EXPECT_EQ(2, l[0].line_number);

    EXPECT_EQ(TRIGGER_THEN, l[1].trigger);
    // Exact comparison works because 2.5, like the other fractions used here, has an exact binary
    // form.
    EXPECT_EQ(2.5, l[1].seconds);
    EXPECT_EQ("<resume/>", l[1].text);

    EXPECT_EQ(TRIGGER_AFTER_PROGRESS, l[2].trigger);
    EXPECT_EQ(0.5, l[2].threshold);
    EXPECT_EQ("<quit/>", l[2].text);

    EXPECT_EQ(TRIGGER_AFTER_LOG, l[3].trigger);
    EXPECT_EQ("Reporting VM Process ID", l[3].pattern);
    EXPECT_EQ(1.5, l[3].delay);
    EXPECT_EQ("<abort/>", l[3].text);

    EXPECT_EQ(TRIGGER_AFTER_MESSAGE, l[4].trigger);
    EXPECT_EQ("<web_graphics_url>", l[4].pattern);
    EXPECT_EQ(ACTION_NOTE, l[4].action);
    // The script itself holds \" inside a quoted word; the parser removes the backslashes and
    // keeps the quotes.
    EXPECT_EQ("saw the \"url\"", l[4].text);

    // The "run 2" line stores nothing itself; its effect shows in the run of the next stored line.
    EXPECT_EQ(2, l[5].run);
    EXPECT_EQ("<suspend/><resume/>", l[5].text);
    EXPECT_EQ(ACTION_NETWORK, l[6].action);
    EXPECT_TRUE(l[6].flag);
    EXPECT_EQ(ACTION_NETWORK, l[7].action);
    EXPECT_FALSE(l[7].flag);
    EXPECT_EQ(ACTION_HEARTBEAT, l[8].action);
    EXPECT_FALSE(l[8].flag);
    EXPECT_EQ(ACTION_SET, l[9].action);
    EXPECT_EQ("cpu_usage_limit", l[9].name);
    EXPECT_EQ("50", l[9].value);
    EXPECT_EQ("<reread_app_info/>", l[10].text);
    EXPECT_EQ(ACTION_SIGNAL, l[11].action);
    EXPECT_EQ(SIGTERM, l[11].signal_number);
    EXPECT_EQ(TRIGGER_AFTER_CPU, l[12].trigger);
    EXPECT_EQ(0.25, l[12].threshold);
}

TEST(ClientScriptTest, BadLinesAreRefusedWithTheirNumber) {
    const struct {
        const char* line;
        const char* why;
    } cases[] = {
        {"at five suspend", "not a number of seconds"},
        {"at -1 suspend", "not a number of seconds"},
        {"at 5", "no action"},
        {"at", "needs a value and an action"},
        {"at 5 dance", "unknown action 'dance'"},
        {"soon suspend", "unknown trigger 'soon'"},
        {"after-log \"never closed suspend", "unterminated quote"},
        {"after-log \"\" suspend", "needs a text"},
        {"after-progress half quit", "not a number"},
        {"after-cpu lots quit", "not a number"},
        {"after-progress 0.5 +x quit", "not a delay"},
        {"at 1 suspend now", "takes 0 arguments"},
        {"at 1 set cpu_usage_limit", "takes 2 arguments"},
        {"at 1 heartbeat maybe", "'on' or 'off'"},
        {"at 1 signal USR9", "unknown signal"},
        {"run 0", "start number from 1"},
        {"run 1.5", "start number from 1"},
    };
    for (const auto& c : cases) {
        CLIENT_SCRIPT script;
        std::string error;
        EXPECT_FALSE(script.parse(std::string("at 1 suspend\n") + c.line + "\n", error)) << c.line;
        // With a start position of 0, rfind can match only at the beginning, so this is a prefix
        // test.
        EXPECT_EQ(0u, error.rfind("line 2: ", 0)) << c.line << " -> " << error;
        // Looks for a fragment only, so the rest of the wording may change without breaking the
        // case.
        EXPECT_NE(std::string::npos, error.find(c.why)) << c.line << " -> " << error;
        EXPECT_EQ(1u, script.lines.size()) << "the good line before is kept";
    }
}

TEST(ClientScriptTest, WordSplitting) {
    const struct {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"  a\tb  c ", {"a", "b", "c"}},
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"\"\" x", {"", "x"}},
        {"a \"back\\\\slash\"", {"a", "back\\slash"}},
        {"a # b c", {"a"}},
        {"a \"# not a comment\"", {"a", "# not a comment"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words;
        // The empty line must succeed as well: no words is a valid result, and false is kept for
        // an unterminated quote.
        EXPECT_TRUE(split_script_words(c.line, words)) << c.line;
        EXPECT_EQ(c.words, words) << c.line;
    }
}
