// SPDX-License-Identifier: Apache-2.0
// Test fixture shared by every test program: a fresh temporary slot directory that
// the test runs in, with its own VBOX_USER_HOME, removed again when the test ends.
#ifndef VELMARA_SIM_TESTSUPPORT_SLOT_DIR_TEST_H_
#define VELMARA_SIM_TESTSUPPORT_SLOT_DIR_TEST_H_

#include <gtest/gtest.h>

#include <string>

class SlotDirTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Writes (or replaces) a file relative to the slot directory.
    void write_slot_file(const std::string& name, const std::string& text);
    // Whole text of a file relative to the slot directory ("" when missing).
    std::string read_slot_file(const std::string& name);
    bool slot_file_exists(const std::string& name);

    // Puts the simulators' folder first on PATH for this test process.
    static void use_simulators();

    std::string slot_dir_;     // absolute path of the slot directory
    std::string vbox_home_;    // absolute path of this test's VBOX_USER_HOME

  private:
    std::string old_cwd_;
};

#endif  // VELMARA_SIM_TESTSUPPORT_SLOT_DIR_TEST_H_
