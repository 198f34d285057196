/*
 * Turns an unknown name into a suggestion. did_you_mean asks nearest_names, which scores each
 * candidate with edit_distance, drops the distant ones and sorts the rest; quoted_list is a
 * separate helper for listing names. Nothing is kept between calls.
 */
#include <cpchsim/conventions/text_match.hpp>

#include <algorithm>
#include <cctype>
#include <numeric>

#include <fmt/format.h>

namespace cpchsim::conventions {

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a plain char may hold.
char fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // One row replaces the full matrix: after step i, row[j] is the distance from the first i
    // letters of a to the first j of b. It starts at 0, 1, 2 and so on, the insertions needed from
    // an empty text.
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Keeps the previous row's value at j - 1, which the inner loop has already overwritten
        // when substitution needs it.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const std::size_t substitution = diagonal + (fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::vector<std::string> nearest_names(std::string_view wanted, const std::vector<std::string>& candidates,
                                       std::size_t limit) {
    // Up to a third of the longer name may differ, and at least two letters,
    // so that short names still get a suggestion for a slip of the finger.
    struct Scored {
        std::size_t distance;
        std::size_t order;
        const std::string* name;
    };
    std::vector<Scored> close;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& candidate = candidates[i];
        // For "jbos" and "jobs" a third is 1, so the floor of 2 applies; swapped letters cost two
        // substitutions, and the name is still suggested.
        const std::size_t allowed = std::max<std::size_t>(2, std::max(wanted.size(), candidate.size()) / 3);
        const std::size_t distance = edit_distance(wanted, candidate);
        if (distance <= allowed) close.push_back({distance, i, &candidate});
    }
    // A stable sort leaves equally distant names in the order of candidates.
    std::stable_sort(close.begin(), close.end(),
                     [](const Scored& x, const Scored& y) { return x.distance < y.distance; });
    std::vector<std::string> names;
    for (const auto& scored : close) {
        if (names.size() == limit) break;
        // Repeated candidates are named once and do not use up the limit; the comparison is exact,
        // so names differing in case both stay.
        if (std::find(names.begin(), names.end(), *scored.name) == names.end()) names.push_back(*scored.name);
    }
    return names;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("\"{}\"", names[i]);
    }
    return text;
}

std::string did_you_mean(std::string_view wanted, const std::vector<std::string>& candidates) {
    const auto names = nearest_names(wanted, candidates);
    if (names.empty()) return ".";
    std::string text = "; did you mean ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += fmt::format("\"{}\"", names[i]);
    }
    return text + "?";
}

}  // namespace cpchsim::conventions
