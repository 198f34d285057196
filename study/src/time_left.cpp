/*
 * Estimates the wall time a study still needs. start() counts the runs left per point, finished()
 * takes one off that count and adds its time to the point's sum, and seconds() combines both and
 * divides by the number of parallel jobs.
 */
#include <cpchsim/study/time_left.hpp>

#include <algorithm>

namespace cpchsim::study {

void TimeLeft::start(const std::vector<RunKey>& runs, std::size_t jobs) {
    jobs_ = std::max<std::size_t>(jobs, 1);
    remaining_.clear();
    for (const auto& run : runs) ++remaining_[run.point_id];
}

void TimeLeft::finished(std::int64_t point_id, double wall_seconds) {
    auto& [seconds, count] = wall_[point_id];
    seconds += wall_seconds;
    ++count;
    all_seconds_ += wall_seconds;
    ++all_count_;
    if (remaining_[point_id] > 0) --remaining_[point_id];
}

std::optional<double> TimeLeft::seconds(std::size_t done) const {
    if (done < runs_per_job_before_estimate * jobs_ || all_count_ == 0) return std::nullopt;
    const double overall = all_seconds_ / static_cast<double>(all_count_);
    double expected = 0.0;
    for (const auto& [point, count] : remaining_) {
        // A point with no finished run takes the mean over all runs. Four runs left at 10 s with 2
        // jobs give 20 s.
        const auto found = wall_.find(point);
        const double mean = found != wall_.end() && found->second.second > 0
                                ? found->second.first / static_cast<double>(found->second.second)
                                : overall;
        expected += mean * static_cast<double>(count);
    }
    return expected / static_cast<double>(jobs_);
}

}  // namespace cpchsim::study
