// SPDX-License-Identifier: Apache-2.0
// velmara's own log, on standard error (the slot's stderr.txt), not VirtualBox's
// VBox.log despite the name: one time-stamped line per message. Used by the
// driver, the job record and the VM controller; called from the main thread only.
#ifndef VELMARA_LIB_VBOXLOG_H_
#define VELMARA_LIB_VBOXLOG_H_

// Writes "YYYY-MM-DD HH:MM:SS (pid): message\n" and returns the number of characters
// of the message part. A null format writes nothing and returns 0.
int vboxlog_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // VELMARA_LIB_VBOXLOG_H_
