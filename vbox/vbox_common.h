// The VM controller's abstract base: the job description it inherits, the VM's
// names, files, state flags and process facts, the operations that do not depend
// on how VirtualBox is reached, and every other operation as a pure virtual one.
// Contract: one controller per process, used on the main thread only; not copied.
#ifndef VELMARA_VBOX_VBOX_COMMON_H_
#define VELMARA_VBOX_VBOX_COMMON_H_

#include <functional>
#include <memory>
#include <string>

#include "job/vbox_job.h"
#include "runtime/app_init_data.h"

namespace FloppyIONS {
class FloppyIO;
}

// Name of the checkpoint snapshot taken at `elapsed_time`: "gavra_" and the whole
// seconds, cut toward zero.
std::string checkpoint_snapshot_name(double elapsed_time);

// Time stamp of a guest log line ("hh:mm:ss.fraction" at the start of a VM log line).
struct VBOX_TIMESTAMP {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int fraction = 0;
};

class VBOX_BASE : public VBOX_JOB {
  public:
    VBOX_BASE();
    virtual ~VBOX_BASE();
    VBOX_BASE(const VBOX_BASE&) = delete;
    VBOX_BASE& operator=(const VBOX_BASE&) = delete;

    // ---- Fields, after the job's own -------------------------------------------
    std::string vbox_home_dir;            // VirtualBox's user home (VBoxSVC.log lives here)
    std::string install_dir;              // stays empty on this platform
    std::string guest_additions_image;    // full path of the guest additions ISO, or empty
    std::string version_text;             // "VirtualBox VboxManage Interface (Version: x)"
    std::unique_ptr<FloppyIONS::FloppyIO> floppy;   // made by create_vm, owned here
    std::string vm_log_tail;              // last part of VBox.log, refreshed by poll
    VBOX_TIMESTAMP last_guest_log_time;   // last guest log line copied to the wrapper log
    std::string master_name;              // the VM's registered name
    std::string master_description;       // the task's result name, or "standalone"
    std::string vm_name;                  // name or UUID used in every command
    std::string cpu_count;                // virtual CPUs as decimal text
    std::string image_file;               // disk image, relative to the slot directory
    std::string iso_image_file;           // contextualisation ISO, relative
    std::string cache_disk_file;          // cache disk, relative
    std::string floppy_image_file;        // floppy image, relative
    double current_cpu_time = 0;          // highest CPU time seen for the VM's process tree
    bool suspended = false;
    bool network_suspended = false;
    bool online = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    bool started = false;
    bool register_only = false;           // run stops after registration
    // Set at start-up without a client (a person's own folder, not a task slot):
    // removing the VM then closes its media without deleting their files.
    bool keep_media_files = false;
    int remote_desktop_port = 0;
    bool headless = true;
    int vm_pid = 0;                       // VM process id, 0 while unknown
    // The state text that poll(true) saw last; there is one controller per
    // process, so this is the process's one remembered state.
    std::string vmstate_old = "poweroff";
    // Guest log lines without a readable time stamp copied since the line stamped
    // last_guest_log_time, so that such lines are copied once as well.
    int untimed_guest_log_lines = 0;
    // Bounds of the waits: one-second tries of start for the process id, and
    // seconds that stop and poweroff wait for the VM to leave the online state.
    // Tests lower them; the product keeps these values.
    int start_pid_tries = 46;
    double stop_wait_seconds = 300;
    // The snapshot that restore_snapshot returns to when the VM has it (empty: the
    // current one). The driver names the one that its checkpoint record describes:
    // a wrapper stopped while it took a newer snapshot leaves that one current.
    std::string restore_snapshot_name;
    // Called by create_snapshot right after the snapshot was taken, before the
    // older ones are deleted, with the elapsed time that names it. The driver
    // rewrites its checkpoint record here, so that at every moment the record
    // describes a snapshot that exists.
    std::function<void(double elapsed_time)> snapshot_taken;

