// The event list against a plain reference: a sorted set of (time, tie key)
// pairs, through random schedules, cancels and pops, under the two sequence
// tie orders (the key is the scheduling sequence or its negation); and every
// handle it ever gave, under all three tie orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "event_list.hpp"

using cpchsim::detail::EventList;
using cpchsim::detail::EventPayload;

class EventListOrder : public ::testing::TestWithParam<cpchsim::TieOrder> {};

std::string order_name(const ::testing::TestParamInfo<cpchsim::TieOrder>& info) {
    return std::string(cpchsim::to_string(info.param));
}

TEST_P(EventListOrder, MatchesAReference) {
    const cpchsim::TieOrder order = GetParam();
    EventList list(order);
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
        ASSERT_EQ(list.empty(), reference.empty());
    }
    EXPECT_FALSE(list.pending(0));
}

INSTANTIATE_TEST_SUITE_P(SequenceOrders, EventListOrder,
                         ::testing::Values(cpchsim::TieOrder::Fifo, cpchsim::TieOrder::Lifo), order_name);

// The list's size swings between 3 and 30 waiting events, so that buckets
// fill and empty again and again (with cancels at either end), and every pop
// still matches the reference.
class EventListSwing : public ::testing::TestWithParam<cpchsim::TieOrder> {};

TEST_P(EventListSwing, FrontAndHeapTakeEventsInOrder) {
    const cpchsim::TieOrder order = GetParam();
    EventList list(order);
    const int sign = order == cpchsim::TieOrder::Lifo ? -1 : 1;
    std::set<std::tuple<double, int>> reference;
    std::map<int, std::pair<std::uint64_t, double>> handles;  // by code: handle, time
    std::uint64_t state = 777;
    const auto next = [&] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::uint32_t>(state >> 33);
    };
    int code = 0;
    double now = 0.0;
    bool rising = true;
    for (int step = 0; step < 6000; ++step) {
        if (rising && reference.size() >= 30) rising = false;
        if (!rising && reference.size() <= 3) rising = true;
        const std::uint32_t action = next() % 10;
        if (!handles.empty() && action < 2) {
            const auto victim = std::next(handles.begin(), next() % handles.size());
            const auto [handle, time] = victim->second;
            list.cancel(handle);
            reference.erase({time, sign * victim->first});
            handles.erase(victim);
        } else if (rising) {
            const double time = now + static_cast<double>(next() % 6) * 0.25;
            handles[code] = {list.schedule(time, EventPayload{0, 3, code, -1}), time};
            reference.emplace(time, sign * code);
            ++code;
        } else {
            const auto expected = *reference.begin();
            reference.erase(reference.begin());
            const auto due = list.pop();
            ASSERT_EQ(due.time, std::get<0>(expected)) << "step " << step;
            ASSERT_EQ(sign * due.payload.code, std::get<1>(expected)) << "step " << step;
            handles.erase(due.payload.code);
            now = due.time;
        }
        ASSERT_EQ(list.size(), reference.size()) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(SequenceOrders, EventListSwing,
                         ::testing::Values(cpchsim::TieOrder::Fifo, cpchsim::TieOrder::Lifo), order_name);

// Many more distinct times than the front holds (the rest wait in the heap of
// times) drain in order, ties included.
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

// Times of one event each, more than the front holds: cancels within (enough
// for a sweep) and then of the next event, each time the next is the
// soonest left, also when the front empties and the heap's soonest comes
// forward.
class LoneEvents : public ::testing::TestWithParam<cpchsim::TieOrder> {};

TEST_P(LoneEvents, CancelsWithinAndAtTheTopKeepTheOrder) {
    EventList list(GetParam());
    std::map<int, std::uint64_t> waiting;  // by time (= code)
    for (int t = 1; t <= 300; ++t) waiting[t] = list.schedule(t, EventPayload{0, 3, t, -1});
    for (int t = 3; t <= 300; t += 3) {
        list.cancel(waiting.at(t));
        waiting.erase(t);
    }
    for (int t = 5; t <= 300; t += 3) {
        list.cancel(waiting.at(t));
        waiting.erase(t);
    }
    bool cancel_next = true;
    while (!waiting.empty()) {
        ASSERT_FALSE(list.empty());
        ASSERT_EQ(list.size(), waiting.size());
        ASSERT_EQ(list.next_time(), waiting.begin()->first);
        if (cancel_next) {
            list.cancel(waiting.begin()->second);
        } else {
            ASSERT_EQ(list.pop().payload.code, waiting.begin()->first);
        }
        waiting.erase(waiting.begin());
        cancel_next = !cancel_next;
    }
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.next_time_bits(), UINT64_MAX);
}

