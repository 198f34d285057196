#include "umts_packet.hpp"

namespace cpchsim::umts {
namespace {

// While sort_by_emission_time() runs, the list calls nothing but the
// comparison, which only reads: no packet can change, so a packet's emission
// time read once in that sort is still its emission time. The comparison
// keeps the last time read on each side; a search that places one packet
// among the others passes that packet on the same side every time.
struct KnownTime {
    const void* packet = nullptr;
    double time = 0.0;
};
struct SortInProgress {
    bool active = false;
    KnownTime side[2];
};
SortInProgress sort_in_progress;

double emission_time_of(const void* packet, KnownTime& known) {
    if (sort_in_progress.active && packet == known.packet && packet != nullptr) return known.time;
    // The list hands out its elements as untyped pointers; they are packets.
    double time = 0.0;
    prim_pk_nfd_get(static_cast<PrimPacket*>(const_cast<void*>(packet)), field::kEmissionTime, &time);
    if (sort_in_progress.active) known = KnownTime{packet, time};
    return time;
}

// Marks one sort for its whole length, also when a report unwinds it.
class SortScope {
public:
    SortScope() { sort_in_progress = SortInProgress{true, {}}; }
    ~SortScope() { sort_in_progress = SortInProgress{}; }
    SortScope(const SortScope&) = delete;
    SortScope& operator=(const SortScope&) = delete;
};

}  // namespace

int emission_time_compare(const void* a, const void* b) {
    const double time_a = emission_time_of(a, sort_in_progress.side[0]);
    const double time_b = emission_time_of(b, sort_in_progress.side[1]);
    if (time_a == time_b) return 0;
    return time_a > time_b ? 1 : -1;
}

void sort_by_emission_time(PrgList* list) {
    const SortScope scope;
    prg_list_sort(list, emission_time_compare);
}

}  // namespace cpchsim::umts
