// SPDX-License-Identifier: Apache-2.0
// The VM state, snapshot listing and statistics readers of VBoxManage's output.
#include "vbox/vboxmanage_output.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vboxmanage {

// Turns text printed by VBoxManage into values through substring searches, with no state kept
// between calls. The snapshot clean-up passes one listing first to lists_no_snapshots, which tells
// a machine without snapshots from a failed command, and then to stale_snapshot_uuids, whose order
// its deletions follow. A restore by name asks lists_snapshot first. The version and kernel-module
// readers work on the same version output, because the warning can come before the number.
bool read_vm_state(const std::string& output, std::string& state) {
    const std::string marker = "VMState=\"";
    size_t pos = output.find(marker);
    if (pos == std::string::npos) return false;
    pos += marker.size();
    size_t end = output.find('"', pos);
    state = output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    return true;
}

bool read_machine_readable_value(const std::string& output, const std::string& key,
                                 std::string& value) {
    for (const std::string& start : {key + "=\"", "\"" + key + "\"=\""}) {
        for (size_t at = output.find(start); at != std::string::npos; at = output.find(start, at + 1)) {
            // A match counts only at the start of a line, so key Name does not pick up the tail of
            // VMName="x".
            if (at != 0 && output[at - 1] != '\n') continue;
            size_t from = at + start.size();
            size_t line_end = output.find('\n', from);
            if (line_end == std::string::npos) line_end = output.size();
            // Searching back from the line's end keeps inner quotes: k="a"b" gives a"b. Without a
            // closing quote the search stops at the opening one, just before from, and the rest of
            // the line is taken.
            size_t close = output.rfind('"', line_end - 1);
            value = close != std::string::npos && close >= from
                        ? output.substr(from, close - from)
                        : output.substr(from, line_end - from);
            return true;
        }
    }
    return false;
}

std::string quoted_value(const std::string& line) {
    size_t a = line.find('=');
    // The size check stops one quote from serving as both ends: K=" is refused, while K="" passes
    // and gives an empty value.
    if (a == std::string::npos || a + 2 >= line.size() || line[a + 1] != '"' || line.back() != '"') return "";
    return line.substr(a + 2, line.size() - a - 3);
}

std::string machine_readable_unescaped(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // Stepping over the backslash consumes the pair at once, so an escaped backslash cannot
        // also escape what follows it. A backslash before any other character, or at the very end,
        // is kept.
        if (value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == '"' || value[i + 1] == '\\')) ++i;
        out += value[i];
    }
    return out;
}

std::vector<std::string> stale_snapshot_uuids(const std::string& output, bool delete_active) {
    std::vector<std::string> uuids;
    // Every line, the first one included, then stands after a line feed; text
    // after the last line feed is not a complete line and is left alone.
    const std::string text = " \n" + output;
    size_t end = text.rfind('\n');
    // For "A\nB\n" this visits B, then A, and stops at the added blank line. Going upwards puts a
    // child, listed below its parent, first.
    while (end != std::string::npos && end > 0) {
        size_t start = text.rfind('\n', end - 1);
        if (start == std::string::npos) break;
        std::string line = text.substr(start + 1, end - start - 1);
        // Must precede the continue statements below, or a skipped line would be read again
        // forever.
        end = start;

        if (line.find("does not have any snapshots") != std::string::npos) break;
        if (!delete_active && line.find('*') != std::string::npos) continue;
        const std::string marker = "(UUID: ";
        size_t pos = line.find(marker);
        if (pos == std::string::npos) continue;
        pos += marker.size();
        size_t close = line.find(')', pos);
        uuids.push_back(
            line.substr(pos, close == std::string::npos ? std::string::npos : close - pos));
    }
    return uuids;
}

bool lists_no_snapshots(const std::string& output) {
    return output.find("does not have any snapshots") != std::string::npos;
}

bool lists_snapshot(const std::string& output, const std::string& name) {
    // "   Name: NAME (UUID: ...)", indented by the snapshot's depth.
    const std::string entry = "Name: " + name + " (UUID: ";
    for (size_t at = output.find(entry); at != std::string::npos; at = output.find(entry, at + 1)) {
        // The entry's " (UUID: " ending keeps gavra_12 from matching gavra_120; this check guards
        // its front.
        if (at == 0 || output[at - 1] == ' ' || output[at - 1] == '\n') return true;
    }
    return false;
}

std::string version_from_output(const std::string& output) {
    std::string version;
    std::string whole;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        whole += line;
        size_t first = line.find_first_not_of(" \t");
        // The cast matters because isdigit is undefined for negative char values.
        if (first != std::string::npos && isdigit(static_cast<unsigned char>(line[first]))) {
            version += line;
        }
    }
    return version.empty() ? whole : version;
}

bool has_kernel_module_warning(const std::string& output) {
    return output.find("WARNING: The vboxdrv kernel module is not loaded.") != std::string::npos;
}

bool lists_remote_desktop_extpack(const std::string& output) {
    const bool pack = output.find("Oracle VM VirtualBox Extension Pack") != std::string::npos ||
                      output.find("Oracle VirtualBox Extension Pack") != std::string::npos;
    return pack && output.find("VBoxVRDP") != std::string::npos;
}

double sum_counter_values(const std::string& output) {
    const std::string marker = "c=\"";
    double total = 0;
    size_t pos = output.find(marker);
    while (pos != std::string::npos) {
        pos += marker.size();
        size_t end = output.find('"', pos);
        std::string value =
            output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        total += atof(value.c_str());
        if (end == std::string::npos) break;
        // Resumes past the closing quote, so c="10" and c="5" add up to 15, each counted once.
        pos = output.find(marker, end + 1);
    }
    return total;
}

}  // namespace vboxmanage
