// Loading handles from texts: the grammar, refusals, the shared cache, the
// constant fallback, release, and reading two numbers from a text.
//
// The module's cache lives for the whole test process, so every test uses
// specifications of its own, or counts holds relative to its first load.
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dist_test_support.hpp"

namespace {

using dist_test::DistTest;
using dist_test::fallback_report;
using dist_test::Report;
using dist_test::sim_end_report;

// One text with the handle it must give. A number the text lacks, or that cannot be read as one,
// is expected as 0.0.
struct AcceptedCase {
    const char* text;
    const char* name;
    double first;
    double second;
};

// DistTest empties the record of reports before each case, so the check for no reports speaks of
// this one load. The handles stay in the shared cache, because these cases do not destroy them.
class AcceptedText : public DistTest, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedText, Loads) {
    const AcceptedCase& c = GetParam();
    DistHandle* handle = oms_dist_load_from_string(c.text);
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(handle->name, c.name);
    EXPECT_EQ(handle->first_arg, c.first);
    EXPECT_EQ(handle->second_arg, c.second);
    // A kernel distribution behind the handle rules out the constant fallback for a refused
    // request, which would also have sent a message.
    EXPECT_NE(handle->kernel_dist, nullptr);
    EXPECT_TRUE(reports().empty());
}

// Commas, spaces and brackets all separate, and a run of them counts as one: "((normal,,-1.5e1,
// +2.5e-1))" gives normal, -15 and 0.25. A token is read as far as it is a number, so "0.5abc" is
// 0.5 and "x" is 0. A third number is dropped.
INSTANTIATE_TEST_SUITE_P(Grammar, AcceptedText,
                         ::testing::Values(AcceptedCase{"poisson(5.0)", "poisson", 5.0, 0.0},
                                           AcceptedCase{"uniform(1,100)", "uniform", 1.0, 100.0},
                                           AcceptedCase{"uniform (1, 100)", "uniform", 1.0, 100.0},
                                           AcceptedCase{"uniform 1 100", "uniform", 1.0, 100.0},
                                           AcceptedCase{"uniform(1,2,3)", "uniform", 1.0, 2.0},
                                           AcceptedCase{"exponential", "exponential", 0.0, 0.0},
                                           AcceptedCase{"normal(x,1)", "normal", 0.0, 1.0},
                                           // Parameter names are refused only as written, whole.
                                           AcceptedCase{"exponential(Mean)", "exponential", 0.0, 0.0},
                                           AcceptedCase{"normal(means,1)", "normal", 0.0, 1.0},
                                           AcceptedCase{"((normal,,-1.5e1, +2.5e-1))", "normal", -15.0, 0.25},
                                           AcceptedCase{"uniform(0.5abc,7.)", "uniform", 0.5, 7.0}));

// A text that must be refused, and which of the two loaders is to refuse it.
struct RefusedCase {
    const char* text;
    bool scaled;
};

class RefusedText : public DistTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedText, EndsTheSimulationAndGivesNull) {
    const RefusedCase& c = GetParam();
    const DistHandle* handle =
        c.scaled ? oms_dist_scaled_load_from_string(c.text, 2.0) : oms_dist_load_from_string(c.text);
    EXPECT_EQ(handle, nullptr);
    // Comparing the whole record requires exactly one report: a refusal must not also send the
    // fallback message, and the refused text is quoted as it was written.
    EXPECT_EQ(reports(), std::vector{sim_end_report(c.text)});
}

// Texts the plain and the scaled loader both refuse.
const char* const refused_texts[] = {
    "exponential(mean)", "normal(0,variance)",
    "uniform(min,max)",  "",
    " ( , ) ",           "unset",
    "unset(1,2)",        "scripted",
    "scripted(a,b)",     "scripted()",
    "erlang(order,2)",   "no_such_kind(location,1)",
    "weibull(shape,1)",  "weibull(1,shape)",
    "weibull(1,scale)",  "uniform(0,max)",
};

