// SPDX-License-Identifier: Apache-2.0
// The floppy channel: opening the image, sending, receiving and the error chain.
#include "floppyio/floppyio.h"

#include <time.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "floppyio/image_stream.h"
#include "lib/util.h"

namespace FloppyIONS {

namespace {

const char NOT_READY[] = "Stream is not ready!";
const double SYNC_POLL_SECONDS = 0.25;

// The cast is unchecked. It holds because the constructor fills stream with an IMAGE_STREAM; code
// that replaces this public member must keep that type and never leave it null here.
IMAGE_STREAM& image(std::unique_ptr<std::iostream>& s) { return static_cast<IMAGE_STREAM&>(*s); }

}  // namespace

// The full text is built once here, so what() only hands out a pointer, which stays valid as long
// as the exception object does.
FloppyIOException::FloppyIOException(int c, const std::string& m)
    : code(c), message(m), what_text_(m + ". Error code = " + std::to_string(c)) {}

FloppyIOException::~FloppyIOException() = default;

const char* FloppyIOException::what() const noexcept { return what_text_.c_str(); }

FloppyIO::FloppyIO(const char* filename, int flags) : stream(new IMAGE_STREAM) {
    use_exceptions = (flags & F_EXCEPTIONS) != 0;
    if (use_exceptions) stream->exceptions(std::ios::badbit | std::ios::failbit);

    const bool nocreate = (flags & F_NOCREATE) != 0;
    if (!filename || !image(stream).open(filename, !nocreate)) {
        if (!nocreate) {
            setError(-3, "Error while creating floppy I/O file!");
            return;
        }
        // The failed first attempt may leave error flags behind, and ready() would then refuse the
        // stream even after the second open succeeds.
        stream->clear();
        if (!filename || !image(stream).open(filename, true)) {
            setError(-3,
                     "Error while creating floppy I/O file, because it wasn't found even though "
                     "F_NOCREATE was specified!");
            return;
        }
        // A file created just now has no content worth keeping.
        flags &= ~F_NORESET;
    }

    sz_input = FLOPPY_AREA_SIZE;
    sz_output = FLOPPY_AREA_SIZE;
    // The two sides mirror each other: the area and control byte one side writes are those the
    // other reads. Both ends must therefore be opened with opposite F_GUEST settings.
    if (flags & F_GUEST) {
        ofs_input = FLOPPY_HOST_TO_GUEST_OFFSET;
        ofs_output = FLOPPY_GUEST_TO_HOST_OFFSET;
        ofs_ctrl_in = FLOPPY_HOST_TO_GUEST_CTRL;
        ofs_ctrl_out = FLOPPY_GUEST_TO_HOST_CTRL;
    } else {
        ofs_input = FLOPPY_GUEST_TO_HOST_OFFSET;
        ofs_output = FLOPPY_HOST_TO_GUEST_OFFSET;
        ofs_ctrl_in = FLOPPY_GUEST_TO_HOST_CTRL;
        ofs_ctrl_out = FLOPPY_HOST_TO_GUEST_CTRL;
    }
    synchronous = (flags & F_SYNCHRONOUS) != 0;

    if (!(flags & F_NORESET)) reset();
}

FloppyIO::~FloppyIO() = default;

// Errors are sticky: after a timeout, for example, send and receive return -4 until clear() is
// called, even if the stream itself is still good.
bool FloppyIO::ready() { return error == 0 && stream && stream->good(); }

// This wipes both directions, control bytes included, so a text the peer has not read yet is lost.
void FloppyIO::reset() {
    if (!ready()) {
        setError(-4, NOT_READY);
        return;
    }
    std::vector<char> zeros(static_cast<size_t>(sz_floppy), 0);
    stream->seekp(0);
    stream->write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    stream->flush();
}

int FloppyIO::send(std::string text) {
    if (!ready()) return setError(-4, NOT_READY);

    // The last byte of the area stays zero: that is how the reader finds the end.
    std::vector<char> area(static_cast<size_t>(sz_output), 0);
    // With an area of 8 bytes, a 10-byte text is cut to 7 and the caller gets 7 back.
    size_t count = std::min(text.size(), static_cast<size_t>(sz_output - 1));
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count), area.begin());

    stream->seekp(ofs_output);
    stream->write(area.data(), static_cast<std::streamsize>(area.size()));
    if (!stream->good()) return setError(-1, "I/O Stream reported no-good state while sending!");
    // The control byte goes out after the text, so a peer that polls it does not take the area for
    // ready before the text is written.
    stream->seekp(ofs_ctrl_out);
    stream->put(static_cast<char>(FLOPPY_CTRL_WAITING));
    stream->flush();

    if (synchronous) {
        // On a timeout the text stays in the image, still marked waiting, although send reports
        // -2.
        int retval = waitForSync(ofs_ctrl_out, FLOPPY_CTRL_EMPTY, timeout);
        if (retval < 0) return retval;
    }
    return static_cast<int>(count);
}

