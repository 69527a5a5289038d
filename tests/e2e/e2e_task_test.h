// Fixture of the end-to-end tests: the real velmara started by the client stand-in
// in a fresh slot, the VBoxManage simulator first on PATH with this test's own
// VBOX_USER_HOME, a guest program as the disk image, and helpers to look at what
// happened (the client's report, the wrapper log, the simulator's command record,
// what VirtualBox still has registered). Every process a test starts is ended in
// TearDown: the wrapper's process group by the stand-in, VM processes here.
#ifndef VELMARA_TESTS_E2E_E2E_TASK_TEST_H_
#define VELMARA_TESTS_E2E_E2E_TASK_TEST_H_

#include <string>
#include <vector>

#include "sim/client/client_sim.h"
#include "sim/testsupport/slot_dir_test.h"

class E2ETaskTest : public SlotDirTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The task's job file: the elements inside vbox_job, or a whole document.
    void job(const std::string& elements);
    void raw_job(const std::string& text);
    // A guest program from tests/e2e/guests as the disk image vm_image.vdi.
    void guest(const std::string& program = "worker.sh");
    // A variable of the environment that reaches the guest (GUEST_STEPS ...).
    void guest_env(const std::string& name, const std::string& value);
    // The simulator's scripted faults for this test.
    void faults(const std::string& text);
    // Gives vm_image.vdi the modification time 0 in the slot, which fixes the
    // wrapper's first-checkpoint offset (its random seed is the current time times
    // that modification time).
    void fix_checkpoint_offset() { fix_checkpoint_offset_ = true; }

    // A stand-in configured for this test: slot, task files, velmara, environment,
    // a one-second checkpoint period and a 90-second bound.
    CLIENT_SIM_CONFIG task(const std::string& script = "", const std::vector<std::string>& args = {});
    // Runs the task to its end; the report stays available as report_.
    const CLIENT_REPORT& run(const CLIENT_SIM_CONFIG& config);

    std::string task_dir() const { return slot_dir_ + "/slot"; }
    std::string task_file(const std::string& name) const;
    bool task_file_exists(const std::string& name) const;
    std::string log() const { return task_file("stderr.txt"); }
    // Lines of the simulator's command record that contain `part`.
    std::vector<std::string> recorded(const std::string& part) const;
    // Output of the simulator run with these arguments (after -q), e.g. "list vms".
    std::string vboxmanage(const std::string& args) const;
    // "gavra_" + 16 hexadecimal digits of the MD5 of the stand-in's result name.
    std::string vm_name() const;
    // The report and the wrapper log, to explain a failed expectation.
    std::string explain() const;
    // Index of the first line of the wrapper log holding `text` after line `from`,
    // or -1.
    int log_line(const std::string& text, int from = -1) const;

    CLIENT_REPORT report_;

  private:
    std::string files_dir_;
    std::vector<std::string> env_;
    bool fix_checkpoint_offset_ = false;
};

#endif  // VELMARA_TESTS_E2E_E2E_TASK_TEST_H_
