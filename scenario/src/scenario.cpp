/*
 * Turns TOML text into a Scenario, and any fault in it into a ScenarioError that names origin,
 * line and column. Text from a file, a string or the built-in default goes through parse_document,
 * then read_table hands each section to its own reading function. A shared Reader checks types and
 * ranges and supplies positions. Reading stops at the first fault. Positions are stored beside
 * many of the values. Names are checked here for form only: whether a model, an attribute or a
 * connection's process exists is not looked up.
 */
#include <cpchsim/scenario/scenario.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cpchsim/toml_reading.hpp>

#include <cpchsim/conventions/input_file.hpp>
#include <cpchsim/conventions/text_match.hpp>
#include <cpchsim/scenario/setting_overrides.hpp>

namespace cpchsim::scenario {

namespace fs = std::filesystem;

std::string to_string(const SourcePosition& where) {
    if (where.line == 0) return where.origin;
    return fmt::format("{}:{}:{}", where.origin, where.line, where.column);
}

// The base class takes the finished message, so the position is joined on here. With an empty
// origin the message stands alone, without a stray ": " in front.
ScenarioError::ScenarioError(const SourcePosition& where, const std::string& message)
    : conventions::InputError(where.origin.empty() ? message : to_string(where) + ": " + message) {}

ScenarioError::ScenarioError(const std::string& message) : conventions::InputError(message) {}

// The visitor has one overload for each kind of value, so a bool or an integer is worded as what
// it is and not converted to another kind. CommandText is quoted without the word "text".
std::string describe(const RawValue& value) {
    struct Describe {
        std::string operator()(std::int64_t v) const { return fmt::format("the integer {}", v); }
        // As written: 12.0 stays 12.0, which is no int however whole it is.
        std::string operator()(double v) const {
            // Whole values below 1e15 in size get one decimal, and the rest take the default
            // format: 12.5 stays 12.5. The isfinite test sends infinities and NaN to the default
            // format too.
            const bool whole = std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15;
            return whole ? fmt::format("the number {:.1f}", v) : fmt::format("the number {}", v);
        }
        std::string operator()(bool v) const { return fmt::format("the boolean {}", v); }
        std::string operator()(const std::string& v) const { return fmt::format("the text \"{}\"", v); }
        std::string operator()(const CommandText& v) const { return fmt::format("\"{}\"", v.text); }
    };
    return std::visit(Describe{}, value);
}

namespace {

// ---- Reading one table --------------------------------------------------

class Reader {
public:
    // Keeps its own copy of the origin, which at() puts into each position, so a Reader does not
    // depend on the caller's string staying alive.
    explicit Reader(std::string origin) : origin_(std::move(origin)) {}

    // Takes only line and column from the parser's region; the origin is the Reader's own.
    SourcePosition at(const toml::source_region& region) const {
        return {origin_, region.begin.line, region.begin.column};
    }
    SourcePosition at(const toml::node& node) const { return at(node.source()); }

    // Being noreturn, it lets callers use a pointer or optional right after the check that calls
    // it, and lets text() end without a return.
    [[noreturn]] void fail(const toml::node& node, const std::string& message) const {
        throw ScenarioError(at(node), message);
    }

    // Refuses keys of `table` that are not in `known`, suggesting the nearest.
    void only_keys(const toml::table& table, const std::vector<std::string>& known,
                   std::string_view where) const {
        // Reports one unknown key and points at the key itself, not at its value. A null result
        // means that all keys are known.
        if (const toml::key* key = toml_reading::first_unknown_key(table, known)) {
            const std::string name(key->str());
            throw ScenarioError(
                at(key->source()),
                fmt::format("unknown key \"{}\" in {}{} Valid keys: {}.", name, where,
                            conventions::did_you_mean(name, known), conventions::quoted_list(known)));
        }
    }

    std::string text(const toml::node& node, std::string_view key) const {
        if (const std::string* value = toml_reading::text(node)) return *value;
        fail(node, fmt::format("\"{}\" must be a text in double quotes", key));
    }

    // Both bounds are inclusive. Callers rely on them to make their later casts to narrower or
    // unsigned types keep the value.
    std::int64_t integer(const toml::node& node, std::string_view key, std::int64_t min,
                         std::int64_t max) const {
        const std::optional<std::int64_t> value = toml_reading::integer(node);
        if (!value) fail(node, fmt::format("\"{}\" must be a whole number", key));
        const std::int64_t v = *value;
        if (v < min || v > max)
            fail(node, fmt::format("\"{}\" = {} is out of range: it must lie in {} .. {}", key, v, min, max));
        return v;
    }