// Crosses the shared texts with both loaders, 16 texts times 2, and adds one text for the scaled
// loader alone, so 33 cases run.
std::vector<RefusedCase> refused_cases() {
    std::vector<RefusedCase> cases;
    for (const bool scaled : {false, true}) {
        for (const char* text : refused_texts) {
            cases.push_back({text, scaled});
        }
    }
    // Only the scaled loader refuses this parameter name. The plain loader reads it as the number
    // 0, which SuccessProbIsANumberForThePlainLoader checks, so it cannot join the shared texts.
    cases.push_back({"geometric(0.5,success_prob)", true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedText, ::testing::ValuesIn(refused_cases()));

using TextLoader = DistTest;

// A null text gives the same report as "", with nothing between the quotes.
TEST_F(TextLoader, NullTextIsRefusedAsEmpty) {
    EXPECT_EQ(oms_dist_load_from_string(nullptr), nullptr);
    EXPECT_EQ(reports(), std::vector{sim_end_report("")});
}

TEST_F(TextLoader, LongRefusedTextIsCutInTheMessage) {
    // The text is 307 characters long. The message puts 28 characters before it, so a line cut at
    // 127 keeps the first 99 of them, "unset(" and 93 x's, and loses the closing quote.
    const std::string text = "unset(" + std::string(300, 'x') + ")";
    EXPECT_EQ(oms_dist_load_from_string(text.c_str()), nullptr);
    ASSERT_EQ(reports().size(), 1u);
    const std::vector<std::string>& lines = reports()[0].lines;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], sim_end_report(text).lines[0].substr(0, 127));
    // The cut applies to each line by itself: the second line still arrives whole.
    EXPECT_EQ(lines[1], "Please check the input string .....");
}

TEST_F(TextLoader, SuccessProbIsANumberForThePlainLoader) {
    // The name in second place has no leading digits and reads as 0, like any other word that is
    // not a refused parameter name.
    DistHandle* handle = oms_dist_load_from_string("geometric(0.5,success_prob)");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->first_arg, 0.5);
    EXPECT_EQ(handle->second_arg, 0.0);
}

TEST_F(TextLoader, ScriptedTextGoesToTheFileLoader) {
    // One argument names a file in the data directory that DistTest sets, and the draws replay its
    // values in order. The bare name, empty brackets and two arguments are among the refused
    // texts.
    DistHandle* handle = oms_dist_load_from_string("scripted(values)");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(oms_dist_outcome(handle), 1.0);
    EXPECT_EQ(oms_dist_outcome(handle), 2.0);
    EXPECT_TRUE(reports().empty());
    oms_dist_destroy(handle);
}

TEST_F(TextLoader, ScaleMultipliesTheFirstNumberOnly) {
    DistHandle* plain = oms_dist_load_from_string("exponential(6)");
    // 2 times 3 is 6, so the scaled load must find the handle of "exponential(6)". This holds only
    // if the scale is applied before the cache is searched.
    EXPECT_EQ(oms_dist_scaled_load_from_string("exponential(2)", 3.0), plain);

    // The first number becomes 1 times 2, while the second stays 3.
    DistHandle* scaled = oms_dist_scaled_load_from_string("uniform(1,3)", 2.0);
    ASSERT_NE(scaled, nullptr);
    EXPECT_STREQ(scaled->name, "uniform");
    EXPECT_EQ(scaled->first_arg, 2.0);
    EXPECT_EQ(scaled->second_arg, 3.0);
    EXPECT_NE(scaled->kernel_dist, nullptr);
}

