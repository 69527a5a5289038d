// SPDX-License-Identifier: Apache-2.0
// Bounded runs of programs for the docs tests; see run_program.h.
#include "tests/docs/run_program.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/child_process.h"

namespace {

std::string read_whole(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

PROGRAM_RESULT run_program(const std::vector<std::string>& argv, const std::string& output_file,
                           double timeout_seconds, const std::vector<std::string>& env) {
    PROGRAM_RESULT result;
    SPAWN_OPTIONS options;
    options.search_path = true;
    options.out = {CHILD_STREAM::FILE_NEW, output_file};
    options.err = {CHILD_STREAM::AS_STDOUT};
    options.env = env;
    // A group of its own, so that the deadline ends the program with its children.
    options.own_process_group = true;
    CHILD_PROCESS child;
    int err = child.spawn(argv, options);
    if (err != 0) {
        result.output = "cannot start " + argv[0] + ": " + strerror(err);
        return result;
    }
    result.started = true;

    int status = 0;
    result.finished = child.wait_for(timeout_seconds, &status);
    child.kill_and_reap();          // at the deadline: the program and its group
    child.kill_group_leftovers();   // what it left in its group when it ended
    if (result.finished && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    result.output = read_whole(output_file);
    return result;
}

bool program_on_path(const std::string& name) {
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}
