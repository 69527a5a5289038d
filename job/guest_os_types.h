// SPDX-License-Identifier: Apache-2.0
// The guest operating system types that VirtualBox knows (createvm --ostype, the
// job's os_name), with VirtualBox's own case-insensitive lookup. Read by the job
// check; the controller may use it before it creates a VM.
#ifndef VELMARA_JOB_GUEST_OS_TYPES_H_
#define VELMARA_JOB_GUEST_OS_TYPES_H_

#include <string>
#include <vector>

// The id as VirtualBox writes it ("Linux26_64" for "linux26_64"), or nullptr when
// VirtualBox has no such type. Case is ignored, as VirtualBox ignores it.
const char* find_guest_os_type(const std::string& id);
// True when the id is a 64-bit x86 or ARM type: it needs hardware virtualisation.
bool is_64_bit_guest_os_type(const std::string& id);
// Every id, in VirtualBox's order.
const std::vector<const char*>& guest_os_type_ids();

#endif  // VELMARA_JOB_GUEST_OS_TYPES_H_
