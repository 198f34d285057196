// Events, the start and the end of a run, and runs built one after another.
#include <gmock/gmock.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "cpchsim/host_testing.hpp"
#include "probe_fixture.hpp"

using cpchsim::RunEnd;
using probe::Invocation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Collects the codes of the delivered self-interrupts in log order. The recorder keeps its log
// from run to run, so a test that runs twice has to reset it in between, or the codes of both runs
// come back together.
std::vector<int> self_codes() {
    std::vector<int> codes;
    for (const auto& i : probe::of_type(PRIM_INTRPT_SELF)) codes.push_back(i.code);
    return codes;
}

}  // namespace

using EventOrder = ProbeRun;

// Here a begins first and schedules codes 1, 0, 2, 3, then b schedules 4. Code 0 overtakes 1
// because 0.5 is earlier; the four events at 1.0 tie and come out as 1, 2, 3, 4, so the order
// holds across processes and not just within one.
TEST_F(EventOrder, SameTimeKeepsSchedulingOrder) {
    add("a", at_begin([](probe::Block&) {
            prim_intrpt_schedule_self(1.0, 1);
            prim_intrpt_schedule_self(0.5, 0);
            prim_intrpt_schedule_self(1.0, 2);
            prim_intrpt_schedule_self(1.0, 3);
        }));
    add("b", at_begin([](probe::Block&) { prim_intrpt_schedule_self(1.0, 4); }));
    run();
    EXPECT_THAT(self_codes(), ElementsAre(0, 1, 2, 3, 4));
}

TEST_F(EventOrder, CancelledEventDoesNotRunAndValidTracksPending) {
    // Both are static because the hook captures nothing and needs the handle again in a later
    // invocation. A static outlives the test, so the vector is emptied before use.
    static PrimEventHandle kept;
    static std::vector<int> seen;
    seen.clear();
    add("a", [](probe::Block&) {
        if (prim_intrpt_type() == PRIM_INTRPT_BEGIN_SIM) {
            kept = prim_intrpt_schedule_self(2.0, 7);
            const PrimEventHandle doomed = prim_intrpt_schedule_self(1.0, 9);
            seen.push_back(prim_ev_valid(kept));
            seen.push_back(prim_ev_valid(doomed));
            prim_ev_cancel(doomed);
            seen.push_back(prim_ev_valid(doomed));
            prim_ev_cancel(doomed);  // cancelling twice does nothing
            seen.push_back(prim_ev_valid(kept));
            // Id 0 is what a refused schedule call returns, so it must count as not pending.
            seen.push_back(prim_ev_valid(PrimEventHandle{0}));
        } else if (prim_intrpt_type() == PRIM_INTRPT_SELF) {
            seen.push_back(prim_ev_valid(kept));  // running: no longer pending
            prim_ev_cancel(kept);                 // already ran: nothing happens
        }
    });
    run();
    // In order: kept pending, doomed pending, doomed cancelled, kept untouched by the double
    // cancel, the zero handle, and kept while its own event runs. The end interrupt matches
    // neither branch and adds nothing.
    EXPECT_THAT(seen, ElementsAre(1, 1, 0, 1, 0, 0));
    // Code 9 was due at 1.0, before code 7 at 2.0, so a cancel without effect would show here as
    // 9, 7.
    EXPECT_THAT(self_codes(), ElementsAre(7));
}

// A self-interrupt at 1.0 asks for one more at the time of the case (code 1)
// and then one at 2.0 (code 2). A time that is not at or after the current
// time ends the run with an error after that invocation; +infinity is a time
// that never comes.
struct SelfInterruptTime {
    const char* name;
    double time;
    std::vector<int> codes;    // the self-interrupts delivered, in order
    const char* refused_text;  // how the refused time is written; null: accepted
    // GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
    // raw bytes of the struct.
    friend void PrintTo(const SelfInterruptTime& c, std::ostream* os) { *os << c.name; }
};

class ScheduleTime : public ProbeRun, public ::testing::WithParamInterface<SelfInterruptTime> {};

