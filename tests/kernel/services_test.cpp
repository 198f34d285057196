// Attributes, statistics, messages, trace, animation, process set-up and what
// happens outside any run.
#include <gmock/gmock.h>

#include "cpchsim/host_testing.hpp"
#include "probe_fixture.hpp"

using cpchsim::MessageKind;
using cpchsim::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using Attributes = ProbeRun;

// The first process, id 1, is given just a rate, so its count must be the declared default of 3.
// The second process reads both by id, which shows that attributes can be read across processes.
TEST_F(Attributes, ScenarioValuesOrDefaultsWithTheirDeclaredTypes) {
    static std::int32_t count = 0;
    static double rate = 0.0;
    static int unknown_result = 0;
    // A marker that is neither a default nor a given value: if it is still -5, the failed lookup
    // did not write to its output.
    static std::int32_t untouched = -5;
    add("given", {}, {{"rate", 2.25}});
    add("asker", at_begin([](probe::Block&) {
            prim_ima_obj_attr_get(1, "count", &count);
            prim_ima_obj_attr_get(1, "rate", &rate);
            // Attribute names are matched with their case, so "Count" is not "count". The call
            // returns -1 and counts one model error, and the run goes on.
            unknown_result = prim_ima_obj_attr_get(prim_id_self(), "Count", &untouched);
        }));
    const auto& results = run();
    EXPECT_EQ(count, 3);
    EXPECT_EQ(rate, 2.25);
    EXPECT_EQ(unknown_result, -1);
    EXPECT_EQ(untouched, -5);
    EXPECT_EQ(results.model_errors, 1u);
    EXPECT_THAT(all_text(results), HasSubstr("'Count'"));
    // The results list the values in force, defaults included, not just those that the scenario
    // gave.
    EXPECT_THAT(results.processes.at(0).attributes,
                ElementsAre(std::pair<std::string, Value>{"count", std::int32_t{3}},
                            std::pair<std::string, Value>{"rate", 2.25}));
}

// One faulty process description; the reason is printed when the expected SetupError does not
// come.
struct BadProcess {
    const char* why;
    cpchsim::ProcessConfig process;
};

class ProcessSetup : public ProbeRun, public ::testing::WithParamInterface<BadProcess> {};

TEST_P(ProcessSetup, IsRefused) {
    // Exists for the case of the doubled name. In the other cases it has no influence, as they use
    // the name "p".
    add("taken");
    EXPECT_THROW(sim().add_process(GetParam().process), cpchsim::SetupError) << GetParam().why;
}

// The type cases work both ways: 1.0 is not narrowed to an integer and 1 is not widened to a
// double. The value must already have the declared type.
INSTANTIATE_TEST_SUITE_P(
    Kernel, ProcessSetup,
    ::testing::Values(BadProcess{"unknown model", {"p", "nope", {}}},
                      BadProcess{"name used twice", {"taken", "probe", {}}},
                      BadProcess{"undeclared attribute", {"p", "probe", {{"size", std::int32_t{1}}}}},
                      BadProcess{"int given as double", {"p", "probe", {{"count", 1.0}}}},
                      BadProcess{"double given as int", {"p", "probe", {{"rate", std::int32_t{1}}}}},
                      BadProcess{"given twice",
                                 {"p", "probe", {{"count", std::int32_t{1}}, {"count", std::int32_t{2}}}}}));

TEST_F(ProbeRun, FailingInitIsASetupErrorAndTheProcessIsNotRun) {
    add("a");
    // Armed after "a" has been added, so the one failing allocation falls in the init of "b".
    cpchsim::testing::fail_next_catmem_allocs(1);
    try {
        add("b");
        // Reached if no exception came; without it the test would pass in silence.
        FAIL() << "no SetupError";
    } catch (const cpchsim::SetupError& e) {
        EXPECT_THAT(e.what(), HasSubstr("'b'"));
        EXPECT_THAT(e.what(), HasSubstr("init"));
    }
    run();
    // The failed process leaves the simulation usable: "a" runs and gets the one begin interrupt.
    EXPECT_EQ(probe::of_type(PRIM_INTRPT_BEGIN_SIM).size(), 1u);
}

