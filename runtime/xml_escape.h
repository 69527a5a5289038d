// SPDX-License-Identifier: Apache-2.0
// Escaping of text for the init-data writers, so that a value read back with the
// XML parser gives the same bytes. Pure functions, any thread.
#ifndef VELMARA_RUNTIME_XML_ESCAPE_H_
#define VELMARA_RUNTIME_XML_ESCAPE_H_

#include <cstring>

#include "lib/miofile.h"

// Copies in to out (len bytes, always terminated): '&' as "&amp;", '<' as "&lt;",
// bytes of 128 and above and tab, line feed, carriage return as "&#N;"; other
// control characters are dropped. Stops once the output has grown past len - 8.
void xml_escape(const char* in, char* out, int len);

// One element on its own line: indent, <tag>, value escaped as above, </tag>.
// Values of up to 1023 characters are written whole.
void write_escaped_element(MIOFILE& out, const char* indent, const char* tag, const char* value);

// Bounded copy between text fields: at most N - 1 characters, always terminated.
template <size_t N>
inline void copy_text(char (&dst)[N], const char* src) {
    size_t n = strnlen(src, N - 1);
    memmove(dst, src, n);
    dst[n] = 0;
}

#endif  // VELMARA_RUNTIME_XML_ESCAPE_H_
