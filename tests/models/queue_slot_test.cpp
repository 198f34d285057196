// The queue across slots: the slot-end procedure, routing of winning
// preambles, the waiting list and its PACKET_RESENT interrupts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cpchsim/host_testing.hpp"
#include "queue_fixture.hpp"

namespace cpchsim::models_test {
namespace {

const PacketFields& by_id(const std::vector<PacketFields>& packets, std::int32_t id) {
    const auto found =
        std::find_if(packets.begin(), packets.end(), [id](const PacketFields& p) { return p.id == id; });
    if (found == packets.end()) throw std::runtime_error("no packet " + std::to_string(id));
    return *found;
}

bool sorted_by_emission(const std::vector<PacketFields>& packets) {
    return std::is_sorted(packets.begin(), packets.end(), [](const PacketFields& a, const PacketFields& b) {
        return a.emission_time < b.emission_time;
    });
}

// The first draws a run with this seed makes from "uniform(1,10)" in the
// queue (process 0, whose first and only distribution takes stream 1),
// truncated: the kernel's engine restarted from that stream's seed outside a
// run gives the same.
// A back-off of a draw: draw + waiting_time slots, rounded up.
int back_off(std::int32_t draw) { return draw + 3; }

std::vector<std::int32_t> back_off_draws(std::uint64_t seed, int count) {
    testing::reseed_detached_engine(testing::random_stream_seed(seed, 0, 1));
    PrimDistribution* uniform = prim_dist_load("uniform", 1.0, 10.0);
    std::vector<std::int32_t> draws;
    for (int i = 0; i < count; ++i) draws.push_back(static_cast<std::int32_t>(prim_dist_outcome(uniform)));
    prim_dist_unload(uniform);
    return draws;
}

TEST(SlotEnd, MovesPreambleThenCollisionWinnerThenDeliversData) {
    std::uint64_t seed = 1;
    std::vector<std::int32_t> draws = back_off_draws(seed, 2);
    while (draws[0] == draws[1]) draws = back_off_draws(++seed, 2);

    QueueRun queue(in_slot(3, 0.5), {{"waiting_time", kWaitingTime}, {"max_retrans_time", std::int32_t{10}}},
                   seed);
    const double generated = in_slot(0, 0.5);
    queue.send_at(in_slot(2, 0.2), {.id = 1, .type = 0, .power = 1});
    queue.send_at(in_slot(2, 0.4), {.id = 2, .type = 1, .power = 4});
    queue.send_at(in_slot(2, 0.6), {.id = 3, .type = 2, .power = 3, .generated_time = generated});
    queue.snapshot_at(in_slot(2, 0.8));
    queue.snapshot_at(in_slot(3, 0.25));
    queue.run();

    ASSERT_EQ(queue.snapshots().size(), 2u);
    const QueueState& before = queue.snapshots()[0];
    ASSERT_EQ(before.current_packets(), 3);
    EXPECT_TRUE(before.waiting.empty());

    const QueueState& after = queue.snapshots()[1];
    const double slot_end = boundary(3);
    EXPECT_EQ(after.current_packets(), 0);
    EXPECT_EQ(after.pmax, -1);
    ASSERT_EQ(after.waiting.size(), 2u);
    EXPECT_TRUE(sorted_by_emission(after.waiting));
    const PacketFields& preamble = by_id(after.waiting, 1);
    EXPECT_EQ(preamble.type, 1);
    EXPECT_EQ(preamble.emission_time, boundary(3 + back_off(draws[0])));
    const PacketFields& resolved = by_id(after.waiting, 2);
    EXPECT_EQ(resolved.type, 2);
    EXPECT_EQ(resolved.emission_time, boundary(3 + back_off(draws[1])));

    EXPECT_EQ(after.packet_success, 1);
    EXPECT_EQ(after.power_cumul, 3);
    EXPECT_DOUBLE_EQ(after.waiting_time_cumul, slot_end - generated);
    EXPECT_EQ(after.packet_loss, 0);
}

// In a collision the current packet is raised and backed off before the
// arriving one: C takes the first back-off draw, P the second.
class CollisionDrawOrderTest : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(CollisionDrawOrderTest, CurrentDrawsBeforeArrival) {
    const std::int32_t phase = GetParam();
    std::uint64_t seed = 1;
    std::vector<std::int32_t> draws = back_off_draws(seed, 2);
    while (draws[0] == draws[1]) draws = back_off_draws(++seed, 2);

