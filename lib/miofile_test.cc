// SPDX-License-Identifier: Apache-2.0
// Tests of MIOFILE over a FILE and over a text in memory.
#include "lib/miofile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/testsupport/slot_dir_test.h"

namespace {

// Exercises MIOFILE over both of its backends, a FILE in the fixture's folder and plain memory.
// The file tests compare output with snprintf and mix get_char, _ungetc and fgets on one stream,
// which must share a single read position. The memory tests pin down where that backend differs:
// long lines are cut, an unterminated last line is withheld from fgets, and printf stops at the
// buffer's end.
class MiofileTest : public SlotDirTest {};

TEST_F(MiofileTest, PrintfWritesWhatFprintfWrites) {
    FILE* f = fopen("mio.txt", "we");
    ASSERT_NE(nullptr, f);
    MIOFILE mf;
    mf.init_file(f);
    mf.printf("<vbox_checkpoint>\n    <elapsed>%f</elapsed>\n    <port>%d</port>\n%s",
              1234.5, 8080, "</vbox_checkpoint>\n");
    // Closing flushes the stdio buffer, without which the text might not be in the file yet when
    // it is read back.
    fclose(f);
    char expected[256];
    snprintf(expected, sizeof(expected),
             "<vbox_checkpoint>\n    <elapsed>%f</elapsed>\n    <port>%d</port>\n%s", 1234.5, 8080,
             "</vbox_checkpoint>\n");
    EXPECT_EQ(expected, read_slot_file("mio.txt"));
}

TEST_F(MiofileTest, GetCharUngetAndFgetsOnAFile) {
    // The explicit length of 8 counts every byte, including 0xff, which as a plain signed char
    // would be -1 and look like EOF.
    write_slot_file("in.txt", std::string("ab\ncd\n\xff\n", 8));
    FILE* f = fopen("in.txt", "re");
    ASSERT_NE(nullptr, f);
    MIOFILE mf;
    mf.init_file(f);
    EXPECT_EQ('a', mf.get_char());
    EXPECT_EQ('b', mf.get_char());
    EXPECT_EQ('b', mf._ungetc('b'));
    EXPECT_EQ('b', mf.get_char());
    char buf[16];
    // Both characters of the first line are consumed, so fgets finds just its line feed.
    ASSERT_NE(nullptr, mf.fgets(buf, sizeof(buf)));
    EXPECT_STREQ("\n", buf);
    ASSERT_NE(nullptr, mf.fgets(buf, sizeof(buf)));
    EXPECT_STREQ("cd\n", buf);
    EXPECT_EQ(0xff, mf.get_char());   // high bytes come back as non-negative ints
    EXPECT_EQ('\n', mf.get_char());
    EXPECT_EQ(EOF, mf.get_char());
    EXPECT_EQ(nullptr, mf.fgets(buf, sizeof(buf)));
    fclose(f);
}

TEST(MiofileMemoryTest, ReadsTextInMemory) {
    const char* text = "<a>\nline two is long\nlast";
    MIOFILE mf;
    mf.init_buf_read(text);
    EXPECT_EQ('<', mf.get_char());
    // In memory this only moves the read pointer back by one; the argument is not stored.
    mf._ungetc('<');
    EXPECT_EQ('<', mf.get_char());
    char buf[8];
    ASSERT_NE(nullptr, mf.fgets(buf, sizeof(buf)));
    EXPECT_STREQ("a>\n", buf);
    ASSERT_NE(nullptr, mf.fgets(buf, sizeof(buf)));
    // Seven characters and the terminator fill buf, yet the read position moves past the whole
    // line.
    EXPECT_STREQ("line tw", buf);   // a longer line loses its tail
    EXPECT_EQ(nullptr, mf.fgets(buf, sizeof(buf)));   // no line feed after "last"
    // The failed fgets consumed nothing, so the unterminated line can still be read by character.
    EXPECT_EQ('l', mf.get_char());
    for (int i = 0; i < 3; i++) mf.get_char();
    EXPECT_EQ(EOF, mf.get_char());
    EXPECT_EQ(EOF, mf.get_char());   // stays at the end
}

TEST(MiofileMemoryTest, PrintfIntoABufferIsBounded) {
    char buf[12];
    memset(buf, 'x', sizeof(buf));
    MIOFILE mf;
    // The stated size is 10 although the array has 12 bytes, leaving two to reveal an overrun.
    mf.init_buf_write(buf, 10);
    mf.printf("%s", "abc");
    mf.printf("%d", 12345);
    EXPECT_STREQ("abc12345", buf);
    mf.printf("%s", "overflowing");
    // Eight characters are in place, so of the 10 bytes one is left for text and one for the
    // terminator.
    EXPECT_STREQ("abc12345o", buf);   // cut to the room left
    EXPECT_EQ('x', buf[10]);   // nothing written past the stated size
}

}  // namespace
