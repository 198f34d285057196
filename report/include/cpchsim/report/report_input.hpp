// Everything a report shows, read from a study store: the study, its
// summary (the numbers `cpchsim results` prints), the state of each point,
// the provenance of the runs and the messages of the failed or flagged ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <cpchsim/study/results.hpp>
#include <cpchsim/study/search_runs.hpp>
#include <cpchsim/study/store.hpp>

namespace cpchsim::report {

struct FlaggedRunDetail {
    study::FlaggedRun flagged;
    std::vector<study::StoredMessage> messages;  // the first max_messages_shown
    std::int64_t more_messages = 0;              // how many were left out
};

struct ReportInput {
    std::string store_path;
    study::StoredStudy study;
    study::Summary summary;
    std::vector<study::PointStatus> points;
    study::RunProvenance provenance;
    std::vector<FlaggedRunDetail> flagged;
    std::vector<std::string> where;  // --where KEY=VALUE: the points kept (empty: all)
    // A study with [study.search]: the search and each group's answer.
    std::optional<study::Search> search;
    std::vector<study::SearchAnswer> search_answers;
};

inline constexpr std::int64_t max_messages_shown = 20;

// The confidence of the intervals: `wanted` when given (0 < C < 1), else the
// study's precision confidence, else 0.95.
double report_confidence(const study::StoredStudy& study, double wanted);

// Throws study::StoreError.
ReportInput read_report_input(const study::Store& store, double confidence, bool include_flagged = false);

}  // namespace cpchsim::report
