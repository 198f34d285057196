// The slots of an event list: each holds one event's payload, and a handle
// names a slot (slot + 1 in the low 32 bits, the slot's generation in the
// high 32 bits, so the all-zero handle names nothing). A slot is pending from
// fill() until it is released or cancelled; cancel() ends its handle at once
// but leaves the slot where its list keeps it (stale) until the list
// releases it. Free slots form a chain through their next fields, the last
// one released taken first, so the steady state allocates nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "event_payload.hpp"

namespace cpchsim::detail {

class EventSlots {
public:
    static constexpr std::uint32_t none = UINT32_MAX;

    enum class State : std::uint8_t { Free, Pending, Cancelled };
    // 32 bytes, so that a slot's place is its number shifted, not a multiply.
    // (The state lies between generation and next: written together, those
    // two would be merged into one vector store, which costs more.)
    struct alignas(32) Slot {
        EventPayload payload;
        std::uint32_t generation = 0;
        State state = State::Free;
        std::uint32_t next = none;  // in the free chain while free; the list's own use else
    };

    Slot& operator[](std::uint32_t slot) { return slots_[slot]; }
    const Slot& operator[](std::uint32_t slot) const { return slots_[slot]; }
    std::size_t size() const { return slots_.size(); }
    bool has_free() const { return first_free_ != none; }

    // A free slot, or a new one, after which `grown(size)` is called (the
    // list may then make room for every slot).
    template <class Grown>
    std::uint32_t take(Grown&& grown) {
        if (first_free_ == none) [[unlikely]]
            return take_new(grown);
        const std::uint32_t slot = first_free_;
        first_free_ = slots_[slot].next;
        return slot;
    }
    std::uint32_t take() {
        return take([](std::size_t) {});
    }

    // Gives the taken slot its event and returns its handle.
    std::uint64_t fill(std::uint32_t slot, EventPayload payload) {
        Slot& s = slots_[slot];
        s.payload = payload;
        s.state = State::Pending;
        return (std::uint64_t{s.generation} << 32) | (std::uint64_t{slot} + 1);
    }

    bool pending(std::uint64_t handle) const {
        const std::uint64_t low = handle & 0xffffffffu;
        if (low == 0 || low > slots_.size()) return false;
        const Slot& s = slots_[low - 1];
        return s.state == State::Pending && s.generation == static_cast<std::uint32_t>(handle >> 32);
    }

    // Ends a pending handle's event: its slot is marked stale and returned;
    // none for a handle that is not pending.
    std::uint32_t cancel(std::uint64_t handle) {
        if (!pending(handle)) return none;
        const auto slot = static_cast<std::uint32_t>((handle & 0xffffffffu) - 1);
        Slot& s = slots_[slot];
        s.state = State::Cancelled;
        ++s.generation;
        return slot;
    }

    bool cancelled(std::uint32_t slot) const { return slots_[slot].state == State::Cancelled; }

    // The slot has left its list; a pending one (taken, not cancelled) also
    // ends its handle.
    void release(std::uint32_t slot, bool pending) {
        Slot& s = slots_[slot];
        if (pending) ++s.generation;
        s.state = State::Free;
        s.next = first_free_;
        first_free_ = slot;
    }

private:
    template <class Grown>
    [[gnu::noinline]] std::uint32_t take_new(Grown& grown) {
        slots_.emplace_back();
        grown(slots_.size());
        return static_cast<std::uint32_t>(slots_.size() - 1);
    }

    std::vector<Slot> slots_;
    std::uint32_t first_free_ = none;
};

}  // namespace cpchsim::detail
