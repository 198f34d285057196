// How the traffic source turns its two draws from "uniform(1,100)" into the
// size and the priority of a burst. Each draw is truncated toward zero first.
#pragma once

#include <cstdint>

namespace cpchsim::umts {

inline constexpr std::int32_t kTwoClientBound = 50;    // truncated draws from here on: 2 packets
inline constexpr std::int32_t kThreeClientBound = 80;  // from here on: 3 packets
inline constexpr std::int32_t kPriorityBound = 50;     // from here on: priority 1

constexpr std::int32_t burst_size_for_draw(double draw) {
    const auto truncated = static_cast<std::int32_t>(draw);
    if (truncated < kTwoClientBound) return 1;
    if (truncated < kThreeClientBound) return 2;
    return 3;
}

constexpr std::int32_t burst_priority_for_draw(double draw) {
    return static_cast<std::int32_t>(draw) < kPriorityBound ? 0 : 1;
}

}  // namespace cpchsim::umts
