// SPDX-License-Identifier: Apache-2.0
// The VM controller's abstract base: the job description it inherits, the VM's
// names, files, state flags and process facts, the operations that do not depend
// on how VirtualBox is reached, and every other operation as a pure virtual one.
// Contract: one controller per process, used on the main thread only; not copied.
// The one class derived from it is vboxmanage::VBOX_VM (vbox/vbox_vboxmanage.h),
// which the driver creates; the driver's helpers take it as VBOX_BASE& and use
// only the virtual operations, so no other controller class is declared.
#ifndef VELMARA_VBOX_VBOX_COMMON_H_
#define VELMARA_VBOX_VBOX_COMMON_H_

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "job/disk_controller.h"
#include "job/vbox_job.h"
#include "lib/process_handle.h"
#include "runtime/app_init_data.h"
#include "vbox/log_copy.h"
#include "vbox/vbox_waits.h"
#include "vbox/vm_log.h"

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

// How much of the start and of the end of the current run's VM log the failure
// checks read (VM_LOG::CHECK_BYTES).
constexpr unsigned int VM_LOG_CHECK_BYTES = VM_LOG::CHECK_BYTES;

// How long a command may take. ORDINARY commands get 45 seconds. LONG ones, whose
// time grows with the VM's memory and disks (starting the VM, the snapshots), get
// no allowance of their own: only the runner's longest wait bounds them.
enum class VBM_LENGTH { ORDINARY, LONG };

// What the controller needs to know of the client's init data: handed in once by
// the driver (take_host_facts) before initialize, so that no operation reads the
// runtime's copy on its own.
struct VBOX_HOST_FACTS {
    int slot = 0;                          // the client's slot number, for the log
    std::string project_dir;               // beside which a sandboxed task's VirtualBox home lives
    bool using_sandbox = false;
    std::string cpu_features;              // the host's processor features, as the client lists them
    bool vm_extensions_disabled = false;   // the client saw hardware acceleration fail before
    int client_major = 0;                  // the client's version
    int client_minor = 0;
    int client_release = 0;
};

class VBOX_BASE : public VBOX_JOB {
  public:
    VBOX_BASE();
    virtual ~VBOX_BASE();
    VBOX_BASE(const VBOX_BASE&) = delete;
    VBOX_BASE& operator=(const VBOX_BASE&) = delete;

