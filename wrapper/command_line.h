// SPDX-License-Identifier: Apache-2.0
// The wrapper's command line: the options the client or a project passes to velmara,
// the usage text and the version. Parsing has no side effects; main applies the result.
#ifndef VELMARA_WRAPPER_COMMAND_LINE_H_
#define VELMARA_WRAPPER_COMMAND_LINE_H_

#include <string>
#include <vector>

// The wrapper's version, shown in the start-up banner and by --version.
constexpr int VELMARA_MAJOR_VERSION = 7;
constexpr int VELMARA_MINOR_VERSION = 5;
constexpr int VELMARA_RELEASE = 26166;

// Every value is 0 (false) when its option is absent, when its value is missing
// (option given last) or when the value is not a number.
struct COMMAND_LINE {
    double trickle = 0;          // --trickle: seconds between periodic trickle messages
    double ncpus = 0;            // --ncpus: virtual CPUs (used when it or the client's is above 1)
    double memory_size_mb = 0;   // --memory_size_mb: megabytes (used when it or the job's is above 1)
    int vmimage = 0;             // --vmimage: the disk image is vm_image_<n>.vdi
    bool register_only = false;  // --register_only: register the VM and stop
    // --first_checkpoint_after: seconds of run time before the first checkpoint of
    // this start, instead of the job's minimum interval and the random offset (for
    // trying a job; clients do not pass it). Used when above 0.
    double first_checkpoint_after = 0;
    // --poll-every-second: a full state query of VirtualBox on every pass instead
    // of only when one is due (for comparison and diagnosis).
    bool poll_every_second = false;
    // --state-poll-interval: the longest time between two full state queries while
    // nothing asks for one, instead of a minute. Used when above 0.
    double state_poll_interval = 0;
    bool help = false;           // --help or -h: print the usage text and exit
    bool version = false;        // --version: print the version and exit
    bool check = false;          // --check: check a job file and exit
    std::string check_file = "vbox_job.xml";   // the file named after --check
    std::vector<std::string> unknown;          // arguments that are no option, in order
};

// Reads argv[1..argc-1] left to right; options are case-sensitive, an option that
// takes a value consumes the next argument, and unknown arguments are collected
// (main logs them; a client may pass some, and the task goes on).
COMMAND_LINE parse_command_line(int argc, const char* const* argv);

// The usage text printed by --help (the one place where the options are described).
const char* velmara_usage_text();
// "velmara 7.5.26166\n", printed by --version.
const char* velmara_version_text();

// What a person who started velmara by hand is told on the terminal when there is
// no client: standalone mode, what is kept, and where the log goes (`log_path`).
std::string standalone_hint_text(const std::string& log_path);

#endif  // VELMARA_WRAPPER_COMMAND_LINE_H_
