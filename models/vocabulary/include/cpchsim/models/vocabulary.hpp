// The words of the CPCH models, spelled once: the slot time both models
// count in, the models' names, and every scalar and statistic they write,
// each with its unit and what it means. The models write these names and
// studies, reports and the viewer read them by the same constants; a test
// runs the models and fails on any name written that the table below does
// not hold.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

namespace cpchsim::umts {

// One CPCH access slot in seconds of simulated time.
inline constexpr double kSlotTime = 0.000577;
static_assert(std::bit_cast<std::uint64_t>(kSlotTime) == 0x3F42E83A109D0636ULL);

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
    const char* unit;  // empty: a count or a ratio without a unit
    const char* meaning;
};

// Every name the models write, by model, in the order each writes them.
inline constexpr Output kOutputs[] = {
    {model::kSource, OutputKind::Scalar, scalar::kPacketsPerSlot, "packets/slot",
     "packets this source created over the slots elapsed: its offered load"},
    {model::kSource, OutputKind::Scalar, scalar::kInterarrivalMean, "slots",
     "the attribute \"Interarrival Time\": mean slots between two bursts"},
    {model::kSource, OutputKind::Scalar, scalar::kLambda, "bursts/slot", "1 / inter_mean"},
    {model::kSource, OutputKind::Statistic, statistic::kTrafficSent, "packets",
     "1 for every packet sent, so its sum is the packets sent"},
    {model::kSource, OutputKind::Statistic, statistic::kInterarrivals, "bursts",
     "1 for every burst, so its sum is the bursts sent"},
    {model::kQueue, OutputKind::Scalar, scalar::kReceivedPercent, "%",
     "packets delivered per packet generated, times 100"},
    {model::kQueue, OutputKind::Scalar, scalar::kMeanWaitingSlots, "slots",
     "mean time from a delivered packet's creation to its delivery"},
    {model::kQueue, OutputKind::Scalar, scalar::kWaitingTimeCumul, "s",
     "sum over delivered packets of the time from creation to delivery"},
    {model::kQueue, OutputKind::Scalar, scalar::kPacketsGenerated, "packets",
     "packets that reached the queue from its input streams"},
    {model::kQueue, OutputKind::Scalar, scalar::kPacketsSuccess, "packets",
     "packets delivered at the end of their data slot"},
    {model::kQueue, OutputKind::Scalar, scalar::kPacketsLost, "packets",
     "packets that lost a contest, or met a queue that cannot contend"},
    {model::kQueue, OutputKind::Scalar, scalar::kPacketsQueued, "packets",
     "packets still in the waiting list at the end of the run"},
    {model::kQueue, OutputKind::Scalar, scalar::kPreamblesPerPacket, "preambles",
     "mean power (preambles sent) of a delivered packet"},
    {model::kQueue, OutputKind::Statistic, statistic::kResent, "",
     "registered and never written: it stays at 0 writes"},
};

// The entry of a name a model writes, or nullptr when the table has none.
constexpr const Output* find_output(std::string_view model, OutputKind kind, std::string_view name) {
    for (const Output& output : kOutputs)
        if (model == output.model && kind == output.kind && name == output.name) return &output;
    return nullptr;
}

}  // namespace cpchsim::umts
