// SPDX-License-Identifier: Apache-2.0
// Tests of the result-code texts, time formatting and the string helpers.
#include "lib/str_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/error_numbers.h"

namespace {

// Samples rows from different parts of the table and compares the characters, not the pointers.
// The odd ending of the ERR_GETS text is expected as it stands, so correcting it in the table
// fails here.
TEST(StrUtilTest, ErrorTexts) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {GAVRA_SUCCESS, "Success"},
        {404, "HTTP file not found"},
        {504, "HTTP gateway timeout"},
        {ERR_SELECT, "select() failed"},
        {ERR_MALLOC, "malloc() failed"},
        {ERR_XML_PARSE, "unexpected XML tag or syntax"},
        {ERR_GETS, "gets()/fgets() failedj"},
        {ERR_NOT_FOUND, "not found"},
        {ERR_KILL, "kill() or TerminateProcess() failed"},
        {ERR_BIND, "bind() failed"},
        {ERR_ATTACH_FAIL_INIT, "Couldn't start master page download"},
        {ERR_BAD_FILENAME, "file name is empty or has '..'"},
        {ERR_PROC_PARSE, "a /proc entry was not parsed correctly"},
        {ERR_NEED_HTTPS, "HTTPS needed"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.text, gavraerror(c.code)) << c.code;
}

// The codes are gaps between the table's negative codes and values outside its ranges. Giving one
// of them a row means taking it out of this list.
TEST(StrUtilTest, CodesMissingFromTheTableAreNumbered) {
    for (int code : {-141, -142, -177, -188, -207, -214, -215, -219, -220, -221, -228, -233,
                     -234, -236, -1, -99, -239, -1000, 1, 200, 600}) {
        EXPECT_EQ("Error " + std::to_string(code), gavraerror(code)) << code;
    }
    // One static buffer, overwritten by the next numbered text.
    const char* first = gavraerror(-220);
    // Called only for its effect on the buffer: first still points there, so it now reads as the
    // text of -221.
    gavraerror(-221);
    EXPECT_STREQ("Error -221", first);
}

TEST(StrUtilTest, TheTableHas135Rows) {
    int rows = 0;
    // Counts codes that have a text, not rows: a second row with the same code would not show, nor
    // would a code outside -2000..2000. A new code within the range raises the count, so the
    // expected number changes with the table.
    for (int code = -2000; code <= 2000; code++) {
        // Works because no text in the table begins with "Error " followed by a blank.
        if (std::strncmp(gavraerror(code), "Error ", 6) != 0) rows++;
    }
    EXPECT_EQ(135, rows);
}

TEST(StrUtilTest, TimeToString) {
    EXPECT_STREQ("---", time_to_string(0));
    // Copied into a string because the later call writes to the same static buffer; with the bare
    // pointer the last check would compare the buffer with itself.
    std::string s = time_to_string(1394038929.0);
    // Shape of "05-Mar-2014 17:02:09"; the day and hour depend on the time zone.
    const std::string shape = "99-Aaa-2014 99:99:99";
    // Stops the test on a wrong length, since the loop indexes s by the positions of shape.
    ASSERT_EQ(shape.size(), s.size()) << s;
    for (size_t i = 0; i < shape.size(); i++) {
        char want = shape[i], got = s[i];
        // In the shape 9 stands for a digit, A for a capital and a for a small letter. Any other
        // character, the year 2014 included, must match exactly.
        bool ok = want == '9' ? (got >= '0' && got <= '9')
                  : want == 'A' ? (got >= 'A' && got <= 'Z')
                  : want == 'a' ? (got >= 'a' && got <= 'z')
                  : got == want;
        EXPECT_TRUE(ok) << s << " at " << i;
    }
    // Fractions of a second are cut, not rounded.
    EXPECT_EQ(s, time_to_string(1394038929.99));
}

