// SPDX-License-Identifier: Apache-2.0
// Fuzzes the floppy channel with arbitrary image files, as a guest (or a damaged
// file) leaves them: the host side reads the guest's area, both on the image the
// wrapper created and on an existing one, and the guest side reads the host's.
// Checks: a text never longer than its area nor holding a zero byte, results only
// the channel's own codes, and the image never grown past its size by a send.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "floppyio/floppyio.h"
#include "fuzz/fuzz_slot.h"

namespace {

const char IMAGE[] = "floppy.img";

void check(bool ok) {
    if (!ok) abort();
}

void check_receive(FloppyIONS::FloppyIO& channel) {
    std::string text = "unchanged";
    int n = channel.receive(&text);
    if (n >= 0) {
        check(static_cast<size_t>(n) == text.size());
        check(text.size() <= static_cast<size_t>(FLOPPY_AREA_SIZE));
        check(text.find('\0') == std::string::npos);
    } else {
        check(n == -1 || n == -4);
        check(!channel.ready());
    }
}

void check_send(FloppyIONS::FloppyIO& channel) {
    int n = channel.send("GAVRA_USERNAME=fuzz\n");
    check(n == 20 || n == -1 || n == -4);
}

off_t image_size() {
    struct stat st;
    return stat(IMAGE, &st) == 0 ? st.st_size : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_slot::SCOPE in_slot;
    {
        // As the wrapper does it: a new image, then the guest's bytes in it.
        FloppyIONS::FloppyIO host(IMAGE, 0);
        check(host.ready());
        fuzz_slot::write_file(IMAGE, data, size);
        check_receive(host);
        check_send(host);
    }
    const int sides[] = {0, FloppyIONS::F_GUEST};
    for (int side : sides) {
        fuzz_slot::write_file(IMAGE, data, size);
        FloppyIONS::FloppyIO channel(IMAGE, FloppyIONS::F_NOCREATE | FloppyIONS::F_NORESET | side);
        check(channel.ready());
        check_receive(channel);
        check_send(channel);
        off_t after = image_size();
        check(after <= std::max<off_t>(static_cast<off_t>(size), FLOPPY_IMAGE_SIZE));
    }
    return 0;
}
