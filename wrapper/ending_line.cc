// SPDX-License-Identifier: Apache-2.0
// The ending sentences: who acts for each way a task can end.
#include "wrapper/ending_line.h"

#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "wrapper/driver_codes.h"

namespace {

// Who acts after a temporary exit, by the reason the driver gives the client.
struct LATER_REASON {
    // Compared byte for byte with the reason in TASK_ENDING, so an entry takes effect only while
    // its text equals the string the caller passes, down to the final full stop.
    const char* reason;
    // A clause that is placed between ", and " and the bracketed exit status, so it starts in
    // lower case and carries no full stop of its own.
    const char* who;
};
// A reason without an entry is no error: temporary_exit_line then keeps its general clause, as it
// does for a guest's own text such as "waiting for the server".
const LATER_REASON LATER_REASONS[] = {
    {"Detection of VM Hypervisor failed.",
     "the volunteer should install or repair VirtualBox (VBoxManage --version must work)"},
    {"Incompatible configuration detected.",
     "the volunteer should turn off the client's VM window option, or run the client as a "
     "normal program instead of a service"},
    {"Incompatible version of VirtualBox detected; please upgrade.",
     "the volunteer should upgrade VirtualBox"},
    {"Please update/recompile VirtualBox kernel drivers.",
     "the volunteer should rebuild VirtualBox's kernel module (sudo /sbin/vboxconfig) or "
     "reinstall VirtualBox"},
    {"VM environment needed to be cleaned up.",
     "nobody needs to act unless it happens again, and then the volunteer should close "
     "VirtualBox's windows or restart VirtualBox"},
    {"Please upgrade Gavra to the latest version.",
     "the job needs hardware virtualisation that this computer cannot give now (see the lines "
     "above), so the volunteer should enable VT-x/AMD-V or upgrade the client, or the project "
     "should use a 32-bit os_name"},
    {"Forign VM Hypervisor locked hardware acceleration features.",
     "the volunteer should stop the other hypervisor (KVM, Hyper-V, VMware) while tasks run"},
    {"VM Hypervisor was unable to allocate enough memory to start VM.",
     "the volunteer should free memory or run fewer tasks at once"},
    {"VM Hypervisor was unable to allocate enough memory.",
     "the volunteer should free memory or run fewer tasks at once"},
    {"VM Hypervisor failed to enter an online state in a timely fashion.",
     "nobody needs to act unless it happens again, and then the project should look at the VM "
     "log above"},
    {"The VM's name is in use by another task's VM.",
     "nobody needs to act unless it keeps happening, and then the volunteer should look for a "
     "task or a copy of the client that runs the same result (the NOTE above names its VM's "
     "folder)"},
    {"The VM was stopped from outside; restarting later.",
     "nobody needs to act unless it happens again, and then the volunteer should see what stops "
     "VMs on this host (the NOTE above: a killed VM process, another program's power-off, "
     "VirtualBox's service ending)"},
    {"VM job unmanageable, restarting later.",
     "nobody needs to act unless it happens again, and then the volunteer should check VirtualBox "
     "(the ERROR line above says what failed)"},
};

// Picks the largest unit that divides the delay without a remainder, so the text is exact. Days
// must be tried first because 86400 also divides by 3600 and by 60: it gives "1 day", not "24 h".
// 5400 gives "90 min" and 90 gives "90 s". Zero and negative values fail the > 0 checks and are
// printed in seconds.
std::string delay_text(int seconds) {
    if (seconds > 0 && seconds % 86400 == 0) {
        int days = seconds / 86400;
        return std::to_string(days) + (days == 1 ? " day" : " days");
    }
    if (seconds > 0 && seconds % 3600 == 0) return std::to_string(seconds / 3600) + " h";
    if (seconds > 0 && seconds % 60 == 0) return std::to_string(seconds / 60) + " min";
    return std::to_string(seconds) + " s";
}

// The names of VirtualBox's result codes that end tasks, as Linux builds print
// them: a code reaches the shell as its low byte only, which says little alone.
const struct {
    // Unsigned because these values lie above INT_MAX; status_text casts its signed status to the
    // same type before it compares.
    unsigned int code;
    const char* name;
} VIRTUALBOX_CODE_NAMES[] = {
    {0x80004005u, "NS_ERROR_FAILURE"},         {0x80070057u, "NS_ERROR_INVALID_ARG"},
    {0x8007000Eu, "NS_ERROR_OUT_OF_MEMORY"},   {0x80004001u, "NS_ERROR_NOT_IMPLEMENTED"},
    {0x80BB0001u, "VBOX_E_OBJECT_NOT_FOUND"},  {0x80BB0002u, "VBOX_E_INVALID_VM_STATE"},
    {0x80BB0003u, "VBOX_E_VM_ERROR"},          {0x80BB0004u, "VBOX_E_FILE_ERROR"},
    {0x80BB0005u, "VBOX_E_IPRT_ERROR"},        {0x80BB0006u, "VBOX_E_PDM_ERROR"},
    {0x80BB0007u, "VBOX_E_INVALID_OBJECT_STATE"}, {0x80BB0008u, "VBOX_E_HOST_ERROR"},
    {0x80BB0009u, "VBOX_E_NOT_SUPPORTED"},     {0x80BB000Au, "VBOX_E_XML_ERROR"},
    {0x80BB000Bu, "VBOX_E_INVALID_SESSION_STATE"}, {0x80BB000Cu, "VBOX_E_OBJECT_IN_USE"},
};

// " (exit status 144, code -112)", or " (exit status 0)" when the two agree.
std::string status_text(int status) {
    // Builds the bracketed tail that each sentence carries before its full stop. The full code is
    // added only when the low byte differs from it: 194 gives "exit status 194" alone, while -112
    // gives "exit status 144, code -112".
    int shell = shell_exit_status(status);
    std::string out = " (the shell sees exit status " + std::to_string(shell);
    if (shell != status) {
        char code[96];
        // Large negative values are shown in hexadecimal as well, the form in which the name table
        // lists them: -2135228415 gives "code -2135228415, 0x80BB0001 VBOX_E_OBJECT_NOT_FOUND".
        // Small ones such as -148 are printed in decimal alone.
        if (status < -100000) {
            const unsigned int u = static_cast<unsigned>(status);
            // Stays null for a code that the table lacks; the hexadecimal number then stands
            // without a name.
            const char* name = nullptr;
            for (const auto& n : VIRTUALBOX_CODE_NAMES) {
                if (n.code == u) name = n.name;
            }
            // The separating space and the name are both replaced by empty strings when there is
            // no name, since a null pointer must not reach %s.
            snprintf(code, sizeof(code), "code %d, 0x%08X%s%s", status, u, name ? " " : "",
                     name ? name : "");
        } else {
            snprintf(code, sizeof(code), "code %d", status);
        }
        out += std::string(", ") + code;
    }
    return out + ")";
}

// Here e.status is the delay in seconds, not an exit status, which is why both sentences pass 0 to
// status_text. A null reason selects the plain quit sentence, whatever the delay says.
std::string temporary_exit_line(const TASK_ENDING& e) {
    // A guest's message ends in its file's line feed, which must not end up
    // inside the parenthesis and break the sentence in two.
    std::string reason = e.reason ? e.reason : "";
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    std::string why = e.reason ? " (" + reason + ")" : "";
    const char* who = "nobody needs to act unless it happens again; the lines above say why";
    if (!e.reason) {
        who = "the client asked it to stop, or stopped answering, so nobody needs to act";
    }
    // The reasons in the table all differ, so at most one entry matches and the loop needs no
    // break. The null check has to precede strcmp, which must not be given a null pointer.
    for (const LATER_REASON& r : LATER_REASONS) {
        if (e.reason && strcmp(e.reason, r.reason) == 0) who = r.who;
    }
    if (!e.reason) {
        // A plain quit: the client decides when the task goes on, and a volunteer
        // reading "again in 1 day" would take it for a problem.
        return "Task paused: waiting for the client to start it again, and " + std::string(who) +
               status_text(0) + ".";
    }
    // For a delay of 600 and the reason "waiting for the server" this reads "again in 10 min
    // (waiting for the server), and nobody needs to act unless it happens again".
    return "Task paused: the client is asked to start it again in " + delay_text(e.status) + why +
           ", and " + who + status_text(0) + ".";
}

// Called by final_line for a non-zero status while during_startup is set. The cases are the
// wrapper's own error codes, each with one known cause.
std::string startup_failure_line(int status) {
    switch (status) {
        case ERR_FOPEN:
            return "Task failed: the job file vbox_job.xml could not be opened, so the project "
                   "should ship it with the task" + status_text(status) + ".";
        case ERR_XML_PARSE:
            return "Task failed: the job file vbox_job.xml is not a complete vbox_job document, so "
                   "the project should fix it (velmara --check vbox_job.xml shows where)" +
                   status_text(status) + ".";
        case ERR_EXEC:
            return "Task failed: the VM cannot run on this computer, so the volunteer should do what "
                   "the NOTE above says (enable VT-x/AMD-V in the BIOS, or restart VirtualBox if "
                   "its service crashed)" + status_text(status) + ".";
        case ERR_FILE_MISSING:
            return "Task failed: a disk image of the job is missing from the slot (the ERROR line "
                   "above names it), so the project should ship it with the task" +
                   status_text(status) + ".";
        case ERR_FWRITE:
            return "Task failed: the floppy image could not be made in the slot directory, so the "
                   "volunteer should check the disk (full? writable?)" + status_text(status) + ".";
        // Takes whatever has no case above, such as VirtualBox's result codes or a plain 1. The
        // cause may lie in the job or in the computer, so the sentence names both the project and
        // the volunteer.
        default:
            return "Task failed: VirtualBox could not build or start the VM, so the project should "
                   "check vbox_job.xml against the error above (velmara --check helps), unless the "
                   "error is about this computer (a full disk, a medium in use, VirtualBox broken), "
                   "which the volunteer should mend" + status_text(status) + ".";
    }
}

// The order of the checks decides which sentence wins. Success comes first, whatever the flags
// say; then the guest's own report, so a guest that reports 194 or 205 is not taken for an abort
// or for lack of memory.
std::string final_line(const TASK_ENDING& e) {
    if (e.status == 0) return "Task done: the job ended well, and nobody needs to act" + status_text(0) + ".";
    if (e.guest_reported) {
        return "Task failed: the guest program's completion file reported a failure, so the project "
               "should look at the guest's message above" + status_text(e.status) + ".";
    }
    // Both conditions are needed: the same status without a request from the client falls through
    // to the sentences about a stopped VM.
    if (e.status == EXIT_ABORTED && e.abort_requested) {
        return "Task aborted: the client asked to abort it (the volunteer or the project cancelled "
               "it), so nobody needs to act" + status_text(e.status) + ".";
    }
    if (e.status == EXIT_GUEST_OUT_OF_MEMORY) {
        return "Task failed: the guest ran out of memory, so the project should raise memory_size_mb "
               "in vbox_job.xml" + status_text(e.status) + ".";
    }
    // The flag is true by default, so the caller must clear it once the supervision loop begins.
    // While it is set, the two sentences below cannot be reached, not even with guru_meditation
    // set.
    if (e.during_startup) return startup_failure_line(e.status);
    if (e.guru_meditation) {
        return "Task failed: the VM stopped in a guru meditation (a fatal error of its virtual CPU, "
               "named in the VM log's lines above), so the project should look at what the guest "
               "did, and the volunteer should check VirtualBox only if every task ends so" +
               status_text(e.status) + ".";
    }
    return "Task failed: the VM stopped before the job was done (it crashed, or the guest powered it "
           "off too early), so the project should look at the guest's lines and the VM log above, "
           "and the volunteer should check VirtualBox only if every task ends so" +
           status_text(e.status) + ".";
}

}  // namespace

// The conversion to unsigned is defined for negative values and keeps the low bits: -112 becomes
// 0xFFFFFF90, whose low byte 0x90 is 144.
int shell_exit_status(int status) { return static_cast<int>(static_cast<unsigned>(status) & 0xFF); }

// Chooses by kind first, because status means something different for each: a delay, a final
// status, or nothing at all.
std::string ending_line(const TASK_ENDING& e) {
    switch (e.kind) {
        case TASK_ENDING::TEMPORARY_EXIT:
            return temporary_exit_line(e);
        // Ignores e.status and reports the fixed EXIT_JOB_ALREADY_OVER, so the caller need not
        // fill it in.
        case TASK_ENDING::ALREADY_OVER:
            return "Task ended without running: its job_duration was used up before this start, "
                   "so nobody needs to act unless it keeps happening, and then the project should "
                   "check job_duration" + status_text(EXIT_JOB_ALREADY_OVER) + ".";
        case TASK_ENDING::FINAL:
            break;
    }
    return final_line(e);
}
