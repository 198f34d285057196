// The pending events of a run under the two sequence tie orders, kept in one
// bucket per distinct time: events often share an instant and the distinct
// pending times are few, so the times are ordered once each and each time's
// events wait in a chain in their scheduling order.
//
// A bucket is a singly linked chain of slots through their next fields,
// taken from the head. Under first in, first out an event joins at the tail,
// under last in, first out at the head: the order among events of one time
// is then the scheduling sequence or its reverse, exactly, with no rank to
// run out.
//
// The soonest buckets (up to front_most) are kept sorted by time, from the
// last down, in the front: the next event is the head of the last one, and a
// new time among them is a short insertion. Later times wait in a binary
// heap of (time, bucket), with a hash table from time to bucket beside it;
// every front time comes before every heap time. When the front overflows,
// its latest bucket goes to the heap; when it empties, the heap's soonest
// comes forward. With few distinct times pending, as with few sources, the
// heap and the table stay empty; with many, a pop touches them only when a
// time's events are all gone. A front time with one event (most, with few
// sources) names that event's slot itself and has no bucket until a second
// event comes.
//
// A handle names a slot (slot + 1 in the low 32 bits, the slot's generation
// in the high 32 bits, so the all-zero handle names nothing). Cancelling
// marks the slot and leaves it in its chain as stale; the slot is reused
// only once it has left its chain, so a chain's slot always names its own
// event. Stale slots leave when they reach the head of the soonest bucket,
// and every chain is swept when they outnumber the live ones. Slots, buckets
// and storage are reused, so the steady state allocates nothing.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "cpchsim/host.hpp"
#include "event_payload.hpp"
#include "event_slots.hpp"

namespace cpchsim::detail {

class BucketEventList {
public:
    // order: Fifo or Lifo.
    explicit BucketEventList(TieOrder order) : lifo_(order == TieOrder::Lifo) {
        table_.assign(16, empty_key);
    }

    // time: not negative, not NaN (+ 0.0 turns -0.0 into 0.0).
    std::uint64_t schedule(double time, EventPayload payload) {
        const std::uint64_t handle = try_schedule(time, payload);
        return handle != 0 ? handle : schedule_in_full(std::bit_cast<std::uint64_t>(time + 0.0), payload);
    }

    // The handle of the event scheduled, or 0 where the common case below
    // does not hold: then nothing is scheduled and schedule_in_full() does.
    // The common case calls nothing, so that it needs no registers saved: a
    // free slot, and the time either that of the bucket last joined or one
    // for the front with room there and a free bucket.
    [[gnu::always_inline]] std::uint64_t try_schedule(double time, EventPayload payload) {
        const std::uint64_t time_bits = std::bit_cast<std::uint64_t>(time + 0.0);
        if (!slots_.has_free()) [[unlikely]]
            return 0;
        const bool joins_last = buckets_[last_joined_].time_bits == time_bits;
        if (!joins_last &&
            (!before_heap(time_bits) || front_size_ == front_most || first_free_bucket_ == no_bucket))
            return 0;
        const std::uint32_t slot = slots_.take();
        const std::uint64_t handle = slots_.fill(slot, payload);
        if (joins_last) {
            join(buckets_[last_joined_], slot);
        } else {
            join_front(time_bits, slot);
        }
        return handle;
    }

    [[gnu::noinline]] std::uint64_t schedule_in_full(std::uint64_t time_bits, EventPayload payload) {
        const std::uint32_t slot = slots_.take();
        const std::uint64_t handle = slots_.fill(slot, payload);
        if (before_heap(time_bits)) {
            if (first_free_bucket_ == no_bucket) free_one_bucket();
            join_front(time_bits, slot);
            if (front_size_ > front_most) [[unlikely]]
                send_latest_back();
        } else {
            const std::uint32_t bucket = heap_bucket_for(time_bits);
            join(buckets_[bucket], slot);
            last_joined_ = bucket;
        }
        return handle;
    }

    bool pending(std::uint64_t handle) const { return slots_.pending(handle); }

    void cancel(std::uint64_t handle) {
        const std::uint32_t slot = slots_.cancel(handle);
        if (slot == no_slot) return;
        ++stale_;
        // Mostly the event cancelled is the next one: it leaves at once.
        if (top_slot() == slot) drop_stale_top();
        if (stale_ > 64 && stale_ > chained_ / 2) sweep();
    }

