// SPDX-License-Identifier: Apache-2.0
// Tasks that cannot run or stop running: a VM that crashes, VirtualBox failing to
// start the VM for the reasons its log gives, a job file that does not parse, and
// VirtualBox versions the wrapper refuses.
#include "tests/e2e/e2e_task_test.h"

#include <cstdlib>
#include <string>

#include "lib/error_numbers.h"

namespace {

// Names no completion file and no duration, so nothing in the job itself asks for an end.
// RefusalTest appends further elements to it.
const char* const IDLE_JOB = "<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>";

}  // namespace

class FailuresTest : public E2ETaskTest {
  protected:
    // The large step count keeps the guest working, so that the injected fault or the client's
    // quit ends the run rather than the guest finishing. Call it before run(), which launches the
    // wrapper with these settings.
    void idle_task() {
        job(IDLE_JOB);
        guest();
        env("GUEST_STEPS", "1000");
    }
};

// A VM process that dies (VirtualBox says aborted) is not the guest's doing: the
// VM stays for a later start, and the task is never reported as a success.
TEST_F(FailuresTest, CrashedVmIsKeptForALaterStart) {
    idle_task();
    faults("crash at=2\n");
    run(task());

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    const RUN_OUTCOME& r = report_.runs[0];
    EXPECT_FALSE(r.finish_called) << "a crash is never success" << explain();
    EXPECT_TRUE(r.temporary_exit) << explain();
    EXPECT_LE(0, log_line("NOTE: The VM's process was killed")) << explain();
    EXPECT_EQ(-1, log_line("Virtual machine exited."));
    EXPECT_EQ(-1, log_line("Deregistering VM.")) << "the VM is kept";
    EXPECT_NE(std::string::npos, vboxmanage({"list", "vms"}).find(vm_name()));
}

TEST_F(FailuresTest, UnparsableJobFileEndsBeforeAnyVm) {
    // The closing tag is left out on purpose; job() would have added it. The guest image is still
    // supplied, so the job file is the one thing wrong.
    raw_job("<vbox_job>\n<memory_size_mb>64</memory_size_mb>\n");
    guest();
    run(task());

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    EXPECT_EQ("-112\n", report_.runs[0].finish_file);
    // -112 in the low 8 bits is 256 - 112 = 144, which is what the parent process sees.
    EXPECT_EQ(-112 & 0xff, report_.runs[0].exit_status);
    EXPECT_LE(0, log_line("ERROR: Cannot parse job file: -112")) << explain();
    EXPECT_TRUE(recorded("createvm").empty());
    EXPECT_TRUE(recorded("startvm").empty());
}

// A disk image missing from the slot is named, with who should act; VirtualBox is
// asked nothing about it (no five retries), nothing is built or removed, and the
// job file is not blamed.
TEST_F(FailuresTest, AMissingDiskImageIsNamedAndEndsBeforeAnyVm) {
    job(IDLE_JOB);   // no guest(): no vm_image.vdi
    run(task());

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    EXPECT_EQ(std::to_string(ERR_FILE_MISSING) + "\n", report_.runs[0].finish_file);
    EXPECT_LE(0, log_line("ERROR: The disk image 'vm_image.vdi' is missing from the slot directory: "
                          "the project should ship it with the task (it is part of the application); "
                          "the VM cannot run without it."))
        << explain();
    EXPECT_LE(0, log_line("Task failed: a disk image of the job is missing from the slot")) << explain();
    EXPECT_EQ(-1, log_line("check vbox_job.xml")) << explain();
    EXPECT_EQ(-1, log_line("Powering off VM.")) << "no VM was built" << explain();
    EXPECT_EQ(-1, log_line("Deregistering VM.")) << explain();
    EXPECT_TRUE(recorded("createvm").empty());
    EXPECT_TRUE(recorded("showhdinfo").empty());
}