TEST_F(TextLoader, SameSpecificationSharesOneHandle) {
    DistHandle* handle = oms_dist_load_from_string("uniform(1,100)");
    ASSERT_NE(handle, nullptr);
    // Other tests load this specification too and keep their holds, so the count is taken as a
    // starting point and not expected to be 1.
    const int32_t holds = handle->ref_count;
    EXPECT_EQ(oms_dist_load_from_string("uniform(1,100)"), handle);
    EXPECT_EQ(handle->ref_count, holds + 1);
    // The cache goes by the name and the values read, not by the spelling: "1.0" and "1" are the
    // same number, and the two-number loader shares the same entries.
    EXPECT_EQ(oms_dist_load_from_string("uniform (1.0, 100)"), handle);
    EXPECT_EQ(oms_dist_load("uniform", 1.0, 100.0), handle);
    // The three loads after the starting count each added one hold.
    EXPECT_EQ(handle->ref_count, holds + 3);

    // The order of the numbers is part of the key, so (100,1) is a different request from (1,100).
    DistHandle* reversed = oms_dist_load_from_string("uniform(100,1)");
    ASSERT_NE(reversed, nullptr);
    EXPECT_NE(reversed, handle);
}

TEST_F(TextLoader, EverySpecificationFindsItsOwnHandle) {
    // Keys that differ in one part only, loaded in mixed order.
    const std::vector<std::string> texts = {
        "uniform(11,13)", "triangular(11,12)", "constant(11)",  "uniform(11,12)",
        "normal(11,12)",  "uniform(10,13)",    "normal(12,11)", "constant(-11)",
    };
    // Loads everything before comparing, so that later insertions have had the chance to disturb
    // earlier entries.
    std::vector<DistHandle*> handles;
    for (const std::string& text : texts) {
        handles.push_back(oms_dist_load_from_string(text.c_str()));
        ASSERT_NE(handles.back(), nullptr) << text;
    }
    // Compares each pair once; any two equal pointers would mean that two specifications were
    // taken for one.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        for (std::size_t j = i + 1; j < texts.size(); ++j) {
            EXPECT_NE(handles[i], handles[j]) << texts[i] << " and " << texts[j];
        }
    }
    // Looks the texts up again in reverse order, now that all are in the cache. Each must still
    // lead to the handle from its first load.
    for (std::size_t i = texts.size(); i-- > 0;) {
        EXPECT_EQ(oms_dist_load_from_string(texts[i].c_str()), handles[i]) << texts[i];
    }
}

TEST_F(TextLoader, InfiniteNumbersKeepDifferentNamesApart) {
    // 1e999 is beyond a double and reads as infinity. Both numbers are then equal in the two
    // requests and only the names differ. Infinity minus infinity is not a number, so a key order
    // built on differences would fail here.
    DistHandle* first = oms_dist_load_from_string("no_such_kind_a(1e999,1e999)");
    DistHandle* second = oms_dist_load_from_string("no_such_kind_b(1e999,1e999)");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_STREQ(second->name, "no_such_kind_b");
    EXPECT_EQ(first->first_arg, std::numeric_limits<double>::infinity());
}

TEST_F(TextLoader, DestroyReleasesOnTheLastHold) {
    // A neighbour that differs only in the second number. It stays loaded, to show at the end that
    // releasing the other entry left it in place.
    DistHandle* other = oms_dist_load_from_string("uniform(7,9)");
    DistHandle* handle = oms_dist_load_from_string("uniform(7,8)");
    ASSERT_NE(handle, nullptr);
    // The steps below count holds exactly, from one to two and back to none, so a hold left by
    // another test would keep the handle from being released.
    ASSERT_EQ(handle->ref_count, 1) << "the specification must be this test's own";
    ASSERT_EQ(oms_dist_load_from_string("uniform(7,8)"), handle);

    // Gives back one of two holds. The handle must stay usable, which the draw from the range 7 up
    // to 8 confirms.
    oms_dist_destroy(handle);
    EXPECT_EQ(handle->ref_count, 1);
    const double x = oms_dist_outcome(handle);
    EXPECT_GE(x, 7.0);
    EXPECT_LT(x, 8.0);
    // Gives back the last hold. The pointer must not be read after this, nor compared with the new
    // handle, since the allocator may hand out the same address again.
    oms_dist_destroy(handle);

    // Released: a new load makes a new handle, and the rest of the cache holds.
    DistHandle* again = oms_dist_load_from_string("uniform(7,8)");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->ref_count, 1);
    EXPECT_NE(again->kernel_dist, nullptr);
    EXPECT_EQ(oms_dist_load_from_string("uniform(7,9)"), other);
    // Leaves no hold on this specification, so a repeated run in the same process again starts
    // from a count of 1.
    oms_dist_destroy(again);
    EXPECT_TRUE(reports().empty());
}

