// Contention within one slot: the power contests of the preamble and data
// phases, the shared pmax, and the collision-resolution contest.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "queue_fixture.hpp"

namespace cpchsim::models_test {
namespace {

// A packet left waiting after the contest: its id and counters.
struct Waiting {
    std::int32_t id;
    std::int32_t power;
    std::int32_t failure;
    bool operator==(const Waiting&) const = default;
};

std::vector<Waiting> waiting_by_id(const QueueState& state) {
    std::vector<Waiting> result;
    for (const auto& packet : state.waiting) result.push_back({packet.id, packet.power, packet.failure});
    std::sort(result.begin(), result.end(), [](const Waiting& a, const Waiting& b) { return a.id < b.id; });
    return result;
}

std::optional<PacketFields> current_of_phase(const QueueState& state, std::int32_t phase) {
    return phase == 0 ? state.preamble : state.data;
}

// C (id 1) arrives first and becomes current; P (id 2) then contends with it.
struct PowerContest {
    std::string name;
    std::int32_t phase;  // 0 preamble, 2 data
    std::int32_t c_power, c_failure;
    std::int32_t p_power, p_failure;
    std::int32_t expected_current;  // id, 0 for none
    std::vector<Waiting> expected_waiting;
    std::int32_t expected_pmax;
    std::int32_t expected_loss;
};

class PowerContestTest : public ::testing::TestWithParam<PowerContest> {};

TEST_P(PowerContestTest, Decides) {
    const PowerContest& c = GetParam();
    QueueRun queue(in_slot(3, 0.9));
    queue.send_at(in_slot(3, 0.25), {.id = 1, .type = c.phase, .power = c.c_power, .failure = c.c_failure});
    queue.send_at(in_slot(3, 0.5), {.id = 2, .type = c.phase, .power = c.p_power, .failure = c.p_failure});
    queue.snapshot_at(in_slot(3, 0.75));
    queue.run();

    ASSERT_EQ(queue.snapshots().size(), 1u);
    const QueueState& state = queue.snapshots()[0];
    const auto current = current_of_phase(state, c.phase);
    EXPECT_EQ(current ? current->id : 0, c.expected_current);
    if (current) {
        // A current packet keeps its counters: C when P is lost in a
        // collision, P when it dominates.
        const bool is_c = current->id == 1;
        EXPECT_EQ(current->power, is_c ? c.c_power : c.p_power);
        EXPECT_EQ(current->failure, is_c ? c.c_failure : c.p_failure);
    }
    EXPECT_FALSE(current_of_phase(state, c.phase == 0 ? 2 : 0).has_value());
    EXPECT_EQ(waiting_by_id(state), c.expected_waiting);
    for (const auto& packet : state.waiting) {
        EXPECT_EQ(packet.emission_time, boundary(3 + kBackOffSlots)) << "id " << packet.id;
        EXPECT_EQ(packet.type, c.phase) << "a back-off keeps the phase";
    }
    EXPECT_EQ(state.pmax, c.expected_pmax);
    EXPECT_EQ(state.packet_loss, c.expected_loss);
    EXPECT_EQ(state.packet_generated, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Contention, PowerContestTest,
    ::testing::Values(
        // Preamble phase: the counter is the power.
        PowerContest{"PreambleDiffTwoDominates", 0, 1, 0, 3, 0, 2, {{1, 2, 0}}, 3, 0},
        PowerContest{"PreambleDiffOneCollides", 0, 1, 0, 2, 0, 0, {{1, 2, 0}, {2, 3, 0}}, 3, 0},
        PowerContest{"PreambleDiffMinusOneCollides", 0, 3, 0, 2, 0, 0, {{1, 4, 0}, {2, 3, 0}}, 3, 0},
        PowerContest{"PreambleDiffMinusTwoIsBeaten", 0, 3, 0, 1, 0, 1, {{2, 2, 0}}, 3, 0},
        // P raised from 8 is lost and the current preamble stays; pmax still
        // takes the raised power.
        PowerContest{"PreambleRaisedFromEightIsLost", 0, 8, 0, 8, 0, 1, {}, 9, 1},
        // P raised to 8 is kept; C raised from 8 is lost.
        PowerContest{"PreambleRaisedToEightIsKept", 0, 8, 0, 7, 0, 0, {{2, 8, 0}}, 8, 1},
        // Data phase: the counter is failure, the contest is still by power,
        // and pmax takes the power as it arrived.
        PowerContest{"DataDiffTwoDominates", 2, 1, 0, 3, 0, 2, {{1, 1, 1}}, 3, 0},
        PowerContest{"DataDiffOneCollides", 2, 1, 0, 2, 0, 0, {{1, 1, 1}, {2, 2, 1}}, 2, 0},
        PowerContest{"DataDiffMinusOneCollides", 2, 3, 0, 2, 0, 0, {{1, 3, 1}, {2, 2, 1}}, 3, 0},
        PowerContest{"DataDiffMinusTwoIsBeaten", 2, 3, 0, 1, 0, 1, {{2, 1, 1}}, 3, 0},
        PowerContest{"DataDominantLosesCurrentFromEight", 2, 1, 8, 3, 0, 2, {}, 3, 1},
        PowerContest{"DataDominantRaisesCurrentToEight", 2, 1, 7, 3, 0, 2, {{1, 1, 8}}, 3, 0},
        PowerContest{"DataDominantKeepsItsOwnFailure", 2, 1, 0, 3, 5, 2, {{1, 1, 1}}, 3, 0},
        PowerContest{"DataCollisionFromEightIsLost", 2, 2, 0, 2, 8, 1, {}, 2, 1},
        PowerContest{"DataBeatenFromEightIsLost", 2, 3, 0, 1, 8, 1, {}, 3, 1}),
    [](const auto& info) { return info.param.name; });

// The preamble and data phases share pmax: a packet of one phase is judged
// against the power heard in the other.
struct SharedPmax {
    std::string name;
    std::int32_t first_phase, first_power;
    std::int32_t second_phase;
    Waiting expected_waiting;
};

class SharedPmaxTest : public ::testing::TestWithParam<SharedPmax> {};

TEST_P(SharedPmaxTest, LaterPhaseBeaten) {
    const SharedPmax& c = GetParam();
    QueueRun queue(in_slot(4, 0.5));
    queue.send_at(in_slot(3, 0.25), {.id = 1, .type = c.first_phase, .power = c.first_power});
    queue.send_at(in_slot(3, 0.5), {.id = 2, .type = c.second_phase, .power = 1});
    queue.snapshot_at(in_slot(3, 0.75));
    queue.snapshot_at(in_slot(4, 0.25));
    queue.run();

    ASSERT_EQ(queue.snapshots().size(), 2u);
    const QueueState& in_contest = queue.snapshots()[0];
    EXPECT_EQ(waiting_by_id(in_contest), std::vector<Waiting>{c.expected_waiting});
    EXPECT_EQ(current_of_phase(in_contest, c.first_phase)->id, 1);
    EXPECT_FALSE(current_of_phase(in_contest, c.second_phase).has_value());
    EXPECT_EQ(in_contest.pmax, c.first_power);
    // The beaten packet still waits after the slot end: its phase had no winner.
    const auto after = ids(queue.snapshots()[1].waiting);
    EXPECT_NE(std::find(after.begin(), after.end(), 2), after.end());
    EXPECT_EQ(queue.snapshots()[1].packet_success, c.first_phase == 2 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Contention, SharedPmaxTest,
                         ::testing::Values(SharedPmax{"PreambleAfterData", 2, 3, 0, {2, 2, 0}},
                                           SharedPmax{"DataAfterPreamble", 0, 3, 2, {2, 1, 1}}),
                         [](const auto& info) { return info.param.name; });

// After a preamble collision pmax is the raised power: with pmax 3, a packet
// of power 4 collides and lifts pmax to 5, so only power 7 dominates next.
struct PmaxAfterCollision {
    std::string name;
    std::int32_t third_power;
    bool third_dominates;
};

class PmaxAfterCollisionTest : public ::testing::TestWithParam<PmaxAfterCollision> {};

TEST_P(PmaxAfterCollisionTest, SetsTheBar) {
    const PmaxAfterCollision& c = GetParam();
    QueueRun queue(in_slot(3, 0.9));
    queue.send_at(in_slot(3, 0.2), {.id = 1, .power = 3});
    queue.send_at(in_slot(3, 0.4), {.id = 2, .power = 4});
    queue.snapshot_at(in_slot(3, 0.5));
    queue.send_at(in_slot(3, 0.6), {.id = 3, .power = c.third_power});
    queue.snapshot_at(in_slot(3, 0.8));
    queue.run();

    ASSERT_EQ(queue.snapshots().size(), 2u);
    EXPECT_EQ(queue.snapshots()[0].pmax, 5);
    EXPECT_FALSE(queue.snapshots()[0].preamble.has_value());
    const QueueState& after = queue.snapshots()[1];
    if (c.third_dominates) {
        ASSERT_TRUE(after.preamble.has_value());
        EXPECT_EQ(after.preamble->id, 3);
        EXPECT_EQ(after.pmax, 7);
        EXPECT_EQ(waiting_by_id(after), (std::vector<Waiting>{{1, 4, 0}, {2, 5, 0}}));
    } else {
        EXPECT_FALSE(after.preamble.has_value());
        EXPECT_EQ(after.pmax, 7);
        EXPECT_EQ(waiting_by_id(after), (std::vector<Waiting>{{1, 4, 0}, {2, 5, 0}, {3, 7, 0}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Contention, PmaxAfterCollisionTest,
                         ::testing::Values(PmaxAfterCollision{"PowerSixCollides", 6, false},
                                           PmaxAfterCollision{"PowerSevenDominates", 7, true}),
                         [](const auto& info) { return info.param.name; });

// Collision resolution: C (id 1) is current when P (id 2) arrives.
struct Resolution {
    std::string name;
    bool c_present;
    std::int32_t c_priority, c_power;
    std::int32_t p_priority, p_power;
    std::int32_t expected_current;  // id, 0 for none
    std::int32_t expected_loss;
};

class ResolutionTest : public ::testing::TestWithParam<Resolution> {};

TEST_P(ResolutionTest, Decides) {
    const Resolution& c = GetParam();
    QueueRun queue(in_slot(3, 0.9));
    if (c.c_present)
        queue.send_at(in_slot(3, 0.25), {.id = 1, .type = 1, .power = c.c_power, .priority = c.c_priority});
    queue.send_at(in_slot(3, 0.5), {.id = 2, .type = 1, .power = c.p_power, .priority = c.p_priority});
    queue.snapshot_at(in_slot(3, 0.75));
    queue.run();

    ASSERT_EQ(queue.snapshots().size(), 1u);
    const QueueState& state = queue.snapshots()[0];
    EXPECT_EQ(state.collision ? state.collision->id : 0, c.expected_current);
    EXPECT_EQ(state.packet_loss, c.expected_loss);
    EXPECT_TRUE(state.waiting.empty()) << "collision resolution never backs off";
    EXPECT_EQ(state.pmax, -1) << "collision resolution leaves pmax alone";
    if (state.collision) {
        EXPECT_EQ(state.collision->power, c.expected_current == 1 ? c.c_power : c.p_power);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Contention, ResolutionTest,
    ::testing::Values(Resolution{"NoneCurrentTakesArrival", false, 0, 0, 0, 1, 2, 0},
                      Resolution{"HigherPriorityWinsWhateverPower", true, 0, 8, 1, 1, 2, 1},
                      Resolution{"LowerPriorityLosesWhateverPower", true, 1, 1, 0, 8, 1, 1},
                      Resolution{"PowerFiveBeatsCurrentThree", true, 0, 3, 0, 5, 2, 1},
                      Resolution{"CurrentFiveBeatsPowerThree", true, 1, 5, 1, 3, 1, 1},
                      Resolution{"PowersFiveAndFourLoseBoth", true, 0, 4, 0, 5, 0, 2},
                      Resolution{"PowersFourAndFiveLoseBoth", true, 0, 5, 0, 4, 0, 2},
                      Resolution{"EqualPowersLoseBoth", true, 1, 5, 1, 5, 0, 2}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace cpchsim::models_test
