// SPDX-License-Identifier: Apache-2.0
// How the stand-in reports, as VBoxManage does: normal output on stdout; errors on
// stderr as "VBoxManage: error: ..." lines, a COM failure with its Details line
// (the result code in parentheses) and, where VBoxManage has one, its Context line;
// syntax errors with the logo and a usage text but no code; progress on stderr.
#ifndef VELMARA_SIM_VBOX_SIM_OUTPUT_H_
#define VELMARA_SIM_VBOX_SIM_OUTPUT_H_

#include <string>

namespace vboxsim {

// VirtualBox result codes that the stand-in reports.
const unsigned VBOX_E_OBJECT_NOT_FOUND = 0x80BB0001u;
const unsigned VBOX_E_INVALID_VM_STATE = 0x80BB0002u;
const unsigned VBOX_E_VM_ERROR = 0x80BB0003u;
const unsigned VBOX_E_FILE_ERROR = 0x80BB0004u;
const unsigned VBOX_E_IPRT_ERROR = 0x80BB0005u;
const unsigned VBOX_E_PDM_ERROR = 0x80BB0006u;
const unsigned VBOX_E_INVALID_OBJECT_STATE = 0x80BB0007u;
const unsigned VBOX_E_HOST_ERROR = 0x80BB0008u;
const unsigned VBOX_E_NOT_SUPPORTED = 0x80BB0009u;
const unsigned VBOX_E_XML_ERROR = 0x80BB000Au;
const unsigned VBOX_E_INVALID_SESSION_STATE = 0x80BB000Bu;
const unsigned VBOX_E_OBJECT_IN_USE = 0x80BB000Cu;
const unsigned E_FAIL = 0x80004005u;
const unsigned E_INVALIDARG = 0x80070057u;
const unsigned CO_E_SERVER_EXEC_FAILURE = 0x80080005u;
const unsigned RPC_S_SERVER_UNAVAILABLE = 0x800706BAu;

// Exit statuses of VBoxManage (IPRT's RTEXITCODE).
const int EXIT_OK = 0;
const int EXIT_FAILURE_RC = 1;
const int EXIT_SYNTAX = 2;

// Name of a code ("VBOX_E_OBJECT_NOT_FOUND"), or "" when the stand-in has none.
std::string code_name(unsigned code);
// Code of a name or of a hexadecimal text ("0x80BB0007"); false when neither.
bool parse_code(const std::string& text, unsigned& code);

// Where VBoxManage made the failing call: the call's text, its source file and a
// line of that file (the line differs between builds; these are illustrative).
struct CONTEXT {
    const char* call;
    const char* file;
    int line;
};

// "VBoxManage: error: " before every line of the text (RTMsgError); no code.
void error_lines(const std::string& text);
// The same with "VBoxManage: warning: ".
void warning_lines(const std::string& text);

// A COM failure: the text, the Details line and, with a context, the Context line.
// Returns 1.
int com_error(const std::string& text, unsigned code, const char* component, const char* interface_name,
              const CONTEXT* context);
// A failure that a progress object reported (no Context line). Returns 1.
int progress_error(const std::string& text, unsigned code, const char* component, const char* interface_name);

// A syntax error of a command: the logo, the message, an empty line and the
// command's usage, all on stderr, no code. Returns `status` (2 for most commands).
int syntax_error(const std::string& command, const std::string& message, int status = EXIT_SYNTAX);
// RTGetOpt's refusal of an option (modifyvm's unknown option): the logo, the
// message and at once the usage; a usage of 16 lines or more is followed by a
// blank line and the message again. Returns `status`.
int getopt_error(const std::string& command, const std::string& message, int status);
// VBoxManage 7.0's usage text of a command, as a real 7.0.14 printed it (null
// when none is on record: the stand-in's brief synopsis stands in).
const char* usage_7_0(const std::string& command);
// An argument error: only the message line (errorArgument). Returns `status`.
int argument_error(const std::string& message, int status = EXIT_SYNTAX);
// "Machine 'NAME' is not currently running." (no code). Returns 1.
int not_running_error(const std::string& name);
// The machine lookup failure: VBOX_E_OBJECT_NOT_FOUND with FindMachine's context.
int machine_not_found(const std::string& name, const char* file, int line);

// The progress bar on stderr: "0%...10%...(...)90%...100%".
void print_progress();

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_OUTPUT_H_
