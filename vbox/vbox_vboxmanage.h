// SPDX-License-Identifier: Apache-2.0
// The VM controller that the driver creates: every pure operation of VBOX_BASE
// built from VBoxManage commands run through the command runner. Adds no fields.
// The class is split over several .cc files by subject (host, creation,
// registration, run control, snapshots, throttles, logs). Main thread only.
#ifndef VELMARA_VBOX_VBOX_VBOXMANAGE_H_
#define VELMARA_VBOX_VBOX_VBOXMANAGE_H_

#include <string>

#include "vbox/vbox_common.h"

namespace vboxmanage {

class VBOX_VM : public VBOX_BASE {
  public:
    VBOX_VM();
    ~VBOX_VM() override;

    int initialize() override;
    int create_vm() override;
    int register_vm() override;
    int deregister_vm(bool delete_media) override;
    int deregister_stale_vm() override;
    bool is_registered_elsewhere(std::string& settings_file) override;
    void unregister_vm_(bool delete_files);
    void close_slot_media_(bool delete_files);
    int poll(bool log_state) override;
    int start() override;
    int stop() override;
    int poweroff() override;
    int pause() override;
    int resume() override;
    int create_snapshot(double elapsed_time) override;
    int cleanup_snapshots(bool delete_active) override;
    int restore_snapshot() override;
    void dump_hypervisor_status_reports() override;
    int is_registered() override;
    bool is_system_ready(std::string& message) override;
    bool is_disk_image_registered() override;
    bool is_extpack_installed() override;
    int get_guest_additions(std::string& path) override;
    int get_default_network_interface(std::string& name) override;
    int get_vm_network_bytes_sent(double& sent) override;
    int get_vm_network_bytes_received(double& received) override;
    int get_vm_process_id() override;
    int get_vm_exit_code(unsigned long& exit_code) override;
    double get_vm_cpu_time() override;
    int set_network_access(bool enabled) override;
    int set_cpu_usage(int percentage) override;
    int set_network_usage(int kilobytes) override;
    int lower_vm_process_priority() override;
    int reset_vm_process_priority() override;
    void settle_host_ports() override;    // host_ports.cc
    void free_host_ports_for_start() override;
    bool move_host_ports_after_failed_start() override;
    void release_host_ports() override;

    // Runs the version query and fills text; the runner's result.
    int get_version_information(std::string& text);
    // Sets dir empty and returns 0: nothing is installed apart on this platform.
    int get_install_directory(std::string& dir);

  private:
    // The steps of create_vm (vbox_create.cc), in their order; each returns 0 or
    // the failure that ends the creation.
    int create_basics_(const std::string& slot_dir);
    int configure_network_();
    void switch_devices_off_();
    bool acceleration_unusable_();
    int configure_acceleration_();
    int add_storage_controllers_();
    int attach_disks_(const std::string& slot_dir);
    int attach_guest_additions_(int port);
    int attach_floppy_(const std::string& slot_dir);
    int add_bandwidth_group_();
    int add_port_forwards_();
    int enable_remote_desktop_();
    int enable_shared_folder_(const std::string& slot_dir);
};

// Takes the VM's log folder (LogFldr) from showvminfo's machine-readable output
// for the VM `name`, when that is the task's own VM.
void note_log_folder(VBOX_BASE& vm, const std::string& name, const std::string& showvminfo_output);

}  // namespace vboxmanage

#endif  // VELMARA_VBOX_VBOX_VBOXMANAGE_H_