// The handle keeps the requested name and both numbers, while its draws come from a constant at
// the first number.
TEST_F(TextLoader, UnknownNameFallsBackToAConstantOncePerRequest) {
    DistHandle* handle = oms_dist_load_from_string("foo(1,2)");
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(handle->name, "foo");
    EXPECT_EQ(handle->first_arg, 1.0);
    EXPECT_EQ(handle->second_arg, 2.0);
    ASSERT_NE(handle->kernel_dist, nullptr);
    EXPECT_EQ(oms_dist_outcome(handle), 1.0);
    // The message prints the numbers with two decimals, whatever way the text wrote them.
    EXPECT_EQ(reports(), std::vector{fallback_report("foo (1.00, 2.00)", "1.00")});

    reports().clear();
    // The second load finds the fallback in the cache, so it adds a hold but sends no message.
    EXPECT_EQ(oms_dist_load_from_string("foo(1,2)"), handle);
    EXPECT_TRUE(reports().empty());

    // The fallback keeps the requested name, which has no known moments.
    EXPECT_EQ(oms_dist_mean_compute(handle), 1.0);
    // With no formula for "foo", the second number stands in as the variance, 2.0, although a
    // constant is what is drawn.
    EXPECT_EQ(oms_dist_variance_compute(handle), 2.0);
    EXPECT_EQ(reports(),
              (std::vector<Report>{
                  {"prim_sim_message", {"Unknown Distribution: Returning first argument as mean"}},
                  {"prim_sim_message", {"Unknown Distribution: Returning seconds argument as variance"}}}));

    reports().clear();
    // Only the second number differs. The constant would be the same, yet it is a new request with
    // its own handle and message.
    DistHandle* other = oms_dist_load_from_string("foo(1,3)");
    EXPECT_NE(other, handle);
    EXPECT_EQ(reports(), std::vector{fallback_report("foo (1.00, 3.00)", "1.00")});

    // Release every hold, so that a repeated run of this test sees the
    // first-load message again.
    oms_dist_destroy(handle);
    // The handle was loaded twice, so it takes two calls to release it.
    oms_dist_destroy(handle);
    oms_dist_destroy(other);
}

TEST_F(TextLoader, KernelThatRefusesTheNumbersGivesTheFallback) {
    // The name is known, but the kernel does not accept a negative number here. The result is the
    // same fallback as for an unknown name.
    DistHandle* handle = oms_dist_load_from_string("exponential(-3.333)");
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(handle->name, "exponential");
    // The draw keeps the full value; only the message rounds it to -3.33.
    EXPECT_EQ(oms_dist_outcome(handle), -3.333);
    EXPECT_EQ(reports(), std::vector{fallback_report("exponential (-3.33, 0.00)", "-3.33")});
    oms_dist_destroy(handle);
}

TEST_F(TextLoader, SpaceInATextSplitsTheName) {
    // The space ends the name at "smoothed". "pareto" then takes the first place and reads as 0, 1
    // takes the second, and 2 is dropped as a third number. The fallback therefore draws 0.
    DistHandle* handle = oms_dist_load_from_string("smoothed pareto(1,2)");
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(handle->name, "smoothed");
    EXPECT_EQ(handle->first_arg, 0.0);
    EXPECT_EQ(handle->second_arg, 1.0);
    EXPECT_EQ(oms_dist_outcome(handle), 0.0);
    EXPECT_EQ(reports(), std::vector{fallback_report("smoothed (0.00, 1.00)", "0.00")});
    oms_dist_destroy(handle);
}

