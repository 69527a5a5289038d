// SPDX-License-Identifier: Apache-2.0
// The runtime's process-wide state, shared by start-up, the timer thread and the
// services. Internal to runtime/ (and its tests); the wrapper uses gavra_api.h.
// Thread contract: values shared between the main and the timer thread are atomics;
// upload_file_status and the two address texts are guarded by their locks.
#ifndef VELMARA_RUNTIME_RUNTIME_STATE_H_
#define VELMARA_RUNTIME_RUNTIME_STATE_H_

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "lib/filesys.h"
#include "runtime/gavra_api.h"

// The file of a temporary exit, for the client.
constexpr const char* TEMPORARY_EXIT_FILE_NAME = "gavra_temporary_exit";
// The slot's lock file.
constexpr const char* LOCKFILE_NAME = "gavra_lockfile";
// Seconds to wait before the second and last try at the slot lock.
constexpr int LOCKFILE_RETRY_WAIT_SECONDS = 35;
// Delay of the temporary exit when the lock cannot be had.
constexpr int LOCKFILE_TEMPORARY_EXIT_DELAY = 600;
// Seconds without "<heartbeat/>" after which the client counts as gone.
constexpr double HEARTBEAT_GIVEUP_SECONDS = 30;
// With client_pid known, its process is probed every this many seconds.
constexpr double CLIENT_PID_PROBE_SECONDS = 10;
// Checkpoint period when neither the init data nor the application gives one.
constexpr int DEFAULT_CHECKPOINT_PERIOD = 300;
// Longest address text kept for the web-graphics and remote-desktop notices.
constexpr size_t ACCESS_INFO_TEXT_SIZE = 256;
// Prefix of the upload request files and of the client's answers.
constexpr const char* UPLOAD_REQUEST_PREFIX = "gavra_ufr_";
constexpr const char* UPLOAD_RESULT_PREFIX = "gavra_ufs_";
// Longest logical name for an upload: the request file name must fit in a file name.
constexpr size_t UPLOAD_NAME_MAX = 245;

// One upload result reported by the client.
struct UPLOAD_FILE_STATUS {
    std::string name;   // the logical file name
    int status;         // the result code the client reported
};

namespace gavra_runtime {

// Set at start-up on the main thread before the timer thread exists; only
// watch_client changes afterwards, also before the thread starts.
extern GAVRA_OPTIONS options;
extern bool standalone;
extern FILE_LOCK file_lock;

extern double initial_wu_cpu_time;
extern std::atomic<double> last_wu_cpu_time;
extern std::atomic<double> last_checkpoint_cpu_time;
extern std::atomic<double> fraction_done;
extern std::atomic<int> time_until_checkpoint;
extern int app_min_checkpoint_period;
// On the runtime's clock (monotonic_seconds): the moment after which a missing
// heartbeat means the client is gone, and the next probe of client_pid's process.
// The timer thread's own (and the forked-mode parent's); start-up sets them.
extern std::atomic<double> heartbeat_giveup_time;
extern std::atomic<double> next_client_probe_time;
extern pthread_t worker_thread_handle;
extern pthread_t timer_thread_handle;

// The fields of `aid` that the timer thread needs, copied after every parse, so the
// thread never reads `aid` while the main thread rereads it.
extern std::atomic<int> aid_client_pid;
extern std::atomic<double> aid_fraction_done_start;
extern std::atomic<double> aid_fraction_done_end;

extern std::atomic<bool> ready_to_checkpoint;
extern std::atomic<int> in_critical_section;
extern std::atomic<bool> suspend_request;
extern std::atomic<bool> gavra_disable_timer_thread;
extern std::atomic<bool> finishing;
extern std::atomic<bool> handle_trickle_downs;
extern std::atomic<bool> have_new_trickle_up;
// Whether gavra_send_trickle_up has looked for a trickle_up.xml that an earlier run
// of the task left unannounced (main thread only).
extern bool looked_for_leftover_trickle_up;
extern std::atomic<bool> have_new_upload_file;

// Results of upload requests in the order found; only grows.
extern std::vector<UPLOAD_FILE_STATUS> upload_file_status;
extern std::mutex upload_file_status_lock;

// Address notices: the text and its flag change together under access_info_lock,
// because a later call may replace the text while the timer thread sends it.
extern char web_graphics_url[ACCESS_INFO_TEXT_SIZE];
extern std::atomic<bool> send_web_graphics_url;
extern char remote_desktop_addr[ACCESS_INFO_TEXT_SIZE];
extern std::atomic<bool> send_remote_desktop_addr;
extern std::mutex access_info_lock;

// Forked mode, in the parent: the worker's process id while it runs, else 0.
extern pid_t forked_worker_pid;

extern std::atomic<bool> worker_thread_exit_flag;
extern std::atomic<int> worker_thread_exit_status;

// Serialises control-message handling with the end of a critical section.
extern std::mutex mutex;

// Takes the slot lock; on failure waits `wait_seconds` once and tries again, then
// ends the process with a temporary exit. Returns only with the lock held, or when
// even the temporary-exit file could not be written.
void acquire_slot_lock(int wait_seconds);
// The checkpoint period to count down: the init data's (whole seconds) or the
// application's minimum, whichever is larger; DEFAULT_CHECKPOINT_PERIOD if neither.
int checkpoint_period_seconds();
// The runtime's clock for its schedule and deadlines: seconds on the monotonic
// clock, which does not step with the wall clock and, on Linux, does not count
// the time the host sleeps, so that a host waking up does not find its client
// 30 s silent.
double monotonic_seconds();
// User plus system CPU time of this process, in seconds.
double process_cpu_time();
// Writes `text` to `name` in the slot directory through a temporary file, fsync
// and rename, so the client never sees half a file. 0, ERR_FOPEN or ERR_WRITE.
int write_slot_file_atomically(const char* name, const std::string& text);

}  // namespace gavra_runtime

#endif  // VELMARA_RUNTIME_RUNTIME_STATE_H_