    double number(const toml::node& node, std::string_view key) const {
        const std::optional<double> v = toml_reading::number(node);
        if (!v) fail(node, fmt::format("\"{}\" must be a number", key));
        // TOML can write inf and nan as numbers. A NaN would also slip through range tests such as
        // "duration < 0.0", since comparisons with it are false.
        if (!std::isfinite(*v)) fail(node, fmt::format("\"{}\" must be a finite number", key));
        return *v;
    }

    // Appends one position to `where` for each directory returned, so that index i in both lists
    // means the same entry. It does not clear `where`; a caller that already has entries there
    // must do so first.
    std::vector<fs::path> directories(const toml::node& node, std::string_view key, const fs::path& base,
                                      std::vector<SourcePosition>& where) const {
        const auto* array = node.as_array();
        if (array == nullptr)
            fail(node, fmt::format("\"{}\" must be a list of directories, [\"dir\", ...]", key));
        std::vector<fs::path> dirs;
        for (const auto& element : *array) {
            const std::string name = text(element, key);
            // An empty name joined to the base would quietly mean the base directory itself, so it
            // is refused.
            if (name.empty()) fail(element, fmt::format("\"{}\" holds an empty directory name", key));
            const fs::path dir(name);
            // With base /sim/a, "../data" becomes /sim/data and "/data" stays as it is. The work
            // is on the text of the path alone: the directory need not exist and links are not
            // followed.
            dirs.push_back((dir.is_absolute() ? dir : base / dir).lexically_normal());
            where.push_back(at(element));
        }
        return dirs;
    }

    const std::string& origin() const { return origin_; }

private:
    std::string origin_;
};

// [study] belongs to a study file (study/ reads it); a run of the file
// runs its scenario.
const std::vector<std::string> top_keys{"run", "process", "connection", "study"};
// These lists serve both as the check and as the suggestions in its message. A new key needs an
// entry here as well as code that reads it, or only_keys refuses the file.
const std::vector<std::string> run_keys{"duration",  "seed",       "event_limit", "tie_order",
                                        "data_dirs", "model_dirs", "vectors",     "stuck_events"};
const std::vector<std::string> process_keys{"name", "model", "count", "start", "attributes", "instances"};
const std::vector<std::string> connection_keys{"from", "out", "to", "in"};

// Upper limit for stream numbers, which are read as 64-bit values and then cast to int.
constexpr std::int64_t int_max = std::numeric_limits<std::int32_t>::max();
// TOML integers are signed 64-bit, so this sets no tighter limit; together with a minimum of 0 it
// makes the casts to uint64_t keep the value.
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// A key that is absent leaves its field in `run` untouched, so whatever the caller put there
// stands as the default.
void read_run(const Reader& reader, const toml::table& table, const fs::path& base, RunSettings& run) {
    reader.only_keys(table, run_keys, "[run]");
    if (const auto* node = table.get("duration")) {
        run.duration = reader.number(*node, "duration");
        // Zero is accepted here without looking at event_limit; only negative times are refused.
        if (run.duration < 0.0)
            reader.fail(*node, fmt::format("\"duration\" = {} is negative: give the simulated time in "
                                           "seconds, or 0 for none (then an event_limit is needed)",
                                           run.duration));
        run.duration_where = reader.at(*node);
    }
    if (const auto* node = table.get("seed"))
        run.seed = static_cast<std::uint64_t>(reader.integer(*node, "seed", 0, int64_max));
    if (const auto* node = table.get("event_limit")) {
        run.event_limit = static_cast<std::uint64_t>(reader.integer(*node, "event_limit", 0, int64_max));
        run.event_limit_where = reader.at(*node);
    }
    if (const auto* node = table.get("stuck_events"))
        run.stuck_events = static_cast<std::uint64_t>(reader.integer(*node, "stuck_events", 0, int64_max));
    if (const auto* node = table.get("tie_order")) {
        const auto order = parse_tie_order(reader.text(*node, "tie_order"));
        if (!order) reader.fail(*node, "\"tie_order\" must be one of \"fifo\", \"lifo\", \"random\"");
        run.tie_order = *order;
    }
    if (const auto* node = table.get("data_dirs")) {
        // read_table has already stored a default position. The directories are replaced by
        // assignment but positions are appended, so without this clear each position would be one
        // place behind its directory.
        run.data_dirs_where.clear();
        run.data_dirs = reader.directories(*node, "data_dirs", base, run.data_dirs_where);
    }
    if (const auto* node = table.get("model_dirs"))
        run.model_dirs = reader.directories(*node, "model_dirs", base, run.model_dirs_where);
    if (const auto* node = table.get("vectors")) {
        // Only a TOML boolean counts: 1 and "true" are both refused.
        const auto* value = node->as_boolean();
        if (value == nullptr) reader.fail(*node, "\"vectors\" must be true or false");
        run.vectors = value->get();
    }
}

// Keeps the type as written: 3 becomes an integer and 3.0 a double, with no conversion between
// them. Lists, tables, dates and times end in the failure below.
RawValue attribute_value(const Reader& reader, const toml::node& node, std::string_view name) {
    if (const auto* v = node.as_integer()) return v->get();
    if (const auto* v = node.as_floating_point()) return v->get();
    if (const auto* v = node.as_boolean()) return v->get();
    if (const auto* v = node.as_string()) return v->get();
    reader.fail(node, fmt::format("attribute \"{}\" must be a single value, not a list or a table", name));
}

// A name with its control characters written as \u escapes, for messages.
std::string escaped_name(const std::string& name) {
    std::string text;
    for (const char ch : name) {
        // Where char is signed, bytes of 0x80 and above would be negative and count as below 0x20.
        // The cast keeps UTF-8 letters from being taken for control characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f)
            text += fmt::format("\\u{:04x}", c);
        else
            text += ch;
    }
    return text;
}

// Process names are joined to attribute names with '.' on the command line
// and to instance numbers with [i]; they may contain neither. They are
// printed in tables, traces and messages and kept in the study store's
// views, so control characters (NUL, line ends, escapes) are refused too.
void check_process_name(const Reader& reader, const toml::node& node, const std::string& name) {
    if (name.empty()) reader.fail(node, "\"name\" is empty");
    // This loop runs before the search for punctuation, so the later message can print the name
    // unescaped. The position it reports is a byte offset from 0, not a count of characters.
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f)
            reader.fail(node,
                        fmt::format("process name \"{}\" holds the control character U+{:04X} at byte {}; "
                                    "names are printed and stored, so they may hold none",
                                    escaped_name(name), c, i));
    }
    const auto bad = name.find_first_of(".=[]");
    if (bad != std::string::npos)
        reader.fail(node, fmt::format("process name \"{}\" contains '{}'; names may not contain '.', '=', "
                                      "'[' or ']'",
                                      name, name[bad]));
}

