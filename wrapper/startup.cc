// SPDX-License-Identifier: Apache-2.0
// The start-up sequence, step by step; see startup.h.
#include "wrapper/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/md5.h"
#include "lib/str_util.h"
#include "lib/vboxlog.h"
#include "wrapper/completion_ending.h"
#include "wrapper/guest_files.h"
#include "wrapper/shared_inputs.h"

const char HARDWARE_VIRTUALIZATION_HELP_URL[] = "https://en.wikipedia.org/wiki/X86_virtualization";

namespace {

const char CLEANUP_REASON[] = "VM environment needed to be cleaned up.";
const char VM_NAME_TAKEN_REASON[] = "The VM's name is in use by another task's VM.";
// Seconds that the sequence waits for the VM to come online.
const double ONLINE_TIMEOUT = 300;

const char RESTORE_CRASH_NOTICE[] =
    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
    "    operation and this job cannot be recovered.\n";
const char SESSION_LOCK_NOTICE[] =
    "   NOTE: VM session lock error encountered.\n"
    "    Gavra will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char ALREADY_RUNNING_NOTICE[] =
    "   NOTE: VM was already running.\n"
    "    Gavra will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char RECOVERABLE_NOTICE[] =
    "    Gavra will be notified that it needs to clean up the environment.\n"
    "    This is a temporary problem and so this job will be rescheduled for another time.\n";
const char NOT_SUPPORTED_NOTICE[] =
    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was configured to require\n"
    "    hardware acceleration for virtual machines, but your processor does not support the required feature.\n"
    "    Please report this issue to the project so that it can be addresssed.\n";
const char IN_USE_NOTICE[] =
    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware acceleration\n"
    "    for virtual machines feature in exclusive mode.\n";
const char HOST_OUT_OF_MEMORY_NOTICE[] =
    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

std::string disabled_extensions_notice() {
    return std::string(
               "   NOTE: Gavra has detected that your computer's processor supports hardware acceleration for\n"
               "    virtual machines but the hypervisor failed to successfully launch with this feature enabled.\n"
               "    This means that the hardware acceleration feature has been disabled in the computer's BIOS.\n"
               "    Please enable this feature in your computer's BIOS.\n"
               "    Intel calls it 'VT-x'\n"
               "    AMD calls it 'AMD-V'\n"
               "    More information can be found here: ") +
           HARDWARE_VIRTUALIZATION_HELP_URL +
           "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
}

// Rounds up to a whole number that an int can hold (NaN to the largest).
int round_up(double value) { return clamp_to_int(std::ceil(value), INT_MAX); }

class STARTUP_SEQUENCE {
  public:
    STARTUP_SEQUENCE(const COMMAND_LINE& command_line, DRIVER_STATE& state, VBOX_BASE& vm,
                     DRIVER_ENV& env)
        : command_line_(command_line), state_(state), vm_(vm), env_(env) {}

    int run() {
        draw_checkpoint_interval_offset_();
        announce_trickle_feature_();
        detect_hypervisor_();
        detect_host_features_();
        choose_window_mode_();
        refuse_sandbox_with_window_();
        apply_version_rule_();
        check_host_readiness_();
        parse_job_();
        prepare_shared_directory_();
        set_vm_names(vm_, state_.init_data, command_line_.vmimage, env_.is_standalone());
        leave_another_folders_vm_alone_();
        set_vm_resources_();
        read_checkpoint_record_();
        finish_if_an_ending_was_recorded_();
        if (vm_.job_duration != 0 && state_.elapsed_time > vm_.job_duration) {
            return EXIT_JOB_ALREADY_OVER;
        }
        finish_if_the_guest_completed_before_();
        remove_vm_of_an_unrecorded_start_();
        state_.last_checkpoint_elapsed_time = state_.elapsed_time;
        register_create_and_start_();
        report_vm_process_();
        wait_until_online_();
        give_up_if_not_online_();
        settle_host_ports_();
        make_first_reports_();
        rewrite_checkpoint_record_();
        return 0;
    }

  private:
    // Never returns, as the ending call it makes.
    void temporary_exit_(const char* reason) {
        env_.temporary_exit(TEMPORARY_EXIT_DELAY, reason, false);
    }

