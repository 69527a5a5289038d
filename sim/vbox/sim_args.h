// SPDX-License-Identifier: Apache-2.0
// Option parsing for the simulator's sub-commands: "--opt value" and "--opt=value",
// options known per sub-command, everything else positional.
#ifndef VELMARA_SIM_VBOX_SIM_ARGS_H_
#define VELMARA_SIM_VBOX_SIM_ARGS_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vboxsim {

struct PARSED_ARGS {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;   // name without "--", value
    std::string error;                                          // set when parsing failed

    bool has(const std::string& name) const;
    std::string get(const std::string& name, const std::string& fallback = "") const;
};

// spec: option name (without "--") -> number of values it takes (0 or 1).
// A "--" argument not in spec is an error; so is an option missing its value.
PARSED_ARGS parse_args(const std::vector<std::string>& args, size_t start, const std::map<std::string, int>& spec);

}  // namespace vboxsim

#endif  // VELMARA_SIM_VBOX_SIM_ARGS_H_
