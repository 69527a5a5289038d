// SPDX-License-Identifier: Apache-2.0
// The names of the slot's own files: velmara's, the client's and the VM's. A name
// that the job gives for a guest file (an upload, an input, a trickle, a trigger
// file) becomes a slot file name too (uploads are handed over, and inputs copied
// from, under that name in the slot), so it must not be one of these: a guest
// upload named vbox_job.xml would otherwise rewrite the project's job. The job
// reader refuses them, `velmara --check` reports them, and upload staging refuses
// them again.
#ifndef VELMARA_JOB_RESERVED_NAMES_H_
#define VELMARA_JOB_RESERVED_NAMES_H_

#include <string>

// What the slot's file of this name is ("the job file", "the client's lock, exit,
// message and upload files"), or nullptr when the name is free for the job's use.
// Letter case is not looked at (some hosts' file systems do not tell it apart), and
// a reserved name with ".tmp" after it is reserved too (velmara's temporary files).
const char* reserved_slot_name(const std::string& name);

#endif  // VELMARA_JOB_RESERVED_NAMES_H_
