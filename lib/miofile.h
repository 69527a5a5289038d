// SPDX-License-Identifier: Apache-2.0
// MIOFILE: the text stream that the XML parser reads from and the record writers
// print to. It owns nothing: the caller opens and closes the FILE. One stream is
// used by one thread at a time (characters are read with the unlocked stdio calls).
#ifndef VELMARA_LIB_MIOFILE_H_
#define VELMARA_LIB_MIOFILE_H_

#include <cstdio>

class MIOFILE {
  public:
    MIOFILE();
    ~MIOFILE();

    // Attaches the stream; the usual (and in this program the only) source/target.
    void init_file(FILE* f);
    // In-memory text to read from (NUL ends it), for the parser's tests and
    // messages held in memory. The text must outlive the reads.
    void init_buf_read(const char* buf);
    // Caller's buffer of `len` bytes that printf appends to (kept terminated).
    void init_buf_write(char* buf, int len);

#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    void printf(const char* format, ...);
    // As the C library's fgets; from memory only whole lines (with their line
    // feed) are returned, and a longer line loses its tail. nullptr at the end.
    char* fgets(char* buf, int len);
    // Pushes back the character just read by get_char.
    int _ungetc(int c);

    // The next character (0..255), or EOF at the end. From memory a NUL byte is
    // the end and the read position stays on it.
    inline int get_char() {
        if (file) return getc_unlocked(file);
        if (read_buf) {
            if (*read_buf == 0) return EOF;
            return static_cast<unsigned char>(*read_buf++);
        }
        return EOF;
    }

    char* write_buf;
    int write_len;
    const char* read_buf;
    FILE* file;
};

#endif  // VELMARA_LIB_MIOFILE_H_
