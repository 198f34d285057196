/*
 * Turns parameter values, replication numbers and study points into repeatable text, seeds and
 * keys.
 */
#include "study.hpp"

#include <nlohmann/json.hpp>

#include "report.hpp"

namespace cpchsim::study {

std::string value_text(const ParameterValue& value) {
    struct Text {
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return app::format_number(v); }
        std::string operator()(const std::string& v) const { return v; }
    };
    return std::visit(Text{}, value);
}

// No point enters the calculation, so a given replication has the same seed at each point of the
// study.
std::uint64_t replication_seed(std::uint64_t study_seed, std::int64_t replication) {
    std::uint64_t z = study_seed + (static_cast<std::uint64_t>(replication) + 1) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z = z ^ (z >> 31);
    // Dropping one bit keeps the seed below 2^63, within a signed 64-bit integer.
    return z >> 1;
}

std::string point_key(const StudyDescription& study, const Point& point) {
    nlohmann::json key = nlohmann::json::object();
    // The JSON object sorts its keys, so their order in the study does not matter.
    for (std::size_t i = 0; i < study.keys.size() && i < point.values.size(); ++i)
        key[study.keys[i].text] = std::visit([](const auto& v) { return nlohmann::json(v); }, point.values[i]);
    return key.dump();
}

}  // namespace cpchsim::study
