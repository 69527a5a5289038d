// SPDX-License-Identifier: Apache-2.0
// Option parsing for the simulator's sub-commands.
#include "sim/vbox/sim_args.h"

#include "sim/vbox/sim_text.h"

namespace vboxsim {

// Splits a command's arguments in one pass from left to right into positionals and name/value
// pairs, and answers lookups by scanning those pairs. Parsing stops at the first bad option, so
// callers test error before they use the rest.
bool PARSED_ARGS::has(const std::string& name) const {
    for (const auto& o : options)
        if (o.first == name) return true;
    return false;
}

std::string PARSED_ARGS::get(const std::string& name, const std::string& fallback) const {
    std::string v = fallback;
    for (const auto& o : options)
        if (o.first == name) v = o.second;   // the last one wins, as in VBoxManage
    return v;
}

PARSED_ARGS parse_args(const std::vector<std::string>& args, size_t start, const std::map<std::string, int>& spec) {
    PARSED_ARGS out;
    for (size_t i = start; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A bare "--" is an ordinary positional and does not end the options.
        if (!starts_with(a, "--") || a.size() == 2) {
            out.positional.push_back(a);
            continue;
        }
        std::string name = a.substr(2);
        std::string value;
        bool inline_value = false;
        size_t eq = name.find('=');
        // The first = splits: "--name=a=b" gives name and "a=b".
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inline_value = true;
        }
        auto it = spec.find(name);
        if (it == spec.end()) {
            out.error = "Unknown option: --" + name;
            return out;
        }
        // The next argument is taken whatever it looks like, even one that begins with "--".
        if (it->second > 0 && !inline_value) {
            if (i + 1 >= args.size()) {
                out.error = "Missing value for option --" + name;
                return out;
            }
            value = args[++i];
        }
        out.options.emplace_back(name, value);
    }
    return out;
}

}  // namespace vboxsim
