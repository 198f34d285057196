// The result writers on values a run can give: numbers that are not finite,
// and process names that need quoting in CSV.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include <cpchsim/run_output/result_writers.hpp>
#include "command_test_support.hpp"

namespace cpchsim::test_support {
using namespace cpchsim::conventions;
using namespace cpchsim::run_output;
using namespace cpchsim::scenario;
namespace {

using nlohmann::json;

struct NonFinite {
    std::string name;
    double value;
    std::string csv;   // as written in scalars.csv and statistics.csv
    std::string note;  // the JSON note beside null
    friend void PrintTo(const NonFinite& c, std::ostream* os) { *os << c.name; }
};

class NonFiniteOutput : public ::testing::TestWithParam<NonFinite> {};

// One process with a scalar and a statistic of the value; the statistic has
// one write, so its min, max and sum are the value too.
TEST_P(NonFiniteOutput, CsvAndJson) {
    const auto& c = GetParam();
    RunResults results;
    results.end_time = 1.0;
    ProcessResults process;
    process.name = "p";
    process.model = "m";
    process.scalars.push_back({"s", c.value});
    StatisticRecord statistic;
    statistic.name = "t";
    statistic.count = 1;
    statistic.sum = statistic.min = statistic.max = c.value;
    process.statistics.push_back(statistic);
    results.processes.push_back(process);

    EXPECT_EQ(parse_csv(scalars_csv(results)).at(1), (std::vector<std::string>{"p", "m", "s", c.csv}));
    EXPECT_EQ(parse_csv(statistics_csv(results)).at(1),
              (std::vector<std::string>{"p", "m", "t", "1", c.csv, c.csv, c.csv, c.csv}));

    RunPlan plan;
    FinishedRun record;
    record.plan = &plan;
    record.results = &results;
    const json document = run_json(record);
    const json& scalar = document["processes"][0]["scalars"][0];
    EXPECT_TRUE(scalar["value"].is_null());
    EXPECT_EQ(scalar["value_note"], c.note);
    const json& written = document["processes"][0]["statistics"][0];
    for (const char* key : {"sum", "min", "max", "rate"}) {
        EXPECT_TRUE(written[key].is_null()) << key;
        EXPECT_EQ(written[std::string(key) + "_note"], c.note) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, NonFiniteOutput,
    ::testing::Values(NonFinite{"PlusInfinity", std::numeric_limits<double>::infinity(), "inf", "+infinity"},
                      NonFinite{"MinusInfinity", -std::numeric_limits<double>::infinity(), "-inf",
                                "-infinity"},
                      NonFinite{"NotANumber", std::nan(""), "nan", "not a number (NaN)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace cpchsim::test_support