    // ---- Fields, after the job's own -------------------------------------------
    VBOX_HOST_FACTS host;                 // from take_host_facts
    std::string vbox_home_dir;            // VirtualBox's user home (VBoxSVC.log lives here)
    std::string install_dir;              // stays empty on this platform
    std::string guest_additions_image;    // full path of the guest additions ISO, or empty
    std::string version_text;             // "VirtualBox VBoxManage Interface (Version: x)"
    // The version query printed the warning of Linux's VBoxManage script that
    // VirtualBox's kernel module is not loaded: no VM can start.
    bool kernel_module_missing = false;
    std::unique_ptr<FloppyIONS::FloppyIO> floppy;   // made by create_vm, owned here
    // What the failure checks read: the start and the end of the current run's
    // VBox.log (get_vm_log_for_checks), refreshed by poll while the VM runs.
    std::string vm_log_tail;
    VBOX_TIMESTAMP last_guest_log_time;   // last guest log line copied to the wrapper log
    std::string master_name;              // the VM's registered name
    std::string master_description;       // the task's result name, or "standalone"
    std::string vm_name;                  // name or UUID used in every command
    std::string cpu_count;                // virtual CPUs as decimal text
    std::string image_file;               // disk image, relative to the slot directory
    std::string iso_image_file;           // contextualisation ISO, relative
    std::string cache_disk_file;          // cache disk, relative
    std::string floppy_image_file;        // floppy image, relative
    // The disk controller that create_vm gave the VM: the job's, or the one the
    // ISO layout needs (job/disk_controller.h); the job's record is left as parsed.
    DISK_CONTROLLER disk_controller_in_use;
    double current_cpu_time = 0;          // highest CPU time seen for the VM's process tree
    bool suspended = false;
    bool network_suspended = false;
    bool online = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    bool started = false;
    bool register_only = false;           // run stops after registration
    // run stopped after registering the VM because register_only asked for it
    // (its -108 is the register-only stop's, not a file that could not be opened).
    bool stopped_after_registration = false;
    // Set at start-up without a client (a person's own folder, not a task slot):
    // removing the VM then closes its media without deleting their files.
    bool keep_media_files = false;
    // VirtualBox has shown this task's VM (a query answered for it, or velmara
    // created or registered it). The clean-up deletes the media files only then:
    // a start that failed before its VM existed leaves the task's ISO, cache disk
    // and image where they are.
    bool vm_known = false;
    int remote_desktop_port = 0;
    // The log said that the host ports cannot be reserved (vbox/host_ports.cc).
    bool port_reservations_unrecorded_noted = false;
    bool headless = true;
    int vm_pid = 0;                       // VM process id, 0 while unknown
    // The state text that poll(true) saw last; there is one controller per
    // process, so this is the process's one remembered state.
    std::string vmstate_old = "poweroff";
    // The state texts that poll met and did not know, each logged once.
    std::set<std::string> unknown_states_logged;
    // Guest log lines without a readable time stamp copied since the line stamped
    // last_guest_log_time, so that such lines are copied once as well.
    int untimed_guest_log_lines = 0;
    // Guest log lines with the stamp last_guest_log_time copied so far.
    int guest_log_lines_at_last_time = 0;
    // The VM log said, in this run, that VirtualBox mutes the guest's lines.
    bool guest_lines_muted_noted = false;
    // The VM's log folder as showvminfo printed it (LogFldr): VirtualBox 7 moves
    // it where VBOX_USER_VMLOGDIR says. Empty until known: the machine folder's
    // Logs. vm_log_folder_path() says which folder it is.
    std::string vm_log_folder;
    // The VM is paused because pause() asked for it; a pause that VirtualBox made
    // (the host short of memory, its disk full) or another program leaves it false.
    bool pause_requested = false;
    // The bounds and pauses of every wait on VirtualBox; tests shorten them.
    VBOX_WAITS waits;
    // The snapshot that restore_snapshot returns to when the VM has it (empty: the
    // current one). The driver names the one that its checkpoint record describes:
    // a wrapper stopped while it took a newer snapshot leaves that one current.
    std::string restore_snapshot_name;
    // Called by create_snapshot right after the snapshot was taken, before the
    // older ones are deleted, with the elapsed time that names it. The driver
    // rewrites its checkpoint record here, so that at every moment the record
    // describes a snapshot that exists.
    std::function<void(double elapsed_time)> snapshot_taken;
    // Called by each operation that changes the VM's state (start, stop,
    // poweroff, pause, resume, the snapshots) before its command: the watch of
    // the VM's state (vbox/vm_watch.h) then queries until the state settles.
    std::function<void()> state_changing;
    // What every state-changing operation does first: calls state_changing.
    void tell_state_may_change() {
        if (state_changing) state_changing();
    }

    // Copies what the controller uses of the client's init data into `host`.
    void take_host_facts(const APP_INIT_DATA& aid);
    // True when the client's version is strictly later than major.minor.release.
    bool is_client_version_newer(int maj, int min, int rel) const;

