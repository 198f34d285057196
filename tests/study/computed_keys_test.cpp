// [study.computed]: keys given as expressions of the point's other keys,
// good and bad, as `cpchsim check` reads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "command_test_support.hpp"

namespace cpchsim::study {
namespace {

using test_support::run_cpchsim;
using test_support::TempDir;
using test_support::write_text;
using ::testing::HasSubstr;

struct ExpressionCase {
    // The fields are plain pointers and own nothing. Literals live for the whole program, but a
    // text built at run time must be held by an object that outlives the tests, as too_deep and
    // too_long are.
    const char* name;
    // May be empty, which leaves a blank line in the scenario and keeps the lines after it where
    // they are. Two lines here would move the [study.computed] line numbers that the messages
    // quote.
    const char* vary;      // [study.vary] lines beside "src.count" = [1, 4]
    const char* computed;  // [study.computed] lines
    int status;
    const char* expected;  // in standard output (status 0) or the message (status 1)
};

// Expressions past the bounds: nesting and length.
const std::string too_deep =
    "\"src.Interarrival Time\" = \"" + std::string(51, '(') + "1" + std::string(51, ')') + "\"";
// Each text is one past its limit: 51 open parentheses where 50 levels are allowed, and 1001
// digits where 1000 characters are.
const std::string too_long = "\"src.Interarrival Time\" = \"" + std::string(1001, '1') + "\"";

class ComputedKeys : public ::testing::TestWithParam<ExpressionCase> {};

// Each case is run through the command itself, so reading, evaluating and checking against the
// models are tested together, along with the exit status.
TEST_P(ComputedKeys, AreListedOrRefusedWithTheirPlaceAndPoint) {
    const auto& c = GetParam();
    TempDir dir;
    write_text(dir / "s.toml", fmt::format(R"([[process]]
name = "src"
model = "umts_source"

[[process]]
name = "queue"
model = "umts_queue_cpch"

[study]
[study.vary]
"src.count" = [1, 4]
{}
[study.computed]
{}
)",
                                           c.vary, c.computed));
    const auto check = run_cpchsim({"check", (dir / "s.toml").string()}, dir.path());
    EXPECT_EQ(check.status, c.status) << check.err;
    // The listing of points is on standard output and a refusal on standard error, so the status
    // expected decides which one is searched. Both are printed on failure.
    EXPECT_THAT(c.status == 0 ? check.out : check.err, HasSubstr(c.expected)) << check.out << check.err;
}

// Product has 2 x 2 points, the fourth being 4 x 3 = 12. Precedence gives 1 + 2 * 3 / 3 * 2 = 5
// only when * and / go from left to right. QuotedAndChained reads a key defined after it: 4 + 15 =
// 19, then 38. Keys with a space need single quotes in an expression. Character positions count
// from 1, and an unclosed parenthesis is reported one past the end, 15 for a text of 14. The x
// delimiter in DivisionByZero is needed because its text contains a parenthesis followed by a
// quote, which would end the raw string.
INSTANTIATE_TEST_SUITE_P(
    Table, ComputedKeys,
    ::testing::Values(
        ExpressionCase{"Product", "k = [2, 3]", R"("src.Interarrival Time" = "k * src.count")", 0,
                       "point 4  src.count = 4, k = 3, src.Interarrival Time = 12\n"},
        ExpressionCase{"Precedence", "k = [2]",
                       R"("src.Interarrival Time" = "1 + k * (src.count - 1) / 3 * 2")", 0,
                       "point 2  src.count = 4, k = 2, src.Interarrival Time = 5\n"},
        ExpressionCase{"QuotedAndChained", "",
                       "\"src.Interarrival Time\" = \"-(-'queue.max_retrans_time') * 2\"\n"
                       "\"queue.max_retrans_time\" = \"src.count + 1.5e1\"",
                       0,
                       "point 2  src.count = 4, src.Interarrival Time = 38, queue.max_retrans_time = 19\n"},
        ExpressionCase{"DoubleAttribute", "", R"("queue.waiting_time" = "src.count / 8")", 0,
                       "point 1  src.count = 1, queue.waiting_time = 0.125\n"},
        ExpressionCase{"UnknownKey", "k = [2]", R"("src.Interarrival Time" = "k * src.cont")", 1,
                       "s.toml:14:27: [study.computed] \"src.Interarrival Time\" = \"k * src.cont\" reads "
                       "\"src.cont\", which the study does not vary; did you mean \"src.count\"?"},
        ExpressionCase{
            "DivisionByZero", "k = [2]", R"x("src.Interarrival Time" = "k / (src.count - 1)")x", 1,
            "s.toml:14:27: [study.computed] \"src.Interarrival Time\" = \"k / (src.count - 1)\" at "
            "the point src.count=1, k=2 divides by zero"},
        ExpressionCase{"NotWholeForAnInt", "k = [2]", R"("src.Interarrival Time" = "k * src.count / 8")", 1,
                       "attribute \"Interarrival Time\" of process \"src[0]\" (umts_source) is an int; the "
                       "number 0.25 is not a whole number (at the point src.count=1, k=2, [study.computed] "
                       "giving src.Interarrival Time=0.25)"},
        ExpressionCase{"NotWholeForACount", "", R"("queue.count" = "src.count / 3")", 1,
                       "[study.computed] \"queue.count\" = \"src.count / 3\" at the point src.count=1 gives "
                       "0.3333333333333333: \"queue.count\" takes whole numbers only"},
        ExpressionCase{"Cycle", "",
                       "\"src.Interarrival Time\" = \"queue.max_retrans_time\"\n"
                       "\"queue.max_retrans_time\" = \"'src.Interarrival Time' + src.count\"",
                       1,
                       "[study.computed] keys read each other in a cycle: \"src.Interarrival Time\" -> "
                       "\"queue.max_retrans_time\" -> \"src.Interarrival Time\""},
        ExpressionCase{"ReadsItself", "", R"("src.Interarrival Time" = "'src.Interarrival Time' + 1")", 1,
                       "in a cycle: \"src.Interarrival Time\" -> \"src.Interarrival Time\""},
        ExpressionCase{"Syntax", "", R"("src.Interarrival Time" = "2 * (src.count")", 1,
                       "\"2 * (src.count\" is not an expression: a \"(\" is not closed at character 15"},
        ExpressionCase{"TwoOperators", "", R"("src.Interarrival Time" = "2 ** src.count")", 1,
                       "is not an expression: \"*\" where a number, a key or \"(\" belongs at character 4"},
        ExpressionCase{"NotAText", "", R"("src.Interarrival Time" = 12)", 1,
                       "[study.computed] \"src.Interarrival Time\" must be an expression in quotes"},
        ExpressionCase{"VariedAndComputed", "", R"("src.count" = "2")", 1, "\"src.count\" is varied twice"},
        ExpressionCase{"UnreadVariable", "k = [2]", R"("src.Interarrival Time" = "2 * src.count")", 1,
                       "a name without a dot is a free variable only when a [study.computed] expression "
                       "reads it"},
        ExpressionCase{"ReadsAText", "\"run.tie_order\" = [\"fifo\"]",
                       R"("src.Interarrival Time" = "run.tie_order")", 1, "which is a text, not a number"},
        ExpressionCase{"TooDeep", "", too_deep.c_str(), 1, "more than 50 levels of nesting"},
        ExpressionCase{"TooLong", "", too_long.c_str(), 1,
                       "is not an expression: longer than 1000 characters"},
        ExpressionCase{"HugeNumber", "", R"("src.Interarrival Time" = "1e999")", 1, "a number too large"}),
    [](const ::testing::TestParamInfo<ExpressionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace cpchsim::study
