// SPDX-License-Identifier: Apache-2.0
// XML_PARSER's tokeniser and typed readers, and the free functions on texts in memory.
#include "lib/xml_parser.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/str_util.h"
#include "lib/util.h"

namespace {

// ASCII whitespace only: bytes of 128 and above count as letters.
inline bool is_xml_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// "/" + name into a TAG_BUF_LEN buffer (a longer name is cut).
void make_end_tag(char* end_tag, const char* name) {
    snprintf(end_tag, TAG_BUF_LEN, "/%s", name);
}

// An element's whole text as an int, the way strtol reads it: leading white space
// allowed, C's bases (0x hexadecimal, a leading 0 octal), nothing after the
// number, and a value within int's range. An empty text, where strtol converts
// nothing but stops at the end, reads as 0.
bool element_text_to_int(const char* text, int& out) {
    if (!*text) {
        out = 0;
        return true;
    }
    std::string_view whole(text);
    std::string_view number = leading_number(whole, 0);
    if (number.data() + number.size() != whole.data() + whole.size()) return false;
    return read_int(number, INT_MIN, INT_MAX, out, 0) == INT_TEXT_NUMBER;
}

}  // namespace

XML_PARSER::XML_PARSER(MIOFILE* mf) : token_is_tag(false), source(mf) {
    token_text[0] = 0;
}

int XML_PARSER::scan_comment() {
    // Only the last two characters are needed to see "-->" end at the current one.
    int prev2 = 0, prev1 = 0;
    for (;;) {
        int c = get_char_();
        if (c == EOF) return XML_TOKEN_EOF;
        if (c == '>' && prev1 == '-' && prev2 == '-') return XML_TOKEN_COMMENT;
        prev2 = prev1;
        prev1 = c;
    }
}

int XML_PARSER::scan_cdata(char* buf, int len) {
    int n = 0;
    for (;;) {
        int c = get_char_();
        if (c == EOF) {
            if (len > 0) buf[n] = 0;
            return XML_TOKEN_EOF;
        }
        bool stored = false;
        if (n < len - 1) {
            buf[n++] = static_cast<char>(c);
            stored = true;
        }
        // A "]]>" can only newly appear ending at a '>' that was just stored;
        // once the buffer is full the section runs to the end of input.
        if (c == '>' && stored && n >= 3 && buf[n - 2] == ']' && buf[n - 3] == ']') {
            buf[n - 3] = 0;
            return XML_TOKEN_CDATA;
        }
    }
}

int XML_PARSER::get_aux(char* buf, int len, char* attr_buf, int attr_len) {
    if (len <= 0) return XML_TOKEN_OVERFLOW;
    if (!attr_buf) attr_len = 0;
    if (attr_len > 0) attr_buf[0] = 0;   // no attributes unless a tag brings some
restart:
    int c;
    do {
        c = get_char_();
    } while (c != EOF && is_xml_space(c));
    if (c == EOF) {
        buf[0] = 0;
        return XML_TOKEN_EOF;
    }

    if (c != '<') {
        int n = 0;
        buf[n++] = static_cast<char>(c);
        for (;;) {
            c = get_char_();
            if (c == EOF) {
                buf[n < len ? n : len - 1] = 0;
                return XML_TOKEN_EOF;
            }
            if (c == '<') {
                source->_ungetc(c);
                break;
            }
            if (n >= len - 1) {
                buf[len - 1] = 0;
                return XML_TOKEN_OVERFLOW;
            }
            buf[n++] = static_cast<char>(c);
        }
        if (n >= len) n = len - 1;   // len 1: the first character did not fit
        buf[n] = 0;
        strip_whitespace(buf);
        return XML_TOKEN_TEXT;
    }

    int n = 0;          // characters stored in the name
    int na = 0;         // characters stored in attr_buf
    bool name_ended = false;
    for (int count = 0;; count++) {
        c = get_char_();
        if (c == EOF) {
            buf[n] = 0;
            if (attr_len > 0) attr_buf[na] = 0;
            return XML_TOKEN_EOF;
        }
        if (c == '>') {
            buf[n] = 0;
            if (attr_len > 0) attr_buf[na] = 0;
            strip_whitespace(buf);
            return XML_TOKEN_TAG;
        }
        if (is_xml_space(c) || (name_ended && c != '/')) {
            // The whitespace that ends the name is not copied; later whitespace is.
            if (name_ended && na < attr_len - 1) attr_buf[na++] = static_cast<char>(c);
            if (is_xml_space(c)) name_ended = true;
        } else {
            // A '/' always goes to the name, even among the attributes.
            if (n >= len - 1) {
                buf[n] = 0;
                if (attr_len > 0) attr_buf[na] = 0;
                return XML_TOKEN_OVERFLOW;
            }
            buf[n++] = static_cast<char>(c);
        }
        if (count == 2 && n >= 3 && memcmp(buf, "!--", 3) == 0) {
            if (scan_comment() == XML_TOKEN_EOF) {
                buf[0] = 0;
                return XML_TOKEN_EOF;
            }
            goto restart;   // comments are invisible to callers
        }
        if (count == 7 && n >= 8 && memcmp(buf, "![CDATA[", 8) == 0) {
            int retval = scan_cdata(buf, len - 8);
            if (retval == XML_TOKEN_EOF) return XML_TOKEN_EOF;
            strip_whitespace(buf);
            return XML_TOKEN_CDATA;
        }
    }
}

