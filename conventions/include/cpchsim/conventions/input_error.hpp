// Input a user gave that cannot be used: a scenario or study file, a store,
// a command-line option. Each ends its command with exit status 1 (refused)
// and its message; what() is the whole message, its place first.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace cpchsim::conventions {

class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command-line option whose value, or whose company, cannot be used:
// "--jobs: must be 1 or more".
class OptionError : public InputError {
public:
    OptionError(std::string_view option, const std::string& message)
        : InputError(std::string(option) + ": " + message) {}
};

}  // namespace cpchsim::conventions
