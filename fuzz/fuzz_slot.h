// SPDX-License-Identifier: Apache-2.0
// For fuzz targets whose parser reads a file from the working directory: a private
// temporary directory (made once, removed at exit) that a SCOPE enters for one
// input and leaves again, so libFuzzer's relative corpus and artifact paths keep
// meaning what they meant at start. Header-only, so a target stays one file.
#ifndef VELMARA_FUZZ_FUZZ_SLOT_H_
#define VELMARA_FUZZ_FUZZ_SLOT_H_

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fuzz_slot {

struct STATE {
    std::string dir;   // the private directory
    int home = -1;     // descriptor of the directory the fuzzer started in
};

inline STATE& state() {
    static STATE s;
    return s;
}

inline void remove_dir() {
    std::error_code ec;
    if (!state().dir.empty()) std::filesystem::remove_all(state().dir, ec);
}

// Every later input would test nothing, so a failure here ends the run.
inline void die(const char* what) {
    perror(what);
    abort();
}

class SCOPE {
  public:
    SCOPE() {
        STATE& s = state();
        if (s.dir.empty()) {
            std::string tmpl = std::filesystem::temp_directory_path().string() + "/velmara_fuzz_XXXXXX";
            if (!mkdtemp(&tmpl[0])) die("fuzz_slot: mkdtemp");
            s.dir = tmpl;
            atexit(remove_dir);
            s.home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (s.home < 0) die("fuzz_slot: open .");
        }
        if (chdir(s.dir.c_str()) != 0) die("fuzz_slot: chdir");
    }
    ~SCOPE() {
        if (fchdir(state().home) != 0) die("fuzz_slot: fchdir");
    }
    SCOPE(const SCOPE&) = delete;
    SCOPE& operator=(const SCOPE&) = delete;
};

// Replaces `name` in the working directory (the slot, inside a SCOPE) with the
// input's bytes.
inline void write_file(const char* name, const uint8_t* data, size_t size) {
    // A new file rather than the old one truncated: ext4 writes a file rewritten
    // after truncation out to disk when it is closed, which would make every input
    // wait for the disk.
    if (unlink(name) != 0 && errno != ENOENT) die("fuzz_slot: unlink");
    FILE* f = fopen(name, "wbe");
    if (!f) die("fuzz_slot: cannot write the input");
    if (size && fwrite(data, 1, size, f) != size) die("fuzz_slot: fwrite");
    if (fclose(f) != 0) die("fuzz_slot: fclose");
}

}  // namespace fuzz_slot

#endif  // VELMARA_FUZZ_FUZZ_SLOT_H_