    void draw_checkpoint_interval_offset_() {
        // Spread the checkpoints of tasks started together over ten minutes.
        CHECKPOINT_OFFSET_SEED seed;
        seed.start_time = static_cast<int64_t>(env_.now());
        struct stat sb;
        if (stat("vm_image.vdi", &sb) == 0) seed.image_mtime = static_cast<int64_t>(sb.st_mtime);
        seed.slot = state_.init_data.slot;
        seed.pid = static_cast<int>(getpid());
        seed.result_name = state_.init_data.result_name;
        int offset = checkpoint_interval_offset_for(seed);
        vboxlog_msg("Feature: Checkpoint interval offset (%d seconds)", offset);
        state_.checkpoint_interval_offset = offset;
    }

    void announce_trickle_feature_() {
        if (state_.trickle_period > 0) {
            vboxlog_msg("Feature: Enabling trickle-ups (Interval: %f)", state_.trickle_period);
        }
    }

    void detect_hypervisor_() {
        vm_.take_host_facts(state_.init_data);
        if (vm_.initialize()) {
            vboxlog_msg("Could not detect VM Hypervisor. Rescheduling execution for a later date.");
            temporary_exit_("Detection of VM Hypervisor failed.");
        }
        if (!vm_.version_text.empty()) vboxlog_msg("Detected: %s", vm_.version_text.c_str());
    }

    void detect_host_features_() {
        std::string app_info = std::string(state_.init_data.project_dir) + "/app_info.xml";
        if (gavra_file_exists(app_info.c_str())) {
            vboxlog_msg("Detected: Anonymous Platform Enabled");
        }
        if (state_.init_data.using_sandbox) {
            vboxlog_msg("Detected: Sandbox Configuration Enabled");
        }
    }

    void choose_window_mode_() {
        if (state_.init_data.vbox_window || env_.is_standalone()) {
            vboxlog_msg("Detected: Headless Mode Disabled");
            vm_.headless = false;
        }
    }

    void refuse_sandbox_with_window_() {
        if (!state_.init_data.using_sandbox || !state_.init_data.vbox_window) return;
        vboxlog_msg("Invalid configuration detected.");
        vboxlog_msg("NOTE: Gavra cannot be installed as a service and run VirtualBox in headfull mode at the same time.");
        temporary_exit_("Incompatible configuration detected.");
    }

    void apply_version_rule_() {
        if (!is_incompatible_virtualbox_version(vm_.version_text)) return;
        vboxlog_msg("Incompatible version of VirtualBox detected. Please upgrade to a later version.");
        env_.temporary_exit(TEMPORARY_EXIT_DELAY,
                            "Incompatible version of VirtualBox detected; please upgrade.", true);
    }

    void check_host_readiness_() {
        if (vm_.is_system_ready(state_.message)) return;
        vboxlog_msg("Could not communicate with VM Hypervisor. Rescheduling execution for a later date.");
        temporary_exit_(state_.message.c_str());
    }

    void parse_job_() {
        int retval = vm_.VBOX_JOB::parse();
        if (retval) {
            vboxlog_msg("ERROR: Cannot parse job file: %d", retval);
            env_.finish(retval);
        }
        vboxlog_msg("Detected: Minimum checkpoint interval (%f seconds)",
                    vm_.minimum_checkpoint_interval);
    }

    void prepare_shared_directory_() {
        if (!vm_.enable_shared_directory) return;
        if (!gavra_file_exists("shared")) {
            int retval = gavra_mkdir("shared");
            if (retval) {
                vboxlog_msg("ERROR: couldn't create the shared directory: %s.", gavraerror(retval));
            }
        } else if (!is_dir("shared")) {
            vboxlog_msg("ERROR: 'shared' exists but is not a directory.");
        }
        copy_inputs_to_shared(vm_.copy_to_shared);
    }

    // The VM's name comes from the result name (or is gavra_standalone): a VM of
    // that name whose settings file is in another folder belongs to another task
    // or another run by hand. It is never powered off, adopted or removed; this
    // task waits for its name to be free.
    void leave_another_folders_vm_alone_() {
        std::string settings;
        if (!vm_.is_registered_elsewhere(settings)) return;
        if (env_.is_standalone()) {
            vboxlog_msg("ERROR: VirtualBox already has a VM named '%s' in another folder (its "
                        "settings file is '%s'). Every run by hand uses that name: finish or "
                        "remove that run's VM first, or run this job in that folder.",
                        vm_.master_name.c_str(), settings.c_str());
            env_.finish(ERR_NOT_UNIQUE);
        }
        vboxlog_msg("NOTE: The VM name '%s' is taken by another task's VM (its settings file is "
                    "'%s', outside this slot). That VM is left alone; this task starts again "
                    "later.",
                    vm_.master_name.c_str(), settings.c_str());
        temporary_exit_(VM_NAME_TAKEN_REASON);
    }

