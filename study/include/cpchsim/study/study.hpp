// A parameter study: a scenario file with a [study] table that declares the
// varied keys, their values, the replications and the study's seed.
//
//   [study]
//   seed = 1
//   replications = 10            # or [study.precision]
//   timeout = 30.0               # wall seconds per run; 0 or absent = none
//   [study.vary]                 # the cartesian product is the set of points
//   "src.Interarrival Time" = [6, 12, 24]
//   "src.count" = { from = 1, to = 16, times = 2 }
//   "run.duration" = { from = 10.0, to = 20.0, step = 5.0 }
//   [[study.zip]]                # keys varied together, element by element;
//   "queue.waiting_time" = [1.0, 2.0]  # each zip group is one factor of the
//   "queue.max_retrans_time" = [5, 10] # product, after the [study.vary] keys;
//                                # values may repeat, whole tuples not
//   [[study.points]]             # explicit points, one table each, every
//   "src.count" = 4              # table with the same keys: one factor
//   [study.sample]               # a Latin hypercube of `points` points over
//   points = 20                  # ranges (seed: default the study's): one
//   "queue.waiting_time" = { from = 0.5, to = 4.0 }  # factor, after the points
//   [study.computed]             # keys given as expressions of the point's
//   "src.Interarrival Time" = "k * src.count"   # other keys (key_expression.hpp);
//                                # a key without a dot ("k") is a free variable
//   [study.precision]
//   scalars = ["queue.Packets success"]
//   relative_half_width = 0.02
//   confidence = 0.95
//   min = 5
//   max = 200
//
// A key is PROCESS.ATTRIBUTE (as --set: NAME sets every instance of a counted
// entry, NAME[i] one), PROCESS.count, run.duration, run.event_limit or
// run.tie_order. Points are ordered as the product of the factors in the
// order written, the last factor varying fastest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <cpchsim/host.hpp>

#include <cpchsim/scenario/plan.hpp>
#include <cpchsim/scenario/scenario.hpp>
#include <cpchsim/study/search.hpp>

namespace cpchsim::study {

// A value of a varied key: whole numbers (int attributes, count,
// run.event_limit), numbers (double attributes, run.duration) and text
// (run.tie_order: "fifo", "lifo", "random").
using ParameterValue = std::variant<std::int64_t, double, std::string>;

// Shortest text that reads back to the same value: 12, 0.75, fifo.
std::string value_text(const ParameterValue& value);
// The value as a number, when it is one (not a text).
std::optional<double> numeric_value(const ParameterValue& value);
// The value's identity as a number or a text: 1 and 1.0 (and 0 and -0.0)
// are one value, as a double attribute reads them; "1" is another.
std::string same_value_text(const ParameterValue& value);

// Variable: a name without a dot, a number that sets nothing itself and
// that [study.computed] expressions read.
enum class KeyKind { Attribute, Count, Duration, EventLimit, TieOrder, Variable };

struct VariedKey {
    std::string text;  // as written in the study file, e.g. "src.Interarrival Time"
    KeyKind kind = KeyKind::Attribute;
    std::string process;    // Attribute, Count: the process or entry name (may be NAME[i])
    std::string attribute;  // Attribute only
    scenario::SourcePosition where;
};

// A key of [study.computed]: its value at each point is the expression's
// over the point's other keys.
struct ComputedKey {
    std::size_t key = 0;     // index in the study's keys
    std::string expression;  // as written
};

// One point: a value for each varied key, in the order of the keys.
struct Point {
    std::vector<ParameterValue> values;
};

struct Precision {
    std::vector<std::string> scalars;  // "PROCESS.SCALAR" or a derived measure's name
    double relative_half_width = 0.05;
    double confidence = 0.95;
    std::int64_t min = 5;
    std::int64_t max = 100;
};

// The most replications a point may have, and the most points (and values
// of one key) a study may have; study files and stores are held to them.
// Run ids are point_id * max_replications + replication.
inline constexpr std::int64_t max_replications = 1000000;
inline constexpr std::size_t max_points = 1000000;

struct StudyDescription {
    std::string file;                // the study file as given
    std::filesystem::path base_dir;  // its directory (relative directories start here)
    std::string scenario_text;       // the whole file's text, [study] included
    // The scenario without the [study] table and with the varied keys taken
    // out (their values vary), every attribute with its effective value, as
    // canonical JSON text: what must not change between runs of one study.
    std::string base_description;
    std::string scenario_hash;  // hex FNV-1a 64 of base_description

