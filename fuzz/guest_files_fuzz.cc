// SPDX-License-Identifier: Apache-2.0
// Fuzzes the driver's reading of the guest's files in the shared directory: the
// progress file, the completion file and the temporary-exit file, each holding the
// input. Checks: progress within 0..1, an exit code of 0 or 1, a message no larger
// than what is read of a guest file and free of NUL bytes, and the temporary-exit
// file gone once deleted.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_slot.h"
#include "vbox/vbox_vboxmanage.h"
#include "wrapper/guest_files.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// Most of a guest text file that the helpers look at.
const size_t GUEST_TEXT_MAX_BYTES = 65536;

void check_message(const std::string& message) {
    check(message.size() <= GUEST_TEXT_MAX_BYTES);
    check(message.find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vboxmanage::VBOX_VM* vm = [] {
        auto* v = new vboxmanage::VBOX_VM();
        v->fraction_done_filename = "progress";
        v->completion_trigger_file = "completion";
        v->temporary_exit_trigger_file = "temporary_exit";
        return v;
    }();
    fuzz_slot::SCOPE in_slot;
    mkdir("shared", 0700);
    fuzz_slot::write_file("shared/progress", data, size);
    fuzz_slot::write_file("shared/completion", data, size);
    fuzz_slot::write_file("shared/temporary_exit", data, size);

    double fraction = 0.5;
    read_fraction_done(fraction, *vm);
    check(fraction >= 0 && fraction <= 1);

    check(completion_file_exists(*vm));
    unsigned long exit_code = 7;
    bool is_notice = false;
    std::string message = "old";
    read_completion_file_info(exit_code, is_notice, message, *vm);
    check(exit_code == 0 || exit_code == 1);
    check_message(message);

    check(temporary_exit_file_exists(*vm));
    int delay = 7;
    is_notice = false;
    read_temporary_exit_file_info(delay, is_notice, message, *vm);
    check_message(message);
    delete_temporary_exit_trigger_file(*vm);
    check(!temporary_exit_file_exists(*vm));
    return 0;
}