bool XML_PARSER::get_tag(char* attr_buf, int attr_len) {
    int retval = get_aux(token_text, XML_TOKEN_TEXT_LEN, attr_buf, attr_len);
    switch (retval) {
        case XML_TOKEN_EOF:
        case XML_TOKEN_OVERFLOW:
            return true;
        case XML_TOKEN_TAG:
            token_is_tag = true;
            break;
        default:
            token_is_tag = false;
            break;
    }
    strip_whitespace(token_text);
    if (strlen(token_text) > static_cast<size_t>(XML_TOKEN_DELIVERED_MAX)) {
        token_text[XML_TOKEN_DELIVERED_MAX] = 0;
    }
    return false;
}

bool XML_PARSER::parse_start(const char* name) {
    char buf[TAG_BUF_LEN];
    int retval = get_aux(buf, sizeof(buf), nullptr, 0);
    if (retval == XML_TOKEN_EOF || retval == XML_TOKEN_OVERFLOW) return false;
    if (retval != XML_TOKEN_TAG) {
        token_is_tag = false;
        return false;
    }
    token_is_tag = true;
    if (strstr(buf, "?xml")) {
        retval = get_aux(buf, sizeof(buf), nullptr, 0);
        if (retval != XML_TOKEN_TAG) {
            if (retval == XML_TOKEN_TEXT || retval == XML_TOKEN_CDATA) token_is_tag = false;
            return false;
        }
    }
    return strcmp(buf, name) == 0;
}

// Reads the token that must close a typed reader's value.
bool XML_PARSER::read_end_tag_(const char* end_tag) {
    char buf[TAG_BUF_LEN];
    int retval = get_aux(buf, sizeof(buf), nullptr, 0);
    if (retval == XML_TOKEN_EOF || retval == XML_TOKEN_OVERFLOW) return false;
    if (retval != XML_TOKEN_TAG) {
        token_is_tag = false;
        return false;
    }
    token_is_tag = true;
    return strcmp(buf, end_tag) == 0;
}

bool XML_PARSER::parse_str_aux(const char* name, char* buf, int len) {
    if (strcmp(token_text, name) != 0) return false;
    char end_tag[TAG_BUF_LEN];
    make_end_tag(end_tag, name);

    int retval = get_aux(buf, len, nullptr, 0);
    if (retval == XML_TOKEN_EOF || retval == XML_TOKEN_OVERFLOW) return false;
    if (retval == XML_TOKEN_TAG) {
        if (strcmp(buf, end_tag) != 0) return false;
        buf[0] = 0;   // start tag directly followed by its end tag
        return true;
    }
    bool is_cdata = (retval == XML_TOKEN_CDATA);
    if (!read_end_tag_(end_tag)) return false;
    if (!is_cdata) xml_unescape(buf);
    return true;
}

bool XML_PARSER::is_self_closing_(const char* name) const {
    size_t n = strlen(token_text);
    return n > 0 && token_text[n - 1] == '/' && strlen(name) == n - 1 &&
           strncmp(token_text, name, n - 1) == 0;
}

bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
    if (len <= 0) return false;
    if (is_self_closing_(name)) {
        buf[0] = 0;
        return true;
    }
    return parse_str_aux(name, buf, len);
}

bool XML_PARSER::parse_string(const char* name, std::string& value) {
    if (is_self_closing_(name)) {
        value.clear();
        return true;
    }
    // Cheap rejection first: the big buffer is only allocated for our element.
    if (strcmp(token_text, name) != 0) return false;
    // Left uninitialised: get_aux terminates whatever it stores.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[XML_PARSE_STRING_BUF_LEN]);
    if (!buf) return false;
    if (!parse_str_aux(name, buf.get(), XML_PARSE_STRING_BUF_LEN)) return false;
    value = buf.get();
    return true;
}

