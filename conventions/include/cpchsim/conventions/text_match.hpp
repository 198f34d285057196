// Suggestions for misspelt names: "did you mean ...?".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cpchsim::conventions {

// Levenshtein distance, comparing letters without regard to case.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidates close enough to `wanted` to be a likely misspelling, nearest
// first (at most `limit`).
std::vector<std::string> nearest_names(std::string_view wanted, const std::vector<std::string>& candidates,
                                       std::size_t limit = 3);

// Ends a sentence about an unknown name: "; did you mean "a" or "b"?", or
// "." when nothing is close.
std::string did_you_mean(std::string_view wanted, const std::vector<std::string>& candidates);

// "a", "b", "c" for messages.
std::string quoted_list(const std::vector<std::string>& names);

}  // namespace cpchsim::conventions
