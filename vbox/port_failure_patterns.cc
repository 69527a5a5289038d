// SPDX-License-Identifier: Apache-2.0
// The table of VirtualBox's port failure lines and its matcher; see
// port_failure_patterns.h.
#include "vbox/port_failure_patterns.h"

#include <cstdio>
#include <vector>

namespace vboxmanage {

namespace {

// A version as one number, for the table's bounds: 7.1.0 is 70100.
int ordinal(int major, int minor) { return major * 10000 + minor * 100; }

// A row: the line of `from` and later versions, up to (not including) `until`.
// In the pattern {IP} is the forward's host address as VirtualBox prints it,
// {P} the host port (or the server's ports), {G} the guest port, {*} any text
// without a blank (an address the rule leaves to VirtualBox).
struct PATTERN {
    bool remote_desktop;
    int from, until;
    const char* text;
};

const PATTERN PATTERNS[] = {
    // 5.0 binds forwards at the guest's DHCP lease.
    {false, 0, ordinal(6, 0), "NAT: failed to redirect TCP {IP}:{P} => {*}:{G}"},
    {false, ordinal(6, 0), ordinal(7, 1), "NAT: Failed to redirect TCP {IP}:{P} -> {*}:{G} ("},
    // The new NAT engine of 7.1; the VM's start fails with it.
    {false, ordinal(7, 1), 1 << 30, "configuration error: failed to set up redirection of {P} to {G}."},
    {true, 0, ordinal(6, 0), "server can't bind to the port: {P}"},
    {true, ordinal(6, 0), 1 << 30, "server can't bind to the port(s): {P}"},
};

// The longest text that {*} stands for.
const size_t WILD_MAX = 64;

// A pattern with its values put in: literal pieces, an empty one where {*} stood.
std::vector<std::string> pieces_of(const char* pattern, const PORT_FAILURE_QUERY& q) {
    std::vector<std::string> pieces(1);
    const std::string text = pattern;
    for (size_t i = 0; i < text.size();) {
        auto take = [&](const char* name, const std::string& value) {
            std::string tag = name;
            if (text.compare(i, tag.size(), tag) != 0) return false;
            if (value.empty()) {
                pieces.push_back("");   // {*}
                pieces.push_back("");
            } else {
                pieces.back() += value;
            }
            i += tag.size();
            return true;
        };
        if (take("{IP}", q.host_ip.empty() ? "0.0.0.0" : q.host_ip) || take("{P}", std::to_string(q.port)) ||
            take("{G}", std::to_string(q.guest_port)) || take("{*}", "")) {
            continue;
        }
        pieces.back() += text[i++];
    }
    return pieces;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether pieces[i...] match text from `at` on. Odd pieces are the {*} marks.
bool matches_from(const std::string& text, size_t at, const std::vector<std::string>& pieces, size_t i) {
    if (i == pieces.size()) {
        // A number at the end of the pattern is not the start of a longer one.
        const std::string& last = pieces.back();
        return last.empty() || !is_digit(last.back()) || at >= text.size() || !is_digit(text[at]);
    }
    if (i % 2 == 1) {
        for (size_t end = at; end <= text.size() && end - at <= WILD_MAX; ++end) {
            if (matches_from(text, end, pieces, i + 1)) return true;
            if (end == text.size() || text[end] == ' ' || text[end] == '\n') break;
        }
        return false;
    }
    if (text.compare(at, pieces[i].size(), pieces[i]) != 0) return false;
    return matches_from(text, at + pieces[i].size(), pieces, i + 1);
}

bool log_has(const std::string& log, const std::vector<std::string>& pieces) {
    const std::string& first = pieces.front();
    for (size_t at = log.find(first); at != std::string::npos; at = log.find(first, at + 1)) {
        if (matches_from(log, at, pieces, 0)) return true;
    }
    return false;
}

}  // namespace

VBOX_RELEASE release_of(const std::string& version_text) {
    VBOX_RELEASE r;
    const std::string marker = "(Version: ";
    size_t pos = version_text.find(marker);
    if (pos == std::string::npos) return r;
    if (sscanf(version_text.c_str() + pos + marker.size(), "%d.%d.%d", &r.major, &r.minor, &r.build) != 3 ||
        r.major <= 0) {
        return VBOX_RELEASE();
    }
    return r;
}

bool has_port_failure_line(const std::string& log, const PORT_FAILURE_QUERY& q, const VBOX_RELEASE& release) {
    const int at = ordinal(release.major, release.minor);
    for (const PATTERN& p : PATTERNS) {
        if (p.remote_desktop != q.remote_desktop) continue;
        if (release.known() && (at < p.from || at >= p.until)) continue;
        if (log_has(log, pieces_of(p.text, q))) return true;
    }
    return false;
}

bool taken_forward_fails_start(const VBOX_RELEASE& release) {
    return release.known() && ordinal(release.major, release.minor) >= ordinal(7, 1);
}

}  // namespace vboxmanage