    QueueRun queue(in_slot(3, 0.9), {{"waiting_time", kWaitingTime}, {"max_retrans_time", std::int32_t{10}}},
                   seed);
    queue.send_at(in_slot(3, 0.25), {.id = 1, .type = phase, .power = 2});
    queue.send_at(in_slot(3, 0.5), {.id = 2, .type = phase, .power = 2});
    queue.snapshot_at(in_slot(3, 0.75));
    queue.run();

    ASSERT_EQ(queue.snapshots().size(), 1u);
    const QueueState& state = queue.snapshots()[0];
    ASSERT_EQ(state.waiting.size(), 2u);
    EXPECT_TRUE(sorted_by_emission(state.waiting));
    EXPECT_EQ(by_id(state.waiting, 1).emission_time, boundary(3 + back_off(draws[0])));
    EXPECT_EQ(by_id(state.waiting, 2).emission_time, boundary(3 + back_off(draws[1])));
}

INSTANTIATE_TEST_SUITE_P(Contention, CollisionDrawOrderTest, ::testing::Values(0, 2),
                         [](const auto& info) { return info.param == 0 ? "Preamble" : "Data"; });

// cpch_flag 1 sends a winning preamble to collision resolution, any other
// value straight to the data phase.
struct Routing {
    std::string name;
    std::int32_t cpch_flag;
    std::int32_t expected_type;
};

class RoutingTest : public ::testing::TestWithParam<Routing> {};

TEST_P(RoutingTest, PhaseOfTheFlag) {
    const Routing& c = GetParam();
    QueueRun queue(
        in_slot(7, 0.9),
        {{"waiting_time", kWaitingTime}, {"max_retrans_time", std::int32_t{1}}, {"cpch_flag", c.cpch_flag}});
    queue.send_at(in_slot(2, 0.5), {.id = 1, .type = 0});
    queue.snapshot_at(in_slot(3, 0.25));
    queue.snapshot_at(in_slot(7, 0.75));  // after its return at slot 3 + 4
    queue.run();

    ASSERT_EQ(queue.snapshots().size(), 2u);
    ASSERT_EQ(queue.snapshots()[0].waiting.size(), 1u);
    const PacketFields& filed = queue.snapshots()[0].waiting[0];
    EXPECT_EQ(filed.type, c.expected_type);
    EXPECT_EQ(filed.emission_time, boundary(3 + kBackOffSlots));

    const QueueState& back = queue.snapshots()[1];
    EXPECT_TRUE(back.waiting.empty());
    const auto& current = c.expected_type == 1 ? back.collision : back.data;
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->id, 1);
    EXPECT_EQ(back.current_packets(), 1);
}

INSTANTIATE_TEST_SUITE_P(Queue, RoutingTest,
                         ::testing::Values(Routing{"FlagOneGoesToCollisionResolution", 1, 1},
                                           Routing{"FlagZeroGoesToData", 0, 2},
                                           Routing{"FlagFiveGoesToData", 5, 2}),
                         [](const auto& info) { return info.param.name; });

TEST(WaitingList, StaysInEmissionOrderAndResentTakesTheEarliest) {
    QueueRun queue(in_slot(6, 0.9));
    queue.send_at(in_slot(2, 0.1), {.id = 1, .power = 3});
    queue.send_at(in_slot(2, 0.25), {.id = 2, .power = 1});  // beaten: due at slot 6
    queue.snapshot_at(in_slot(2, 0.6));
    queue.snapshot_at(in_slot(3, 0.25));                    // 1 won slot 2: due at slot 7, filed at the head
    queue.send_at(in_slot(3, 0.3), {.id = 4, .power = 3});  // wins slot 3: due at slot 8
    queue.send_at(in_slot(3, 0.4), {.id = 3, .power = 1});  // beaten: due at slot 7, after 1 in the list
    queue.snapshot_at(in_slot(3, 0.6));
    queue.snapshot_at(in_slot(6, 0.5));
    queue.run();

    ASSERT_EQ(queue.snapshots().size(), 4u);
    EXPECT_EQ(ids(queue.snapshots()[0].waiting), (std::vector<std::int32_t>{2}));
    EXPECT_EQ(ids(queue.snapshots()[1].waiting), (std::vector<std::int32_t>{2, 1}));
    EXPECT_EQ(ids(queue.snapshots()[2].waiting), (std::vector<std::int32_t>{2, 3, 1}));
    EXPECT_TRUE(sorted_by_emission(queue.snapshots()[2].waiting));

    const QueueState& resent = queue.snapshots()[3];
    EXPECT_EQ(ids(resent.waiting), (std::vector<std::int32_t>{3, 1, 4}));
    ASSERT_TRUE(resent.preamble.has_value()) << "first in its slot, so dominant";
    EXPECT_EQ(resent.preamble->id, 2);
    EXPECT_EQ(resent.preamble->power, 2);
    EXPECT_EQ(resent.packet_generated, 4) << "a resent packet is not counted again";
}

// A collision-resolution winner is due n + waiting_time slots on, but its
// PACKET_RESENT fires after two slots and takes the earliest waiting packet.
// That interrupt falls on a slot boundary, so the packet it takes contends
// in the slot that begins there.
TEST(WaitingList, TwoSlotResentOfResolutionWinnerTakesEarliestPacket) {
    constexpr int k = 2;
    QueueRun queue(in_slot(k + 4, 0.9));
    queue.send_at(in_slot(k, 0.1), {.id = 1, .type = 2, .power = 3});   // delivered at k + 1
    queue.send_at(in_slot(k, 0.25), {.id = 2, .type = 0, .power = 1});  // beaten: due at k + 4
    queue.send_at(in_slot(k, 0.5), {.id = 3, .type = 1});               // wins resolution
    queue.snapshot_at(in_slot(k + 1, 0.5));
    queue.snapshot_at(in_slot(k + 3, 0.5));
    queue.snapshot_at(in_slot(k + 4, 0.5));
    queue.run();

    ASSERT_EQ(queue.snapshots().size(), 3u);
    const QueueState& filed = queue.snapshots()[0];
    EXPECT_EQ(ids(filed.waiting), (std::vector<std::int32_t>{2, 3}));
    EXPECT_EQ(by_id(filed.waiting, 3).type, 2);
    EXPECT_EQ(by_id(filed.waiting, 3).emission_time, boundary(k + 1 + kBackOffSlots));
    EXPECT_EQ(filed.packet_success, 1);

    // The two-slot interrupt (at boundary k + 3) took packet 2 early; it is
    // the first packet of slot k + 3.
    const QueueState& early = queue.snapshots()[1];
    EXPECT_EQ(ids(early.waiting), (std::vector<std::int32_t>{3}));
    ASSERT_TRUE(early.preamble.has_value());
    EXPECT_EQ(early.preamble->id, 2);

    // Packet 2's own interrupt (boundary k + 4) then takes packet 3, while
    // packet 2, moved on at that boundary, waits in collision resolution.
    const QueueState& own = queue.snapshots()[2];
    EXPECT_EQ(ids(own.waiting), (std::vector<std::int32_t>{2}));
    EXPECT_EQ(by_id(own.waiting, 2).type, 1);
    ASSERT_TRUE(own.data.has_value());
    EXPECT_EQ(own.data->id, 3);
}

}  // namespace
}  // namespace cpchsim::models_test
