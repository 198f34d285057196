#include "umts_packet.hpp"

namespace cpchsim::umts {

int emission_time_compare(const void* a, const void* b) {
    // The list hands out its elements as untyped pointers; they are packets.
    const double a_time = double_field(static_cast<PrimPacket*>(const_cast<void*>(a)), field::kEmissionTime);
    const double b_time = double_field(static_cast<PrimPacket*>(const_cast<void*>(b)), field::kEmissionTime);
    if (a_time == b_time) return 0;
    return a_time > b_time ? 1 : -1;
}

}  // namespace cpchsim::umts