    bool empty() const { return chained_ == 0; }
    std::size_t size() const { return chained_ - stale_; }
    // Precondition: !empty().
    double next_time() const { return std::bit_cast<double>(front_[front_size_ - 1].time_bits); }
    // The bits of next_time() (ordered as the times are), or all ones when
    // no event waits.
    std::uint64_t next_time_bits() const {
        return front_size_ == 0 ? UINT64_MAX : front_[front_size_ - 1].time_bits;
    }

    // Removes and returns the next event. Precondition: !empty().
    [[gnu::always_inline]] DueEvent pop() {
        const TimedBucket top = front_[front_size_ - 1];
        --chained_;
        DueEvent due{std::bit_cast<double>(top.time_bits), {}};
        if (is_lone(top.bucket)) {
            const std::uint32_t slot = lone_slot(top.bucket);
            due.payload = slots_[slot].payload;
            slots_.release(slot, true);
            --front_size_;
            if (front_size_ == 0 && !heap_.empty()) [[unlikely]]
                bring_forward();
        } else {
            Bucket& b = buckets_[top.bucket];
            const std::uint32_t slot = b.head;
            Slot& s = slots_[slot];
            b.head = s.next;
            due.payload = s.payload;
            slots_.release(slot, true);
            if (b.head == no_slot) [[unlikely]]
                retire_top();
        }
        // Stale slots may wait long before one reaches the head: the test
        // for it is made here, and only a stale head costs the call.
        if (stale_ != 0 && top_is_stale()) [[unlikely]]
            drop_stale_top();
        return due;
    }

private:
    static constexpr std::uint32_t no_slot = EventSlots::none;
    static constexpr std::uint32_t no_bucket = UINT32_MAX;
    // The bits of a NaN: no scheduled time has them, so they mark a free
    // bucket and an empty place of the table.
    static constexpr std::uint64_t empty_key = UINT64_MAX;

    // A front entry for a time with one event names its slot, marked, in
    // place of a bucket: most times have one event, and so need no bucket
    // made and freed. A second event at that time gives it a bucket; the
    // heap holds buckets only.
    static constexpr std::uint32_t lone_mark = 0x80000000u;
    static bool is_lone(std::uint32_t entry) { return (entry & lone_mark) != 0; }
    static std::uint32_t lone_slot(std::uint32_t entry) { return entry & ~lone_mark; }

    // A slot's next field links it in its bucket's chain.
    using Slot = EventSlots::Slot;

    struct Bucket {
        std::uint64_t time_bits = empty_key;  // empty_key while free
        std::uint32_t head = no_slot;
        std::uint32_t tail = no_slot;  // next free bucket while free
    };

    struct TimedBucket {
        std::uint64_t time_bits;
        std::uint32_t bucket;
    };

    // ---- Chains

    void join(Bucket& b, std::uint32_t slot) {
        ++chained_;
        if (b.head == no_slot) {
            slots_[slot].next = no_slot;
            b.head = b.tail = slot;
        } else if (lifo_) {
            slots_[slot].next = b.head;
            b.head = slot;
        } else {
            slots_[slot].next = no_slot;
            slots_[b.tail].next = slot;
            b.tail = slot;
        }
    }

    // The next event's slot. Precondition: front_size_ != 0.
    std::uint32_t top_slot() const {
        const std::uint32_t entry = front_[front_size_ - 1].bucket;
        return is_lone(entry) ? lone_slot(entry) : buckets_[entry].head;
    }

    bool top_is_stale() const { return front_size_ != 0 && slots_.cancelled(top_slot()); }

    [[gnu::noinline]] void drop_stale_top() {
        while (stale_ != 0 && top_is_stale()) {
            const std::uint32_t entry = front_[front_size_ - 1].bucket;
            if (is_lone(entry)) {
                --chained_;
                --stale_;
                slots_.release(lone_slot(entry), false);
                --front_size_;
                if (front_size_ == 0 && !heap_.empty()) bring_forward();
                continue;
            }
            Bucket& b = buckets_[entry];
            const std::uint32_t slot = b.head;
            b.head = slots_[slot].next;
            --chained_;
            --stale_;
            slots_.release(slot, false);
            if (b.head == no_slot) retire_top();
        }
    }

