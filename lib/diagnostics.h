// SPDX-License-Identifier: Apache-2.0
// The diagnostic log: standard error appended, unbuffered, to stderr.txt in the
// slot directory, and handlers that leave a message and a backtrace there when the
// program crashes. Initialised once on the main thread before any other thread
// exists; the signal handler may then run on any thread.
#ifndef VELMARA_LIB_DIAGNOSTICS_H_
#define VELMARA_LIB_DIAGNOSTICS_H_

// Flags of diagnostics_init (the driver passes 0x227).
constexpr int DIAG_RESERVED_0X1 = 0x1;
constexpr int DIAG_RESERVED_0X2 = 0x2;
constexpr int DIAG_RESERVED_0X4 = 0x4;
constexpr int DIAG_ARCHIVE_STDERR = 0x8;
constexpr int DIAG_ARCHIVE_STDOUT = 0x10;
constexpr int DIAG_REDIRECT_STDERR = 0x20;
constexpr int DIAG_REDIRECT_STDOUT = 0x40;
constexpr int DIAG_REDIRECT_STDERR_OVERWRITE = 0x80;
constexpr int DIAG_REDIRECT_STDOUT_OVERWRITE = 0x100;
constexpr int DIAG_RESERVED_0X200 = 0x200;
constexpr int DIAG_RESERVED_0X1000 = 0x1000;
constexpr int DIAG_PER_USER_LOG_FILES = 0x2000;

// Exit status of the process after a fatal signal.
constexpr int DIAG_SIGNAL_EXIT_CODE = 193;

// diagnostics_init(flags | DIAG_RESERVED_0X1000, "stdout", "stderr").
int gavra_init_diagnostics(int flags);
// Redirects the streams named "<name>.txt" (archives "<name>.old") as `flags` say
// and installs the signal handlers. 0; ERR_INVALID_PARAM when called a second time
// or when a stream is to be both appended and truncated (nothing redirected);
// ERR_FOPEN when a log file cannot be opened.
int diagnostics_init(int flags, const char* stdout_name, const char* stderr_name);
bool diagnostics_is_initialized();
// Clears the initialised flag; the streams and handlers stay in force. 0.
int gavra_finish_diag();
// The runtime notes that it acted on the client's abort message. 0.
int diagnostics_set_aborted_via_gui();

// Installs gavra_catch_signal for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS and
// SIGPIPE. 0.
int gavra_install_signal_handlers();
// Replaces the handler of `sig`, keeping the action's mask and flags; a signal
// that is ignored stays ignored.
void gavra_set_signal_handler(int sig, void (*handler)(int));
// Writes the signal's line to standard error; after SIGPIPE it returns (the write
// fails with EPIPE), after the others it writes a backtrace and "\nExiting...\n"
// and ends the process with _exit(DIAG_SIGNAL_EXIT_CODE).
void gavra_catch_signal(int sig);

// The runtime's informational messages; accepted and discarded on this platform.
void gavra_info(const char* message);

#endif  // VELMARA_LIB_DIAGNOSTICS_H_
