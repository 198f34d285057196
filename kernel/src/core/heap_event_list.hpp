// The pending events of a run in one heap, ordered by time and, among events at the same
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
// The rest is a 4-ary heap of 16-byte entries: the time's bits and a tie word
// holding a 32-bit rank above the slot of the event's payload. Four entries
// fill a cache line and the heap is laid out so that the four children of a
// node share one. The rank is the scheduling sequence (or its reverse) in 32
// bits; when the sequence runs out, the pending entries are renumbered in
// their order, which keeps every order as it was. Under the random order the
// rank is the draw's upper half and the whole draw, kept by the slot, decides
// between equal halves.
//
// In front of the heap, the soonest entries (up to front_most) are kept
// sorted from the last down, the next at the back, each before every heap
// entry: a pop from there is a load, and a push a short insertion. An entry
// goes to the front when it comes before the heap's top, so with many events
// pending, those due soon (the next slot's, a packet's) stay in the front
// while those far ahead wait in the heap. Keys are unique under the sequence
// orders, so the order taken is the heap's alone; the random order keeps
// everything in the heap.
//
// A handle names a slot (slot + 1 in the low 32 bits, the slot's generation
// in the high 32 bits, so the all-zero handle names nothing). Cancelling
// marks the slot and leaves its entry behind as stale; the slot is reused
// only once that entry has left, so an entry always names its own event.
// Stale entries are dropped when they reach the top (or the taking end of the
// queue), and the heap is compacted when they outnumber the live ones. Slots
// and storage are reused, so the steady state allocates nothing.
#pragma once

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "cpchsim/host.hpp"
#include "event_payload.hpp"
#include "random.hpp"

namespace cpchsim::detail {

class HeapEventList {
public:
    // tie_seed seeds the engine of TieOrder::Random (unused otherwise).
    // rank_count: how many ranks the sequence orders use before renumbering
    // (2^32; smaller only to exercise the renumbering; a power of two). More
    // events than that never wait at once. first_sequence: where the
    // scheduling sequence starts (0; near rank_count only to reach the
    // renumbering of the full range in a test).
    explicit HeapEventList(TieOrder order = TieOrder::Fifo, std::uint64_t tie_seed = 0,
                           std::uint64_t rank_count = std::uint64_t{1} << 32,
                           std::uint64_t first_sequence = 0)
        : order_(order),
          rank_count_(rank_count),
          rank_flip_(order == TieOrder::Lifo ? rank_count - 1 : 0),
          next_sequence_(first_sequence),
          fast_sequence_end_(order == TieOrder::Random ? first_sequence : rank_count),
          front_most_(order == TieOrder::Random ? 0 : front_most) {
        if (order == TieOrder::Random) tie_engine_.emplace(tie_seed);
    }

    // time: not negative, not NaN (+ 0.0 turns -0.0 into 0.0).
    std::uint64_t schedule(double time, EventPayload payload) {
        const std::uint64_t handle = try_schedule(time, payload);
        return handle != 0 ? handle : schedule_in_full(std::bit_cast<std::uint64_t>(time + 0.0), payload);
    }

    // The handle of the event scheduled, or 0 where the common case below
    // does not hold: then nothing is scheduled and schedule_in_full() does.
    [[gnu::always_inline]] std::uint64_t try_schedule(double time, EventPayload payload) {
        const std::uint64_t time_bits = std::bit_cast<std::uint64_t>(time + 0.0);
        // The common case calls nothing, so that it needs no registers saved:
        // a sequence order with no renumbering due (one test: under the
        // random order the sequence never moves from fast_sequence_end_), a
        // free slot (then the heap has room: see new_slot()), and under the
        // current time room in the queue.
        if (next_sequence_ != fast_sequence_end_ && first_free_ != no_slot) [[likely]] {
            if (time_bits == now_bits_) {
                if (queue_end_ != now_queue_.size()) [[likely]] {
                    const std::uint32_t slot = take_slot();
                    now_queue_[queue_end_++] = slot;
                    return fill_slot(slot, payload, SlotState::Queued);
                }
            } else {
                // The slot first: its payload's values are then no longer
                // live during the insertion, which leaves registers enough.
                const std::uint32_t slot = take_slot();
                const std::uint64_t handle = fill_slot(slot, payload, SlotState::InHeap);
                const std::uint64_t rank = next_sequence_++ ^ rank_flip_;
                const Entry e{rank << 32 | slot, time_bits};
                push_in_room(e);
                return handle;
            }
        }
        return 0;
    }

