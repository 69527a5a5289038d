// SPDX-License-Identifier: Apache-2.0
// The job's inputs for the guest (copy_to_shared): slot files copied into the
// shared folder before the VM starts. The guest may be running (a restart) and
// controls that folder, so nothing there is opened by a path: each copy is made in
// the folder's descriptor (copy_file_into_dir). Main thread only.
#ifndef VELMARA_WRAPPER_SHARED_INPUTS_H_
#define VELMARA_WRAPPER_SHARED_INPUTS_H_

#include <string>
#include <vector>

// Copies each named slot file (a <soft_link> file: the file it names) into the
// folder "shared", in order. A name the folder already holds, whatever it is, is
// left as it is. Each input copied is logged; one that is not says which and who
// should act.
void copy_inputs_to_shared(const std::vector<std::string>& names);

#endif  // VELMARA_WRAPPER_SHARED_INPUTS_H_
