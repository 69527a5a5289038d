// SPDX-License-Identifier: Apache-2.0
// Reading and writing vbox_checkpoint.xml and creating the two port files.
#include "wrapper/vbox_checkpoint.h"

#include <errno.h>
#include <stdarg.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/str_util.h"
#include "lib/unique_fd.h"
#include "lib/vboxlog.h"
#include "lib/xml_parser.h"

const char VBOX_CHECKPOINT_FILENAME[] = "vbox_checkpoint.xml";
const char VBOX_WEBAPI_FILENAME[] = "vbox_webapi.xml";
const char VBOX_REMOTE_DESKTOP_FILENAME[] = "vbox_remote_desktop.xml";

namespace {

void log_write_failure(const char* path) {
    vboxlog_msg("VBOX_CHECKPOINT::write(): can't write %s: %s", path, strerror(errno));
}

// A crash at any moment leaves either the old record or the new one, never a
// torn one. The log names the file that failed: the temporary one, or the record
// when the rename did.
void replace_file(const char* path, const std::string& text) {
    const std::string tmp = std::string(path) + ".tmp";
    int retval = replace_file_atomically(path, text);
    if (retval) log_write_failure(retval == ERR_RENAME ? path : tmp.c_str());
}

// An existing port file is not rewritten here: it holds the ports chosen at creation.
void create_port_file(const char* path, const std::string& text) {
    if (create_once(path, text) != 0) log_write_failure(path);
}

}  // namespace

void VBOX_CHECKPOINT::clear() {
    elapsed_time = 0;
    cpu_time = 0;
    webapi_port = 0;
    remote_desktop_port = 0;
    interruptions = 0;
}

int VBOX_CHECKPOINT::parse() {
    UNIQUE_FILE f(gavra_fopen(VBOX_CHECKPOINT_FILENAME, "r"), fclose);
    if (!f) return ERR_FOPEN;
    MIOFILE mf;
    mf.init_file(f.get());
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_checkpoint")) return ERR_XML_PARSE;
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) {
            vboxlog_msg("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.token_text);
            continue;
        }
        if (xp.token_is("/vbox_checkpoint")) return 0;
        if (xp.parse_double("elapsed_time", elapsed_time)) continue;
        if (xp.parse_double("cpu_time", cpu_time)) continue;
        if (xp.parse_int("webapi_port", webapi_port)) continue;
        if (xp.parse_int("remote_desktop_port", remote_desktop_port)) continue;
        if (xp.parse_int("interruptions", interruptions)) continue;
        vboxlog_msg("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.token_text);
    }
    return ERR_XML_PARSE;
}

namespace {

std::string webapi_text(int port) {
    return format("<webapi>\n  <host_port>%d</host_port>\n</webapi>\n", port);
}

std::string remote_desktop_text(int port) {
    return format("<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n", port);
}

}  // namespace

// Written only once the VM has been interrupted, so that the records of tasks
// that never were stay as they have always been.
std::string VBOX_CHECKPOINT::interruptions_line() const {
    if (interruptions <= 0) return "";
    return format("    <interruptions>%d</interruptions>\n", interruptions);
}

int VBOX_CHECKPOINT::write() {
    replace_file(VBOX_CHECKPOINT_FILENAME,
                 format("<vbox_checkpoint>\n"
                        "    <elapsed_time>%f</elapsed_time>\n"
                        "    <cpu_time>%f</cpu_time>\n"
                        "    <webapi_port>%d</webapi_port>\n"
                        "    <remote_desktop_port>%d</remote_desktop_port>\n"
                        "%s"
                        "</vbox_checkpoint>\n",
                        elapsed_time, cpu_time, webapi_port, remote_desktop_port,
                        interruptions_line().c_str()));
    if (!gavra_file_exists(VBOX_WEBAPI_FILENAME)) {
        create_port_file(VBOX_WEBAPI_FILENAME, webapi_text(webapi_port));
    }
    if (!gavra_file_exists(VBOX_REMOTE_DESKTOP_FILENAME)) {
        create_port_file(VBOX_REMOTE_DESKTOP_FILENAME, remote_desktop_text(remote_desktop_port));
    }
    return 0;
}

int VBOX_CHECKPOINT::replace_port_files() {
    replace_file(VBOX_WEBAPI_FILENAME, webapi_text(webapi_port));
    replace_file(VBOX_REMOTE_DESKTOP_FILENAME, remote_desktop_text(remote_desktop_port));
    return 0;
}

int VBOX_CHECKPOINT::update(double et, double ct) {
    elapsed_time = et;
    cpu_time = ct;
    return write();
}
