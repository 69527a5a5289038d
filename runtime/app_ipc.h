// SPDX-License-Identifier: Apache-2.0
// The shared block between the Gavra client and the task: eight one-slot mailboxes
// of 1024 bytes, each carrying text in one direction. Included by both sides (the
// runtime and the client stand-in), so the layout lives here and nowhere else.
// Contract: each channel has one sending thread and one receiving thread.
#ifndef VELMARA_RUNTIME_APP_IPC_H_
#define VELMARA_RUNTIME_APP_IPC_H_

#include <atomic>
#include <cstddef>

// Size of one mailbox, and the longest text it carries (the rest is the flag and
// the terminating NUL).
constexpr size_t MSG_CHANNEL_SIZE = 1024;
constexpr size_t MSG_CHANNEL_BUF_SIZE = 1023;
constexpr size_t MSG_CHANNEL_MAX_TEXT = 1022;

// One mailbox. Byte 0 is the full flag; the sender writes the text first and then
// sets the flag with release order; the receiver tests the flag with acquire order,
// copies the text and only then frees the slot. The flag is the only
// synchronisation, between the two processes and between the two threads here.
struct MSG_CHANNEL {
    std::atomic<unsigned char> full;   // nonzero while a message waits
    char buf[MSG_CHANNEL_BUF_SIZE];    // NUL-terminated text, at most 1022 characters

    // Free slot: copy msg (cut to 1022 characters), set the flag, true.
    // Full slot: change nothing, false.
    bool send_msg(const char* msg);
    // Full slot: copy the text into buf (1023 bytes), free the slot, true.
    // Free slot: false, buf untouched.
    bool get_msg(char* buf_out);
    // Writes and sets the flag even when a message waits. Not used by the runtime.
    void send_msg_overwrite(const char* msg);
    // True while a message waits to be taken (acquire load of the flag).
    bool has_msg() const { return full.load(std::memory_order_acquire) != 0; }
};

static_assert(sizeof(MSG_CHANNEL) == MSG_CHANNEL_SIZE, "a channel is exactly 1024 bytes");
static_assert(std::atomic<unsigned char>::is_always_lock_free,
              "the full flag must be a plain byte that another process can share");

// The eight channels in their fixed order. Direction is given from the task's view:
// _in is client to task, _out task to client.
struct SHMEM_SEGMENT {
    MSG_CHANNEL control_in;        // 0: suspend, resume, quit, abort, reread_app_info
    MSG_CHANNEL reserved_a;        // 1: never read or written by this program
    MSG_CHANNEL reserved_b;        // 2: never read or written by this program
    MSG_CHANNEL access_info_out;   // 3: web-graphics URL, remote-desktop address
    MSG_CHANNEL heartbeat_in;      // 4: heartbeat, wss, max_wss, suspend_network
    MSG_CHANNEL status_out;        // 5: CPU time, checkpoint CPU time, fraction done
    MSG_CHANNEL trickle_up_out;    // 6: have_new_trickle_up, have_new_upload_file
    MSG_CHANNEL trickle_down_in;   // 7: have_trickle_down, upload_file_status
};

// The client's file or segment may be larger; only these bytes are used, and a
// shorter one is refused.
constexpr size_t SHMEM_SEGMENT_SIZE = 8192;
static_assert(sizeof(SHMEM_SEGMENT) == SHMEM_SEGMENT_SIZE, "eight channels, 8192 bytes");
static_assert(offsetof(SHMEM_SEGMENT, trickle_down_in) == 7168, "channel 7 at byte 7168");

// The slot directory's mapped file, when init_data.xml has shm_key -1.
constexpr const char* MMAPPED_FILE_NAME = "gavra_mmap_file";

// Holder of the attached block. The mapping is never detached.
struct APP_CLIENT_SHM {
    SHMEM_SEGMENT* shm;   // null until attached

    APP_CLIENT_SHM();
    // Zeroes all 8192 bytes. Not used by the runtime.
    void reset_msgs();
};

// The one holder, or null when the task runs without a client (standalone).
// Set once by the start-up before the timer thread exists, never changed after.
extern APP_CLIENT_SHM* app_client_shm;

// Maps a file that the client created, shared and writable, from offset 0.
// 0 with *pp set, or ERR_SHMGET (missing, unreadable, empty or shorter than
// SHMEM_SEGMENT_SIZE, or the mapping failed) with *pp null.
int attach_shmem_mmap(const char* path, void** pp);
// Attaches a System V segment by key. 0, ERR_SHMGET (lookup failed) or ERR_SHMAT.
int attach_shmem(int key, void** pp);

#endif  // VELMARA_RUNTIME_APP_IPC_H_
