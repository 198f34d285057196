// The access packet exchanged by the traffic source and the CPCH queue: its
// format and field names, the slot grid both models count in (its slot time
// is the models' vocabulary's), typed field access, and the ordering of the
// queue's waiting list.
#pragma once

#include <cmath>
#include <cstdint>

#include <cpchsim/models/vocabulary.hpp>

#include "cpchsim_kernel.h"

namespace cpchsim::umts {

inline constexpr const char* kPacketFormat = "umts_packet";

// Field names of umts_packet, in creation order.
namespace field {
inline constexpr const char* kId = "id";                         // int
inline constexpr const char* kGeneratedTime = "generated_time";  // double, s
inline constexpr const char* kEmissionTime = "emission_time";    // double, s
inline constexpr const char* kType = "type";                     // int, access phase
inline constexpr const char* kFailure = "failure";               // int
inline constexpr const char* kPower = "power";                   // int
inline constexpr const char* kPriority = "priority";             // int
inline constexpr const char* kSize = "size";                     // int
}  // namespace field

// Access phases, the values of the field "type".
inline constexpr std::int32_t kPhasePreamble = 0;
inline constexpr std::int32_t kPhaseCollisionResolution = 1;
inline constexpr std::int32_t kPhaseData = 2;

// The slot grid. Slot k (a whole count from time 0) starts at k x kSlotTime,
// one rounded multiplication, and every time the models schedule or write is
// such a start: a time reached by adding slots to an earlier time would drift
// from the grid by its rounding, and whether a packet falls on a slot's start
// would then depend on the last bit of a sum.
using SlotIndex = std::int64_t;

inline double slot_start(SlotIndex k) { return static_cast<double>(k) * kSlotTime; }

// The slot in progress at time t (t >= 0): the latest k with slot_start(k) <= t.
// The quotient is only a first guess; the comparisons with the grid decide.
inline SlotIndex slot_at(double t) {
    const double guess = t / kSlotTime;
    // Truncation is the floor for the times a run has (from 0, far below
    // 2^53 slots), without a library call; any other guess still works.
    auto k = guess >= 0.0 && guess < 0x1p53 ? static_cast<SlotIndex>(guess)
                                            : static_cast<SlotIndex>(std::floor(guess));
    while (k > 0 && slot_start(k) > t) --k;
    while (slot_start(k + 1) <= t) ++k;
    return k;
}

// The first slot that starts at or after time t.
inline SlotIndex first_slot_from(double t) {
    const SlotIndex k = slot_at(t);
    return slot_start(k) == t ? k : k + 1;
}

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