// A memory size outside VirtualBox's range (3000000 MB on a real 7.0.14: "Invalid
// RAM size", retried five times) is refused by the job reader and never sent.
TEST_F(FailuresTest, AMemorySizeOutOfRangeEndsBeforeVirtualBoxIsAsked) {
    job("<memory_size_mb>3000000</memory_size_mb>\n<enable_shared_directory/>");
    guest();
    run(task());

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    const RUN_OUTCOME& r = report_.runs[0];
    ASSERT_TRUE(r.finish_called) << explain();
    EXPECT_LE(0, log_line("memory_size_mb '3000000': out of range: 4 to 2097152 megabytes")) << explain();
    EXPECT_LE(0, log_line("ERROR: The VM's memory size (0 MB) is outside 4 to 2097152 MB")) << explain();
    EXPECT_EQ(-1, log_line("trying it again")) << explain();
    EXPECT_TRUE(recorded("createvm").empty());
    EXPECT_TRUE(recorded("modifyvm").empty());
    EXPECT_EQ(atoi(r.finish_file.c_str()) & 0xff, r.exit_status) << explain();
}

// VirtualBox 6.1 and 7.0 build a VM for an unknown os_name: velmara warns whatever
// VirtualBox then does.
TEST_F(FailuresTest, AnUnknownOsNameIsWarnedAbout) {
    // 7.0 builds and runs the VM with an unknown id; the job ends by its duration.
    job("<os_name>Linux26_6</os_name>\n<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n"
        "<job_duration>2</job_duration>");
    guest();
    run(task());

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    int warning = log_line("WARNING: The guest OS type 'Linux26_6' (os_name in vbox_job.xml) is not one "
                           "VirtualBox knows");
    EXPECT_LE(0, warning) << explain();
    EXPECT_LT(log_line("Create VM."), warning) << "as the VM is built" << explain();
}

// ---- VirtualBox failing to start the VM ------------------------------------------

struct START_FAILURE {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores, and must be unique within its table.
    const char* name;
    // Written without a newline; the test adds it.
    const char* fault;         // how VirtualBox fails the start (stand-in fault line)
    // Selects which fields are checked: status when true, reason when false. The unused one holds
    // 0 or nullptr.
    bool finishes;             // a final result (else a temporary exit)
    int status;                // the finish status
    const char* reason;        // the temporary exit's reason
    // Searched for within single log lines, so it can't span two.
    const char* notice;        // part of the notice in the wrapper log
};

// Of these rows only the disabled acceleration is final. The AMD and Intel rows for acceleration
// in use expect the same reason and notice, so both faults must lead to one outcome.
const START_FAILURE START_FAILURES[] = {
    {"AmdAccelerationDisabled", "startfail reason=amdv-disabled", true, -148, nullptr,
     "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"},
    {"AccelerationInUse", "startfail reason=amdv-in-use", false, 0,
     "Forign VM Hypervisor locked hardware acceleration features.",
     "another hypervisor has locked the hardware acceleration"},
    {"IntelAccelerationInUse", "startfail reason=vtx-in-use", false, 0,
     "Forign VM Hypervisor locked hardware acceleration features.",
     "another hypervisor has locked the hardware acceleration"},
    {"HostOutOfMemory", "startfail reason=host-memory", false, 0,
     "VM Hypervisor was unable to allocate enough memory to start VM.",
     "VirtualBox has failed to allocate enough memory to start the configured virtual machine."},
};

// VT-x switched off in the BIOS, as VirtualBox 6.1 and 7.x report it
// (VERR_VMX_MSR_ALL_VMX_DISABLED, VERR_VMX_MSR_VMX_DISABLED).
const START_FAILURE VTX_DISABLED_FAILURES[] = {
    {"AccelerationDisabled", "startfail reason=vtx-all-disabled", true, -148, nullptr,
     "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"},
    {"AccelerationDisabledOutsideSmx", "startfail reason=vtx-disabled", true, -148, nullptr,
     "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"},
};

// Shown as the case's name in test listings.
void PrintTo(const START_FAILURE& f, std::ostream* os) { *os << f.name; }

class StartFailureTest : public FailuresTest, public ::testing::WithParamInterface<START_FAILURE> {};

