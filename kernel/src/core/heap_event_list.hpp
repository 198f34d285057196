// The pending events of a run under the random tie order, in one heap
// ordered by time and, among events at the same time, by a random draw from
// an engine of the list's own.
//
// A 4-ary heap of 16-byte entries: the time's bits and a tie word holding the
// upper half of the draw above the slot of the event's payload. Four entries
// fill a cache line and the heap is laid out so that the four children of a
// node share one. The whole draw, kept by the slot, decides between equal
// halves.
//
// A handle names a slot (slot + 1 in the low 32 bits, the slot's generation
// in the high 32 bits, so the all-zero handle names nothing). Cancelling
// marks the slot and leaves its entry behind as stale; the slot is reused
// only once that entry has left, so an entry always names its own event.
// Stale entries are dropped when they reach the top, and the heap is
// compacted when they outnumber the live ones. Slots and storage are reused,
// so the steady state allocates nothing.
#pragma once

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "cpchsim/host.hpp"
#include "event_payload.hpp"
#include "event_slots.hpp"
#include "random.hpp"

namespace cpchsim::detail {

class HeapEventList {
public:
    explicit HeapEventList(std::uint64_t tie_seed) : tie_engine_(tie_seed) {}

    // time: not negative, not NaN (+ 0.0 turns -0.0 into 0.0).
    std::uint64_t schedule(double time, EventPayload payload) {
        // Every heap entry names a slot of its own, so a heap with room for
        // every slot never has to grow on a push.
        const std::uint32_t slot = slots_.take([this](std::size_t slots) {
            heap_.reserve(slots);
            draws_.resize(slots);
        });
        const std::uint64_t handle = slots_.fill(slot, payload);
        push_random(slot, std::bit_cast<std::uint64_t>(time + 0.0));
        return handle;
    }

    bool pending(std::uint64_t handle) const { return slots_.pending(handle); }

    void cancel(std::uint64_t handle) {
        if (slots_.cancel(handle) == EventSlots::none) return;
        ++stale_;
        drop_stale_top();
        if (stale_ > 64 && stale_ > heap_.size() / 2) compact();
    }

    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size() - stale_; }
    // Precondition: !empty().
    double next_time() const { return std::bit_cast<double>(heap_.front().time_bits); }
    // The bits of next_time() (ordered as the times are), or all ones when
    // no event waits.
    std::uint64_t next_time_bits() const { return heap_.empty() ? UINT64_MAX : heap_.front().time_bits; }

    // Removes and returns the next event. Precondition: !empty().
    DueEvent pop() {
        const Entry next = take_top(RandomBefore{draws_.data()});
        // The next top's payload is read by the next pop: in a large heap,
        // fetch it meanwhile.
        if (heap_.size() > prefetch_from) __builtin_prefetch(&slots_[heap_.front().slot()]);
        DueEvent due{std::bit_cast<double>(next.time_bits), slots_[next.slot()].payload};
        slots_.release(next.slot(), true);
        // Stale entries may wait long before one reaches the top: the test
        // for it is made here, and only a stale top costs the call.
        if (stale_ != 0 && top_is_stale()) [[unlikely]]
            drop_stale_top();
        return due;
    }

private:
    // Little-endian halves of one 128-bit key: time above tie word.
    struct Entry {
        std::uint64_t tie;  // the draw's upper half << 32 | slot
        std::uint64_t time_bits;
        std::uint32_t slot() const { return static_cast<std::uint32_t>(tie); }
    };
    static_assert(sizeof(Entry) == 16);

    // The heap's storage: 64-byte aligned, element h at position h + 3, so
    // that the children 4h + 1 .. 4h + 4 of every node fill one cache line.
    // Just below element 0 lies an entry after every other (all bits set).
    class HeapStorage {
    public:
        HeapStorage() { grow(); }  // from the start, so that the sentinel is there
        HeapStorage(const HeapStorage&) = delete;
        HeapStorage& operator=(const HeapStorage&) = delete;
        ~HeapStorage() { release(); }

