// VirtualBox-style messages and the code table.
#include "sim/vbox/sim_output.h"

#include <stdio.h>
#include <stdlib.h>

#include "sim/vbox/sim_text.h"

namespace vboxsim {

namespace {

struct CODE_NAME {
    unsigned code;
    const char* name;
};

const CODE_NAME CODES[] = {
    {VBOX_E_OBJECT_NOT_FOUND, "VBOX_E_OBJECT_NOT_FOUND"},
    {VBOX_E_INVALID_VM_STATE, "VBOX_E_INVALID_VM_STATE"},
    {VBOX_E_VM_ERROR, "VBOX_E_VM_ERROR"},
    {VBOX_E_FILE_ERROR, "VBOX_E_FILE_ERROR"},
    {VBOX_E_IPRT_ERROR, "VBOX_E_IPRT_ERROR"},
    {VBOX_E_PDM_ERROR, "VBOX_E_PDM_ERROR"},
    {VBOX_E_INVALID_OBJECT_STATE, "VBOX_E_INVALID_OBJECT_STATE"},
    {VBOX_E_HOST_ERROR, "VBOX_E_HOST_ERROR"},
    {VBOX_E_NOT_SUPPORTED, "VBOX_E_NOT_SUPPORTED"},
    {VBOX_E_XML_ERROR, "VBOX_E_XML_ERROR"},
    {VBOX_E_INVALID_SESSION_STATE, "VBOX_E_INVALID_SESSION_STATE"},
    {VBOX_E_OBJECT_IN_USE, "VBOX_E_OBJECT_IN_USE"},
    {NS_ERROR_FAILURE, "NS_ERROR_FAILURE"},
    {NS_ERROR_INVALID_ARG, "NS_ERROR_INVALID_ARG"},
    {CO_E_SERVER_EXEC_FAILURE, "CO_E_SERVER_EXEC_FAILURE"},
    {RPC_S_SERVER_UNAVAILABLE, "RPC_S_SERVER_UNAVAILABLE"},
};

}  // namespace

std::string code_name(unsigned code) {
    for (const auto& c : CODES)
        if (c.code == code) return c.name;
    return "";
}

bool parse_code(const std::string& text, unsigned& code) {
    for (const auto& c : CODES) {
        if (text == c.name) {
            code = c.code;
            return true;
        }
    }
    if (text.size() > 2 && (starts_with(text, "0x") || starts_with(text, "0X"))) {
        char* end = nullptr;
        unsigned long v = strtoul(text.c_str() + 2, &end, 16);
        if (*end == '\0') {
            code = static_cast<unsigned>(v);
            return true;
        }
    }
    return false;
}

int vbox_error(const std::string& message, unsigned code, const char* component, const char* interface_name) {
    std::string name = code_name(code);
    if (name.empty()) name = "NS_ERROR_UNEXPECTED";
    fprintf(stderr, "VBoxManage: error: %s\n", message.c_str());
    fprintf(stderr, "VBoxManage: error: Details: code %s (0x%08x), component %s, interface %s, callee nsISupports\n",
            name.c_str(), code, component, interface_name);
    fflush(stderr);
    return EXIT_FAILURE_RC;
}

int syntax_error(const std::string& message) {
    fprintf(stderr, "VBoxManage: error: %s\n", message.c_str());
    fprintf(stderr, "VBoxManage: error: Details: code NS_ERROR_INVALID_ARG (0x%08x), component VBoxManage, "
                    "interface ICommandLine\n", NS_ERROR_INVALID_ARG);
    fprintf(stderr, "Usage: see 'VBoxManage help' for the accepted commands and options\n");
    fflush(stderr);
    return EXIT_SYNTAX;
}

int not_running_error(const std::string& name) {
    fprintf(stderr, "VBoxManage: error: Machine '%s' is not currently running\n", name.c_str());
    fflush(stderr);
    return EXIT_FAILURE_RC;
}

int machine_not_found(const std::string& name) {
    return vbox_error("Could not find a registered machine named '" + name + "'", VBOX_E_OBJECT_NOT_FOUND,
                      "VirtualBoxWrap", "IVirtualBox");
}

int locked_error(const std::string& name) {
    return vbox_error("The machine '" + name + "' is already locked for a session (or being unlocked)",
                      VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine");
}

void print_progress() {
    printf("0%%...10%%...20%%...30%%...40%%...50%%...60%%...70%%...80%%...90%%...100%%\n");
    fflush(stdout);
}

}  // namespace vboxsim
