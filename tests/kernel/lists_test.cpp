// Kernel lists: positions, sorting, sorted insertion, search and release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cpchsim/host.hpp"
#include "cpchsim/host_testing.hpp"
#include "cpchsim_kernel.h"
#include "probe_fixture.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// An element with a sort key and the place it was created at, so that the
// order among equal keys shows.
struct Item {
    int key;
    int serial;
};

// Shared by both comparators, compare_keys and compare_times, so a test that measures cost sets it
// to zero just before the sort in question and reads it right after.
int compare_calls = 0;

// Built from two comparisons rather than x - y, which could overflow for ints far apart; the
// result is -1, 0 or 1.
int compare_keys(const void* a, const void* b) {
    ++compare_calls;
    const int x = static_cast<const Item*>(a)->key;
    const int y = static_cast<const Item*>(b)->key;
    return (x > y) - (x < y);
}

// A list of pointers into items (which outlive it); released at the end.
struct ItemList {
    PrgList* list = prg_list_create();
    // The elements point into a vector and are not blocks of their own, so they are taken out
    // without being released. prg_list_free() would try to release them as well. Once the list is
    // empty, its own memory can go back.
    ~ItemList() {
        while (prg_list_size(list) > 0) prg_list_remove(list, -1);
        prg_mem_free(list);
    }
    // Stores the address of each element, hence the non-const reference: the vector must not grow
    // or move its storage while the list is in use.
    void append(std::vector<Item>& items) {
        for (Item& item : items) prg_list_insert(list, &item, -1);
    }
    std::vector<int> keys() const {
        std::vector<int> out;
        for (int i = 0; i < prg_list_size(list); ++i)
            out.push_back(static_cast<Item*>(prg_list_access(list, i))->key);
        return out;
    }
    // Since a serial is unique within its vector, this sequence tells equal keys apart, which
    // keys() cannot.
    std::vector<int> serials() const {
        std::vector<int> out;
        for (int i = 0; i < prg_list_size(list); ++i)
            out.push_back(static_cast<Item*>(prg_list_access(list, i))->serial);
        return out;
    }
};

// The serial is the index in the input, so {5, 1, 5} becomes (5,0), (1,1), (5,2).
std::vector<Item> items_with_keys(const std::vector<int>& keys) {
    std::vector<Item> items;
    for (std::size_t i = 0; i < keys.size(); ++i) items.push_back({keys[i], static_cast<int>(i)});
    return items;
}

TEST(ListPositions, HeadTailIndicesAndOutOfRange) {
    std::vector<Item> items = items_with_keys({0, 1, 2, 3, 4, 5});
    ItemList l;
    for (int i = 0; i < 3; ++i) prg_list_insert(l.list, &items[i], -2);  // 2 1 0
    prg_list_insert(l.list, &items[3], -1);                              // 2 1 0 3
    // Insertion at index 1 puts the new element at that index and moves the former occupant and
    // those behind it back by one.
    prg_list_insert(l.list, &items[4], 1);                               // 2 4 1 0 3
    prg_list_insert(l.list, &items[5], 99);                              // past the end: tail
    EXPECT_THAT(l.keys(), ElementsAre(2, 4, 1, 0, 3, 5));
    // The prim_ forms are mixed in with the plain ones through this test; both must see the same
    // list and use the same positions.
    EXPECT_EQ(prim_prg_list_size(l.list), 6);

    EXPECT_EQ(prg_list_access(l.list, -2), &items[2]);
    EXPECT_EQ(prim_prg_list_access(l.list, -1), &items[5]);
    EXPECT_EQ(prg_list_access(l.list, 3), &items[0]);
    // With six elements the valid indices are 0 to 5, so 6 is the first one past the end. -1 and
    // -2 name the tail and the head, which makes -3 the first negative position without a meaning.
    // Access and removal give null here, whereas the insertion at 99 above went to the tail.
    for (int outside : {6, 7, -3, -100}) {
        EXPECT_EQ(prg_list_access(l.list, outside), nullptr) << outside;
        EXPECT_EQ(prg_list_remove(l.list, outside), nullptr) << outside;
    }
    // The refused removals must have taken nothing out.
    EXPECT_EQ(prg_list_size(l.list), 6);

    // Step by step: without the head 2 the list is 4 1 0 3 5, without the tail 5 it is 4 1 0 3,
    // and index 1 then holds key 1, leaving 4 0 3.
    EXPECT_EQ(prg_list_remove(l.list, -2), &items[2]);
    EXPECT_EQ(prim_prg_list_remove(l.list, -1), &items[5]);
    EXPECT_EQ(prg_list_remove(l.list, 1), &items[1]);
    EXPECT_THAT(l.keys(), ElementsAre(4, 0, 3));
}