// The TOML table iterates in sorted key order, so the settings come out by name and not in the
// order of the file. A name cannot occur twice, because the parser refuses duplicate keys. Each
// setting carries the position of its value and that of its key.
std::vector<AttributeSetting> attribute_settings(const Reader& reader, const toml::table& table) {
    std::vector<AttributeSetting> settings;
    for (auto&& [key, node] : table) {
        const std::string attribute(key.str());
        settings.push_back(
            {attribute, attribute_value(reader, node, attribute), reader.at(node), reader.at(key.source())});
    }
    return settings;
}

// [process.instances.I] tables: attributes of the instance NAME[I] of a
// counted entry, I in 0 .. count - 1.
void read_instances(const Reader& reader, const toml::node& node, ProcessEntry& entry) {
    const auto* instances = node.as_table();
    if (instances == nullptr)
        reader.fail(node, "\"instances\" must be tables of attributes: [process.instances.0]");
    // Needs entry.name and entry.count to be filled in already; the tests and messages below use
    // both.
    if (!entry.count)
        reader.fail(node, fmt::format("process \"{}\" has instances but no \"count\": [process.instances.I] "
                                      "sets the attributes of {}[I] of a counted entry",
                                      entry.name, entry.name));
    for (auto&& [key, settings] : *instances) {
        const std::string text(key.str());
        std::int64_t index = -1;
        // from_chars accepts no leading space or plus sign and stops at the first character that
        // is not a digit. Comparing `end` with the end of the text therefore refuses "3x", which
        // would otherwise pass as 3. With a count of 4, "3" is accepted while "4" and "-1" are
        // not; a number too large for 64 bits sets `error`.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
        if (text.empty() || error != std::errc{} || end != text.data() + text.size() || index < 0 ||
            index >= *entry.count)
            throw ScenarioError(reader.at(key.source()),
                                fmt::format("\"{}\" is not an instance of \"{}\": instances are 0 .. {}",
                                            text, entry.name, *entry.count - 1));
        const auto* table = settings.as_table();
        if (table == nullptr)
            reader.fail(settings, fmt::format("instance {} must be a table of attributes: "
                                              "[process.instances.{}]",
                                              text, text));
        // Keys are visited in text order, so instance 10 is stored before instance 2. Code using
        // this list must go by the index and not by the place in it.
        entry.instances.push_back({index, attribute_settings(reader, *table)});
    }
}

