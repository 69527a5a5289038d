// SPDX-License-Identifier: Apache-2.0
// Runs a program of the docs tests (velmara, velmara-try, cmake, cpack, dpkg-deb)
// from an argument vector, with its output in a file and its run bounded: at the
// deadline its whole process group is killed and reaped, and so is whatever it
// left in its group when it ends. Main thread of a test only.
#ifndef VELMARA_TESTS_DOCS_RUN_PROGRAM_H_
#define VELMARA_TESTS_DOCS_RUN_PROGRAM_H_

#include <string>
#include <vector>

struct PROGRAM_RESULT {
    bool started = false;    // false: the program could not be spawned
    bool finished = false;   // false: killed at the deadline
    int exit_status = -1;    // when it finished by itself with an exit status
    std::string output;      // standard output and error, interleaved
};

// argv[0] is a path or a name looked up on PATH. `env` entries (NAME=VALUE) are
// added to this process's environment, replacing a variable of the same name.
// The output goes through `output_file` (created or emptied) and is read back.
PROGRAM_RESULT run_program(const std::vector<std::string>& argv, const std::string& output_file,
                           double timeout_seconds, const std::vector<std::string>& env = {});

// True when `name` is an executable file in a folder of PATH.
bool program_on_path(const std::string& name);

#endif  // VELMARA_TESTS_DOCS_RUN_PROGRAM_H_
