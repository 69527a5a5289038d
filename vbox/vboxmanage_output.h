// SPDX-License-Identifier: Apache-2.0
// Readers of the texts that VBoxManage prints, as pure functions of the text, so
// that each one can be checked on any output without running the tool: the VM
// state of showvminfo, the stale snapshots of a snapshot listing, whether it
// names a snapshot, and the sum of the statistics counters. No state, any thread.
#ifndef VELMARA_VBOX_VBOXMANAGE_OUTPUT_H_
#define VELMARA_VBOX_VBOXMANAGE_OUTPUT_H_

#include <string>
#include <vector>

namespace vboxmanage {

// The text of VMState="..." in showvminfo's machine-readable output, up to the
// next double quote (or the end); false when the marker is missing.
bool read_vm_state(const std::string& output, std::string& state);

// The value of `key` in showvminfo's machine-readable output (a line
// key="value", or "key"="value") as printed: the text up to the line's last
// double quote. False when the key is missing. VirtualBox 7 escapes " and \ in
// values with a backslash; older versions print them as they are, so a value
// that holds either reads two ways.
bool read_machine_readable_value(const std::string& output, const std::string& key,
                                 std::string& value);
// The value of one line KEY="VALUE" as VirtualBox writes it, quotes taken off;
// "" for a line of another shape (read_machine_readable_value finds the line).
std::string quoted_value(const std::string& line);
// A printed value with VirtualBox 7's escapes (\" and \\) undone.
std::string machine_readable_unescaped(const std::string& value);

// The UUIDs to delete from a "snapshot list" output, in the order the deletions
// run: complete lines from the last one up; lines without "(UUID: " are skipped,
// and so is the current snapshot's line (marked '*') unless delete_active. A line
// saying the machine "does not have any snapshots" ends the list there.
std::vector<std::string> stale_snapshot_uuids(const std::string& output, bool delete_active);

// True when a "snapshot list" output is VirtualBox's answer for a machine without
// snapshots (which comes with a failure status).
bool lists_no_snapshots(const std::string& output);

// True when a "snapshot list" output has a snapshot of exactly this name.
bool lists_snapshot(const std::string& output, const std::string& name);

// The version that "--version" printed ("7.2.18r170000", or with a
// distribution's suffix "6.1.50_Ubuntur161033"): the lines that begin with a
// digit, joined without their line breaks. Linux's VBoxManage script prints its
// kernel-module warning, whose lines begin otherwise, before it. Without such a
// line, the whole output without its line breaks.
std::string version_from_output(const std::string& output);

// True when the output holds the warning that Linux's VBoxManage script prints
// before every output while VirtualBox's kernel module is not loaded.
bool has_kernel_module_warning(const std::string& output);

// True when "list extpacks" lists VirtualBox's own extension pack, under its
// name before 7.1 ("Oracle VM VirtualBox Extension Pack") or since
// ("Oracle VirtualBox Extension Pack"), with its remote desktop module VBoxVRDP.
bool lists_remote_desktop_extpack(const std::string& output);

// Sum of every c="..." value in debugvm statistics output (one per matching
// device counter), each read as atof reads it; 0 when there is none.
double sum_counter_values(const std::string& output);

}  // namespace vboxmanage

#endif  // VELMARA_VBOX_VBOXMANAGE_OUTPUT_H_
