/*
 * Turns the scalars a run recorded into summary measures, and checks that the queue's packet
 * counters balance. derived_measures adds each scalar up over the processes of its model and
 * returns ratios of those sums, leaving the record untouched. audit works process by process
 * instead, and writes its verdict into the record's audit_ok and audit_note.
 */
#include <cpchsim/study/cpch_measures.hpp>

#include <cmath>

#include <fmt/format.h>

namespace cpchsim::study {

namespace {

// Sums a scalar over the processes of one model.
struct ScalarSum {
    double value = 0.0;
    // Tells a scalar reported as zero from one that was not reported: derived_measures leaves out
    // a measure whose inputs were not found.
    bool found = false;
};
ScalarSum sum_scalar(const RunRecord& record, std::string_view model, std::string_view name) {
    ScalarSum sum;
    for (const auto& s : record.scalars) {
        if (s.model != model || s.name != name) continue;
        sum.value += s.value;
        sum.found = true;
    }
    return sum;
}

}  // namespace

std::vector<Measure> derived_measures(const RunRecord& record) {
    std::vector<Measure> measures;
    const auto offered = sum_scalar(record, source_model, scalar::kPacketsPerSlot);
    if (offered.found) measures.push_back({measure::offered_load, offered.value});
    const auto success = sum_scalar(record, queue_model, scalar::kPacketsSuccess);
    const auto lost = sum_scalar(record, queue_model, scalar::kPacketsLost);
    const auto generated = sum_scalar(record, queue_model, scalar::kPacketsGenerated);
    const auto waiting = sum_scalar(record, queue_model, scalar::kWaitingTimeCumul);
    // Dividing sim_time by the slot time gives the slots simulated, so 250 successes over 1000
    // slots is a throughput of 0.25.
    if (success.found && record.sim_time > 0.0)
        measures.push_back({measure::throughput, success.value / (record.sim_time / umts::kSlotTime)});
    if (lost.found && generated.found)
        measures.push_back({measure::loss_ratio, lost.value / generated.value});
    if (waiting.found && success.found)
        measures.push_back({measure::access_delay, waiting.value / success.value / umts::kSlotTime});
    return measures;
}

// audit_ok stays -1 when the record has no queue scalars, is 1 when every process balances and 0
// when one does not.
void audit(RunRecord& record) {
    record.audit_ok = -1;
    record.audit_note.clear();
    // The queue's counters by process, in the order written.
    struct Counts {
        std::string process;
        // A counter never reported stays NAN and makes held NAN; both range comparisons are then
        // false, so the process fails the audit.
        double generated = NAN, success = NAN, lost = NAN, queued = NAN;
    };
    std::vector<Counts> queues;
    for (const auto& s : record.scalars) {
        if (s.model != queue_model) continue;
        // A new entry starts whenever the process name changes, so the scalars of one process must
        // stand next to each other.
        if (queues.empty() || queues.back().process != s.process) queues.push_back({s.process});
        auto& q = queues.back();
        if (s.name == scalar::kPacketsGenerated) q.generated = s.value;
        if (s.name == scalar::kPacketsSuccess) q.success = s.value;
        if (s.name == scalar::kPacketsLost) q.lost = s.value;
        if (s.name == scalar::kPacketsQueued) q.queued = s.value;
    }
    if (queues.empty()) return;
    record.audit_ok = 1;
    for (const auto& q : queues) {
        // What no counter holds are the phases' current packets, which no
        // scalar reports: between none and max_current_packets of them.
        const double held = q.generated - (q.success + q.lost + q.queued);
        if (held >= 0.0 && held <= max_current_packets) continue;
        record.audit_ok = 0;
        if (!record.audit_note.empty()) record.audit_note += "; ";
        record.audit_note +=
            fmt::format("{}: generated {} != success {} + lost {} + queued {} + at most {} current packets",
                        q.process, q.generated, q.success, q.lost, q.queued, max_current_packets);
    }
}

}  // namespace cpchsim::study
