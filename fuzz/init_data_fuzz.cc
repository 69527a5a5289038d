// SPDX-License-Identifier: Apache-2.0
// Fuzzes the init-data reader with arbitrary init_data.xml files: no crash, no
// leak of the project preferences, only the results the reader promises, and a
// parsed record that can be copied and written out again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lib/error_numbers.h"
#include "runtime/app_init_data.h"

namespace {

FILE* sink() {
    static FILE* f = fopen("/dev/null", "we");
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fmemopen refuses an empty buffer; an empty file reads the same as /dev/null.
    FILE* f = size ? fmemopen(const_cast<uint8_t*>(data), size, "r") : fopen("/dev/null", "re");
    if (!f) abort();
    APP_INIT_DATA aid;
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    if (retval != 0 && retval != ERR_XML_PARSE && retval != ERR_MALLOC) abort();

    APP_INIT_DATA copy(aid);
    copy = aid;
    if (aid.project_preferences && !copy.project_preferences) abort();
    if (sink() && write_init_data_file(sink(), copy) != 0) abort();
    return 0;
}
