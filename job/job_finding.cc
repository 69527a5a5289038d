// SPDX-License-Identifier: Apache-2.0
// The one-line form of a finding.
#include "job/job_finding.h"

// Joins the filled parts of a finding into one line; an unknown line number, a missing value and
// an empty outcome or fix drop out together with their labels.
std::string finding_summary(const JOB_FINDING& f) {
    std::string out;
    if (f.line > 0) out += "line " + std::to_string(f.line) + ": ";
    if (!f.element.empty()) out += f.element;
    if (f.has_value) out += (f.element.empty() ? "'" : " '") + f.value + "'";
    if (!f.element.empty() || f.has_value) out += ": ";
    out += f.problem;
    if (!f.outcome.empty()) out += "; velmara " + f.outcome;
    if (!f.fix.empty()) out += "; fix: " + f.fix;
    return out;
}
