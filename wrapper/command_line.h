// The wrapper's command line: the options the client or a project passes to velmara,
// the usage text and the version. Parsing has no side effects; main applies the result.
#ifndef VELMARA_WRAPPER_COMMAND_LINE_H_
#define VELMARA_WRAPPER_COMMAND_LINE_H_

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
    bool help = false;           // --help: print the usage text and exit
    bool version = false;        // --version: print the version and exit
};

// Reads argv[1..argc-1] left to right; options are case-sensitive, an option that
// takes a value consumes the next argument, and unknown arguments are ignored.
COMMAND_LINE parse_command_line(int argc, const char* const* argv);

// The usage text printed by --help (the one place where the options are described).
const char* velmara_usage_text();
// "velmara 7.5.26166\n", printed by --version.
const char* velmara_version_text();

#endif  // VELMARA_WRAPPER_COMMAND_LINE_H_
