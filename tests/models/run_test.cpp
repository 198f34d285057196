// A source and a queue run together on the kernel with their defaults.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model_test_support.hpp"

namespace cpchsim::models_test {
namespace {

// Runs a source feeding a queue for 60 s with seed 42 and checks the outcome from two sides: the
// scalars that the processes wrote, and the model state that the script copies into a WholeRun as
// the simulation ends. One test balances the packets and recomputes the scalars from that state;
// the other repeats the run and demands equal values. The results pointer refers to what run()
// returned by reference, so both tests keep their ScriptedRun alive while they read it.
struct WholeRun {
    const RunResults* results = nullptr;
    std::int32_t source_packets = 0;
    QueueState queue_end;
};

// Source (process 0) to queue (process 1) for 60 s; the script (process 2)
// reads both blocks after they have handled the end of the simulation.
class WholeRunTest : public ::testing::Test {
protected:
    static WholeRun run_once(ScriptedRun& run) {
        WholeRun whole;
        // The order of the add calls fixes the process numbers by which the tests look up results:
        // source 0, queue 1.
        const std::size_t source = run.add("umts_source");
        const std::size_t queue = run.add("umts_queue_cpch");
        run.add_script();
        run.connect(source, queue);
        QueueProbe probe(run.simulation(), queue);
        auto* packet_id = static_cast<std::int32_t*>(run.simulation().state_variable(source, "packet_id"));
        // The hook captures whole by reference, which holds because it fires inside run.run()
        // below, before this function returns. A ScriptedRun passed here is therefore good for one
        // run.
        run.script.at_end = [&whole, probe, packet_id] {
            whole.queue_end = probe.read();
            whole.source_packets = *packet_id;
        };
        whole.results = &run.run();
        return whole;
    }

    static RunConfig config() {
        RunConfig config;
        config.duration = 60.0;
        config.seed = 42;
        return config;
    }
};

TEST_F(WholeRunTest, ConservesPacketsAndWritesAllScalars) {
    ScriptedRun run(config());
    const WholeRun whole = run_once(run);
    const RunResults& results = *whole.results;
    EXPECT_EQ(results.end, RunEnd::Completed);
    EXPECT_EQ(results.model_errors, 0u);
    EXPECT_EQ(results.warnings, 0u);

    const ProcessResults& source = process_results(results, 0);
    const ProcessResults& queue = process_results(results, 1);
    // These are assertions because the checks below index the scalars by position; scalars[6], for
    // example, must be "Packets queued".
    ASSERT_EQ(scalar_names(source), (std::vector<std::string>{"Packets/slot", "inter_mean", "lambda"}));
    ASSERT_EQ(scalar_names(queue),
              (std::vector<std::string>{"% Packets received/generated", "Mean waiting slot / Packet",
                                        "Waiting time cumul", "Packets generated", "Packets success",
                                        "Packets lost", "Packets queued", "Mean preambule number / Packet"}));

    const QueueState& end = whole.queue_end;
    // The success count is a divisor below, so it must not be zero.
    ASSERT_GT(end.packet_generated, 1000);
    ASSERT_GT(end.packet_success, 0);
    const double queued = queue.scalars[6].value;
    // Each generated packet must be in exactly one place at the end. The queued count comes from
    // the scalar and the rest from the state, so the balance also ties the two together.
    EXPECT_EQ(end.packet_generated, end.packet_success + end.packet_loss + static_cast<std::int32_t>(queued) +
                                        end.current_packets());
    // Packets that the source numbered but the queue has not counted must still be in a stream.
    EXPECT_EQ(static_cast<std::uint64_t>(whole.source_packets),
              static_cast<std::uint64_t>(end.packet_generated) + results.packets.in_streams);
    EXPECT_EQ(results.packets.never_destroyed, 0u);

    const double generated = end.packet_generated;
    const double success = end.packet_success;
    EXPECT_DOUBLE_EQ(queue.scalars[0].value, success / generated * 100.0);
    // The cumulated time is in seconds: 5.77 s over 1000 packets is 0.00577 s each, or 10 slots.
    EXPECT_DOUBLE_EQ(queue.scalars[1].value, end.waiting_time_cumul / success / 0.000577);
    EXPECT_DOUBLE_EQ(queue.scalars[2].value, end.waiting_time_cumul);
    EXPECT_EQ(queue.scalars[3].value, generated);
    EXPECT_EQ(queue.scalars[4].value, success);
    EXPECT_EQ(queue.scalars[5].value, end.packet_loss);
    EXPECT_DOUBLE_EQ(queue.scalars[7].value, end.power_cumul / success);
    EXPECT_GE(queue.scalars[7].value, 1.0);
    EXPECT_LE(queue.scalars[7].value, 8.0);

    // The rate is taken over the whole run, about 103986 slots.
    EXPECT_DOUBLE_EQ(source.scalars[0].value, whole.source_packets / (60.0 / 0.000577));
    EXPECT_EQ(source.scalars[1].value, 12.0);
    EXPECT_DOUBLE_EQ(source.scalars[2].value, 1.0 / 12.0);
}

TEST_F(WholeRunTest, OneSeedGivesIdenticalResults) {
    ScriptedRun first_run(config());
    const WholeRun first = run_once(first_run);
    ScriptedRun second_run(config());
    const WholeRun second = run_once(second_run);

    EXPECT_EQ(first.results->events, second.results->events);
    // Sizes are asserted before the loops, since one run's indices are used on the other's
    // vectors.
    ASSERT_EQ(first.results->processes.size(), second.results->processes.size());
    for (std::size_t p = 0; p < first.results->processes.size(); ++p) {
        const auto& a = first.results->processes[p];
        const auto& b = second.results->processes[p];
        ASSERT_EQ(a.scalars.size(), b.scalars.size());
        for (std::size_t i = 0; i < a.scalars.size(); ++i) {
            EXPECT_EQ(a.scalars[i].name, b.scalars[i].name);
            // Values are compared without tolerance, because a repeated seed must reproduce each
            // bit, not just similar totals.
            EXPECT_EQ(a.scalars[i].value, b.scalars[i].value) << a.scalars[i].name;
        }
        ASSERT_EQ(a.statistics.size(), b.statistics.size());
        for (std::size_t i = 0; i < a.statistics.size(); ++i) {
            EXPECT_EQ(a.statistics[i].count, b.statistics[i].count) << a.statistics[i].name;
            EXPECT_EQ(a.statistics[i].sum, b.statistics[i].sum) << a.statistics[i].name;
        }
    }
}

}  // namespace
}  // namespace cpchsim::models_test
