// SPDX-License-Identifier: Apache-2.0
// The played VirtualBox version and the texts that depend on it.
#include "sim/vbox/sim_version.h"

#include <stdio.h>
#include <stdlib.h>

#include "sim/vbox/sim_faults.h"

namespace vboxsim {

namespace {

const char* const DEFAULT_VERSION = "7.0.14r161095";

// Build stamps of the versions whose VBox.log headers are on record; other
// versions get a stamp of the same shape for the year they came out in.
struct STAMP {
    int major, minor, build;
    const char* vm;
    const char* additions;
};

const STAMP STAMPS[] = {
    {7, 0, 14, "Jan 16 2024 08:12:59", "Jan 16 2024 08:24:02"},
    {7, 2, 18, "Jun 24 2025 09:41:07", "Jun 24 2025 09:52:38"},
};

int release_year(const VERSION& v) {
    // Gives 2022 for 7.0, 2024 for 7.1 and 2025 for 7.2; the extra year applies from 7.1 on.
    if (v.major >= 7) return 2022 + v.minor + (v.minor >= 1 ? 1 : 0);
    if (v.major == 6) return 2019 + v.minor * 4;
    return 2015;
}

}  // namespace

VERSION parse_version(const std::string& line) {
    VERSION v;
    v.text = line;
    size_t r = line.rfind('r');
    // Only an r followed by nothing but digits to the end starts a revision; otherwise the whole
    // line stays the text and the revision is empty.
    if (r != std::string::npos && r + 1 < line.size() &&
        line.find_first_not_of("0123456789", r + 1) == std::string::npos) {
        v.text = line.substr(0, r);
        v.revision = line.substr(r + 1);
    }
    // Reading stops at the first mismatch, so "6.1.50_Ubuntu" gives 6, 1 and 50, and numbers not
    // reached stay 0.
    sscanf(v.text.c_str(), "%d.%d.%d", &v.major, &v.minor, &v.build);
    return v;
}

const VERSION& version() {
    static const VERSION played = parse_version(faults().version.empty() ? DEFAULT_VERSION : faults().version);
    return played;
}

std::string version_text() {
    const VERSION& v = version();
    return v.revision.empty() ? v.text : v.text + "r" + v.revision;
}

bool version_at_least(int major, int minor, int build) {
    const VERSION& v = version();
    // The first number that differs decides: 7.0.14 is below 7.1.0 although its build is higher.
    if (v.major != major) return v.major > major;
    if (v.minor != minor) return v.minor > minor;
    return v.build >= build;
}

std::string product_name() { return version_at_least(7, 1, 0) ? "Oracle VirtualBox" : "Oracle VM VirtualBox"; }

std::string extpack_name() { return product_name() + " Extension Pack"; }

std::string logo() {
    const VERSION& v = version();
    // The copyright runs to the year of the build.
    std::string stamp = build_stamp();
    // In "Jan 16 2024 08:12:59" the year fills columns 7 to 10, which needs a three-letter month
    // and a two-character day.
    std::string year = stamp.substr(7, 4);
    std::string out = product_name() + " Command Line Management Interface Version " + v.text + "\n";
    if (v.major >= 7) return out + "Copyright (C) 2005-" + year + " Oracle and/or its affiliates\n\n";
    return out + "(C) 2005-" + year + " Oracle Corporation\nAll rights reserved.\n\n";
}

std::string build_stamp() {
    const VERSION& v = version();
    for (const auto& s : STAMPS)
        if (s.major == v.major && s.minor == v.minor && s.build == v.build) return s.vm;
    return "Jan 10 " + std::to_string(release_year(v)) + " 10:00:00";
}

std::string additions_build_stamp() {
    const VERSION& v = version();
    for (const auto& s : STAMPS)
        if (s.major == v.major && s.minor == v.minor && s.build == v.build) return s.additions;
    return "Jan 10 " + std::to_string(release_year(v)) + " 10:11:00";
}

}  // namespace vboxsim
