#include "umts_packet.hpp"

namespace cpchsim::umts {

int emission_time_compare(const void* a, const void* b) {
    // The list hands out its elements as untyped pointers; they are packets.
    // Both times go to one array, so no register is kept across the reads.
    double times[2] = {0.0, 0.0};
    prim_pk_nfd_get(static_cast<PrimPacket*>(const_cast<void*>(a)), field::kEmissionTime, &times[0]);
    prim_pk_nfd_get(static_cast<PrimPacket*>(const_cast<void*>(b)), field::kEmissionTime, &times[1]);
    if (times[0] == times[1]) return 0;
    return times[0] > times[1] ? 1 : -1;
}

}  // namespace cpchsim::umts
