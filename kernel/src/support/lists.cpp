// Kernel lists: a contiguous array of element pointers in a block of kind
// List. Position -2 is the head, -1 the tail, 0 .. size-1 are indices.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal.hpp"
#include "memory.hpp"

// The order a list's sort found, while it is known to hold: the elements
// from index `from` on are sorted by `compare` (from counts the insertions at
// the head since, less the removals before it). It holds while every element is a packet of the
// current run and no listed packet has changed (listed_packet_changes()).
struct KnownOrder {
    PrgListCompareProc compare = nullptr;  // null: nothing known
    std::size_t from = 0;
    std::uint64_t changes = 0;
};

// The runs of equal elements (compare gives 0) of the sorted part of a list,
// in order, by their lengths; known only alongside the list's KnownOrder. A
// search for an element's place then compares it with one element of each
// run it passes instead of with single elements: a list of many packets
// holds few distinct emission times. Under a comparison that orders
// consistently (equal elements compare alike with every other), the place
// found is the same.
struct EqualRuns {
    bool known = false;
    std::vector<std::uint32_t> lengths;
    std::size_t elements = 0;  // the sum of the lengths
    // Found to be too many for the order known now: not looked for again
    // until a whole sort or a list short enough to start over.
    bool too_many = false;
    // With a keyed sort: the key of each run's elements, by run, and the
    // key procedure they came from (null: none kept).
    std::vector<double> keys;
    PrgListKeyProc keyed_by = nullptr;
};

namespace cpchsim::detail {

// The elements of a list, contiguous, with room kept before the first as well
// as after the last: an insertion or removal moves the elements on the nearer
// side, so at the head (where the waiting lists work) it moves none.
class ElementArray {
public:
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    void* operator[](std::size_t i) const { return store_[begin_ + i]; }
    std::span<void*> items() { return {store_.data() + begin_, size()}; }
    std::span<void* const> items() const { return {store_.data() + begin_, size()}; }

    void insert(std::size_t at, void* element) {
        if (at == 0) {
            if (begin_ == 0) make_room();
            store_[--begin_] = element;
            return;
        }
        const bool front_side = at <= size() / 2;
        if (front_side ? begin_ == 0 : end_ == store_.size()) make_room();
        if (front_side) {
            std::move(store_.begin() + index(0), store_.begin() + index(at), store_.begin() + index(0) - 1);
            --begin_;
        } else {
            std::move_backward(store_.begin() + index(at), store_.begin() + index(size()),
                               store_.begin() + index(size()) + 1);
            ++end_;
        }
        store_[index(at)] = element;
    }

    void erase(std::size_t at) {
        if (at == 0) {
            ++begin_;
        } else if (at < size() / 2) {
            std::move_backward(store_.begin() + index(0), store_.begin() + index(at),
                               store_.begin() + index(at) + 1);
            ++begin_;
        } else {
            std::move(store_.begin() + index(at) + 1, store_.begin() + index(size()),
                      store_.begin() + index(at));
            --end_;
        }
        if (empty()) clear();
    }

    // Moves the first element to index `to`, and the elements after it up
    // to that index one place towards the head; in the store, the elements
    // on the nearer side of `to` are the ones that move.
    void move_first_to(std::size_t to) {
        void* first = store_[begin_];
        const bool front_side = to <= size() / 2;
        if (!front_side && end_ == store_.size()) make_room();
        if (front_side) {
            std::move(store_.begin() + index(1), store_.begin() + index(to + 1), store_.begin() + index(0));
        } else {
            std::move_backward(store_.begin() + index(to + 1), store_.begin() + index(size()),
                               store_.begin() + index(size()) + 1);
            ++begin_;
            ++end_;
        }
        store_[index(to)] = first;
    }

    void clear() { begin_ = end_ = store_.size() / 2; }

    // The elements, leaving the array empty.
    std::vector<void*> take_all() {
        std::vector<void*> all(store_.begin() + index(0), store_.begin() + index(size()));
        clear();
        return all;
    }

private:
    std::ptrdiff_t index(std::size_t i) const { return static_cast<std::ptrdiff_t>(begin_ + i); }