// The name is read first because later messages quote it.
ProcessEntry read_process(const Reader& reader, const toml::table& table) {
    reader.only_keys(table, process_keys, "[[process]]");
    ProcessEntry entry;
    entry.where = reader.at(table);
    const auto* name = table.get("name");
    if (name == nullptr) reader.fail(table, "this [[process]] has no \"name\"");
    entry.name = reader.text(*name, "name");
    check_process_name(reader, *name, entry.name);
    const auto* model = table.get("model");
    if (model == nullptr)
        reader.fail(table,
                    fmt::format("process \"{}\" has no \"model\" (see \"cpchsim models\")", entry.name));
    entry.model = reader.text(*model, "model");
    entry.model_where = reader.at(*model);
    // Without the key, count stays empty, which is not the same as 1: read_instances accepts
    // instances only for an entry that has a count.
    if (const auto* count = table.get("count")) entry.count = reader.integer(*count, "count", 1, 100000);
    if (const auto* start = table.get("start")) {
        // attribute_value alone would let a boolean through, so the kind is narrowed first. A
        // distribution text is stored as it is, without being parsed here.
        if (!start->is_number() && !start->is_string())
            reader.fail(*start,
                        "\"start\" must be a time in seconds or a distribution text such as "
                        "\"uniform(0, 10)\"");
        entry.start = StartSetting{attribute_value(reader, *start, "start"), reader.at(*start)};
    }
    if (const auto* attributes = table.get("attributes")) {
        const auto* attribute_table = attributes->as_table();
        if (attribute_table == nullptr)
            reader.fail(*attributes, "\"attributes\" must be a table: [process.attributes]");
        entry.attributes = attribute_settings(reader, *attribute_table);
    }
    // Comes last because it depends on the name and count read above.
    if (const auto* instances = table.get("instances")) read_instances(reader, *instances, entry);
    return entry;
}

ConnectionEntry read_connection(const Reader& reader, const toml::table& table) {
    reader.only_keys(table, connection_keys, "[[connection]]");
    ConnectionEntry entry;
    entry.where = reader.at(table);
    const auto* from = table.get("from");
    const auto* to = table.get("to");
    // Both names are required and share one message, placed at the table since there may be no key
    // to point at.
    if (from == nullptr || to == nullptr)
        reader.fail(table,
                    "a [[connection]] needs \"from\" and \"to\" (process names; \"out\" and \"in\" "
                    "are stream numbers, 0 when left out)");
    entry.from = reader.text(*from, "from");
    entry.from_where = reader.at(*from);
    entry.to = reader.text(*to, "to");
    entry.to_where = reader.at(*to);
    if (const auto* out = table.get("out"))
        entry.out = static_cast<int>(reader.integer(*out, "out", 0, int_max));
    if (const auto* in = table.get("in")) entry.in = static_cast<int>(reader.integer(*in, "in", 0, int_max));
    return entry;
}

// Each element of an array of tables, refusing anything else.
template <typename Read>
void for_each_table(const Reader& reader, const toml::node& node, std::string_view key, Read read) {
    // The whole array is checked before the first element is read, so as_table() in the loop
    // cannot return null.
    const auto* array = node.as_array();
    if (array == nullptr || !array->is_array_of_tables())
        reader.fail(node, fmt::format("\"{0}\" must be written as [[{0}]] entries", key));
    for (const auto& element : *array) read(*element.as_table());
}

Scenario read_table(const toml::table& root, const Reader& reader, const fs::path& base_dir) {
    reader.only_keys(root, top_keys, "the scenario");
    Scenario scenario;
    scenario.origin = reader.origin();
    scenario.base_dir = base_dir;
    // Without data_dirs, data files are looked for beside the scenario.
    scenario.run.data_dirs.push_back(base_dir);
    // Pairs with the default directory above so that both lists have the same length. Having no
    // line number, it prints as the origin alone. read_run replaces both entries when data_dirs is
    // given.
    scenario.run.data_dirs_where.push_back({reader.origin()});
    if (const auto* run = root.get("run")) {
        const auto* table = run->as_table();
        if (table == nullptr) reader.fail(*run, "\"run\" must be a table: [run]");
        read_run(reader, *table, base_dir, scenario.run);
    }
    if (const auto* processes = root.get("process"))
        for_each_table(reader, *processes, "process",
                       [&](const toml::table& t) { scenario.processes.push_back(read_process(reader, t)); });
    if (const auto* connections = root.get("connection"))
        for_each_table(reader, *connections, "connection", [&](const toml::table& t) {
            scenario.connections.push_back(read_connection(reader, t));
        });
    // Only the presence of the key is noted; its content is neither read nor checked here.
    scenario.has_study = root.contains("study");
    return scenario;
}

