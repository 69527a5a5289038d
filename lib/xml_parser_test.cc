// SPDX-License-Identifier: Apache-2.0
// Tests of the XML pull parser: tokenisation, the typed readers, skipping, and the
// free functions on texts in memory.
#include "lib/xml_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "sim/testsupport/slot_dir_test.h"

namespace {

// A parser over a real FILE holding `text`, as every record reads its file.
class DOC {
  public:
    // The member order matters: mf is declared before xp, so it already exists when xp takes its
    // address. Nothing is read until init_file has attached the stream in the body.
    explicit DOC(const std::string& text) : xp(&mf) {
        f = tmpfile();
        if (f) {
            // Writing by size rather than as a C string keeps embedded NUL bytes, which the case
            // that ends the input at a NUL depends on.
            fwrite(text.data(), 1, text.size(), f);
            // A stream that was just written must be repositioned before it is read, and the
            // parser has to start at the first byte.
            rewind(f);
        }
        mf.init_file(f);
    }
    // Closing a tmpfile stream also deletes the file behind it.
    ~DOC() {
        if (f) fclose(f);
    }
    // A copy would hold a parser that still points at the first object's mf, and both destructors
    // would close the same FILE.
    DOC(const DOC&) = delete;
    DOC& operator=(const DOC&) = delete;

    // The tokens get_tag delivers up to the end, tags written as <name>.
    std::vector<std::string> tokens() {
        std::vector<std::string> out;
        // get_tag answers true both at the end of input and on overflow, so an oversized token
        // would end this list just as the end of the text does.
        while (!xp.get_tag()) {
            // The brackets keep a tag apart from text with the same characters. The markers are
            // part of token_text, so "/a" becomes "</a>" and "flag/" becomes "<flag/>".
            out.push_back(xp.token_is_tag ? "<" + std::string(xp.token_text) + ">"
                                          : std::string(xp.token_text));
        }
        return out;
    }

