// String helpers and the texts of result codes.
#ifndef VELMARA_LIB_STR_UTIL_H_
#define VELMARA_LIB_STR_UTIL_H_

#include <string>

// "%d-%b-%Y %H:%M:%S" local time, or "---" for 0. Static buffer.
const char* time_to_string(double t);
// Text of a result code ("Error %d" for a code not in the table). Static.
const char* gavraerror(int code);
// Removes leading and trailing ASCII whitespace.
void strip_whitespace(char* s);
void strip_whitespace(std::string& s);
// Front-to-back copy, correct when dst lies before src in the same buffer.
void strcpy_overlap(char* dst, const char* src);

#endif  // VELMARA_LIB_STR_UTIL_H_