    void set_vm_resources_() {
        vm_.cpu_count = cpu_count_text(state_.init_data.ncpus, command_line_.ncpus);
        vm_.memory_size_mb = memory_size_for(vm_.memory_size_mb, command_line_.memory_size_mb);
    }

    void read_checkpoint_record_() {
        // A missing or damaged record leaves what it could read (zero on a first run).
        record_result_ = state_.checkpoint.parse();
        state_.elapsed_time = state_.checkpoint.elapsed_time;
        state_.starting_cpu_time = state_.checkpoint.cpu_time;
        vm_.pf_host_port = state_.checkpoint.webapi_port;
        vm_.remote_desktop_port = state_.checkpoint.remote_desktop_port;
    }

    // Every final ending is recorded before the clean-up deletes anything. Found
    // at start-up, the record means that an earlier start was stopped while it
    // removed the VM, whose disk may be gone already: the job is over, so what is
    // left of the VM is removed and the task ends as recorded.
    void finish_if_an_ending_was_recorded_() {
        ENDING_RECORD ending;
        if (!read_ending_record(ending)) return;
        vboxlog_msg("The task ended (status %d) before the wrapper was stopped; removing what is "
                    "left of the VM.",
                    ending.status);
        vm_.vm_name = vm_.master_name;
        vm_.poll(false);   // so that a VM still running is powered off first
        finish_with_recorded_ending(ending, vm_, env_);
    }

    // The guest's completion file stays in the shared directory. Found at start-up,
    // it means that an earlier start saw the job end and was stopped while it
    // removed the VM, whose disk image may be deleted already: building the VM
    // again would fail and turn the guest's result into an error. The job is over;
    // what is left of the VM is removed and the guest's result reported.
    void finish_if_the_guest_completed_before_() {
        if (!completion_file_exists(vm_)) return;
        read_guest_completion(state_, vm_,
                              "The job was completed before the wrapper was stopped; removing what is left of the VM.");
        vm_.vm_name = vm_.master_name;
        vm_.poll(false);   // so that a VM still running is powered off first
        finish_with_guest_completion(state_, vm_, env_);
    }

    // The checkpoint record is first written once the VM is online. A VM created
    // in this slot (its settings file is here) while no record exists was left by
    // a start that was stopped while it built or started the VM, perhaps before
    // its disk was attached; used as it is, it could boot without its disk and
    // never finish. It is removed, its media files kept, and built again. A
    // register-only run leaves its VM registered on purpose.
    void remove_vm_of_an_unrecorded_start_() {
        if (record_result_ != ERR_FOPEN || vm_.register_only) return;
        if (!vm_.is_vm_machine_configuration_available()) return;
        vboxlog_msg("Removing the VM that an interrupted start left behind.");
        vm_.vm_name = vm_.master_name;
        vm_.poll(false);
        vm_.poweroff();
        vm_.deregister_vm(false);
    }

    void register_create_and_start_() {
        // The snapshot that the record's times belong to, which need not be the
        // current one when the last start was stopped in the middle of a checkpoint.
        if (state_.starting_cpu_time > 0) {
            vm_.restore_snapshot_name = checkpoint_snapshot_name(state_.elapsed_time);
        }
        int retval = vm_.run(state_.starting_cpu_time > 0);
        if (retval == 0) return;
        if (is_register_only_stop_(retval)) {
            vboxlog_msg("Register-only run: VM '%s' is registered and left in place; exiting.",
                        vm_.master_name.c_str());
            env_.finish(0);
        }
        handle_start_failure_(classify_start_failure(retval, vm_));
    }

    // run's result after registering in a register-only run: the controller says
    // so itself, so a failure with the same code is not taken for success.
    bool is_register_only_stop_(int retval) {
        return retval == ERR_FOPEN && vm_.stopped_after_registration;
    }

    void handle_start_failure_(const START_FAILURE& failure) {
        if (failure.action == START_FAILURE::TRY_LATER) {
            if (vm_.vm_pid) report_vm_process_status_();
            env_.sleep(5);
            log_notice_(failure.notice);
            env_.temporary_exit(state_.temporary_exit_delay, failure.reason, false);
        }
        if (failure.action != START_FAILURE::FINISH_KEEP_VM) {
            keep_media_unless_the_vm_was_built_();
            ENDING_RECORD ending;
            ending.status = failure.code;
            write_ending_record(ending);
            vm_.cleanup();
        }
        state_.checkpoint.update(state_.elapsed_time, state_.starting_cpu_time);
        log_notice_(failure.notice);
        if (failure.action == START_FAILURE::FINISH_WITH_LOGS) vm_.dump_hypervisor_logs(true);
        env_.finish(failure.code);
    }