    // Takes every stale slot out of its chain; buckets left empty go.
    [[gnu::noinline]] void sweep() {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < front_size_; ++i) {
            const TimedBucket entry = front_[i];
            if (is_lone(entry.bucket)) {
                const std::uint32_t slot = lone_slot(entry.bucket);
                if (slots_.cancelled(slot)) {
                    --chained_;
                    slots_.release(slot, false);
                } else {
                    front_[kept++] = entry;
                }
            } else if (sweep_chain(buckets_[entry.bucket])) {
                forget(entry.bucket);
            } else {
                front_[kept++] = entry;
            }
        }
        front_size_ = kept;
        kept = 0;
        for (const TimedBucket& entry : heap_) {
            if (sweep_chain(buckets_[entry.bucket])) {
                erase_from_table(entry.time_bits);
                forget(entry.bucket);
            } else {
                heap_[kept++] = entry;
            }
        }
        heap_.resize(kept);
        for (std::size_t i = heap_.size() / 2; i-- > 0;) sift_down(i, heap_[i]);
        if (front_size_ == 0 && !heap_.empty()) bring_forward();
        stale_ = 0;
    }

    // Takes the stale slots out of the chain; true if it is left empty.
    bool sweep_chain(Bucket& b) {
        std::uint32_t* link = &b.head;
        std::uint32_t last = no_slot;
        for (std::uint32_t slot = b.head; slot != no_slot;) {
            const std::uint32_t next = slots_[slot].next;
            if (slots_.cancelled(slot)) {
                --chained_;
                slots_.release(slot, false);
            } else {
                *link = slot;
                link = &slots_[slot].next;
                last = slot;
            }
            slot = next;
        }
        *link = no_slot;
        b.tail = last;
        return b.head == no_slot;
    }

    // ---- Buckets: the front, the heap and the table from time to bucket

    // The bucket of a time no earlier than the heap's soonest, made if new.
    std::uint32_t heap_bucket_for(std::uint64_t time_bits) {
        std::size_t place = table_place(time_bits);
        for (; table_[place] != empty_key; place = (place + 1) & table_mask()) {
            if (table_[place] == time_bits) return table_bucket_[place];
        }
        if (first_free_bucket_ == no_bucket) free_one_bucket();
        const std::uint32_t bucket = first_free_bucket_;
        first_free_bucket_ = buckets_[bucket].tail;
        buckets_[bucket] = Bucket{time_bits, no_slot, no_slot};
        table_[place] = time_bits;
        table_bucket_[place] = bucket;
        if (++table_count_ * 2 > table_.size()) grow_table();
        push_heap(TimedBucket{time_bits, bucket});
        return bucket;
    }

    bool before_heap(std::uint64_t time_bits) const {
        return heap_.empty() || time_bits < heap_.front().time_bits;
    }

    // The slot joins the events of a time before the heap's: in the front,
    // as a lone entry of its own, or in a bucket (made of the lone entry
    // found there). The front may then hold one more than front_most.
    // Precondition: a free bucket.
    void join_front(std::uint64_t time_bits, std::uint32_t slot) {
        std::size_t at = front_size_;
        while (at > 0 && front_[at - 1].time_bits < time_bits) --at;
        if (at > 0 && front_[at - 1].time_bits == time_bits) {
            std::uint32_t& entry = front_[at - 1].bucket;
            if (is_lone(entry)) entry = bucket_of_lone(time_bits, lone_slot(entry));
            join(buckets_[entry], slot);
            last_joined_ = entry;
            return;
        }
        ++chained_;
        slots_[slot].next = no_slot;
        for (std::size_t i = front_size_; i > at; --i) front_[i] = front_[i - 1];
        front_[at] = TimedBucket{time_bits, lone_mark | slot};
        ++front_size_;
    }

    // A free bucket holding the one slot. Precondition: a free bucket.
    std::uint32_t bucket_of_lone(std::uint64_t time_bits, std::uint32_t slot) {
        const std::uint32_t bucket = first_free_bucket_;
        first_free_bucket_ = buckets_[bucket].tail;
        buckets_[bucket] = Bucket{time_bits, slot, slot};
        return bucket;
    }

    [[gnu::noinline]] void free_one_bucket() {
        buckets_.emplace_back();
        forget(static_cast<std::uint32_t>(buckets_.size() - 1));
    }

    static constexpr std::size_t front_most = 16;

    // The front's latest bucket goes to the heap, before every bucket there.
    [[gnu::noinline]] void send_latest_back() {
        TimedBucket latest = front_[0];
        if (is_lone(latest.bucket)) {
            if (first_free_bucket_ == no_bucket) free_one_bucket();
            latest.bucket = bucket_of_lone(latest.time_bits, lone_slot(latest.bucket));
        }
        for (std::size_t i = 1; i < front_size_; ++i) front_[i - 1] = front_[i];
        --front_size_;
        std::size_t place = table_place(latest.time_bits);
        while (table_[place] != empty_key) place = (place + 1) & table_mask();
        table_[place] = latest.time_bits;
        table_bucket_[place] = latest.bucket;
        if (++table_count_ * 2 > table_.size()) grow_table();
        push_heap(latest);
    }