    // ---- Virtual operations, in slot order -------------------------------------
    virtual int initialize() = 0;
    virtual int create_vm() = 0;
    virtual int register_vm() = 0;
    virtual int deregister_vm(bool delete_media) = 0;
    virtual int deregister_stale_vm() = 0;
    virtual int poll(bool log_state) = 0;
    // How many of this process's VirtualBox commands were refused with a transient
    // code so far (vbm_transient_refusals).
    virtual unsigned long transient_refusals() const;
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
    // Power off, deregister with media deletion, wait 5 seconds; nothing for a VM
    // that was never built in this slot (no settings file).
    virtual void cleanup();
    // Waits (at most 5 s) until the VM's settings file, and with media_too the
    // media files, are gone.
    void wait_until_deleted_(bool media_too);
    // ERR_FILE_MISSING (logged, naming the file and who should act) when a disk
    // image the job boots from is not in the slot directory; else 0.
    int missing_media_file();
    static void log_missing_media_file(const std::string& name);
    virtual void dump_hypervisor_logs(bool include_logs);
    virtual void dump_hypervisor_status_reports() = 0;
    virtual void dump_vmguestlog_entries();
    // 0 registered, ERR_NOT_FOUND not registered, ERR_TIMEOUT, or another code.
    virtual int is_registered() = 0;
    virtual bool is_system_ready(std::string& message) = 0;
    virtual bool is_vm_machine_configuration_available();
    // True when VirtualBox has a VM of master_name whose settings file lies outside
    // this slot's folder (settings_file says where): another task's, never to be
    // powered off, adopted or removed by this one.
    virtual bool is_registered_elsewhere(std::string& settings_file);
    virtual bool is_disk_image_registered() = 0;
    virtual bool is_extpack_installed() = 0;
    virtual bool is_logged_failure_vm_extensions_disabled();
    virtual bool is_logged_failure_vm_extensions_in_use();
    virtual bool is_logged_failure_vm_extensions_not_supported();
    virtual bool is_logged_failure_vm_powerup();
    virtual bool is_logged_failure_host_out_of_memory();
    // VirtualBox paused the VM for low host memory since it last ran (the
    // runtime error HostMemoryLow).
    virtual bool is_logged_failure_host_memory_low();
    virtual bool is_logged_failure_guest_job_out_of_memory();
    // VirtualBox itself paused the VM since it last ran: a runtime error
    // (HostMemoryLow, a full disk) or the host's suspend, as the VM log tells;
    // a pause asked for by a program leaves no such line.
    bool is_logged_pause_of_virtualbox();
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
    // The VM log as the failure checks read it: its first and last
    // VM_LOG_CHECK_BYTES, in whole lines (all of it when shorter). Always 0; a
    // missing log leaves `log` as it was.
    int get_vm_log_for_checks(std::string& log);
    // The folder of the VM's logs: vm_log_folder, or the machine folder's Logs.
    std::string vm_log_folder_path();
    // The current run's VM log in that folder: the one place its path is made.
    std::string vm_log_file();
    // The one reader of that log (vbox/vm_log.h).
    VM_LOG& vm_log() { return vm_log_; }
    // Reads what the VM log gained since the last read, once: the copy in the
    // slot grows by it, and the guest's new lines go to the wrapper log. Every
    // reader of the current run's log comes through here.
    VM_LOG_NEWS read_vm_log();
    // The errorID of the runtime error that VirtualBox logged since the VM last
    // ran ("HostMemoryLow", "DrvVD_DISKFULL", ...), or "".
    std::string logged_runtime_error();
    // Who stopped the VM, as VBox.log tells it since the VM last ran: VirtualBox's
    // service that went away, a request from outside the VM (another program's
    // power-off, a save), or the VM itself (the guest powered it off).
    enum class STOP_CAUSE { UNKNOWN, GUEST, OUTSIDE, SERVICE_GONE };
    STOP_CAUSE logged_stop_cause();
    virtual int set_network_access(bool enabled) = 0;
    virtual int set_cpu_usage(int percentage) = 0;
    virtual int set_network_usage(int kilobytes) = 0;
    virtual int read_floppy(std::string& data);
    virtual int write_floppy(std::string& data);
    virtual int lower_vm_process_priority() = 0;
    virtual int reset_vm_process_priority() = 0;
    virtual int launch_vboxsvc();
    virtual int launch_vboxvm();
    // Once the VM is online: makes sure that each host port it forwards, and its
    // remote desktop port, is reserved for this task and held by no other task or
    // process, and moves one that is not to a free port on the running VM.
    // pf_host_port and remote_desktop_port then hold the ports in force, 0 for
    // one that could not be moved. Nothing to do here; see vbox/host_ports.h.
    virtual void settle_host_ports() {}
    // Before each start of the stopped VM (built now or by an earlier start):
    // each host port it records must be free for it (no other task's
    // reservation, no listener, bindable); one that is not is moved on the
    // stopped VM, and pf_host_port and remote_desktop_port hold the ports in
    // force. From 7.1 on VirtualBox fails a start on a forward it cannot bind.
    virtual void free_host_ports_for_start() {}
    // After a start that failed: moves the forwards that VirtualBox's log says
    // made it fail (7.1 and later); true when one was moved, so that one more
    // start is worth it.
    virtual bool move_host_ports_after_failed_start() { return false; }
    // Gives up this task's port reservations, at its final end.
    virtual void release_host_ports() {}

