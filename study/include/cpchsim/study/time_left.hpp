// The time left of a batch of runs, as the progress line shows it: the
// expected wall time of the runs still to do (the mean of their point's runs
// so far, or of all runs for a point with none) over the jobs running them,
// known once every job has ended a few runs, as the first runs say little.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <cpchsim/study/store.hpp>

namespace cpchsim::study {

class TimeLeft {
public:
    // Runs per job ended before there is an estimate.
    static constexpr std::size_t runs_per_job_before_estimate = 3;

    // A new batch: `runs` still to do, on `jobs` jobs at once.
    void start(const std::vector<RunKey>& runs, std::size_t jobs);
    // A run of the point `point_id` ended after `wall_seconds`.
    void finished(std::int64_t point_id, double wall_seconds);
    // The seconds left once `done` runs are stored; none before every job
    // has ended a few.
    std::optional<double> seconds(std::size_t done) const;

private:
    std::size_t jobs_ = 1;
    std::map<std::int64_t, std::size_t> remaining_;                // per point
    std::map<std::int64_t, std::pair<double, std::size_t>> wall_;  // per point: seconds, runs
    double all_seconds_ = 0.0;
    std::size_t all_count_ = 0;
};

}  // namespace cpchsim::study