TEST_F(TextLoader, SmoothedParetoIsReachedByName) {
    // A name with a space in it can only be given whole to the two-number loader, since a text
    // would split it.
    DistHandle* handle = oms_dist_load("smoothed pareto", 1.0, 2.0);
    EXPECT_EQ(handle->kernel_dist, nullptr);
    EXPECT_EQ(handle->outcome_proc.two_args, &oms_dist_smoothed_pareto_outcome);
    EXPECT_TRUE(reports().empty());
    // The sampler may take just one uniform draw; a second would run out of the script and fail
    // the test.
    script_uniforms({0.5});
    // The expected value is ln(2)/2, the natural logarithm of the square root of 2, which is what
    // oms_pareto(1,2) gives for the same uniform draw of 0.5.
    EXPECT_DOUBLE_EQ(oms_dist_outcome(handle), 0.34657359027997264);
}

TEST_F(TextLoader, LongNameIsCutToTheField) {
    const std::string name(100, 'q');
    DistHandle* handle = oms_dist_load(name.c_str(), 1.0, 2.0);
    // 63 characters of the name are kept, and the string still ends with its terminator.
    EXPECT_EQ(std::string(handle->name), name.substr(0, 63));
    ASSERT_EQ(reports().size(), 1u);
    ASSERT_EQ(reports()[0].lines.size(), 2u);
    // With the shortened name the line has 39 + 63 + 15 = 117 characters. That is under the limit
    // of 127, so the name is the only part that is cut.
    const std::string full =
        "Unable to load specified distribution \"" + name.substr(0, 63) + " (1.00, 2.00)\".";
    EXPECT_EQ(reports()[0].lines[0], full.substr(0, 127));
    EXPECT_EQ(reports()[0].lines[1], "Loading a \"constant (1.00)\" distribution instead.");
    oms_dist_destroy(handle);
}

TEST_F(TextLoader, HugeNumbersAreCutInTheMessage) {
    // Written out with two decimals, 1e300 has 301 digits before the point, so both lines of the
    // message would run far past 127 characters.
    DistHandle* handle = oms_dist_load("no_such_kind_huge", 1e300, -1e300);
    ASSERT_EQ(reports().size(), 1u);
    for (const std::string& line : reports()[0].lines) {
        EXPECT_LE(line.size(), 127u);
    }
    // Only the start is compared, because the later digits are those of the nearest double and not
    // zeros.
    EXPECT_EQ(reports()[0].lines[1].substr(0, 25), "Loading a \"constant (1000");
    oms_dist_destroy(handle);
}

// A text and the two numbers to be read from it, 0.0 where the text has none.
struct ParametersCase {
    const char* text;
    double first;
    double second;
};

class ParametersGet : public ::testing::TestWithParam<ParametersCase> {};

TEST_P(ParametersGet, ReadsTwoNumbers) {
    const ParametersCase& c = GetParam();
    // A writable copy with its terminator: the function cuts the text in place and must not be
    // given a string literal.
    std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
    // Starting from -1 shows that a missing number is written as 0 and not left as it was.
    double first = -1.0;
    double second = -1.0;
    oms_dist_parameters_get(text.data(), &first, &second);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
}

// Comma, semicolon, colon and space all separate, and empty places are skipped: ",, ;5;;6" gives 5
// and 6. Only decimal notation counts, so "0x10" stops after its 0 and "inf" reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParametersGet,
    ::testing::Values(ParametersCase{"2.5, 7", 2.5, 7.0}, ParametersCase{"2.5:7", 2.5, 7.0},
                      ParametersCase{"2.5;7", 2.5, 7.0}, ParametersCase{"2.5 7", 2.5, 7.0},
                      ParametersCase{"3", 3.0, 0.0}, ParametersCase{"x;4", 0.0, 4.0},
                      ParametersCase{"", 0.0, 0.0}, ParametersCase{",, ;5;;6", 5.0, 6.0},
                      ParametersCase{"1e2x 2.5e-1", 100.0, 0.25}, ParametersCase{"-.5 +8", -0.5, 8.0},
                      ParametersCase{"0x10 inf", 0.0, 0.0}, ParametersCase{"1,2,3,4", 1.0, 2.0}));