        Entry& operator[](std::size_t h) { return base_[h + pad]; }
        const Entry& operator[](std::size_t h) const { return base_[h + pad]; }
        Entry& front() { return base_[pad]; }
        const Entry& front() const { return base_[pad]; }
        Entry& back() { return base_[pad + size_ - 1]; }
        const Entry& back() const { return base_[pad + size_ - 1]; }
        Entry* begin() { return base_ + pad; }
        Entry* end() { return base_ + pad + size_; }
        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        bool full() const { return size_ == capacity_; }
        void pop_back() { --size_; }
        void shrink_to(std::size_t n) { size_ = n; }
        void push_back(const Entry& e) {
            if (size_ == capacity_) grow();
            base_[pad + size_++] = e;
        }
        // Precondition: size() < capacity().
        void push_in_room(const Entry& e) { base_[pad + size_++] = e; }
        std::size_t capacity() const { return capacity_; }
        void reserve(std::size_t n) {
            while (capacity_ < n) grow();
        }

    private:
        static constexpr std::size_t pad = 3;
        static constexpr std::align_val_t line{64};

        [[gnu::noinline]] void grow() {
            const std::size_t capacity = capacity_ == 0 ? 61 : 2 * (capacity_ + pad) - pad;
            auto* grown = static_cast<Entry*>(::operator new((capacity + pad) * sizeof(Entry), line));
            grown[pad - 1] = Entry{UINT64_MAX, UINT64_MAX};
            if (size_ != 0) std::memcpy(grown + pad, base_ + pad, size_ * sizeof(Entry));
            release();
            base_ = grown;
            capacity_ = capacity;
        }
        void release() {
            if (base_ != nullptr) ::operator delete(base_, line);
            base_ = nullptr;
        }

        Entry* base_ = nullptr;
        std::size_t size_ = 0;
        std::size_t capacity_ = 0;
    };

    // Time and tie word as one 128-bit number, which takes a compare and a
    // subtract with borrow, so that picking the least child compiles without
    // branches. Times are compared as the bits of non-negative doubles (the
    // same order).
    __extension__ using Key = unsigned __int128;
    static Key key(const Entry& e) { return (Key{e.time_bits} << 64) | e.tie; }

    // The random order: time, then the whole draw (equal draws, 2^-64 apart,
    // fall back on the heap's order).
    struct RandomBefore {
        const std::uint64_t* draws;
        bool operator()(const Entry& a, const Entry& b) const {
            const Key ka = key(a) >> 32;
            const Key kb = key(b) >> 32;
            if (ka != kb) return ka < kb;
            return draws[a.slot()] < draws[b.slot()];
        }
    };

    // The tie word is the upper half of a draw; the slot keeps the whole
    // draw.
    [[gnu::noinline]] void push_random(std::uint32_t slot, std::uint64_t time_bits) {
        const std::uint64_t draw = tie_engine_.next();
        draws_[slot] = draw;
        push(Entry{(draw >> 32) << 32 | slot, time_bits}, RandomBefore{draws_.data()});
    }

    // A 4-ary heap, half the depth of a binary one: a pop follows a chain of
    // dependent loads from the root to a leaf, and each level of it costs a
    // load latency (a cache miss once the heap outgrows the caches), while
    // the three comparisons of a level overlap. A hole moves instead of
    // entries being swapped.
    static constexpr std::size_t arity = 4;

    template <class Before>
    void push(const Entry& e, Before before) {
        heap_.push_back(e);
        rise(heap_.size() - 1, e, before);
    }
    // Takes the top: the hole it leaves goes down to a leaf (descend), and
    // the last entry rises from there: the last entry is usually large, so
    // this saves comparisons over sifting it down.
    template <class Before>
    [[gnu::always_inline]] Entry take_top(Before before) {
        const Entry top = heap_.front();
        const Entry last = heap_.back();
        heap_.pop_back();
        const std::size_t n = heap_.size();
        if (n == 0) return top;
        // Fetching ahead pays once the heap outgrows the first caches.
        const std::size_t hole = n > prefetch_from ? descend_far(n, before) : descend<false>(n, before);
        rise(hole, last, before);
        return top;
    }

    static constexpr std::size_t prefetch_from = 4096;  // entries: 64 KiB
    template <class Before>
    [[gnu::noinline]] std::size_t descend_far(std::size_t n, Before before) {
        return descend<true>(n, before);
    }