    [[gnu::noinline]] std::uint64_t schedule_in_full(std::uint64_t time_bits, EventPayload payload) {
        const std::uint32_t slot = take_slot();
        Slot& s = slots_[slot];
        s.payload = payload;
        const std::uint64_t handle = (std::uint64_t{s.generation} << 32) | (std::uint64_t{slot} + 1);
        if (order_ == TieOrder::Random) [[unlikely]] {
            s.state = SlotState::InHeap;
            push_random(slot, time_bits);
        } else if (time_bits == now_bits_) {
            s.state = SlotState::Queued;
            if (queue_end_ == now_queue_.size())
                now_queue_.resize(std::max<std::size_t>(16, 2 * now_queue_.size()));
            now_queue_[queue_end_++] = slot;
        } else {
            s.state = SlotState::InHeap;
            if (next_sequence_ == rank_count_) [[unlikely]]
                renumber();
            const std::uint64_t rank = next_sequence_++ ^ rank_flip_;
            push_in_room(Entry{rank << 32 | slot, time_bits});
        }
        return handle;
    }

    bool pending(std::uint64_t handle) const {
        const std::uint64_t low = handle & 0xffffffffu;
        if (low == 0 || low > slots_.size()) return false;
        const Slot& s = slots_[low - 1];
        return (s.state == SlotState::InHeap || s.state == SlotState::Queued) &&
               s.generation == static_cast<std::uint32_t>(handle >> 32);
    }

    void cancel(std::uint64_t handle) {
        if (!pending(handle)) return;
        const auto slot = static_cast<std::uint32_t>((handle & 0xffffffffu) - 1);
        Slot& s = slots_[slot];
        const bool queued = s.state == SlotState::Queued;
        s.state = SlotState::Cancelled;
        ++s.generation;
        if (queued) {
            ++queue_stale_;
            drop_stale_queued();
            return;
        }
        // Mostly the event cancelled is the next one, at the front's taking
        // end: it leaves at once, as the first step of drop_stale_top() would
        // take it, and only older stale entries call for the rest.
        if (!front_.empty() && front_.back().slot() == slot) [[likely]] {
            front_.pop_back();
            free_slot(slot, false);
            if (stale_ == 0) [[likely]]
                return;
        } else {
            ++stale_;
        }
        drop_stale_top();
        if (stale_ > 64 && stale_ > entry_count() / 2) compact();
    }

    bool empty() const { return entry_count() == 0 && queue_empty(); }
    std::size_t size() const { return entry_count() - stale_ + (queue_end_ - queue_head_) - queue_stale_; }
    // Precondition: !empty().
    double next_time() const { return std::bit_cast<double>(queue_empty() ? top().time_bits : now_bits_); }
    // The bits of next_time() (ordered as the times are), or all ones when
    // no event waits.
    std::uint64_t next_time_bits() const {
        if (!queue_empty()) return now_bits_;
        if (!front_.empty()) return front_.back().time_bits;
        return heap_.empty() ? UINT64_MAX : heap_.front().time_bits;
    }

    // Removes and returns the next event. Precondition: !empty().
    [[gnu::always_inline]] DueEvent pop() {
        if (!queue_empty() &&
            (order_ == TieOrder::Lifo || entry_count() == 0 || top().time_bits != now_bits_)) {
            const std::uint32_t slot = take_queued();
            DueEvent due{std::bit_cast<double>(now_bits_), slots_[slot].payload};
            free_slot(slot, true);
            drop_stale_queued();
            return due;
        }
        const Entry next = take_next();
        now_bits_ = next.time_bits;
        DueEvent due{std::bit_cast<double>(next.time_bits), slots_[next.slot()].payload};
        free_slot(next.slot(), true);
        // Stale entries may wait long before one reaches the top: the test
        // for it is made here, and only a stale top costs the call.
        if (stale_ != 0 && top_is_stale()) [[unlikely]]
            drop_stale_top();

        return due;
    }

private:
    // Little-endian halves of one 128-bit key: time above tie word.
    struct Entry {
        std::uint64_t tie;  // rank << 32 | slot
        std::uint64_t time_bits;
        std::uint32_t slot() const { return static_cast<std::uint32_t>(tie); }
    };
    static_assert(sizeof(Entry) == 16);
    static constexpr std::uint32_t no_slot = UINT32_MAX;

    enum class SlotState : std::uint8_t { Free, InHeap, Queued, Cancelled };
    // (The state lies between generation and next_free: written together,
    // those two would be merged into one vector store, which costs more.)
    // 32 bytes, so that a slot's place is its number shifted, not a multiply.
    struct alignas(32) Slot {
        EventPayload payload;
        std::uint32_t generation = 0;
        SlotState state = SlotState::Free;
        std::uint32_t next_free = no_slot;  // while free
    };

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