// Runs one start failure per row. Both outcomes need the notice in the log and no report of a VM
// process; after that a final result and a temporary exit are checked separately, down to whether
// the VM stays registered.
TEST_P(StartFailureTest, EndsWithItsNoticeAndExitFile) {
    const START_FAILURE& f = GetParam();
    idle_task();
    faults(std::string(f.fault) + "\n");
    run(task());

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    const RUN_OUTCOME& r = report_.runs[0];
    EXPECT_LE(0, log_line(f.notice)) << explain();
    EXPECT_EQ(-1, log_line("Reporting VM Process ID to Gavra.")) << "the VM never ran";
    if (f.finishes) {
        EXPECT_EQ(std::to_string(f.status) + "\n", r.finish_file);
        // For -148 this is 256 - 148 = 108.
        EXPECT_EQ(f.status & 0xff, r.exit_status);
        EXPECT_FALSE(r.temporary_exit);
        EXPECT_EQ("", vboxmanage({"list", "vms"})) << "a final result removes the VM";
    } else {
        EXPECT_FALSE(r.finish_called);
        ASSERT_TRUE(r.temporary_exit) << explain();
        // In seconds: 86400 is 24 hours.
        EXPECT_EQ(86400, r.temporary_exit_delay);
        EXPECT_EQ(f.reason, r.temporary_exit_reason);
        EXPECT_FALSE(r.temporary_exit_notice);
        // A temporary exit is told by its file, not by the process status, which stays 0.
        EXPECT_EQ(0, r.exit_status);
        EXPECT_NE(std::string::npos, vboxmanage({"list", "vms"}).find(vm_name()))
            << "left for the client to clean up";
    }
}

INSTANTIATE_TEST_SUITE_P(FromTheVmLog, StartFailureTest, ::testing::ValuesIn(START_FAILURES),
                         [](const ::testing::TestParamInfo<START_FAILURE>& info) {
                             return std::string(info.param.name);
                         });
// A second set of rows for the same test body. Its prefix has to differ from FromTheVmLog, as
// GoogleTest needs it to tell the two sets apart.
INSTANTIATE_TEST_SUITE_P(VtxDisabledOnCurrentVirtualBox, StartFailureTest,
                         ::testing::ValuesIn(VTX_DISABLED_FAILURES),
                         [](const ::testing::TestParamInfo<START_FAILURE>& info) {
                             return std::string(info.param.name);
                         });

// ---- VirtualBox refusing the host or the job ----------------------------------------

struct REFUSAL {
    const char* name;
    // Complete lines with their own newlines, unlike START_FAILURE's fault; an empty string means
    // no fault is injected.
    const char* fault;        // stand-in fault lines
    const char* job_extra;    // elements added to the idle job
    bool finishes;            // a final result (else a temporary exit)
    int status;               // the finish status
    // Read only when finishes is false, so the final rows can leave it nullptr.
    const char* reason;       // the temporary exit's reason
    const char* line;         // the wrapper log line that says why
};

const REFUSAL REFUSALS[] = {
    // Linux's VBoxManage script warns before every output, --version included.
    {"KernelModuleMissing", "kernel-warning\n", "", false, 0,
     "Please update/recompile VirtualBox kernel drivers.",
     "WARNING: The vboxdrv kernel module is not loaded."},
    {"NoInterfaceToBridge", "no-bridgedifs\n", "<network_bridged_mode/>\n<enable_network/>", true, -161,
     nullptr,
     "ERROR: Bridged networking (network_bridged_mode) needs a host network interface, and "
     "VirtualBox lists none (VBoxManage list bridgedifs)."},
    // 5.0 refuses an unknown type with VBOX_E_OBJECT_NOT_FOUND, 7.1 and later without
    // a code (6.1 and 7.0 accept it and create the VM with the id as given).
    {"UnknownGuestOsType", "version text=\"5.0.40r115130\"\n", "<os_name>Linux99_64</os_name>", true,
     static_cast<int>(0x80bb0001u), nullptr,
     "ERROR: VirtualBox does not know the guest OS type 'Linux99_64' (os_name in vbox_job.xml)."},
    {"UnknownGuestOsTypeOnCurrentVirtualBox", "version text=\"7.2.18r170000\"\n",
     "<os_name>Linux99_64</os_name>", true, -158, nullptr,
     "ERROR: VirtualBox does not know the guest OS type 'Linux99_64' (os_name in vbox_job.xml)."},
};

