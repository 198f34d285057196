// The order of a slot's contest is the queue's own: under every contest
// order but arrival, no tie order of the kernel can move a result, and each
// order judges a slot's packets as it says.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "queue_fixture.hpp"

namespace cpchsim::models_test {
namespace {

// ---- No tie order moves a result ---------------------------------------------

struct OrderFreeCase {
    std::string name;
    std::string contest_order;
    int sources;
    std::int32_t interarrival;  // slots, per source
    double duration;
};

void PrintTo(const OrderFreeCase& c, std::ostream* os) { *os << c.name; }

// What a run gives that must not depend on the order of simultaneous events.
struct Outcome {
    std::uint64_t fingerprint = 0;
    std::uint64_t events = 0;
    std::vector<std::uint64_t> scalar_bits;  // NaN (no delivery) equals NaN here

    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "fingerprint " << std::hex << o.fingerprint << std::dec << ", " << o.events << " events";
}

Outcome run_sources(const OrderFreeCase& c, TieOrder order) {
    RunConfig config;
    config.duration = c.duration;
    config.seed = 7;
    config.tie_order = order;
    ScriptedRun run(config);
    const std::size_t queue = run.add("umts_queue_cpch", {contest_order(c.contest_order)});
    for (int i = 0; i < c.sources; ++i)
        run.connect(run.add("umts_source", {{"Interarrival Time", c.interarrival}}), queue);
    const RunResults& results = run.run();
    Outcome outcome{results.fingerprint, results.events, {}};
    for (const ProcessResults& p : results.processes)
        for (const ScalarRecord& s : p.scalars)
            outcome.scalar_bits.push_back(std::bit_cast<std::uint64_t>(s.value));
    return outcome;
}

class OrderFreeTest : public ::testing::TestWithParam<OrderFreeCase> {};

TEST_P(OrderFreeTest, EveryTieOrderGivesTheSameRun) {
    const OrderFreeCase& c = GetParam();
    const Outcome fifo = run_sources(c, TieOrder::Fifo);
    EXPECT_EQ(run_sources(c, TieOrder::Lifo), fifo) << "lifo";
    EXPECT_EQ(run_sources(c, TieOrder::Random), fifo) << "random";
    // Many sources, or a saturated channel, put several packets in a slot:
    // without them the case would show nothing.
    EXPECT_GT(fifo.events, 1000u);
}

// Light and saturated load for 1, 4 and 64 sources, under each order.
std::vector<OrderFreeCase> order_free_cases() {
    std::vector<OrderFreeCase> cases;
    for (const std::string order : {"random", "oldest_first", "newest_first"}) {
        const std::string prefix = order == "random"         ? "Random"
                                   : order == "oldest_first" ? "Oldest"
                                                             : "Newest";
        cases.push_back({prefix + "1Light", order, 1, 48, 10.0});
        cases.push_back({prefix + "1Saturated", order, 1, 2, 2.0});
        cases.push_back({prefix + "4Light", order, 4, 192, 10.0});
        cases.push_back({prefix + "4Saturated", order, 4, 8, 2.0});
        cases.push_back({prefix + "64Light", order, 64, 3072, 10.0});
        cases.push_back({prefix + "64Saturated", order, 64, 48, 1.0});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Orders, OrderFreeTest, ::testing::ValuesIn(order_free_cases()),
                         [](const auto& info) { return info.param.name; });

// Under the kernel's order the tie order is what it always was: a diagnostic
// that still moves this model's results.
TEST(ArrivalOrder, StillFollowsTheKernelsOrder) {
    const OrderFreeCase c{"Arrival", "arrival", 4, 8, 2.0};
    EXPECT_NE(run_sources(c, TieOrder::Lifo), run_sources(c, TieOrder::Fifo));
}

// ---- Which packet a slot's order favours --------------------------------------

// Three collision-resolution packets (type 1) of one priority and power are
// heard in slot 2, generated at three times (ids 1, 2, 3 oldest to newest).
// The first two judged lose each other and the third becomes current without
// a contest, so the winner is the packet judged last; at the slot's end it
// moves on to the data phase, the one packet waiting after the slot.
std::int32_t winner_of_slot(const std::string& order, std::uint64_t seed) {
    QueueRun queue(
        in_slot(3, 0.5),
        {{"waiting_time", kWaitingTime}, {"max_retrans_time", std::int32_t{1}}, contest_order(order)}, seed);
    // Sent in an order that is neither oldest first nor newest first.
    const std::array<std::int32_t, 3> sent{2, 3, 1};
    for (std::int32_t id : sent) {
        queue.send_at(
            boundary(2),
            {.id = id, .type = 1, .power = 3, .priority = 1, .generated_time = in_slot(0, 0.25 * id)});
    }
    queue.snapshot_at(in_slot(3, 0.25));
    queue.run();
    const QueueState& after = queue.snapshots().at(0);
    EXPECT_EQ(after.packet_loss, 2);
    if (after.waiting.size() != 1) {
        ADD_FAILURE() << "after the slot " << after.waiting.size() << " packets wait, not 1";
        return 0;
    }
    EXPECT_EQ(after.waiting[0].type, 2);
    return after.waiting[0].id;
}

TEST(SlotOrder, OldestFirstJudgesTheNewestLast) { EXPECT_EQ(winner_of_slot("oldest_first", 1), 3); }

TEST(SlotOrder, NewestFirstJudgesTheOldestLast) { EXPECT_EQ(winner_of_slot("newest_first", 1), 1); }

// Under random each packet is judged last in a third of the runs: a
// chi-square of the 300 runs of seeds 1 to 300 against 100 each, with 2
// degrees of freedom, lies below 13.8 (the 0.1 % point) for a fair draw;
// a draw that ignored the first or the last place would give about 150.
TEST(SlotOrder, RandomGivesEachPacketTheLastPlaceEquallyOften) {
    std::array<int, 3> last{};
    constexpr int runs = 300;
    for (std::uint64_t seed = 1; seed <= runs; ++seed) {
        const std::int32_t winner = winner_of_slot("random", seed);
        ASSERT_TRUE(winner >= 1 && winner <= 3) << "seed " << seed;
        ++last[static_cast<std::size_t>(winner - 1)];
    }
    double chi_square = 0.0;
    for (int count : last) chi_square += (count - runs / 3.0) * (count - runs / 3.0) / (runs / 3.0);
    EXPECT_LT(chi_square, 13.8) << last[0] << " " << last[1] << " " << last[2];
}

}  // namespace
}  // namespace cpchsim::models_test
