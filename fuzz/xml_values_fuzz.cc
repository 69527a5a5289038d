// SPDX-License-Identifier: Apache-2.0
// Fuzzes the free functions that pick one value out of a text in memory (heartbeat
// messages, soft-link files, venue names) and the raw copy of an element. The
// input's first line is the element or attribute name, the rest the text. Checks:
// buffers terminated within their size, values written only on success, finite
// doubles, unescaping never lengthening a text, and a raw copy framed by its tags.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib/error_numbers.h"
#include "lib/xml_parser.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void check_str(const char* text, const char* start_tag, int len) {
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(len)]);
    memset(out.get(), 'x', static_cast<size_t>(len));
    if (parse_str(text, start_tag, out.get(), len)) {
        check(memchr(out.get(), 0, static_cast<size_t>(len)) != nullptr);
    }
}

void check_attr(const char* text, const char* name, int len) {
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(len)]);
    memset(out.get(), 'x', static_cast<size_t>(len));
    parse_attr(text, name, out.get(), len);
    check(memchr(out.get(), 0, static_cast<size_t>(len)) != nullptr);
}

void check_dup_element(const std::string& rest, const char* name) {
    FILE* f = rest.empty() ? fopen("/dev/null", "re")
                           : fmemopen(const_cast<char*>(rest.data()), rest.size(), "r");
    if (!f) abort();
    char* out = nullptr;
    int retval = dup_element(f, name, &out);
    fclose(f);
    check(retval == 0 || retval == ERR_XML_PARSE || retval == ERR_MALLOC);
    if (retval != 0) {
        check(out == nullptr);
        return;
    }
    std::string copy(out);
    free(out);
    std::string start = std::string("<") + name + ">\n";
    std::string end = std::string("</") + name + ">\n";
    check(copy.size() >= start.size() + end.size());
    check(copy.compare(0, start.size(), start) == 0);
    check(copy.compare(copy.size() - end.size(), end.size(), end) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t lf = input.find('\n');
    std::string name = input.substr(0, lf);
    std::string rest = lf == std::string::npos ? std::string() : input.substr(lf + 1);
    // The C functions see the text up to its first NUL, as they would a message.
    const char* text = rest.c_str();
    const char* n = name.c_str();
    std::string start_tag = "<" + std::string(n) + ">";

    check_str(text, start_tag.c_str(), 1);
    check_str(text, start_tag.c_str(), 8);
    check_str(text, start_tag.c_str(), 256);
    std::string value = "unchanged";
    if (parse_str(text, start_tag.c_str(), value)) {
        check(value.size() < 1024);
    } else {
        check(value == "unchanged");
    }

    int i = 7;
    if (!parse_int(text, start_tag.c_str(), i)) check(i == 7);
    double d = 7.5;
    if (parse_double(text, start_tag.c_str(), d)) {
        check(std::isfinite(d));
    } else {
        check(d == 7.5);
    }
    bool b = (size & 1) != 0;
    bool before = b;
    if (!parse_bool(text, n, b)) check(b == before);

    check_attr(text, n, 1);
    check_attr(text, n, 16);

    std::string unescaped(text);
    size_t length = unescaped.size();
    xml_unescape(&unescaped[0]);
    check(strlen(unescaped.c_str()) <= length);

    check_dup_element(rest, n);
    return 0;
}
