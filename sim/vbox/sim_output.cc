// SPDX-License-Identifier: Apache-2.0
// VBoxManage's message shapes and the code table.
#include "sim/vbox/sim_output.h"

#include <stdio.h>
#include <stdlib.h>

#include "sim/vbox/sim_text.h"
#include "sim/vbox/sim_version.h"

namespace vboxsim {

namespace {

// Writes messages to stderr in VBoxManage's shapes and translates between result codes and their
// names. The CODES table is read in both directions, by code_name from number to name and by
// parse_code from name to number, while ALIASES serves parse_code alone. A COM failure is put
// together in com_error from the prefixed text, the Details line and an optional Context line;
// progress_error and machine_not_found go through it. The functions that report an error which
// ends a command hand back its exit status, so a caller can report and return in one statement.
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
    // The names a Linux (XPCOM) build prints; E_FAIL and E_INVALIDARG are Windows'.
    {E_FAIL, "NS_ERROR_FAILURE"},
    {E_INVALIDARG, "NS_ERROR_INVALID_ARG"},
};

// Other spellings a fault file may use for the same codes; the two service
// failures have names only on Windows (a Linux build prints "Unknown Status").
const CODE_NAME ALIASES[] = {
    {E_FAIL, "E_FAIL"},
    {E_INVALIDARG, "E_INVALIDARG"},
    {CO_E_SERVER_EXEC_FAILURE, "CO_E_SERVER_EXEC_FAILURE"},
    {RPC_S_SERVER_UNAVAILABLE, "RPC_S_SERVER_UNAVAILABLE"},
};

// The brief usage of a command, shaped like the synopsis VBoxManage prints.
struct USAGE {
    // Compared exactly with the command name given to syntax_error.
    const char* command;
    const char* title;
    // Printed straight after "VBoxManage ", so it carries the command word itself. That word may
    // differ from `command`: the showhdinfo entry prints showmediuminfo.
    const char* synopsis;
};

const USAGE USAGES[] = {
    {"list", "List", "list [--long] [--sorted] vms|runningvms|hostinfo|extpacks|systemproperties|bridgedifs|hdds|dvds|floppies"},
    {"showvminfo", "Show Virtual Machine Information", "showvminfo <uuid|vmname> [--details] [--machinereadable] [--log=index]"},
    {"createvm", "Create a New Virtual Machine", "createvm --name=name [--basefolder=basefolder] [--ostype=ostype] [--register] [--uuid=uuid]"},
    {"modifyvm", "Change Settings for a Virtual Machine", "modifyvm <uuid|vmname> [--name=name] [--ostype=ostype] [--memory=size-in-MB] ..."},
    {"storagectl", "Manage a Storage Controller", "storagectl <uuid|vmname> --name=controller-name [--add=ide|sata|scsi|floppy|sas|usb|pcie|virtio] ..."},
    {"storageattach", "Attach, Remove, and Modify Storage Media", "storageattach <uuid|vmname> --storagectl=name [--device=number] [--port=number] [--type=dvddrive|fdd|hdd] [--medium=...]"},
    {"bandwidthctl", "Manage Bandwidth Groups", "bandwidthctl <uuid|vmname> add|set|remove|list ..."},
    {"sharedfolder", "Add and Remove Shared Folders", "sharedfolder add|remove <uuid|vmname> --name=name ..."},
    {"startvm", "Start a Virtual Machine", "startvm <uuid|vmname...> [--putenv=name[=value]] [--type= [gui] | headless | sdl | separate]"},
    {"controlvm", "Change State and Settings for a Running Virtual Machine", "controlvm <uuid|vmname> pause|resume|reset|poweroff|savestate|acpipowerbutton|..."},
    {"snapshot", "Manage Virtual Machine Snapshots", "snapshot <uuid|vmname> take|delete|restore|restorecurrent|list ..."},
    {"debugvm", "Introspection and Guest Debugging", "debugvm <uuid|vmname> statistics [--reset] [--descriptions] [--pattern=pattern]"},
    {"registervm", "Register a Virtual Machine", "registervm filename [--password file]"},
    {"unregistervm", "Unregister a Virtual Machine", "unregistervm <uuid|vmname> [--delete] [--delete-all]"},
    {"closemedium", "Remove a Hard Disk, DVD, or Floppy Image From the Media Registry", "closemedium [disk|dvd|floppy] <uuid|filename> [--delete]"},
    {"showhdinfo", "Show Media Information", "showmediuminfo [disk|dvd|floppy] <uuid|filename>"},
};

// As IPRT's status table on Linux: a code without a name is "Unknown Status 0x...".
std::string name_or_fallback(unsigned code) {
    std::string name = code_name(code);
    if (!name.empty()) return name;
    char text[32];
    snprintf(text, sizeof(text), "Unknown Status 0x%08X", code);
    return text;
}

// Splits at line feeds and ends each line with one, whether or not the text did. "a\n\nb" gives a
// prefixed a, a bare empty line and a prefixed b; a final line feed adds no further line, and an
// empty text prints nothing. Flushing is left to the callers.
void prefixed_lines(const char* prefix, const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        // An empty line goes out without the prefix.
        if (line.empty()) fputs("\n", stderr);
        else fprintf(stderr, "%s%s\n", prefix, line.c_str());
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
}

// %08x pads the number to eight digits, so the Details line keeps its shape for small codes as
// well.
void details(unsigned code, const char* component, const char* interface_name) {
    fprintf(stderr, "VBoxManage: error: Details: code %s (0x%08x), component %s, interface %s, callee nsISupports\n",
            name_or_fallback(code).c_str(), code, component, interface_name);
}

}  // namespace