TEST(ListPositions, EmptyAndNullListsGiveNothing) {
    ItemList l;
    EXPECT_EQ(prg_list_size(l.list), 0);
    // Head and tail do not exist in an empty list, so the two special positions must give null
    // just like index 0.
    for (int position : {-2, -1, 0}) {
        EXPECT_EQ(prg_list_access(l.list, position), nullptr);
        EXPECT_EQ(prg_list_remove(l.list, position), nullptr);
    }
    EXPECT_EQ(prg_list_size(nullptr), 0);
    EXPECT_EQ(prg_list_access(nullptr, -2), nullptr);
    EXPECT_EQ(prg_list_remove(nullptr, -2), nullptr);
    Item item{1, 0};
    // These calls return nothing to check; the test passes if they come back from a null list
    // without crashing.
    prg_list_insert(nullptr, &item, -2);
    prg_list_sort(nullptr, compare_keys);
    prg_list_free(nullptr);
    prg_mem_free(nullptr);
}

TEST(ListPositions, HeadInsertionSortAndHeadRemovalGiveTheSmallestFirst) {
    // How the queue keeps its waiting packets: insert at -2, sort, take at -2.
    std::vector<Item> items = items_with_keys({7, 3, 9, 3, 1, 8});
    ItemList l;
    std::vector<int> taken;
    for (std::size_t i = 0; i < items.size(); ++i) {
        prg_list_insert(l.list, &items[i], -2);
        prg_list_sort(l.list, compare_keys);
        // A removal follows each second insertion: 3 leaves from 3 7, the other 3 from 3 7 9, and
        // 1 from 1 7 8 9. The loop below then drains 7 8 9. The 1 comes third because it was not
        // yet in the list when the two 3s were taken.
        if (i % 2 == 1) taken.push_back(static_cast<Item*>(prg_list_remove(l.list, -2))->key);
    }
    while (prg_list_size(l.list) > 0) taken.push_back(static_cast<Item*>(prg_list_remove(l.list, -2))->key);
    EXPECT_THAT(taken, ElementsAre(3, 3, 1, 7, 8, 9));
}

// A deterministic shuffle for building inputs (no library distribution).
std::vector<int> scrambled_keys(std::size_t n, int distinct) {
    std::vector<int> keys;
    // The fixed start value gives the same keys in each run. It must not be zero, because shifts
    // and exclusive-ors would keep a zero state at zero.
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Keys fall in 0 to distinct - 1, so distinct must be positive. 1000 keys drawn from 20
        // values are bound to repeat, which exercises stability.
        keys.push_back(static_cast<int>(x % static_cast<std::uint64_t>(distinct)));
    }
    return keys;
}

std::vector<int> ascending(int n) {
    std::vector<int> keys;
    // For n = 7 this gives 0 0 0 1 1 1 2.
    for (int i = 0; i < n; ++i) keys.push_back(i / 3);  // runs of equal keys
    return keys;
}

// The name becomes part of the test's name in googletest, so it has to be unique within the suite
// and free of spaces.
struct SortCase {
    const char* name;
    std::vector<int> keys;
};

class ListSort : public ::testing::TestWithParam<SortCase> {};

