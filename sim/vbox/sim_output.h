// How the simulator reports: VirtualBox's result codes and its error-message shape
// ("VBoxManage: error: ..." and a Details line with the code in parentheses).
#ifndef VELMARA_SIM_VBOX_SIM_OUTPUT_H_
#define VELMARA_SIM_VBOX_SIM_OUTPUT_H_

#include <string>

namespace vboxsim {

// VirtualBox result codes that the simulator reports.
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
const unsigned NS_ERROR_FAILURE = 0x80004005u;
const unsigned NS_ERROR_INVALID_ARG = 0x80070057u;
const unsigned CO_E_SERVER_EXEC_FAILURE = 0x80080005u;
const unsigned RPC_S_SERVER_UNAVAILABLE = 0x800706BAu;

// Exit statuses of VBoxManage.
const int EXIT_OK = 0;
const int EXIT_FAILURE_RC = 1;
const int EXIT_SYNTAX = 2;

// Name of a code ("VBOX_E_OBJECT_NOT_FOUND"), or "" when the simulator has none.
std::string code_name(unsigned code);
// Code of a name or of a hexadecimal text ("0x80BB0007"); false when neither.
bool parse_code(const std::string& text, unsigned& code);

// Prints a failure with its code, VirtualBox style, on standard error; returns 1.
int vbox_error(const std::string& message, unsigned code, const char* component = "MachineWrap",
               const char* interface_name = "IMachine");
// Prints a syntax error (unknown sub-command or option, bad value); returns 2.
// It carries NS_ERROR_INVALID_ARG so that a wrong command never passes as success.
int syntax_error(const std::string& message);
// "Machine 'NAME' is not currently running" (VirtualBox prints no code here).
int not_running_error(const std::string& name);
// The machine lookup failure: VBOX_E_OBJECT_NOT_FOUND.
int machine_not_found(const std::string& name);
// The session-lock failure of a command that needs the machine not to run.
int locked_error(const std::string& name);

// "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%"
void print_progress();

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_OUTPUT_H_