TEST_P(ScheduleTime, NotInThePast) {
    const SelfInterruptTime& c = GetParam();
    static PrimEventHandle asked{99};
    // A static initializer runs once, but every case needs a fresh 99. The 99 tells a handle that
    // was set to 0 by a refused call from one that was never assigned.
    asked = PrimEventHandle{99};
    add("a", [time = c.time](probe::Block&) {
        if (prim_intrpt_type() == PRIM_INTRPT_BEGIN_SIM) prim_intrpt_schedule_self(1.0, 0);
        if (prim_intrpt_type() == PRIM_INTRPT_SELF && prim_intrpt_code() == 0) {
            // A refused call returns to the model, so the next line still schedules code 2. That
            // event is then not delivered, since the run ends after this invocation.
            asked = prim_intrpt_schedule_self(time, 1);
            prim_intrpt_schedule_self(2.0, 2);
        }
    });
    const auto& results = run();
    EXPECT_EQ(self_codes(), c.codes);
    EXPECT_EQ(probe::of_type(PRIM_INTRPT_ENDSIM).size(), 1u);  // told that the run ended, either way
    // Infinity belongs to the accepted cases: the call returns a real handle and counts no error,
    // and the run completes although the event is not delivered.
    if (c.refused_text == nullptr) {
        EXPECT_NE(asked.id, 0u);
        EXPECT_EQ(results.end, RunEnd::Completed);
        EXPECT_EQ(results.model_errors, 0u);
        return;
    }
    EXPECT_EQ(asked.id, 0u);
    EXPECT_EQ(results.end, RunEnd::Error);
    // The run stops at the time of the invocation that asked, 1.0, and not at 2.0 where the next
    // event waits.
    EXPECT_DOUBLE_EQ(results.end_time, 1.0);
    EXPECT_EQ(results.model_errors, 1u);
    ASSERT_FALSE(results.end_reason.empty());
    // The comma closes the number: without it "0.25" would also match a longer number such as
    // 0.251.
    EXPECT_THAT(results.end_reason[0], HasSubstr(std::string("at time ") + c.refused_text + ","));
    EXPECT_THAT(results.end_reason[0], HasSubstr("'a'"));
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Kernel, ScheduleTime,
    ::testing::Values(SelfInterruptTime{"InThePast", 0.25, {0}, "0.25"},
                      SelfInterruptTime{"NaN", std::numeric_limits<double>::quiet_NaN(), {0}, "nan"},
                      SelfInterruptTime{"MinusInfinity", -kInfinity, {0}, "-inf"},
                      SelfInterruptTime{"Now", 1.0, {0, 1, 2}, nullptr},
                      SelfInterruptTime{"PlusInfinityNeverComes", kInfinity, {0, 2}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

using RunLifecycle = ProbeRun;

TEST_F(RunLifecycle, BeginInCreationOrderThenEventsThenEndAtDurationThenTerminate) {
    config.duration = 3.0;
    const auto begin_schedules = [](double t) {
        return at_begin([t](probe::Block&) { prim_intrpt_schedule_self(t, 0); });
    };
    // Due at 0.0 and scheduled during the first begin, yet it must wait until the second and third
    // processes have begun.
    add("first", begin_schedules(0.0));
    // Exactly at the duration: runs, and so does the one it schedules there.
    add("second", [](probe::Block&) {
        if (prim_intrpt_type() == PRIM_INTRPT_BEGIN_SIM) prim_intrpt_schedule_self(3.0, 0);
        // The test for code 0 stops the chain: without it each self-interrupt would schedule
        // another at 3.0, and the clock would not move past the duration.
        if (prim_intrpt_type() == PRIM_INTRPT_SELF && prim_intrpt_code() == 0)
            prim_intrpt_schedule_self(prim_sim_time(), 1);
    });
    // Just past the duration of 3.0, so this event must be missing from the log below while the
    // third process still gets its end interrupt.
    add("third", begin_schedules(3.0000001));
    const auto& results = run();

    // Each row holds the kind of call, process id, interrupt type, code, stream and time. Ids
    // count from 1 and stream is -1 where no packet is involved. All end interrupts come before
    // the first terminate, so every model can still act while the other blocks exist.
    const std::vector<Invocation> expected = {
        {"invoke", 1, PRIM_INTRPT_BEGIN_SIM, 0, -1, 0.0},
        {"invoke", 2, PRIM_INTRPT_BEGIN_SIM, 0, -1, 0.0},
        {"invoke", 3, PRIM_INTRPT_BEGIN_SIM, 0, -1, 0.0},
        {"invoke", 1, PRIM_INTRPT_SELF, 0, -1, 0.0},
        {"invoke", 2, PRIM_INTRPT_SELF, 0, -1, 3.0},
        {"invoke", 2, PRIM_INTRPT_SELF, 1, -1, 3.0},
        {"invoke", 1, PRIM_INTRPT_ENDSIM, 0, -1, 3.0},
        {"invoke", 2, PRIM_INTRPT_ENDSIM, 0, -1, 3.0},
        {"invoke", 3, PRIM_INTRPT_ENDSIM, 0, -1, 3.0},
        {"terminate", 1, 0, 0, -1, 3.0},
        {"terminate", 2, 0, 0, -1, 3.0},
        {"terminate", 3, 0, 0, -1, 3.0},
    };
    EXPECT_EQ(probe::recorder().log, expected);
    EXPECT_EQ(results.end, RunEnd::Completed);
    // Three begins and three self-interrupts. End interrupts and terminate calls are not counted
    // as events.
    EXPECT_EQ(results.events, 6u);
    EXPECT_DOUBLE_EQ(results.end_time, 3.0);
}

TEST_F(RunLifecycle, RunOutOfEventsEndsAtTheLastEventTime) {
    add("a", at_begin([](probe::Block&) { prim_intrpt_schedule_self(1.5, 0); }));
    const auto& results = run();
    EXPECT_EQ(results.end, RunEnd::Completed);
    EXPECT_DOUBLE_EQ(results.end_time, 1.5);
    // The end interrupt must see the same clock as the results: 1.5, the time of the last event.
    EXPECT_DOUBLE_EQ(probe::of_type(PRIM_INTRPT_ENDSIM).at(0).time, 1.5);
}

// A process that reschedules itself every second, for ever.
probe::Hook ticking() {
    // Each begin or self-interrupt schedules the next tick, so with this process alone event n
    // runs at time n - 1. The end interrupt is left out, as no event can follow it.
    return [](probe::Block&) {
        if (prim_intrpt_type() != PRIM_INTRPT_ENDSIM) prim_intrpt_schedule_self(prim_sim_time() + 1.0, 0);
    };
}

TEST_F(RunLifecycle, EventLimitStopsRunsWithAndWithoutDuration) {
    // A duration of 0.0 means no time limit, which is accepted because an event limit is set;
    // 100.0 is a limit that four events cannot reach. Both must stop in the same way.
    for (const double duration : {0.0, 100.0}) {
        // The log is emptied so that the count of end interrupts below covers one pass, and the
        // simulation is dropped so that the next one takes the new configuration and can use the
        // name "a" again.
        probe::recorder().reset();
        drop();
        config.duration = duration;
        config.event_limit = 4;
        add("a", ticking());
        const auto& results = run();
        EXPECT_EQ(results.end, RunEnd::EventLimit) << duration;
        EXPECT_EQ(results.events, 4u);
        // The begin at 0 is the first event and the ticks at 1, 2 and 3 are the other three, so
        // the limit of 4 is reached at time 3.
        EXPECT_DOUBLE_EQ(results.end_time, 3.0);
        EXPECT_EQ(probe::of_type(PRIM_INTRPT_ENDSIM).size(), 1u);
    }
}

TEST_F(RunLifecycle, ProgressIsReportedFromTheEventLoop) {
    std::vector<cpchsim::Progress> reports;
    config.duration = 0.0;
    config.event_limit = 20000;
    config.progress_interval = 0.0;  // at every check of the clock
    // The callback writes to a local vector by reference, which works because run() is called
    // while that vector is in scope.
    config.progress = [&](const cpchsim::Progress& p) { reports.push_back(p); };
    add("a", ticking());
    run();
    // Two reports are the least that can show progress; with one, front and back would be the same
    // entry and the comparison below would fail for the wrong reason.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_LT(reports.front().events, reports.back().events);
    EXPECT_LE(reports.back().events, 20000u);
    // Since event n runs at n - 1, the time and the count in one report must fit together: a
    // report at 5 events has to say time 4.
    EXPECT_DOUBLE_EQ(reports.back().sim_time, static_cast<double>(reports.back().events - 1));
}

TEST_F(RunLifecycle, NoDurationWithoutEventLimitIsRefused) {
    config.duration = 0.0;
    // The error comes from building the simulation, before a process is added. Without either
    // limit a model such as ticking() would run for ever.
    EXPECT_THROW(sim(), cpchsim::SetupError);
}

TEST_F(RunLifecycle, ModelEndsTheRunAfterItsInvocationWithItsReason) {
    static bool went_on = false;
    add("a", [](probe::Block&) {
        if (prim_intrpt_type() == PRIM_INTRPT_BEGIN_SIM) prim_intrpt_schedule_self(2.0, 0);
        if (prim_intrpt_type() == PRIM_INTRPT_SELF) {
            // The null arguments are unused lines and are dropped, so two of the four reach the
            // results. The unbalanced parenthesis must arrive as written.
            prim_sim_end("bad text", "uniform(1,", nullptr, nullptr);
            went_on = true;
        }
    });
    // This process would tick for ever, so the end at 2.0 can be put down to the request made by
    // "a" and not to a lack of events.
    add("b", ticking());
    const auto& results = run();
    // prim_sim_end returns to its caller: the rest of the invocation still runs, and the end takes
    // effect after it.
    EXPECT_TRUE(went_on);
    EXPECT_EQ(results.end, RunEnd::EndedByModel);
    EXPECT_THAT(results.end_reason, ElementsAre("bad text", "uniform(1,"));
    EXPECT_DOUBLE_EQ(results.end_time, 2.0);
    // Both processes hear of the end, including the one that did not ask for it.
    EXPECT_EQ(probe::of_type(PRIM_INTRPT_ENDSIM).size(), 2u);
}

// Counts its destructions: shows that a livelock unwinds the model's scope.
struct Witness {
    ~Witness() { ++destroyed; }
    static inline int destroyed = 0;
};

TEST_F(RunLifecycle, LivelockLeavesTheModelAndEndsTheRun) {
    static bool went_on = false;
    // The counter is shared by all tests in the program, so it starts from zero here and the check
    // below can ask for exactly one destruction.
    Witness::destroyed = 0;
    add("spinner", at_begin([](probe::Block&) {
            Witness scope;
            // This call does not come back. It leaves the hook by unwinding, so the destructor of
            // the local above runs and the line after is skipped.
            sim_pro_err_livelock();
            went_on = true;
        }));
    add("other", ticking());
    const auto& results = run();
    EXPECT_FALSE(went_on);
    EXPECT_EQ(Witness::destroyed, 1);
    EXPECT_EQ(results.end, RunEnd::Error);
    EXPECT_EQ(results.model_errors, 1u);
    EXPECT_THAT(all_text(results), HasSubstr("livelock"));
    EXPECT_THAT(all_text(results), HasSubstr("'spinner'"));
    // The run ends after that invocation: "other" got its begin, never a tick.
    EXPECT_EQ(probe::of_type(PRIM_INTRPT_SELF).size(), 0u);
    EXPECT_EQ(probe::of_type(PRIM_INTRPT_ENDSIM).size(), 2u);
}

TEST_F(RunLifecycle, TransitionErrorIsReportedAndTheModelGoesOn) {
    static bool went_on = false;
    add("a", at_begin([](probe::Block&) {
            // Unlike a livelock, this error returns to the model and lets the run complete, but it
            // still counts as one model error.
            sim_pro_err_transit("wait", 2);
            went_on = true;
        }));
    const auto& results = run();
    EXPECT_TRUE(went_on);
    EXPECT_EQ(results.end, RunEnd::Completed);
    EXPECT_EQ(results.model_errors, 1u);
    const std::string text = all_text(results);
    EXPECT_THAT(text, HasSubstr("state (wait)"));
    EXPECT_THAT(text, HasSubstr("2 transition conditions"));
    EXPECT_THAT(text, HasSubstr("process 'a'"));
    // The call passes a state name and the count 2. The process name and the state index are not
    // arguments, so the kernel has to add them from the process that is running.
    EXPECT_THAT(text, HasSubstr("state index 1"));
}

TEST_F(RunLifecycle, TransitBudgetIsGivenBeforeEveryInvocation) {
    static std::vector<int> budgets;
    budgets.clear();
    config.transit_budget = 17;
    add("a", [](probe::Block&) {
        budgets.push_back(SimI_Fsm_Transit_Counter);
        SimI_Fsm_Transit_Counter = 0;  // used up; the next invocation gets a new budget
        if (prim_intrpt_type() == PRIM_INTRPT_BEGIN_SIM) prim_intrpt_schedule_self(1.0, 0);
    });
    run();
    // One budget each for the begin, the self-interrupt at 1.0 and the end interrupt. The hook
    // sets the counter to 0 every time, so a budget given once per run would read 17, 0, 0.
    EXPECT_THAT(budgets, ElementsAre(17, 17, 17));
}

TEST_F(RunLifecycle, EndProgramHandlerThatReturnsEndsTheRunWithAnError) {
    static std::uint64_t handled_events = 99;
    // The handler is set for the whole program and not for one simulation, so it is removed after
    // the run; otherwise later tests would inherit it.
    cpchsim::set_end_program_handler(
        [](const cpchsim::RunResults& so_far) { handled_events = so_far.events; });
    add("a", [](probe::Block&) {
        if (prim_intrpt_type() == PRIM_INTRPT_BEGIN_SIM) prim_intrpt_schedule_self(1.0, 0);
        if (prim_intrpt_type() == PRIM_INTRPT_SELF) {
            Vos_End_Program();
            // Scheduled after the handler has returned. The end time of 1.0 below shows that this
            // event is not run.
            prim_intrpt_schedule_self(2.0, 0);
        }
    });
    const auto& results = run();
    cpchsim::set_end_program_handler({});
    // The begin and the self-interrupt now running: the handler sees the current event already
    // counted.
    EXPECT_EQ(handled_events, 2u);
    EXPECT_EQ(results.end, RunEnd::Error);
    EXPECT_DOUBLE_EQ(results.end_time, 1.0);
}

// One program, two runs of the same scenario: the same results, and nothing
// of the first run leaks into the second.
TEST(RunsInOneProgram, SameInputsGiveSameResults) {
    // Builds a whole simulation of its own in place of the fixture's, and returns results and log
    // by value because the next call resets the recorder and the simulation is gone by then.
    const auto scenario = [] {
        probe::recorder().reset();
        cpchsim::RunConfig config;
        config.duration = 5.0;
        config.seed = 42;
        cpchsim::Simulation sim(probe::catalog(), config);
        sim.add_process({"gen", "probe", {}});
        sim.add_process({"sink", "probe", {}});
        // Connections take process indexes from 0, while the hooks below are keyed by ids from 1:
        // index 0 is id 1, "gen", and index 1 is id 2, "sink".
        sim.connect({0, 0, 1, 0});
        probe::recorder().hooks[1] = [](probe::Block& block) {
            // Set again at each begin, so the second run does not write through a handle
            // registered in the first.
            static PrimStatHandle sent;
            if (prim_intrpt_type() == PRIM_INTRPT_BEGIN_SIM) sent = prim_stat_reg("sent", -1, 0);
            if (prim_intrpt_type() == PRIM_INTRPT_ENDSIM) {
                prim_stat_scalar_write("count", block.invocations);
                prim_stat_scalar_write("draw", prim_dist_uniform(1.0));  // each run seeds afresh
                return;
            }
            // Reached at begin and at each self-interrupt: at 0, 0.75 and so on to 4.5, which
            // makes seven packets. The next would be at 5.25, past the duration of 5. The early
            // return above keeps the end interrupt from sending an eighth.
            PrimPacket* pk = prim_pk_create_fmt("probe_packet");
            prim_pk_nfd_set(pk, "time", prim_sim_time());
            prim_pk_send(pk, 0);
            prim_stat_write(sent, prim_sim_time());
            prim_intrpt_schedule_self(prim_sim_time() + 0.75, 0);
        };
        probe::recorder().hooks[2] = [](probe::Block&) {
            // The hook also runs at begin and at the end, when no packet waits on stream 0, so the
            // result is tested before use.
            if (PrimPacket* pk = prim_pk_get(0)) prim_pk_destroy(pk);
        };
        cpchsim::RunResults results = sim.run();
        return std::make_pair(results, probe::recorder().log);
    };
    const auto [first, first_log] = scenario();
    const auto [second, second_log] = scenario();
    EXPECT_EQ(first_log, second_log);
    EXPECT_EQ(first.events, second.events);
    EXPECT_EQ(first.end_time, second.end_time);
    // The sizes are asserted, not just expected, because the comparisons below index into these
    // vectors.
    ASSERT_EQ(first.processes.size(), 2u);
    ASSERT_EQ(second.processes.size(), 2u);
    ASSERT_EQ(first.processes[0].statistics.size(), 1u);
    ASSERT_EQ(second.processes[0].statistics.size(), 1u);
    EXPECT_EQ(first.processes[0].statistics[0].count, second.processes[0].statistics[0].count);
    EXPECT_EQ(first.processes[0].statistics[0].sum, second.processes[0].statistics[0].sum);
    ASSERT_EQ(first.processes[0].scalars.size(), 2u);
    ASSERT_EQ(second.processes[0].scalars.size(), 2u);
    EXPECT_EQ(first.processes[0].scalars[0].value, second.processes[0].scalars[0].value);
    EXPECT_EQ(first.processes[0].scalars[1].value, second.processes[0].scalars[1].value);
    EXPECT_EQ(first.packets.created, second.packets.created);
    // Every packet that was sent reached the sink and was destroyed; none is left over at the end
    // of the run.
    EXPECT_EQ(first.packets.destroyed, first.packets.created);
    EXPECT_EQ(first.messages.size(), second.messages.size());
}

// ---- Fingerprint -----------------------------------------------------------

// A scalar enters the fingerprint by its value, and every NaN as one value:
// the sign and payload of a NaN (0 / 0 in a run without deliveries) depend on
// whether the compiler folded the operation or the processor computed it.
using RunFingerprint = ProbeRun;

TEST_F(RunFingerprint, CountsEveryNaNScalarAsOneValue) {
    static double written = 0.0;
    // Runs the same one-process scenario with a scalar of the given bits, so the fingerprints can
    // differ through that value alone. The fingerprint is copied out before the simulation that
    // holds the results is dropped.
    const auto fingerprint_with = [this](std::uint64_t bits) {
        written = std::bit_cast<double>(bits);
        add("a", at_begin([](probe::Block&) { prim_stat_scalar_write("x", written); }));
        const std::uint64_t fingerprint = run().fingerprint;
        drop();
        probe::recorder().reset();
        return fingerprint;
    };
    const std::uint64_t quiet_nan = fingerprint_with(0x7FF8000000000000);
    EXPECT_EQ(fingerprint_with(0xFFF8000000000000), quiet_nan) << "a NaN with the sign bit set";
    EXPECT_EQ(fingerprint_with(0x7FF8000000000001), quiet_nan) << "a NaN with a payload";
    EXPECT_EQ(fingerprint_with(0xFFFFFFFFFFFFFFFF), quiet_nan) << "a NaN with every bit set";
    // The control case: infinity also has all exponent bits set, but a zero fraction. A test that
    // looked at the exponent alone would wrongly fold it into the NaN value.
    EXPECT_NE(fingerprint_with(0x7FF0000000000000), quiet_nan) << "infinity is no NaN";
}

// ---- Tie order of simultaneous events --------------------------------------

namespace {

struct TieCase {
    cpchsim::TieOrder order;
    std::uint64_t seed;
    std::vector<int> expected;  // self-interrupt codes; empty: any order of 1..4 after 0
};

// Processes begin in creation order under every tie order, so the events at
// time 1.0 are scheduled in the order 1, 2, 3 (by a), then 4 (by b).
class TieOrderRun : public ProbeRun, public ::testing::WithParamInterface<TieCase> {
protected:
    // Runs the two processes under the tie order of the case and returns the codes as delivered;
    // draw, if not null, receives the random number that "a" drew. Callers that run again must
    // first drop the simulation and reset the recorder, since names and log carry over.
    std::vector<int> run_fixture(std::uint64_t seed, double* draw = nullptr) {
        config.tie_order = GetParam().order;
        config.seed = seed;
        static double drawn = 0.0;
        add("a", at_begin([](probe::Block&) {
                // Drawn from the model's own random numbers before anything is scheduled, so that
                // the caller can check that shuffling ties uses none of them.
                drawn = prim_dist_uniform(1.0);
                prim_intrpt_schedule_self(1.0, 1);
                prim_intrpt_schedule_self(0.5, 0);
                prim_intrpt_schedule_self(1.0, 2);
                prim_intrpt_schedule_self(1.0, 3);
            }));
        add("b", at_begin([](probe::Block&) { prim_intrpt_schedule_self(1.0, 4); }));
        run();
        if (draw != nullptr) *draw = drawn;
        return self_codes();
    }
};

}  // namespace

TEST_P(TieOrderRun, OrdersEventsOfTheSameTime) {
    double draw = 0.0;
    const std::vector<int> codes = run_fixture(GetParam().seed, &draw);
    // The random order has no fixed expectation: code 0 must lead, because its time is earlier,
    // and the other four must each appear once.
    if (!GetParam().expected.empty()) {
        EXPECT_EQ(codes, GetParam().expected);
    } else {
        ASSERT_EQ(codes.size(), 5u);
        EXPECT_EQ(codes[0], 0);
        EXPECT_THAT(std::vector<int>(codes.begin() + 1, codes.end()),
                    ::testing::UnorderedElementsAre(1, 2, 3, 4));
    }
    // The models' draws do not depend on the tie order.
    drop();
    probe::recorder().reset();
    // The seed stays as run_fixture set it, so the tie order is what differs between the two runs,
    // and the first draw of "a" must be exactly equal.
    config.tie_order = cpchsim::TieOrder::Fifo;
    // A uniform draw from 0 to 1 cannot be negative, so -1 would show that the hook did not run.
    double fifo_draw = -1.0;
    add("a", at_begin([&fifo_draw](probe::Block&) { fifo_draw = prim_dist_uniform(1.0); }));
    run();
    EXPECT_EQ(draw, fifo_draw);
}

// Lifo turns round the ties at 1.0, from 1, 2, 3, 4 to 4, 3, 2, 1, but leaves code 0 in front: the
// tie order does not touch events of different times.
INSTANTIATE_TEST_SUITE_P(Orders, TieOrderRun,
                         ::testing::Values(TieCase{cpchsim::TieOrder::Fifo, 1, {0, 1, 2, 3, 4}},
                                           TieCase{cpchsim::TieOrder::Lifo, 1, {0, 4, 3, 2, 1}},
                                           TieCase{cpchsim::TieOrder::Random, 1, {}},
                                           TieCase{cpchsim::TieOrder::Random, 77, {}}));

// Begin interrupts come before any other event of their time, in creation
// order, under every tie order: here each process's begin schedules a
// self-interrupt and sends itself a packet for the same instant.
struct BeginCase {
    std::string name;
    cpchsim::TieOrder order;
    std::uint64_t seed;
};

class BeginFirstRun : public ProbeRun, public ::testing::WithParamInterface<BeginCase> {};

TEST_P(BeginFirstRun, BeginInterruptsComeFirstInCreationOrder) {
    config.tie_order = GetParam().order;
    config.seed = GetParam().seed;
    const auto begin = at_begin([](probe::Block&) {
        prim_intrpt_schedule_self(prim_sim_time(), 1);
        prim_pk_send(prim_pk_create_fmt("probe_packet"), 0);
    });
    for (const char* name : {"a", "b", "c"}) add(name, begin);
    // Two more that begin later, at the same instant, with events of theirs.
    for (const char* name : {"d", "e"}) {
        sim().add_process({.name = name, .model = "probe", .attributes = {}, .start = 0.25});
        // The hook is set by hand because this process is added with a start time. Ids count from
        // 1, so the number of processes after the call is the id just given: 4 for "d", 5 for "e".
        probe::recorder().hooks[static_cast<PrimObjid>(sim().results().processes.size())] = begin;
    }
    // Each process is wired to itself, so its packet comes back as an event of its own.
    for (std::size_t p = 0; p < 5; ++p) connect(p, 0, p, 0);
    run();

    const auto& log = probe::recorder().log;
    // Five processes with a begin, a self-interrupt and a packet each make 15. End interrupts and
    // terminate calls follow in the log, hence "at least".
    ASSERT_GE(log.size(), 15u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i].type, PRIM_INTRPT_BEGIN_SIM) << "invocation " << i;
        EXPECT_EQ(log[i].id, i + 1);
        EXPECT_EQ(log[i].time, 0.0);
    }
    // The events of time 0, then d and e before theirs.
    for (int i = 3; i < 9; ++i) EXPECT_NE(log[i].type, PRIM_INTRPT_BEGIN_SIM) << "invocation " << i;
    // The first three processes fill entries 0 to 8 with three invocations each, so "d" and "e"
    // begin at 9 and 10, and i - 5 gives their ids 4 and 5.
    for (int i = 9; i < 11; ++i) {
        EXPECT_EQ(log[i].type, PRIM_INTRPT_BEGIN_SIM) << "invocation " << i;
        EXPECT_EQ(log[i].id, i - 5);
        EXPECT_EQ(log[i].time, 0.25);
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, BeginFirstRun,
                         ::testing::Values(BeginCase{"Fifo", cpchsim::TieOrder::Fifo, 1},
                                           BeginCase{"Lifo", cpchsim::TieOrder::Lifo, 1},
                                           BeginCase{"RandomSeed1", cpchsim::TieOrder::Random, 1},
                                           BeginCase{"RandomSeed2", cpchsim::TieOrder::Random, 2},
                                           BeginCase{"RandomSeed3", cpchsim::TieOrder::Random, 3}),
                         [](const auto& info) { return info.param.name; });

// A drawn start comes from stream 0 of its process, and a start outside the
// run's duration means the process never begins.
TEST_F(ProbeRun, DrawnStartsComeFromEachProcesssStartStream) {
    config.seed = 9;
    for (const char* name : {"a", "b"})
        sim().add_process({.name = name,
                           .model = "probe",
                           .attributes = {},
                           .drawn_start = cpchsim::DrawnStart{"uniform", 0, 8}});
    run();
    const auto begins = probe::of_type(PRIM_INTRPT_BEGIN_SIM);
    ASSERT_EQ(begins.size(), 2u);
    for (const auto& begin : begins) {
        // Repeats the draw outside the run: the engine is seeded from the run's seed 9, the
        // process index (id - 1) and stream 0. A start that used another stream or shared one
        // between processes would not match.
        cpchsim::testing::reseed_detached_engine(
            cpchsim::testing::random_stream_seed(9, static_cast<std::uint64_t>(begin.id - 1), 0));
        // A uniform draw between 0 and 8 is the unit draw times 8, and it is compared exactly
        // because the same seed gives the same number.
        EXPECT_EQ(begin.time, 8.0 * prim_dist_uniform(1.0)) << "process " << begin.id;
    }
}

// A process that would begin after the run's end gets no begin interrupt:
// the end of the simulation is its only invocation.
TEST_F(ProbeRun, AStartBeyondTheEndMeansNoBegin) {
    config.duration = 1.0;
    add("early");
    sim().add_process({.name = "late", .model = "probe", .attributes = {}, .start = 2.0});
    run();
    std::vector<std::pair<PrimObjid, int>> seen;
    for (const auto& i : probe::recorder().log)
        if (i.what == "invoke") seen.emplace_back(i.id, i.type);
    EXPECT_EQ(seen, (std::vector<std::pair<PrimObjid, int>>{
                        {1, PRIM_INTRPT_BEGIN_SIM}, {1, PRIM_INTRPT_ENDSIM}, {2, PRIM_INTRPT_ENDSIM}}));
    std::size_t terminated = 0;
    for (const auto& i : probe::recorder().log) terminated += i.what == "terminate" ? 1 : 0;
    // Terminate still comes for the process that had no begin, so its block is released like the
    // other.
    EXPECT_EQ(terminated, 2u);
}

// Each start is refused by add_process itself, while the scenario is being set up and not when the
// run reaches that time.
TEST_F(ProbeRun, AStartThatIsNoTimeOrNoDistributionIsRefused) {
    EXPECT_THROW(sim().add_process({.name = "a", .model = "probe", .attributes = {}, .start = -1.0}),
                 cpchsim::SetupError);
    EXPECT_THROW(sim().add_process({.name = "b", .model = "probe", .attributes = {}, .start = std::nan("")}),
                 cpchsim::SetupError);
    EXPECT_THROW(sim().add_process({.name = "c",
                                    .model = "probe",
                                    .attributes = {},
                                    .drawn_start = cpchsim::DrawnStart{"nonesuch", 0, 1}}),
                 cpchsim::SetupError);
}

using RandomTieOrder = TieOrderRun;

// The same seed gives the same order; seeds give different orders.
TEST_P(RandomTieOrder, IsDrawnFromTheSeed) {
    // Each seed is run twice and its order kept once, so the size of the set counts the different
    // orders among seeds.
    std::set<std::vector<int>> seen;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        const std::vector<int> first = run_fixture(seed);
        drop();
        probe::recorder().reset();
        EXPECT_EQ(run_fixture(seed), first) << "seed " << seed;
        drop();
        probe::recorder().reset();
        seen.insert(first);
    }
    // Four tied events have 24 possible orders. The seeds are fixed, so this bound does not pass
    // or fail by chance from one execution to the next.
    EXPECT_GT(seen.size(), 3u);
}

// The order is the one field read here: the seed comes from the loop, and the empty expectation is
// not looked at.
INSTANTIATE_TEST_SUITE_P(Random, RandomTieOrder,
                         ::testing::Values(TieCase{cpchsim::TieOrder::Random, 0, {}}));

// Under the random order, the events that one invocation schedules for the
// current time (self-interrupts, a burst of packets on three streams) are
// shuffled too: over a few seeds each kind comes out in more than one order.
using CurrentTimeTies = ProbeRun;

TEST_F(CurrentTimeTies, AreShuffledUnderTheRandomOrder) {
    // The two kinds are collected apart. In one joint sequence, a mix of self-interrupts with
    // packets could vary while the order within one kind stayed fixed.
    std::set<std::vector<int>> self_orders;
    std::set<std::vector<int>> stream_orders;
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        config.tie_order = cpchsim::TieOrder::Random;
        config.seed = seed;
        add("a", [](probe::Block&) {
            if (prim_intrpt_type() == PRIM_INTRPT_BEGIN_SIM) {
                prim_intrpt_schedule_self(1.0, 0);
            } else if (prim_intrpt_type() == PRIM_INTRPT_SELF && prim_intrpt_code() == 0) {
                // These events are created while time 1.0 is already being worked off, unlike the
                // ties scheduled ahead in the tests above. Codes 1 to 3 do not enter this branch
                // again.
                for (int code : {1, 2, 3}) prim_intrpt_schedule_self(prim_sim_time(), code);
                for (int out : {0, 1, 2}) prim_pk_send(prim_pk_create_fmt("probe_packet"), out);
            }
        });
        add("b", [](probe::Block&) {
            if (prim_intrpt_type() == PRIM_INTRPT_STRM) prim_pk_destroy(prim_pk_get(prim_intrpt_strm()));
        });
        for (int stream : {0, 1, 2}) connect(0, stream, 1, stream);
        run();
        std::vector<int> self;
        std::vector<int> streams;
        for (const Invocation& i : probe::recorder().log) {
            // Keeps what happened at exactly 1.0. The trigger itself has code 0 and is left out
            // below, so three entries of each kind remain.
            if (i.what != "invoke" || i.time != 1.0) continue;
            if (i.type == PRIM_INTRPT_SELF && i.code != 0) self.push_back(i.code);
            if (i.type == PRIM_INTRPT_STRM) streams.push_back(i.stream);
        }
        // A lost or doubled event must stop the test, because a wrong sequence in the set would
        // look like one more order.
        ASSERT_THAT(self, ::testing::UnorderedElementsAre(1, 2, 3)) << "seed " << seed;
        ASSERT_THAT(streams, ::testing::UnorderedElementsAre(0, 1, 2)) << "seed " << seed;
        self_orders.insert(self);
        stream_orders.insert(streams);
        drop();
        probe::recorder().reset();
    }
    EXPECT_GT(self_orders.size(), 1u) << "self-interrupts for the current time kept one order over 8 seeds";
    EXPECT_GT(stream_orders.size(), 1u) << "a burst's packets kept one order over 8 seeds";
}