// GoogleTest finds this by argument type; without it a failing case would be shown as the raw
// bytes of the struct.
void PrintTo(const REFUSAL& r, std::ostream* os) { *os << r.name; }

class RefusalTest : public FailuresTest, public ::testing::WithParamInterface<REFUSAL> {};

TEST_P(RefusalTest, EndsBeforeTheVmStartsWithALineThatSaysWhy) {
    const REFUSAL& f = GetParam();
    job(std::string(IDLE_JOB) + "\n" + f.job_extra);
    guest();
    env("GUEST_STEPS", "1000");
    faults(f.fault);
    run(task());

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    const RUN_OUTCOME& r = report_.runs[0];
    EXPECT_LE(0, log_line(f.line)) << explain();
    EXPECT_LE(0, log_line("Detected: VirtualBox VBoxManage Interface (Version: ") ) << explain();
    EXPECT_EQ(-1, log_line("(Version: WARNING")) << "the version, not the warning";
    EXPECT_TRUE(recorded("startvm").empty()) << explain();
    if (f.finishes) {
        EXPECT_EQ(std::to_string(f.status) + "\n", r.finish_file) << explain();
        EXPECT_EQ("", vboxmanage({"list", "vms"})) << "a final result removes the VM";
    } else {
        ASSERT_TRUE(r.temporary_exit) << explain();
        EXPECT_EQ(f.reason, r.temporary_exit_reason);
        EXPECT_TRUE(recorded("createvm").empty()) << "refused before any VM exists";
    }
}

INSTANTIATE_TEST_SUITE_P(VirtualBox, RefusalTest, ::testing::ValuesIn(REFUSALS),
                         [](const ::testing::TestParamInfo<REFUSAL>& info) {
                             return std::string(info.param.name);
                         });

// ---- The VirtualBox version rule --------------------------------------------------

struct VERSION_CASE {
    // Underscores stand for the dots, which GoogleTest does not allow in a test name.
    const char* name;
    const char* version;
    bool refused;
};

// The last two rows share 4.3 and differ in the third number, so a rule that looked only at the
// first two would fail one of them.
const VERSION_CASE VERSION_CASES[] = {
    {"Refuses4_2_6", "4.2.6r82870", true},
    {"Refuses4_2_18", "4.2.18r88780", true},
    {"Refuses4_3_0", "4.3.0r88977", true},
    {"Accepts4_3_10", "4.3.10r93012", false},
};

void PrintTo(const VERSION_CASE& v, std::ostream* os) { *os << v.version; }

class VersionRuleTest : public FailuresTest, public ::testing::WithParamInterface<VERSION_CASE> {};

TEST_P(VersionRuleTest, KnownBadVersionsAskForAnUpgrade) {
    const VERSION_CASE& v = GetParam();
    idle_task();
    faults(std::string("version text=\"") + v.version + "\"\n");
    run(task("after-log \"Reporting VM Process ID\" +0.5 quit\n"));

    ASSERT_EQ(1u, report_.runs.size()) << explain();
    const RUN_OUTCOME& r = report_.runs[0];
    EXPECT_LE(0, log_line(std::string("Detected: VirtualBox VBoxManage Interface (Version: ") +
                          v.version + ")"))
        << explain();
    ASSERT_TRUE(r.temporary_exit) << explain();
    EXPECT_EQ(0, r.exit_status);
    if (v.refused) {
        EXPECT_LE(0, log_line("Incompatible version of VirtualBox detected. Please upgrade to a later version."));
        EXPECT_EQ("86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n",
                  r.temporary_exit_file);
        EXPECT_TRUE(recorded("createvm").empty()) << "refused before any VM exists";
    } else {
        EXPECT_EQ(-1, log_line("Incompatible version"));
        EXPECT_EQ("86400\n", r.temporary_exit_file) << "the task ran until the client's quit";
        EXPECT_FALSE(recorded("startvm").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(VirtualBox, VersionRuleTest, ::testing::ValuesIn(VERSION_CASES),
                         [](const ::testing::TestParamInfo<VERSION_CASE>& info) {
                             return std::string(info.param.name);
                         });