    // Moves the hole from the root down along the least children to a leaf
    // and returns where it ends.
    template <bool Prefetch, class Before>
    [[gnu::always_inline]] std::size_t descend(std::size_t n, Before before) {
        Entry* h = heap_.begin();
        char* const base = reinterpret_cast<char*>(h);
        const auto at = [base](std::size_t bytes) { return reinterpret_cast<Entry*>(base + bytes); };
        // Positions in bytes (index x 16), which saves scaling them at every
        // level: the first child of the entry at byte b is at 4b + 16.
        constexpr std::size_t size = sizeof(Entry);
        const std::size_t full_end =
            n >= arity ? (n - arity + 1) * size : 0;  // a full set of four starts below
        std::size_t hole = 0;
        std::size_t child = size;
        while (child < full_end) {
            // A full set of four as a tournament of two pairs, whose
            // comparisons can overlap.
            const Entry* c = at(child);
            if constexpr (Prefetch) {
                // The grandchildren, four lines side by side: one of them is
                // the next level's.
                const char* g = base + arity * child + size;
                __builtin_prefetch(g);
                __builtin_prefetch(g + 64);
                __builtin_prefetch(g + 128);
                __builtin_prefetch(g + 192);
            }
            // Selected by arithmetic, not branches: which child is least is
            // a coin toss a branch predictor cannot learn.
            const std::size_t a = static_cast<std::size_t>(before(c[1], c[0]));
            const std::size_t b = 2 + static_cast<std::size_t>(before(c[3], c[2]));
            const std::size_t b_wins = static_cast<std::size_t>(before(c[b], c[a]));
            child += (a + ((b - a) & (0 - b_wins))) * size;
            *at(hole) = *at(child);
            hole = child;
            child = arity * child + size;
        }
        hole /= size;
        child /= size;
        if (child < n) {
            const std::size_t least = least_among(child, n, before);
            h[hole] = h[least];
            hole = least;
        }
        return hole;
    }

    // The least of the entries first .. end - 1 (a node's children).
    template <class Before>
    std::size_t least_among(std::size_t first, std::size_t end, Before before) {
        const Entry* h = heap_.begin();
        std::size_t least = first;
        for (std::size_t c = first + 1; c < end; ++c) least = before(h[c], h[least]) ? c : least;
        return least;
    }

    // Lets e rise from the hole to its place.
    template <class Before>
    [[gnu::always_inline]] void rise(std::size_t hole, const Entry& e, Before before) {
        Entry* h = heap_.begin();
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / arity;
            if (!before(e, h[parent])) break;
            h[hole] = h[parent];
            hole = parent;
        }
        h[hole] = e;
    }

    // Places e at or below hole, moving lesser children up.
    template <class Before>
    void sift_down(std::size_t hole, Entry e, Before before) {  // by value: e may be heap_[hole]
        const std::size_t n = heap_.size();
        Entry* h = heap_.begin();
        for (std::size_t first = arity * hole + 1; first < n; first = arity * hole + 1) {
            const std::size_t least = least_among(first, std::min(first + arity, n), before);
            if (!before(h[least], e)) break;
            h[hole] = h[least];
            hole = least;
        }
        h[hole] = e;
    }

    void rebuild() {
        if (heap_.size() < 2) return;
        const RandomBefore before{draws_.data()};
        for (std::size_t i = (heap_.size() - 2) / arity + 1; i-- > 0;) sift_down(i, heap_[i], before);
    }

    bool is_stale(std::uint32_t slot) const { return slots_.cancelled(slot); }

    bool top_is_stale() const { return !heap_.empty() && is_stale(heap_.front().slot()); }

    [[gnu::noinline]] void drop_stale_top() {
        while (stale_ != 0 && top_is_stale()) {
            slots_.release(take_top(RandomBefore{draws_.data()}).slot(), false);
            --stale_;
        }
    }

    // Drops every stale entry and rebuilds the heap. Out of line: inlined, it
    // would make every cancel save registers.
    [[gnu::noinline]] void compact() {
        drop_stale_from(heap_);
        rebuild();
        stale_ = 0;
    }
    void drop_stale_from(HeapStorage& entries) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (is_stale(entries[i].slot())) {
                slots_.release(entries[i].slot(), false);
            } else {
                entries[kept++] = entries[i];
            }
        }
        entries.shrink_to(kept);
    }

    RandomEngine tie_engine_;
    HeapStorage heap_;
    EventSlots slots_;
    std::vector<std::uint64_t> draws_;  // by slot
    std::size_t stale_ = 0;
};

}  // namespace cpchsim::detail
