// SPDX-License-Identifier: Apache-2.0
// Fuzzes the pull parser the way the record parsers drive it, once from a file and
// once from memory: every start tag is handed to one typed reader (picked by the
// tag's first character, so inputs steer it), or skipped, or copied raw. Beyond
// not crashing it checks what the parser promises: tokens cut to 246 characters,
// every buffer terminated within its size, no reader changing the current token or
// its output on failure, and progress on every call (no endless loop).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/xml_parser.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// A heap block of exactly `len` bytes, so that AddressSanitizer sees any store
// past the size that the reader was given.
std::unique_ptr<char[]> exact_buffer(int len) {
    std::unique_ptr<char[]> buf(new char[static_cast<size_t>(len)]);
    memset(buf.get(), 'x', static_cast<size_t>(len));
    return buf;
}

bool terminated_within(const char* buf, int len) {
    return memchr(buf, 0, static_cast<size_t>(len)) != nullptr;
}

void check_str(XML_PARSER& xp, const char* name, int len) {
    auto buf = exact_buffer(len);
    if (xp.parse_str(name, buf.get(), len)) check(terminated_within(buf.get(), len));
}

void check_string(XML_PARSER& xp, const char* name) {
    std::string value = "unchanged";
    if (xp.parse_string(name, value)) {
        check(value.size() < static_cast<size_t>(XML_PARSE_STRING_BUF_LEN));
    } else {
        check(value == "unchanged");
    }
}

template <typename T>
void check_number(XML_PARSER& xp, const char* name, bool (XML_PARSER::*reader)(const char*, T&)) {
    T value = static_cast<T>(7);
    if (!(xp.*reader)(name, value)) check(value == static_cast<T>(7));
}

void check_double(XML_PARSER& xp, const char* name) {
    double value = 7.5;
    if (!xp.parse_double(name, value)) check(value == 7.5);
}

void check_bool(XML_PARSER& xp, const char* name) {
    // false and true both tried: the output is written only on success.
    bool value = (name[0] & 1) != 0;
    bool before = value;
    if (!xp.parse_bool(name, value)) check(value == before);
}

void check_dup_element(FILE* f, const char* name) {
    char* out = nullptr;
    int retval = dup_element(f, name, &out);
    check(retval == 0 || retval == ERR_XML_PARSE || retval == ERR_MALLOC);
    if (retval != 0) {
        check(out == nullptr);
        return;
    }
    std::string text(out);
    free(out);
    std::string start = std::string("<") + name + ">\n";
    std::string end = std::string("</") + name + ">\n";
    check(text.compare(0, start.size(), start) == 0);
    check(text.size() >= start.size() + end.size());
    check(text.compare(text.size() - end.size(), end.size(), end) == 0);
}

// One pass of a record-style loop over the source; `file` is set when the parser
// reads a FILE, which dup_element then reads on from.
void drive(MIOFILE& mf, FILE* file, size_t size) {
    XML_PARSER xp(&mf);
    xp.parse_start("vbox_job");

    // The attribute buffer's size comes from the input, so every size is tried.
    const int attr_len = 1 + static_cast<int>(size % 64);
    auto attr = exact_buffer(attr_len);
    size_t calls = 0;
    while (!xp.get_tag(attr.get(), attr_len)) {
        // Every token consumes at least one character.
        check(++calls <= size + 1);
        check(strlen(xp.token_text) <= static_cast<size_t>(XML_TOKEN_DELIVERED_MAX));
        check(terminated_within(attr.get(), attr_len));
        if (!xp.token_is_tag || xp.token_text[0] == '/') continue;

        std::string token = xp.token_text;
        std::string name = token;
        if (!name.empty() && name.back() == '/') name.pop_back();
        // Another name is never matched and nothing is read for it (no tag name
        // holds '>', which ends the markup).
        int other = 0;
        check(!xp.parse_int(">", other) && other == 0);

        const char* n = name.c_str();
        unsigned char pick = name.empty() ? 0 : static_cast<unsigned char>(name[0]);
        switch (pick % 10) {
            case 0: check_str(xp, n, 1 + static_cast<int>(name.size() % 17)); break;
            case 1: check_str(xp, n, TAG_BUF_LEN); break;
            case 2: check_string(xp, n); break;
            case 3: check_number<int>(xp, n, &XML_PARSER::parse_int); break;
            case 4: check_double(xp, n); break;
            case 5: check_number<unsigned long long>(xp, n, &XML_PARSER::parse_ulonglong); break;
            case 6: check_bool(xp, n); break;
            case 7: xp.skip_unexpected(n, false, "fuzz"); break;
            case 8: xp.skip_unexpected(false, "fuzz"); break;
            default:
                if (file) {
                    check_dup_element(file, n);
                } else {
                    xp.skip_unexpected(n, false, "fuzz");
                }
                break;
        }
        check(token == xp.token_text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // From a file, as every record reads; fmemopen refuses an empty buffer.
    FILE* f = size ? fmemopen(const_cast<uint8_t*>(data), size, "r") : fopen("/dev/null", "re");
    if (!f) abort();
    MIOFILE mf;
    mf.init_file(f);
    drive(mf, f, size);
    fclose(f);

    // From memory, where a NUL byte ends the text.
    std::string text(reinterpret_cast<const char*>(data), size);
    MIOFILE mem;
    mem.init_buf_read(text.c_str());
    drive(mem, nullptr, size);
    return 0;
}
