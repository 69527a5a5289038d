// SPDX-License-Identifier: Apache-2.0
// The simulator's persistent state: registered machines and known media, kept in
// VBOX_USER_HOME/vboxsim.state. Readers load it without a lock (every write is a
// rename of a complete file); writers hold STATE_LOCK around load-modify-save.
#ifndef VELMARA_SIM_VBOX_SIM_STATE_H_
#define VELMARA_SIM_VBOX_SIM_STATE_H_

#include <map>
#include <string>
#include <vector>

namespace vboxsim {

struct STORAGE_CTL {
    std::string name;
    std::string bus;        // ide, sata, scsi, sas, floppy, usb, pcie, virtio
    std::string model;      // PIIX4, IntelAHCI, ...
    std::string hostiocache = "on";
    int port_count = 0;
    std::string bootable = "on";
};

struct ATTACHMENT {
    std::string ctl;
    int port = 0;
    int device = 0;
    std::string type;       // hdd, dvddrive, fdd
    std::string medium;     // absolute path, or "emptydrive"
};

struct SHARED_FOLDER {
    std::string name;
    std::string host_path;
    bool read_only = false;
    bool auto_mount = false;
};

struct BANDWIDTH_GROUP {
    std::string name;
    std::string type;       // network or disk
    std::string limit;      // as given, e.g. 1024G, 500K or 10 (megabytes)
};

// Bytes per second of a bandwidth limit as VBoxManage reads one: a bare number is
// megabytes, K/M/G binary bytes, k/m/g kilo/mega/gigabits. False with `error`
// set (VBoxManage's text) for a limit it refuses.
bool parse_limit(const std::string& limit, unsigned long long& bytes, std::string& error);

struct SNAPSHOT {
    std::string uuid;
    std::string parent;     // uuid, empty for the root
    bool online = false;    // taken from a running, paused or saved machine
    double time = 0;
    std::string name;
    std::string description;
};

struct MACHINE {
    std::string uuid;
    std::string name;
    std::string base_folder;
    std::string cfg_file;
    std::string ostype;
    std::string description;
    std::map<std::string, std::string> settings;   // modifyvm options without "--"
    std::vector<std::string> natpf1;                // name,proto,hostip,hostport,guestip,guestport
    std::vector<STORAGE_CTL> ctls;
    std::vector<ATTACHMENT> attachments;
    std::vector<SHARED_FOLDER> shared_folders;
    std::vector<BANDWIDTH_GROUP> bandwidth_groups;
    std::vector<SNAPSHOT> snapshots;
    std::string current_snapshot;
    std::string state = "poweroff";   // as stored; see effective_state
    double state_time = 0;
    int pid = 0;                      // VM process while one runs
    long long pid_start = 0;          // its start time (/proc stat field 22)
    int guest_pid = 0;                // the guest program (leader of its group), 0 if none
    bool additions = false;           // the guest's additions reported in this run
    bool crash_saved = false;         // the VM process dies with a saved state kept
    std::string saved_file;           // the saved state file while state is saved
    std::string mac1;                 // adapter 1's MAC address (12 hex digits)
    double stop_delay = 0;            // seconds the VM process takes to go down (a fault)
    int cpu_cap = 100;
    double net_tx = 0, net_rx = 0;    // bytes counted up to net_since
    double net_since = 0;             // 0 while the counters do not grow
    // controlvm's changes of the forwarding rules or the remote desktop port that the
    // VM process has been asked to take up, and those it has taken up.
    int ports_asked = 0, ports_applied = 0;
    // The port the remote desktop server of the running VM holds: 0 when it
    // failed to start, -1 when it was not started.
    int vrde_bound = -1;

    std::string setting(const std::string& key, const std::string& fallback) const;
    std::string folder() const;       // base_folder/name
    // Logs: the machine folder's Logs, or VBOX_USER_VMLOGDIR/NAME where that is set
    // (an absolute path; VirtualBox 7.0 and later).
    std::string log_folder() const;
    std::string guest_dir() const { return folder() + "/Guest"; }
    std::string snapshot_dir(const std::string& snap_uuid) const { return folder() + "/Snapshots/" + snap_uuid; }
    SNAPSHOT* find_snapshot(const std::string& uuid_or_name);
};

struct MEDIUM {
    std::string uuid;
    std::string type;       // hdd, dvd, floppy
    std::string path;
};

struct STATE {
    std::vector<MACHINE> machines;
    std::vector<MEDIUM> media;

    MACHINE* find_machine(const std::string& name_or_uuid);
    MEDIUM* find_medium(const std::string& path_or_uuid);
    // Machines (name) that have the medium attached.
    std::vector<const MACHINE*> users_of(const std::string& medium_path) const;
};

// The folder of the simulator's state: VBOX_USER_HOME, else HOME/.VirtualBox.
std::string home_dir();
std::string state_path();

// Reads the state; a missing file is an empty state. False only for a torn file.
bool load_state(STATE& state);
bool save_state(const STATE& state);

// One machine block in the state-file format, also written as the settings file.
std::string format_machine(const MACHINE& m);
bool parse_machine(const std::string& text, MACHINE& m);
// Rewrites the machine's settings file from its current configuration.
void save_settings_file(const MACHINE& m);

// Exclusive fcntl lock of VBOX_USER_HOME/vboxsim.lock for the object's lifetime.
class STATE_LOCK {
  public:
    STATE_LOCK();
    ~STATE_LOCK();
    STATE_LOCK(const STATE_LOCK&) = delete;
    STATE_LOCK& operator=(const STATE_LOCK&) = delete;
    bool ok() const { return fd_ >= 0; }
    // Gives the lock up before the object ends (for waits that must not hold it).
    void release();

  private:
    int fd_;
};

// True for the states in which a VM process exists.
bool is_live_state(const std::string& state);
// The live states in which the VM's session is being opened (starting,
// restoring) or closed (stopping, saving): no other session may share it then.
bool is_opening_state(const std::string& state);
bool is_closing_state(const std::string& state);
// Start time of a process (0 when it does not exist or is a zombie).
long long process_start_time(int pid);
// The process's state letter from /proc (R, S, T, ...), or 0 when it is gone.
char process_state(int pid);
// Sends a signal to a process group, but only while the group still belongs to
// the session `sid` (the VM process's): a group whose members are all gone may
// have its number taken by an unrelated process, which must never be signalled.
void signal_group_of_session(int pgid, int sid, int sig);

// The stored state, except that a live state whose VM process has vanished is
// "aborted".
std::string effective_state(const MACHINE& m);

// Network counters: settles the growth up to now and restarts (or stops) it
// according to the machine's current state and cable.
void settle_network(MACHINE& m, double now);
double network_bytes(const MACHINE& m, bool transmit, double now);

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_STATE_H_
