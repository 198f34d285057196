// What a failure caught as an exception says to a user: its own message,
// or, for memory that could not be had, words instead of the library's
// "std::bad_alloc".
#pragma once

#include <exception>
#include <new>
#include <string>

namespace cpchsim::run_output {

inline constexpr const char* out_of_memory_text =
    "ran out of memory (the machine, or a limit such as ulimit -v, gave no more)";

inline std::string failure_text(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return out_of_memory_text;
    return error.what();
}

}  // namespace cpchsim::run_output
