// SPDX-License-Identifier: Apache-2.0
// One finding about a job file: where it is, the element and the value as written,
// what is wrong, what velmara does with it, and the fix. Made by the job parse
// (which logs them) and by the job check (which lists them).
#ifndef VELMARA_JOB_JOB_FINDING_H_
#define VELMARA_JOB_JOB_FINDING_H_

#include <string>

struct JOB_FINDING {
    enum LEVEL {
        PROBLEM,   // the task would misbehave: the check fails
        NOTE,      // worth knowing; the task runs as the project meant
    };
    LEVEL level = PROBLEM;
    int line = 0;            // 1 for the first line; 0 when the line is not known
    std::string element;     // the element it is about; empty for the file itself
    std::string value;       // the value as written, when has_value
    bool has_value = false;
    std::string problem;     // what is wrong, e.g. "not a number of megabytes"
    std::string outcome;     // what velmara does, e.g. "ignores it and keeps 0"
    std::string fix;         // what to write instead
};

// The finding on one line, as the parse logs it:
// "line 5: memory_size_mb '512MB': not a number of megabytes; velmara ignores it
// and keeps 0; fix: write the number alone".
std::string finding_summary(const JOB_FINDING& f);

#endif  // VELMARA_JOB_JOB_FINDING_H_
