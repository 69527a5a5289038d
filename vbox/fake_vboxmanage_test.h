// SPDX-License-Identifier: Apache-2.0
// Test equipment: a scripted stand-in for VBoxManage (a small shell script put
// first on PATH) for the tests where exact outputs matter, and a pause recorder
// so that retried commands cost no time.
#ifndef VELMARA_VBOX_FAKE_VBOXMANAGE_TEST_H_
#define VELMARA_VBOX_FAKE_VBOXMANAGE_TEST_H_

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "sim/testsupport/slot_dir_test.h"
#include "vbox/vbm_popen.h"

// Records each run as "=== n" and one "[arg]" line per argument in fake/args; runs
// fake/script.N (sourced) when present; sleeps fake/sleep seconds when present;
// then prints the first of fake/out.N, fake/resp.<arg1>.<arg2>, fake/resp.<arg1>,
// fake/out that exists (arg1 is the word after -q), and fake/err.N on stderr.
// It exits with the status in the first of fake/status.N, fake/status that
// exists, else 1 when what it printed holds a "VBoxManage: error: " line (as
// VBoxManage does), else 0 (VirtualBox's 1 for a failure, 2 for a syntax error).
inline const char* fake_vboxmanage_script() {
    return R"SH(#!/bin/sh
d="$FAKE_VBM_DIR"
n=$(cat "$d/count" 2>/dev/null || echo 0)
n=$((n+1))
echo "$n" > "$d/count"
{ echo "=== $n"; for a in "$@"; do printf '[%s]\n' "$a"; done; } >> "$d/args"
if [ -f "$d/script.$n" ]; then . "$d/script.$n"; fi
if [ -f "$d/sleep" ]; then sleep "$(cat "$d/sleep")"; fi
if [ -f "$d/out.$n" ]; then o="$d/out.$n"
elif [ -f "$d/resp.$2.$3" ]; then o="$d/resp.$2.$3"
elif [ -f "$d/resp.$2" ]; then o="$d/resp.$2"
elif [ -f "$d/out" ]; then o="$d/out"; else o=/dev/null; fi
cat "$o"
if [ -f "$d/err.$n" ]; then cat "$d/err.$n" >&2; fi
if [ -f "$d/status.$n" ]; then exit "$(cat "$d/status.$n")"; fi
if [ -f "$d/status" ]; then exit "$(cat "$d/status")"; fi
if grep -q 'VBoxManage: error: ' "$o" "$d/err.$n" 2>/dev/null; then exit 1; fi
exit 0
)SH";
}

inline std::vector<double>& recorded_pauses() {
    static std::vector<double> pauses;
    return pauses;
}
inline void record_pause(double seconds) { recorded_pauses().push_back(seconds); }
// The controller's waits with the runner's pauses recorded instead of slept.
inline VBOX_WAITS recording_waits() {
    VBOX_WAITS waits;
    waits.pause = record_pause;
    return waits;
}

class FakeToolTest : public SlotDirTest {
  protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        mkdir((slot_dir_ + "/bin").c_str(), 0755);
        mkdir((slot_dir_ + "/fake").c_str(), 0755);
        write_slot_file("bin/VBoxManage", fake_vboxmanage_script());
        chmod((slot_dir_ + "/bin/VBoxManage").c_str(), 0755);
        setenv("PATH", (slot_dir_ + "/bin:/usr/bin:/bin").c_str(), 1);
        setenv("FAKE_VBM_DIR", (slot_dir_ + "/fake").c_str(), 1);
        recorded_pauses().clear();
    }

    // What the tool prints on its attempt-th run (counted from 1) ...
    void fake_output(int attempt, const std::string& text) {
        write_slot_file("fake/out." + std::to_string(attempt), text);
    }
    // ... for a sub-command ("list", "hostinfo" or "--version", "") ...
    void fake_response(const std::string& arg1, const std::string& arg2, const std::string& text) {
        write_slot_file("fake/resp." + arg1 + (arg2.empty() ? "" : "." + arg2), text);
    }
    // ... and otherwise.
    void fake_output(const std::string& text) { write_slot_file("fake/out", text); }
    // The exit status of the attempt-th run, and of every run without its own.
    void fake_status(int attempt, int status) {
        write_slot_file("fake/status." + std::to_string(attempt), std::to_string(status));
    }
    void fake_status(int status) { write_slot_file("fake/status", std::to_string(status)); }
    int attempts() { return std::atoi(read_slot_file("fake/count").c_str()); }
    void reset_count() { write_slot_file("fake/count", "0"); }

    // The argument lists that the tool received, one per run.
    std::vector<std::vector<std::string>> received() {
        std::vector<std::vector<std::string>> runs;
        std::istringstream in(read_slot_file("fake/args"));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("=== ", 0) == 0) {
                runs.emplace_back();
            } else if (!runs.empty() && line.size() >= 2 && line.front() == '[' &&
                       line.back() == ']') {
                runs.back().push_back(line.substr(1, line.size() - 2));
            } else if (!runs.empty() && !runs.back().empty()) {
                runs.back().back() += "\n" + line;   // an argument with a line feed
            }
        }
        return runs;
    }

    // For the runner run directly; the fixtures give their controllers the same.
    const VBOX_WAITS waits_ = recording_waits();
};

#endif  // VELMARA_VBOX_FAKE_VBOXMANAGE_TEST_H_
