// The access packet exchanged by the traffic source and the CPCH queue: its
// format, typed field access, and the ordering of the queue's waiting list.
// Its field names, its phases and the slot grid both models count in are
// the models' vocabulary's.
#pragma once

#include <cstdint>

#include <cpchsim/models/vocabulary.hpp>

#include "cpchsim_kernel.h"

namespace cpchsim::umts {

inline constexpr const char* kPacketFormat = "umts_packet";

// Highest value the counters "power" and "failure" may hold.
inline constexpr std::int32_t kCounterLimit = 8;

// Typed access to named fields: the kernel's variadic set takes the value in
// the field's own type, so int and double fields go through separate calls.
// Inline: each is one kernel call, made straight from the model's code.
inline std::int32_t int_field(PrimPacket* packet, const char* name) {
    std::int32_t value = 0;
    prim_pk_nfd_get(packet, name, &value);
    return value;
}
inline double double_field(PrimPacket* packet, const char* name) {
    double value = 0.0;
    prim_pk_nfd_get(packet, name, &value);
    return value;
}
inline void set_int_field(PrimPacket* packet, const char* name, std::int32_t value) {
    prim_pk_nfd_set(packet, name, value);
}
inline void set_double_field(PrimPacket* packet, const char* name, double value) {
    prim_pk_nfd_set(packet, name, value);
}

// Orders two packets by "emission_time": -1 when a's is earlier, 0 when the
// two are equal, 1 when a's is later. Used to sort the queue's waiting list.
int emission_time_compare(const void* a, const void* b);

// prg_list_sort(list, emission_time_compare), as a keyed sort whose keys are
// the emission times (the list keeps those of its runs), during which the
// comparison reads each packet's emission time from the kernel once per run
// of comparisons with that packet on the same side, not at every comparison.
void sort_by_emission_time(PrgList* list);

}  // namespace cpchsim::umts
