// SPDX-License-Identifier: Apache-2.0
// VBOX_BASE's own operations: construction, the run and clean-up orchestration,
// the settings-file probe, the slot directory and the version comparisons.
#include "vbox/vbox_common.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "floppyio/floppyio.h"
#include "lib/child_process.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/util.h"
#include "lib/vboxlog.h"
#include "runtime/gavra_api.h"
#include "vbox/vbm_popen.h"

VBOX_BASE::VBOX_BASE() {
    // The job record's own constructor has already reset it; every controller
    // field has its default from its declaration.
    VBOX_JOB::clear();
}

VBOX_BASE::~VBOX_BASE() = default;

unsigned long VBOX_BASE::transient_refusals() const { return vbm_transient_refusals(); }

int VBOX_BASE::vbm_popen(std::string& command, std::string& output, const char* item,
                         bool log_error, bool retry_failures, unsigned int time_allowance,
                         bool log_trace) {
    return ::vbm_popen(command, output, item, log_error, retry_failures, time_allowance,
                       log_trace, waits);
}

namespace {

// The runner's time allowance for a command of that length (0: none of its own).
unsigned int allowance_for(VBM_LENGTH length) { return length == VBM_LENGTH::LONG ? 0 : 45; }

}  // namespace

int VBOX_BASE::vbm_required(std::string command, std::string& output, const char* item,
                            VBM_LENGTH length) {
    return vbm_popen(command, output, item, true, true, allowance_for(length), true);
}

int VBOX_BASE::vbm_once(std::string command, std::string& output, const char* item,
                        VBM_LENGTH length) {
    return vbm_popen(command, output, item, true, false, allowance_for(length), true);
}

int VBOX_BASE::vbm_try(std::string command, std::string& output, const char* item,
                       VBM_LENGTH length) {
    return vbm_popen(command, output, item, false, false, allowance_for(length), true);
}

int VBOX_BASE::vbm_repeated_query(std::string command, std::string& output, const char* item) {
    return vbm_popen(command, output, item, false, false, 45, true);
}

int VBOX_BASE::vbm_required(std::string command, const char* item, VBM_LENGTH length) {
    std::string output;
    return vbm_required(std::move(command), output, item, length);
}

int VBOX_BASE::vbm_once(std::string command, const char* item, VBM_LENGTH length) {
    std::string output;
    return vbm_once(std::move(command), output, item, length);
}

int VBOX_BASE::vbm_try(std::string command, const char* item, VBM_LENGTH length) {
    std::string output;
    return vbm_try(std::move(command), output, item, length);
}

int VBOX_BASE::run(bool do_restore_snapshot) {
    int retval = is_registered();
    if (retval == ERR_TIMEOUT) return ERR_RECOVERABLE_VM_FAILURE;
    if (retval == ERR_NOT_FOUND) {
        if (is_vm_machine_configuration_available()) {
            retval = register_vm();
        } else {
            // Before VirtualBox is asked anything about a medium that is not there.
            retval = missing_media_file();
            if (retval) return retval;
            if (is_disk_image_registered()) {
                // A VM of an earlier task still holds this slot's disk image.
                retval = deregister_stale_vm();
                if (retval) return retval;
            }
            retval = create_vm();
        }
        if (retval) return retval;
    }
    vm_known = true;
    // Any other answer of the registration query counts as registered: the real
    // failure, if there is one, shows when the VM is polled and started.

    if (register_only) {
        stopped_after_registration = true;
        return ERR_FOPEN;
    }

    vm_name = master_name;
    poll(false);

    // Still running from an earlier wrapper process: start from a clean state.
    if (online && poweroff()) return ERR_NOT_EXITED;

    if (do_restore_snapshot) {
        retval = restore_snapshot();
        if (retval) return retval;
    }

    if (gavra_status.no_heartbeat || gavra_status.quit_request) {
        return ERR_RECOVERABLE_VM_FAILURE;
    }
    free_host_ports_for_start();
    retval = start();
    if (retval && move_host_ports_after_failed_start()) {
        vboxlog_msg("Starting the VM once more, on the moved host ports.");
        retval = start();
    }
    return retval;
}

namespace {

// The longest wait for VirtualBox to finish deleting the VM's files, and how
// often to look.
const double DELETION_WAIT_SECONDS = 5;
const double DELETION_LOOK_SECONDS = 0.1;

bool any_exists(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
        if (gavra_file_exists(p.c_str())) return true;
    }
    return false;
}

}  // namespace

int VBOX_BASE::missing_media_file() {
    std::vector<std::string> needed;
    if (enable_isocontextualization) {
        needed.push_back(iso_image_file);
        if (enable_cache_disk) needed.push_back(cache_disk_file);
    } else {
        needed.push_back(image_file);
    }
    for (const std::string& name : needed) {
        if (gavra_file_exists(name.c_str())) continue;
        log_missing_media_file(name);
        return ERR_FILE_MISSING;
    }
    return 0;
}

void VBOX_BASE::log_missing_media_file(const std::string& name) {
    vboxlog_msg("ERROR: The disk image '%s' is missing from the slot directory: the project "
                "should ship it with the task (it is part of the application); the VM cannot run "
                "without it.",
                name.c_str());
}

