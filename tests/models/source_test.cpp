// The traffic source: burst decisions, the packets and statistics of its
// bursts, its scalars, and the ways it stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "burst.hpp"
#include "cpchsim/host_testing.hpp"
#include "model_test_support.hpp"

namespace cpchsim::models_test {
namespace {

// Checks the traffic source by letting it send into a scripted sink and comparing what arrives
// with its statistics, its scalars and a separate replay of its random draws. The functions that
// turn a draw into a burst size and priority are tested directly; the other tests build a
// SourceRun, install script actions or an end hook, call run() and then read the received packets
// and results. Model variables are read inside those hooks, so their values belong to that moment
// of the simulation. The last tests cover a source that stops early or never starts.
struct BurstDraw {
    double draw;
    std::int32_t size;
    std::int32_t priority;
};

class BurstDecisionTest : public ::testing::TestWithParam<BurstDraw> {};

TEST_P(BurstDecisionTest, TruncatedDrawGivesSizeAndPriority) {
    const BurstDraw& c = GetParam();
    EXPECT_EQ(umts::burst_size_for_draw(c.draw), c.size) << c.draw;
    EXPECT_EQ(umts::burst_priority_for_draw(c.draw), c.priority) << c.draw;
}

// The cases sit on both sides of the limits. 49.9 truncates to 49 and stays at one packet with
// priority 0, while 50.0 gives two with priority 1; likewise 79.99 gives two and 80.0 three.
// Rounding to the nearest number would push 49.9 and 79.99 over their limits.
INSTANTIATE_TEST_SUITE_P(Source, BurstDecisionTest,
                         ::testing::Values(BurstDraw{1.0, 1, 0}, BurstDraw{49.0, 1, 0}, BurstDraw{49.9, 1, 0},
                                           BurstDraw{50.0, 2, 1}, BurstDraw{79.0, 2, 1},
                                           BurstDraw{79.99, 2, 1}, BurstDraw{80.0, 3, 1},
                                           BurstDraw{99.99, 3, 1}));

// A source feeding the scripted sink.
struct SourceRun {
    explicit SourceRun(RunConfig config, std::vector<std::pair<std::string, Value>> attributes = {},
                       Catalog catalog = model_catalog())
        : run(std::move(config), std::move(catalog)),
          source(run.add("umts_source", std::move(attributes))),
          sink(run.add_script()) {
        run.connect(source, sink);
    }
    // The cast is unchecked, so T must be the exact type of the model's variable. The constructor
    // has already added the source, so this can be called before the run, but hooks call it late
    // to read current values.
    template <class T>
    T* variable(const char* name) {
        return static_cast<T*>(run.simulation().state_variable(source, name));
    }