    // A start that failed before VirtualBox ever showed this task's VM (no query
    // answered for it, no settings file in the slot) built nothing: the media
    // files are the task's own (its ISO, its cache disk), forgotten by VirtualBox
    // but never deleted.
    void keep_media_unless_the_vm_was_built_() {
        if (vm_.vm_known || vm_.is_vm_machine_configuration_available()) return;
        vboxlog_msg("The VM was never built: its media are forgotten by VirtualBox, their files "
                    "kept.");
        vm_.keep_media_files = true;
    }

    void log_notice_(const std::string& notice) {
        if (!notice.empty()) vboxlog_msg("\n%s", notice.c_str());
    }

    void report_vm_process_status_() {
        env_.report_app_status_aux(state_.starting_cpu_time, state_.starting_cpu_time,
                                   state_.fraction_done, vm_.vm_pid, 0, 0);
    }

    void report_vm_process_() {
        vboxlog_msg("Reporting VM Process ID to Gavra.");
        report_vm_process_status_();
    }

    void wait_until_online_() {
        deadline_ = env_.now() + ONLINE_TIMEOUT;
        for (;;) {
            vm_.poll(false);
            if (vm_.online && !vm_.restoring) break;
            env_.sleep(1);
            if (env_.now() > deadline_) break;
        }
    }

    void give_up_if_not_online_() {
        vm_.lower_vm_process_priority();
        vm_.poll(true);
        if (vm_.online || env_.now() < deadline_) return;
        vboxlog_msg("NOTE: VM failed to enter an online state within the timeout period.");
        vboxlog_msg("  This might be a temporary problem and so this job will be rescheduled for another time.");
        vm_.reset_vm_process_priority();
        vm_.poweroff();
        vm_.dump_hypervisor_logs(true);
        temporary_exit_("VM Hypervisor failed to enter an online state in a timely fashion.");
    }

    // Before the ports are announced: each must be the VM's alone.
    void settle_host_ports_() {
        if (vm_.online) vm_.settle_host_ports();
    }

    void make_first_reports_() {
        set_floppy_image(state_.init_data, vm_);
        report_web_graphics_url(vm_, env_);
        report_remote_desktop_info(vm_, env_);
    }

    void rewrite_checkpoint_record_() {
        // A port of an earlier start that had to be moved (another task took it
        // meanwhile) makes the port files, written once, name a port that may
        // now be another task's: they are replaced.
        bool moved = (state_.checkpoint.webapi_port && state_.checkpoint.webapi_port != vm_.pf_host_port) ||
                     (state_.checkpoint.remote_desktop_port &&
                      state_.checkpoint.remote_desktop_port != vm_.remote_desktop_port);
        state_.checkpoint.webapi_port = vm_.pf_host_port;
        state_.checkpoint.remote_desktop_port = vm_.remote_desktop_port;
        state_.checkpoint.update(state_.elapsed_time, state_.starting_cpu_time);
        if (moved) state_.checkpoint.replace_port_files();
    }

    const COMMAND_LINE& command_line_;
    DRIVER_STATE& state_;
    VBOX_BASE& vm_;
    DRIVER_ENV& env_;
    double deadline_ = 0;
    int record_result_ = 0;   // of reading the checkpoint record
};

}  // namespace

int run_startup(const COMMAND_LINE& command_line, DRIVER_STATE& state, VBOX_BASE& vm,
                DRIVER_ENV& env) {
    return STARTUP_SEQUENCE(command_line, state, vm, env).run();
}

int checkpoint_interval_offset_for(const CHECKPOINT_OFFSET_SEED& seed) {
    auto low = [](int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); };
    auto high = [](int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32); };
    std::vector<uint32_t> words = {low(seed.start_time), high(seed.start_time),
                                   low(seed.image_mtime), high(seed.image_mtime),
                                   static_cast<uint32_t>(seed.slot), static_cast<uint32_t>(seed.pid)};
    // The result name as four words of its digest.
    const std::string digest = md5_string(seed.result_name);
    for (size_t i = 0; i + 8 <= digest.size(); i += 8) {
        words.push_back(static_cast<uint32_t>(strtoul(digest.substr(i, 8).c_str(), nullptr, 16)));
    }
    std::seed_seq seq(words.begin(), words.end());
    std::mt19937 generator(seq);
    return std::uniform_int_distribution<int>(0, 599)(generator);
}

