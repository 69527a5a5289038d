// SPDX-License-Identifier: Apache-2.0
// MIOFILE: formatted output, line input and push-back over a FILE or a text in memory.
#include "lib/miofile.h"

#include <cstdarg>
#include <cstring>

MIOFILE::MIOFILE() : write_buf(nullptr), write_len(0), read_buf(nullptr), file(nullptr) {}

MIOFILE::~MIOFILE() {}

void MIOFILE::init_file(FILE* f) { file = f; }

void MIOFILE::init_buf_read(const char* buf) { read_buf = buf; }

void MIOFILE::init_buf_write(char* buf, int len) {
    write_buf = buf;
    write_len = len;
    if (write_buf && write_len > 0) write_buf[0] = 0;
}

void MIOFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    if (file) {
        vfprintf(file, format, ap);
    } else if (write_buf && write_len > 0) {
        size_t used = strlen(write_buf);
        size_t room = static_cast<size_t>(write_len) - used;
        if (room > 1) vsnprintf(write_buf + used, room, format, ap);
    }
    va_end(ap);
}

char* MIOFILE::fgets(char* buf, int len) {
    if (file) return ::fgets(buf, len, file);
    if (!read_buf || len <= 0) return nullptr;
    // A last line without its line feed is never returned.
    const char* eol = strchr(read_buf, '\n');
    if (!eol) return nullptr;
    size_t line_len = static_cast<size_t>(eol - read_buf) + 1;
    size_t n = line_len < static_cast<size_t>(len - 1) ? line_len : static_cast<size_t>(len - 1);
    memcpy(buf, read_buf, n);
    buf[n] = 0;
    read_buf += line_len;
    return buf;
}

int MIOFILE::_ungetc(int c) {
    if (file) return ungetc(c, file);
    // The character itself is not stored: only the one just read can go back.
    if (read_buf) read_buf--;
    return c;
}
