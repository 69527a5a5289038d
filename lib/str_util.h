// SPDX-License-Identifier: Apache-2.0
// String helpers and the texts of result codes.
#ifndef VELMARA_LIB_STR_UTIL_H_
#define VELMARA_LIB_STR_UTIL_H_

#include <string>
#include <string_view>

// "%d-%b-%Y %H:%M:%S" local time, or "---" for 0. Static buffer.
const char* time_to_string(double t);
// Text of a result code ("Error %d" for a code not in the table). Static.
const char* gavraerror(int code);
// Removes leading and trailing ASCII whitespace.
void strip_whitespace(char* s);
void strip_whitespace(std::string& s);
// Front-to-back copy, correct when dst lies before src in the same buffer.
void strcpy_overlap(char* dst, const char* src);

// What read_int made of a text.
enum INT_TEXT {
    INT_TEXT_NUMBER,         // a number within the bounds: value holds it
    INT_TEXT_CLAMPED,        // a number beyond them: value holds the nearer bound
    INT_TEXT_NOT_A_NUMBER,   // value is left as it was
};

// Reads the whole of `text` as one integer held within lo..hi. The text is an
// optional '+' or '-' followed by one or more digits, and nothing else: no blank
// before, after or inside it, so " 5", "5 ", "5x", "", "-" and "+-5" are not
// numbers. Base 10 reads decimal digits; base 0 reads as C source does: "0x" or
// "0X" and at least one hexadecimal digit, a leading 0 octal ("08" is not a
// number), otherwise decimal. A number of any length beyond the bounds is
// INT_TEXT_CLAMPED, never wrapped. Callers that allow blanks around the number or
// stop at the first character after it take the number out with leading_number.
INT_TEXT read_int(std::string_view text, int lo, int hi, int& value, int base = 10);

// The number at the start of `text` as strtol would take it: leading ASCII white
// space skipped, then an optional sign and the digits of `base` (10, or 0 as for
// read_int; "0x" with no hexadecimal digit after it is the number 0). Empty when
// no digit follows; otherwise the number's exact place in `text`.
std::string_view leading_number(std::string_view text, int base = 10);

// `v` cut toward zero to a whole number and held within int's range; NaN gives
// `if_nan`.
int clamp_to_int(double v, int if_nan);

// True when `text` holds `what` anywhere.
bool contains(const std::string& text, const char* what);

// printf into a string, as long as the text is.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#endif  // VELMARA_LIB_STR_UTIL_H_
