/*
 * Reads a store into one ReportInput, all under a snapshot taken first. The summary comes before
 * the flagged runs, which are copied from it with their messages, and the stored search before its
 * answers.
 */
#include <cpchsim/report/report_input.hpp>

#include <algorithm>

#include <fmt/format.h>

namespace cpchsim::report {

namespace {

FlaggedRunDetail with_messages(const study::Store& store, study::FlaggedRun flagged) {
    study::RunMessages messages = store.messages(flagged.run.run_id, max_messages_shown);
    return {std::move(flagged), std::move(messages.first), messages.more};
}

}  // namespace

double report_confidence(const study::StoredStudy& study, double wanted) {
    // A wanted level outside the open range 0 to 1 counts as not given: 0 or 1 falls through to
    // the study's own precision setting, then to 0.95.
    if (wanted > 0.0 && wanted < 1.0) return wanted;
    if (study.precision) return study.precision->confidence;
    return 0.95;
}

ReportInput read_report_input(const study::Store& store, double confidence, bool include_flagged) {
    const study::Store::ReadSnapshot snapshot(store);
    ReportInput input;
    input.store_path = store.path().string();
    input.study = store.study();
    input.summary = study::summarize(store, confidence, include_flagged);
    input.points = store.point_status(input.study.replications);
    input.provenance = store.provenance();
    for (auto& flagged : input.summary.flagged) input.flagged.push_back(with_messages(store, flagged));
    input.search = study::stored_search(input.study);
    if (input.search) input.search_answers = study::search_answers(store, *input.search, input.study.keys);
    return input;
}

}  // namespace cpchsim::report
