// SPDX-License-Identifier: Apache-2.0
// Fixture of the tests that run a whole task: the real velmara started by the
// client stand-in in a slot of the test's own (its path can be chosen, shell
// characters included), the VBoxManage simulator first on PATH with the test's own
// VBOX_USER_HOME, a guest program as the disk image, scripted platform faults, and
// views of what happened (the client's reports, the wrapper log, the simulator's
// command record, what VirtualBox still has registered). Runs on the test's
// thread. TearDown ends every VM process and every leftover VBoxManage command
// that the task's logs, its reports or the process table name; the wrapper's
// process group is ended by the stand-in.
// VELMARA_TASK_SHOW_LOG=1 prints the client's reports and the wrapper log of each test.
#ifndef VELMARA_SIM_TESTSUPPORT_TASK_TEST_H_
#define VELMARA_SIM_TESTSUPPORT_TASK_TEST_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "sim/client/client_sim.h"
#include "sim/testsupport/slot_dir_test.h"

class TaskTest : public SlotDirTest {
  protected:
    // The wrapper program to run, the folder of the guest programs, and the guest
    // that guest() installs when it is given none.
    TaskTest(std::string wrapper, std::string guest_dir, std::string default_guest);

    void SetUp() override;
    void TearDown() override;

    // The slot the task runs in (default: slot_dir_ + "/slot"); made by the stand-in.
    void set_task_dir(const std::string& absolute_path) { task_dir_ = absolute_path; }
    const std::string& task_dir() const { return task_dir_; }

    // The task's files, copied into the slot at the first start of the wrapper: the
    // job file (the elements inside vbox_job, or a whole document), a guest program
    // as the disk image vm_image.vdi, any other file.
    void job(const std::string& elements);
    void raw_job(const std::string& text);
    void guest(const std::string& program = "");
    void task_file_to_copy(const std::string& name, const std::string& text);
    // A variable of the wrapper's environment, which reaches the VM and its guest.
    void env(const std::string& name_value) { env_.push_back(name_value); }
    void env(const std::string& name, const std::string& value) { env(name + "=" + value); }
    // The simulator's scripted faults for this test.
    void faults(const std::string& text);
    // The environment entries the fixture gives the wrapper (record, faults, guest).
    const std::vector<std::string>& wrapper_env() const { return env_; }

    // A stand-in configured for this test: slot, task files, velmara with `args`,
    // environment, a one-second checkpoint period and a 90-second bound.
    CLIENT_SIM_CONFIG task(const std::string& script = "",
                           const std::vector<std::string>& args = {});
    // One stand-in run of the task (all its starts); the report stays as report_.
    const CLIENT_REPORT& run(const CLIENT_SIM_CONFIG& config);

    // Files of the slot and the wrapper log.
    std::string task_file(const std::string& name) const;
    bool task_file_exists(const std::string& name) const;
    std::string log() const { return task_file("stderr.txt"); }
    // Index of the first line of the wrapper log holding `text` after line `from`,
    // or -1; and how many lines hold it.
    int log_line(const std::string& text, int from = -1) const;
    int log_count(const std::string& text) const;
    // The simulator's command record: every line, or those holding `part`.
    std::vector<std::string> recorded(const std::string& part = "") const;
    std::string record_path() const { return slot_dir_ + "/record.txt"; }
    // The simulator run with these arguments after -q (no shell), output and errors.
    std::string vboxmanage(const std::vector<std::string>& args) const;
    // "gavra_" + 16 hexadecimal digits of the MD5 of the stand-in's result name.
    std::string vm_name() const;
    // Nothing of the task is left in VirtualBox: no VM, no medium of any kind.
    void expect_nothing_registered() const;
    // The reports of every run and the wrapper log, to explain a failed expectation.
    std::string explain() const;

    // The running velmara of this slot (its program and working directory), or -1.
    pid_t wrapper_pid() const;
    // Waits (bounded) until no VBoxManage command started from the slot runs any
    // more: a wrapper killed with SIGKILL leaves its last command running.
    void wait_for_leftover_commands() const;

    std::string files_dir_;
    CLIENT_REPORT report_;
    std::vector<CLIENT_REPORT> reports_;   // of every run() of the test

  private:
    const std::string wrapper_;
    const std::string guest_dir_;
    const std::string default_guest_;
    std::string task_dir_;
    std::vector<std::string> env_;
};

#endif  // VELMARA_SIM_TESTSUPPORT_TASK_TEST_H_