bool is_incompatible_virtualbox_version(const std::string& version_text) {
    for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
        if (version_text.find(bad) != std::string::npos) return true;
    }
    return false;
}

void set_vm_names(VBOX_BASE& vm, const APP_INIT_DATA& init_data, int vmimage,
                  bool standalone) {
    char buf[512];
    if (standalone) {
        vm.master_name = "gavra_standalone";
        vm.master_description = "standalone";
        vm.image_file = "vm_image.vdi";
        snprintf(buf, sizeof(buf), "%s.%s", "vm_floppy", "img");
    } else {
        vm.master_name = "gavra_" + md5_string(std::string(init_data.result_name)).substr(0, 16);
        vm.master_description = init_data.result_name;
        if (vmimage) {
            snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_image", vmimage, "vdi");
            vm.image_file = buf;
        } else {
            vm.image_file = "vm_image.vdi";
        }
        snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_floppy", init_data.slot, "img");
    }
    if (vm.enable_floppyio) vm.floppy_image_file = buf;
    if (vm.enable_cache_disk) vm.cache_disk_file = "vm_cache.vdi";
    if (vm.enable_isocontextualization) vm.iso_image_file = "vm_isocontext.iso";
}

std::string cpu_count_text(double init_data_ncpus, double option_ncpus) {
    if (!(init_data_ncpus > 1) && !(option_ncpus > 1)) return "1";
    double wanted = option_ncpus != 0 ? option_ncpus : init_data_ncpus;
    int count = round_up(wanted);
    if (count > MAX_VM_CPUS) {
        // VirtualBox refuses more ("Invalid virtual CPU count ... must be in range
        // [1, 64]"), which would end the task for good.
        vboxlog_msg("The client asks for %.0f CPUs; VirtualBox gives a VM at most %d, so the VM gets %d.",
                    wanted, MAX_VM_CPUS, MAX_VM_CPUS);
        count = MAX_VM_CPUS;
    }
    return std::to_string(count);
}

double memory_size_for(double job_memory_size_mb, double option_memory_size_mb) {
    if (!(job_memory_size_mb > 1) && !(option_memory_size_mb > 1)) return job_memory_size_mb;
    double wanted = option_memory_size_mb != 0 ? option_memory_size_mb : job_memory_size_mb;
    return round_up(wanted);
}

START_FAILURE classify_start_failure(int retval, VBOX_BASE& vm) {
    using F = START_FAILURE;
    if (retval == RPC_S_SERVER_UNAVAILABLE) {
        return {F::FINISH_KEEP_VM, ERR_EXEC, nullptr, RESTORE_CRASH_NOTICE};
    }
    if (retval == VBOX_E_INVALID_OBJECT_STATE) {
        return {F::TRY_LATER, 0, CLEANUP_REASON, SESSION_LOCK_NOTICE};
    }
    if (retval == ERR_NOT_EXITED) return {F::TRY_LATER, 0, CLEANUP_REASON, ALREADY_RUNNING_NOTICE};
    if (retval == ERR_INVALID_PARAM) {
        return {F::TRY_LATER, 0, "Please upgrade Gavra to the latest version.", ""};
    }
    if (retval == ERR_RECOVERABLE_VM_FAILURE) {
        return {F::TRY_LATER, 0, CLEANUP_REASON, RECOVERABLE_NOTICE};
    }
    if (vm.is_logged_failure_vm_extensions_disabled()) {
        return {F::FINISH_AFTER_CLEANUP, ERR_EXEC, nullptr, disabled_extensions_notice()};
    }
    if (vm.is_logged_failure_vm_extensions_not_supported()) {
        return {F::FINISH_AFTER_CLEANUP, retval, nullptr, NOT_SUPPORTED_NOTICE};
    }
    if (vm.is_logged_failure_vm_extensions_in_use()) {
        return {F::TRY_LATER, 0, "Forign VM Hypervisor locked hardware acceleration features.",
                IN_USE_NOTICE};
    }
    if (vm.is_logged_failure_host_out_of_memory()) {
        return {F::TRY_LATER, 0, "VM Hypervisor was unable to allocate enough memory to start VM.",
                HOST_OUT_OF_MEMORY_NOTICE};
    }
    return {F::FINISH_WITH_LOGS, retval, nullptr, ""};
}
