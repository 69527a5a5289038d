// SPDX-License-Identifier: Apache-2.0
// Fuzzes the timer thread's reading of the client's messages: one wake-up with the
// input's texts waiting in the heartbeat, control and trickle-down channels of a
// shared block held in memory, and an upload answer file in the slot. Parts of the
// input are separated by the byte 0x1E: heartbeat, control, trickle-down, answer.
// A part of 1023 bytes or more fills its mailbox without a terminating NUL, as a
// faulty client could. Checks the flags against the texts the runtime was handed.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/fuzz_slot.h"
#include "runtime/app_ipc.h"
#include "runtime/gavra_api.h"
#include "runtime/runtime_state.h"
#include "runtime/timer_thread.h"

namespace {

using namespace gavra_runtime;

const char SEPARATOR = '\x1e';
const char ANSWER_FILE[] = "gavra_ufs_result";

void check(bool ok) {
    if (!ok) abort();
}

// The text that the runtime reads from a mailbox filled with `part`: at most 1022
// characters, up to the first NUL.
std::string as_received(const std::string& part) {
    std::string text = part.substr(0, MSG_CHANNEL_MAX_TEXT);
    return text.substr(0, text.find('\0'));
}

void fill(MSG_CHANNEL& channel, const std::string& part) {
    memset(channel.buf, 0, sizeof(channel.buf));
    memcpy(channel.buf, part.data(), std::min(part.size(), sizeof(channel.buf)));
    channel.full.store(1);
}

bool has(const std::string& text, const char* marker) { return text.find(marker) != std::string::npos; }

// The state that one run of the client's messages starts from.
void reset_runtime() {
    options = GAVRA_OPTIONS();
    options.watch_client = 1;
    options.accept_control_msgs = 1;
    standalone = false;
    gavra_status.no_heartbeat = 0;
    gavra_status.suspended = 0;
    gavra_status.quit_request = 0;
    gavra_status.reread_requested = 0;
    gavra_status.abort_request = 0;
    gavra_status.wss = 0;
    gavra_status.max_wss = 0;
    gavra_status.network_suspended = 0;
    handle_trickle_downs = true;
    // The wake-up at 1000 s looks at the mailboxes and does the once-a-second
    // work, with the heartbeat deadline long past.
    timer_schedule.next_check = 1000;
    timer_schedule.next_second = 1000;
    heartbeat_giveup_time = 0;
    std::lock_guard<std::mutex> guard(upload_file_status_lock);
    upload_file_status.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SHMEM_SEGMENT* segment = new SHMEM_SEGMENT();
    static APP_CLIENT_SHM holder;
    holder.shm = segment;
    app_client_shm = &holder;
    holder.reset_msgs();
    reset_runtime();

    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == static_cast<uint8_t>(SEPARATOR) && parts.size() < 4) {
            parts.emplace_back();
        } else {
            parts.back() += static_cast<char>(data[i]);
        }
    }
    parts.resize(4);
    const bool with_answer = size && std::count(data, data + size, SEPARATOR) >= 3;

    fuzz_slot::SCOPE in_slot;
    if (with_answer) {
        fuzz_slot::write_file(ANSWER_FILE, reinterpret_cast<const uint8_t*>(parts[3].data()),
                              parts[3].size());
    }
    fill(segment->heartbeat_in, parts[0]);
    fill(segment->control_in, parts[1]);
    fill(segment->trickle_down_in, parts[2]);

    timer_wake(1000);

    // Every message was taken.
    check(!segment->heartbeat_in.has_msg());
    check(!segment->control_in.has_msg());
    check(!segment->trickle_down_in.has_msg());

    const std::string heartbeat = as_received(parts[0]);
    check(std::isfinite(gavra_status.wss.load()) && std::isfinite(gavra_status.max_wss.load()));
    int network = gavra_status.network_suspended;
    check(network == 0 || network == 1);
    // A heartbeat keeps the client alive; without one, the deadline (0 s) has passed.
    check(gavra_status.no_heartbeat == (has(heartbeat, "<heartbeat/>") ? 0 : 1));

    const std::string control = as_received(parts[1]);
    if (has(control, "<resume/>")) {
        check(gavra_status.suspended == 0);
    } else {
        check(gavra_status.suspended == (has(control, "<suspend/>") ? 1 : 0));
    }
    check(gavra_status.quit_request == (has(control, "<quit/>") ? 1 : 0));
    check(gavra_status.abort_request == (has(control, "<abort/>") ? 1 : 0));
    check(gavra_status.reread_requested == (has(control, "<reread_app_info/>") ? 1 : 0));

    {
        std::lock_guard<std::mutex> guard(upload_file_status_lock);
        const bool scanned = has(as_received(parts[2]), "<upload_file_status/>");
        check(upload_file_status.size() <= (scanned && with_answer ? 1u : 0u));
        for (const UPLOAD_FILE_STATUS& s : upload_file_status) check(s.name == "result");
    }
    if (with_answer) unlink(ANSWER_FILE);
    return 0;
}
