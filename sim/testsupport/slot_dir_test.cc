// SPDX-License-Identifier: Apache-2.0
// A temporary slot directory per test, entered for the test's duration.
#include "sim/testsupport/slot_dir_test.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// Gives each test its own temporary directory, makes it the current one and points VBOX_USER_HOME
// into it; the file helpers build absolute paths from it. The old working directory is noted
// before the change, and teardown returns there before deleting the tree.
void SlotDirTest::SetUp() {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd))) old_cwd_ = cwd;
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/velmara_slot_XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    char* made = mkdtemp(&tmpl[0]);
    ASSERT_NE(made, nullptr);
    slot_dir_ = made;
    ASSERT_EQ(0, chdir(slot_dir_.c_str()));
    vbox_home_ = slot_dir_ + "/.vboxhome";
    std::filesystem::create_directories(vbox_home_);
    setenv("VBOX_USER_HOME", vbox_home_.c_str(), 1);
}

void SlotDirTest::TearDown() {
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
        // Nothing more to do: the directory is removed by absolute path below.
    }
    std::error_code ec;
    // The error_code overload does not throw on a file system error.
    std::filesystem::remove_all(slot_dir_, ec);
}

void SlotDirTest::write_slot_file(const std::string& name, const std::string& text) {
    std::ofstream f(slot_dir_ + "/" + name, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string SlotDirTest::read_slot_file(const std::string& name) {
    std::ifstream f(slot_dir_ + "/" + name, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool SlotDirTest::slot_file_exists(const std::string& name) {
    return access((slot_dir_ + "/" + name).c_str(), F_OK) == 0;
}

void SlotDirTest::use_simulators() {
    const char* old = getenv("PATH");
    std::string path = std::string(VELMARA_SIM_BIN) + ":" + (old ? old : "/usr/bin:/bin");
    // Skipped when PATH already begins with the folder, so repeated calls do not lengthen it.
    if (!old || std::string(old).rfind(VELMARA_SIM_BIN, 0) != 0) setenv("PATH", path.c_str(), 1);
}
