// SPDX-License-Identifier: Apache-2.0
// The forward-only pull parser that every record reads its XML with, plus free
// functions that pick one value out of a text held in memory. Not a general XML
// processor: no namespaces, no document type, attributes only as raw text.
// A parser is used by one thread; it does not own its MIOFILE.
#ifndef VELMARA_LIB_XML_PARSER_H_
#define VELMARA_LIB_XML_PARSER_H_

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/miofile.h"

// Token kinds returned by XML_PARSER::get_aux and the two scanners.
enum {
    XML_TOKEN_COMMENT = 1,   // a comment was skipped (get_aux never returns it)
    XML_TOKEN_EOF = 2,
    XML_TOKEN_CDATA = 3,
    XML_TOKEN_TAG = 4,
    XML_TOKEN_TEXT = 5,
    XML_TOKEN_OVERFLOW = 6,  // the token did not fit the caller's buffer
};

// Size of the typed readers' working buffers (value text and end tag).
constexpr int TAG_BUF_LEN = 256;
// Size of token_text.
constexpr int XML_TOKEN_TEXT_LEN = 4096;
// get_tag delivers at most this many characters of a token.
constexpr int XML_TOKEN_DELIVERED_MAX = 246;
// Working buffer of parse_string.
constexpr int XML_PARSE_STRING_BUF_LEN = 262144;

class XML_PARSER {
  public:
    // The last token read by get_tag: a tag's name with its markers (an end tag
    // keeps its leading '/', a self-closing tag its trailing '/'), or text/CDATA.
    char token_text[XML_TOKEN_TEXT_LEN];
    // True when the last token was a tag.
    bool token_is_tag;
    // Where characters come from; not owned.
    MIOFILE* source;

    explicit XML_PARSER(MIOFILE* mf);

    // Reads the next token into token_text (cut to 246 characters). True at end
    // of input or on overflow; false when a token was delivered.
    bool get_tag(char* attr_buf = nullptr, int attr_len = 0);
    bool token_is(const char* name) const { return strcmp(token_text, name) == 0; }

    // One token into buf (len bytes) and, for a tag, its attribute text into
    // attr_buf (may be null). Returns an XML_TOKEN_* kind (never COMMENT).
    int get_aux(char* buf, int len, char* attr_buf, int attr_len);
    // True when the document's first element (after an XML declaration) is name.
    bool parse_start(const char* name);

    // Typed readers: called right after get_tag returned a start tag. Each
    // returns false without reading when token_text is not `name`, so callers
    // try them one after another. They never change token_text.
    bool parse_str(const char* name, char* buf, int len);
    bool parse_string(const char* name, std::string& value);
    bool parse_int(const char* name, int& value);
    bool parse_double(const char* name, double& value);
    bool parse_ulonglong(const char* name, unsigned long long& value);
    bool parse_bool(const char* name, bool& value);

    // Skips the element whose start tag is `tag` up to its end tag, after an
    // optional complaint on stderr naming `where`. Uses token_text when no tag
    // is given.
    void skip_unexpected(const char* tag, bool verbose = false, const char* where = "");
    void skip_unexpected(bool verbose = false, const char* where = "") {
        skip_unexpected(token_text, verbose, where);
    }

    // Skips a comment after its opener: XML_TOKEN_COMMENT, or XML_TOKEN_EOF.
    int scan_comment();
    // Reads a CDATA section's content after its opener into buf:
    // XML_TOKEN_CDATA, or XML_TOKEN_EOF.
    int scan_cdata(char* buf, int len);
    // parse_str without the self-closing form.
    bool parse_str_aux(const char* name, char* buf, int len);

  private:
    // The next character, or EOF; a NUL byte also ends the input.
    int get_char_() {
        int c = source->get_char();
        return c == 0 ? EOF : c;
    }
    // Reads the token after a typed reader's start tag, then its end tag.
    int read_value_(char* buf, int len, const char* end_tag);
    bool read_end_tag_(const char* end_tag);
    // True when token_text is name's self-closing tag ("name/").
    bool is_self_closing_(const char* name) const;
    // The numeric readers' common body: `convert` turns the value text into a
    // number (false when the text is not one); an empty element gives 0.
    template <typename T, typename CONVERT>
    bool parse_number_(const char* name, T& value, CONVERT convert);
};

// Free functions on a text in memory. start_tag is the complete start tag
// with its angle brackets ("<soft_link>"); parse_bool takes the bare name.
bool parse_str(const char* text, const char* start_tag, char* out, int len);
bool parse_str(const char* text, const char* start_tag, std::string& out);
bool parse_int(const char* text, const char* start_tag, int& value);
bool parse_double(const char* text, const char* start_tag, double& value);
bool parse_bool(const char* text, const char* name, bool& value);
// The text between the double quotes that follow attr_name ("" when absent).
void parse_attr(const char* text, const char* attr_name, char* out, int len);
// Decodes &lt; &gt; &quot; &apos; &amp; and decimal &#NN; in place, one pass.
void xml_unescape(char* text);
// Copies the element `name`, whose start tag the caller has just consumed from
// `file`, as raw text (start tag, content lines, end tag) into a malloc'ed
// *out that the caller frees. 0, ERR_XML_PARSE (end of file first) or ERR_MALLOC.
int dup_element(FILE* file, const char* name, char** out);
// Appends more to the malloc'ed text; on failure text is freed, set to null,
// and the result is ERR_MALLOC.
int strcatdup(char*& text, const char* more);

#endif  // VELMARA_LIB_XML_PARSER_H_
