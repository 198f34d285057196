// The search procedures against measures whose boundary and peak are known:
// over many seeds the answer holds the truth at least at the stated rate,
// and a measure of the wrong shape is reported, not hidden.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include <cpchsim/study/search.hpp>

namespace cpchsim::study {
namespace {

// Normal draws from xoshiro-free SplitMix64 and Box-Muller: the test's own.
class Normal {
public:
    explicit Normal(std::uint64_t seed) : state_(seed) {}
    double draw() {
        const double u1 = (static_cast<double>(next() >> 11) + 0.5) * 0x1p-53;
        const double u2 = static_cast<double>(next() >> 11) * 0x1p-53;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
    }

private:
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t state_;
};

// A measure over values 0 .. count-1: its mean at each value, and noise with
// a part shared by all values of one replication (as a study's common seeds
// give) and a part of each run's own.
struct Measure {
    std::function<double(double)> mean;
    int count = 41;
    double shared_sd = 0.015;
    double own_sd = 0.01;
};

// Runs the search until it finishes, drawing each run's measure as asked.
SearchState search_through(const Search& search, const Measure& measure, std::uint64_t seed) {
    Normal normal(seed);
    std::vector<double> shared;  // per replication
    SearchSamples samples(static_cast<std::size_t>(measure.count));
    for (int rounds = 0; rounds < 1000; ++rounds) {
        const SearchState state = advance_search(search, samples);
        if (state.finished) return state;
        bool asked = false;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            while (static_cast<std::int64_t>(samples[i].size()) < state.targets[i]) {
                const std::size_t r = samples[i].size();
                while (shared.size() <= r) shared.push_back(measure.shared_sd * normal.draw());
                samples[i].push_back(measure.mean(static_cast<double>(i)) + shared[r] +
                                     measure.own_sd * normal.draw());
                asked = true;
            }
        }
        if (!asked) {
            ADD_FAILURE() << "the search neither finished nor asked for runs";
            return state;
        }
    }
    ADD_FAILURE() << "the search did not finish";
    return {};
}

Search boundary_search(bool seek_largest) {
    return Search{.kind = Search::Kind::Boundary,
                  .key = "x",
                  .measure = "m",
                  .bound = 0.305,
                  .at_most = true,
                  .seek_largest = seek_largest};
}

// The mean rises by 0.01 a value and crosses the bound 0.305 at 20.5: values
// up to 20 meet it. Over 200 seeds the bracket holds 20.5 in at least 95 %
// (a Bonferroni bound: it holds in nearly all), and is narrow.
TEST(Search, BoundaryBracketHoldsTheCrossingAtTheStatedRate) {
    const Measure rising{[](double x) { return 0.1 + 0.01 * x; }};
    int held = 0, narrow = 0;
    constexpr int seeds = 200;
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        const SearchState state = search_through(boundary_search(true), rising, seed);
        ASSERT_EQ(state.outcome, Outcome::Bracket) << "seed " << seed;
        ASSERT_TRUE(state.low && state.high);
        if (*state.low <= 20 && *state.high >= 21) ++held;
        if (*state.high - *state.low <= 4) ++narrow;
        EXPECT_TRUE(state.monotone);
    }
    EXPECT_GE(held, seeds * 95 / 100);
    EXPECT_GE(narrow, seeds * 9 / 10) << held << " held";
}

// A mean that falls with the key, and a bound met from below (at least):
// the same procedure, mirrored.
TEST(Search, BoundaryOfAFallingMeasureAtLeast) {
    Search search = boundary_search(false);
    search.at_most = false;
    search.bound = 0.5;
    const Measure falling{[](double x) { return 0.8 - 0.02 * x; }};  // 0.5 at 15: meets up to 15
    int held = 0;
    for (std::uint64_t seed = 1; seed <= 100; ++seed) {
        const SearchState state = search_through(search, falling, seed);
        ASSERT_EQ(state.outcome, Outcome::Bracket) << "seed " << seed;
        if (*state.low <= 15 && *state.high >= 15) ++held;
    }
    EXPECT_GE(held, 95);
}

