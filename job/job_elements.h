// SPDX-License-Identifier: Apache-2.0
// The one table of the job file's elements: each element's name, type, accepted
// range and unit, what velmara does with it, and the member it fills. The job
// parse reads through it and the job check reports through it, so the two cannot
// drift apart. The children of port_forward have a table of their own.
#ifndef VELMARA_JOB_JOB_ELEMENTS_H_
#define VELMARA_JOB_JOB_ELEMENTS_H_

#include <string>
#include <vector>

#include "job/vbox_job.h"

enum class JOB_VALUE {
    TEXT,        // a string, taken as it is
    FILE_NAME,   // a bare file name in the shared directory
    FLAG,        // <name/> or a whole number (0 off)
    WHOLE,       // a whole number, read with base 0 (a leading 0 means octal)
    DECIMAL,     // a decimal number
    RULE,        // the port_forward element with children of its own
};

// One element of RECORD (VBOX_JOB, or VBOX_PORT_FORWARD for the children of
// port_forward). Exactly the member pointer that the type needs is set.
template <typename RECORD>
struct ELEMENT_SPEC {
    const char* name;
    JOB_VALUE type;
    bool repeatable;
    double min, max;        // accepted range of a number, both included
    const char* unit;       // of a number: "megabytes", "seconds", "port", "ports"
    const char* use;        // what velmara does with the value, in a few words
    const char* out_of_range;   // what follows from a number outside the range
    // A number outside the range is taken as it is (and reported) rather than
    // refused, the element keeping its earlier value.
    bool takes_outside_range;
    std::string RECORD::*text;
    bool RECORD::*flag;
    int RECORD::*whole;
    double RECORD::*decimal;
    void (*store_name)(RECORD&, const std::string&);   // FILE_NAME: set or append
};

using JOB_ELEMENT = ELEMENT_SPEC<VBOX_JOB>;
using RULE_ELEMENT = ELEMENT_SPEC<VBOX_PORT_FORWARD>;

// The elements of vbox_job, in the order the parse tries them.
const std::vector<JOB_ELEMENT>& job_elements();
// The children of port_forward.
const std::vector<RULE_ELEMENT>& rule_elements();

// The element a start tag names: "name", or "name/" for the self-closing form of
// the types that have one (text, file names, flags). nullptr when unknown.
const JOB_ELEMENT* find_job_element(const char* tag);
const RULE_ELEMENT* find_rule_element(const char* tag);

// The known name closest to an unknown one ("memory_size_mb" for "memry_size_mb"
// or "Memory_Size_MB"), from the job's elements and the rule's; empty when none is
// close. Case, a missing or extra word and small misspellings are forgiven.
std::string closest_element_name(const std::string& unknown, bool in_port_forward);

// The element's default as text ("0", "600", "off", "ide", "empty").
std::string default_value_text(const JOB_ELEMENT& e);

#endif  // VELMARA_JOB_JOB_ELEMENTS_H_
