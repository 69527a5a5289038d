// SPDX-License-Identifier: Apache-2.0
// Fuzzes the job description parser with arbitrary vbox_job.xml files, and checks
// what the parse promises beyond not crashing: only plain file names that are not
// the slot's own, and only
// complete, expanded port rules reach the record. The job check reads the same
// file: it must agree that a document the parse refuses has a problem, and every
// finding it makes must say what is wrong on a line of the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_slot.h"
#include "job/job_check.h"
#include "job/reserved_names.h"
#include "job/vbox_job.h"
#include "lib/error_numbers.h"

namespace {

void check_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) abort();
    // Nor a name of the slot's own files.
    if (reserved_slot_name(name)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_slot::SCOPE in_slot;
    fuzz_slot::write_file("vbox_job.xml", data, size);
    VBOX_JOB job;
    int retval = job.parse();
    if (retval != 0 && retval != ERR_XML_PARSE && retval != ERR_FOPEN) abort();

    for (const auto& name : job.copy_to_shared) check_name(name);
    for (const auto& name : job.trickle_trigger_files) check_name(name);
    for (const auto& upload : job.intermediate_upload_files) {
        check_name(upload.file);
        if (upload.reported || upload.ignore) abort();
    }
    const std::string* singles[] = {&job.completion_trigger_file, &job.temporary_exit_trigger_file,
                                    &job.fraction_done_filename};
    for (const std::string* name : singles) {
        if (!name->empty()) check_name(*name);
    }
    for (const auto& rule : job.port_forwards) {
        if (rule.host_port == 0 || rule.guest_port == 0) abort();
        if (rule.nports < 0) abort();
    }

    JOB_CHECK_RESULT check = check_job_file("vbox_job.xml");
    if (retval == ERR_XML_PARSE && check.status != JOB_CHECK_PROBLEMS) abort();
    std::string text(reinterpret_cast<const char*>(data), size);
    long lines = 1 + std::count(text.begin(), text.end(), '\n');
    for (const JOB_FINDING& f : check.findings) {
        if (f.problem.empty() || f.line < 0 || f.line > lines) abort();
    }
    return 0;
}