    // ---- Virtual operations, in slot order -------------------------------------
    virtual int initialize() = 0;
    virtual int create_vm() = 0;
    virtual int register_vm() = 0;
    virtual int deregister_vm(bool delete_media) = 0;
    virtual int deregister_stale_vm() = 0;
    virtual int poll(bool log_state) = 0;
    virtual int start() = 0;
    virtual int stop() = 0;
    virtual int poweroff() = 0;
    virtual int pause() = 0;
    virtual int resume() = 0;
    virtual int create_snapshot(double elapsed_time) = 0;
    virtual int cleanup_snapshots(bool delete_active) = 0;
    virtual int restore_snapshot() = 0;
    // Registers or creates the VM as needed, restores the snapshot on request and
    // starts it. 0, the first failure, -108 after a register-only run, or -1000.
    virtual int run(bool do_restore_snapshot);
    // Power off, deregister with media deletion, wait 5 seconds.
    virtual void cleanup();
    virtual void dump_hypervisor_logs(bool include_logs);
    virtual void dump_hypervisor_status_reports() = 0;
    virtual void dump_vmguestlog_entries();
    // 0 registered, ERR_NOT_FOUND not registered, ERR_TIMEOUT, or another code.
    virtual int is_registered() = 0;
    virtual bool is_system_ready(std::string& message) = 0;
    virtual bool is_vm_machine_configuration_available();
    virtual bool is_disk_image_registered() = 0;
    virtual bool is_extpack_installed() = 0;
    virtual bool is_logged_failure_vm_extensions_disabled();
    virtual bool is_logged_failure_vm_extensions_in_use();
    virtual bool is_logged_failure_vm_extensions_not_supported();
    virtual bool is_logged_failure_vm_powerup();
    virtual bool is_logged_failure_host_out_of_memory();
    virtual bool is_logged_failure_guest_job_out_of_memory();
    // True when the installed VirtualBox is strictly later than major.minor.release;
    // false when version_text holds no readable three-number version.
    virtual bool is_virtualbox_version_newer(int maj, int min, int rel);
    virtual int get_guest_additions(std::string& path) = 0;
    // dir = the working directory (the slot). Returns 1 when dir is not empty, else 0.
    virtual int get_slot_directory(std::string& dir);
    virtual int get_default_network_interface(std::string& name) = 0;
    virtual int get_vm_network_bytes_sent(double& sent) = 0;
    virtual int get_vm_network_bytes_received(double& received) = 0;
    virtual int get_vm_process_id() = 0;
    virtual int get_vm_exit_code(unsigned long& exit_code) = 0;
    virtual double get_vm_cpu_time() = 0;
    virtual int get_system_log(std::string& log, bool tail_only, unsigned int buffer_size);
    virtual int get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size);
    virtual int get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size);
    virtual int get_startup_log(std::string& log, bool tail_only, unsigned int buffer_size);
    virtual int set_network_access(bool enabled) = 0;
    virtual int set_cpu_usage(int percentage) = 0;
    virtual int set_network_usage(int kilobytes) = 0;
    virtual int read_floppy(std::string& data);
    virtual int write_floppy(std::string& data);
    virtual int lower_vm_process_priority() = 0;
    virtual int reset_vm_process_priority() = 0;
    virtual int launch_vboxsvc();
    virtual int launch_vboxvm();

    // ---- The command runner (vbox/vbm_popen.h) ---------------------------------
    // Runs "VBoxManage -q " + command; see vbm_popen() there for every rule.
    int vbm_popen(std::string& command, std::string& output, const char* item,
                  bool log_error = true, bool retry_failures = true,
                  unsigned int time_allowance = 45, bool log_trace = true);
};

// Declared only so that the driver's helpers can name their parameter VBOX_VM&;
// never created. The object they get is the driver's vboxmanage::VBOX_VM.
class VBOX_VM : public VBOX_BASE {
  public:
    ~VBOX_VM() override;
};

// True when the client version in the init data is strictly later than
// major.minor.release.
bool is_gavra_client_version_newer(APP_INIT_DATA& aid, int maj, int min, int rel);

#endif  // VELMARA_VBOX_VBOX_COMMON_H_