    // ---- The VM process --------------------------------------------------------
    // The process that vm_pid names, held from the first look after vm_pid is set:
    // signals and priority changes go through it, so that none reaches a later
    // process that got the same id once the VM's has ended.
    PROCESS_HANDLE& vm_process();
    // True once the VM process that vm_pid named has ended (also when it was gone
    // before it could be held, or vm_pid is unknown).
    bool vm_process_ended() { return vm_process().has_ended(); }
    // What the poll and the failure checks read of the VM log, without asking
    // VirtualBox: the start and end of the current run's log while the VM is
    // online, and the guest's new lines copied to the wrapper log.
    virtual void follow_vm_log();

    // ---- Running VBoxManage ----------------------------------------------------
    // Every operation runs its commands through one of these modes, named after
    // what a failure of the command means; each passes the runner the flags that
    // follow from that. Every mode traces each attempt, the state queries too
    // (the schedule makes them few), so that the trace is the whole story; the runner always retries its two transient codes (a busy
    // session lock, a service not yet started). command holds the arguments only;
    // output gets what the tool printed, and a mode called without it drops that.

    // The task cannot go on without it: a setting of the VM, or an answer that
    // the controller acts on. Any failure is retried, since VirtualBox may be
    // busy for a moment, and the last one is reported.
    int vbm_required(std::string command, std::string& output, const char* item,
                     VBM_LENGTH length = VBM_LENGTH::ORDINARY);
    int vbm_required(std::string command, const char* item,
                     VBM_LENGTH length = VBM_LENGTH::ORDINARY);
    // The caller answers a failure itself (stop waits and kills the process, a
    // start or restore that failed ends the run with VirtualBox's reason), so
    // one attempt, reported.
    int vbm_once(std::string command, std::string& output, const char* item,
                 VBM_LENGTH length = VBM_LENGTH::ORDINARY);
    int vbm_once(std::string command, const char* item, VBM_LENGTH length = VBM_LENGTH::ORDINARY);
    // A failure is an answer (not registered, no extension pack, an unknown disk)
    // or does no harm (a best-effort setting, a part already gone in a clean-up):
    // one attempt, nothing reported.
    int vbm_try(std::string command, std::string& output, const char* item,
                VBM_LENGTH length = VBM_LENGTH::ORDINARY);
    int vbm_try(std::string command, const char* item, VBM_LENGTH length = VBM_LENGTH::ORDINARY);
    // The state query that the supervision loop repeats when its schedule says:
    // as vbm_try, since a later pass asks again.
    int vbm_repeated_query(std::string command, std::string& output, const char* item);

    // The runner itself (vbox/vbm_popen.h), which the modes above call: runs
    // "VBoxManage -q " + command (command holds that line on return) with the
    // controller's waits.
    int vbm_popen(std::string& command, std::string& output, const char* item, bool log_error,
                  bool retry_failures, unsigned int time_allowance, bool log_trace);

  private:
    // The slot's copy of a VirtualBox log of `name`, appended to from `source`.
    std::string copy_log_(LOG_COPY& copy, const std::string& source, const char* name);
    // The guest's lines among the VM log's new lines, to the wrapper log.
    void copy_guest_lines_(const std::string& lines);

    VM_LOG vm_log_;
    // The VM log's path and its copy's, as built for `folder` (vm_log_folder) and
    // `machine` (master_name): a quiet pass then costs one stat, not a getcwd and
    // a path. The slot, the working directory, stays while the VM runs.
    struct VM_LOG_PATHS {
        bool built = false;
        std::string folder, machine;
        std::string source, copy;
    };
    VM_LOG_PATHS vm_log_paths_;
    const VM_LOG_PATHS& vm_log_paths_now_();
    LOG_COPY system_log_copy_;
    LOG_COPY startup_log_copy_;
    PROCESS_HANDLE vm_process_;
    int vm_process_pid_ = 0;   // the vm_pid that vm_process_ was opened for

    // Logs once per run that VirtualBox mutes the guest's lines, when `line` is
    // the VM log's line that says so.
    void note_guest_lines_muted_(const std::string& line);
};

// True when the client version in the init data is strictly later than
// major.minor.release.
bool is_gavra_client_version_newer(APP_INIT_DATA& aid, int maj, int min, int rel);

#endif  // VELMARA_VBOX_VBOX_COMMON_H_