int FloppyIO::receive(std::string* text) {
    if (!ready()) return setError(-4, NOT_READY);
    // Without F_SYNCHRONOUS the control byte is not consulted: the area is read as it stands, so
    // the same text can be returned twice.
    if (synchronous) {
        int retval = waitForSync(ofs_ctrl_in, FLOPPY_CTRL_WAITING, timeout);
        if (retval < 0) return retval;
    }
    if (!stream->good()) return setError(-1, "I/O Stream reported no-good state while receiving!");

    std::vector<char> area(static_cast<size_t>(sz_input), 0);
    stream->seekg(ofs_input);
    stream->read(area.data(), static_cast<std::streamsize>(area.size()));
    // A short image yields fewer bytes; never look past what was actually read.
    size_t got = static_cast<size_t>(std::max<std::streamsize>(stream->gcount(), 0));
    // Marking the area read releases a synchronous sender, which may then overwrite it; the text
    // is already in the local buffer.
    stream->seekp(ofs_ctrl_in);
    stream->put(static_cast<char>(FLOPPY_CTRL_EMPTY));
    stream->flush();

    // A foreign writer may have filled the area without a zero byte: the area's
    // size bounds the text then.
    auto end = std::find(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(got), '\0');
    // A null pointer still consumes the message and yields its length.
    if (text) text->assign(area.begin(), end);
    return static_cast<int>(end - area.begin());
}

std::string FloppyIO::receive() {
    static std::string last_text;
    if (receive(&last_text) < 0) last_text.clear();
    return last_text;
}

int FloppyIO::waitForSync(int offset, char state, int timeout_seconds) {
    time_t start = time(nullptr);
    // The clock counts whole seconds and the bound is inclusive: started at 100 with a timeout of
    // 5, polling goes on until the clock shows 106.
    while (timeout_seconds == 0 || time(nullptr) <= start + timeout_seconds) {
        if (!stream->good()) {
            return setError(-1, "I/O Stream reported no-good state while waiting for sync!");
        }
        stream->seekg(offset);
        char c = 0;
        stream->read(&c, 1);
        if (stream->gcount() == 1 && c == state) return 0;
        gavra_sleep(SYNC_POLL_SECONDS);
    }
    return setError(-2, "Timed-out while waiting for sync!");
}

void FloppyIO::clear() {
    error = 0;
    error_text.clear();
    if (stream) stream->clear();
}

int FloppyIO::setError(int code, std::string message) {
    error = code;
    if (error_text.empty()) {
        error_text = message;
    } else {
        // Recording "A" and then "B" leaves "B (A)"; the exception below carries only "B".
        error_text = message + " (" + error_text + ")";
    }
    if (use_exceptions) throw FloppyIOException(code, message);
    return code;
}

}  // namespace FloppyIONS