void VBOX_BASE::cleanup() {
    // A start that failed before it named the VM leaves vm_name empty: no command
    // goes to VirtualBox with an empty name.
    if (vm_name.empty()) vm_name = master_name;
    // A VM that was never built in this slot has nothing to power off or remove.
    if (!is_vm_machine_configuration_available()) return;
    poweroff();
    deregister_vm(true);
    wait_until_deleted_(!keep_media_files);
}

void VBOX_BASE::wait_until_deleted_(bool media_too) {
    // VirtualBox's commands return once the files are deleted; the wait is only
    // for one that lags, bounded, and it ends as soon as the files are gone.
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::vector<std::string> paths = {slot_dir + "/" + master_name + "/" + master_name + ".vbox"};
    if (media_too) {
        // The media that the removal deletes (deregister_vm).
        std::vector<const std::string*> media = {&floppy_image_file};
        if (enable_isocontextualization) {
            media.push_back(&iso_image_file);
            if (enable_cache_disk) media.push_back(&cache_disk_file);
        } else {
            media.push_back(&image_file);
        }
        for (const std::string* file : media) {
            if (!file->empty()) paths.push_back(slot_dir + "/" + *file);
        }
    }
    const double deadline = dtime() + DELETION_WAIT_SECONDS;
    while (any_exists(paths) && dtime() < deadline) gavra_sleep(DELETION_LOOK_SECONDS);
}

bool VBOX_BASE::is_registered_elsewhere(std::string& settings_file) {
    settings_file.clear();
    return false;
}

bool VBOX_BASE::is_vm_machine_configuration_available() {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::string settings = slot_dir + "/" + master_name + "/" + master_name + ".vbox";
    return gavra_file_exists(settings.c_str());
}

int VBOX_BASE::get_slot_directory(std::string& dir) {
    // No fixed limit on the path's length: grow the buffer until it fits.
    dir.clear();
    std::vector<char> buf(256);
    for (;;) {
        if (getcwd(buf.data(), buf.size())) {
            dir = buf.data();
            break;
        }
        if (errno != ERANGE || buf.size() >= (1u << 20)) break;
        buf.resize(buf.size() * 2);
    }
    return dir.empty() ? 0 : 1;
}

bool VBOX_BASE::is_virtualbox_version_newer(int maj, int min, int rel) {
    const std::string marker = "(Version: ";
    size_t pos = version_text.find(marker);
    if (pos == std::string::npos) return false;
    int vmaj = 0, vmin = 0, vrel = 0;
    if (sscanf(version_text.c_str() + pos + marker.size(), "%d.%d.%d", &vmaj, &vmin, &vrel) != 3) {
        return false;
    }
    if (vmaj != maj) return vmaj > maj;
    if (vmin != min) return vmin > min;
    return vrel > rel;
}

void VBOX_BASE::take_host_facts(const APP_INIT_DATA& aid) {
    host.slot = aid.slot;
    host.project_dir = aid.project_dir;
    host.using_sandbox = aid.using_sandbox;
    host.cpu_features = aid.host_info.p_features;
    host.vm_extensions_disabled = aid.vm_extensions_disabled;
    host.client_major = aid.major_version;
    host.client_minor = aid.minor_version;
    host.client_release = aid.release;
}

bool VBOX_BASE::is_client_version_newer(int maj, int min, int rel) const {
    if (host.client_major != maj) return host.client_major > maj;
    if (host.client_minor != min) return host.client_minor > min;
    return host.client_release > rel;
}

bool is_gavra_client_version_newer(APP_INIT_DATA& aid, int maj, int min, int rel) {
    if (aid.major_version != maj) return aid.major_version > maj;
    if (aid.minor_version != min) return aid.minor_version > min;
    return aid.release > rel;
}

int VBOX_BASE::launch_vboxsvc() {
    // VirtualBox starts its own service on this platform.
    return ERR_EXEC;
}

int VBOX_BASE::launch_vboxvm() {
    // VirtualBox's own VM window, started with the VM's name; the wrapper starts
    // the VM through VBoxManage instead, so nothing calls this here.
    SPAWN_OPTIONS options;
    options.search_path = true;
    options.out = {CHILD_STREAM::INHERIT};
    options.err = {CHILD_STREAM::INHERIT};
    // A group of its own, as every command the wrapper starts: a signal meant for
    // the wrapper's group does not reach the VM.
    options.own_process_group = true;
    CHILD_PROCESS child;
    if (child.spawn({"VirtualBoxVM", "--startvm", vm_name}, options) != 0) return ERR_EXEC;
    // The VM runs on after this call; it is followed by its process id from here.
    vm_pid = static_cast<int>(child.release());
    return 0;
}

PROCESS_HANDLE& VBOX_BASE::vm_process() {
    // Opened once for each id that vm_pid takes: a process already gone when it
    // is first looked at leaves an empty handle, which counts as ended, rather
    // than one opened later on whatever process has the id by then.
    if (vm_pid != vm_process_pid_) {
        vm_process_pid_ = vm_pid;
        vm_process_.close();
        if (vm_pid > 0) vm_process_.open(vm_pid);
    }
    return vm_process_;
}

void VBOX_BASE::follow_vm_log() {
    // Before this controller started the VM, the log there is an earlier run's,
    // whose guest lines the wrapper of that run copied: only the lines of the
    // run started here, or appended from now on, are new.
    if (!started && !vm_log_.present()) vm_log_.skip_present(vm_log_file());
    read_vm_log();
    if (online && vm_log_.present()) vm_log_tail = vm_log_.checks_text();
}
