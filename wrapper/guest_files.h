// SPDX-License-Identifier: Apache-2.0
// The driver's helpers for the files that the guest writes into the slot's "shared"
// directory (progress, completion, temporary exit, trickles, intermediate uploads),
// the floppy payload, throttles from the preferences and the announcements of the
// guest's web application and remote desktop. Main thread only.
// The guest controls the shared directory: its files are read and deleted without
// following symbolic links, and anything that is not a regular file counts as absent.
#ifndef VELMARA_WRAPPER_GUEST_FILES_H_
#define VELMARA_WRAPPER_GUEST_FILES_H_

#include <string>

#include "runtime/app_init_data.h"
#include "vbox/vbox_common.h"
#include "wrapper/driver_env.h"
#include "wrapper/driver_state.h"

// Sets fraction_done (clamped to 0..1) from the last number near the end of the
// progress file; leaves it unchanged when the file cannot be read.
void read_fraction_done(double& fraction_done, VBOX_BASE& vm);

// True when the job names a completion file and the guest has written it.
bool completion_file_exists(VBOX_BASE& vm);
// exit_code: 1 when line 1's integer is not 0, else 0; is_notice from line 2 (kept
// when there is no line 2); message: every further line, line feeds included.
void read_completion_file_info(unsigned long& exit_code, bool& is_notice,
                               std::string& message, VBOX_BASE& vm);

// A guest's message as the log shows it, in "VM Completion Message: %s.": without
// the line feeds at its end, which would leave the closing '.' on a line alone,
// and without a single full stop of its own at the end (no "done..").
std::string message_for_log(const std::string& message);

// The same pair for the temporary-exit file; delay is line 1's integer as it is.
bool temporary_exit_file_exists(VBOX_BASE& vm);
void read_temporary_exit_file_info(int& delay, bool& is_notice, std::string& message,
                                   VBOX_BASE& vm);
void delete_temporary_exit_trigger_file(VBOX_BASE& vm);

// CPU and network throttles from the user's preferences in aid.
void set_throttles(const APP_INIT_DATA& aid, VBOX_BASE& vm);
// Writes the floppy payload (init_data.xml, or the key=value lines) when the job
// enables the floppy channel.
void set_floppy_image(const APP_INIT_DATA& aid, VBOX_BASE& vm);

// The requests to the client below go through `env`, as the driver's others do.

// Announce the forwarded ports of the guest's web application and remote desktop.
void report_web_graphics_url(VBOX_BASE& vm, DRIVER_ENV& env);
void report_remote_desktop_info(VBOX_BASE& vm, DRIVER_ENV& env);

// Sends each trickle trigger file present as a trickle message and deletes it.
void check_trickle_triggers(VBOX_BASE& vm, DRIVER_ENV& env);
// Requests the upload of each intermediate file present, once, and follows it. The
// client is handed a copy of the checked file, out of the guest's reach
// (upload_staging.h), never the guest's path.
void check_intermediate_uploads(VBOX_BASE& vm, DRIVER_ENV& env);
// Sends the "cpu_time" trickle when state.trickle_period seconds of elapsed time
// have passed since the last one (state.last_trickle_report_time).
void check_trickle_period(DRIVER_STATE& state, DRIVER_ENV& env);

#endif  // VELMARA_WRAPPER_GUEST_FILES_H_