    // The order of the sequence orders: ranks are unique among pending
    // entries, so the slot below them never decides.
    struct SequenceBefore {
        bool operator()(const Entry& a, const Entry& b) const { return key(a) < key(b); }
    };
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

    // Runs f with the order's comparison.
    template <class F>
    decltype(auto) with_order(F&& f) {
        if (order_ == TieOrder::Random) [[unlikely]]
            return f(RandomBefore{draws_.data()});
        return f(SequenceBefore{});
    }

    // Under the random order the rank is the upper half of a draw and the
    // slot keeps the whole draw.
    [[gnu::noinline]] void push_random(std::uint32_t slot, std::uint64_t time_bits) {
        const std::uint64_t draw = tie_engine_->next();
        draws_[slot] = draw;
        push(Entry{(draw >> 32) << 32 | slot, time_bits}, RandomBefore{draws_.data()});
    }

    // Gives the pending entries the sequences 0 .. n-1 in their present
    // order and goes on from n: the same order among them, and every later
    // entry after (first in, first out) or before (last in, first out) them.
    [[gnu::noinline, gnu::cold]] void renumber() {
        compact();
        // All in the heap, sorted: a heap, and an empty front before it.
        for (std::size_t i = front_.size(); i-- > 0;) heap_.push_in_room(front_[i]);
        front_.shrink_to(0);
        std::sort(heap_.begin(), heap_.end(), SequenceBefore{});  // sorted: still a heap
        const std::size_t n = heap_.size();
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t sequence = order_ == TieOrder::Lifo ? n - 1 - i : i;
            heap_[i].tie = (sequence ^ rank_flip_) << 32 | heap_[i].slot();
        }
        next_sequence_ = n;
    }

    bool queue_empty() const { return queue_head_ == queue_end_; }

    // From the front under first in, first out, from the back under last in,
    // first out. Precondition: !queue_empty().
    std::uint32_t take_queued() {
        std::uint32_t taken = 0;
        if (order_ == TieOrder::Lifo) {
            taken = now_queue_[--queue_end_];
        } else {
            taken = now_queue_[queue_head_++];
        }
        if (queue_empty()) queue_head_ = queue_end_ = 0;
        return taken;
    }

    std::uint32_t queue_next() const {
        return order_ == TieOrder::Lifo ? now_queue_[queue_end_ - 1] : now_queue_[queue_head_];
    }

