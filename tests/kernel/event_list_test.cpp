// The event list against a plain reference: a sorted set of (time, tie key)
// pairs, through random schedules, cancels and pops, under the two sequence
// tie orders (the key is the scheduling sequence or its negation), with the
// full rank range and with one small enough to renumber every few thousand
// schedules.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <tuple>

#include "event_list.hpp"

using cpchsim::detail::EventList;
using cpchsim::detail::EventPayload;

struct EventListCase {
    cpchsim::TieOrder order;
    std::uint64_t rank_count;
};

class EventListOrder : public ::testing::TestWithParam<EventListCase> {};

TEST_P(EventListOrder, MatchesAReference) {
    const auto [order, rank_count] = GetParam();
    EventList list(order, 0, rank_count);
    const int sign = order == cpchsim::TieOrder::Lifo ? -1 : 1;
    std::set<std::tuple<double, int>> reference;  // (time, sign x code); codes rise in scheduling order
    std::map<int, std::uint64_t> handles;
    std::uint64_t state = 12345;
    const auto next = [&] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::uint32_t>(state >> 33);
    };
    int code = 0;
    double now = 0.0;
    for (int step = 0; step < 20000; ++step) {
        const std::uint32_t action = next() % 10;
        if (action < 5) {
            // Few distinct times, so that equal times are common.
            const double time = now + static_cast<double>(next() % 8) * 0.5;
            handles[code] = list.schedule(time, EventPayload{0, 3, code, -1});
            reference.emplace(time, sign * code);
            ++code;
        } else if (action < 8 && !handles.empty()) {
            auto victim = handles.lower_bound(static_cast<int>(next() % static_cast<std::uint32_t>(code)));
            if (victim == handles.end()) victim = handles.begin();
            EXPECT_TRUE(list.pending(victim->second));
            list.cancel(victim->second);
            EXPECT_FALSE(list.pending(victim->second));
            list.cancel(victim->second);  // twice: nothing
            for (auto it = reference.begin(); it != reference.end(); ++it) {
                if (std::get<1>(*it) == sign * victim->first) {
                    reference.erase(it);
                    break;
                }
            }
            handles.erase(victim);
        } else if (!reference.empty()) {
            ASSERT_FALSE(list.empty());
            const auto expected = *reference.begin();
            reference.erase(reference.begin());
            const auto due = list.pop();
            ASSERT_EQ(due.time, std::get<0>(expected));
            ASSERT_EQ(sign * due.payload.code, std::get<1>(expected));
            EXPECT_FALSE(list.pending(handles.at(due.payload.code)));
            handles.erase(due.payload.code);
            now = due.time;
        }
        ASSERT_EQ(list.size(), reference.size());
        ASSERT_LT(list.size(), rank_count / 2);  // the renumbering's room
        ASSERT_EQ(list.empty(), reference.empty());
    }
    EXPECT_FALSE(list.pending(0));
}

INSTANTIATE_TEST_SUITE_P(SequenceOrders, EventListOrder,
                         ::testing::Values(EventListCase{cpchsim::TieOrder::Fifo, std::uint64_t{1} << 32},
                                           EventListCase{cpchsim::TieOrder::Lifo, std::uint64_t{1} << 32},
                                           EventListCase{cpchsim::TieOrder::Fifo, 1024},
                                           EventListCase{cpchsim::TieOrder::Lifo, 1024}));

// A heap far larger than the caches (the descent then fetches ahead) drains
// in order, ties included.
class LargeEventList : public ::testing::TestWithParam<cpchsim::TieOrder> {};

TEST_P(LargeEventList, DrainsInTimeThenTieOrder) {
    const cpchsim::TieOrder order = GetParam();
    EventList list(order);
    const int sign = order == cpchsim::TieOrder::Lifo ? -1 : 1;
    std::set<std::tuple<double, int>> reference;
    std::uint64_t state = 99;
    for (int code = 0; code < 20000; ++code) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const double time = 1.0 + static_cast<double>((state >> 33) % 3000);
        list.schedule(time, EventPayload{0, 3, code, -1});
        reference.emplace(time, sign * code);
    }
    for (const auto& [time, key] : reference) {
        const auto due = list.pop();
        ASSERT_EQ(due.time, time);
        ASSERT_EQ(sign * due.payload.code, key);
    }
    EXPECT_TRUE(list.empty());
}

INSTANTIATE_TEST_SUITE_P(SequenceOrders, LargeEventList,
                         ::testing::Values(cpchsim::TieOrder::Fifo, cpchsim::TieOrder::Lifo));