INSTANTIATE_TEST_SUITE_P(SequenceOrders, LoneEvents,
                         ::testing::Values(cpchsim::TieOrder::Fifo, cpchsim::TieOrder::Lifo), order_name);

// Every handle ever issued is kept: after every schedule, pop and cancel,
// exactly the handles of the waiting events report pending. Handles of
// events that ran or were cancelled (whose slots are reused since) stay
// dead, and cancelling one leaves every waiting event pending.
class EventListHandles : public ::testing::TestWithParam<cpchsim::TieOrder> {};

TEST_P(EventListHandles, OnlyWaitingEventsArePendingAndStaleHandlesCancelNothing) {
    EventList list(GetParam(), 7);
    std::vector<std::uint64_t> issued;  // by code
    std::set<int> waiting;              // codes
    std::uint64_t state = 2024;
    const auto next = [&] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::uint32_t>(state >> 33);
    };
    const auto pick = [&](const auto& pool) { return *std::next(pool.begin(), next() % pool.size()); };
    // The first code whose handle says the wrong thing, or -1.
    const auto first_wrong = [&] {
        for (std::size_t code = 0; code < issued.size(); ++code) {
            if (list.pending(issued[code]) != waiting.contains(static_cast<int>(code)))
                return static_cast<int>(code);
        }
        return -1;
    };
    double now = 0.0;
    for (int step = 0; step < 3000; ++step) {
        const std::uint32_t action = next() % 10;
        if (action < 5) {
            const double time = now + static_cast<double>(next() % 4) * 0.5;
            const int code = static_cast<int>(issued.size());
            issued.push_back(list.schedule(time, EventPayload{0, 3, code, -1}));
            waiting.insert(code);
        } else if (action < 7 && !waiting.empty()) {
            const int code = pick(waiting);
            list.cancel(issued[static_cast<std::size_t>(code)]);
            waiting.erase(code);
        } else if (action < 8 && issued.size() > waiting.size()) {
            std::vector<int> stale;
            for (int code = 0; code < static_cast<int>(issued.size()); ++code)
                if (!waiting.contains(code)) stale.push_back(code);
            list.cancel(issued[static_cast<std::size_t>(pick(stale))]);
        } else if (!waiting.empty()) {
            const auto due = list.pop();
            ASSERT_EQ(waiting.erase(due.payload.code), 1u) << "step " << step;
            now = due.time;
        }
        const int wrong = first_wrong();
        ASSERT_EQ(wrong, -1) << "step " << step << ": the handle of event " << wrong << " says "
                             << (waiting.contains(wrong) ? "not pending, but it waits"
                                                         : "pending, but it left");
        ASSERT_EQ(list.size(), waiting.size()) << "step " << step;
    }
}

// Handles name slots, and a slot is reused once its entry has left: the
// next event, cancelled, leaves at once and its slot goes to the next event
// scheduled; a later one waits as a stale entry and keeps its slot.
TEST_P(EventListHandles, ACancelledNextEventGivesItsSlotAtOnce) {
    EventList list(GetParam(), 7);
    const auto slot_of = [](std::uint64_t handle) { return handle & 0xffffffffu; };
    const std::uint64_t first = list.schedule(1.0, EventPayload{0, 3, 0, -1});
    list.schedule(2.0, EventPayload{0, 3, 1, -1});
    const std::uint64_t last = list.schedule(3.0, EventPayload{0, 3, 2, -1});
    list.cancel(first);
    const std::uint64_t reused = list.schedule(4.0, EventPayload{0, 3, 3, -1});
    EXPECT_EQ(slot_of(reused), slot_of(first));
    EXPECT_NE(reused, first);
    list.cancel(last);
    const std::uint64_t fresh = list.schedule(5.0, EventPayload{0, 3, 4, -1});
    EXPECT_NE(slot_of(fresh), slot_of(last));
    std::vector<int> codes;
    while (!list.empty()) codes.push_back(list.pop().payload.code);
    EXPECT_EQ(codes, (std::vector<int>{1, 3, 4}));
}

INSTANTIATE_TEST_SUITE_P(AllOrders, EventListHandles,
                         ::testing::Values(cpchsim::TieOrder::Fifo, cpchsim::TieOrder::Lifo,
                                           cpchsim::TieOrder::Random),
                         order_name);
