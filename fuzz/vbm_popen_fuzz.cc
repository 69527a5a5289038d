// SPDX-License-Identifier: Apache-2.0
// Fuzzes the command runner's reading of VBoxManage's output (the result that a
// text stands for with either exit status), its quoting of values into a command
// line and its splitting of a line into the words of the argument vector. The
// input, quoted between two other words, must split back into exactly those three
// words; a line that splits is requoted word by word and split again, which must
// give the same words. So what reaches the tool is exactly what was meant,
// whatever a name holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vbox/vbm_popen.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// One word in single quotes, each quote in it written as '\''.
std::string quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Exit 0: success whatever the output holds; a failure status: never success.
    check(vbm_result(text, 0) == 0);
    int failed = vbm_result(text, 1);
    check(failed != 0);
    if (text.find("(0x") == std::string::npos) check(failed == VBM_REFUSED);

    std::vector<std::string> words;
    check(vbm_split_command("showvminfo " + vbm_quote(text) + " --machinereadable", words));
    check(words == (std::vector<std::string>{"showvminfo", text, "--machinereadable"}));

    if (!vbm_split_command(text, words)) return 0;
    std::string line;
    for (const std::string& word : words) line += quoted(word) + " ";
    std::vector<std::string> again;
    check(vbm_split_command(line, again));
    check(again == words);
    return 0;
}
