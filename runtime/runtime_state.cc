// SPDX-License-Identifier: Apache-2.0
// Every process-wide variable of the runtime, defined in this one file: the status
// and init data that the wrapper reads (runtime/gavra_api.h), the shared block's
// holder (runtime/app_ipc.h) and the runtime's own state (runtime/runtime_state.h).
// The functions that runtime_state.h declares live with their subjects.
#include "runtime/runtime_state.h"

#include "runtime/app_ipc.h"
#include "runtime/gavra_api.h"

GAVRA_STATUS gavra_status;
APP_INIT_DATA aid;

APP_CLIENT_SHM* app_client_shm = nullptr;

namespace gavra_runtime {

GAVRA_OPTIONS options;
bool standalone = false;
FILE_LOCK file_lock;

double initial_wu_cpu_time = 0;
std::atomic<double> last_wu_cpu_time{0};
std::atomic<double> last_checkpoint_cpu_time{0};
std::atomic<double> fraction_done{-1};
std::atomic<int> time_until_checkpoint{0};
int app_min_checkpoint_period = 0;
std::atomic<double> heartbeat_giveup_time{0};
std::atomic<double> next_client_probe_time{0};
pthread_t worker_thread_handle;
pthread_t timer_thread_handle;
pid_t forked_worker_pid = 0;

std::atomic<int> aid_client_pid{0};
std::atomic<double> aid_fraction_done_start{0};
std::atomic<double> aid_fraction_done_end{0};

std::atomic<bool> ready_to_checkpoint{false};
std::atomic<int> in_critical_section{0};
std::atomic<bool> suspend_request{false};
std::atomic<bool> gavra_disable_timer_thread{false};
std::atomic<bool> finishing{false};
std::atomic<bool> handle_trickle_downs{false};
std::atomic<bool> have_new_trickle_up{false};
bool looked_for_leftover_trickle_up = false;
std::atomic<bool> have_new_upload_file{false};

std::vector<UPLOAD_FILE_STATUS> upload_file_status;
std::mutex upload_file_status_lock;

char web_graphics_url[ACCESS_INFO_TEXT_SIZE];
std::atomic<bool> send_web_graphics_url{false};
char remote_desktop_addr[ACCESS_INFO_TEXT_SIZE];
std::atomic<bool> send_remote_desktop_addr{false};
std::mutex access_info_lock;

std::atomic<bool> worker_thread_exit_flag{false};
std::atomic<int> worker_thread_exit_status{0};

std::mutex mutex;

}  // namespace gavra_runtime
