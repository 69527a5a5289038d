// SPDX-License-Identifier: Apache-2.0
// The VBoxManage command runner: every VirtualBox operation is one run of the
// tool through vbm_popen. The tool is spawned directly from an argument vector
// (never through a shell), found on PATH. Main thread only; blocks for the command.
#ifndef VELMARA_VBOX_VBM_POPEN_H_
#define VELMARA_VBOX_VBM_POPEN_H_

#include <cstddef>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "vbox/vbox_waits.h"

// VirtualBox's result codes that the runner itself acts on, as the negative ints
// in which every code travels; callers compare results with them too.
constexpr int VBOX_E_INVALID_OBJECT_STATE = static_cast<int>(0x80BB0007u);   // session lock
constexpr int CO_E_SERVER_EXEC_FAILURE = static_cast<int>(0x80080005u);      // service not started
constexpr int RPC_S_SERVER_UNAVAILABLE = static_cast<int>(0x800706BAu);      // service gone
// NS_ERROR_INVALID_ARG: VirtualBox rejects a value (a memory size or CPU count
// outside its range, a path that is not a folder).
constexpr int VBOX_INVALID_ARGUMENT = static_cast<int>(0x80070057u);

// The result of a command that VirtualBox refused without a result code:
// VBoxManage ended with a failure status and printed no "(0x...)" (a syntax
// error, an option or value this VirtualBox does not take, a VM that is not in
// the state the command needs: "Machine '...' is not currently running.").
constexpr int VBM_REFUSED = ERR_BAD_RESULT_STATE;
// VBoxManage's exit status for a syntax error: the same command fails again.
constexpr int VBM_SYNTAX_ERROR_STATUS = 2;

// A command's output is kept up to this many bytes at each end (the middle is
// replaced by a line that says how much was left out), and a command that has
// written more than VBM_OUTPUT_LIMIT_BYTES in all is ended: no answer of
// VirtualBox is that long, and one that never stops must not hold the task.
constexpr size_t VBM_OUTPUT_KEPT_BYTES = 1u << 20;
constexpr unsigned long long VBM_OUTPUT_LIMIT_BYTES = 64ull << 20;

// Puts "VBoxManage -q " in front of command (which keeps the full line on return),
// runs it, and derives the result from its output and exit status
// (vbm_result). 0x80BB0007 and 0x80080005 are always retried (each adds its note
// once), any other failure only with retry_failures, a syntax error (exit status
// 2), a rejected value (VBOX_INVALID_ARGUMENT) and an output past the limit
// never; six attempts at most, the pause starting at 1 s and doubling on
// repeated transient codes, and one log line for a command that is retried, with
// its code and the pause. With log_trace every attempt is recorded in
// vbox_trace.txt and vbox_replay.txt; with log_error a final failure is logged
// (and the notes appended to output).
// time_allowance: seconds (0: none of its own, waits.longest_command_seconds); a
// command still running then is ended with its whole process group and the
// attempt's result is ERR_TIMEOUT. waits also gives the pause between attempts.
int vbm_popen(std::string& command, std::string& output, const char* item, bool log_error,
              bool retry_failures, unsigned int time_allowance, bool log_trace,
              const VBOX_WAITS& waits = VBOX_WAITS());

// How many attempts of vbm_popen in this process VirtualBox refused with a
// transient code (0x80BB0007, 0x80080005): a query that was refused before it was
// answered tells that a command which failed just before met the same refusal.
unsigned long vbm_transient_refusals();

// The full command line that vbm_popen runs for these arguments.
std::string vbm_command_line(const std::string& arguments);

// One attempt of the full command line: no prefix, no retry, no trace. output gets
// the combined standard output and error, *exit_status (when given) the tool's
// exit status (128 + the signal when a signal ended it; 0 when it did not run to
// its end). The result as vbm_result gives it, ERR_FOPEN (the tool could not be
// started, logged), ERR_TIMEOUT after time_allowance seconds (0:
// VBM_LONGEST_WAIT_SECONDS) or ERR_FILE_TOO_BIG past VBM_OUTPUT_LIMIT_BYTES (each
// logged, the tool's process group ended).
int vbm_popen_raw(std::string& command, std::string& output, unsigned int time_allowance,
                  int* exit_status = nullptr);

// Appends the replay line and then the trace record for one attempt.
void vbm_trace(std::string& command, std::string& output, int retval);
// Appends command + "\n" to vbox_replay.txt.
void vbm_replay(std::string& command);

// The result that a command's output and exit status stand for. Exit status 0
// is success, whatever the output holds. Any other exit status is a failure with
// the code on the last "Details: code NAME (0x...)" line (VirtualBox's error text
// comes before it and may hold a parenthesised number of its own), else the first
// "(0x...)" on a "VBoxManage: error: " line, else VBM_REFUSED.
int vbm_result(const std::string& output, int exit_status);

// The VBoxManage sub-command of a command's arguments ("controlvm" for
// "controlvm \"vm\" pause"); empty when there is none.
std::string vbm_subcommand(const std::string& arguments);

// `text` as one double-quoted word of a command line, with \ " $ and ` escaped:
// vbm_split_command gives exactly `text` back as one argument, whatever the text
// holds, and the line in vbox_replay.txt means the same to a shell. Every name,
// path or value that goes into a command passes through here.
std::string vbm_quote(const std::string& text);

// Splits a command line into words the way a POSIX shell does, without any
// expansion: blanks separate words; double quotes group (backslash escapes only
// $ ` " \ and newline inside them); single quotes group literally; a backslash
// outside quotes escapes the next character. False for an unterminated quote.
bool vbm_split_command(const std::string& text, std::vector<std::string>& words);

#endif  // VELMARA_VBOX_VBM_POPEN_H_
