// Scenario reading and checking against model descriptions, without running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <cpchsim/conventions/text_match.hpp>
#include <cpchsim/scenario/plan.hpp>
#include <cpchsim/scenario/scenario.hpp>

namespace cpchsim::scenario {
namespace {

using ::testing::HasSubstr;

// ---- --set PROCESS.ATTRIBUTE=VALUE ------------------------------------------

struct OverrideCase {
    std::string text;
    std::string process, attribute, value;  // empty process: refused
    friend void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.text; }
};

class OverrideText : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(OverrideText, SplitsAtFirstDotAndFirstEquals) {
    const auto& c = GetParam();
    // An empty process marks a refused text, so the cases below leave attribute and value empty
    // too, and the test returns before it would compare them. A text that parses to an empty
    // process could not be written as an accepted case.
    if (c.process.empty()) {
        EXPECT_THROW(parse_override(c.text), ScenarioError) << c.text;
        return;
    }
    // The first dot ends the process and the first '=' after it ends the attribute, so "q.a.b=x=y"
    // gives "q", "a.b" and "x=y". The value stays text at this stage: "20" is compared as a
    // string, and its type is settled only when the plan is made.
    const auto parsed = parse_override(c.text);
    EXPECT_EQ(parsed.process, c.process);
    EXPECT_EQ(parsed.attribute, c.attribute);
    EXPECT_EQ(parsed.value, c.value);
}

// The refused texts cover each way a part can be lacking: no dot in "src=3", no '=' in "src.a",
// and an empty process, attribute or value in ".a=1", "src.=1" and "src.a=".
INSTANTIATE_TEST_SUITE_P(
    Cases, OverrideText,
    ::testing::Values(OverrideCase{"src.Interarrival Time=20", "src", "Interarrival Time", "20"},
                      OverrideCase{"src[2].Interarrival Time=5", "src[2]", "Interarrival Time", "5"},
                      OverrideCase{"q.a.b=x=y", "q", "a.b", "x=y"},  // later dots and '=' belong to the rest
                      OverrideCase{"src=3", "", "", ""}, OverrideCase{"src.a", "", "", ""},
                      OverrideCase{"a=b.c", "", "", ""},  // '=' before the first '.'
                      OverrideCase{".a=1", "", "", ""}, OverrideCase{"src.=1", "", "", ""},
                      OverrideCase{"src.a=", "", "", ""}));

// A candidate is found in spite of one dropped letter or a difference in case, and comes back in
// its own spelling. A word near none of the names gives an empty list, not the least bad match.
TEST(Suggestion, NamesTheNearestCandidates) {
    const std::vector<std::string> names{"Interarrival Time", "waiting_time", "max_retrans_time"};
    EXPECT_EQ(conventions::nearest_names("Interarival Time", names),
              std::vector<std::string>{"Interarrival Time"});
    EXPECT_EQ(conventions::nearest_names("WAITING_TIME", names), std::vector<std::string>{"waiting_time"});
    EXPECT_TRUE(conventions::nearest_names("colour", names).empty());
    // "max_retrans" lacks the five characters of "_time" and still counts as near. The result
    // starts with "; " because it is meant to be appended to the end of an error message.
    EXPECT_EQ(conventions::did_you_mean("max_retrans", names), "; did you mean \"max_retrans_time\"?");
}

// ---- Plans against a catalogue written here ----------------------------------

AttributeSpec attribute(std::string name, ValueType type, Value value, std::optional<double> min,
                        std::optional<double> max = std::nullopt) {
    // The minimum has no default argument, so a caller has to write std::nullopt for an attribute
    // without a lower bound. The two last fields stay empty.
    return {std::move(name), type, value, min, max, "", {}};
}

// The expected messages and values below depend on these ranges and defaults: "1 .. 1000" and "at
// least 0" are the ranges of max_retrans_time and waiting_time. Changing one here means changing
// the cases that quote it.
Catalog test_catalog() {
    Catalog catalog;
    ModelSpec source;
    source.name = "umts_source";
    // The default is an explicit std::int32_t to go with ValueType::Int, as 2.0 goes with
    // ValueType::Double. The tests compare whole Values, so the type held matters as well as the
    // number.
    source.attributes = {attribute("Interarrival Time", ValueType::Int, std::int32_t{12}, 1)};
    ModelSpec queue;
    queue.name = "umts_queue_cpch";
    queue.attributes = {attribute("waiting_time", ValueType::Double, 2.0, 0),
                        attribute("max_retrans_time", ValueType::Int, std::int32_t{10}, 1, 1000),
                        attribute("cpch_flag", ValueType::Int, std::int32_t{1}, std::nullopt)};
    catalog.models = {source, queue};
    return catalog;
}

// Takes a scenario text through the whole path: the overrides are parsed in the order given, the
// text is read, and both are checked against the test catalogue. The name "t.toml" is what the
// expected places such as "t.toml:5:20:" start with. A ScenarioError from any of the three steps
// reaches the caller.
RunPlan plan_of(const std::string& text, const std::vector<std::string>& sets = {}) {
    std::vector<AttributeOverride> overrides;
    for (const auto& s : sets) overrides.push_back(parse_override(s));
    return make_plan(read_scenario_text(text, "t.toml", std::filesystem::temp_directory_path()),
                     test_catalog(), overrides);
}

// Only a ScenarioError is turned into text; another exception escapes and fails the test. A plan
// that is accepted gives "(no error)", which contains none of the texts the tests look for, so a
// missing refusal shows up as a failed match.
std::string error_of(const std::string& text, const std::vector<std::string>& sets = {}) {
    try {
        plan_of(text, sets);
    } catch (const ScenarioError& error) {
        return error.what();
    }
    return "(no error)";
}

// Returns a reference into the process passed in, so the plan holding it must outlive its use. An
// unknown name throws rather than returning something empty, which makes a misspelt name in a test
// fail at once.
const PlannedAttribute& attribute_of(const PlannedProcess& process, const std::string& name) {
    for (const auto& a : process.attributes)
        if (a.name == name) return a;
    throw std::runtime_error("no attribute " + name);
}

const std::string sources_and_queue = R"(
[[process]]
name = "src"
model = "umts_source"
count = 3
[process.attributes]
"Interarrival Time" = 30

[[process]]
name = "queue"
model = "umts_queue_cpch"
[process.attributes]
waiting_time = 3
)";