// Shared first half of the numeric readers: the value token after the start
// tag. Returns XML_TOKEN_TAG for an empty element (value 0), XML_TOKEN_TEXT
// with the text in buf, or XML_TOKEN_EOF for every failure.
int XML_PARSER::read_value_(char* buf, int len, const char* end_tag) {
    int retval = get_aux(buf, len, nullptr, 0);
    if (retval == XML_TOKEN_EOF || retval == XML_TOKEN_OVERFLOW) return XML_TOKEN_EOF;
    if (retval == XML_TOKEN_TAG) {
        token_is_tag = true;
        return strcmp(buf, end_tag) == 0 ? XML_TOKEN_TAG : XML_TOKEN_EOF;
    }
    token_is_tag = false;
    return XML_TOKEN_TEXT;
}

template <typename T, typename CONVERT>
bool XML_PARSER::parse_number_(const char* name, T& value, CONVERT convert) {
    if (strcmp(token_text, name) != 0) return false;
    char end_tag[TAG_BUF_LEN], buf[TAG_BUF_LEN];
    make_end_tag(end_tag, name);
    int retval = read_value_(buf, sizeof(buf), end_tag);
    if (retval == XML_TOKEN_EOF) return false;
    if (retval == XML_TOKEN_TAG) {
        value = 0;
        return true;
    }
    T v;
    if (!convert(buf, v)) return false;
    if (!read_end_tag_(end_tag)) return false;
    value = v;
    return true;
}

bool XML_PARSER::parse_int(const char* name, int& value) {
    return parse_number_(name, value, [](const char* text, int& v) {
        return element_text_to_int(text, v);
    });
}

bool XML_PARSER::parse_double(const char* name, double& value) {
    return parse_number_(name, value, [](const char* text, double& v) {
        char* end;
        errno = 0;
        v = strtod(text, &end);
        // "nan" and "inf" are no amounts: every value read here is compared and
        // added, and a NaN passes every "<=" test as false.
        return !errno && !*end && std::isfinite(v);
    });
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& value) {
    return parse_number_(name, value, [](const char* text, unsigned long long& v) {
        char* end;
        errno = 0;
        v = strtoull(text, &end, 0);
        return !errno && !*end;
    });
}

bool XML_PARSER::parse_bool(const char* name, bool& value) {
    if (is_self_closing_(name)) {
        value = true;
        return true;
    }
    if (strcmp(token_text, name) != 0) return false;
    char end_tag[TAG_BUF_LEN], buf[TAG_BUF_LEN];
    make_end_tag(end_tag, name);
    int retval = get_aux(buf, sizeof(buf), nullptr, 0);
    if (retval == XML_TOKEN_EOF || retval == XML_TOKEN_OVERFLOW) return false;
    if (retval == XML_TOKEN_TAG) {
        // An empty element is not a boolean, unlike for the numeric readers.
        token_is_tag = true;
        return false;
    }
    token_is_tag = false;
    char* end;
    long v = strtol(buf, &end, 0);
    if (*end) return false;
    if (!read_end_tag_(end_tag)) return false;
    value = (v != 0);
    return true;
}

void XML_PARSER::skip_unexpected(const char* tag, bool verbose, const char* where) {
    if (verbose) {
        fprintf(stderr, "%s: Unrecognized XML tag '<%s>' in %s; skipping\n",
                time_to_string(dtime()), tag, where);
    }
    if (strchr(tag, '/')) return;

    // Each open element waits for its own end tag. Kept on the heap rather than
    // by recursion, so that deeply nested input cannot exhaust the stack.
    std::vector<std::string> open_end_tags;
    open_end_tags.push_back(std::string("/") + tag);
    char buf[TAG_BUF_LEN];
    while (!open_end_tags.empty()) {
        int retval = get_aux(buf, sizeof(buf), nullptr, 0);
        if (retval == XML_TOKEN_EOF) return;
        if (retval != XML_TOKEN_TAG) continue;   // text, CDATA, an abandoned long name
        if (open_end_tags.back() == buf) {
            open_end_tags.pop_back();
        } else if (!strchr(buf, '/')) {
            open_end_tags.push_back(std::string("/") + buf);
        }
    }
}

bool parse_str(const char* text, const char* start_tag, char* out, int len) {
    if (len <= 0) return false;
    const char* p = strstr(text, start_tag);
    if (!p) return false;
    p = strchr(p, '>');
    if (!p) return false;
    p++;
    const char* q = strchr(p, '<');
    if (!q) return false;
    size_t n = static_cast<size_t>(q - p);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(out, p, n);
    out[n] = 0;
    strip_whitespace(out);
    xml_unescape(out);
    return true;
}