    std::vector<VariedKey> keys;  // the varied keys, then the computed ones
    std::vector<ComputedKey> computed;
    // Per key, how a figure's legend names a value: [study.labels] or the
    // default (see label_text).
    std::vector<std::string> labels;
    std::vector<Point> points;
    std::uint64_t seed = 1;
    std::int64_t replications = 1;  // fixed count, or precision->min
    std::optional<Precision> precision;
    double timeout = 0.0;  // wall seconds per run; 0 = none
    // [study.search]: its key is the last of `keys`, varying fastest, so
    // each group of the other keys' values holds the search's values in
    // order; the search chooses each point's replications.
    std::optional<Search> search;
    // The points' plan warnings (scenario::plan_warnings), each once.
    std::vector<std::string> warnings;
};

// Reads and checks a study file: the scenario as `cpchsim run` reads it, the
// [study] table, and every point's plan against the model catalogue (unknown
// process or attribute, wrong type, out of range). Throws scenario::ScenarioError
// naming the file, line and column and the nearest valid names.
StudyDescription read_study(const std::filesystem::path& file);

// The [study.search] of a study file's text; none when it has none (or the
// text cannot be read).
std::optional<Search> read_search_text(const std::string& text, const std::string& origin);

// The seed of replication r, the same at every point (common random numbers):
//   z = study_seed + (r + 1) * 0x9E3779B97F4A7C15   (mod 2^64)
//   z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9
//   z = (z ^ (z >> 27)) * 0x94D049BB133111EB
//   z =  z ^ (z >> 31)
//   seed = z >> 1                                   (0 .. 2^63 - 1)
// (one SplitMix64 step). Stable across versions: stored runs depend on it.
std::uint64_t replication_seed(std::uint64_t study_seed, std::int64_t replication);

// Canonical JSON text of a point's values keyed by the varied keys: the
// point's identity in the store.
std::string point_key(const StudyDescription& study, const Point& point);
// The values' identities (same_value_text) in key order: points written
// with 1 and with 1.0 are one point, in a study file and across its edits.
std::string same_point_text(const std::vector<ParameterValue>& values);

// The longest timeout a study may give, in wall seconds (a year).
inline constexpr double max_timeout = 365.0 * 24 * 3600;

// The arguments of a `cpchsim run` that reproduces the run of this point and
// seed exactly (the study file, --seed, --set / --duration / --tie-order ...),
// as one shell-quoted line.
std::string reproducing_command(const StudyDescription& study, const Point& point, std::uint64_t seed);

// The overrides that give a point's values to the scenario (as --set does);
// `where` places each value for messages (empty: the key's place).
std::vector<scenario::AttributeOverride> point_overrides(
    const std::vector<VariedKey>& keys, const Point& point,
    const std::vector<scenario::SourcePosition>& where = {});
scenario::RawValue raw_value(const ParameterValue& value);

// A legend's words for a value: `label` with "{}" replaced by the value;
// "ONE|MANY" takes ONE for the value 1 and MANY otherwise ("{} source|{}
// sources"). An empty label gives "KEY = VALUE".
std::string label_text(const std::string& label, const std::string& key, const ParameterValue& value);

// The keys [study.computed] gives in a study file's text, as written; none
// when the text has no such table (or is not TOML).
std::vector<std::string> computed_key_names(const std::string& scenario_text);

// One part of a study's design, as its file gives it, in the order of the
// product: "grid" ([study.vary]: every combination of its keys), "zip" (one
// [[study.zip]]: its keys element by element), "list" ([[study.points]]),
// "sample" ([study.sample]: a Latin hypercube), then "computed"
// ([study.computed]: the keys' expressions).
struct DesignPart {
    std::string kind;
    std::vector<std::string> keys;         // as written
    std::vector<std::string> expressions;  // computed: per key
};
// None when the text is not TOML or has no [study] table.
std::vector<DesignPart> design_parts(const std::string& scenario_text);

// Hex FNV-1a 64 of the bytes, 16 digits.
std::string fnv1a_hex(std::string_view bytes);

}  // namespace cpchsim::study
