// SPDX-License-Identifier: Apache-2.0
// The job description: what vbox_job.xml in the slot directory says about the VM to
// build, the job's timing and the guest's files. Read once at start-up into the VM
// controller, which derives from VBOX_JOB; read-only afterwards (main thread only).
#ifndef VELMARA_JOB_VBOX_JOB_H_
#define VELMARA_JOB_VBOX_JOB_H_

#include <string>
#include <vector>

class XML_PARSER;

// One port forwarding rule; with nports > 0 it stands for that many consecutive
// port pairs (the job's parse expands it).
struct VBOX_PORT_FORWARD {
    int host_port;
    int guest_port;
    bool is_remote;   // reachable from other machines, not only from this host
    int nports;

    VBOX_PORT_FORWARD() { clear(); }
    void clear();
    // Reads the inside of one port_forward element, whose start tag has been read.
    // 0, or ERR_XML_PARSE when the input ends or a port is missing (logged).
    int parse(XML_PARSER& xp);
};

// A file that the guest may produce for upload while the job runs.
struct VBOX_INTERMEDIATE_UPLOAD {
    std::string file;   // bare name in the shared directory
    bool reported;      // the upload has been asked of the client
    bool ignore;        // nothing more to do: uploaded, or refused for good
    // After a failure that may pass (a full disk): checks to let pass before the
    // next try, and the cause last logged, so that a lasting failure is logged once.
    int checks_until_retry;
    std::string failure_logged;

    VBOX_INTERMEDIATE_UPLOAD() { clear(); }
    void clear();
};

class VBOX_JOB {
  public:
    VBOX_JOB();
    // Every member back to its default; every list emptied.
    void clear();
    // Reads vbox_job.xml (following a link file) from the working directory into
    // this record without clearing it first. 0, ERR_FOPEN (cannot be opened) or
    // ERR_XML_PARSE (not a complete vbox_job document). File names that would
    // reach outside the shared directory are refused with a log line and left out;
    // every value it cannot take is logged with its line and the fix.
    int parse();

    std::string os_name;
    std::string vm_disk_controller_type;
    std::string vm_disk_controller_model;
    double memory_size_mb;                 // megabytes
    bool enable_rilk_dataformat;
    bool enable_isocontextualization;
    bool enable_cache_disk;
    bool enable_network;
    bool network_bridged_mode;
    bool enable_shared_directory;
    bool enable_floppyio;
    bool enable_remotedesktop;
    bool enable_gbac;
    bool enable_graphics_support;
    bool enable_vm_savestate_usage;
    bool disable_automatic_checkpoints;
    double job_duration;                   // seconds; 0: the guest says when it is done
    std::string fraction_done_filename;
    int pf_guest_port;
    int pf_host_port;                      // 0: VM creation chooses a free port
    std::vector<VBOX_PORT_FORWARD> port_forwards;
    double minimum_checkpoint_interval;    // seconds
    std::vector<std::string> copy_to_shared;
    std::vector<std::string> trickle_trigger_files;
    std::vector<VBOX_INTERMEDIATE_UPLOAD> intermediate_upload_files;
    std::string completion_trigger_file;
    std::string temporary_exit_trigger_file;
};

// The job file at `path` whole into text (a NUL byte in it ends the document, as
// it ends the parse). 0, ERR_FOPEN, or ERR_FILE_TOO_BIG past 16 MB.
int read_job_document(const char* path, std::string& text);
// Removes a UTF-8 byte-order mark from the start of a document read (the reader
// and the check both do, so a job saved with one works).
void strip_byte_order_mark(std::string& text);

#endif  // VELMARA_JOB_VBOX_JOB_H_