TEST(Plan, CountMakesNumberedProcessesFeedingTheQueueInOrder) {
    // The entry with count = 3 becomes processes 0 to 2, named "src[0]" to "src[2]" with "src" as
    // their group, and the queue, written once, follows as process 3.
    const RunPlan plan = plan_of(sources_and_queue);
    ASSERT_EQ(plan.processes.size(), 4u);
    EXPECT_EQ(plan.processes[0].name, "src[0]");
    EXPECT_EQ(plan.processes[2].name, "src[2]");
    EXPECT_EQ(plan.processes[2].group, "src");
    // The text has no [[connection]] table, so the connections are made by default: output 0 of
    // source i goes to input i of process 3. Source 2, for example, feeds input stream 2 of the
    // queue.
    ASSERT_TRUE(plan.default_connections);
    ASSERT_EQ(plan.connections.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(plan.connections[i].from, i);
        EXPECT_EQ(plan.connections[i].out, 0);
        EXPECT_EQ(plan.connections[i].to, 3u);
        EXPECT_EQ(plan.connections[i].in, static_cast<int>(i));
    }
}

TEST(Plan, EveryAttributeHasItsValueDefaultsIncluded) {
    const RunPlan plan = plan_of(sources_and_queue);
    const auto& queue = plan.processes[3];
    ASSERT_EQ(queue.attributes.size(), 3u);
    // A double attribute written as an integer is a double.
    EXPECT_EQ(attribute_of(queue, "waiting_time").value, Value{3.0});
    EXPECT_FALSE(attribute_of(queue, "waiting_time").is_default);
    // The place kept with a value is the line of its setting in the scenario, counted from 1 with
    // the empty first line included.
    EXPECT_EQ(attribute_of(queue, "waiting_time").where.line, 13u);
    EXPECT_EQ(attribute_of(queue, "max_retrans_time").value, Value{std::int32_t{10}});
    EXPECT_TRUE(attribute_of(queue, "max_retrans_time").is_default);
}

