// Tests of the result-code texts, time formatting and the string helpers.
#include "lib/str_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/error_numbers.h"

namespace {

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

TEST(StrUtilTest, CodesMissingFromTheTableAreNumbered) {
    for (int code : {-141, -142, -177, -188, -207, -214, -215, -219, -220, -221, -228, -233,
                     -234, -236, -1, -99, -239, -1000, 1, 200, 600}) {
        EXPECT_EQ("Error " + std::to_string(code), gavraerror(code)) << code;
    }
    // One static buffer, overwritten by the next numbered text.
    const char* first = gavraerror(-220);
    gavraerror(-221);
    EXPECT_STREQ("Error -221", first);
}

TEST(StrUtilTest, TheTableHas135Rows) {
    int rows = 0;
    for (int code = -2000; code <= 2000; code++) {
        if (std::strncmp(gavraerror(code), "Error ", 6) != 0) rows++;
    }
    EXPECT_EQ(135, rows);
}

TEST(StrUtilTest, TimeToString) {
    EXPECT_STREQ("---", time_to_string(0));
    std::string s = time_to_string(1394038929.0);
    // Shape of "05-Mar-2014 17:02:09"; the day and hour depend on the time zone.
    const std::string shape = "99-Aaa-2014 99:99:99";
    ASSERT_EQ(shape.size(), s.size()) << s;
    for (size_t i = 0; i < shape.size(); i++) {
        char want = shape[i], got = s[i];
        bool ok = want == '9' ? (got >= '0' && got <= '9')
                  : want == 'A' ? (got >= 'A' && got <= 'Z')
                  : want == 'a' ? (got >= 'a' && got <= 'z')
                  : got == want;
        EXPECT_TRUE(ok) << s << " at " << i;
    }
    // Fractions of a second are cut, not rounded.
    EXPECT_EQ(s, time_to_string(1394038929.99));
}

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
    strcpy_overlap(same, same);
    EXPECT_STREQ("same", same);
}

}  // namespace