struct ShapeCase {
    std::string name;
    std::function<double(double)> mean;
    Outcome outcome;
    bool monotone;
};

class SearchShapes : public ::testing::TestWithParam<ShapeCase> {};

// What a boundary search says of a measure it cannot bracket.
TEST_P(SearchShapes, AreReportedAsTheyAre) {
    const ShapeCase& c = GetParam();
    const SearchState state = search_through(boundary_search(true), Measure{c.mean}, 7);
    EXPECT_EQ(state.outcome, c.outcome);
    EXPECT_EQ(state.monotone, c.monotone);
}

INSTANTIATE_TEST_SUITE_P(
    Search, SearchShapes,
    ::testing::Values(ShapeCase{"AllMeet", [](double) { return 0.1; }, Outcome::AllMeet, true},
                      ShapeCase{"NoneMeet", [](double) { return 0.5; }, Outcome::NoneMeet, true},
                      ShapeCase{"EndsAtTheBound", [](double) { return 0.305; }, Outcome::EndsTie, true},
                      // Meets at 0 and 20, not at 10 and 40: a second crossing.
                      ShapeCase{"TwoCrossings",
                                [](double x) { return x < 5 || (x > 15 && x < 25) ? 0.1 : 0.5; },
                                Outcome::NotMonotone, false}),
    [](const auto& info) { return info.param.name; });

Search peak_search() { return Search{.kind = Search::Kind::Peak, .key = "x", .measure = "m"}; }

// A mean highest at 13.3 (on the grid, at 13): over 200 seeds the bracket
// holds 13 in at least 95 %, and the best value's interval holds its mean
// about as often as its confidence says.
TEST(Search, PeakBracketHoldsTheHighestValueAtTheStatedRate) {
    const auto mean = [](double x) { return 0.3 - 0.0008 * (x - 13.3) * (x - 13.3); };
    int held = 0, value_held = 0;
    constexpr int seeds = 200;
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        const SearchState state = search_through(peak_search(), Measure{mean}, seed);
        ASSERT_EQ(state.outcome, Outcome::Bracket) << "seed " << seed;
        ASSERT_TRUE(state.best && state.low && state.high);
        if (*state.low <= 13 && *state.high >= 13) ++held;
        if (std::abs(state.best_mean - mean(static_cast<double>(*state.best))) <= state.best_half_width)
            ++value_held;
    }
    EXPECT_GE(held, seeds * 95 / 100);
    EXPECT_GE(value_held, seeds * 88 / 100);
}

// Two humps: the far one is judged above a nearer value on its side.
TEST(Search, PeakOfTwoHumpsIsReportedAsNotRisingThenFalling) {
    const auto humps = [](double x) { return x < 5 ? 0.29 : 0.3 - 0.002 * std::abs(x - 20.0); };
    const SearchState state = search_through(peak_search(), Measure{humps}, 3);
    EXPECT_EQ(state.outcome, Outcome::NotMonotone);
    EXPECT_FALSE(state.monotone);
}

// Resumed from what is stored, a search takes the same next step: it is a
// function of the samples alone.
TEST(Search, TheNextStepDependsOnTheSamplesAlone) {
    SearchSamples samples(41);
    for (std::size_t i : {0u, 10u, 20u, 30u, 40u})
        for (int r = 0; r < 5; ++r) samples[i].push_back(0.1 + 0.01 * static_cast<double>(i) + 0.0001 * r);
    const SearchState first = advance_search(boundary_search(true), samples);
    const SearchState again = advance_search(boundary_search(true), samples);
    EXPECT_FALSE(first.finished);
    EXPECT_EQ(first.targets, again.targets);
    // Between the meeting 20 and the failing 30, the middle is asked next.
    EXPECT_EQ(first.targets[25], 5);
}

}  // namespace
}  // namespace cpchsim::study
