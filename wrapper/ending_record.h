// SPDX-License-Identifier: Apache-2.0
// The ending record: vbox_ending.txt in the slot directory says "the job is over,
// with this status" (and the guest's notice, when it asked for one). Every final
// ending writes it durably (temporary file, flushed, renamed into place) before the
// clean-up deletes anything; a start that finds it removes what is left of the VM
// and ends with the recorded status instead of building a VM whose disk may be
// gone. Main thread only.
#ifndef VELMARA_WRAPPER_ENDING_RECORD_H_
#define VELMARA_WRAPPER_ENDING_RECORD_H_

#include <string>

extern const char ENDING_RECORD_FILENAME[];   // "vbox_ending.txt"

struct ENDING_RECORD {
    int status = 0;
    bool is_notice = false;   // message goes to the client as a notice
    std::string message;      // the guest's completion message, may be empty
};

// Writes the record; 0, or the file layer's code after a logged line (the ending
// goes on: a record that cannot be written only loses the restart's shortcut).
int write_ending_record(const ENDING_RECORD& ending);

// Reads the record from the working directory. False when there is none (or it
// is not a regular file, or is damaged, which is logged).
bool read_ending_record(ENDING_RECORD& ending);

// Deletes the record: a run by hand (no client) that has ended, so that the next
// run in the same folder starts afresh instead of ending as this one did.
void remove_ending_record();

#endif  // VELMARA_WRAPPER_ENDING_RECORD_H_
