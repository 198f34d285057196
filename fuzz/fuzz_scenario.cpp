// Fuzz target: a scenario text through reading, validation and planning,
// then a short run (traced and animated) and every output format. Faults of
// the scenario are ScenarioError and SetupError; anything else escaping is a
// finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include <cpchsim/host.hpp>

#include <cpchsim/run_output/listings.hpp>
#include <cpchsim/run_output/result_writers.hpp>
#include <cpchsim/scenario/plan.hpp>
#include <cpchsim/scenario/scenario.hpp>
#include <cpchsim/scenario/search_paths.hpp>
#include "fuzz_support.hpp"

namespace {

// Bounds that keep one input quick: processes, simulated time, events.
constexpr std::int64_t max_processes = 64;
constexpr double max_duration = 2.0;
constexpr std::uint64_t max_events = 4000;

// An entry without a count stands for one process, so entries with counts 3, none and 10 give 14.
std::int64_t process_count(const cpchsim::scenario::Scenario& scenario) {
    std::int64_t total = 0;
    for (const auto& entry : scenario.processes) total += entry.count.value_or(1);
    return total;
}

void run_and_report(const cpchsim::scenario::RunPlan& plan, const cpchsim::Catalog& catalog) {
    using namespace cpchsim;
    // Declared before the simulation because its config holds pointers to these streams;
    // destruction in reverse order keeps them alive until the simulation is gone.
    std::ostringstream trace;
    std::ostringstream animation;
    std::ostringstream console;
    RunConfig config = scenario::run_config(plan);
    // Zero means no time limit and stays zero, which the constructor accepts because the next line
    // leaves an event limit in every case. 60 becomes 2, and a negative duration passes through to
    // be refused with SetupError.
    config.duration = config.duration == 0.0 ? 0.0 : std::min(config.duration, max_duration);
    // Zero means no limit here, so a plain minimum would keep 0 and lift the bound: 0 becomes
    // 4000, 100 stays 100, 9000 becomes 4000.
    config.event_limit = config.event_limit == 0 ? max_events : std::min(config.event_limit, max_events);
    // Without this the statistics keep no time series for the vector output below.
    config.keep_vectors = true;
    config.trace.enabled = true;
    config.trace.out = &trace;
    config.animation = &animation;
    config.console = &console;

    Simulation simulation(catalog, config);
    scenario::add_plan(simulation, plan);
    const RunResults& results = simulation.run();

    // The record points at the plan and the results instead of owning them, so both must outlive
    // the writer calls.
    run_output::FinishedRun record;
    record.plan = &plan;
    record.results = &results;
    record.started = record.finished = run_output::wall_clock_now();
    (void)run_output::results_table(record);
    (void)run_output::results_csv(record);
    (void)run_output::scalars_csv(results);
    (void)run_output::statistics_csv(results);
    (void)run_output::vectors_csv(results);
    (void)run_output::run_json(record).dump();
    (void)run_output::exit_status(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cpchsim;
    fuzz::quiet_kernel();
    // A view of the fuzzer's own bytes, bounded by size: there is no terminating NUL to rely on,
    // and NULs may occur inside.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const scenario::Scenario scenario =
            scenario::read_scenario_text(text, "fuzz.toml", std::filesystem::temp_directory_path());
        // Checked before any model is loaded or the plan is made, so a large count costs only the
        // reading; 64 processes still run, 65 do not.
        if (process_count(scenario) > max_processes) return 0;
        const Catalog catalog = scenario::load_models(scenario::model_directories(&scenario));
        const scenario::RunPlan plan = scenario::make_plan(scenario, catalog);
        (void)run_output::plan_text(plan);
        run_and_report(plan, catalog);
    } catch (const scenario::ScenarioError&) {
    } catch (const SetupError&) {}
    return 0;
}
