// What studies and reports know of the CPCH models: the models' and
// scalars' names they read, the derived random-access measures of a run
// (G, S, loss ratio, access delay) and the audit of a queue's counters. The
// one place in studies where CPCH knowledge lives; the names and the slot
// time are the models' vocabulary's.
#pragma once

#include <string_view>

#include <cpchsim/models/vocabulary.hpp>
#include <cpchsim/study/job.hpp>

namespace cpchsim::study {

// The models whose scalars the measures and the audit read, and the
// scalars they read: the models' own words.
inline constexpr std::string_view source_model = umts::model::kSource;
inline constexpr std::string_view queue_model = umts::model::kQueue;
namespace scalar = umts::scalar;

// The derived random-access measures of a run (the README says how each is
// computed).
namespace measure {
inline constexpr const char* offered_load = "offered load G";
inline constexpr const char* throughput = "throughput S";
inline constexpr const char* loss_ratio = "loss ratio";
inline constexpr const char* access_delay = "mean access delay (slots)";

// Each measure's column in per-point tables (`results --measures`, the
// point_measures view), its name in words for figures, and what it is taken
// over, in the order the tables give them.
struct Column {
    const char* name;    // as stored
    const char* column;  // G, S, ...; its half-width is column + "_half_width"
    const char* words;   // an axis label
    const char* over;    // what the run's value is taken over
};
inline constexpr Column columns[] = {
    {offered_load, "G", "offered load G (packets per slot)", "packets generated"},
    {throughput, "S", "throughput S (packets per slot)", "packets delivered"},
    {loss_ratio, "loss_ratio", "loss ratio (packets lost per packet generated)", "packets generated"},
    {access_delay, "delay_slots", "mean access delay (slots)", "delivered packets"},
};
}  // namespace measure

// The derived random-access measures of a run with results, from its scalars
// (slot = umts::kSlotTime, 0.000577 s):
//   offered load G            = sum over umts_source processes of "Packets/slot"
//   throughput S              = sum over queues of "Packets success" / (sim_time / slot)
//   loss ratio                = sum of "Packets lost" / sum of "Packets generated"
//   mean access delay (slots) = sum of "Waiting time cumul" / sum of "Packets success" / slot
// A measure whose scalars are missing is left out.
std::vector<Measure> derived_measures(const RunRecord& record);
// A queue ends a run holding up to this many packets as the current packets
// of its phases, counted by no scalar.
inline constexpr double max_current_packets = 3;

// Sets audit_ok and audit_note from the queues' scalars: at every queue,
// generated = success + lost + queued + the current packets still held.
void audit(RunRecord& record);

}  // namespace cpchsim::study
