// The words of the CPCH models, spelled once: the slot time and the slot
// grid both models count in, the access packet's field names and phases,
// the models' names, and every scalar and statistic they write, each with
// its unit and what it means. The models write these names and
// studies, reports and the viewer read them by the same constants; a test
// runs the models and fails on any name written that the table below does
// not hold.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace cpchsim::umts {

// One CPCH access slot in seconds of simulated time.
inline constexpr double kSlotTime = 0.000577;
static_assert(std::bit_cast<std::uint64_t>(kSlotTime) == 0x3F42E83A109D0636ULL);

// Field names of umts_packet, in creation order.
namespace field {
inline constexpr const char* kId = "id";                         // int
inline constexpr const char* kGeneratedTime = "generated_time";  // double, s
inline constexpr const char* kEmissionTime = "emission_time";    // double, s
inline constexpr const char* kType = "type";                     // int, access phase
inline constexpr const char* kFailure = "failure";               // int
inline constexpr const char* kPower = "power";                   // int
inline constexpr const char* kPriority = "priority";             // int
inline constexpr const char* kSize = "size";                     // int
}  // namespace field

// Access phases, the values of the field "type".
inline constexpr std::int32_t kPhasePreamble = 0;
inline constexpr std::int32_t kPhaseCollisionResolution = 1;
inline constexpr std::int32_t kPhaseData = 2;

// The slot grid. Slot k (a whole count from time 0) starts at k x kSlotTime,
// one rounded multiplication, and every time the models schedule or write is
// such a start: a time reached by adding slots to an earlier time would drift
// from the grid by its rounding, and whether a packet falls on a slot's start
// would then depend on the last bit of a sum.
using SlotIndex = std::int64_t;

inline double slot_start(SlotIndex k) { return static_cast<double>(k) * kSlotTime; }

// The slot in progress at time t (t >= 0): the latest k with slot_start(k) <= t.
// The quotient is only a first guess; the comparisons with the grid decide.
inline SlotIndex slot_at(double t) {
    const double guess = t / kSlotTime;
    // Truncation is the floor for the times a run has (from 0, far below
    // 2^53 slots), without a library call; any other guess still works.
    auto k = guess >= 0.0 && guess < 0x1p53 ? static_cast<SlotIndex>(guess)
                                            : static_cast<SlotIndex>(std::floor(guess));
    while (k > 0 && slot_start(k) > t) --k;
    while (slot_start(k + 1) <= t) ++k;
    return k;
}

// The first slot that starts at or after time t.
inline SlotIndex first_slot_from(double t) {
    const SlotIndex k = slot_at(t);
    return slot_start(k) == t ? k : k + 1;
}

// The models' names, as their description files declare them.
namespace model {
inline constexpr const char* kSource = "umts_source";
inline constexpr const char* kQueue = "umts_queue_cpch";
}  // namespace model

// End-of-run scalars.
namespace scalar {
inline constexpr const char* kPacketsPerSlot = "Packets/slot";
inline constexpr const char* kInterarrivalMean = "inter_mean";
inline constexpr const char* kLambda = "lambda";
inline constexpr const char* kReceivedPercent = "% Packets received/generated";
inline constexpr const char* kMeanWaitingSlots = "Mean waiting slot / Packet";
inline constexpr const char* kWaitingTimeCumul = "Waiting time cumul";
inline constexpr const char* kPacketsGenerated = "Packets generated";
inline constexpr const char* kPacketsSuccess = "Packets success";
inline constexpr const char* kPacketsLost = "Packets lost";
inline constexpr const char* kPacketsQueued = "Packets queued";
inline constexpr const char* kPreamblesPerPacket = "Mean preambule number / Packet";
}  // namespace scalar

// Statistics, written during the run.
namespace statistic {
inline constexpr const char* kTrafficSent = "Generator.Traffic Sent (packets/sec)";
inline constexpr const char* kInterarrivals = "Generator.Packet Interarrival Time (secs)";
inline constexpr const char* kResent = "Queue.Nbresent";
}  // namespace statistic

enum class OutputKind { Scalar, Statistic };

// One name a model writes.
struct Output {
    const char* model;
    OutputKind kind;
    const char* name;
    const char* unit;     // "-": none
    const char* meaning;  // how it is computed, as docs/model.md's glossary gives it
};

// Every name the models write, by model, in the order each writes them.
inline constexpr Output kOutputs[] = {
    {model::kSource, OutputKind::Scalar, scalar::kPacketsPerSlot, "packets per slot",
     "packets sent / (t / 0.000577)"},
    {model::kSource, OutputKind::Scalar, scalar::kInterarrivalMean, "slots",
     "the attribute \"Interarrival Time\""},
    {model::kSource, OutputKind::Scalar, scalar::kLambda, "bursts per slot", "1 / \"Interarrival Time\""},
    {model::kSource, OutputKind::Statistic, statistic::kTrafficSent, "packets",
     "1 written per packet sent: `writes` and `sum` count packets, `rate` is packets per second"},
    {model::kSource, OutputKind::Statistic, statistic::kInterarrivals, "bursts",
     "1 written per burst, despite its name: `writes` and `sum` count bursts, `rate` is bursts per second"},
    {model::kQueue, OutputKind::Scalar, scalar::kReceivedPercent, "percent",
     "\"Packets success\" / \"Packets generated\" x 100 (nan without arrivals)"},
    {model::kQueue, OutputKind::Scalar, scalar::kMeanWaitingSlots, "slots",
     "\"Waiting time cumul\" / \"Packets success\" / 0.000577: mean time from a delivered packet's "
     "generation to its delivery (nan without deliveries)"},
    {model::kQueue, OutputKind::Scalar, scalar::kWaitingTimeCumul, "seconds",
     "sum over delivered packets of delivery time - generation time"},
    {model::kQueue, OutputKind::Scalar, scalar::kPacketsGenerated, "packets",
     "packets the queue took from its input streams (not their returns from back-off)"},
    {model::kQueue, OutputKind::Scalar, scalar::kPacketsSuccess, "packets",
     "packets delivered at the end of a data-phase slot"},
    {model::kQueue, OutputKind::Scalar, scalar::kPacketsLost, "packets",
     "packets lost: a counter past 8, or collision resolution lost"},
    {model::kQueue, OutputKind::Scalar, scalar::kPacketsQueued, "packets",
     "packets in the waiting list at the end (not the up to three current packets of the phases)"},
    {model::kQueue, OutputKind::Scalar, scalar::kPreamblesPerPacket, "preambles",
     "sum of the power of delivered packets / \"Packets success\": preambles sent per delivered packet (nan "
     "without deliveries)"},
    {model::kQueue, OutputKind::Statistic, statistic::kResent, "-",
     "registered but never written: `writes` is always 0, and `--vectors` gives it no rows"},
};

// The entry of a name a model writes, or nullptr when the table has none.
constexpr const Output* find_output(std::string_view model, OutputKind kind, std::string_view name) {
    for (const Output& output : kOutputs)
        if (model == output.model && kind == output.kind && name == output.name) return &output;
    return nullptr;
}

}  // namespace cpchsim::umts
