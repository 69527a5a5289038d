// SPDX-License-Identifier: Apache-2.0
// The floppy channel: short texts passed between host and guest through a raw
// floppy image (layout in floppyio/floppyio_layout.h). One side per object; used
// from one thread. The image may carry the user's account key, so a new image is
// readable and writable by its owner and group only.
#ifndef VELMARA_FLOPPYIO_FLOPPYIO_H_
#define VELMARA_FLOPPYIO_FLOPPYIO_H_

#include <exception>
#include <iosfwd>
#include <memory>
#include <string>

#include "floppyio/floppyio_layout.h"

namespace FloppyIONS {

// Creation flags, combined with '|'.
const int F_NORESET = 1;       // do not fill the image with zero bytes after opening
const int F_NOCREATE = 2;      // open an existing image as it is; create it only if missing
const int F_SYNCHRONOUS = 4;   // send waits for the peer to read, receive for it to write
const int F_EXCEPTIONS = 8;    // throw FloppyIOException (and stream exceptions) on errors
const int F_GUEST = 16;        // the guest's side: read host-to-guest, write guest-to-host

// Thrown instead of returning an error when F_EXCEPTIONS was given.
class FloppyIOException : public std::exception {
  public:
    FloppyIOException(int code, const std::string& message);
    ~FloppyIOException() override;
    // The message, ". Error code = ", and the code in decimal.
    const char* what() const noexcept override;

    int code;
    std::string message;

  private:
    std::string what_text_;
};

class FloppyIO {
  public:
    // Opens or creates the image. A failure leaves the channel not ready, with
    // `error` and `error_text` set (or throws with F_EXCEPTIONS).
    FloppyIO(const char* filename, int flags);
    virtual ~FloppyIO();
    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // No error recorded and the stream in a good state.
    bool ready();
    // Fills the whole image with zero bytes.
    void reset();
    // Writes text (cut to FLOPPY_MAX_TEXT bytes) into the output area and marks it
    // waiting. Returns the number of bytes written, or a negative error code.
    int send(std::string text);
    // Reads the input area up to its first zero byte and marks it read.
    // Returns the text's length, or a negative error code.
    int receive(std::string* text);
    // The same, returning the text ("" after an error). Keeps the text in one
    // process-wide buffer: not reentrant.
    std::string receive();
    // Waits until the byte at `offset` equals `state`, polling every 0.25 s, for up
    // to `timeout` seconds (0: no limit). 0, -1 (stream failed) or -2 (timed out).
    int waitForSync(int offset, char state, int timeout);
    // Forgets the recorded errors and the stream's state flags.
    void clear();
    // Records an error: `message` goes first in `error_text`, earlier texts follow
    // in parentheses. Returns `code`, or throws with F_EXCEPTIONS.
    int setError(int code, std::string message);

    int ofs_input = 0;
    int sz_input = 0;
    int ofs_output = 0;
    int sz_output = 0;
    int ofs_ctrl_in = 0;
    int ofs_ctrl_out = 0;
    bool synchronous = false;
    int timeout = 5;               // seconds
    int error = 0;
    std::string error_text;
    bool use_exceptions = false;
    std::unique_ptr<std::iostream> stream;
    int sz_floppy = FLOPPY_IMAGE_SIZE;
};

}  // namespace FloppyIONS

#endif  // VELMARA_FLOPPYIO_FLOPPYIO_H_
