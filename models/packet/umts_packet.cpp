#include "umts_packet.hpp"

namespace cpchsim::umts {
namespace {

// While sort_by_emission_time() runs, the list calls nothing but the
// comparison, which only reads: no packet can change, so a packet's emission
// time read once in that sort is still its emission time. A search that
// places one packet among the others passes that packet as the second
// argument every time; the comparison keeps the time it read for the last
// such packet. Outside a sort the packet kept is null, which no packet is.
struct SortInProgress {
    bool active = false;
    const void* second = nullptr;
    double second_time = 0.0;
};
SortInProgress sort_in_progress;

double emission_time_of(const void* packet) {
    // The list hands out its elements as untyped pointers; they are packets.
    double time = 0.0;
    prim_pk_nfd_get(static_cast<PrimPacket*>(const_cast<void*>(packet)), field::kEmissionTime, &time);
    return time;
}

// Marks one sort for its whole length, also when a report unwinds it.
class SortScope {
public:
    SortScope() { sort_in_progress = SortInProgress{true, nullptr, 0.0}; }
    ~SortScope() { sort_in_progress = SortInProgress{}; }
    SortScope(const SortScope&) = delete;
    SortScope& operator=(const SortScope&) = delete;
};

}  // namespace

int emission_time_compare(const void* a, const void* b) {
    const double time_a = emission_time_of(a);
    double time_b = 0.0;
    if (b == sort_in_progress.second && b != nullptr) {
        time_b = sort_in_progress.second_time;
    } else {
        time_b = emission_time_of(b);
        if (sort_in_progress.active) {
            sort_in_progress.second = b;
            sort_in_progress.second_time = time_b;
        }
    }
    if (time_a == time_b) return 0;
    return time_a > time_b ? 1 : -1;
}

void sort_by_emission_time(PrgList* list) {
    const SortScope scope;
    // The comparison is the emission times' order, so the list may keep
    // them.
    prg_list_sort_keyed(list, emission_time_compare, emission_time_of);
}

}  // namespace cpchsim::umts