    void drop_stale_queued() {
        while (queue_stale_ != 0 && !queue_empty() && is_stale(queue_next())) {
            free_slot(take_queued(), false);
            --queue_stale_;
        }
        if (queue_empty()) queue_stale_ = 0;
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
    // The sequence orders' comparison, the time by itself first: times
    // mostly differ, and where a branch follows anyway a 64-bit test is
    // cheaper than the whole key's.
    static bool earlier(const Entry& a, const Entry& b) {
        return a.time_bits < b.time_bits || (a.time_bits == b.time_bits && a.tie < b.tie);
    }

    // A push under a sequence order. Precondition: the heap has room.
    [[gnu::always_inline]] void push_in_room(const Entry& e) {
        if (front_goes_first(e)) [[likely]] {
            if (front_.size() < front_most_) [[likely]] {
                insert_sorted(e);
                return;
            }
            push_to_full_front(e);
            return;
        }
        heap_.push_in_room(e);
        rise(heap_.size() - 1, e, SequenceBefore{});
    }

    // Whether e belongs in the front: before the heap's top (or no heap).
    bool front_goes_first(const Entry& e) const { return heap_.empty() || earlier(e, heap_.front()); }

    // The front is full: its last entry, or e where e comes after it, goes
    // to the heap (before every heap entry, it becomes the top).
    [[gnu::noinline]] void push_to_full_front(const Entry& e) {
        const Entry last = front_[0];
        if (earlier(last, e)) {
            heap_.push_in_room(e);
            rise(heap_.size() - 1, e, SequenceBefore{});
            return;
        }
        std::memmove(front_.begin(), front_.begin() + 1, (front_.size() - 1) * sizeof(Entry));
        front_.shrink_to(front_.size() - 1);
        heap_.push_in_room(last);
        rise(heap_.size() - 1, last, SequenceBefore{});
        insert_sorted(e);
    }

    std::size_t entry_count() const { return front_.size() + heap_.size(); }

    // The next entry, wherever it is kept. Precondition: entry_count() != 0.
    const Entry& top() const { return front_.empty() ? heap_.front() : front_.back(); }

    // Takes the next entry out. Precondition: entry_count() != 0.
    [[gnu::always_inline]] Entry take_next() {
        if (!front_.empty()) [[likely]] {
            const Entry top = front_.back();
            front_.pop_back();
            return top;
        }
        const Entry top =
            order_ == TieOrder::Random ? take_top(RandomBefore{draws_.data()}) : take_top(SequenceBefore{});
        // The next top's payload is read by the next pop: in a large heap,
        // fetch it meanwhile.
        if (heap_.size() > prefetch_from) __builtin_prefetch(&slots_[heap_.front().slot()]);
        return top;
    }

    // How many entries the front holds at most (none under the random
    // order).
    static constexpr std::size_t front_most = 16;

    // Entries after e move one up; e goes below them (the storage's
    // sentinel below the first entry stops the search).
    void insert_sorted(const Entry& e) {
        Entry* hole = front_.end();
        front_.push_in_room(e);
        while (earlier(hole[-1], e)) {
            *hole = hole[-1];
            --hole;
        }
        *hole = e;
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
        with_order([&](auto before) {
            for (std::size_t i = (heap_.size() - 2) / arity + 1; i-- > 0;) sift_down(i, heap_[i], before);
        });
    }

    // Gives the taken slot its event and returns its handle.
    std::uint64_t fill_slot(std::uint32_t slot, EventPayload payload, SlotState state) {
        Slot& s = slots_[slot];
        s.payload = payload;
        s.state = state;
        return (std::uint64_t{s.generation} << 32) | (std::uint64_t{slot} + 1);
    }

    bool is_stale(std::uint32_t slot) const { return slots_[slot].state == SlotState::Cancelled; }

    // Free slots form a chain through their next_free fields, the last one
    // freed first.
    std::uint32_t take_slot() {
        if (first_free_ == no_slot) [[unlikely]]
            return new_slot();
        const std::uint32_t slot = first_free_;
        first_free_ = slots_[slot].next_free;
        return slot;
    }
    // Every heap entry names a slot of its own, so a heap with room for
    // every slot never has to grow on a push.
    [[gnu::noinline]] std::uint32_t new_slot() {
        slots_.emplace_back();
        heap_.reserve(slots_.size());
        if (order_ == TieOrder::Random) draws_.resize(slots_.size());
        return static_cast<std::uint32_t>(slots_.size() - 1);
    }

    // The slot's event has left the heap or queue; a pending one (taken, not
    // cancelled) also ends its handle.
    void free_slot(std::uint32_t slot, bool pending) {
        Slot& s = slots_[slot];
        if (pending) ++s.generation;
        s.state = SlotState::Free;
        s.next_free = first_free_;
        first_free_ = slot;
    }

    bool top_is_stale() const { return entry_count() != 0 && is_stale(top().slot()); }

    [[gnu::noinline]] void drop_stale_top() {
        while (stale_ != 0 && top_is_stale()) {
            free_slot(take_next().slot(), false);
            --stale_;
        }
    }

    // Drops every stale entry (the front stays sorted, the heap is rebuilt).
    // Out of line: inlined, it would make every cancel save registers.
    [[gnu::noinline]] void compact() {
        drop_stale_from(front_);
        drop_stale_from(heap_);
        rebuild();
        stale_ = 0;
    }
    void drop_stale_from(HeapStorage& entries) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (is_stale(entries[i].slot())) {
                free_slot(entries[i].slot(), false);
            } else {
                entries[kept++] = entries[i];
            }
        }
        entries.shrink_to(kept);
    }

    TieOrder order_;
    std::uint64_t rank_count_;
    std::uint64_t rank_flip_;  // the rank is the sequence xor this: all ones under last in, first out
    std::optional<RandomEngine> tie_engine_;
    HeapStorage front_;  // the soonest entries, sorted from the last down (see front_most)
    HeapStorage heap_;
    std::vector<std::uint32_t> now_queue_;  // slots: the queue is queue_head_ .. queue_end_ - 1
    std::size_t queue_head_ = 0;
    std::size_t queue_end_ = 0;
    std::size_t queue_stale_ = 0;
    std::uint64_t now_bits_ = 0;  // the time of the last event taken (0.0 at first)
    std::vector<Slot> slots_;
    std::vector<std::uint64_t> draws_;  // by slot, under the random order
    std::uint32_t first_free_ = no_slot;
    std::uint64_t next_sequence_ = 0;
    std::uint64_t fast_sequence_end_;  // rank_count_, or under the random order the unmoving sequence
    std::size_t front_most_;           // front_most, or 0 under the random order
    std::size_t stale_ = 0;
};

}  // namespace cpchsim::detail