// The expected order comes from std::stable_sort on a copy, while the list sorts pointers and
// leaves the items where they are. Comparing serials checks both things at once: a wrong key order
// and a swap among equal keys each change the sequence.
TEST_P(ListSort, OrdersStablyLikeAStableSort) {
    std::vector<Item> items = items_with_keys(GetParam().keys);
    std::vector<Item> expected = items;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Item& a, const Item& b) { return a.key < b.key; });
    ItemList l;
    l.append(items);
    prg_list_sort(l.list, compare_keys);
    std::vector<int> expected_serials;
    for (const Item& item : expected) expected_serials.push_back(item.serial);
    EXPECT_THAT(l.serials(), ElementsAreArray(expected_serials));
}

// The target index counts after the removal. Moving index 3 to 0 turns 0 0 0 1 into 1 0 0 0. The
// largest valid target is size - 1, which is the end of the shortened vector and so appends.
std::vector<int> with_moved(std::vector<int> keys, std::size_t from, std::size_t to) {
    // Read before the erase, which shifts the later keys down over this place.
    const int key = keys[from];
    keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(from));
    keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(to), key);
    return keys;
}

std::vector<int> reversed(std::vector<int> keys) {
    std::reverse(keys.begin(), keys.end());
    return keys;
}

std::vector<int> two_swapped_halves(int n) {
    std::vector<int> keys = ascending(n);
    // Leaves two ascending runs in the wrong order: for n = 6, 0 0 0 1 1 1 becomes 1 1 1 0 0 0.
    std::rotate(keys.begin(), keys.begin() + n / 2, keys.end());
    return keys;
}