    // Must stay the first member: members are initialised in declaration order, and the
    // initialisers of source and sink both call run.add. The source is added before the script.
    ScriptedRun run;
    std::size_t source;
    std::size_t sink;
};

// The fixed default seed makes each run repeatable, so a statistical check that passes once does
// not fail by chance later.
RunConfig run_for(double duration, std::uint64_t seed = 7) {
    RunConfig config;
    config.duration = duration;
    config.seed = seed;
    return config;
}

TEST(Source, SendsBurstsOfNumberedPacketsSharingTimeAndPriority) {
    constexpr double kDuration = 10.0;
    SourceRun source(run_for(kDuration));
    std::int32_t packet_id = -1;
    source.run.script.at_end = [&] { packet_id = *source.variable<std::int32_t>("packet_id"); };
    const RunResults& results = source.run.run();
    const auto& received = source.run.script.received;
    ASSERT_FALSE(received.empty());
    EXPECT_GT(received.front().time, 0.0) << "the first burst comes one interarrival after START";

    // The exact time can serve as key because the packets of a burst carry the same double. The
    // map's ascending order is also needed below, where each gap is measured from the burst
    // before.
    std::map<double, std::vector<PacketFields>> bursts;
    for (std::size_t i = 0; i < received.size(); ++i) {
        const PacketFields& p = received[i].fields;
        // Ids start at 1 and have no gaps, in order of arrival, across burst limits too.
        EXPECT_EQ(p.id, static_cast<std::int32_t>(i + 1));
        // The packet arrives at the very time it was generated, so the stream adds no delay.
        EXPECT_EQ(p.generated_time, received[i].time);
        EXPECT_EQ(p.emission_time, p.generated_time);
        EXPECT_EQ(p.type, 0);
        EXPECT_EQ(p.failure, 0);
        EXPECT_EQ(p.power, 1);
        EXPECT_EQ(p.size, 90);
        bursts[p.generated_time].push_back(p);
    }
    EXPECT_EQ(packet_id, static_cast<std::int32_t>(received.size()));

    std::map<std::size_t, int> sizes;
    int priority_one = 0;
    int burst_count = 0;
    double previous = 0.0;
    double slots_total = 0.0;
    for (const auto& [time, packets] : bursts) {
        // A Poisson outcome of 0 puts two bursts on one time; only count the
        // groups that can be told apart.
        if (packets.size() <= 3) {
            // Merged groups hardly disturb these counts: with a mean of 12, a Poisson outcome of 0
            // has probability e^-12, about 6 in a million.
            ++sizes[packets.size()];
            for (const auto& p : packets) EXPECT_EQ(p.priority, packets.front().priority);
            // Priority is 0 or 1, so the sum counts the bursts with priority 1.
            priority_one += packets.front().priority;
            ++burst_count;
        }
        const double slots = (time - previous) / kSlot;
        EXPECT_NEAR(slots, std::round(slots), 1e-6) << "bursts lie a whole number of slots apart";
        // The gaps add up to the last burst time in slots, counted from 0, so dividing by the
        // number of distinct times gives the mean interarrival.
        slots_total += slots;
        previous = time;
    }

    // Draws of uniform(1,100) below 50 give 1 packet, below 80 two, else three;
    // below 50 priority 0. Tolerances are four standard errors.
    const double n = burst_count;
    // The standard error of an observed share is sqrt(p(1-p)/n). In 10 s there are about 1444
    // bursts, so for p near one half the tolerance is about 0.053.
    const auto near = [n](double observed, double p) {
        EXPECT_NEAR(observed / n, p, 4.0 * std::sqrt(p * (1 - p) / n));
    };
    // The draw's range is 99 wide: 49 of it lies below 50, 30 between 50 and 80, and 20 above.
    // Priority 1 covers the last two parts, hence 50.
    near(sizes[1], 49.0 / 99.0);
    near(sizes[2], 30.0 / 99.0);
    near(sizes[3], 20.0 / 99.0);
    near(priority_one, 50.0 / 99.0);
    const double mean_slots = slots_total / static_cast<double>(bursts.size());
    // A Poisson variance equals its mean, so the standard error is sqrt(12/n); with some 1444
    // bursts the tolerance is about 0.36 slots.
    EXPECT_NEAR(mean_slots, 12.0, 4.0 * std::sqrt(12.0 / static_cast<double>(bursts.size())));

    const ProcessResults& source_results = process_results(results, source.source);
    const StatisticRecord* sent = statistic(source_results, "Generator.Traffic Sent (packets/sec)");
    const StatisticRecord* interarrivals =
        statistic(source_results, "Generator.Packet Interarrival Time (secs)");
    ASSERT_NE(sent, nullptr);
    ASSERT_NE(interarrivals, nullptr);
    EXPECT_EQ(sent->count, received.size());
    EXPECT_EQ(sent->sum, static_cast<double>(received.size()));
    // The statistic has one entry per burst, while the map merges bursts on one time, so it may be
    // larger but not smaller.
    EXPECT_GE(interarrivals->count, bursts.size());
    EXPECT_EQ(interarrivals->sum, static_cast<double>(interarrivals->count)) << "1.0 per burst";
}

// The source's draws, replayed from the seed on the kernel's engine: the
// interarrivals from the source's stream 1 (its first distribution, drawn in
// generate), the burst sizes and priorities from its stream 2. Burst times
// are whole slot counts times the slot. Gives the priority of each packet
// the source should send, with its burst time.
std::vector<std::pair<double, std::int32_t>> replayed_packets(std::uint64_t seed, std::size_t source,
                                                              double mean, double duration) {
    PrimDistribution* interarrival = prim_dist_load("poisson", mean, 0.0);
    PrimDistribution* client = prim_dist_load("uniform", 1.0, 100.0);
    std::vector<double> times;
    // Both streams are replayed on one engine, so their draws cannot be interleaved as in the
    // simulation. All interarrivals are drawn first, then the engine is reseeded for the sizes and
    // priorities.
    testing::reseed_detached_engine(testing::random_stream_seed(seed, source, 1));
    // The first burst comes after one interarrival, not at 0: outcomes 10 and 14 give slots 10 and
    // 24. Slots are summed as integers and multiplied once per burst, so no rounding error builds
    // up and the times can be compared exactly. A burst right at the end of the run still counts.
    for (auto slot = static_cast<std::int64_t>(prim_dist_outcome(interarrival));
         static_cast<double>(slot) * kSlot <= duration;
         slot += static_cast<std::int64_t>(prim_dist_outcome(interarrival)))
        times.push_back(static_cast<double>(slot) * kSlot);
    std::vector<std::pair<double, std::int32_t>> packets;
    testing::reseed_detached_engine(testing::random_stream_seed(seed, source, 2));
    for (const double time : times) {
        // Size and priority take consecutive draws of the same stream. Separate statements fix
        // their order; swapping them would give each burst the other's draw.
        const std::int32_t size = umts::burst_size_for_draw(prim_dist_outcome(client));
        const std::int32_t priority = umts::burst_priority_for_draw(prim_dist_outcome(client));
        for (std::int32_t i = 0; i < size; ++i) packets.emplace_back(time, priority);
    }
    prim_dist_unload(interarrival);
    prim_dist_unload(client);
    return packets;
}

TEST(Source, DrawsInterarrivalThenSizeThenPriority) {
    constexpr double kDuration = 0.5;
    constexpr std::uint64_t kSeed = 11;
    SourceRun source(run_for(kDuration, kSeed));
    source.run.run();

    const auto expected = replayed_packets(kSeed, source.source, 12.0, kDuration);
    std::vector<std::pair<double, std::int32_t>> sent;
    for (const auto& r : source.run.script.received)
        sent.emplace_back(r.fields.generated_time, r.fields.priority);
    // About 72 bursts fit into 0.5 s, so a shorter list would mean that the replay itself had gone
    // wrong and the comparison proved little.
    ASSERT_GT(expected.size(), 20u);
    EXPECT_EQ(sent, expected);
}

// A Poisson outcome of 0 schedules the next burst at the same time: with a
// mean of one slot, some bursts share their time with the one before.
TEST(Source, ZeroInterarrivalPutsTwoBurstsOnOneTime) {
    // With a mean of 1, about 37 in 100 outcomes are 0 (e^-1), so 200 slots give plenty of shared
    // times.
    SourceRun source(run_for(200 * kSlot), {{"Interarrival Time", std::int32_t{1}}});
    const RunResults& results = source.run.run();
    const auto& received = source.run.script.received;
    ASSERT_FALSE(received.empty());

    std::vector<double> times;
    for (const auto& r : received) times.push_back(r.fields.generated_time);
    // unique removes only neighbouring duplicates, which is enough because packets arrive in time
    // order.
    times.erase(std::unique(times.begin(), times.end()), times.end());
    const StatisticRecord* bursts =
        statistic(process_results(results, source.source), "Generator.Packet Interarrival Time (secs)");
    ASSERT_NE(bursts, nullptr);
    // Fewer distinct times than recorded bursts means that at least two bursts fell together.
    EXPECT_LT(times.size(), bursts->count);
    for (std::size_t i = 0; i < received.size(); ++i)
        EXPECT_EQ(received[i].fields.id, static_cast<std::int32_t>(i + 1));
}

TEST(Source, WritesItsScalarsAndCancelsThePendingBurstAtTheEnd) {
    constexpr double kDuration = 2.0;
    SourceRun source(run_for(kDuration), {{"Interarrival Time", std::int32_t{20}}});
    int pending_before = -1;
    int pending_after = -1;
    std::int32_t state_index = -1;
    std::int32_t packet_id = -1;
    // The run lasts about 3466.2 slots, so no slot boundary falls in its last nanosecond. All
    // bursts due within the run are over by then, and the pending one lies beyond the end.
    source.run.script.actions.emplace_back(kDuration - 1e-9, [&] {
        pending_before = prim_ev_valid(*source.variable<PrimEventHandle>("next_pk_evh"));
    });
    source.run.script.at_end = [&] {
        pending_after = prim_ev_valid(*source.variable<PrimEventHandle>("next_pk_evh"));
        // Reads the 32-bit word directly in front of own_id in the state block, which holds the
        // state index. The check depends on own_id keeping that place.
        state_index = *(source.variable<std::int32_t>("own_id") - 1);
        packet_id = *source.variable<std::int32_t>("packet_id");
    };
    const RunResults& results = source.run.run();

    EXPECT_EQ(pending_before, 1);
    EXPECT_EQ(pending_after, 0);
    EXPECT_EQ(state_index, 2 * 2 + 1) << "waiting in stop";
    const ProcessResults& scalars = process_results(results, source.source);
    ASSERT_EQ(scalar_names(scalars), (std::vector<std::string>{"Packets/slot", "inter_mean", "lambda"}));
    EXPECT_DOUBLE_EQ(scalars.scalars[0].value, packet_id / (kDuration / kSlot));
    EXPECT_EQ(scalars.scalars[1].value, 20.0);
    EXPECT_DOUBLE_EQ(scalars.scalars[2].value, 1.0 / 20.0);
    EXPECT_EQ(results.model_errors, 0u);
}

TEST(Source, StopsWhenPacketsCannotBeCreated) {
    Catalog catalog = model_catalog();
    // The format must go before SourceRun is built, as the catalog is handed over in its
    // constructor. Only this test's copy changes.
    std::erase_if(catalog.formats, [](const PacketFormatSpec& f) { return f.name == "umts_packet"; });
    SourceRun source(run_for(1.0), {}, catalog);
    std::int32_t packet_id = -1;
    source.run.script.at_end = [&] { packet_id = *source.variable<std::int32_t>("packet_id"); };
    const RunResults& results = source.run.run();

    EXPECT_TRUE(source.run.script.received.empty());
    const auto warnings = messages_of_kind(results, MessageKind::Major);
    // The counter also goes up for packets that could not be created, so it gives the number of
    // attempts: 1 to 3, the size of one burst.
    ASSERT_GE(packet_id, 1);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Warning: Invalid format packet"), packet_id)
        << "one warning per packet of the single burst";
    const ProcessResults& source_results = process_results(results, source.source);
    EXPECT_EQ(statistic(source_results, "Generator.Packet Interarrival Time (secs)")->count, 1u)
        << "no burst after STOP";
    EXPECT_EQ(statistic(source_results, "Generator.Traffic Sent (packets/sec)")->count,
              static_cast<std::uint64_t>(packet_id));
    // Every later code-2 interrupt (one per failed packet) and the end of the
    // run reach stop, which has no transition: each is reported, and the
    // scalars are written on the way back to stop.
    EXPECT_EQ(results.model_errors, static_cast<std::uint64_t>(packet_id));
    EXPECT_EQ(scalar_names(source_results).size(), 3u * static_cast<std::size_t>(packet_id));
}

struct Disabled {
    std::string name;
    std::int32_t interarrival;
    double duration;
    std::string warning;
};

class SourceDisabledTest : public ::testing::TestWithParam<Disabled> {};

TEST_P(SourceDisabledTest, WarnsAndSendsNothing) {
    const Disabled& c = GetParam();
    RunConfig config = run_for(c.duration);
    // Caps the run in case the source fails to stop: an interarrival of 0 could otherwise schedule
    // bursts at one time without end.
    config.event_limit = 1000;
    SourceRun source(config, {{"Interarrival Time", c.interarrival}});
    std::int32_t state_index = -1;
    // The index starts at -1, so the check below also shows that this hook ran, even in a run of
    // zero duration.
    source.run.script.at_end = [&] { state_index = *(source.variable<std::int32_t>("own_id") - 1); };
    const RunResults& results = source.run.run();

    EXPECT_TRUE(source.run.script.received.empty());
    const auto warnings = messages_of_kind(results, MessageKind::Major);
    // Comparing the whole list demands exactly one warning, not merely that the expected one is
    // present.
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    EXPECT_EQ(state_index, 2 * 2 + 1) << "in stop";
    const ProcessResults& source_results = process_results(results, source.source);
    EXPECT_EQ(statistic(source_results, "Generator.Packet Interarrival Time (secs)")->count, 0u);
}

// Zero and negative interarrivals must end in the same warning. The last case keeps the valid
// value 12, so that only the duration can be the cause.
INSTANTIATE_TEST_SUITE_P(Source, SourceDisabledTest,
                         ::testing::Values(Disabled{"InterarrivalZero", 0, 1.0,
                                                    "Warning: Invalid distribution for interarrival time."},
                                           Disabled{"InterarrivalNegative", -3, 1.0,
                                                    "Warning: Invalid distribution for interarrival time."},
                                           Disabled{"NoDuration", 12, 0.0,
                                                    "Warning: No duration for simulation aborted."}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace cpchsim::models_test