TEST(Plan, SetOnAnEntrySetsAllItsInstancesAndOnAnInstanceOnlyThatOne) {
    // The setting on the entry replaces the 30 of the file for all three instances, and the one on
    // src[1] then replaces the 40 for that instance alone: 40, 50, 40.
    const RunPlan plan =
        plan_of(sources_and_queue, {"src.Interarrival Time=40", "src[1].Interarrival Time=50"});
    EXPECT_EQ(attribute_of(plan.processes[0], "Interarrival Time").value, Value{std::int32_t{40}});
    EXPECT_EQ(attribute_of(plan.processes[1], "Interarrival Time").value, Value{std::int32_t{50}});
    EXPECT_EQ(attribute_of(plan.processes[2], "Interarrival Time").value, Value{std::int32_t{40}});
    // A value given by --set keeps the option's text as its origin in place of a file position, so
    // a later message can quote what the user typed.
    EXPECT_EQ(attribute_of(plan.processes[1], "Interarrival Time").where.origin,
              "--set \"src[1].Interarrival Time=50\"");
}

// A start is seconds or a kernel distribution, on the entry (every instance)
// or given by --set on an entry or one instance; absent, 0.
TEST(Plan, StartIsSecondsOrADistributionAndSetLikeAnAttribute) {
    const std::string text =
        "[[process]]\nname = \"src\"\nmodel = \"umts_source\"\ncount = 3\n"
        "start = \"uniform(0, 10)\"\n"
        "[[process]]\nname = \"queue\"\nmodel = \"umts_queue_cpch\"\n";
    // Both directions of change are covered: src[1] goes from the entry's distribution to a fixed
    // time, and the queue, which has no start in the file, gets a distribution.
    const RunPlan plan = plan_of(text, {"src[1].start=2.5", "queue.start=exponential(3)"});
    // The configurations come in the order of the planned processes. A drawn start fills
    // drawn_start, and a fixed one leaves it empty and sets start, so code using a configuration
    // has to look at drawn_start first.
    const auto configs = process_configs(plan);
    ASSERT_EQ(configs.size(), 4u);
    ASSERT_TRUE(configs[0].drawn_start.has_value());
    EXPECT_EQ(configs[0].drawn_start->distribution, "uniform");
    EXPECT_EQ(configs[0].drawn_start->first, 0.0);
    EXPECT_EQ(configs[0].drawn_start->second, 10.0);
    EXPECT_EQ(plan.processes[0].start.where.line, 5u);
    EXPECT_FALSE(configs[1].drawn_start.has_value());
    EXPECT_EQ(configs[1].start, 2.5);
    EXPECT_TRUE(configs[2].drawn_start.has_value());
    ASSERT_TRUE(configs[3].drawn_start.has_value());
    EXPECT_EQ(configs[3].drawn_start->distribution, "exponential");
    // An exponential takes one parameter, found in first; uniform(0, 10) above fills first and
    // second.
    EXPECT_EQ(configs[3].drawn_start->first, 3.0);

    const auto unset = process_configs(plan_of(sources_and_queue));
    for (const auto& config : unset) {
        EXPECT_EQ(config.start, 0.0);
        EXPECT_FALSE(config.drawn_start.has_value());
    }
}

