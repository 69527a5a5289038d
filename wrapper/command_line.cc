// Parsing of the wrapper's command line, and its usage and version texts.
#include "wrapper/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char USAGE_TEXT[] =
    "Usage: velmara [OPTION]...\n"
    "Run a volunteer-computing task inside a VirtualBox virtual machine.\n"
    "\n"
    "The Gavra client starts velmara in the task's slot directory, which holds the\n"
    "job description vbox_job.xml, the client's init_data.xml and the disk image.\n"
    "Without a client velmara runs in standalone mode. The VM is driven through the\n"
    "VBoxManage tool found on PATH; the log goes to standard error (stderr.txt).\n"
    "\n"
    "Options:\n"
    "  --trickle SECONDS      send a trickle message to the project every SECONDS of\n"
    "                         elapsed time\n"
    "  --ncpus N              give the VM N virtual CPUs (rounded up) instead of the\n"
    "                         client's count; used when N or the client's count is\n"
    "                         above 1\n"
    "  --memory_size_mb MB    give the VM MB megabytes of memory (rounded up) instead\n"
    "                         of the job's value\n"
    "  --vmimage N            use the disk image vm_image_N.vdi instead of\n"
    "                         vm_image.vdi (not in standalone mode)\n"
    "  --register_only        register the VM, leave it registered and exit with\n"
    "                         status 0 without starting it\n"
    "  --help                 print this help and exit\n"
    "  --version              print the version and exit\n"
    "\n"
    "Unknown arguments are ignored. A value that is not a number counts as 0, which\n"
    "means the same as leaving the option out.\n";


}  // namespace

COMMAND_LINE parse_command_line(int argc, const char* const* argv) {
    COMMAND_LINE cl;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (!arg) continue;
        // An option given last without its value is treated as absent.
        const char* value = (i + 1 < argc && argv[i + 1]) ? argv[i + 1] : nullptr;
        if (!strcmp(arg, "--trickle")) {
            if (value) cl.trickle = atof(value);
            i++;
        } else if (!strcmp(arg, "--ncpus")) {
            if (value) cl.ncpus = atof(value);
            i++;
        } else if (!strcmp(arg, "--memory_size_mb")) {
            if (value) cl.memory_size_mb = atof(value);
            i++;
        } else if (!strcmp(arg, "--vmimage")) {
            if (value) cl.vmimage = atoi(value);
            i++;
        } else if (!strcmp(arg, "--register_only")) {
            cl.register_only = true;
        } else if (!strcmp(arg, "--help")) {
            cl.help = true;
        } else if (!strcmp(arg, "--version")) {
            cl.version = true;
        }
    }
    return cl;
}

const char* velmara_usage_text() { return USAGE_TEXT; }

const char* velmara_version_text() {
    static char text[64];
    if (!text[0]) {
        snprintf(text, sizeof(text), "velmara %d.%d.%d\n", VELMARA_MAJOR_VERSION,
                 VELMARA_MINOR_VERSION, VELMARA_RELEASE);
    }
    return text;
}
