// SPDX-License-Identifier: Apache-2.0
// Small text, time and file helpers of the VBoxManage simulator (test equipment).
// Everything here is single-threaded and uses only the standard library and POSIX.
#ifndef VELMARA_SIM_VBOX_SIM_TEXT_H_
#define VELMARA_SIM_VBOX_SIM_TEXT_H_

#include <string>
#include <vector>

namespace vboxsim {

// Fields of one state-file line: tab-separated, with \\, \t and \n escaped.
std::string escape_field(const std::string& s);
std::string unescape_field(const std::string& s);
std::vector<std::string> split_fields(const std::string& line);
std::string join_fields(const std::vector<std::string>& fields);
// The comma-separated parts of a text (a NAT rule, a list of ports), empty ones kept.
std::vector<std::string> split_commas(const std::string& text);

// One argument as the record file shows it: bare, or in double quotes when it is
// empty or holds a blank, tab, double quote or backslash (those two escaped by \).
std::string quote_arg(const std::string& arg);
// The record line of an argument vector: quote_arg of each, single blanks between.
std::string join_args(const std::vector<std::string>& args);

bool starts_with(const std::string& s, const std::string& prefix);
bool iequals(const std::string& a, const std::string& b);
std::string to_lower(std::string s);
// Decimal integer; false on junk or overflow.
bool parse_int(const std::string& s, long long& value);

// Random version-4 UUID text (lower case).
std::string new_uuid();

double now_seconds();
// "2024-05-01T12:00:00.000000000Z" style time of a wall-clock second count.
std::string iso_time(double t);
// "hh:mm:ss.ffffff" of a duration in seconds (VBox.log line prefix).
std::string log_stamp(double elapsed);

// Absolute, lexically normalised form of a path (relative ones against the cwd).
std::string absolute_path(const std::string& path);
std::string dir_name(const std::string& path);

// Whole file; false when it cannot be read.
bool read_file(const std::string& path, std::string& text);
// Writes a temporary file beside path and renames it over path.
bool write_file_atomic(const std::string& path, const std::string& text);
// Appends text with one write (O_APPEND), creating the file.
bool append_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
bool make_dirs(const std::string& path);
// Removes a file or a directory tree; missing is fine.
void remove_tree(const std::string& path);
// Replaces dst by a copy of the directory tree src (dst removed first).
bool copy_tree(const std::string& src, const std::string& dst);

// Sleeps, resuming after signals, until the given seconds have passed.
void sleep_seconds(double seconds);

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_TEXT_H_