// The range of an attribute is inclusive: its minimum and maximum themselves
// are accepted, the nearest values below the minimum refused (a value above
// a maximum is a case of RefusedPlan, with its message).
struct RangeCase {
    std::string name;
    std::string setting;            // a line of the queue's [process.attributes]
    std::optional<Value> accepted;  // the value planned; none: refused as out of range
    friend void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }
};

class AttributeRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(AttributeRange, IncludesItsBounds) {
    const RangeCase& c = GetParam();
    const std::string text =
        "[[process]]\nname = \"queue\"\nmodel = \"umts_queue_cpch\"\n[process.attributes]\n" + c.setting +
        "\n";
    if (!c.accepted) {
        EXPECT_THAT(error_of(text), HasSubstr("is out of range")) << c.setting;
        return;
    }
    // The attribute's name is taken as the text before the first space. A setting must therefore
    // be a bare key followed by " = ", and a quoted key with a space in it, such as "Interarrival
    // Time", would be cut short.
    const std::string name = c.setting.substr(0, c.setting.find(' '));
    // The plan is a temporary that lives until the end of the full expression, long enough for the
    // comparison. Keeping the reference from attribute_of in a variable would leave it dangling.
    EXPECT_EQ(attribute_of(plan_of(text).processes.at(0), name).value, *c.accepted) << c.setting;
}