    FILE* f;
    MIOFILE mf;
    XML_PARSER xp;
};

using TOKENS = std::vector<std::string>;

TEST(XmlParserTest, TokenisesTagsTextCommentsAndCdata) {
    // Each row gives the full token list, so a token too many fails as surely as a missing one. In
    // the NUL row the explicit length 7 covers "<a>", the NUL and "<b>"; without it the string
    // would stop at the NUL and the row would prove nothing.
    const struct {
        const char* why;
        std::string xml;
        TOKENS expected;
    } cases[] = {
        {"element with text", "<a>hello</a>", {"<a>", "hello", "</a>"}},
        {"text is stripped, inner blanks kept", "<a>\n  two  words \t\n</a>", {"<a>", "two  words", "</a>"}},
        {"self-closing", "<flag/>", {"<flag/>"}},
        {"self-closing with a blank", "<flag />", {"<flag/>"}},
        {"every slash in markup goes to the name", "<a href='x/y'>", {"<a/>"}},
        {"attributes dropped from the name", "<venue name=\"home\">x</venue>", {"<venue>", "x", "</venue>"}},
        {"comments between tokens are invisible",
         "<!-- one --><a><!--two-->t<!-- three --></a><!---->",
         {"<a>", "t", "</a>"}},
        {"'>' right after the comment opener does not close it", "<!-->still--><b/>", {"<b/>"}},
        {"'->' right after the opener does not close it", "<!--->still--><b/>", {"<b/>"}},
        {"a long comment", "<!--" + std::string(10000, '-') + " x -->" + "<b/>", {"<b/>"}},
        {"CDATA content is stripped but not decoded",
         "<a><![CDATA[  <x> &lt; ]] ]]></a>",
         {"<a>", "<x> &lt; ]]", "</a>"}},
        {"bytes of 128 and more are letters", "<a>\xc3\xa9t\xc3\xa9</a>", {"<a>", "\xc3\xa9t\xc3\xa9", "</a>"}},
        {"a NUL byte ends the input", std::string("<a>\0<b>", 7), {"<a>"}},
        {"text without a following '<' is end of input", "<a>text", {"<a>"}},
        {"unfinished markup is end of input", "<a><b", {"<a>"}},
        {"unfinished comment is end of input", "<a><!-- <b>", {"<a>"}},
        {"unfinished CDATA is end of input", "<a><![CDATA[ x ]]", {"<a>"}},
        {"empty document", "", {}},
        {"whitespace only", " \n\t ", {}},
    };
    for (const auto& c : cases) {
        DOC doc(c.xml);
        EXPECT_EQ(c.expected, doc.tokens()) << c.why;
    }
}

// Calls get_aux directly because get_tag folds the kinds into one flag and a return value, which
// hides whether content came from text or from CDATA.
TEST(XmlParserTest, TokenKindsFromGetAux) {
    DOC doc("<a x='1'>t<![CDATA[c]]></a>");
    char buf[64], attr[64];
    EXPECT_EQ(XML_TOKEN_TAG, doc.xp.get_aux(buf, sizeof(buf), attr, sizeof(attr)));
    EXPECT_STREQ("a", buf);
    EXPECT_STREQ("x='1'", attr);
    // The attribute buffer may be null, for tags as well as for text; the later end tag is read
    // the same way.
    EXPECT_EQ(XML_TOKEN_TEXT, doc.xp.get_aux(buf, sizeof(buf), nullptr, 0));
    EXPECT_STREQ("t", buf);
    EXPECT_EQ(XML_TOKEN_CDATA, doc.xp.get_aux(buf, sizeof(buf), nullptr, 0));
    EXPECT_STREQ("c", buf);
    EXPECT_EQ(XML_TOKEN_TAG, doc.xp.get_aux(buf, sizeof(buf), nullptr, 0));
    EXPECT_STREQ("/a", buf);
    EXPECT_EQ(XML_TOKEN_EOF, doc.xp.get_aux(buf, sizeof(buf), nullptr, 0));
}

TEST(XmlParserTest, AttributeTextRules) {
    // In the first row the first of two blanks ends the name and the second is copied, hence the
    // leading blank in the result. In the second row the slash of 'x/y' leaves the attribute text
    // and ends up on the name, giving "a/" and "href='xy'".
    const struct {
        const char* xml;
        const char* name;
        const char* attr;
    } cases[] = {
        // The blank that ends the name is not copied; later blanks are.
        {"<a  x=\"1\"  y=\"2\">", "a", " x=\"1\"  y=\"2\""},
        {"<a href='x/y'>", "a/", "href='xy'"},
        {"<a>", "a", ""},
        {"<a x='1' />", "a/", "x='1' "},
    };
    for (const auto& c : cases) {
        DOC doc(c.xml);
        char attr[64];
        ASSERT_FALSE(doc.xp.get_tag(attr, sizeof(attr))) << c.xml;
        EXPECT_TRUE(doc.xp.token_is_tag);
        EXPECT_STREQ(c.name, doc.xp.token_text) << c.xml;
        EXPECT_STREQ(c.attr, attr) << c.xml;
    }
    // An attribute longer than its buffer is cut silently; the tag still reads.
    DOC doc("<a x='0123456789'>");
    // Six bytes hold five characters and the terminator, so x='0123456789' is cut to x='01.
    char attr[6];
    ASSERT_FALSE(doc.xp.get_tag(attr, sizeof(attr)));
    EXPECT_STREQ("a", doc.xp.token_text);
    EXPECT_STREQ("x='01", attr);
}

TEST(XmlParserTest, LongTokensAreCutOrOverflow) {
    // Up to 4095 characters fit token_text; get_tag delivers the first 246.
    for (size_t n : {246u, 247u, 300u, 4095u}) {
        // The lengths sit on the limits: 246 is delivered whole, 247 is the first to be cut, and
        // 4095 is the longest that fits the 4096 bytes of token_text with its terminator.
        DOC doc("<a>" + std::string(n, 'x') + "</a>");
        ASSERT_FALSE(doc.xp.get_tag());
        ASSERT_FALSE(doc.xp.get_tag()) << n;
        EXPECT_FALSE(doc.xp.token_is_tag);
        EXPECT_EQ(std::string(std::min<size_t>(n, 246), 'x'), doc.xp.token_text) << n;
        // The cut loses characters but not the position: the long text is consumed to its end, so
        // the next token is the end tag and not the rest of the text.
        ASSERT_FALSE(doc.xp.get_tag());
        EXPECT_TRUE(doc.xp.token_is("/a"));
    }
    // One more character overflows: get_tag answers as at end of input.
    DOC text_doc("<a>" + std::string(4096, 'x') + "</a>");
    // The start tag still reads normally; only the second call meets the text of 4096 characters
    // and reports true.
    ASSERT_FALSE(text_doc.xp.get_tag());
    EXPECT_TRUE(text_doc.xp.get_tag());
    DOC tag_doc("<" + std::string(5000, 'n') + ">");
    EXPECT_TRUE(tag_doc.xp.get_tag());
}

TEST(XmlParserTest, GetAuxOverflowKeepsWhatFits) {
    // Room for four characters and the terminator. Eight characters overflow and leave "abcd",
    // while exactly four are an ordinary token.
    char buf[5];
    DOC text_doc("abcdefgh<a>");
    EXPECT_EQ(XML_TOKEN_OVERFLOW, text_doc.xp.get_aux(buf, sizeof(buf), nullptr, 0));
    EXPECT_STREQ("abcd", buf);
    DOC exact_doc("abcd<a>");
    EXPECT_EQ(XML_TOKEN_TEXT, exact_doc.xp.get_aux(buf, sizeof(buf), nullptr, 0));
    EXPECT_STREQ("abcd", buf);
    // The '<' that ended the text is not lost: the following call still sees the complete tag.
    EXPECT_EQ(XML_TOKEN_TAG, exact_doc.xp.get_aux(buf, sizeof(buf), nullptr, 0));
    EXPECT_STREQ("a", buf);
    DOC tag_doc("<abcdefgh>");
    EXPECT_EQ(XML_TOKEN_OVERFLOW, tag_doc.xp.get_aux(buf, sizeof(buf), nullptr, 0));
    EXPECT_STREQ("abcd", buf);
}

TEST(XmlParserTest, ParseStartFindsTheRootElement) {
    // An XML declaration and comments may come before the root element, but text may not, even
    // after a declaration.
    const struct {
        const char* xml;
        bool expected;
    } cases[] = {
        {"<vbox_job>", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vbox_job>", true},
        {"<!-- job -->\n<vbox_job>", true},
        {"<vbox_checkpoint>", false},
        {"<?xml version=\"1.0\"?>\nstray text", false},
        {"stray text", false},
        {"", false},
    };
    for (const auto& c : cases) {
        DOC doc(c.xml);
        EXPECT_EQ(c.expected, doc.xp.parse_start("vbox_job")) << c.xml;
    }
}

// Reads the start tag of `xml`, then runs one typed reader on it.
struct READ_RESULT {
    bool matched;
    // The number as text; "" when the reader failed and left its target alone, "clobbered" when it
    // failed but changed it.
    std::string value;
};

READ_RESULT read_int(const std::string& xml) {
    DOC doc(xml);
    // Typed readers compare token_text with the name they are given, so the start tag must have
    // been read first.
    doc.xp.get_tag();
    // A start value that no case expects, so a write by a failing reader shows up.
    int v = -12345;
    bool ok = doc.xp.parse_int("v", v);
    return {ok, ok ? std::to_string(v) : (v == -12345 ? "" : "clobbered")};
}

TEST(XmlParserTest, ParseIntCases) {
    // The base follows the C prefix rules: 010 is octal 8 and 0x1A is 26. Character references are
    // not decoded, so &#52; is refused although it stands for the digit 4. An empty element gives
    // 0 but a self-closing one does not match, and 2147483648 is one more than an int can hold.
    const struct {
        const char* xml;
        bool matched;
        const char* value;
    } cases[] = {
        {"<v>42</v>", true, "42"},
        {"<v> 010 </v>", true, "8"},
        {"<v>0x1A</v>", true, "26"},
        {"<v>-7</v>", true, "-7"},
        {"<v></v>", true, "0"},
        {"<v>&#52;</v>", false, ""},
        {"<v>12abc</v>", false, ""},
        {"<v>99999999999</v>", false, ""},
        {"<v>2147483648</v>", false, ""},
        {"<v>-2147483648</v>", true, "-2147483648"},
        {"<v/>", false, ""},
        {"<v>1</w>", false, ""},
        {"<v>1<x/>", false, ""},
        {"<v>1", false, ""},
        {"<v><x/></v>", false, ""},
        {"<w>1</w>", false, ""},
        {"<v><![CDATA[5]]></v>", true, "5"},
    };
    for (const auto& c : cases) {
        READ_RESULT r = read_int(c.xml);
        EXPECT_EQ(c.matched, r.matched) << c.xml;
        EXPECT_EQ(c.value, r.value) << c.xml;
    }
}

TEST(XmlParserTest, ValueOfExactly255CharactersFitsTheNumericBuffer) {
    // 254 zeros and a 7 make 255 characters, which fill the TAG_BUF_LEN of 256 together with the
    // terminator. One more zero does not change the number, yet the text no longer fits and the
    // read fails.
    std::string digits = std::string(254, '0') + "7";
    READ_RESULT r = read_int("<v>" + digits + "</v>");
    EXPECT_TRUE(r.matched);
    EXPECT_EQ("7", r.value);
    EXPECT_FALSE(read_int("<v>0" + digits + "</v>").matched);
}

TEST(XmlParserTest, ParseDoubleAndUlonglongCases) {
    const struct {
        const char* xml;
        bool matched;
        double value;
    } cases[] = {
        {"<v>1.5</v>", true, 1.5},
        {"<v> -2e3 </v>", true, -2000},
        {"<v></v>", true, 0},
        {"<v>1.5x</v>", false, 0},
        {"<v>1e999</v>", false, 0},
        {"<v/>", false, 0},
    };
    for (const auto& c : cases) {
        DOC doc(c.xml);
        doc.xp.get_tag();
        // No row expects -1, so finding it afterwards proves that a refused value was not stored.
        double v = -1;
        EXPECT_EQ(c.matched, doc.xp.parse_double("v", v)) << c.xml;
        EXPECT_EQ(c.matched ? c.value : -1, v) << c.xml;
    }
    // nan and inf are refused like any other text that is no amount.
    for (const char* xml : {"<v>inf</v>", "<v>-inf</v>", "<v>nan</v>", "<v>NaN</v>", "<v>infinity</v>"}) {
        DOC doc(xml);
        doc.xp.get_tag();
        // The C library's strtod takes these words as valid numbers, so their refusal is a rule of
        // the reader itself. A stored nan would also fail the comparison below, since nan equals
        // nothing.
        double v = 5;
        EXPECT_FALSE(doc.xp.parse_double("v", v)) << xml;
        EXPECT_EQ(5, v) << xml;
    }

    // 18446744073709551615 is the largest 64-bit unsigned value; one more must be refused rather
    // than wrapped to 0 or clamped to the maximum.
    const struct {
        const char* xml;
        bool matched;
        unsigned long long value;
    } ull_cases[] = {
        {"<v>18446744073709551615</v>", true, 18446744073709551615ull},
        {"<v>0x10</v>", true, 16},
        {"<v></v>", true, 0},
        {"<v>18446744073709551616</v>", false, 0},
        {"<v/>", false, 0},
    };
    for (const auto& c : ull_cases) {
        DOC doc(c.xml);
        doc.xp.get_tag();
        unsigned long long u = 99;
        EXPECT_EQ(c.matched, doc.xp.parse_ulonglong("v", u)) << c.xml;
        EXPECT_EQ(c.matched ? c.value : 99, u) << c.xml;
    }
}

TEST(XmlParserTest, ParseBoolCases) {
    // The empty forms work the other way round from the numeric readers: a self-closing tag means
    // true, while an empty element is refused instead of counting as 0. Any nonzero number is
    // true, but the word "true" is no number and does not match.
    const struct {
        const char* xml;
        bool matched;
        bool value;
    } cases[] = {
        {"<v/>", true, true},
        {"<v />", true, true},
        {"<v>1</v>", true, true},
        {"<v>2</v>", true, true},
        {"<v>0</v>", true, false},
        {"<v>0x0</v>", true, false},
        {"<v>true</v>", false, false},
        {"<v></v>", false, false},
        {"<v>1</w>", false, false},
        {"<w/>", false, false},
    };
    for (const auto& c : cases) {
        // Starting from both values shows that a match really writes the flag and that a failure
        // leaves it as it was.
        for (bool initial : {false, true}) {
            DOC doc(c.xml);
            doc.xp.get_tag();
            bool v = initial;
            EXPECT_EQ(c.matched, doc.xp.parse_bool("v", v)) << c.xml;
            EXPECT_EQ(c.matched ? c.value : initial, v) << c.xml;
        }
    }
}

TEST(XmlParserTest, ParseStrCases) {
    // Ordinary text is stripped and then decoded, while CDATA is stripped only, so its &lt; stays
    // as written. Both empty forms match and give an empty string.
    const struct {
        const char* xml;
        bool matched;
        const char* value;
    } cases[] = {
        {"<v>plain</v>", true, "plain"},
        {"<v>\n   a &lt; b &amp;&amp; c   \n</v>", true, "a < b && c"},
        {"<v><![CDATA[ a &lt; b ]]></v>", true, "a &lt; b"},
        {"<v/>", true, ""},
        {"<v />", true, ""},
        {"<v></v>", true, ""},
        {"<v>x<w>", false, ""},
        {"<v><w></v>", false, ""},
        {"<v>x", false, ""},
        {"<w>x</w>", false, ""},
    };
    for (const auto& c : cases) {
        DOC doc(c.xml);
        doc.xp.get_tag();
        char buf[64];
        strcpy(buf, "unchanged");
        bool ok = doc.xp.parse_str("v", buf, sizeof(buf));
        EXPECT_EQ(c.matched, ok) << c.xml;
        // The contents of the char buffer are checked only after a match. The std::string reader
        // below is held to more: it must leave its target unchanged on failure.
        if (ok) {
            EXPECT_STREQ(c.value, buf) << c.xml;
        }

        // The first reader has consumed the stream, so the second one needs a fresh document.
        DOC doc2(c.xml);
        doc2.xp.get_tag();
        std::string s = "unchanged";
        EXPECT_EQ(c.matched, doc2.xp.parse_string("v", s)) << c.xml;
        EXPECT_EQ(c.matched ? c.value : "unchanged", s) << c.xml;
    }
    // A value longer than the caller's buffer overflows and does not match.
    DOC doc("<v>0123456789</v>");
    doc.xp.get_tag();
    // Room for seven characters, while the value has ten. The member reader refuses what does not
    // fit instead of cutting it.
    char small[8];
    EXPECT_FALSE(doc.xp.parse_str("v", small, sizeof(small)));
}

TEST(XmlParserTest, ParseStringTakesLongValues) {
    // Far more than token_text could hold but below the 262144 bytes of parse_string's working
    // buffer.
    std::string value(200000, 'q');
    DOC doc("<cmdline>" + value + "</cmdline><next/>");
    ASSERT_FALSE(doc.xp.get_tag());
    std::string s;
    EXPECT_TRUE(doc.xp.parse_string("cmdline", s));
    EXPECT_EQ(value, s);
    // Reaching the following element shows that the end tag was consumed along with the long
    // value.
    ASSERT_FALSE(doc.xp.get_tag());
    EXPECT_TRUE(doc.xp.token_is("next/"));
}

TEST(XmlParserTest, ReadersLeaveOtherElementsUnread) {
    // Six readers asked for another name must consume nothing, or the seventh could not read the
    // value. Record loops depend on this when they try reader after reader on one tag.
    DOC doc("<name>abc</name>");
    ASSERT_FALSE(doc.xp.get_tag());
    int i = 0;
    double d = 0;
    unsigned long long u = 0;
    bool b = false;
    char buf[16];
    std::string s;
    EXPECT_FALSE(doc.xp.parse_int("other", i));
    EXPECT_FALSE(doc.xp.parse_double("other", d));
    EXPECT_FALSE(doc.xp.parse_ulonglong("other", u));
    EXPECT_FALSE(doc.xp.parse_bool("other", b));
    EXPECT_FALSE(doc.xp.parse_str("other", buf, sizeof(buf)));
    EXPECT_FALSE(doc.xp.parse_string("other", s));
    EXPECT_TRUE(doc.xp.token_is("name"));
    EXPECT_TRUE(doc.xp.parse_str("name", buf, sizeof(buf)));
    EXPECT_STREQ("abc", buf);
    EXPECT_TRUE(doc.xp.token_is("name"));   // readers never change token_text
    // True here means end of input: the successful reader also took the end tag, so no "/name" is
    // left.
    EXPECT_TRUE(doc.xp.get_tag());
}

// The loop every record's parse runs.
struct RECORD {
    int a = 0;
    std::string b;
    bool flag = false;
    // Counts text tokens directly inside the record; text inside a skipped element never reaches
    // the loop.
    int stray_text = 0;

    int parse(XML_PARSER& xp) {
        if (!xp.parse_start("rec")) return ERR_XML_PARSE;
        while (!xp.get_tag()) {
            if (!xp.token_is_tag) {
                stray_text++;
                continue;
            }
            // The end tag is tested before the readers and the skip, as it is the only successful
            // way out of the loop.
            if (xp.token_is("/rec")) return 0;
            if (xp.parse_int("a", a)) continue;
            if (xp.parse_string("b", b)) continue;
            if (xp.parse_bool("flag", flag)) continue;
            // Skipping the element whole matters: if only its start tag were dropped, an <a>
            // nested inside it would be taken for the record's own field.
            xp.skip_unexpected(false, "RECORD::parse");
        }
        // get_tag reported the end of input or an overflow before "/rec" was seen, so the record
        // is incomplete. Fields read so far keep their values.
        return ERR_XML_PARSE;
    }
};

TEST(XmlParserTest, RecordLoopSkipsUnknownElementsWhole) {
    DOC doc(
        "<?xml version=\"1.0\"?>\n"
        "<rec>\n"
        "  <unknown>\n"
        "    <a>99</a>\n"
        "    <!-- <a>98</a> -->\n"
        "    <nested><a>97</a><![CDATA[</unknown>]]></nested>\n"
        "    <empty/>\n"
        "    text <a href='x/y'>x</a>\n"
        "  </unknown>\n"
        "  <a>5</a>\n"
        "  stray\n"
        "  <other/>\n"
        "  <b>hello &amp; bye</b>\n"
        "  <flag/>\n"
        "</rec>\n");
    RECORD r;
    EXPECT_EQ(0, r.parse(doc.xp));
    // The values 99, 98 and 97 all lie inside <unknown>, so any of them here would mean that the
    // skip ended early. The "</unknown>" in the CDATA section must not end it either, because it
    // is content and not a tag.
    EXPECT_EQ(5, r.a);
    EXPECT_EQ("hello & bye", r.b);
    EXPECT_TRUE(r.flag);
    // Only "stray" counts. Whitespace between elements gives no token, and the text inside
    // <unknown> is skipped with it.
    EXPECT_EQ(1, r.stray_text);
}

TEST(XmlParserTest, SkipWithoutEndTagConsumesTheRest) {
    // With no </unknown> the skip runs past </rec> to the end of input, so the loop never sees the
    // record's end tag and the nested <a> is not stored.
    DOC doc("<rec><unknown><a>1</a></rec>");
    RECORD r;
    EXPECT_EQ(ERR_XML_PARSE, r.parse(doc.xp));
    EXPECT_EQ(0, r.a);
}

TEST(XmlParserTest, SkipUnexpectedComplainsWhenVerbose) {
    DOC doc("<odd><x>1</x></odd><after/>");
    ASSERT_FALSE(doc.xp.get_tag());
    testing::internal::CaptureStderr();
    doc.xp.skip_unexpected(true, "GLOBAL_PREFS::parse_day");
    std::string err = testing::internal::GetCapturedStderr();
    // The message is searched for rather than compared whole, so whatever is printed before the
    // leading colon is left open.
    EXPECT_NE(std::string::npos,
              err.find(": Unrecognized XML tag '<odd>' in GLOBAL_PREFS::parse_day; skipping\n"))
        << err;
    ASSERT_FALSE(doc.xp.get_tag());
    EXPECT_TRUE(doc.xp.token_is("after/"));

    // A tag that holds '/' has nothing to skip.
    DOC doc2("<odd/><after/>");
    ASSERT_FALSE(doc2.xp.get_tag());
    testing::internal::CaptureStderr();
    doc2.xp.skip_unexpected(false, "x");
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // Had the skip looked for an end tag of "odd/", it would have swallowed <after/> on the way to
    // the end of input.
    ASSERT_FALSE(doc2.xp.get_tag());
    EXPECT_TRUE(doc2.xp.token_is("after/"));

    // Given only a tag, the skip is quiet.
    DOC doc3("<odd>1</odd><after/>");
    ASSERT_FALSE(doc3.xp.get_tag());
    testing::internal::CaptureStderr();
    // A string literal could also convert to the bool of the other overload, but const char* is
    // the better match. Taken as a bool it would mean verbose, and the empty stderr below would
    // fail.
    doc3.xp.skip_unexpected("odd");
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    ASSERT_FALSE(doc3.xp.get_tag());
    EXPECT_TRUE(doc3.xp.token_is("after/"));
}

TEST(XmlParserTest, SkipSurvivesDeepNesting) {
    std::string xml;
    // Deep enough that one stack frame per level would be likely to exhaust the stack. As all
    // levels share one name, the skip must also pair each end tag with its start and not stop at
    // the first </d>.
    const int depth = 200000;
    for (int i = 0; i < depth; i++) xml += "<d>";
    for (int i = 0; i < depth; i++) xml += "</d>";
    xml += "<after/>";
    DOC doc(xml);
    ASSERT_FALSE(doc.xp.get_tag());
    doc.xp.skip_unexpected(false, "deep");
    ASSERT_FALSE(doc.xp.get_tag());
    EXPECT_TRUE(doc.xp.token_is("after/"));
}

TEST(XmlParserTest, FreeParseStr) {
    // The value is stripped and decoded as in the member reader. Without an end tag nothing is
    // found, and the std::string target keeps its old value.
    const struct {
        const char* text;
        const char* tag;
        bool found;
        const char* value;
    } cases[] = {
        {"<soft_link>  ../../projects/x/f &amp; g\n</soft_link>", "<soft_link>", true, "../../projects/x/f & g"},
        {"<a><soft_link></soft_link>", "<soft_link>", true, ""},
        {"<soft_link>no end", "<soft_link>", false, ""},
        {"nothing here", "<soft_link>", false, ""},
    };
    for (const auto& c : cases) {
        char buf[64];
        EXPECT_EQ(c.found, parse_str(c.text, c.tag, buf, sizeof(buf))) << c.text;
        if (c.found) {
            EXPECT_STREQ(c.value, buf) << c.text;
        }
        std::string s = "unchanged";
        EXPECT_EQ(c.found, parse_str(c.text, c.tag, s)) << c.text;
        EXPECT_EQ(c.found ? c.value : "unchanged", s) << c.text;
    }
    char small[4];
    // This function cuts a long value and still reports success, unlike the member parse_str,
    // which returns false on overflow.
    EXPECT_TRUE(parse_str("<a>abcdef</a>", "<a>", small, sizeof(small)));
    EXPECT_STREQ("abc", small);
    std::string s;
    EXPECT_TRUE(parse_str(("<a>" + std::string(2000, 'z') + "</a>").c_str(), "<a>", s));
    // The std::string form is limited too: 2000 characters come back as the first 1023.
    EXPECT_EQ(std::string(1023, 'z'), s);
}

TEST(XmlParserTest, FreeNumbersAndBool) {
    int i = -1;
    // Leading blanks are accepted and the end tag need not follow directly, so these functions are
    // more lenient than the member readers, which refuse text such as 12abc.
    EXPECT_TRUE(parse_int("<x><port> 8080</port>", "<port>", i));
    EXPECT_EQ(8080, i);
    EXPECT_TRUE(parse_int("<port>0x10junk", "<port>", i));   // stops at the first non-digit
    EXPECT_EQ(16, i);
    // Reset so that the single check after the three failures proves that none of them wrote a
    // value.
    i = -1;
    EXPECT_FALSE(parse_int("<port>abc</port>", "<port>", i));
    EXPECT_FALSE(parse_int("<port>99999999999</port>", "<port>", i));
    EXPECT_FALSE(parse_int("<other>1</other>", "<port>", i));
    EXPECT_EQ(-1, i);

    double d = -1;
    EXPECT_TRUE(parse_double("<wss>1.5e6</wss>", "<wss>", d));
    EXPECT_EQ(1.5e6, d);
    d = -1;
    EXPECT_FALSE(parse_double("<wss>inf</wss>", "<wss>", d));
    EXPECT_FALSE(parse_double("<wss>nan</wss>", "<wss>", d));
    EXPECT_FALSE(parse_double("<wss>1e999</wss>", "<wss>", d));
    EXPECT_FALSE(parse_double("<wss>x</wss>", "<wss>", d));
    EXPECT_EQ(-1, d);

    const struct {
        const char* text;
        bool found;
        bool value;
    } bool_cases[] = {
        {"<suspend_network/>", true, true},
        {"<suspend_network />", true, true},
        {"<suspend_network>1</suspend_network>", true, true},
        {"<suspend_network>0</suspend_network>", true, false},
        {"<suspend_network>true</suspend_network>", false, false},
        {"suspend_network", false, false},
        {"<other/>", false, false},
    };
    for (const auto& c : bool_cases) {
        // Starting from the opposite of the expected value means that a match which forgot to
        // write would be noticed.
        bool v = !c.value;
        EXPECT_EQ(c.found, parse_bool(c.text, "suspend_network", v)) << c.text;
        if (c.found) {
            EXPECT_EQ(c.value, v) << c.text;
        }
    }
}

TEST(XmlParserTest, ParseAttr) {
    char buf[16];
    parse_attr("<venue name=\"home\">", "name", buf, sizeof(buf));
    EXPECT_STREQ("home", buf);
    // The limit is the length passed in, not the array's size: 5 allows four characters and the
    // terminator.
    parse_attr("<venue name=\"a long venue name\">", "name", buf, 5);
    EXPECT_STREQ("a lo", buf);
    // A leftover "x" would show that the output was not cleared; an unterminated or absent
    // attribute must give an empty string.
    strcpy(buf, "x");
    parse_attr("<venue name=\"unterminated>", "name", buf, sizeof(buf));
    EXPECT_STREQ("", buf);
    strcpy(buf, "x");
    parse_attr("<venue>", "name", buf, sizeof(buf));
    EXPECT_STREQ("", buf);
}

TEST(XmlParserTest, XmlUnescape) {
    // One pass means that decoded output is not decoded again, so &amp;lt; ends as &lt; and not as
    // <. Character numbers keep their low 8 bits: 321 - 256 = 65, which is 'A'. A reference
    // without a ';' ends after its digits.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&amp;amp;", "&amp;"},
        {"&amp;lt;", "&lt;"},
        {"&#65;BC", "ABC"},
        {"&#65BC", "ABC"},
        {"x&#66;y&#67;z", "xByCz"},
        {"&#321;", "A"},              // low 8 bits of 321
        {"a&#66 b; c", "aB c"},       // the reference ends after the next ';'
        {"a&#x41;b", "a"},            // no decimal digits: character 0 ends the text
        {"AT&T & co", "AT&T & co"},
        {"&unknown;", "&unknown;"},
        {"&", "&"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Decoding works in place, so the literal is first copied into writable memory.
        std::string buf = c.in;
        xml_unescape(&buf[0]);
        // Comparing through c_str stops at the first NUL. The string object keeps its old length
        // after decoding, so comparing the objects themselves would fail wherever the text got
        // shorter.
        EXPECT_STREQ(c.out, buf.c_str()) << c.in;
    }
}

TEST(XmlParserTest, Strcatdup) {
    // The text must come from malloc, as strdup's does, because strcatdup may replace or free the
    // block. It takes the pointer by reference, so the final free gets the current block.
    char* text = strdup("ab");
    ASSERT_EQ(0, strcatdup(text, "cd"));
    ASSERT_EQ(0, strcatdup(text, ""));
    EXPECT_STREQ("abcd", text);
    free(text);
}

class DupElementTest : public SlotDirTest {
  protected:
    // Reads `xml` up to the start tag of project_preferences with the parser,
    // then copies the element with dup_element from the same stream.
    int dup(const std::string& xml, std::string& out, std::string* next_tag = nullptr) {
        write_slot_file("init_data.xml", xml);
        FILE* f = fopen("init_data.xml", "re");
        if (!f) return ERR_FOPEN;
        MIOFILE mf;
        // The parser and dup_element read through the same FILE and share its position. The copy
        // therefore starts right after the '>' of the start tag only as long as the parser has
        // read no further than that.
        mf.init_file(f);
        XML_PARSER xp(&mf);
        // This stays the result when the start tag is never found.
        int retval = ERR_XML_PARSE;
        while (!xp.get_tag()) {
            if (!xp.token_is("project_preferences")) continue;
            // A marker that is neither null nor a real block and is never dereferenced; it only
            // shows whether dup_element wrote to the pointer on failure.
            char* text = reinterpret_cast<char*>(1);
            char* before = text;
            retval = dup_element(f, "project_preferences", &text);
            if (retval == 0) {
                out = text;
                free(text);
                // Reading on with the same parser shows where the copy left the stream.
                if (next_tag && !xp.get_tag()) *next_tag = xp.token_text;
            } else {
                EXPECT_EQ(before, text);   // *out untouched on failure
            }
            break;
        }
        fclose(f);
        return retval;
    }
};

TEST_F(DupElementTest, CopiesContentLines) {
    std::string out, next;
    ASSERT_EQ(0, dup("<app_init_data>\n<project_preferences>\n<a>1</a>\n</project_preferences>\n"
                     "<after>2</after>\n</app_init_data>\n",
                     out, &next));
    // The empty line is expected: the start tag is written with its own newline, and the rest of
    // the original start tag line, just a newline, follows as the first content.
    EXPECT_EQ("<project_preferences>\n\n<a>1</a>\n</project_preferences>\n", out);
    EXPECT_EQ("after", next);   // the parser goes on after the copied element
}

TEST_F(DupElementTest, KeepsContentBeforeEndTagOnTheSameLine) {
    std::string out;
    ASSERT_EQ(0, dup("<project_preferences>\n<a>1</a></project_preferences>\n", out));
    EXPECT_EQ("<project_preferences>\n\n<a>1</a></project_preferences>\n", out);
    ASSERT_EQ(0, dup("<project_preferences><a>1</a><b>2</b></project_preferences>\n", out));
    // Here content follows the start tag on its line, so there is only the newline written after
    // the tag and no empty line.
    EXPECT_EQ("<project_preferences>\n<a>1</a><b>2</b></project_preferences>\n", out);
    // Indentation alone before the end tag is layout, not content.
    ASSERT_EQ(0, dup("<project_preferences>\n  <a>1</a>\n  </project_preferences>\n", out));
    EXPECT_EQ("<project_preferences>\n\n  <a>1</a>\n</project_preferences>\n", out);
}

TEST_F(DupElementTest, LongLinesArriveInPieces) {
    // 1008 characters including the newline. Whatever pieces it is read in, they must be joined
    // without extra line breaks and without taking a piece for the end of the element.
    std::string long_line = "<a>" + std::string(1000, 'v') + "</a>\n";
    std::string out;
    ASSERT_EQ(0, dup("<project_preferences>\n" + long_line + "</project_preferences>\n", out));
    EXPECT_EQ("<project_preferences>\n\n" + long_line + "</project_preferences>\n", out);
}

TEST_F(DupElementTest, MissingEndTagIsAParseError) {
    std::string out = "unchanged";
    // The helper assigns out only on success, and it also checks that the pointer given to
    // dup_element was left alone.
    EXPECT_EQ(ERR_XML_PARSE, dup("<project_preferences>\n<a>1</a>\n", out));
    EXPECT_EQ("unchanged", out);
}

}  // namespace
