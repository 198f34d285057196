// The end of a queue's run: its eight scalars, and a queue that stays
// stopped when interrupts still reach it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "queue_fixture.hpp"

namespace cpchsim::models_test {
namespace {

const std::vector<std::string> kQueueScalars{"% Packets received/generated",
                                             "Mean waiting slot / Packet",
                                             "Waiting time cumul",
                                             "Packets generated",
                                             "Packets success",
                                             "Packets lost",
                                             "Packets queued",
                                             "Mean preambule number / Packet"};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct EndOfRun {
    std::string name;
    std::vector<SentPacket> packets;  // sent in slot 12, in this order
    double duration;
    std::vector<double> expected;  // the eight scalars; NaN where the division is 0/0
};

class EndOfRunTest : public ::testing::TestWithParam<EndOfRun> {};

TEST_P(EndOfRunTest, EightScalars) {
    const EndOfRun& c = GetParam();
    QueueRun queue(c.duration);
    double time = in_slot(12, 0.25);
    for (const SentPacket& packet : c.packets) {
        queue.send_at(time, packet);
        time += 0.1 * kSlot;
    }
    const RunResults& results = queue.run();

    const ProcessResults& scalars = queue.queue_results();
    ASSERT_EQ(scalar_names(scalars), kQueueScalars);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        const double value = scalars.scalars[i].value;
        if (std::isnan(c.expected[i]))
            EXPECT_TRUE(std::isnan(value)) << kQueueScalars[i] << " = " << value;
        else
            EXPECT_NEAR(value, c.expected[i], 1e-9 * std::max(1.0, std::abs(c.expected[i])))
                << kQueueScalars[i];
    }
    EXPECT_EQ(results.packets.never_destroyed, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Queue, EndOfRunTest,
    ::testing::Values(
        EndOfRun{"NoArrival", {}, 0.05, {kNaN, kNaN, 0, 0, 0, 0, 0, kNaN}},
        // A resolution winner is filed at the boundary and still waits at the end.
        EndOfRun{"ArrivalsWithoutDelivery",
                 {{.id = 1, .type = 1}},
                 in_slot(13, 0.5),
                 {0, kNaN, 0, 1, 0, 0, 1, kNaN}},
        // Delivered at boundary 13, ten slots after it was generated, after
        // three preambles.
        EndOfRun{"OneDelivery",
                 {{.id = 1, .type = 2, .power = 3, .generated_time = boundary(13) - 10 * kSlot}},
                 in_slot(13, 0.5),
                 {100, 10, 10 * kSlot, 1, 1, 0, 0, 3}},
        // Two of three are lost in collision resolution; the third waits.
        EndOfRun{"LossesCounted",
                 {{.id = 1, .type = 1, .power = 5}, {.id = 2, .type = 1, .power = 5}, {.id = 3, .type = 0}},
                 in_slot(13, 0.5),
                 {0, kNaN, 0, 3, 0, 2, 1, kNaN}},
        // A type of no phase is counted lost (and destroyed, see never_destroyed).
        EndOfRun{
            "UnknownTypeIsLost", {{.id = 1, .type = 3}}, in_slot(13, 0.5), {0, kNaN, 0, 1, 0, 1, 0, kNaN}}),
    [](const auto& info) { return info.param.name; });

// A queue whose process is made to leave idle by an interrupt of no known
// code: the frame then goes on into stop in the middle of the run, and every
// later interrupt reaches a stopped queue.
struct StoppableQueue {
    static inline PrimModelProc queue_model = nullptr;
    static inline double kick_time = 0.0;

    static void model() {
        const bool first = prim_intrpt_type() == PRIM_INTRPT_BEGIN_SIM;
        queue_model();
        if (first) prim_intrpt_schedule_self(kick_time, 5);
    }

    static Catalog catalog() {
        void* module = dlopen(module_path().c_str(), RTLD_NOW);
        if (module == nullptr) throw std::runtime_error(dlerror());
        const auto entry = [module](const char* name) {
            void* symbol = dlsym(module, name);
            if (symbol == nullptr) throw std::runtime_error(std::string("no entry point ") + name);
            return symbol;
        };
        queue_model = reinterpret_cast<PrimModelProc>(entry("umts_queue_cpch"));
        Catalog catalog = model_catalog();
        ModelSpec spec = *catalog.find_model("umts_queue_cpch");
        spec.name = "stoppable_queue";
        spec.module.clear();
        spec.entry_points =
            ModelEntryPoints{model, reinterpret_cast<PrimModelInitProc>(entry("umts_queue_cpch_init")),
                             reinterpret_cast<PrimModelDiagProc>(entry("umts_queue_cpch_diag")),
                             reinterpret_cast<PrimModelTerminateProc>(entry("umts_queue_cpch_terminate")),
                             reinterpret_cast<PrimModelSvarProc>(entry("umts_queue_cpch_svar"))};
        catalog.models.push_back(spec);
        return catalog;
    }
};

TEST(QueueStop, LateInterruptsLeaveAStoppedQueueAlone) {
    StoppableQueue::kick_time = in_slot(3, 0.5);
    QueueRun queue(boundary(100), QueueRun::default_attributes(), 1, StoppableQueue::catalog(),
                   "stoppable_queue");
    queue.send_at(in_slot(3, 0.1), {.id = 1, .power = 3});
    queue.send_at(in_slot(3, 0.2), {.id = 2, .power = 1});  // beaten: its PACKET_RESENT comes after the stop
    queue.send_at(in_slot(5, 0.5), {.id = 3});              // reaches a stopped queue
    queue.snapshot_at(in_slot(3, 0.4));
    queue.snapshot_at_end();
    const RunResults& results = queue.run();

    ASSERT_EQ(queue.snapshots().size(), 2u);
    EXPECT_EQ(queue.snapshots()[0].waiting.size(), 1u);
    const QueueState& end = queue.snapshots()[1];
    EXPECT_TRUE(end.list_released);
    EXPECT_EQ(end.state_index, 2 * 2 + 1) << "waiting in stop";
    EXPECT_EQ(end.packet_generated, 2);
    ASSERT_TRUE(end.preamble.has_value()) << "the current preamble is kept, not moved on";
    EXPECT_EQ(end.preamble->id, 1);

    // The scalars were written once, when the queue stopped, with one packet queued.
    const ProcessResults& scalars = queue.queue_results();
    ASSERT_EQ(scalar_names(scalars), kQueueScalars);
    EXPECT_EQ(scalars.scalars[6].value, 1.0);

    // No more slot boundaries after the stop: only the few events of the script
    // and the late interrupts ran in these hundred slots.
    EXPECT_LT(results.events, 20u);
    const auto errors = messages_of_kind(results, MessageKind::ModelError);
    EXPECT_GE(errors.size(), 2u);
    bool stop_reported = false;
    for (const auto& line : errors) stop_reported = stop_reported || line.find("stop") != std::string::npos;
    EXPECT_TRUE(stop_reported);
    EXPECT_EQ(results.packets.in_streams, 1u);
    EXPECT_EQ(results.packets.never_destroyed, 0u);
}

}  // namespace
}  // namespace cpchsim::models_test
