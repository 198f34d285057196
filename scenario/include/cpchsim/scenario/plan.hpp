// From a scenario as written to what will run: processes expanded from their
// counts, --set values applied, every attribute checked against the model's
// description and given its value (defaults included), connections resolved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <cpchsim/host.hpp>
#include <cpchsim/models/vocabulary.hpp>

#include <cpchsim/scenario/scenario.hpp>

namespace cpchsim::scenario {

// One --set PROCESS.ATTRIBUTE=VALUE. The process name ends at the first '.'
// (process names contain none), the attribute name at the first '=' after it;
// the value is everything after that '='.
struct AttributeOverride {
    std::string process;
    std::string attribute;
    std::string value;
    std::string text;  // the whole argument, for messages
    // Set by a study: where the value was written, and the value as written
    // there (read like a scenario file's value). Empty: a --set.
    SourcePosition where;
    std::optional<RawValue> raw;
    // Set by a study: where the key was written, for an unknown process or
    // attribute. Empty: as `where`.
    SourcePosition key_where;
};
// Throws ScenarioError for text without '.' or '=' or with an empty part.
AttributeOverride parse_override(const std::string& text);

struct PlannedAttribute {
    std::string name;
    Value value;
    bool is_default = true;
    SourcePosition where;    // where it was set; empty origin for a default
    std::string value_name;  // the value's name for an attribute of named values; else empty
};

// When a process begins: at `seconds`, or at a draw from `drawn` (from the
// process's own stream); `text` as written, empty when not given.
struct PlannedStart {
    double seconds = 0.0;
    std::optional<DrawnStart> drawn;
    std::string text;
    SourcePosition where;
};

struct PlannedProcess {
    std::string name;   // NAME, or NAME[i] for a counted entry
    std::string group;  // the entry's NAME
    std::string model;
    std::vector<PlannedAttribute> attributes;  // every attribute, in the model's order
    PlannedStart start;
};

// The setting part that names a process's start: src.start (an entry's
// instances, or one of them as src[2].start).
inline constexpr std::string_view start_name = "start";

struct PlannedConnection {
    std::size_t from = 0;
    int out = 0;
    std::size_t to = 0;
    int in = 0;
};

struct RunPlan {
    std::string origin;  // scenario file or built-in default
    std::optional<std::filesystem::path> file;
    RunSettings run;
    std::vector<PlannedProcess> processes;  // in creation order
    std::vector<PlannedConnection> connections;
    bool default_connections = false;  // made by the one-queue rule
};

// The model that receives the sources' streams under the default rule.
inline constexpr std::string_view queue_model_name = umts::model::kQueue;

// An attribute's range for messages and listings: "1 .. 100", "at least 1",
// "at most 5"; empty when it has none.
std::string range_text(const AttributeSpec& spec);

// Checks the scenario against the catalogue and builds the plan. Count and
// run-setting overrides are applied first (setting_overrides.hpp). Throws
// ScenarioError naming the place, the process and the attribute at fault and
// what would be valid.
RunPlan make_plan(const Scenario& scenario, const Catalog& catalog,
                  const std::vector<AttributeOverride>& overrides = {});

// What a plan runs that its results may not show plainly: for each counted
// entry whose instances begin together (two or more without a start), a
// warning naming the entry, the setting "start" and the page that explains
// it. Empty for a plan with none.
std::vector<std::string> plan_warnings(const RunPlan& plan);

// Names of processes given on the command line (--trace): a planned name or
// an entry's NAME for all its instances. Throws ScenarioError for an unknown
// name, with a suggestion; `option` names the option in the message.
std::vector<std::string> resolve_process_names(const RunPlan& plan, const std::vector<std::string>& names,
                                               std::string_view option);

// The whole text as a number (a leading '+' allowed); none for anything
// else and for a number beyond a double's range (one that rounds to
// infinity, or to zero from non-zero digits).
std::optional<double> decimal_number(std::string_view text);

// What the kernel is given.
std::vector<ProcessConfig> process_configs(const RunPlan& plan);
RunConfig run_config(const RunPlan& plan);

// The plan's processes and connections, added to a simulation made for it.
void add_plan(Simulation& simulation, const RunPlan& plan);

// While a run is on, the end of the program (a fatal error report) only
// notes that it happened and lets the run end after the current invocation,
// through the run's normal finish: its results then say it ended by an
// error, and whoever ran it writes them as for any such run.
class EndProgramDuringRun {
public:
    EndProgramDuringRun() {
        set_end_program_handler([](const RunResults&) {});
    }
    ~EndProgramDuringRun() { set_end_program_handler(nullptr); }
    EndProgramDuringRun(const EndProgramDuringRun&) = delete;
    EndProgramDuringRun& operator=(const EndProgramDuringRun&) = delete;
};

}  // namespace cpchsim::scenario