// Runs each case through both overloads, so they cannot drift apart.
TEST(StrUtilTest, StripWhitespace) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"  a b\n", "a b"},
        {"     ", ""},
        {"", ""},
        {"x", "x"},
        {"\t\v\f\r x y \r\n", "x y"},
        {"\xa0x\xa0", "\xa0x\xa0"},   // bytes of 128 and more are not whitespace
        {"\xc2\xa0", "\xc2\xa0"},
        {"already", "already"},
    };
    for (const auto& c : cases) {
        std::string buf = c.in;
        // The char* version gets the string's own writable, terminated storage. It shortens the
        // text without changing buf.size(), so the check reads the result through c_str(), up to
        // the new terminator.
        strip_whitespace(&buf[0]);
        EXPECT_EQ(c.out, std::string(buf.c_str())) << "[" << c.in << "]";
        std::string s = c.in;
        strip_whitespace(s);
        EXPECT_EQ(c.out, s) << "[" << c.in << "]";
    }
}

TEST(StrUtilTest, StrcpyOverlapMovesTextForward) {
    char buf[] = "   hello";
    strcpy_overlap(buf, buf + 3);
    EXPECT_STREQ("hello", buf);
    char same[] = "same";
    // With equal pointers every byte is written onto itself, which must leave the text unchanged.
    strcpy_overlap(same, same);
    EXPECT_STREQ("same", same);
}

TEST(StrUtilTest, ReadIntTakesOnlyAWholeNumberAndHoldsItWithinTheBounds) {
    // A value that no case expects as a number, so a result that is still UNSET shows that
    // read_int did not write to it.
    const int UNSET = 12345;
    const struct {
        const char* text;
        int base;
        int lo, hi;
        INT_TEXT result;
        int value;
    } cases[] = {
        {"42", 10, INT_MIN, INT_MAX, INT_TEXT_NUMBER, 42},
        {"+42", 10, INT_MIN, INT_MAX, INT_TEXT_NUMBER, 42},
        {"-42", 10, INT_MIN, INT_MAX, INT_TEXT_NUMBER, -42},
        {"-0", 10, INT_MIN, INT_MAX, INT_TEXT_NUMBER, 0},
        {"007", 10, INT_MIN, INT_MAX, INT_TEXT_NUMBER, 7},
        {"2147483647", 10, INT_MIN, INT_MAX, INT_TEXT_NUMBER, INT_MAX},
        {"-2147483648", 10, INT_MIN, INT_MAX, INT_TEXT_NUMBER, INT_MIN},
        // Blanks, signs alone or twice, anything after the digits: not a number.
        {"", 10, INT_MIN, INT_MAX, INT_TEXT_NOT_A_NUMBER, UNSET},
        {"-", 10, INT_MIN, INT_MAX, INT_TEXT_NOT_A_NUMBER, UNSET},
        {"+-5", 10, INT_MIN, INT_MAX, INT_TEXT_NOT_A_NUMBER, UNSET},
        {" 5", 10, INT_MIN, INT_MAX, INT_TEXT_NOT_A_NUMBER, UNSET},
        {"5 ", 10, INT_MIN, INT_MAX, INT_TEXT_NOT_A_NUMBER, UNSET},
        {"5\n", 10, INT_MIN, INT_MAX, INT_TEXT_NOT_A_NUMBER, UNSET},
        {"1 2", 10, INT_MIN, INT_MAX, INT_TEXT_NOT_A_NUMBER, UNSET},
        {"5x", 10, INT_MIN, INT_MAX, INT_TEXT_NOT_A_NUMBER, UNSET},
        {"0x10", 10, INT_MIN, INT_MAX, INT_TEXT_NOT_A_NUMBER, UNSET},
        {"1.5", 10, INT_MIN, INT_MAX, INT_TEXT_NOT_A_NUMBER, UNSET},
        // Beyond the bounds, however long: the nearer bound, never a wrapped value.
        {"2147483648", 10, INT_MIN, INT_MAX, INT_TEXT_CLAMPED, INT_MAX},
        {"-2147483649", 10, INT_MIN, INT_MAX, INT_TEXT_CLAMPED, INT_MIN},
        {"4294967296", 10, INT_MIN, INT_MAX, INT_TEXT_CLAMPED, INT_MAX},
        {"99999999999999999999999999", 10, INT_MIN, INT_MAX, INT_TEXT_CLAMPED, INT_MAX},
        {"-99999999999999999999999999", 10, INT_MIN, INT_MAX, INT_TEXT_CLAMPED, INT_MIN},
        {"0", 10, 1, INT_MAX, INT_TEXT_CLAMPED, 1},
        {"-3", 10, 1, 100, INT_TEXT_CLAMPED, 1},
        {"101", 10, 1, 100, INT_TEXT_CLAMPED, 100},
        {"100", 10, 1, 100, INT_TEXT_NUMBER, 100},
        // Base 0: as in C source.
        {"0x1F", 0, INT_MIN, INT_MAX, INT_TEXT_NUMBER, 31},
        {"0X1f", 0, INT_MIN, INT_MAX, INT_TEXT_NUMBER, 31},
        {"-0x10", 0, INT_MIN, INT_MAX, INT_TEXT_NUMBER, -16},
        {"010", 0, INT_MIN, INT_MAX, INT_TEXT_NUMBER, 8},
        {"0", 0, INT_MIN, INT_MAX, INT_TEXT_NUMBER, 0},
        {"10", 0, INT_MIN, INT_MAX, INT_TEXT_NUMBER, 10},
        {"08", 0, INT_MIN, INT_MAX, INT_TEXT_NOT_A_NUMBER, UNSET},
        {"0x", 0, INT_MIN, INT_MAX, INT_TEXT_NOT_A_NUMBER, UNSET},
        {"0x1g", 0, INT_MIN, INT_MAX, INT_TEXT_NOT_A_NUMBER, UNSET},
        {"0x80000000", 0, INT_MIN, INT_MAX, INT_TEXT_CLAMPED, INT_MAX},
        {"0xffffffffffffffffffff", 0, INT_MIN, INT_MAX, INT_TEXT_CLAMPED, INT_MAX},
    };
    for (const auto& c : cases) {
        // Set anew for each case; otherwise a number left by the previous case could hide a write,
        // or look like one.
        int value = UNSET;
        EXPECT_EQ(c.result, read_int(c.text, c.lo, c.hi, value, c.base))
            << "[" << c.text << "] base " << c.base;
        EXPECT_EQ(c.value, value) << "[" << c.text << "] base " << c.base;
    }
}

