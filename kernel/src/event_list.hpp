// The pending events of a run, ordered by (time, scheduling sequence).
//
// A binary heap of small entries; an event's payload lives in a slot that its
// handle names (slot + 1 in the low 32 bits, the slot's generation in the high
// 32 bits, so the all-zero handle names nothing). Cancelling retires the slot
// and leaves the heap entry behind as stale; stale entries are dropped when
// they reach the top, and the heap is compacted when they outnumber the live
// ones. Slots and heap storage are reused, so the steady state allocates
// nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace cpchsim::detail {

struct EventPayload {
    std::uint32_t process = 0;  // index in creation order
    std::int32_t type = 0;      // interrupt type
    std::int32_t code = 0;
    std::int32_t stream = -1;   // input stream of a stream interrupt
};

struct DueEvent {
    double time = 0.0;
    EventPayload payload;
};

class EventList {
public:
    std::uint64_t schedule(double time, const EventPayload& payload) {
        const std::uint32_t slot = take_slot();
        Slot& s = slots_[slot];
        s.payload = payload;
        s.live = true;
        heap_.push_back(Entry{time, next_sequence_++, slot, s.generation});
        std::push_heap(heap_.begin(), heap_.end(), later);
        return (std::uint64_t{s.generation} << 32) | (std::uint64_t{slot} + 1);
    }

    bool pending(std::uint64_t handle) const {
        const std::uint64_t low = handle & 0xffffffffu;
        if (low == 0 || low > slots_.size()) return false;
        const Slot& s = slots_[low - 1];
        return s.live && s.generation == static_cast<std::uint32_t>(handle >> 32);
    }

    void cancel(std::uint64_t handle) {
        if (!pending(handle)) return;
        retire(static_cast<std::uint32_t>((handle & 0xffffffffu) - 1));
        ++stale_;
        drop_stale_top();
        if (stale_ > 64 && stale_ > heap_.size() / 2) compact();
    }

    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size() - stale_; }
    // Precondition: !empty().
    double next_time() const { return heap_.front().time; }

    // Removes and returns the earliest event. Precondition: !empty().
    DueEvent pop() {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        const Entry top = heap_.back();
        heap_.pop_back();
        DueEvent due{top.time, slots_[top.slot].payload};
        retire(top.slot);
        drop_stale_top();
        return due;
    }

private:
    struct Entry {
        double time;
        std::uint64_t sequence;
        std::uint32_t slot;
        std::uint32_t generation;
    };
    struct Slot {
        EventPayload payload;
        std::uint32_t generation = 0;
        bool live = false;
    };

    // Heap order: the root is the entry that no other entry precedes.
    static bool later(const Entry& a, const Entry& b) {
        return a.time > b.time || (a.time == b.time && a.sequence > b.sequence);
    }

    bool is_stale(const Entry& e) const {
        const Slot& s = slots_[e.slot];
        return !s.live || s.generation != e.generation;
    }

    std::uint32_t take_slot() {
        if (free_slots_.empty()) {
            slots_.emplace_back();
            return static_cast<std::uint32_t>(slots_.size() - 1);
        }
        const std::uint32_t slot = free_slots_.back();
        free_slots_.pop_back();
        return slot;
    }

    void retire(std::uint32_t slot) {
        Slot& s = slots_[slot];
        s.live = false;
        ++s.generation;
        free_slots_.push_back(slot);
    }

    void drop_stale_top() {
        while (!heap_.empty() && is_stale(heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), later);
            heap_.pop_back();
            --stale_;
        }
    }

    void compact() {
        std::erase_if(heap_, [this](const Entry& e) { return is_stale(e); });
        std::make_heap(heap_.begin(), heap_.end(), later);
        stale_ = 0;
    }

    std::vector<Entry> heap_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_slots_;
    std::uint64_t next_sequence_ = 0;
    std::size_t stale_ = 0;
};

}  // namespace cpchsim::detail