// The TOML reader's description of a fault in plain words where it has a
// common one: a key or a table given twice.
std::string syntax_message(std::string_view description) {
    constexpr std::string_view redefine = "cannot redefine existing ";
    const auto at = description.find(redefine);
    // The search for the quote starts after the phrase is found, so an earlier quote is not
    // mistaken for the start of the name.
    const auto quote = description.find('\'', at == std::string_view::npos ? 0 : at);
    // An empty description fails the first test, so back() is not reached for it. Text of another
    // shape is passed on in the parser's own words.
    if (at == std::string_view::npos || quote == std::string_view::npos || description.back() != '\'')
        return fmt::format("syntax error: {}", description);
    // For "cannot redefine existing table 'run'" the phrase is 25 characters long and the quote is
    // at 31, giving 31 - 0 - 25 - 1 = 5 characters: "table". The last 1 drops the space before the
    // quote. The name is then 36 - 31 - 2 = 3 characters: "run".
    const std::string_view kind = description.substr(at + redefine.size(), quote - at - redefine.size() - 1);
    const std::string_view name = description.substr(quote + 1, description.size() - quote - 2);
    if (kind == "table" || kind == "array-of-tables")
        return fmt::format("the table [{}] is given twice; write each table once, with all its keys", name);
    return fmt::format("the key \"{}\" is given twice in one table; give each key once", name);
}

// Turns the parser's exception into a ScenarioError, so syntax faults reach callers in the same
// form as faults found by Reader.
toml::table parse_document(std::string_view text, const std::string& origin) {
    try {
        return toml::parse(text, origin);
    } catch (const toml::parse_error& error) {
        throw ScenarioError(Reader(origin).at(error.source()), syntax_message(error.description()));
    }
}

// The parsed table lives only until read_table returns, so a Scenario must hold copies and no
// views into it.
Scenario parse(std::string_view text, const std::string& origin, const fs::path& base_dir) {
    return read_table(parse_document(text, origin), Reader(origin), base_dir);
}

}  // namespace

ScenarioDocument read_scenario_document(const fs::path& file) {
    const std::string origin = file.string();
    std::error_code ec;
    // The overload with an error code does not throw; if the lookup itself fails, the result is
    // false and the file is reported as missing.
    if (!fs::exists(file, ec)) throw ScenarioError({origin}, "no such scenario file");
    // An empty string means no fault. The check comes before the file is opened, so nothing is
    // read from a file it refuses.
    if (const std::string fault =
            conventions::input_file_fault(file, conventions::scenario_file_limit, "a scenario or study file");
        !fault.empty())
        throw ScenarioError({origin}, fault);
    // Binary mode keeps the bytes as they are, line ends included, on platforms where text mode
    // would convert them.
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ScenarioError({origin}, "cannot be read (permission denied?)");
    std::ostringstream text;
    text << in.rdbuf();
    // Made absolute first, so relative directories in the file are resolved against its own
    // folder: runs/a.toml opened from /work gives /work/runs.
    const fs::path base = fs::absolute(file).parent_path().lexically_normal();
    ScenarioDocument document{text.str(), {}, {}};
    document.root = parse_document(document.text, origin);
    document.scenario = read_table(document.root, Reader(origin), base);
    // Set only on this path; a scenario read from text has no file assigned.
    document.scenario.file = fs::absolute(file).lexically_normal();
    return document;
}

// Keeps the scenario and lets the text and the parsed table go.
Scenario read_scenario_file(const fs::path& file) { return read_scenario_document(file).scenario; }

// Uses base_dir as given: unlike the file path, a relative one is not made absolute.
Scenario read_scenario_text(std::string_view text, const std::string& origin, const fs::path& base_dir) {
    return parse(text, origin, base_dir);
}

// The built-in text passes the same checks as a user's file. Its base is the working directory at
// the time of the call, so data files are looked for there.
Scenario default_scenario() {
    return read_scenario_text(default_scenario_text(), "built-in default scenario", fs::current_path());
}

}  // namespace cpchsim::scenario