TEST_F(ProbeRun, StateVariableReachesTheBlockThroughSvar) {
    add("a", at_begin([](probe::Block& block) { block.scratch = 4.5; }));
    // The pointer refers into the live block of the process, so it is good from set-up until
    // terminate and must not be used after the run.
    auto* scratch = static_cast<double*>(sim().state_variable(0, "scratch"));
    ASSERT_NE(scratch, nullptr);
    *scratch = 1.0;
    EXPECT_EQ(sim().state_variable(0, "nothing"), nullptr);
    // An index without a process gives null, the same answer as an unknown variable name.
    EXPECT_EQ(sim().state_variable(5, "scratch"), nullptr);
    run();
    EXPECT_EQ(sim().state_variable(0, "scratch"), nullptr);  // terminated
}

using Statistics = ProbeRun;

TEST_F(Statistics, WritesKeepCountSumExtremesAndSeries) {
    // Without this the series checked below would be empty; count, sum and extremes are kept
    // either way.
    config.keep_vectors = true;
    add("a", [](probe::Block&) {
        static PrimStatHandle delay;
        if (prim_intrpt_type() == PRIM_INTRPT_BEGIN_SIM) {
            delay = prim_stat_reg("delay", -1, 0);
            // Registering a name again returns the first handle and adds nothing, which is why two
            // statistics and not three are expected below.
            const PrimStatHandle again = prim_stat_reg("delay", -1, 0);
            EXPECT_EQ(again.process, delay.process);
            EXPECT_EQ(again.statistic, delay.statistic);
            prim_stat_reg("unused", -1, 0);
            prim_intrpt_schedule_self(1.0, 0);
            prim_intrpt_schedule_self(2.0, 0);
            prim_intrpt_schedule_self(3.0, 0);
        }
        if (prim_intrpt_type() == PRIM_INTRPT_SELF) {
            // Gives 4 - 2 = 2 at time 1, 4 - 4 = 0 at time 2 and 4 - 6 + 5 = 3 at time 3. The
            // minimum lies in the middle and the maximum at the end, so neither is just the first
            // write.
            prim_stat_write(delay, 4.0 - 2.0 * prim_sim_time() + (prim_sim_time() == 3.0 ? 5.0 : 0.0));
        }
        if (prim_intrpt_type() == PRIM_INTRPT_ENDSIM) {
            // Scalars are kept in the order of writing, neither sorted nor merged: the repeated
            // "second" becomes a third entry and does not replace the first.
            prim_stat_scalar_write("second", 2.0);
            prim_stat_scalar_write("first", 1.0);
            prim_stat_scalar_write("second", 3.0);
        }
    });
    const auto& results = run();
    const auto& process = results.processes.at(0);
    ASSERT_EQ(process.statistics.size(), 2u);
    const auto& delay = process.statistics[0];
    EXPECT_EQ(delay.name, "delay");
    EXPECT_EQ(delay.count, 3u);
    EXPECT_DOUBLE_EQ(delay.sum, 2.0 + 0.0 + 3.0);
    EXPECT_DOUBLE_EQ(delay.min, 0.0);
    EXPECT_DOUBLE_EQ(delay.max, 3.0);
    EXPECT_DOUBLE_EQ(delay.last_time, 3.0);
    EXPECT_THAT(delay.series, ElementsAre(std::pair{1.0, 2.0}, std::pair{2.0, 0.0}, std::pair{3.0, 3.0}));
    // A statistic that was registered but not written still appears, with a count of zero.
    EXPECT_EQ(process.statistics[1].count, 0u);
    ASSERT_EQ(process.scalars.size(), 3u);
    EXPECT_EQ(process.scalars[0].name, "second");
    EXPECT_EQ(process.scalars[1].name, "first");
    EXPECT_EQ(process.scalars[2].value, 3.0);
}

// The first write sets both extremes: a sequence may open with either one.
struct ExtremesCase {
    const char* name;
    std::vector<double> writes;
    double min, max;
    friend void PrintTo(const ExtremesCase& c, std::ostream* os) { *os << c.name; }
};

