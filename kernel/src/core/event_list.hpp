// The pending events of a run, ordered by time and, among events at the same
// time, by the tie order: the scheduling sequence (first in, first out), its
// reverse (last in, first out), or a random draw from an engine of the list's
// own. The two sequence orders keep one bucket per distinct time
// (bucket_event_list.hpp); the random order keeps one heap keyed by time and
// draw (heap_event_list.hpp).
#pragma once

#include <bit>
#include <cstdint>

#include "bucket_event_list.hpp"
#include "cpchsim/host.hpp"
#include "event_payload.hpp"
#include "heap_event_list.hpp"

namespace cpchsim::detail {

class EventList {
public:
    // tie_seed seeds the engine of TieOrder::Random (unused otherwise).
    explicit EventList(TieOrder order = TieOrder::Fifo, std::uint64_t tie_seed = 0)
        : random_(order == TieOrder::Random), buckets_(order), heap_(tie_seed) {}

    // time: not negative, not NaN.
    std::uint64_t schedule(double time, EventPayload payload) {
        if (random_) [[unlikely]]
            return heap_.schedule(time, payload);
        return buckets_.schedule(time, payload);
    }
    // schedule() where try_schedule() has just given 0.
    std::uint64_t schedule_in_full(double time, EventPayload payload) {
        if (random_) [[unlikely]]
            return heap_.schedule(time, payload);
        return buckets_.schedule_in_full(std::bit_cast<std::uint64_t>(time + 0.0), payload);
    }
    // The handle of the event scheduled, or 0: then nothing is scheduled and
    // schedule_in_full() is to be called.
    [[gnu::always_inline]] std::uint64_t try_schedule(double time, EventPayload payload) {
        if (random_) [[unlikely]]
            return 0;
        return buckets_.try_schedule(time, payload);
    }
    bool pending(std::uint64_t handle) const {
        return random_ ? heap_.pending(handle) : buckets_.pending(handle);
    }
    void cancel(std::uint64_t handle) {
        if (random_) [[unlikely]] {
            heap_.cancel(handle);
            return;
        }
        buckets_.cancel(handle);
    }
    bool empty() const { return random_ ? heap_.empty() : buckets_.empty(); }
    std::size_t size() const { return random_ ? heap_.size() : buckets_.size(); }
    // Precondition: !empty().
    double next_time() const { return random_ ? heap_.next_time() : buckets_.next_time(); }
    // The bits of next_time() (ordered as the times are), or all ones when
    // no event waits.
    std::uint64_t next_time_bits() const {
        return random_ ? heap_.next_time_bits() : buckets_.next_time_bits();
    }
    // Removes and returns the next event. Precondition: !empty().
    [[gnu::always_inline]] DueEvent pop() {
        if (random_) [[unlikely]]
            return heap_.pop();
        return buckets_.pop();
    }

private:
    bool random_;
    BucketEventList buckets_;
    HeapEventList heap_;  // unused under the sequence orders
};

}  // namespace cpchsim::detail
