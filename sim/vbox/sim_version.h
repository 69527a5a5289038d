// SPDX-License-Identifier: Apache-2.0
// The VirtualBox version the stand-in plays (7.0.14r161095 unless the fault file
// names another) and the texts that follow from it: the product and extension pack
// names, the logo, the build stamp in VBox.log headers.
#ifndef VELMARA_SIM_VBOX_SIM_VERSION_H_
#define VELMARA_SIM_VBOX_SIM_VERSION_H_

#include <string>

namespace vboxsim {

struct VERSION {
    int major = 0, minor = 0, build = 0;
    std::string text;       // VBOX_VERSION_STRING: "7.0.14", "6.1.50_Ubuntu"
    std::string revision;   // "161095"
};

// Splits "7.0.14r161095" (or "6.1.50_Ubuntur161033") into its parts.
VERSION parse_version(const std::string& line);
// The played version (parsed once per process).
const VERSION& version();
// What --version prints: text + "r" + revision.
std::string version_text();
// Whether the played version is at least major.minor.build.
bool version_at_least(int major, int minor, int build);

// "Oracle VM VirtualBox" before 7.1, "Oracle VirtualBox" from 7.1 on.
std::string product_name();
// The Oracle extension pack's name, which follows the product's.
std::string extpack_name();
// The logo that a syntax error prints first (once per process).
std::string logo();
// The compiler's date and time of the build ("Jan 16 2024 08:12:59").
std::string build_stamp();
// The same for the guest additions of that version (their VBoxService header).
std::string additions_build_stamp();

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_VERSION_H_
