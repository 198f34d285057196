// The pending events of a run, ordered by time and, among events at the same
// time, by a tie key: the scheduling sequence (first in, first out), its
// reverse (last in, first out), or a random draw from an engine of the list's
// own.
//
// Events scheduled for the current time (the time of the last event taken;
// every packet sent makes one) skip the heap under the two sequence orders:
// they wait in a plain queue, taken from the front (first in, first out) or
// the back (last in, first out). They were scheduled after every heap entry
// of the same time, so under first in, first out the heap's entries at the
// current time go first, and under last in, first out the queue's.
//
// The rest is a 4-ary heap of small entries; an event's payload lives in a
// slot that its handle names (slot + 1 in the low 32 bits, the slot's
// generation in the high 32 bits, so the all-zero handle names nothing).
// Cancelling retires the slot and leaves the entry behind as stale; stale
// entries are dropped when they reach the top (or the taking end of the
// queue), and the heap is compacted when they outnumber the live ones. Slots
// and storage are reused, so the steady state allocates nothing.
#pragma once

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include "cpchsim/host.hpp"
#include "random.hpp"

namespace cpchsim::detail {

struct EventPayload {
    std::uint32_t process = 0;  // index in creation order
    std::int32_t type = 0;      // interrupt type
    std::int32_t code = 0;
    std::int32_t stream = -1;  // input stream of a stream interrupt
};

struct DueEvent {
    double time = 0.0;
    EventPayload payload;
};

class EventList {
public:
    // tie_seed seeds the engine of TieOrder::Random (unused otherwise).
    explicit EventList(TieOrder order = TieOrder::Fifo, std::uint64_t tie_seed = 0) : order_(order) {
        if (order == TieOrder::Random) tie_engine_.emplace(tie_seed);
    }

    // time: not negative, not NaN (+ 0.0 turns -0.0 into 0.0).
    std::uint64_t schedule(double time, const EventPayload& payload) {
        const std::uint32_t slot = take_slot();
        Slot& s = slots_[slot];
        s.payload = payload;
        s.live = true;
        const std::uint64_t time_bits = std::bit_cast<std::uint64_t>(time + 0.0);
        s.queued = time_bits == now_bits_ && order_ != TieOrder::Random;
        if (s.queued) {
            now_queue_.push_back(QueuedEntry{slot, s.generation});
        } else {
            push(Entry{time_bits, tie_key(), slot, s.generation});
        }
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
        const auto slot = static_cast<std::uint32_t>((handle & 0xffffffffu) - 1);
        const bool queued = slots_[slot].queued;
        retire(slot);
        if (queued) {
            ++queue_stale_;
            drop_stale_queued();
            return;
        }
        ++stale_;
        drop_stale_top();
        if (stale_ > 64 && stale_ > heap_.size() / 2) compact();
    }

    bool empty() const { return heap_.empty() && queue_empty(); }
    std::size_t size() const {
        return heap_.size() - stale_ + (now_queue_.size() - queue_head_) - queue_stale_;
    }
    // Precondition: !empty().
    double next_time() const {
        return std::bit_cast<double>(queue_empty() ? heap_.front().time_bits : now_bits_);
    }