bool parse_str(const char* text, const char* start_tag, std::string& out) {
    char buf[1024];
    if (!parse_str(text, start_tag, buf, sizeof(buf))) return false;
    out = buf;
    return true;
}

bool parse_int(const char* text, const char* start_tag, int& value) {
    const char* p = strstr(text, start_tag);
    if (!p) return false;
    p += strlen(start_tag);
    // The number right after the tag; whatever follows it does not matter.
    int v;
    if (read_int(leading_number(p, 0), INT_MIN, INT_MAX, v, 0) != INT_TEXT_NUMBER) return false;
    value = v;
    return true;
}

bool parse_double(const char* text, const char* start_tag, double& value) {
    const char* p = strstr(text, start_tag);
    if (!p) return false;
    p += strlen(start_tag);
    char* end;
    errno = 0;
    double v = strtod(p, &end);
    if (end == p || errno || !gavra_is_finite(v)) return false;
    value = v;
    return true;
}

bool parse_bool(const char* text, const char* name, bool& value) {
    if (!strstr(text, name)) return false;
    std::string tag = std::string("<") + name;
    if (strstr(text, (tag + "/>").c_str()) || strstr(text, (tag + " />").c_str())) {
        value = true;
        return true;
    }
    const char* p = strstr(text, (tag + ">").c_str());
    if (!p) return false;
    p += tag.size() + 1;
    char* end;
    errno = 0;
    long v = strtol(p, &end, 0);
    if (end == p || errno) return false;
    value = (v != 0);
    return true;
}

void parse_attr(const char* text, const char* attr_name, char* out, int len) {
    if (len <= 0) return;
    out[0] = 0;
    const char* p = strstr(text, attr_name);
    if (!p) return;
    p = strchr(p + strlen(attr_name), '"');
    if (!p) return;
    p++;
    const char* q = strchr(p, '"');
    if (!q) return;
    size_t n = static_cast<size_t>(q - p);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(out, p, n);
    out[n] = 0;
}

void xml_unescape(char* text) {
    static const struct {
        const char* entity;
        size_t len;
        char c;
    } entities[] = {
        {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}, {"&amp;", 5, '&'},
    };
    char* q = text;
    const char* p = text;
    while (*p) {
        if (*p != '&') {
            *q++ = *p++;
            continue;
        }
        bool replaced = false;
        for (const auto& e : entities) {
            if (strncmp(p, e.entity, e.len) == 0) {
                *q++ = e.c;
                p += e.len;
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        if (p[1] == '#') {
            char c = static_cast<char>(atoi(p + 2) & 0xff);
            const char* semi = strchr(p + 2, ';');
            if (semi) {
                p = semi + 1;
            } else {
                p += 2;
                while (*p >= '0' && *p <= '9') p++;
            }
            // A reference to character 0 ends the text there.
            if (c == 0) break;
            *q++ = c;
            continue;
        }
        *q++ = *p++;
    }
    *q = 0;
}

int strcatdup(char*& text, const char* more) {
    size_t old_len = text ? strlen(text) : 0;
    size_t more_len = strlen(more);
    char* p = static_cast<char*>(realloc(text, old_len + more_len + 1));
    if (!p) {
        free(text);   // nobody else holds the old block once text is null
        text = nullptr;
        return ERR_MALLOC;
    }
    memcpy(p + old_len, more, more_len + 1);
    text = p;
    return 0;
}

namespace {

// True when s holds anything but ASCII whitespace.
bool has_content(const char* s, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (!is_xml_space(static_cast<unsigned char>(s[i]))) return true;
    }
    return false;
}

}  // namespace

int dup_element(FILE* file, const char* name, char** out) {
    std::string start_tag = std::string("<") + name + ">";
    std::string end_tag = std::string("</") + name + ">";
    char* text = nullptr;
    if (strcatdup(text, (start_tag + "\n").c_str())) return ERR_MALLOC;
    char line[256];
    while (fgets(line, sizeof(line), file)) {
        const char* p = strstr(line, end_tag.c_str());
        if (!p) {
            if (strcatdup(text, line)) return ERR_MALLOC;
            continue;
        }
        // Keep the element's content that stands before the end tag on its line.
        size_t n = static_cast<size_t>(p - line);
        if (has_content(line, n)) {
            line[n] = 0;
            if (strcatdup(text, line)) return ERR_MALLOC;
        }
        if (strcatdup(text, (end_tag + "\n").c_str())) return ERR_MALLOC;
        *out = text;
        return 0;
    }
    free(text);
    return ERR_XML_PARSE;
}
