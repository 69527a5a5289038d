// SPDX-License-Identifier: Apache-2.0
// Reading and writing vbox_checkpoint.xml and creating the two port files.
#include "wrapper/vbox_checkpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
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

// Keeps a task's times and host ports in an XML record and announces each port in a file of its
// own. update() stores the times and calls write(), which replaces the record on every call but
// creates a port file only where none exists; replace_port_files() is the path that overwrites
// those. parse() reads the record back into the same fields, so its element names must stay in
// step with the ones write() prints. Write failures go to the log, not to the caller.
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
    // Built before the write, so that nothing comes between a failure and the reading of errno in
    // log_write_failure().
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

namespace {

// The longest time a record can hold: a task does not run for 30 years.
const double MAX_RECORDED_SECONDS = 1e9;
const int MAX_PORT = 65535;

// The record opened for reading, or nullptr with `damage` set when it is there
// but not a regular file (a FIFO would hold the start for ever, a device is no
// record). Opened without waiting, then checked on the descriptor itself.
FILE* open_record(std::string& damage) {
    struct stat st;
    if (lstat(VBOX_CHECKPOINT_FILENAME, &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        damage = "it is not a regular file";
        return nullptr;
    }
    UNIQUE_FD fd(open(VBOX_CHECKPOINT_FILENAME, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return nullptr;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        damage = "it is not a regular file";
        return nullptr;
    }
    FILE* f = fdopen(fd.get(), "r");
    if (f) fd.release();
    return f;
}

bool is_recorded_time(double t) { return std::isfinite(t) && t >= 0 && t <= MAX_RECORDED_SECONDS; }
bool is_recorded_port(int port) { return port >= 0 && port <= MAX_PORT; }

// What makes the values read unusable, or "" when they are all in their range.
std::string damage_of(const VBOX_CHECKPOINT& cp) {
    if (!is_recorded_time(cp.elapsed_time)) return "elapsed_time " + format("%g", cp.elapsed_time) + " is not a time";
    if (!is_recorded_time(cp.cpu_time)) return "cpu_time " + format("%g", cp.cpu_time) + " is not a time";
    if (!is_recorded_port(cp.webapi_port)) return "webapi_port " + format("%d", cp.webapi_port) + " is not a port";
    if (!is_recorded_port(cp.remote_desktop_port)) {
        return "remote_desktop_port " + format("%d", cp.remote_desktop_port) + " is not a port";
    }
    if (cp.interruptions < 0) return "interruptions " + format("%d", cp.interruptions) + " is below 0";
    return "";
}

bool is_record_element(const char* tag) {
    return strcmp(tag, "elapsed_time") == 0 || strcmp(tag, "cpu_time") == 0 ||
           strcmp(tag, "webapi_port") == 0 || strcmp(tag, "remote_desktop_port") == 0 ||
           strcmp(tag, "interruptions") == 0;
}

}  // namespace

int VBOX_CHECKPOINT::parse() {
    std::string damage;
    UNIQUE_FILE f(open_record(damage), fclose);
    int retval = f ? read_record_(f.get(), damage) : ERR_FOPEN;
    if (damage.empty()) damage = damage_of(*this);
    if (damage.empty()) return retval;
    // The record is written only by velmara, atomically: one that holds something
    // else was changed from outside, and none of its values can be trusted.
    vboxlog_msg("%s is damaged (%s); starting as if there were none.",
                VBOX_CHECKPOINT_FILENAME, damage.c_str());
    clear();
    return ERR_FOPEN;
}

int VBOX_CHECKPOINT::read_record_(FILE* f, std::string& damage) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_checkpoint")) return ERR_XML_PARSE;
    // Taken as damage only in a complete document; a cut one says so itself.
    std::string unreadable;
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) {
            vboxlog_msg("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.token_text);
            continue;
        }
        if (xp.token_is("/vbox_checkpoint")) {
            damage = unreadable;
            return 0;
        }
        if (xp.parse_double("elapsed_time", elapsed_time)) continue;
        if (xp.parse_double("cpu_time", cpu_time)) continue;
        if (xp.parse_int("webapi_port", webapi_port)) continue;
        if (xp.parse_int("remote_desktop_port", remote_desktop_port)) continue;
        if (xp.parse_int("interruptions", interruptions)) continue;
        // One of the record's own values that is no number (nan, inf, letters).
        if (is_record_element(xp.token_text) && unreadable.empty()) {
            unreadable = std::string(xp.token_text) + " is not a number";
        }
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
    // A job without the port has no file that announces port 0.
    if (webapi_port > 0 && !gavra_file_exists(VBOX_WEBAPI_FILENAME)) {
        create_port_file(VBOX_WEBAPI_FILENAME, webapi_text(webapi_port));
    }
    if (remote_desktop_port > 0 && !gavra_file_exists(VBOX_REMOTE_DESKTOP_FILENAME)) {
        create_port_file(VBOX_REMOTE_DESKTOP_FILENAME, remote_desktop_text(remote_desktop_port));
    }
    return 0;
}

int VBOX_CHECKPOINT::replace_port_files() {
    // A file that announced a port is corrected, to 0 when the port is gone; none
    // is made to announce port 0.
    if (webapi_port > 0 || gavra_file_exists(VBOX_WEBAPI_FILENAME)) {
        replace_file(VBOX_WEBAPI_FILENAME, webapi_text(webapi_port));
    }
    if (remote_desktop_port > 0 || gavra_file_exists(VBOX_REMOTE_DESKTOP_FILENAME)) {
        replace_file(VBOX_REMOTE_DESKTOP_FILENAME, remote_desktop_text(remote_desktop_port));
    }
    return 0;
}

// The record in memory keeps the new times even when the file could not be written.
int VBOX_CHECKPOINT::update(double et, double ct) {
    elapsed_time = et;
    cpu_time = ct;
    return write();
}
