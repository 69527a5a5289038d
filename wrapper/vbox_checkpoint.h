// SPDX-License-Identifier: Apache-2.0
// The checkpoint record: what vbox_checkpoint.xml in the slot directory keeps between
// runs of a task (elapsed and CPU time at the last snapshot, the two host ports),
// and the two port files announced once per slot (again only when a port had to
// move). Main thread only.
#ifndef VELMARA_WRAPPER_VBOX_CHECKPOINT_H_
#define VELMARA_WRAPPER_VBOX_CHECKPOINT_H_

#include <cstdio>
#include <string>

extern const char VBOX_CHECKPOINT_FILENAME[];      // "vbox_checkpoint.xml"
extern const char VBOX_WEBAPI_FILENAME[];          // "vbox_webapi.xml"
extern const char VBOX_REMOTE_DESKTOP_FILENAME[];  // "vbox_remote_desktop.xml"

struct VBOX_CHECKPOINT {
    double elapsed_time;       // seconds of the task's run at the last checkpoint
    double cpu_time;           // the task's CPU seconds at the last checkpoint
    int webapi_port;           // host port to the guest's web application, 0: none
    int remote_desktop_port;   // host port of the remote desktop server, 0: none
    // Times the VM was stopped by something other than velmara and its guest (its
    // process killed, another program's power-off, VirtualBox's service gone),
    // each answered with a temporary exit; past a limit the task ends for good.
    int interruptions;

    VBOX_CHECKPOINT() { clear(); }
    void clear();
    // Reads vbox_checkpoint.xml from the working directory. 0; ERR_FOPEN when it
    // cannot be opened (a first run: nothing logged, record unchanged), and when it
    // is damaged: not a regular file (never opened for reading), or a value that is
    // not a number or outside its range (a time below 0, above 1e9 s, nan or inf; a
    // port outside 0 to 65535): logged, the record cleared, the start goes on as
    // for a missing record; ERR_XML_PARSE when it is not a complete document
    // (values read so far stay).
    int parse();
    // Replaces vbox_checkpoint.xml atomically (temporary file, flushed to disk,
    // renamed over the old one), then creates each port file if its port is above 0
    // and the file does not exist yet. Always 0: a file that cannot be written is
    // logged and skipped.
    int write();
    // Stores the two times and writes; 0. The caller sets the ports beforehand.
    int update(double elapsed_time, double cpu_time);
    // Replaces the port files atomically with the record's ports (a file that does
    // not exist only for a port above 0): for a port that
    // had to move, where the files written once would name one that another task
    // may hold now. Always 0, as write.
    int replace_port_files();

  private:
    std::string interruptions_line() const;
    int read_record_(FILE* f, std::string& damage);
};

#endif  // VELMARA_WRAPPER_VBOX_CHECKPOINT_H_