    // The front is empty: the heap's soonest bucket comes forward.
    [[gnu::noinline]] void bring_forward() {
        const TimedBucket soonest = heap_.front();
        const TimedBucket last = heap_.back();
        heap_.pop_back();
        if (!heap_.empty()) sift_down(0, last);
        erase_from_table(soonest.time_bits);
        front_[front_size_++] = soonest;
    }

    // The soonest bucket is empty: it leaves the front.
    void retire_top() {
        forget(front_[--front_size_].bucket);
        if (front_size_ == 0 && !heap_.empty()) bring_forward();
    }

    // Frees an empty bucket (which the front, heap and table no longer hold).
    void forget(std::uint32_t bucket) {
        Bucket& b = buckets_[bucket];
        b.time_bits = empty_key;
        b.head = no_slot;
        b.tail = first_free_bucket_;
        first_free_bucket_ = bucket;
    }

    std::size_t table_mask() const { return table_.size() - 1; }
    std::size_t table_place(std::uint64_t time_bits) const {
        return static_cast<std::size_t>((time_bits * 0x9E3779B97F4A7C15ull) >> 32) & table_mask();
    }

    // Linear probing: the entries after the erased one that it sat between
    // their home and their place move back into the gap.
    void erase_from_table(std::uint64_t time_bits) {
        std::size_t gap = table_place(time_bits);
        while (table_[gap] != time_bits) gap = (gap + 1) & table_mask();
        for (std::size_t place = (gap + 1) & table_mask(); table_[place] != empty_key;
             place = (place + 1) & table_mask()) {
            const std::size_t home = table_place(table_[place]);
            // Whether home lies cyclically in (gap, place]: then it stays.
            const bool stays = gap < place ? (gap < home && home <= place) : (gap < home || home <= place);
            if (stays) continue;
            table_[gap] = table_[place];
            table_bucket_[gap] = table_bucket_[place];
            gap = place;
        }
        table_[gap] = empty_key;
        --table_count_;
    }

    [[gnu::noinline]] void grow_table() {
        std::vector<std::uint64_t> keys(table_.size() * 2, empty_key);
        std::vector<std::uint32_t> values(keys.size());
        keys.swap(table_);
        values.swap(table_bucket_);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == empty_key) continue;
            std::size_t place = table_place(keys[i]);
            while (table_[place] != empty_key) place = (place + 1) & table_mask();
            table_[place] = keys[i];
            table_bucket_[place] = values[i];
        }
    }

    // A binary heap of distinct times: the pending times are few.
    void push_heap(const TimedBucket& e) {
        std::size_t hole = heap_.size();
        heap_.push_back(e);
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (heap_[parent].time_bits <= e.time_bits) break;
            heap_[hole] = heap_[parent];
            hole = parent;
        }
        heap_[hole] = e;
    }

    void sift_down(std::size_t hole, TimedBucket e) {  // by value: e may be heap_[hole]
        const std::size_t n = heap_.size();
        for (std::size_t child = 2 * hole + 1; child < n; child = 2 * hole + 1) {
            if (child + 1 < n && heap_[child + 1].time_bits < heap_[child].time_bits) ++child;
            if (e.time_bits <= heap_[child].time_bits) break;
            heap_[hole] = heap_[child];
            hole = child;
        }
        heap_[hole] = e;
    }

    bool lifo_;
    EventSlots slots_;
    // Bucket 0 is made at once and never given a time, so that the bucket
    // last joined always names one.
    std::vector<Bucket> buckets_{Bucket{}};
    // The soonest buckets, sorted from the last down (one more than
    // front_most during an insertion).
    std::array<TimedBucket, front_most + 1> front_{};
    std::size_t front_size_ = 0;
    std::vector<TimedBucket> heap_;
    std::vector<std::uint64_t> table_;  // time bits by place, empty_key where free
    std::vector<std::uint32_t> table_bucket_ = std::vector<std::uint32_t>(16);
    std::size_t table_count_ = 0;
    std::uint32_t first_free_bucket_ = no_bucket;
    std::uint32_t last_joined_ = 0;
    std::size_t chained_ = 0;  // slots in chains, stale ones included
    std::size_t stale_ = 0;
};

}  // namespace cpchsim::detail