    // Moves the elements to the middle of the store: of this one while it
    // has room for as many again and some, so that elements drifting towards
    // one end (taken at the head, placed further back) do not grow it, or
    // else of a larger one.
    [[gnu::noinline]] void make_room() {
        const std::size_t n = size();
        const std::size_t wanted = 2 * n + 16;
        if (store_.size() >= wanted) {
            const std::size_t first = (store_.size() - n) / 2;
            const auto from = store_.begin() + index(0);
            const auto to = store_.begin() + static_cast<std::ptrdiff_t>(first);
            if (first < begin_) {
                std::move(from, from + static_cast<std::ptrdiff_t>(n), to);
            } else {
                std::move_backward(from, from + static_cast<std::ptrdiff_t>(n),
                                   to + static_cast<std::ptrdiff_t>(n));
            }
            begin_ = first;
            end_ = first + n;
            return;
        }
        std::vector<void*> grown(wanted);
        const std::size_t first = (grown.size() - n) / 2;
        std::copy(store_.begin() + index(0), store_.begin() + index(n),
                  grown.begin() + static_cast<std::ptrdiff_t>(first));
        store_.swap(grown);
        begin_ = first;
        end_ = first + n;
    }

    std::vector<void*> store_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace cpchsim::detail

struct PrgList {
    cpchsim::detail::ElementArray elements;
    // The comparison the elements are taken to be sorted by (set by a sort or
    // by sorted insertions into a sorted list, cleared by any other insertion),
    // so a search may be binary.
    PrgListCompareProc sorted_by = nullptr;
    KnownOrder order;
    EqualRuns runs;
    std::size_t packets = 0;  // elements that are packets of the current run
};

namespace cpchsim::detail {
namespace {

constexpr int head_position = -2;
constexpr int tail_position = -1;

// Never destroyed: modules may release lists while the program exits.
std::unordered_set<const void*>& live_lists() {
    static auto& lists = *new std::unordered_set<const void*>;
    return lists;
}

// The index a position names in a list of the given size, or -1.
std::ptrdiff_t index_of(int position, std::size_t size) {
    if (size == 0) return -1;
    if (position == head_position) return 0;
    if (position == tail_position) return static_cast<std::ptrdiff_t>(size) - 1;
    if (position >= 0 && static_cast<std::size_t>(position) < size) return position;
    return -1;
}

using Elements = std::span<void*>;

// Keeps the list's count of packets, and each packet's count of places in
// lists, as an element comes in or goes out.
void note_element_in(PrgList& list, const void* element, std::size_t index) {
    if (std::uint32_t* listings = packet_listings(element)) {
        ++*listings;
        ++list.packets;
        if (g_packets_recorded) [[unlikely]]
            record_packet_listing(&list, element, index, true);
    }
}

void note_element_out(PrgList& list, const void* element, std::size_t index) {
    if (std::uint32_t* listings = packet_listings(element)) {
        if (*listings != 0) --*listings;
        if (list.packets != 0) --list.packets;
        if (g_packets_recorded) [[unlikely]]
            record_packet_listing(&list, element, index, false);
    }
}

constexpr std::size_t order_unknown = SIZE_MAX;

// The index from which the elements are known to be sorted by compare, or
// order_unknown.
std::size_t known_sorted_from(const PrgList& list, PrgListCompareProc compare) {
    const KnownOrder& order = list.order;
    const bool holds = compare != nullptr && order.compare == compare &&
                       order.changes == listed_packet_changes() && list.packets == list.elements.size();
    return holds ? order.from : order_unknown;
}

void forget_runs(PrgList& list) {
    list.runs.known = false;
    list.runs.lengths.clear();
    list.runs.elements = 0;
    list.runs.keys.clear();
    list.runs.keyed_by = nullptr;
}

void forget_order(PrgList& list) {
    list.order = KnownOrder{};
    forget_runs(list);
    list.runs.too_many = false;
}

void know_order(PrgList& list, PrgListCompareProc compare) {
    if (list.packets == list.elements.size()) {
        list.order = KnownOrder{compare, 0, listed_packet_changes()};
    } else {
        forget_order(list);
    }
}

bool before(PrgListCompareProc compare, void* a, void* b) { return compare(a, b) < 0; }

// Insertion sort that gives up once it has moved more than `budget` elements.
// Returns whether it finished. Linear for a sorted list or one element out of
// place. An element only ever passes elements that come strictly after it, so
// when it gives up, equal elements are still in their original order.
bool bounded_insertion_sort(Elements items, PrgListCompareProc compare, std::size_t budget) {
    std::size_t moves = 0;
    for (std::size_t i = 1; i < items.size(); ++i) {
        void* item = items[i];
        std::size_t j = i;
        bool within_budget = true;
        while (j > 0 && before(compare, item, items[j - 1])) {
            if (++moves > budget) {
                within_budget = false;
                break;
            }
            items[j] = items[j - 1];
            --j;
        }
        items[j] = item;
        if (!within_budget) return false;
    }
    return true;
}

// Bottom-up stable merge sort; our own, so the sequence of comparisons (and so
// the result under any comparison) is the same with every standard library.
void merge_sort(Elements items, PrgListCompareProc compare) {
    const std::size_t n = items.size();
    std::vector<void*> buffer(n);
    void** from = items.data();
    void** to = buffer.data();
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t low = 0; low < n; low += 2 * width) {
            const std::size_t mid = std::min(low + width, n);
            const std::size_t high = std::min(low + 2 * width, n);
            std::size_t a = low;
            std::size_t b = mid;
            std::size_t out = low;
            // Take from the right run only when strictly before: stable.
            while (a < mid && b < high) to[out++] = before(compare, from[b], from[a]) ? from[b++] : from[a++];
            while (a < mid) to[out++] = from[a++];
            while (b < high) to[out++] = from[b++];
        }
        std::swap(from, to);
    }
    if (from != items.data()) std::copy(from, from + n, items.data());
}

void sort_elements(Elements items, PrgListCompareProc compare) {
    const std::size_t budget = 4 * items.size() + 16;
    if (!bounded_insertion_sort(items, compare, budget)) merge_sort(items, compare);
}

// The first index from `low` on whose element does not come strictly before
// element, in a span sorted from low on (a lower bound).
std::size_t first_not_before(std::span<void* const> items, std::size_t low, const void* element,
                             PrgListCompareProc compare) {
    std::size_t high = items.size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (compare(items[mid], element) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// Sorts a list whose elements from index `from` on are in order: each of the
// first `from` elements, the last first, goes before the first element after
// it that does not come strictly before it (so before the equal ones, as a
// stable sort puts it), found by binary search.
void place_leading(Elements items, std::size_t from, PrgListCompareProc compare) {
    for (std::size_t j = from; j-- > 0;) {
        void* element = items[j];
        const std::size_t low = first_not_before(items, j + 1, element, compare);
        const auto at = [&](std::size_t i) { return items.begin() + static_cast<std::ptrdiff_t>(i); };
        std::move(at(j + 1), at(low), at(j));
        items[low - 1] = element;
    }
}

// First index whose element comes after `element` (after all equal ones).
std::size_t upper_bound_index(std::span<void* const> items, const void* element, PrgListCompareProc compare) {
    std::size_t low = 0;
    std::size_t high = items.size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (compare(element, items[mid]) < 0)
            high = mid;
        else
            low = mid + 1;
    }
    return low;
}

// Index of the first element equal to key, or -1.
std::ptrdiff_t find_index(const PrgList& list, PrgListCompareProc compare, const void* key) {
    const std::span<void* const> items = list.elements.items();
    if (list.sorted_by == compare) {
        const std::size_t i = first_not_before(items, 0, key, compare);
        if (i < items.size() && compare(items[i], key) == 0) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }
    for (std::size_t i = 0; i < items.size(); ++i)
        if (compare(items[i], key) == 0) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

// More runs than this and the runs are no longer kept: a search over them
// would cost as much as one over the elements.
constexpr std::size_t most_runs = 128;
// Keeping runs pays in long lists only: they are found once a sorted list
// has this many elements, and given up when it has fewer than the second
// (apart, so that a list near one size does not find them again and again).
constexpr std::size_t runs_from_size = 48;
constexpr std::size_t runs_below_size = 16;

// The runs of a sorted span, found by comparing neighbours.
void find_runs(EqualRuns& runs, std::span<void* const> items, PrgListCompareProc compare) {
    runs.keys.clear();
    runs.keyed_by = nullptr;
    runs.lengths.clear();
    runs.known = true;
    runs.too_many = false;
    runs.elements = items.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i == 0 || compare(items[i - 1], items[i]) != 0) {
            if (runs.lengths.size() == most_runs) {
                runs.known = false;
                runs.lengths.clear();
                runs.too_many = true;
                return;
            }
            runs.lengths.push_back(1);
        } else {
            ++runs.lengths.back();
        }
    }
}

// The place of the element at index j among the sorted part from j + 1 on,
// whose runs are known: the start of the first run whose elements do not
// come strictly before it (the first element not before it, as a stable sort
// puts it), found by a binary search over the runs. The runs take it in as
// the element just before that place, where the caller moves it.
// The three-way order of two keys, as a keyed sort's comparison gives it.
int key_order(double a, double b) {
    if (a == b) return 0;
    return a > b ? 1 : -1;
}

// The keys of the runs of the sorted part from `first` on, read from the
// first element of each run, unless kept from the same key procedure.
void key_runs(EqualRuns& runs, std::span<void* const> items, std::size_t first, PrgListKeyProc key) {
    if (runs.keyed_by == key) return;
    runs.keys.clear();
    std::size_t start = first;
    for (const std::uint32_t length : runs.lengths) {
        runs.keys.push_back(key(items[start]));
        start += length;
    }
    runs.keyed_by = key;
}

std::size_t place_in_runs(std::span<void* const> items, std::size_t j, EqualRuns& runs,
                          PrgListCompareProc compare, PrgListKeyProc key) {
    std::vector<std::uint32_t>& lengths = runs.lengths;
    // Where each run starts, summed only as far as the search looks.
    std::array<std::size_t, most_runs + 1> starts;
    starts[0] = j + 1;
    std::size_t summed = 1;
    const auto start = [&](std::size_t r) {
        for (; summed <= r; ++summed) starts[summed] = starts[summed - 1] + lengths[summed - 1];
        return starts[r];
    };
    void* element = items[j];
    // With a key, each run's key stands for its first element.
    double element_key = 0.0;
    if (key != nullptr) {
        key_runs(runs, items, j + 1, key);
        element_key = key(element);
    } else {
        runs.keys.clear();
        runs.keyed_by = nullptr;
    }
    std::size_t low = 0;
    std::size_t high = lengths.size();
    int at_high = 1;  // compare(first of run high, element), when high is a run
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        const int order =
            key != nullptr ? key_order(runs.keys[mid], element_key) : compare(items[start(mid)], element);
        if (order < 0) {
            low = mid + 1;
        } else {
            high = mid;
            at_high = order;
        }
    }
    const std::size_t at = start(low);
    ++runs.elements;
    if (low < lengths.size() && at_high == 0) {
        ++lengths[low];
    } else if (lengths.size() < most_runs) {
        lengths.insert(lengths.begin() + static_cast<std::ptrdiff_t>(low), 1);
        if (key != nullptr)
            runs.keys.insert(runs.keys.begin() + static_cast<std::ptrdiff_t>(low), element_key);
    } else {
        runs.known = false;
        lengths.clear();
        runs.keys.clear();
        runs.keyed_by = nullptr;
        runs.too_many = true;
    }
    return at;
}

// Sorts a list whose elements from index `from` on are in order and whose
// runs are known, as place_head() and place_leading() do, keeping the runs.
[[gnu::noinline]] void place_leading_by_runs(ElementArray& items, std::size_t from, EqualRuns& runs,
                                             PrgListCompareProc compare, PrgListKeyProc key) {
    for (std::size_t j = from; j-- > 0;) {
        const std::size_t at = place_in_runs(items.items(), j, runs, compare, key);
        if (j == 0) {
            items.move_first_to(at - 1);
        } else {
            const Elements all = items.items();
            void* element = all[j];
            const auto index = [&](std::size_t i) { return all.begin() + static_cast<std::ptrdiff_t>(i); };
            std::move(index(j + 1), index(at), index(j));
            all[at - 1] = element;
        }
    }
}

// Whether the runs are known and cover the sorted part from `from` on, as
// they always should: a search over runs that did not would reach past the
// elements.
bool runs_cover(const EqualRuns& runs, std::size_t from, std::size_t size) {
    return runs.known && from + runs.elements == size;
}

// The runs of a sorted part that loses its element at index `at` (counted
// from the part's first element).
void take_from_runs(EqualRuns& runs, std::size_t at) {
    std::vector<std::uint32_t>& lengths = runs.lengths;
    for (std::size_t r = 0; r < lengths.size(); ++r) {
        if (at >= lengths[r]) {
            at -= lengths[r];
            continue;
        }
        if (--lengths[r] == 0) {
            lengths.erase(lengths.begin() + static_cast<std::ptrdiff_t>(r));
            if (runs.keyed_by != nullptr) runs.keys.erase(runs.keys.begin() + static_cast<std::ptrdiff_t>(r));
        }
        --runs.elements;
        return;
    }
}

// The sort of a list whose first element alone may be out of place: it goes
// before the first element after it that does not come strictly before it
// (so before the equal ones, as a stable sort puts it), found by binary
// search.
[[gnu::noinline]] void place_head(ElementArray& items, PrgListCompareProc compare) {
    const std::size_t at = first_not_before(items.items(), 1, items[0], compare);
    items.move_first_to(at - 1);
}

// The sort of a list sorted from index `from` on (order_unknown: not at all).
[[gnu::noinline]] void sort_from(ElementArray& items, std::size_t from, PrgListCompareProc compare) {
    if (from == order_unknown) {
        sort_elements(items.items(), compare);
    } else {
        place_leading(items.items(), from, compare);
    }
}

// An insertion at index `at`. One at the head leaves the known order of the
// rest; any other forgets it.
void put_in(PrgList& list, void* element, std::size_t at) {
    const bool at_head = at == 0 && known_sorted_from(list, list.order.compare) != order_unknown;
    list.elements.insert(at, element);
    note_element_in(list, element, at);
    if (list.elements.size() > 1) list.sorted_by = nullptr;
    if (at_head) {
        ++list.order.from;
    } else {
        forget_order(list);
    }
}

// The element at index `at`, taken out; the others keep their order.
void* take_out(PrgList& list, std::size_t at) {
    const std::size_t from = known_sorted_from(list, list.order.compare);
    void* element = list.elements[at];
    list.elements.erase(at);
    note_element_out(list, element, at);
    if (from != order_unknown && at < from) --list.order.from;
    if (from != order_unknown && at >= from && list.runs.known) take_from_runs(list.runs, at - from);
    if ((list.runs.known || list.runs.too_many) && list.elements.size() < runs_below_size) [[unlikely]] {
        forget_runs(list);
        list.runs.too_many = false;
    }
    return element;
}

// The same away from the head: these move elements, and so need more of the
// machine than the head's own paths (where the waiting lists work), which
// are kept free of it.
[[gnu::noinline]] void put_in_after_first(PrgList& list, void* element, std::size_t at) {
    put_in(list, element, at);
}
[[gnu::noinline]] void* take_out_after_first(PrgList& list, std::size_t at) { return take_out(list, at); }

PrgList* create_list() {
    void* storage = allocate_block(sizeof(PrgList), BlockKind::List);
    if (storage == nullptr) return nullptr;
    auto* list = new (storage) PrgList;
    live_lists().insert(list);
    return list;
}

void free_elements(PrgList* list) {
    if (list == nullptr) return;
    // Taken out first, so the list is empty whatever releasing an element does.
    const std::vector<void*> items = list->elements.take_all();
    list->sorted_by = nullptr;
    forget_order(*list);
    for (std::size_t i = 0; i < items.size(); ++i) note_element_out(*list, items[i], i);
    list->packets = 0;
    for (void* element : items) {
        if (element == nullptr) continue;
        if (block_kind(element) == BlockKind::List) {
            free_elements(static_cast<PrgList*>(element));
            destroy_list(element);
        } else {
            release_any_block(element, "prg_list_free");
        }
    }
}

void free_list_elements(PrgList* list, const char* operation) {
    if (list == nullptr) return;
    if (!is_live_list(list)) {
        report(MessageKind::Kernel,
               {fmt::format("{}: {} is not a live list (released, or never created); left alone", operation,
                            static_cast<const void*>(list))});
        return;
    }
    free_elements(list);
}

}  // namespace

