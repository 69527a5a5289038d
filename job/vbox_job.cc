// SPDX-License-Identifier: Apache-2.0
// Reading vbox_job.xml into VBOX_JOB: the file is read whole and handed to the job
// reader, which goes through the element table (job_reader.cc).
#include "job/vbox_job.h"

#include <cstdio>
#include <string>

#include "job/job_reader.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/unique_fd.h"
#include "lib/vboxlog.h"
#include "lib/xml_parser.h"
#include "runtime/gavra_api.h"

namespace {

const char JOB_FILE[] = "vbox_job.xml";
// A job file is a few kilobytes; one this large is not a job file, and reading it
// whole would cost that much memory.
const size_t MAX_JOB_FILE_BYTES = 16 << 20;

}  // namespace

void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
    return JOB_READER(xp, nullptr, true, nullptr).read_rule(*this);
}

void VBOX_INTERMEDIATE_UPLOAD::clear() {
    file.clear();
    reported = false;
    ignore = false;
    checks_until_retry = 0;
    failure_logged.clear();
}

VBOX_JOB::VBOX_JOB() { clear(); }

void VBOX_JOB::clear() {
    os_name.clear();
    vm_disk_controller_type = "ide";
    vm_disk_controller_model = "PIIX4";
    memory_size_mb = 0;
    enable_rilk_dataformat = false;
    enable_isocontextualization = false;
    enable_cache_disk = false;
    enable_network = false;
    network_bridged_mode = false;
    enable_shared_directory = false;
    enable_floppyio = false;
    enable_remotedesktop = false;
    enable_gbac = false;
    enable_graphics_support = false;
    enable_vm_savestate_usage = false;
    disable_automatic_checkpoints = false;
    job_duration = 0;
    fraction_done_filename.clear();
    pf_guest_port = 0;
    pf_host_port = 0;
    port_forwards.clear();
    minimum_checkpoint_interval = 600;
    copy_to_shared.clear();
    trickle_trigger_files.clear();
    intermediate_upload_files.clear();
    completion_trigger_file.clear();
    temporary_exit_trigger_file.clear();
}

int VBOX_JOB::parse() {
    char path[1024];
    gavra_resolve_filename(JOB_FILE, path, sizeof(path));
    std::string text;
    int retval = read_job_document(path, text);
    if (retval == ERR_FILE_TOO_BIG) {
        vboxlog_msg("VBOX_JOB::parse(): job file %s is larger than %d MB; not read", path,
                    static_cast<int>(MAX_JOB_FILE_BYTES >> 20));
        return ERR_XML_PARSE;
    }
    if (retval) {
        vboxlog_msg("VBOX_JOB::parse(): can't open job file %s", path);
        return ERR_FOPEN;
    }
    // Read from memory, so that the findings can name lines and values as written.
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    return JOB_READER(xp, text.c_str(), true, nullptr).read_job(*this);
}

int read_job_document(const char* path, std::string& text) {
    text.clear();
    UNIQUE_FILE f(gavra_fopen(path, "r"), fclose);
    if (!f) return ERR_FOPEN;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f.get())) > 0) {
        text.append(buf, n);
        if (text.size() > MAX_JOB_FILE_BYTES) return ERR_FILE_TOO_BIG;
    }
    if (ferror(f.get())) return ERR_FOPEN;
    strip_byte_order_mark(text);
    return 0;
}

void strip_byte_order_mark(std::string& text) {
    // Editors on some systems start a UTF-8 file with one; it is no part of the
    // document and holds no line.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
}
