// Reading values out of TOML tables, shared by every reader of this system's
// TOML files, so that a number, a whole number, a text and an unknown key
// mean the same in all of them. Each reader words its own messages and says
// where the fault is.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace cpchsim::toml_reading {

// A number written as an integer or a floating-point value; nothing for any
// other node.
inline std::optional<double> number(const toml::node& node) {
    if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
    if (const auto* f = node.as_floating_point()) return f->get();
    return std::nullopt;
}

// A whole number (an integer value); nothing for any other node, 2.0
// included.
inline std::optional<std::int64_t> integer(const toml::node& node) {
    if (const auto* i = node.as_integer()) return i->get();
    return std::nullopt;
}

// A text; null for any other node.
inline const std::string* text(const toml::node& node) {
    if (const auto* s = node.as_string()) return &s->get();
    return nullptr;
}

// The first key of the table, in the table's order, that is not one of the
// known names; null when every key is known.
template <class Names>
const toml::key* first_unknown_key(const toml::table& table, const Names& known) {
    for (const auto& [key, node] : table) {
        const std::string_view name = key.str();
        const bool is_known = std::any_of(std::begin(known), std::end(known),
                                          [&](const auto& k) { return std::string_view(k) == name; });
        if (!is_known) return &key;
    }
    return nullptr;
}

}  // namespace cpchsim::toml_reading
