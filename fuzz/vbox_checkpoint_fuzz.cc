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
    if (retval != 0 && retval != ERR_XML_PARSE) abort();
    return 0;
}
