#include "umts_packet.hpp"

namespace cpchsim::umts {

std::int32_t int_field(PrimPacket* packet, const char* name) {
    std::int32_t value = 0;
    prim_pk_nfd_get(packet, name, &value);
    return value;
}

double double_field(PrimPacket* packet, const char* name) {
    double value = 0.0;
    prim_pk_nfd_get(packet, name, &value);
    return value;
}

void set_int_field(PrimPacket* packet, const char* name, std::int32_t value) {
    prim_pk_nfd_set(packet, name, value);
}

void set_double_field(PrimPacket* packet, const char* name, double value) {
    prim_pk_nfd_set(packet, name, value);
}

int emission_time_compare(const void* a, const void* b) {
    // The list hands out its elements as untyped pointers; they are packets.
    const double a_time = double_field(static_cast<PrimPacket*>(const_cast<void*>(a)), field::kEmissionTime);
    const double b_time = double_field(static_cast<PrimPacket*>(const_cast<void*>(b)), field::kEmissionTime);
    if (a_time == b_time) return 0;
    return a_time > b_time ? 1 : -1;
}

}  // namespace cpchsim::umts
