// The pending events of a run, ordered by (time, scheduling sequence).
//
// A 4-ary heap of small entries; an event's payload lives in a slot that its
// handle names (slot + 1 in the low 32 bits, the slot's generation in the high
// 32 bits, so the all-zero handle names nothing). Cancelling retires the slot
// and leaves the heap entry behind as stale; stale entries are dropped when
// they reach the top, and the heap is compacted when they outnumber the live
// ones. Slots and heap storage are reused, so the steady state allocates
// nothing.
#pragma once

#include <algorithm>
#include <bit>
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
    // time: not negative, not NaN (+ 0.0 turns -0.0 into 0.0).
    std::uint64_t schedule(double time, const EventPayload& payload) {
        const std::uint32_t slot = take_slot();
        Slot& s = slots_[slot];
        s.payload = payload;
        s.live = true;
        push(Entry{std::bit_cast<std::uint64_t>(time + 0.0), next_sequence_++, slot, s.generation});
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
    double next_time() const { return std::bit_cast<double>(heap_.front().time_bits); }

    // Removes and returns the earliest event. Precondition: !empty().
    DueEvent pop() {
        const Entry top = take_top();
        DueEvent due{std::bit_cast<double>(top.time_bits), slots_[top.slot].payload};
        retire(top.slot);
        drop_stale_top();
        return due;
    }

private:
    struct Entry {
        std::uint64_t time_bits;
        std::uint64_t sequence;
        std::uint32_t slot;
        std::uint32_t generation;
    };
    struct Slot {
        EventPayload payload;
        std::uint32_t generation = 0;
        bool live = false;
    };

    // Times are compared as the bits of non-negative doubles (the same
    // order), with bitwise rather than short-circuit logic, so that picking
    // the least child compiles without branches.
    static bool before(const Entry& a, const Entry& b) {
        return (a.time_bits < b.time_bits) | ((a.time_bits == b.time_bits) & (a.sequence < b.sequence));
    }

    // A 4-ary heap (half the depth of a binary one), moving a hole instead
    // of swapping.
    static constexpr std::size_t arity = 4;

    void push(const Entry& e) {
        std::size_t hole = heap_.size();
        heap_.push_back(e);
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / arity;
            if (!before(e, heap_[parent])) break;
            heap_[hole] = heap_[parent];
            hole = parent;
        }
        heap_[hole] = e;
    }

    // Moves the hole from the root down along the least children to a leaf,
    // then lets the last entry rise from there: the last entry is usually
    // large, so this saves a comparison per level over sifting it down.
    Entry take_top() {
        const Entry top = heap_.front();
        const Entry last = heap_.back();
        heap_.pop_back();
        const std::size_t n = heap_.size();
        if (n == 0) return top;
        std::size_t hole = 0;
        for (;;) {
            const std::size_t first = hole * arity + 1;
            if (first >= n) break;
            const std::size_t end = std::min(first + arity, n);
            std::size_t least = first;
            for (std::size_t c = first + 1; c < end; ++c) least = before(heap_[c], heap_[least]) ? c : least;
            heap_[hole] = heap_[least];
            hole = least;
        }
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / arity;
            if (!before(last, heap_[parent])) break;
            heap_[hole] = heap_[parent];
            hole = parent;
        }
        heap_[hole] = last;
        return top;
    }

    // Places e at or below hole, moving smaller children up.
    void sift_down(std::size_t hole, Entry e) {  // by value: e may be heap_[hole]
        const std::size_t n = heap_.size();
        for (;;) {
            const std::size_t first = hole * arity + 1;
            if (first >= n) break;
            const std::size_t end = std::min(first + arity, n);
            std::size_t least = first;
            for (std::size_t c = first + 1; c < end; ++c) {
                if (before(heap_[c], heap_[least])) least = c;
            }
            if (!before(heap_[least], e)) break;
            heap_[hole] = heap_[least];
            hole = least;
        }
        heap_[hole] = e;
    }

    void rebuild() {
        if (heap_.size() < 2) return;
        for (std::size_t i = (heap_.size() - 2) / arity + 1; i-- > 0;) sift_down(i, heap_[i]);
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
        while (stale_ != 0 && !heap_.empty() && is_stale(heap_.front())) {
            take_top();
            --stale_;
        }
    }

    void compact() {
        std::erase_if(heap_, [this](const Entry& e) { return is_stale(e); });
        rebuild();
        stale_ = 0;
    }

    std::vector<Entry> heap_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_slots_;
    std::uint64_t next_sequence_ = 0;
    std::size_t stale_ = 0;
};

}  // namespace cpchsim::detail
