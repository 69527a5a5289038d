// SPDX-License-Identifier: Apache-2.0
// The mailbox discipline of the shared block and attaching to the client's block.
#include "runtime/app_ipc.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"

namespace {

// Copies at most MSG_CHANNEL_MAX_TEXT characters and always terminates. The source
// may be a foreign writer's text without a NUL, so never read past the area.
void copy_text(char* dst, const char* src) {
    size_t n = strnlen(src, MSG_CHANNEL_MAX_TEXT);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

bool MSG_CHANNEL::send_msg(const char* msg) {
    if (full.load(std::memory_order_acquire)) return false;
    copy_text(buf, msg);
    full.store(1, std::memory_order_release);   // text first, flag last
    return true;
}

bool MSG_CHANNEL::get_msg(char* buf_out) {
    if (!full.load(std::memory_order_acquire)) return false;
    copy_text(buf_out, buf);
    full.store(0, std::memory_order_release);   // copy first, free the slot last
    return true;
}

void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
    copy_text(buf, msg);
    full.store(1, std::memory_order_release);
}

APP_CLIENT_SHM::APP_CLIENT_SHM() : shm(nullptr) {}

void APP_CLIENT_SHM::reset_msgs() {
    if (shm) memset(static_cast<void*>(shm), 0, sizeof(SHMEM_SEGMENT));
}

int attach_shmem_mmap(const char* path, void** pp) {
    *pp = nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return ERR_SHMGET;
    struct stat sb;
    // A file shorter than the eight channels would fault on the first access past
    // its end, so it is refused like an empty one.
    if (fstat(fd, &sb) != 0 || sb.st_size <= 0 ||
        static_cast<size_t>(sb.st_size) < SHMEM_SEGMENT_SIZE) {
        close(fd);
        return ERR_SHMGET;
    }
    void* p = mmap(nullptr, static_cast<size_t>(sb.st_size), PROT_READ | PROT_WRITE,
                   MAP_SHARED, fd, 0);
    close(fd);   // the mapping stays
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    return 0;
}

int attach_shmem(int key, void** pp) {
    int id = shmget(static_cast<key_t>(key), 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return ERR_SHMAT;
    }
    *pp = p;
    return 0;
}