INSTANTIATE_TEST_SUITE_P(Inputs, ListSort,
                         ::testing::Values(SortCase{"Empty", {}}, SortCase{"One", {5}},
                                           SortCase{"Sorted", ascending(300)},
                                           SortCase{"SmallAtTheEnd", with_moved(ascending(300), 299, 0)},
                                           SortCase{"BigAtTheStart", with_moved(ascending(300), 0, 299)},
                                           SortCase{"Reversed", reversed(ascending(300))},
                                           SortCase{"SwappedHalves", two_swapped_halves(300)},
                                           SortCase{"ScrambledWithDuplicates", scrambled_keys(1000, 20)},
                                           SortCase{"ScrambledOdd", scrambled_keys(777, 100000)},
                                           SortCase{"AllEqual", std::vector<int>(50, 4)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ListSortCost, LinearOnSortedInputAndOneElementOutOfPlace) {
    const int n = 20000;
    for (const std::vector<int>& keys :
         {ascending(n), with_moved(ascending(n), n - 1, 0), with_moved(ascending(n), 0, n - 1)}) {
        std::vector<Item> items = items_with_keys(keys);
        ItemList l;
        l.append(items);
        // Set back for each input, so that the count covers this one sort.
        compare_calls = 0;
        prg_list_sort(l.list, compare_keys);
        // The limit is 60,000 comparisons for 20,000 elements. A sort that spent about n log2 n on
        // these inputs would need some 286,000, so it could not pass by luck.
        EXPECT_LE(compare_calls, 3 * n);
        const std::vector<int> result = l.keys();
        EXPECT_TRUE(std::is_sorted(result.begin(), result.end()));
    }
}

// Elements go in one at a time, each behind those with the same key. The three 5s have serials 0,
// 2 and 6 and must come out in that order; likewise the 1s with serials 1 and 4.
TEST(ListInsertSorted, GoesAfterEqualElements) {
    std::vector<Item> items = items_with_keys({5, 1, 5, 3, 1, 9, 5});
    ItemList l;
    for (Item& item : items) prim_prg_list_insert_sorted(l.list, &item, compare_keys);
    EXPECT_THAT(l.keys(), ElementsAre(1, 1, 3, 5, 5, 5, 9));
    EXPECT_THAT(l.serials(), ElementsAre(1, 4, 3, 0, 2, 6, 5));
}

TEST(ListElemFind, FindsTheEqualElementAndItsIndex) {
    std::vector<Item> items = items_with_keys({40, 10, 30, 20, 30});
    // Ends up as 10 20 30 30 40, which are the items 1, 3, 2, 4 and 0.
    ItemList sorted;
    for (Item& item : items) prim_prg_list_insert_sorted(sorted.list, &item, compare_keys);
    ItemList unsorted;  // never sorted: the search cannot halve
    unsorted.append(items);

    // A null element together with index -1 stands for a key that is not in the list.
    struct Expect {
        PrgList* list;
        int key;
        Item* element;
        int index;
    };
    // Key 30 occurs twice in both lists, and the first of the two, item 2 at index 2, is expected
    // each time. In the sorted list 25 falls between two elements and 99 lies past the last, so a
    // miss is tried inside and beyond the range.
    const Expect cases[] = {
        {sorted.list, 10, &items[1], 0},   {sorted.list, 30, &items[2], 2},
        {sorted.list, 40, &items[0], 4},   {sorted.list, 25, nullptr, -1},
        {sorted.list, 99, nullptr, -1},    {unsorted.list, 20, &items[3], 3},
        {unsorted.list, 30, &items[2], 2}, {unsorted.list, 10, &items[1], 1},
        {unsorted.list, 5, nullptr, -1},
    };
    for (const Expect& c : cases) {
        // A separate object with a serial no element has: the match must come from the comparator,
        // not from the address.
        const Item key{c.key, -1};
        // 7 is neither a valid index here nor the -1 of a miss, so the checks below fail if the
        // search leaves either output unwritten.
        int low = 7;
        int high = 7;
        EXPECT_EQ(prim_prg_list_elem_find(c.list, compare_keys, &key, &low, &high), c.element) << c.key;
        EXPECT_EQ(low, c.index) << c.key;
        EXPECT_EQ(high, c.index) << c.key;
        // Both index outputs are optional, and leaving them out must not change the element found.
        EXPECT_EQ(prim_prg_list_elem_find(c.list, compare_keys, &key, nullptr, nullptr), c.element);
    }
}

TEST(ListElemFind, HeadInsertionAfterSortingFallsBackToAFullSearch) {
    std::vector<Item> items = items_with_keys({1, 2, 3, 0});
    ItemList l;
    for (int i = 0; i < 3; ++i) prg_list_insert(l.list, &items[i], -1);
    prg_list_sort(l.list, compare_keys);
    // Added at the tail after the sort. A binary search for 0 in 1 2 3 0 would turn towards the
    // front and miss it, so the list must no longer count as sorted.
    prg_list_insert(l.list, &items[3], -1);  // out of order now: 1 2 3 0
    const Item key{0, -1};
    EXPECT_EQ(prim_prg_list_elem_find(l.list, compare_keys, &key, nullptr, nullptr), &items[3]);
}

TEST(ListFree, ReleasesEveryKindOfElement) {
    // Other tests in the process may have memory of their own, so the later checks compare with
    // this starting point instead of with zero.
    const cpchsim::MemoryReport before = cpchsim::testing::memory_report();
    VosCatmemHandle category = nullptr;
    ASSERT_EQ(Vos_Catmem_Register("list free test blocks", 40, Vos_Vnop, &category), 0);

    PrgList* list = prg_list_create();
    prg_list_insert(list, prim_prg_mem_alloc(24), -1);
    prg_list_insert(list, prg_str_decomp("a b", " "), -1);  // a nested list of texts
    PrgList* deeper = prg_list_create();
    prg_list_insert(deeper, prg_str_decomp("c", " "), -1);
    prg_list_insert(deeper, prim_prg_mem_alloc(8), -1);
    prg_list_insert(list, deeper, -1);
    prg_list_insert(list, Vos_Catmem_Alloc(category, 2), -1);
    // A null element is legal in a list, and the release has to get past it.
    prg_list_insert(list, nullptr, -1);
    const cpchsim::MemoryReport during = cpchsim::testing::memory_report();
    // The five are the 24-byte block, the texts "a", "b" and "c", and the 8-byte block. The lists
    // themselves and the categorised block do not count as plain.
    EXPECT_EQ(during.plain_blocks, before.plain_blocks + 5);

    // Empties the list, going down into nested ones, but keeps the list itself: its size can still
    // be read, and it needs a release of its own afterwards.
    prg_list_free(list);
    EXPECT_EQ(prg_list_size(list), 0);
    prg_mem_free(list);

    const cpchsim::MemoryReport after = cpchsim::testing::memory_report();
    EXPECT_EQ(after.plain_blocks, before.plain_blocks);
    EXPECT_EQ(after.plain_bytes, before.plain_bytes);
    // A category without live blocks drops out of the report, so finding the name here would mean
    // that its block was left behind.
    for (const auto& c : after.categories) EXPECT_NE(c.name, "list free test blocks");
}

using ListFreeInARun = ProbeRun;

TEST_F(ListFreeInARun, DestroysPacketsHeldInTheList) {
    // Packets are created inside a simulation run, so the list is built and freed in a process's
    // begin step, and the counts are read from the results afterwards. The nested text list sits
    // among the packets to show that mixed elements are each released in their own way.
    add("holder", at_begin([](probe::Block&) {
            PrgList* list = prg_list_create();
            prg_list_insert(list, prim_pk_create_fmt("probe_packet"), -2);
            prg_list_insert(list, prim_pk_create_fmt("probe_packet"), -2);
            prg_list_insert(list, prg_str_decomp("x", " "), -2);
            prg_list_free(list);
            prg_mem_free(list);
        }));
    const cpchsim::RunResults& results = run();
    EXPECT_EQ(results.packets.created, 2u);
    EXPECT_EQ(results.packets.destroyed, 2u);
    EXPECT_EQ(results.packets.never_destroyed, 0u);
}

// The queue's way with its waiting packets, checked step by step against a
// stable sort of its own: insertions at the head (one or two before a sort),
// sorts, removals at either end, and fields of listed packets rewritten, over
// enough steps that the elements drift to either end of their store.
double packet_time(const void* pk) {
    double time = 0.0;
    prim_pk_nfd_get(static_cast<PrimPacket*>(const_cast<void*>(pk)), "time", &time);
    return time;
}

int compare_times(const void* a, const void* b) {
    ++compare_calls;
    const double x = packet_time(a);
    const double y = packet_time(b);
    return (x > y) - (x < y);
}

// Under prg_list_sort() and under prg_list_sort_keyed() with the times as
// keys, which keeps the runs' keys instead of reading them again.
class ListOfPackets : public ProbeRun, public ::testing::WithParamInterface<bool> {};
// Set from the test parameter before the run starts and read by sort_times() during it.
bool sort_keyed = false;

void sort_times(PrgList* list) {
    if (sort_keyed) {
        // The comparator is still passed along with the key function, and both get the time
        // through packet_time(), so the two modes must agree on the order.
        prg_list_sort_keyed(list, compare_times, packet_time);
    } else {
        prg_list_sort(list, compare_times);
    }
}

TEST_P(ListOfPackets, KeepsTheOrderOfAStableSortThroughHeadInsertionsRemovalsAndRewrites) {
    sort_keyed = GetParam();
    // Static because the begin step below captures nothing, yet the checks after run() need these
    // values. The -1 makes the lower bound fail if the last sort was never reached.
    static int mismatches = 0;
    static std::size_t final_size = 0;
    static int last_sort_compares = -1;
    add("holder", at_begin([](probe::Block&) {
            PrgList* list = prg_list_create();
            // Mirrors the list pointer by pointer: whatever is inserted or removed there must be
            // done here too, at the same end.
            std::vector<PrimPacket*> expected;
            const auto sort_both = [&] {
                sort_times(list);
                // A stable insertion sort: linear on the nearly sorted list.
                for (std::size_t i = 1; i < expected.size(); ++i) {
                    // The strict comparison leaves equal times unswapped, which makes this
                    // reference sort stable.
                    for (std::size_t j = i; j > 0 && packet_time(expected[j]) < packet_time(expected[j - 1]);
                         --j)
                        std::swap(expected[j], expected[j - 1]);
                }
                // The sizes are compared first, and the loop stops at the first difference, so one
                // bad step adds one to the count here.
                bool same = static_cast<std::size_t>(prg_list_size(list)) == expected.size();
                for (std::size_t i = 0; same && i < expected.size(); ++i)
                    same = prg_list_access(list, static_cast<int>(i)) == expected[i];
                mismatches += same ? 0 : 1;
            };
            const auto insert_at_head = [&](double time) {
                PrimPacket* pk = prim_pk_create_fmt("probe_packet");
                prim_pk_nfd_set(pk, "time", time);
                prg_list_insert(list, pk, -2);
                expected.insert(expected.begin(), pk);
            };
            std::uint64_t x = 88172645463325252ull;
            // n must not be zero. The call with expected.size() below meets this, since an empty
            // list takes the inserting branch.
            const auto next = [&](std::uint64_t n) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                return x % n;
            };
            // Growing for the first 500 steps, then as many in as out: taken
            // at the head while new keys go further back, then taken at the
            // tail while new keys stay in front.
            for (int step = 0; step < 3000; ++step) {
                // At step 1000 new times are 250 to 289, rising slowly with the step; at step 2000
                // they are -100 to -102 and falling, which puts new packets near the front.
                const bool drift_back = step < 1750;
                const double time = drift_back ? static_cast<double>(step / 4 + next(40))
                                               : -static_cast<double>(step / 20 + next(3));
                const std::uint64_t what = next(10);
                // Of ten equally likely draws, 0 to 5 insert at first, 6 to 8 remove and 9
                // rewrites. From step 500 on, 0 to 3 insert and 4 to 8 remove. A draw of 0 inserts
                // twice, so five packets then come in for five that go out.
                const std::uint64_t inserting = step < 500 ? 6 : 4;
                if (what < inserting || expected.empty()) {
                    insert_at_head(time);
                    if (what == 0) insert_at_head(time);
                } else if (what < 9) {
                    // While drifting back, draws below 8 take the head and 8 takes the tail;
                    // afterwards it is the other way round.
                    const int position = (what == 8) == drift_back ? -1 : -2;
                    auto* pk = static_cast<PrimPacket*>(prg_list_remove(list, position));
                    auto at = position == -2 ? expected.begin() : expected.end() - 1;
                    mismatches += pk == *at ? 0 : 1;
                    expected.erase(at);
                    prim_pk_destroy(pk);
                } else {
                    // The list is not told of the new time, so the next sort has to find out by
                    // itself that this packet may be out of place.
                    prim_pk_nfd_set(expected[next(expected.size())], "time", time);
                }
                sort_both();
            }
            // With the rest in order, one packet placed costs a binary search.
            insert_at_head(1e9);
            compare_calls = 0;
            sort_times(list);
            last_sort_compares = compare_calls;
            final_size = expected.size();
            prg_list_free(list);
            prg_mem_free(list);
        }));
    run();
    EXPECT_EQ(mismatches, 0);
    // Gives the limit of 16 below its meaning: with more than 50 packets, a pass comparing each
    // neighbouring pair would exceed it.
    EXPECT_GT(final_size, 50u);
    // Keyed, the runs' keys are kept: the last sort reads no time twice.
    EXPECT_GE(last_sort_compares, sort_keyed ? 0 : 1);
    EXPECT_LE(last_sort_compares, 16);
}

INSTANTIATE_TEST_SUITE_P(Sorts, ListOfPackets, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Keyed" : "ByComparison"; });

}  // namespace