// The value below 0 is the negative double closest to zero, so a check with a tolerance would fail
// here. Minus zero compares equal to 0.0 and is thus not below the minimum. The names become test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttributeRange,
    ::testing::Values(RangeCase{"IntMinimum", "max_retrans_time = 1", Value{std::int32_t{1}}},
                      RangeCase{"IntMaximum", "max_retrans_time = 1000", Value{std::int32_t{1000}}},
                      RangeCase{"IntBelowMinimum", "max_retrans_time = 0", std::nullopt},
                      RangeCase{"DoubleMinimum", "waiting_time = 0.0", Value{0.0}},
                      RangeCase{"DoubleMinusZeroIsTheMinimum", "waiting_time = -0.0", Value{0.0}},
                      RangeCase{"DoubleJustBelowMinimum", "waiting_time = -4.9406564584124654e-324",
                                std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct RefusedCase {
    std::string name;
    std::string text;
    std::vector<std::string> sets;
    // Each part has to occur somewhere in the message; their order and the words between them are
    // not checked.
    std::vector<std::string> message_parts;
    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedPlan : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedPlan, NamesPlaceAndFault) {
    const std::string message = error_of(GetParam().text, GetParam().sets);
    for (const auto& part : GetParam().message_parts) EXPECT_THAT(message, HasSubstr(part));
}

const std::string queue_entry = "[[process]]\nname = \"queue\"\nmodel = \"umts_queue_cpch\"\n";

// A fault in the file is reported with its line and column, a fault in a --set with the option's
// text. 3000000000 is past 2147483647, the largest 32-bit int. The two connections from "src[0]"
// differ in their input, so only the shared output can be the fault. In the NUL case the doubled
// backslash leaves the escape for TOML to decode, so the name really holds the character.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPlan,
    ::testing::Values(
        RefusedCase{"IntGivenWholeDouble",
                    queue_entry + "[process.attributes]\nmax_retrans_time = 2.0\n",
                    {},
                    {"t.toml:5:20:", "\"max_retrans_time\"", "is an int",
                     "the number 2.0 is written with a decimal point, and an int is written without one: 2"}},
        RefusedCase{"IntBeyond32Bits",
                    queue_entry + "[process.attributes]\nmax_retrans_time = 3000000000\n",
                    {},
                    {"beyond the 32-bit range"}},
        RefusedCase{"BooleanForDouble",
                    queue_entry + "[process.attributes]\nwaiting_time = true\n",
                    {},
                    {"is a double", "the boolean true"}},
        RefusedCase{"AboveMaximum",
                    queue_entry + "[process.attributes]\nmax_retrans_time = 1001\n",
                    {},
                    {"out of range", "1 .. 1000"}},
        RefusedCase{"NegativeDouble",
                    queue_entry,
                    {"queue.waiting_time=-0.5"},
                    {"--set \"queue.waiting_time=-0.5\"", "at least 0"}},
        RefusedCase{"SetTextNotANumber", queue_entry, {"queue.waiting_time=two"}, {"not a number"}},
        RefusedCase{
            "StartBeforeTheRun", queue_entry + "start = -1\n", {}, {"t.toml:4:9:", "no time of the run"}},
        RefusedCase{"StartUnknownDistribution",
                    queue_entry,
                    {"queue.start=unifrom(0,1)"},
                    {"--set \"queue.start=unifrom(0,1)\"", "\"unifrom\" is no distribution"}},
        RefusedCase{"StartParametersOutOfRange",
                    queue_entry + "start = \"uniform(5, 1)\"\n",
                    {},
                    {"t.toml:4:", "uniform takes (lower, upper)"}},
        RefusedCase{
            "StartNotANumber", queue_entry + "start = \"uniform(0, ten)\"\n", {}, {"\"ten\" is no number"}},
        RefusedCase{"StartAList", queue_entry + "start = [1]\n", {}, {"\"start\" must be a time in seconds"}},
        RefusedCase{"SetUnknownProcess",
                    queue_entry,
                    {"queu.waiting_time=1"},
                    {"no process \"queu\"", "did you mean \"queue\""}},
        RefusedCase{"SameNameTwice", queue_entry + queue_entry, {}, {"t.toml:4:", "second process is named"}},
        RefusedCase{"TwoQueuesNoConnections",
                    queue_entry + "[[process]]\nname = \"q2\"\nmodel = \"umts_queue_cpch\"\n"
                                  "[[process]]\nname = \"s\"\nmodel = \"umts_source\"\n",
                    {},
                    {"2 processes of model \"umts_queue_cpch\"", "say which"}},
        RefusedCase{"ConnectionNamesAGroup",
                    sources_and_queue + "[[connection]]\nfrom = \"src\"\nto = \"queue\"\n",
                    {},
                    {"t.toml:15:8:", "names 3 processes", "\"src[0]\" .. \"src[2]\""}},
        RefusedCase{"OutputConnectedTwice",
                    sources_and_queue + "[[connection]]\nfrom = \"src[0]\"\nto = \"queue\"\n"
                                        "[[connection]]\nfrom = \"src[0]\"\nto = \"queue\"\nin = 1\n",
                    {},
                    {"output stream 0 of process \"src[0]\" is connected twice"}},
        RefusedCase{"UnknownProcessKey",
                    "[[process]]\nname = \"q\"\nmodl = \"umts_queue_cpch\"\n",
                    {},
                    {"t.toml:3:1:", "unknown key \"modl\"", "did you mean \"model\""}},
        RefusedCase{"ProcessNameWithDot",
                    "[[process]]\nname = \"a.b\"\nmodel = \"umts_queue_cpch\"\n",
                    {},
                    {"contains '.'"}},
        RefusedCase{
            "ProcessNameWithNul",
            "[[process]]\nname = \"a\\u0000b\"\nmodel = \"umts_queue_cpch\"\n",
            {},
            {"t.toml:2:8:", "process name \"a\\u0000b\" holds the control character U+0000 at byte 1"}},
        RefusedCase{"ProcessNameWithLineEnd",
                    "[[process]]\nname = \"q\\nx\"\nmodel = \"umts_queue_cpch\"\n",
                    {},
                    {"holds the control character U+000A"}},
        RefusedCase{"ProcessWrittenAsTable",
                    "[process]\nname = \"q\"\nmodel = \"umts_queue_cpch\"\n",
                    {},
                    {"must be written as [[process]]"}},
        RefusedCase{"NegativeDuration", "[run]\nduration = -1\n", {}, {"t.toml:2:12:", "negative"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace cpchsim::scenario
