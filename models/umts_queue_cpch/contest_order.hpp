// The order in which the packets heard in one slot are judged. The contest
// is sequential (the first packet heard is dominant), so this order is a rule
// of the channel: the queue decides it itself, from the packets' own fields
// and a random stream of its own, never from the order in which the kernel
// delivered simultaneous events.
#pragma once

#include <cstdint>
#include <span>

#include "cpchsim_kernel.h"

namespace cpchsim::umts {

// Values of the attribute "contest_order", in the order its description file
// lists their names.
enum class ContestOrder : std::int32_t {
    Random = 0,       // a uniformly random order, from the queue's own stream
    OldestFirst = 1,  // earliest generated_time first
    NewestFirst = 2,  // latest generated_time first
    Arrival = 3,      // as heard: each packet judged at once, in the kernel's order
};

// Puts the packets of one slot in the order of `order` (any but Arrival).
// They are first put in one canonical order by their fields (generated_time,
// then id, type, power, failure, priority, emission_time and size, smallest
// first), so the result does not depend on the order they came in; packets
// equal in all of these fields are interchangeable for the contest. Random
// then shuffles that order with prim_dist_uniform (one draw per packet past
// the first); NewestFirst takes the latest generated_time first, ties in the
// same canonical order.
void order_contest(std::span<PrimPacket*> packets, ContestOrder order);

}  // namespace cpchsim::umts
