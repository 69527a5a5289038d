// SPDX-License-Identifier: Apache-2.0
// Staging an intermediate upload for the client. The guest controls the shared
// directory and may swap a checked file for a link to a host file at any moment,
// so the client is never handed the guest's path: the file that was opened and
// checked is copied, from its descriptor, to where the client looks for the
// upload's logical name, outside the guest's reach. Main thread only.
#ifndef VELMARA_WRAPPER_UPLOAD_STAGING_H_
#define VELMARA_WRAPPER_UPLOAD_STAGING_H_

#include <cstddef>
#include <string>

// The slot's folder for the copies of uploads that the client has not linked
// elsewhere.
extern const char UPLOAD_STAGING_DIR[];
// The largest intermediate upload that is staged (1 GiB).
extern const size_t UPLOAD_MAX_BYTES;

// Where the client finds the upload of logical name `name`: the file that the
// slot's link file of that name (a <soft_link> file, or a symbolic link) points
// to; without one, UPLOAD_STAGING_DIR/<name>, and `needs_link` says that the
// slot's link file is still to be written. 0, or ERR_NOT_FOUND for a symbolic
// link that leads nowhere.
int upload_destination(const std::string& name, std::string& destination, bool& needs_link);

// Copies shared/<name> to its destination and, where needed, writes the slot's
// link file <name> that points there. A name of the slot's own files
// (reserved_names.h) is refused, and so is a destination that another name of the
// slot leads to as well (the client's link file to the project's job, say): the
// guest's bytes never go where a file of the task is. 0 when the client can be
// asked to upload it; otherwise the upload is not to be requested now, and
// `failure` holds the line that says why (not logged here: the caller logs a
// lasting failure once).
int stage_intermediate_upload(const std::string& name, std::string& failure);
// True for a failure that trying again cannot mend (a refused name); the others
// (a full disk, a file over the size bound that the guest may rewrite) may pass.
bool is_lasting_staging_failure(int retval);

#endif  // VELMARA_WRAPPER_UPLOAD_STAGING_H_
