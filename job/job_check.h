// SPDX-License-Identifier: Apache-2.0
// The job check behind `velmara --check`: reads a job file exactly as the task's
// start would (the same reader and element table), then looks at the job as a
// whole — can it end, do its guest files have a shared folder, does VirtualBox
// accept its OS type and disk controller, are its media beside it — and lists every
// finding at once. A library call: nothing is logged, nothing in the slot changes.
#ifndef VELMARA_JOB_JOB_CHECK_H_
#define VELMARA_JOB_JOB_CHECK_H_

#include <map>
#include <string>
#include <vector>

#include "job/job_finding.h"
#include "job/vbox_job.h"

// The exit statuses of `velmara --check`.
constexpr int JOB_CHECK_CLEAN = 0;        // no problems (there may be notes)
constexpr int JOB_CHECK_PROBLEMS = 1;     // at least one problem
constexpr int JOB_CHECK_UNREADABLE = 2;   // the file cannot be read at all

struct JOB_CHECK_RESULT {
    int status = JOB_CHECK_CLEAN;
    std::string path;                    // the job file as given
    std::string unreadable;              // why it cannot be read, for UNREADABLE
    std::vector<JOB_FINDING> findings;   // in the order of the file, then the job's own
    int count(JOB_FINDING::LEVEL level) const;
};

// Checks the job file at `path`. Its media (vm_image.vdi, vm_isocontext.iso,
// vm_cache.vdi) are looked for in its folder, which stands for the task's slot. A
// link file (<soft_link>) is followed as the task's start follows it.
JOB_CHECK_RESULT check_job_file(const std::string& path);

// The findings of a job document held in memory; the media are looked for in
// `folder` unless it is empty.
std::vector<JOB_FINDING> check_job_text(const std::string& text, const std::string& folder);

// The rules about the job as a whole, on a job read already: `lines` gives the
// line of each element (as the reader recorded it).
void check_whole_job(const VBOX_JOB& job, const std::map<std::string, int>& lines,
                     const std::string& folder, std::vector<JOB_FINDING>& findings);

// The report for a person: each finding with its file and line, what velmara
// would do and the fix, then one summary line.
std::string job_check_report(const JOB_CHECK_RESULT& result);

#endif  // VELMARA_JOB_JOB_CHECK_H_
