// A scenario as written: the [run] table, the [[process]] and [[connection]]
// entries of a TOML file, each value with the place it came from. Nothing
// here knows the models; checking against their descriptions is plan.hpp's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include <cpchsim/conventions/input_error.hpp>
#include <cpchsim/host.hpp>

namespace cpchsim::scenario {

// Where a value was written: a file with line and column, or a named origin
// such as "--set" (line 0: no position).
struct SourcePosition {
    std::string origin;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};
std::string to_string(const SourcePosition& where);

// A fault of a scenario or study file, or of a setting given for one
// (--set, --seed), at its position (exit status 1). what() is the whole
// message, beginning with the position when there is one.
class ScenarioError : public conventions::InputError {
public:
    ScenarioError(const SourcePosition& where, const std::string& message);
    explicit ScenarioError(const std::string& message);
};

// A value as written. Text given on the command line (--set) is kept as
// `CommandText` and read as the attribute's type requires.
struct CommandText {
    std::string text;
};
using RawValue = std::variant<std::int64_t, double, bool, std::string, CommandText>;
std::string describe(const RawValue& value);  // "the integer 3", "the text "x"", ...

struct AttributeSetting {
    std::string name;
    RawValue value;
    SourcePosition where;       // of the value: a fault of the value is reported here
    SourcePosition name_where;  // of the name: an unknown name is reported here
};

// Attributes of one instance of a counted entry, [process.instances.I]:
// they are set after the entry's own, so they win.
struct InstanceSettings {
    std::int64_t index = 0;
    std::vector<AttributeSetting> attributes;
};

// When a process begins, as written: seconds, or a distribution text such as
// "uniform(0, 10)" drawn from the process's own stream.
struct StartSetting {
    RawValue value;
    SourcePosition where;
};

struct ProcessEntry {
    std::string name;
    std::string model;
    std::optional<std::int64_t> count;  // NAME[0] .. NAME[count-1]
    std::vector<AttributeSetting> attributes;
    std::vector<InstanceSettings> instances;
    std::optional<StartSetting> start;  // each instance begins so
    SourcePosition where;               // the entry's header
    SourcePosition model_where;
};

struct ConnectionEntry {
    std::string from;
    int out = 0;
    std::string to;
    int in = 0;
    SourcePosition where;
    SourcePosition from_where;
    SourcePosition to_where;
};

struct RunSettings {
    double duration = 60.0;
    std::uint64_t seed = 1;
    std::uint64_t event_limit = 0;
    // Events in a row at one simulated time after which the run ends as a
    // model error; 0 = no limit.
    std::uint64_t stuck_events = default_stuck_event_limit;
    TieOrder tie_order = TieOrder::Fifo;  // order of simultaneous events
    // Absolute, resolved against the scenario's directory.
    std::vector<std::filesystem::path> data_dirs;
    std::vector<SourcePosition> data_dirs_where;
    std::vector<std::filesystem::path> model_dirs;
    std::vector<SourcePosition> model_dirs_where;
    SourcePosition duration_where;
    SourcePosition event_limit_where;
    // Output switches: vectors.csv is written with the result files, as with --vectors.
    bool vectors = false;
};

struct Scenario {
    std::optional<std::filesystem::path> file;  // none for the built-in default
    std::string origin;                         // the file's name as given, for messages
    std::filesystem::path base_dir;             // relative directories start here
    RunSettings run;
    std::vector<ProcessEntry> processes;
    std::vector<ConnectionEntry> connections;
    bool has_study = false;  // the file has a [study] table: it is a study file
};

// Reads a scenario file. Throws ScenarioError naming the file, line and
// column of a syntax error, a wrong value or an unknown key.
Scenario read_scenario_file(const std::filesystem::path& file);

// A scenario file read once: its text, its TOML document and the scenario,
// for readers of the tables a file may hold beside the scenario ([study]).
struct ScenarioDocument {
    std::string text;
    toml::table root;
    Scenario scenario;
};
// As read_scenario_file(), keeping the text and the document.
ScenarioDocument read_scenario_document(const std::filesystem::path& file);
// The same for a text; `origin` names it in messages and `base_dir` anchors
// relative directories.
Scenario read_scenario_text(std::string_view text, const std::string& origin,
                            const std::filesystem::path& base_dir);

// The scenario run when no file is given, and the commented file that
// `cpchsim init` writes (the same scenario).
std::string_view default_scenario_text();
Scenario default_scenario();

}  // namespace cpchsim::scenario
