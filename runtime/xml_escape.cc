// SPDX-License-Identifier: Apache-2.0
// Escaping of text for the init-data writers.
#include "runtime/xml_escape.h"

#include <cstdio>

void xml_escape(const char* in, char* out, int len) {
    if (len <= 0) return;
    int limit = len - 8;   // room for the longest replacement and the terminator
    int n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; ++p) {
        if (n > limit) break;
        unsigned char c = *p;
        if (c == '&') {
            memcpy(out + n, "&amp;", 5);
            n += 5;
        } else if (c == '<') {
            memcpy(out + n, "&lt;", 4);
            n += 4;
        } else if (c >= 128 || c == '\t' || c == '\n' || c == '\r') {
            n += snprintf(out + n, len - n, "&#%d;", c);
        } else if (c >= 32) {
            out[n++] = static_cast<char>(c);
        }
    }
    if (n > len - 1) n = len - 1;
    out[n] = 0;
}

void write_escaped_element(MIOFILE& out, const char* indent, const char* tag, const char* value) {
    char buf[8192];   // each character may become six
    xml_escape(value, buf, sizeof(buf));
    out.printf("%s<%s>%s</%s>\n", indent, tag, buf, tag);
}
