// The time left on a study's progress line, from runs of known wall times on
// several jobs.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <cpchsim/study/time_left.hpp>

namespace cpchsim::study {
namespace {

// Points 1 and 2 have 8 runs each, point 3 two; 6 runs of point 1 take 2 s
// each and 6 of point 2 take 5 s. Left: 2 runs of each point, point 3's at
// the mean of all runs so far, 42 s / 12: 2 x 2 + 2 x 5 + 2 x 3.5 = 21 s of
// runs, over the jobs; known once 3 runs per job are stored.
TEST(TimeLeft, IsTheRemainingRunsExpectedWallTimeOverTheJobs) {
    std::vector<RunKey> runs;
    for (const auto& [point, count] : {std::pair{1, 8}, std::pair{2, 8}, std::pair{3, 2}})
        for (int r = 0; r < count; ++r) runs.push_back({0, point, r});
    for (const std::size_t jobs : {1u, 3u, 4u}) {
        TimeLeft left;
        left.start(runs, jobs);
        EXPECT_EQ(left.seconds(3 * jobs), std::nullopt) << jobs << " jobs, no run ended";
        for (int r = 0; r < 6; ++r) {
            left.finished(1, 2.0);
            left.finished(2, 5.0);
        }
        EXPECT_EQ(left.seconds(3 * jobs - 1), std::nullopt) << jobs << " jobs";
        const std::optional<double> seconds = left.seconds(3 * jobs);
        ASSERT_TRUE(seconds.has_value()) << jobs << " jobs";
        EXPECT_DOUBLE_EQ(*seconds, 21.0 / static_cast<double>(jobs)) << jobs << " jobs";
    }
}

}  // namespace
}  // namespace cpchsim::study