// Aliases are not consulted, so E_FAIL is named "E_FAIL" here even if a fault file spelled it
// "NS_ERROR_FAILURE".
std::string code_name(unsigned code) {
    for (const auto& c : CODES)
        if (c.code == code) return c.name;
    return "";
}

// Names are tried before numbers and must match in case. `code` is left untouched when the result
// is false.
bool parse_code(const std::string& text, unsigned& code) {
    // Both arrays decay to plain pointers in this list and lose their length, hence the comparison
    // with CODES that picks the right count.
    for (const auto* table : {CODES, ALIASES}) {
        size_t n = table == CODES ? sizeof(CODES) / sizeof(CODES[0]) : sizeof(ALIASES) / sizeof(ALIASES[0]);
        for (size_t i = 0; i < n; ++i) {
            if (text == table[i].name) {
                code = table[i].code;
                return true;
            }
        }
    }
    // The length check refuses a bare "0x": strtoul would stop at once on the terminating zero,
    // and the text would pass as code 0.
    if (text.size() > 2 && (starts_with(text, "0x") || starts_with(text, "0X"))) {
        char* end = nullptr;
        unsigned long v = strtoul(text.c_str() + 2, &end, 16);
        // The digits have to run to the end of the text, so "0x80BB0007" is accepted and
        // "0x80BB0007z" is not.
        if (*end == '\0') {
            code = static_cast<unsigned>(v);
            return true;
        }
    }
    return false;
}

void error_lines(const std::string& text) {
    prefixed_lines("VBoxManage: error: ", text);
    fflush(stderr);
}

void warning_lines(const std::string& text) {
    prefixed_lines("VBoxManage: warning: ", text);
    fflush(stderr);
}

// The order of the lines is part of the imitated output: text, Details, Context. A null context
// leaves out the last one.
int com_error(const std::string& text, unsigned code, const char* component, const char* interface_name,
              const CONTEXT* context) {
    prefixed_lines("VBoxManage: error: ", text);
    details(code, component, interface_name);
    if (context) {
        fprintf(stderr, "VBoxManage: error: Context: \"%s\" at line %d of file %s\n", context->call, context->line,
                context->file);
    }
    fflush(stderr);
    return EXIT_FAILURE_RC;
}

int progress_error(const std::string& text, unsigned code, const char* component, const char* interface_name) {
    // A progress object's error names no callee.
    prefixed_lines("VBoxManage: error: ", text);
    fprintf(stderr, "VBoxManage: error: Details: code %s (0x%08x), component %s, interface %s\n",
            name_or_fallback(code).c_str(), code, component, interface_name);
    fflush(stderr);
    return EXIT_FAILURE_RC;
}

namespace {

void show_logo_once() {
    static bool logo_shown = false;   // once per process, even with -q
    if (!logo_shown) fputs(logo().c_str(), stderr);
    logo_shown = true;
}

// The 7.0 usage on record, with the message again after a long one; false when
// the version or the command has none.
void brief_usage(const std::string& command) {
    for (const auto& u : USAGES) {
        if (command != u.command) continue;
        fprintf(stderr, "Usage - %s:\n\n  VBoxManage %s\n\n", u.title, u.synopsis);
        break;
    }
}

bool real_usage(const std::string& command, const std::string& message) {
    const char* text = version_at_least(7, 0, 0) && !version_at_least(7, 1, 0) ? usage_7_0(command) : nullptr;
    if (!text) return false;
    fputs(text, stderr);
    int lines = 0;
    for (const char* c = text; *c; ++c) lines += *c == '\n' ? 1 : 0;
    if (lines >= 16) fprintf(stderr, "\nVBoxManage: error: %s\n", message.c_str());
    return true;
}

}  // namespace

int getopt_error(const std::string& command, const std::string& message, int status) {
    show_logo_once();
    fprintf(stderr, "VBoxManage: error: %s\n", message.c_str());
    if (!real_usage(command, message)) {
        fputs("\n", stderr);
        brief_usage(command);
    }
    fflush(stderr);
    return status;
}

int syntax_error(const std::string& command, const std::string& message, int status) {
    show_logo_once();
    fprintf(stderr, "VBoxManage: error: %s\n\n", message.c_str());
    if (real_usage(command, message)) {
        fflush(stderr);
        return status;
    }
    brief_usage(command);
    fflush(stderr);
    return status;
}

int argument_error(const std::string& message, int status) {
    error_lines(message);
    return status;
}

int not_running_error(const std::string& name) {
    // The full stop is 7.x's; older builds ended the sentence without one.
    error_lines("Machine '" + name + "' is not currently running" + (version_at_least(7, 0, 0) ? "." : ""));
    return EXIT_FAILURE_RC;
}

int machine_not_found(const std::string& name, const char* file, int line) {
    // Each handler names its own variable in the call (as a real 7.0.14 printed them).
    std::string f = file;
    const char* call = "FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())";
    if (f == "VBoxManageSnapshot.cpp") call = "FindMachine(bstrMachine.raw(), pMachine.asOutParam())";
    if (f == "VBoxManageBandwidthControl.cpp" || f == "VBoxManageStorageController.cpp")
        call = "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())";
    if (f == "VBoxManageMisc.cpp" && line == 229) call = "FindMachine(Bstr(VMName).raw(), machine.asOutParam())";
    CONTEXT context = {call, file, line};
    return com_error("Could not find a registered machine named '" + name + "'", VBOX_E_OBJECT_NOT_FOUND,
                     "VirtualBoxWrap", "IVirtualBox", &context);
}

// Written complete in one call, with no intermediate states; stderr keeps it out of output that a
// caller parses from stdout.
void print_progress() {
    fputs("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n", stderr);
    fflush(stderr);
}

}  // namespace vboxsim
