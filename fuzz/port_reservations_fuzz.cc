// SPDX-License-Identifier: Apache-2.0
// Fuzzes the host port reservations with arbitrary velmara-ports.txt files, as
// another task (or a damaged disk) may leave them: listing them, reserving a port
// and releasing it again. Checks that only live owners' entries count, that a
// port is either this process's now or another live owner's, and that the file
// written back holds only whole entries, every other live owner's among them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_slot.h"
#include "lib/port_reservation.h"
#include "lib/util.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void check_live(const std::vector<PORT_RESERVATION>& live) {
    for (const PORT_RESERVATION& r : live) {
        check(r.port >= 1 && r.port <= 65535);
        check(r.pid > 0 && process_exists(r.pid));
        check(!r.slot.empty() && !r.kind.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_slot::SCOPE in_slot;
    fuzz_slot::write_file(PORT_RESERVATION_FILENAME, data, size);
    const std::string slot = fuzz_slot::state().dir;
    PORT_RESERVATIONS book(".", slot);
    std::vector<PORT_RESERVATION> live;
    check(book.list(live));
    check_live(live);

    // Another live owner's entries, as read: each must come back whole after every
    // change this process makes (none cut, none dropped).
    std::vector<PORT_RESERVATION> others;
    for (const PORT_RESERVATION& r : live) {
        if (r.pid != static_cast<int>(getpid())) others.push_back(r);
    }
    const int port = 40999;
    PORT_RESERVATION holder;
    PORT_OUTCOME outcome = book.reserve(port, "webapp", &holder);
    check(outcome == PORT_OUTCOME::RESERVED || outcome == PORT_OUTCOME::TAKEN);
    if (outcome == PORT_OUTCOME::TAKEN) check(holder.port == port && holder.pid != static_cast<int>(getpid()));
    check(book.list(live));
    check_live(live);
    bool mine = false;
    for (const PORT_RESERVATION& r : live) mine = mine || (r.port == port && r.pid == static_cast<int>(getpid()));
    check(mine == (outcome == PORT_OUTCOME::RESERVED));

    // Releasing writes the file back: it holds only whole entries, the live ones.
    check(book.release(port));
    check(book.list(live));
    check_live(live);
    std::ifstream f(PORT_RESERVATION_FILENAME);
    std::string line;
    size_t lines = 0;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        ++lines;
    }
    check(lines == live.size());
    for (const PORT_RESERVATION& r : live) check(r.pid != static_cast<int>(getpid()));
    for (const PORT_RESERVATION& o : others) {
        bool kept = false;
        for (const PORT_RESERVATION& r : live) {
            kept = kept || (r.port == o.port && r.pid == o.pid && r.pid_start == o.pid_start &&
                            r.time == o.time && r.kind == o.kind && r.slot == o.slot);
        }
        // An owner may have ended meanwhile; a live one keeps its entry.
        check(kept || !process_exists(o.pid));
    }
    return 0;
}
