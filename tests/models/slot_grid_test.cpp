// The models' times on the slot grid, the rule for a packet that arrives at a
// slot boundary, begin interrupts before anything else, and each process's
// random streams, under every tie order of the kernel.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "model_test_support.hpp"
#include "queue_fixture.hpp"

namespace {

// Every self-interrupt time that a process asks for while recording is on,
// with the asking process: this definition stands in front of the kernel's
// (the test program exports it) and hands each call on.
struct Scheduled {
    PrimObjid process;
    double time;
};
bool g_recording = false;
std::vector<Scheduled> g_scheduled;

}  // namespace

extern "C" PrimEventHandle prim_intrpt_schedule_self(double time, int code) {
    using Schedule = PrimEventHandle (*)(double, int);
    static const auto kernel = reinterpret_cast<Schedule>(dlsym(RTLD_NEXT, "prim_intrpt_schedule_self"));
    if (g_recording) g_scheduled.push_back({prim_id_self(), time});
    return kernel(time, code);
}

namespace cpchsim::models_test {
namespace {

// Whether t is k x the slot time for a whole k, bit for bit.
bool on_grid(double t) { return static_cast<double>(std::llround(t / kSlot)) * kSlot == t; }

RunConfig config(double duration, std::uint64_t seed, TieOrder order = TieOrder::Fifo) {
    RunConfig c;
    c.duration = duration;
    c.seed = seed;
    c.tie_order = order;
    return c;
}

struct GridCase {
    std::string name;
    int sources;
    std::int32_t interarrival;
    double duration;
};

class SlotGridTest : public ::testing::TestWithParam<GridCase> {};

// Boundaries, back-offs, the two-slot resend and bursts all fall on the grid,
// however long the run; so do the emission times of the waiting packets.
TEST_P(SlotGridTest, EveryScheduledTimeIsAWholeNumberOfSlots) {
    const GridCase& c = GetParam();
    ScriptedRun run(config(c.duration, 3));
    const std::size_t queue = run.add("umts_queue_cpch");
    for (int i = 0; i < c.sources; ++i) {
        run.connect(run.add("umts_source", {{"Interarrival Time", c.interarrival}}), queue);
    }
    const auto script = static_cast<PrimObjid>(run.add_script() + 1);
    QueueProbe probe(run.simulation(), queue);
    std::vector<PacketFields> waiting;
    for (int i = 1; i <= 100; ++i) {
        run.script.actions.emplace_back(c.duration * i / 101.0, [&] {
            for (const PacketFields& p : probe.read().waiting) waiting.push_back(p);
        });
    }

    g_scheduled.clear();
    g_recording = true;
    const RunResults& results = run.run();
    g_recording = false;

    EXPECT_EQ(results.model_errors, 0u);
    ASSERT_GT(g_scheduled.size(), 1000u);
    std::size_t off_grid = 0;
    for (const Scheduled& s : g_scheduled) off_grid += s.process == script || on_grid(s.time) ? 0 : 1;
    EXPECT_EQ(off_grid, 0u) << "of " << g_scheduled.size();
    ASSERT_FALSE(waiting.empty());
    for (const PacketFields& p : waiting) {
        EXPECT_TRUE(on_grid(p.emission_time)) << p.emission_time;
        EXPECT_TRUE(on_grid(p.generated_time)) << p.generated_time;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, SlotGridTest,
                         ::testing::Values(GridCase{"DefaultSource", 1, 12, 60.0},
                                           GridCase{"Saturated64Sources", 64, 12, 2.0}),
                         [](const auto& info) { return info.param.name; });

// A packet that arrives at a slot boundary contends in the slot that begins
// there, fresh or backed off, whatever the tie order and the contest order.
// Packet 2 is beaten in slot 2 and comes back at boundary 6 (power 2), where
// the script also sends packet 3 (power 1): the two collide in slot 6 and
// both back off, and slot 5 (which ends there) has no winner. A queue that
// judges as it hears has played out slot 6 within it; any other, at its end.
struct BoundaryCase {
    std::string name;
    TieOrder order;
    std::uint64_t seed;
    std::string contest_order = "arrival";
};

class BoundaryRuleTest : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(BoundaryRuleTest, ArrivalsAtABoundaryContendInTheSlotThatBegins) {
    const BoundaryCase& c = GetParam();
    const int seen_in = c.contest_order == "arrival" ? 6 : 7;
    ScriptedRun run(config(in_slot(7, 0.9), c.seed, c.order));
    std::vector<std::pair<std::string, Value>> attributes = QueueRun::default_attributes();
    attributes.push_back(contest_order(c.contest_order));
    const std::size_t queue = run.add("umts_queue_cpch", attributes);
    const std::size_t script = run.add_script();
    run.connect(script, queue);
    QueueProbe probe(run.simulation(), queue);
    std::vector<QueueState> seen;
    auto& actions = run.script.actions;
    actions.emplace_back(in_slot(2, 0.1), [] { send_packet({.id = 1, .type = 0, .power = 3}); });
    actions.emplace_back(in_slot(2, 0.2), [] { send_packet({.id = 2, .type = 0, .power = 1}); });
    actions.emplace_back(boundary(6), [] { send_packet({.id = 3, .type = 0, .power = 1}); });
    actions.emplace_back(in_slot(5, 0.5), [&] { seen.push_back(probe.read()); });
    actions.emplace_back(in_slot(seen_in, 0.5), [&] { seen.push_back(probe.read()); });
    run.run();

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(ids(seen[0].waiting), (std::vector<std::int32_t>{2, 1}));
    const QueueState& slot6 = seen[1];
    EXPECT_FALSE(slot6.preamble.has_value()) << "a collision in slot 6";
    EXPECT_EQ(slot6.packet_generated, 3);
    std::set<std::int32_t> backed_off;
    for (const PacketFields& p : slot6.waiting) {
        if (p.id == 1) continue;  // in collision resolution, due at slot 7
        backed_off.insert(p.id);
        EXPECT_EQ(p.emission_time, boundary(6 + kBackOffSlots)) << "id " << p.id;
        EXPECT_EQ(p.power, p.id == 2 ? 3 : 2) << "id " << p.id;
    }
    EXPECT_EQ(backed_off, (std::set<std::int32_t>{2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Orders, BoundaryRuleTest,
                         ::testing::Values(BoundaryCase{"Fifo", TieOrder::Fifo, 1},
                                           BoundaryCase{"Lifo", TieOrder::Lifo, 1},
                                           BoundaryCase{"RandomSeed1", TieOrder::Random, 1},
                                           BoundaryCase{"RandomSeed2", TieOrder::Random, 2},
                                           BoundaryCase{"RandomSeed3", TieOrder::Random, 3},
                                           BoundaryCase{"RandomSeed4", TieOrder::Random, 4},
                                           BoundaryCase{"FifoRandom", TieOrder::Fifo, 1, "random"},
                                           BoundaryCase{"LifoRandom", TieOrder::Lifo, 1, "random"},
                                           BoundaryCase{"LifoOldest", TieOrder::Lifo, 1, "oldest_first"},
                                           BoundaryCase{"FifoNewest", TieOrder::Fifo, 2, "newest_first"},
                                           BoundaryCase{"RandomRandom", TieOrder::Random, 3, "random"}),
                         [](const auto& info) { return info.param.name; });

// With the queue declared before its sources, the queue still begins before
// any packet reaches it, under every tie order.
class BeginFirstTest : public ::testing::TestWithParam<TieOrder> {};

TEST_P(BeginFirstTest, QueueDeclaredFirstHasNoModelErrors) {
    std::uint64_t errors = 0;
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        ScriptedRun run(config(1.0, seed, GetParam()));
        const std::size_t queue = run.add("umts_queue_cpch");
        for (int i = 0; i < 2; ++i)
            run.connect(run.add("umts_source", {{"Interarrival Time", std::int32_t{1}}}), queue);
        errors += run.run().model_errors;
    }
    EXPECT_EQ(errors, 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, BeginFirstTest,
                         ::testing::Values(TieOrder::Fifo, TieOrder::Lifo, TieOrder::Random),
                         [](const auto& info) { return std::string(to_string(info.param)); });

// Each source draws from streams of its own: a third source leaves the burst
// times and priorities of the first two as they were.
TEST(Streams, AThirdSourceLeavesTheFirstTwoAsTheyWere) {
    const auto bursts = [](int sources) {
        ScriptedRun run(config(5.0, 17));
        std::vector<std::size_t> source;
        for (int i = 0; i < sources; ++i) source.push_back(run.add("umts_source"));
        const std::size_t sink = run.add_script();
        // Only the first two reach the sink; the third's output goes nowhere.
        run.connect(source[0], sink);
        run.connect(source[1], sink);
        run.run();
        std::vector<std::pair<double, std::int32_t>> seen;
        for (const auto& r : run.script.received) seen.emplace_back(r.fields.generated_time, r.fields.id);
        return seen;
    };
    const auto two = bursts(2);
    ASSERT_GT(two.size(), 100u);
    EXPECT_EQ(bursts(3), two);
}

// The same scenario begun at 0 and 2^20 slots later plays out slot for slot
// the same (the source's "Packets/slot" divides by the absolute time, so the
// scalars are left aside).
TEST(SlotGrid, AStartFarOnTheGridGivesTheSameTrajectory) {
    constexpr int kSlots = 20000;
    const auto trajectory = [](std::int64_t offset) {
        const double start = static_cast<double>(offset) * kSlot;
        ScriptedRun run(config(start + kSlots * kSlot, 5));
        const std::size_t source = run.add("umts_source", {{"Interarrival Time", std::int32_t{6}}}, start);
        const std::size_t queue = run.add("umts_queue_cpch", {}, start);
        run.connect(source, queue);
        run.add_script();
        QueueProbe probe(run.simulation(), queue);
        std::vector<std::vector<std::int32_t>> seen;
        for (int k = 0; k < kSlots; k += 7) {
            run.script.actions.emplace_back(in_slot(static_cast<int>(offset) + k, 0.5), [&seen, probe] {
                const QueueState q = probe.read();
                seen.push_back({q.pmax, q.packet_generated, q.packet_success, q.packet_loss, q.power_cumul,
                                static_cast<std::int32_t>(q.waiting.size()), q.current_packets()});
            });
        }
        EXPECT_EQ(run.run().model_errors, 0u);
        return seen;
    };
    const auto at_zero = trajectory(0);
    ASSERT_EQ(at_zero.size(), static_cast<std::size_t>((kSlots + 6) / 7));
    ASSERT_GT(at_zero.back()[2], 1000);
    EXPECT_EQ(trajectory(std::int64_t{1} << 20), at_zero);
}

}  // namespace
}  // namespace cpchsim::models_test
