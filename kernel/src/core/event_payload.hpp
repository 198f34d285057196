// What an event carries, and an event as the event list hands it out.
#pragma once

#include <cstdint>

namespace cpchsim::detail {

struct EventPayload {
    std::uint32_t process = 0;  // index in creation order
    std::int32_t type = 0;      // interrupt type
    std::int32_t code = 0;
    std::int32_t stream = -1;  // input stream of a stream interrupt
};

struct DueEvent {
    double time = 0.0;
    EventPayload payload;
};

}  // namespace cpchsim::detail