void destroy_list(void* list) {
    if (list == nullptr) return;
    live_lists().erase(list);
    static_cast<PrgList*>(list)->~PrgList();
    release_block_storage(list);
}

bool is_live_list(const void* p) { return p != nullptr && live_lists().contains(p); }

}  // namespace cpchsim::detail

using namespace cpchsim::detail;

extern "C" {

PrgList* prg_list_create(void) { return create_list(); }
PrgList* prim_prg_list_create(void) { return create_list(); }

int prg_list_size(const PrgList* list) {
    return list == nullptr ? 0 : static_cast<int>(list->elements.size());
}
int prim_prg_list_size(const PrgList* list) { return prg_list_size(list); }

void* prg_list_access(const PrgList* list, int position) {
    if (list == nullptr) return nullptr;
    const std::ptrdiff_t i = index_of(position, list->elements.size());
    return i < 0 ? nullptr : list->elements[static_cast<std::size_t>(i)];
}
void* prim_prg_list_access(const PrgList* list, int position) { return prg_list_access(list, position); }

void prg_list_insert(PrgList* list, void* element, int position) {
    if (list == nullptr) return;
    ElementArray& items = list->elements;
    std::size_t at = items.size();  // -1, and positions past the end: the tail
    if (position == head_position)
        at = 0;
    else if (position >= 0 && static_cast<std::size_t>(position) < items.size())
        at = static_cast<std::size_t>(position);
    if (at == 0) {
        put_in(*list, element, 0);
    } else {
        put_in_after_first(*list, element, at);
    }
}

void* prg_list_remove(PrgList* list, int position) {
    if (list == nullptr) return nullptr;
    const std::ptrdiff_t i = index_of(position, list->elements.size());
    if (i < 0) return nullptr;
    return i == 0 ? take_out(*list, 0) : take_out_after_first(*list, static_cast<std::size_t>(i));
}
void* prim_prg_list_remove(PrgList* list, int position) { return prg_list_remove(list, position); }

void prg_list_sort_keyed(PrgList* list, PrgListCompareProc compare, PrgListKeyProc key) {
    if (list == nullptr || compare == nullptr) return;
    // Known to be in order already (the usual case), the list is left as
    // it is, and so is what is known of it.
    if (const std::size_t from = known_sorted_from(*list, compare); from != 0) {
        EqualRuns& runs = list->runs;
        if (from != order_unknown && runs_cover(runs, from, list->elements.size())) {
            place_leading_by_runs(list->elements, from, runs, compare, key);
        } else {
            if (runs.known) forget_runs(*list);
            if (from == 1) {
                place_head(list->elements, compare);
            } else {
                sort_from(list->elements, from, compare);
            }
            // Found once, the runs are kept from then on.
            const bool worth_finding = from == order_unknown || !runs.too_many;
            if (list->elements.size() >= runs_from_size && worth_finding)
                find_runs(runs, list->elements.items(), compare);
        }
        know_order(*list, compare);
    }
    list->sorted_by = compare;
}

void prg_list_sort(PrgList* list, PrgListCompareProc compare) { prg_list_sort_keyed(list, compare, nullptr); }

void prim_prg_list_insert_sorted(PrgList* list, void* element, PrgListCompareProc compare) {
    if (list == nullptr) return;
    if (compare == nullptr) {
        prg_list_insert(list, element, tail_position);
        return;
    }
    ElementArray& items = list->elements;
    const bool was_sorted = items.empty() || list->sorted_by == compare;
    const bool known = items.empty() || known_sorted_from(*list, compare) == 0;
    const std::size_t at = upper_bound_index(items.items(), element, compare);
    items.insert(at, element);
    note_element_in(*list, element, at);
    list->sorted_by = was_sorted ? compare : nullptr;
    forget_runs(*list);
    if (known) {
        know_order(*list, compare);
    } else {
        forget_order(*list);
    }
}

void* prim_prg_list_elem_find(const PrgList* list, PrgListCompareProc compare, const void* key,
                              int* low_index, int* high_index) {
    std::ptrdiff_t i = -1;
    if (list != nullptr && compare != nullptr) i = find_index(*list, compare, key);
    if (low_index != nullptr) *low_index = static_cast<int>(i);
    if (high_index != nullptr) *high_index = static_cast<int>(i);
    return i < 0 ? nullptr : list->elements[static_cast<std::size_t>(i)];
}

void prg_list_free(PrgList* list) { free_list_elements(list, "prg_list_free"); }
void prim_prg_list_free(PrgList* list) { free_list_elements(list, "prim_prg_list_free"); }

}  // extern "C"