class StatisticExtremes : public ProbeRun, public ::testing::WithParamInterface<ExtremesCase> {};

TEST_P(StatisticExtremes, OfTheWrites) {
    const std::vector<double> writes = GetParam().writes;
    // The values are copied into the hook, which does not depend on the local vector.
    add("a", at_begin([writes](probe::Block&) {
            const PrimStatHandle stat = prim_stat_reg("x", -1, 0);
            for (const double value : writes) prim_stat_write(stat, value);
        }));
    const auto& x = run().processes.at(0).statistics.at(0);
    EXPECT_EQ(x.count, writes.size());
    EXPECT_EQ(x.min, GetParam().min);
    EXPECT_EQ(x.max, GetParam().max);
}

// Extremes that started at zero would fail here: a single write of 7 would report a minimum of 0.
// The other two cases cover a first value that later writes must not replace as maximum or as
// minimum.
INSTANTIATE_TEST_SUITE_P(Kernel, StatisticExtremes,
                         ::testing::Values(ExtremesCase{"OneWrite", {7.0}, 7.0, 7.0},
                                           ExtremesCase{"FirstIsTheMaximum", {5.0, 1.0, 3.0}, 1.0, 5.0},
                                           ExtremesCase{"FirstIsTheMinimum", {-1.0, 4.0, 2.0}, -1.0, 4.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Statistics, SeriesOnlyWhenAskedAndForeignHandlesRefused) {
    add("a", at_begin([](probe::Block&) {
            prim_stat_write(prim_stat_reg("x", -1, 0), 1.0);
            // Neither handle was returned by a registration in this run. Each write is refused and
            // counted as a model error, and the good write before them keeps its count of 1.
            prim_stat_write(PrimStatHandle{0, 0}, 1.0);
            prim_stat_write(PrimStatHandle{1, 1}, 1.0);  // not of this run
        }));
    const auto& results = run();
    EXPECT_TRUE(results.processes.at(0).statistics.at(0).series.empty());
    EXPECT_EQ(results.processes.at(0).statistics.at(0).count, 1u);
    EXPECT_EQ(results.model_errors, 2u);
}

using Messages = ProbeRun;

TEST_F(Messages, AreKeptWithTimeAndProcessAndPrintedOnTheConsole) {
    std::ostringstream console;
    config.console = &console;
    add("talker", [](probe::Block&) {
        if (prim_intrpt_type() == PRIM_INTRPT_BEGIN_SIM) prim_intrpt_schedule_self(0.5, 0);
        if (prim_intrpt_type() == PRIM_INTRPT_SELF) {
            prim_sim_message("loaded", nullptr);
            // This one counts as a warning and the next does not, although it has the word
            // "warning" further on: the word appearing somewhere in the text is not enough.
            prim_prg_odb_print_major("Warning: Non-process context.", nullptr);
            prim_prg_odb_print_major("Note: not a warning", nullptr);
        }
    });
    const auto& results = run();
    ASSERT_EQ(results.messages.size(), 3u);
    EXPECT_EQ(results.messages[0].kind, MessageKind::Message);
    EXPECT_THAT(results.messages[0].lines, ElementsAre("loaded"));
    EXPECT_EQ(results.messages[0].time, 0.5);
    EXPECT_EQ(results.messages[0].process, "talker");
    // The begin interrupt was event 1, so a message from the self-interrupt belongs to event 2.
    EXPECT_EQ(results.messages[0].event, 2u);
    EXPECT_EQ(results.warnings, 1u);
    EXPECT_THAT(console.str(), HasSubstr("talker"));
    EXPECT_THAT(console.str(), HasSubstr("Warning: Non-process context."));
}

TEST(Detached, MessagesAndEndsOutsideARunGoToTheSink) {
    std::vector<std::pair<std::string, std::vector<std::string>>> seen;
    // The sink stores into a local vector by reference and stays set for the whole program, so it
    // is taken away again below, before the vector goes out of scope.
    cpchsim::testing::set_detached_sink(
        [&](std::string_view operation, const std::vector<std::string>& lines) {
            seen.emplace_back(std::string(operation), lines);
        });
    prim_sim_message("one", "two");
    // With no run to end, the call just reports to the sink and returns. Its three null arguments
    // are dropped, which leaves the single line "stop".
    prim_sim_end("stop", nullptr, nullptr, nullptr);
    // Outside a run there is no current process, and the clock reads 0.
    EXPECT_EQ(prim_id_self(), PRIM_NOT_A_PROCESS);
    EXPECT_EQ(prim_sim_time(), 0.0);
    cpchsim::testing::set_detached_sink({});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "prim_sim_message");
    EXPECT_THAT(seen[0].second, ElementsAre("one", "two"));
    EXPECT_EQ(seen[1].first, "prim_sim_end");
    EXPECT_THAT(seen[1].second, ElementsAre("stop"));
}

using Trace = ProbeRun;

struct TraceFlags {
    int debug, global, process, inhibited;
};

TEST_F(Trace, FlagsPerProcessAndLinesUnderAnEventHeader) {
    std::ostringstream out;
    config.trace.enabled = true;
    // The second process is left out of this list and must stay silent. The third is in both
    // lists, which shows that tracing and inhibiting are separate settings.
    config.trace.processes = {"shown", "quiet"};
    config.trace.inhibited = {"quiet"};
    config.trace.out = &out;
    static std::map<PrimObjid, TraceFlags> flags;
    flags.clear();
    const probe::Hook look = at_begin([](probe::Block&) {
        // Copies the globals while the process is running, because they are set per process and
        // would say nothing about it after the run.
        flags[prim_id_self()] = {SimE_Debug, SimI_Debug_Global_Trace, SimI_Debug_Pro_Trace,
                                 sim_ev_trace_inhibited()};
        if (SimE_Debug != 0) {
            sim_trace_print("invoking process (\"probe\")", nullptr);
            sim_trace_section("state (init): enter executives");
        }
    });
    add("shown", look);
    add("hidden", look);
    add("quiet", look);
    run();
    EXPECT_EQ(flags[1].debug, 1);
    EXPECT_EQ(flags[1].process, 1);
    EXPECT_EQ(flags[1].inhibited, 0);
    // The sum is zero when all three flags are off, which is what a process outside the trace list
    // must see.
    EXPECT_EQ(flags[2].debug + flags[2].global + flags[2].process, 0);
    EXPECT_EQ(flags[3].inhibited, 1);
    const std::string text = out.str();
    // The header names the event once, with nine decimals of time, and the lines of that
    // invocation follow it. Ordinary lines are indented by five spaces, sections are marked with
    // ">>".
    EXPECT_THAT(text,
                HasSubstr("* event 1  time 0.000000000  process shown (probe)  interrupt begin (1)  code 0\n"
                          "     invoking process (\"probe\")\n"
                          "  >> state (init): enter executives\n"));
    EXPECT_THAT(text, Not(HasSubstr("hidden")));
    // An inhibited process still gets its header here: the flag is handed to the model, and these
    // prints do not look at it.
    EXPECT_THAT(text, HasSubstr("process quiet (probe)"));
}

TEST_F(Trace, AnimationRecordsOneLinePerStateUpdate) {
    std::ostringstream animation;
    // Giving a stream is what switches animation on: the flag reads 1 inside the run and is back
    // at 0 afterwards.
    config.animation = &animation;
    static int active = -1;
    add("a", at_begin([](probe::Block&) {
            active = SimS_Anim_Active;
            sim_obj_aapb_pr_state_update("init", 0, 1);
            sim_obj_aapb_pr_state_update("init", 0, 0);
        }));
    run();
    EXPECT_EQ(active, 1);
    EXPECT_EQ(SimS_Anim_Active, 0);
    // The two numbers of each call land in the columns "forced" and "entering", so the pair below
    // is entering and then leaving the same unforced state, both within event 1.
    EXPECT_EQ(animation.str(),
              "time\tevent\tprocess\tstate\tforced\tentering\n"
              "0.000000000\t1\ta\tinit\t0\t1\n"
              "0.000000000\t1\ta\tinit\t0\t0\n");
}
