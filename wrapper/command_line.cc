// SPDX-License-Identifier: Apache-2.0
// Parsing of the wrapper's command line, and its usage and version texts.
#include "wrapper/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The compiler joins these pieces into one string, so a piece without its own \n would run into
// the next line. Nothing ties the text to the parser: a new option needs its lines here and a
// branch in parse_command_line.
const char USAGE_TEXT[] =
    "Usage: velmara [OPTION]...\n"
    "  or:  velmara --check [FILE]\n"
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
    "  --first_checkpoint_after SECONDS\n"
    "                         take the first checkpoint of this start after SECONDS\n"
    "                         of run time (for trying a job; clients do not pass it)\n"
    "  --poll-every-second    ask VirtualBox for the VM's state on every pass, once\n"
    "                         a second, instead of only after a command that changes\n"
    "                         it, when the VM process ends, when the VM log tells of\n"
    "                         a state change or an error, and once every five\n"
    "                         minutes (for comparison and diagnosis: it costs some\n"
    "                         150 times the VBoxManage runs)\n"
    "  --state-poll-interval SECONDS\n"
    "                         ask VirtualBox for the VM's state at least every\n"
    "                         SECONDS while nothing else asks for it, instead of\n"
    "                         every 300 (for diagnosis and tests)\n"
    "  --check [FILE]         check the job file FILE (default vbox_job.xml; also\n"
    "                         --check=FILE) and\n"
    "                         exit: every problem with its line and fix; exit status\n"
    "                         0 no problems, 1 problems, 2 the file cannot be read\n"
    "  -h, --help             print this help and exit\n"
    "  --version              print the version and exit\n"
    "\n"
    "Started by a client, velmara logs unknown arguments and otherwise ignores them;\n"
    "started by hand (no init_data.xml in the folder, or on a terminal), an unknown\n"
    "argument is an error (exit status 2) and nothing is written. A value that is not\n"
    "a number counts as 0, which means the same as leaving the option out.\n"
    "\n"
    "Started by hand in a folder without init_data.xml, velmara runs standalone: it\n"
    "builds the VM gavra_standalone, shows its window, and when it removes the VM it\n"
    "keeps the disk image, ISO and floppy. To try a job without VirtualBox, use\n"
    "velmara-try.\n";


}  // namespace

// The result starts with the defaults of COMMAND_LINE, and each branch overwrites its own field,
// so the last of a repeated option that has a value wins. Numbers are stored as they were read;
// neither ranges nor signs are checked here.
COMMAND_LINE parse_command_line(int argc, const char* const* argv) {
    COMMAND_LINE cl;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        // strcmp must not be given a null pointer, so an empty slot in argv is passed over before
        // the comparisons.
        if (!arg) continue;
        // An option given last without its value is treated as absent.
        const char* value = (i + 1 < argc && argv[i + 1]) ? argv[i + 1] : nullptr;
        // The whole argument must match: "--trickle=60" fits no branch and ends up among the
        // unknown arguments. Of the options that take a value, only --check has a form with an
        // equals sign.
        if (!strcmp(arg, "--trickle")) {
            // atof reads the leading number and gives 0 when there is none, so "60s" counts as 60.
            // The value is taken even when it looks like an option: "--trickle --version" leaves
            // trickle at 0 and does not set version.
            if (value) cl.trickle = atof(value);
            // Steps over the value, so that it is not parsed as an argument of its own. When the
            // option stands last, this only moves i to argc and the loop ends.
            i++;
        } else if (!strcmp(arg, "--ncpus")) {
            if (value) cl.ncpus = atof(value);
            i++;
        } else if (!strcmp(arg, "--memory_size_mb")) {
            if (value) cl.memory_size_mb = atof(value);
            i++;
        } else if (!strcmp(arg, "--vmimage")) {
            // atoi keeps whole numbers only: "2.7" selects image 2, while the options read with
            // atof keep their fraction.
            if (value) cl.vmimage = atoi(value);
            i++;
        } else if (!strcmp(arg, "--first_checkpoint_after")) {
            if (value) cl.first_checkpoint_after = atof(value);
            i++;
        } else if (!strcmp(arg, "--state-poll-interval")) {
            if (value) cl.state_poll_interval = atof(value);
            i++;
        } else if (!strcmp(arg, "--poll-every-second")) {
            cl.poll_every_second = true;
        } else if (!strcmp(arg, "--register_only")) {
            cl.register_only = true;
        } else if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
            cl.help = true;
        } else if (!strcmp(arg, "--version")) {
            cl.version = true;
        } else if (!strncmp(arg, "--check=", 8)) {
            cl.check = true;
            // The prefix "--check=" is 8 characters long, so "--check=a.xml" leaves "a.xml". This
            // form can also name a file that begins with a dash, which the form with a space
            // cannot.
            cl.check_file = arg + 8;
        } else if (!strcmp(arg, "--check")) {
            cl.check = true;
            // The file is optional: a following option is not taken for it.
            if (value && value[0] != '-') {
                cl.check_file = value;
                // The index moves only when the file was taken. In "--check --version" it stays,
                // so the next turn of the loop still sees --version and both flags are set.
                i++;
            }
        } else {
            // Stray words land here as well as misspelled options, for example a second file name
            // after --check.
            cl.unknown.push_back(arg);
        }
    }
    // Nothing here chooses between help, version and check when several are set; the order in
    // which they are obeyed is up to the caller.
    return cl;
}

const char* velmara_usage_text() { return USAGE_TEXT; }

std::string standalone_hint_text(const std::string& log_path) {
    // Adjacent literals are joined before + is applied, so this is one literal, then log_path,
    // then another literal. The std::string in the middle is what makes + legal, since two
    // literals cannot be added.
    return "velmara: no init_data.xml here, so there is no client: velmara runs standalone.\n"
           "velmara: it builds the VM gavra_standalone with a window, and keeps the disk\n"
           "velmara: image, ISO and floppy when it removes the VM at the end.\n"
           "velmara: the log goes to " + log_path + " (follow it with tail -f).\n"
           "velmara: to check a job file: velmara --check; to try a job without\n"
           "velmara: VirtualBox: velmara-try.\n";
}

const char* velmara_version_text() {
    // Static storage starts out zeroed, so an empty first character means that the text was not
    // built yet. Later calls return the same buffer, which the caller must not free.
    static char text[64];
    if (!text[0]) {
        // Three ints of at most 11 characters each, with the name, dots, newline and final null,
        // need 45 bytes at most, so the 64 here cannot cut the text short.
        snprintf(text, sizeof(text), "velmara %d.%d.%d\n", VELMARA_MAJOR_VERSION,
                 VELMARA_MINOR_VERSION, VELMARA_RELEASE);
    }
    return text;
}