    // Removes and returns the next event. Precondition: !empty().
    DueEvent pop() {
        if (!queue_empty() &&
            (order_ == TieOrder::Lifo || heap_.empty() || heap_.front().time_bits != now_bits_)) {
            const QueuedEntry taken = take_queued();
            DueEvent due{std::bit_cast<double>(now_bits_), slots_[taken.slot].payload};
            retire(taken.slot);
            drop_stale_queued();
            return due;
        }
        const Entry top = take_top();
        now_bits_ = top.time_bits;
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
    struct QueuedEntry {
        std::uint32_t slot;
        std::uint32_t generation;
    };
    static constexpr std::uint32_t no_slot = UINT32_MAX;

    struct Slot {
        EventPayload payload;
        std::uint32_t generation = 0;
        std::uint32_t next_free = no_slot;  // while retired
        bool live = false;
        bool queued = false;  // in the queue of the current time, not the heap
    };

    // Among events at one time: the scheduling sequence, its reverse, or a
    // random draw (equal draws, 2^-64 apart, fall back on the heap's order).
    std::uint64_t tie_key() {
        const std::uint64_t sequence = next_sequence_++;
        switch (order_) {
        case TieOrder::Fifo: return sequence;
        case TieOrder::Lifo: return ~sequence;
        case TieOrder::Random: return tie_engine_->next();
        }
        return sequence;
    }

    bool queue_empty() const { return queue_head_ == now_queue_.size(); }

    // From the front under first in, first out, from the back under last in,
    // first out. Precondition: !queue_empty().
    QueuedEntry take_queued() {
        QueuedEntry taken{};
        if (order_ == TieOrder::Lifo) {
            taken = now_queue_.back();
            now_queue_.pop_back();
        } else {
            taken = now_queue_[queue_head_++];
        }
        if (queue_empty()) {
            now_queue_.clear();
            queue_head_ = 0;
        }
        return taken;
    }

    const QueuedEntry& queue_next() const {
        return order_ == TieOrder::Lifo ? now_queue_.back() : now_queue_[queue_head_];
    }

    void drop_stale_queued() {
        while (queue_stale_ != 0 && !queue_empty() && is_stale(queue_next())) {
            take_queued();
            --queue_stale_;
        }
        if (queue_empty()) queue_stale_ = 0;
    }

    // Times are compared as the bits of non-negative doubles (the same
    // order); time and tie key together as one 128-bit number, which takes a
    // compare and a subtract with borrow, so that picking the least child
    // compiles without branches.
    __extension__ using Key = unsigned __int128;
    static Key key(const Entry& e) { return (Key{e.time_bits} << 64) | e.sequence; }
    static bool before(const Entry& a, const Entry& b) { return key(a) < key(b); }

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
            const std::size_t least = least_child(first, n);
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

    // The least of the children from first on (first < n): a full set of
    // four as a tournament of two pairs, whose comparisons can overlap.
    std::size_t least_child(std::size_t first, std::size_t n) const {
        if (first + arity <= n) {
            const Entry* c = &heap_[first];
            const std::size_t a = before(c[1], c[0]) ? 1 : 0;
            const std::size_t b = before(c[3], c[2]) ? 3 : 2;
            return first + (before(c[b], c[a]) ? b : a);
        }
        std::size_t least = first;
        for (std::size_t c = first + 1; c < n; ++c) least = before(heap_[c], heap_[least]) ? c : least;
        return least;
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

    template <class E>
    bool is_stale(const E& e) const {
        const Slot& s = slots_[e.slot];
        return !s.live || s.generation != e.generation;
    }

    // Free slots form a chain through their next_free fields, the last one
    // retired first.
    std::uint32_t take_slot() {
        if (first_free_ == no_slot) {
            slots_.emplace_back();
            return static_cast<std::uint32_t>(slots_.size() - 1);
        }
        const std::uint32_t slot = first_free_;
        first_free_ = slots_[slot].next_free;
        return slot;
    }

    void retire(std::uint32_t slot) {
        Slot& s = slots_[slot];
        s.live = false;
        ++s.generation;
        s.next_free = first_free_;
        first_free_ = slot;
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

    TieOrder order_;
    std::optional<RandomEngine> tie_engine_;
    std::vector<Entry> heap_;
    std::vector<QueuedEntry> now_queue_;
    std::size_t queue_head_ = 0;
    std::size_t queue_stale_ = 0;
    std::uint64_t now_bits_ = 0;  // the time of the last event taken (0.0 at first)
    std::vector<Slot> slots_;
    std::uint32_t first_free_ = no_slot;
    std::uint64_t next_sequence_ = 0;
    std::size_t stale_ = 0;
};

}  // namespace cpchsim::detail