// Each text is checked twice: against the expected characters and against where the real strtol
// stops. Rows such as "0x1fz" appear in both bases because the base alone decides between "0" and
// "0x1f".
TEST(StrUtilTest, LeadingNumberIsWhatStrtolWouldRead) {
    const struct {
        const char* text;
        int base;
        const char* number;
    } cases[] = {
        {"42", 10, "42"},
        {"  \t-42 and more", 10, "-42"},
        {"\n+7\n", 10, "+7"},
        {"12abc 13", 10, "12"},
        {"99999999999999999999 x", 10, "99999999999999999999"},
        {"abc", 10, ""},
        {"", 10, ""},
        {"- 5", 10, ""},
        {"+", 10, ""},
        {"0x1fz", 10, "0"},
        {"0x1fz", 0, "0x1f"},
        {"0xz", 0, "0"},
        {"0789", 0, "07"},
        {"-010</status>", 0, "-010"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.number, std::string(leading_number(c.text, c.base)))
            << "[" << c.text << "] base " << c.base;
        // Where strtol converts anything, it stops where the number ends.
        char* end = nullptr;
        // Only the end pointer matters, so the returned number is ignored. On overflow strtol
        // still consumes all the digits, which keeps the twenty-digit row comparable.
        strtol(c.text, &end, c.base);
        std::string_view found = leading_number(c.text, c.base);
        // strtol leaves end at the start of the text when it converts nothing, even if it passed
        // blanks or a sign, so in that case only emptiness is compared. Otherwise the two end
        // addresses must be the same, which works because both point into c.text.
        if (end != c.text) {
            EXPECT_EQ(end, found.data() + found.size()) << "[" << c.text << "]";
        } else {
            EXPECT_TRUE(found.empty()) << "[" << c.text << "]";
        }
    }
}

TEST(StrUtilTest, ClampToIntCutsTowardZeroWithinIntsRange) {
    const struct {
        double v;
        int expected;
    } cases[] = {
        {0, 0},
        {62.9, 62},
        {-62.9, -62},
        {2147483646.5, 2147483646},
        {2147483647.0, INT_MAX},
        {1e300, INT_MAX},
        {INFINITY, INT_MAX},
        {-2147483648.5, INT_MIN},
        {-INFINITY, INT_MIN},
        {NAN, -7},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, clamp_to_int(c.v, -7)) << c.v;
}

}  // namespace
