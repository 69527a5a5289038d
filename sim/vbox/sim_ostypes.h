// SPDX-License-Identifier: Apache-2.0
// The guest OS types the stand-in accepts for --ostype: VirtualBox's own ids
// (its Global::sOSTypes table of 7.2), looked up without regard to case.
#ifndef VELMARA_SIM_VBOX_SIM_OSTYPES_H_
#define VELMARA_SIM_VBOX_SIM_OSTYPES_H_

#include <string>

namespace vboxsim {

// The id as VirtualBox spells it ("Linux26_64" for "linux26_64"), or "" when the
// id is not one of VirtualBox's.
std::string canonical_ostype(const std::string& id);
// The type's description, which showvminfo prints as ostype ("Other Linux (64-bit)").
std::string ostype_description(const std::string& canonical_id);

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_OSTYPES_H_
