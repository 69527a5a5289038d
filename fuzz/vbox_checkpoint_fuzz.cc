// SPDX-License-Identifier: Apache-2.0
// Fuzzes the checkpoint record's parser with arbitrary vbox_checkpoint.xml files:
// no crash, and only the results the record promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_slot.h"
#include "lib/error_numbers.h"
#include "wrapper/vbox_checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_slot::SCOPE in_slot;
    fuzz_slot::write_file("vbox_checkpoint.xml", data, size);
    VBOX_CHECKPOINT cp;
    int retval = cp.parse();
    // A damaged record counts as missing (ERR_FOPEN), cleared.
    if (retval != 0 && retval != ERR_XML_PARSE && retval != ERR_FOPEN) abort();
    if (retval == ERR_FOPEN && (cp.elapsed_time != 0 || cp.cpu_time != 0 || cp.webapi_port != 0 ||
                                cp.remote_desktop_port != 0)) {
        abort();
    }
    // Whatever a complete record holds, its values are in their ranges.
    if (retval == 0 && !(cp.elapsed_time >= 0 && cp.elapsed_time <= 1e9 && cp.cpu_time >= 0 &&
                         cp.cpu_time <= 1e9 && cp.webapi_port >= 0 && cp.webapi_port <= 65535 &&
                         cp.remote_desktop_port >= 0 && cp.remote_desktop_port <= 65535)) {
        abort();
    }
    return 0;
}