TEST(ParametersGetText, FirstThreeTokensAreCutInPlace) {
    char text[] = "1,2;3 4:5";
    double first = 0.0;
    double second = 0.0;
    oms_dist_parameters_get(text, &first, &second);
    // The separators after the first three tokens have become terminators, though only two numbers
    // are returned. The colon after 4 is untouched.
    const char expected[] = {'1', '\0', '2', '\0', '3', '\0', '4', ':', '5', '\0'};
    EXPECT_EQ(std::memcmp(text, expected, sizeof expected), 0);
}

}  // namespace

namespace {

// Numbers beyond a double's range, with exponents and mantissas of any
// length: too large gives infinity, too small gives zero.
struct RangeCase {
    // Held as a string and not a pointer, since some of the texts are put together when the cases
    // are built.
    std::string text;
    double value;
};

// The exponent must be weighed together with the digits. 400 zeros after the point and e400 cancel
// to 0.1, and 500 ones with e-400 give about 1.11e99. The exponents of 19 and more digits reach or
// pass the limits of a 64-bit integer. 2e-324 is less than half the smallest double above zero, so
// it rounds to 0.
std::vector<RangeCase> range_cases() {
    const double inf = std::numeric_limits<double>::infinity();
    return {{"10e9223372036854775807", inf},
            {"0.01e-9223372036854775808", 0.0},
            {"1e99999999999999999999999999999", inf},
            {"-1e400", -inf},
            {"1e-99999999999999999999999999999", 0.0},
            {"2e-324", 0.0},
            {"1.7976931348623159e308", inf},
            {"0." + std::string(400, '0') + "1e400", 0.1},
            {std::string(500, '1') + "e-400", 1.1111111111111111e99},
            {"1" + std::string(400, '0') + "e-9223372036854775808", 0.0}};
}

class NumberRange : public DistTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(NumberRange, ParametersGetReadsTheRule) {
    std::vector<char> text(GetParam().text.begin(), GetParam().text.end());
    text.push_back('\0');
    double first = -1.0;
    double second = -1.0;
    oms_dist_parameters_get(text.data(), &first, &second);
    EXPECT_EQ(first, GetParam().value);
    EXPECT_EQ(second, 0.0);
}

// The same numbers must come through the text loader. Reports are not checked, because the kernel
// refuses a constant at infinity; those cases go through the fallback, which draws the first
// number all the same.
TEST_P(NumberRange, ConstantTextDrawsTheRule) {
    const std::string text = "constant(" + GetParam().text + ")";
    DistHandle* handle = oms_dist_load_from_string(text.c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->first_arg, GetParam().value);
    EXPECT_EQ(oms_dist_outcome(handle), GetParam().value);
    oms_dist_destroy(handle);
}

INSTANTIATE_TEST_SUITE_P(OutOfRange, NumberRange, ::testing::ValuesIn(range_cases()));

// A two-number request under the table's name is a two-number handle: it is
// drawn and read as one, never through the table's replay function.
TEST_F(TextLoader, ScriptedNameWithNumbersIsNotATable) {
    // Infinity makes the kernel refuse the constant, so the handle has no kernel distribution and
    // must draw its first number directly. Drawing twice shows that the value repeats and is not
    // stepped through like a table.
    const double inf = std::numeric_limits<double>::infinity();
    DistHandle* handle = oms_dist_load("scripted", inf, 0.0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(oms_dist_outcome(handle), inf);
    EXPECT_EQ(oms_dist_outcome(handle), inf);
    EXPECT_EQ(oms_dist_mean_compute(handle), inf);
    oms_dist_destroy(handle);
}

}  // namespace
