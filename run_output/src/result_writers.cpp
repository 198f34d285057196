/*
 * Turns a finished run into its exit status and its reports: a text table, CSV and one JSON
 * document. The functions return their result and leave writing it to the caller. They need
 * record.results to be set, and run_json() also needs record.plan. exit_status(), ended_text() and
 * completed_with_model_errors() judge how the run ended, and the reports draw on them so that they
 * agree. format_number() serves the text forms and put_number() the JSON, which has no notation
 * for NaN or infinity.
 */
#include <cpchsim/run_output/result_writers.hpp>

#include <cpchsim/run_output/build_info.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace cpchsim::run_output {

using nlohmann::json;

// The order of the tests is the order of precedence. A run with a failed write and a differing
// fingerprint reports the failed write, and a differing fingerprint hides model errors. The status
// depends on write_failures, so reports that contain it must be made after those are known.
int exit_status(const FinishedRun& record) {
    const RunResults& results = *record.results;
    if (!record.write_failures.empty()) return conventions::exit_statuses::results_not_written;
    // An interrupted run with no signal recorded goes on to the tests below and ends as "ended" at
    // the latest.
    if (results.end == RunEnd::Interrupted && record.stop_signal != 0)
        return conventions::exit_statuses::interrupted(record.stop_signal);
    if (record.expected_fingerprint && *record.expected_fingerprint != results.fingerprint)
        return conventions::exit_statuses::fingerprint_differs;
    if (completed_with_model_errors(results)) return conventions::exit_statuses::model_errors;
    switch (results.end) {
    case RunEnd::Completed:
    case RunEnd::EventLimit: return conventions::exit_statuses::completed;
    case RunEnd::EndedByModel:
    case RunEnd::Error:
    case RunEnd::Interrupted: return conventions::exit_statuses::ended;
    }
    // Reached only by a value that the switch does not list.
    return conventions::exit_statuses::ended;
}

std::string signal_name(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return fmt::format("signal {}", signal);
    }
}

// Leading zeros are kept, so the text always has the same length: 255 gives 00000000000000ff.
std::string fingerprint_text(std::uint64_t fingerprint) { return fmt::format("{:016x}", fingerprint); }

namespace {

// Joins all lines of the reason that are not empty, not just the first: "queue full", "" and "node
// 3" give "queue full / node 3".
std::string first_reason(const RunResults& results) {
    std::string text;
    for (const auto& line : results.end_reason) {
        if (line.empty()) continue;
        if (!text.empty()) text += " / ";
        text += line;
    }
    return text.empty() ? std::string("no reason given") : text;
}

}  // namespace

// The event limit counts as an end reached. A run that was interrupted, or ended by a model or an
// error, is not included, so its own kind of end is still reported even when it had model errors.
bool completed_with_model_errors(const RunResults& results) {
    return (results.end == RunEnd::Completed || results.end == RunEnd::EventLimit) &&
           results.model_errors > 0;
}

std::string end_status_name(const RunResults& results) {
    if (completed_with_model_errors(results)) return "model errors";
    return std::string(to_string(results.end));
}

namespace {

// How a run that reached its end got there.
std::string completed_text(const RunResults& results) {
    // The event limit is tested first, since such a run may have reached its duration as well.
    if (results.end == RunEnd::EventLimit)
        return fmt::format("stopped at the event limit ({} events)", results.events);
    // A duration of 0 sets no end, so a run without one can only have run out of events.
    if (results.duration > 0.0 && results.end_time >= results.duration) return "reached the duration";
    return "no event left";
}

}  // namespace

std::string ended_text(const RunResults& results, int stop_signal) {
    // Must come before the switch, where such a run would be reported as plainly completed.
    if (completed_with_model_errors(results))
        return fmt::format("completed with model errors: {} ({} model error{}, not a sound run)",
                           completed_text(results), results.model_errors,
                           results.model_errors == 1 ? "" : "s");
    switch (results.end) {
    case RunEnd::Completed:
    case RunEnd::EventLimit: return "completed: " + completed_text(results);
    case RunEnd::EndedByModel: return fmt::format("ended by a model: {}", first_reason(results));
    case RunEnd::Error: return fmt::format("ended by an error: {}", first_reason(results));
    case RunEnd::Interrupted:
        if (stop_signal != 0)
            return fmt::format("interrupted by {}: ended at the current event", signal_name(stop_signal));
        return "interrupted: ended at the current event";
    }
    return "unknown";
}

// The special values are spelled out here, so the text does not depend on the formatting library,
// and a NaN's sign is dropped. For the rest, "{}" gives the shortest text that reads back to the
// same double: 0.1 stays "0.1".
std::string format_number(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return fmt::format("{}", value);
}

// A Value holds a double or a 32-bit integer; std::get would throw if it held something else.
std::string format_value(const Value& value) {
    if (const auto* d = std::get_if<double>(&value)) return format_number(*d);
    return fmt::format("{}", std::get<std::int32_t>(value));
}

// Divides by the time the run reached, not the duration asked for: a sum of 500 in a run broken
// off at 20 s gives 25. At an end time of 0 the result is NaN or infinite, which the writers can
// represent.
double statistic_rate(const StatisticRecord& statistic, const RunResults& results) {
    return statistic.sum / results.end_time;
}

// A field with a comma such as a "b", c becomes "a ""b"", c". Spaces alone do not cause quoting.
std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

namespace {

// ---- CSV ----------------------------------------------------------------

std::string csv_row(std::initializer_list<std::string> fields) {
    std::string row;
    // A flag rather than a test for an empty row, because the first field may itself be empty: ""
    // and "x" must give ",x", not "x".
    bool first = true;
    for (const auto& field : fields) {
        if (!first) row += ',';
        row += csv_field(field);
        first = false;
    }
    return row + "\n";
}

// min and max of a statistic never written are no value at all.
std::string statistic_bound(const StatisticRecord& statistic, double bound) {
    return statistic.count == 0 ? "nan" : format_number(bound);
}

// A wall time of 0 gives 0 instead of a division by zero. 3000 events in 1.5 s give 2000.
double events_per_second(const RunResults& results) {
    return results.wall_seconds > 0.0 ? static_cast<double>(results.events) / results.wall_seconds : 0.0;
}

struct SummaryItem {
    std::string key;
    std::string value;
};

// A list rather than a map, so the rows keep this order. "end" is the kernel's own name of the end
// even after model errors; those show in "ended", "model_errors" and "exit_status".
std::vector<SummaryItem> summary_items(const FinishedRun& record) {
    const RunResults& r = *record.results;
    return {
        {"simulated_time", format_number(r.end_time)},
        {"duration", format_number(r.duration)},
        {"events", fmt::format("{}", r.events)},
        {"wall_seconds", format_number(r.wall_seconds)},
        {"events_per_second", format_number(events_per_second(r))},
        {"seed", fmt::format("{}", r.seed)},
        {"end", std::string(to_string(r.end))},
        {"ended", ended_text(r, record.stop_signal)},
        {"warnings", fmt::format("{}", r.warnings)},
        {"model_errors", fmt::format("{}", r.model_errors)},
        {"fingerprint", fingerprint_text(r.fingerprint)},
        {"exit_status", fmt::format("{}", exit_status(record))},
    };
}

// ---- JSON -----------------------------------------------------------------

// Finite numbers as numbers; the others as null with a note beside them.
void put_number(json& object, const std::string& key, double value) {
    if (std::isfinite(value)) {
        object[key] = value;
        return;
    }
    // The key is present even without a number, so scripts can rely on finding it: an infinite
    // "sum" gives "sum": null and "sum_note": "+infinity".
    object[key] = nullptr;
    object[key + "_note"] = std::isnan(value) ? "not a number (NaN)" : value > 0 ? "+infinity" : "-infinity";
}

json value_json(const Value& value) {
    // The temporary object lets put_number() choose between a number and null. Only the bare value
    // is returned, so the note is dropped here.
    json holder = json::object();
    if (const auto* d = std::get_if<double>(&value)) {
        put_number(holder, "value", *d);
        return holder["value"];
    }
    return std::get<std::int32_t>(value);
}

// Expects the indices in plan.connections to lie within plan.processes.
json scenario_json(const scenario::RunPlan& plan) {
    json run = {
        {"duration", plan.run.duration},       {"seed", plan.run.seed},
        {"event_limit", plan.run.event_limit}, {"tie_order", std::string(to_string(plan.run.tie_order))},
        {"data_dirs", json::array()},          {"model_dirs", json::array()},
    };
    for (const auto& dir : plan.run.data_dirs) run["data_dirs"].push_back(dir.string());
    for (const auto& dir : plan.run.model_dirs) run["model_dirs"].push_back(dir.string());
    json processes = json::array();
    for (const auto& p : plan.processes) {
        json attributes = json::array();
        for (const auto& a : p.attributes) {
            // The type is taken from the alternative the value holds: index 0 is the integer, the
            // other one the double. A change to the order of the alternatives in Value must be
            // followed here.
            json attribute = {
                {"name", a.name},
                {"type", std::string(to_string(a.value.index() == 0 ? ValueType::Int : ValueType::Double))},
                {"value", value_json(a.value)},
                {"default", a.is_default}};
            if (!a.value_name.empty()) attribute["value_name"] = a.value_name;
            attributes.push_back(std::move(attribute));
        }
        processes.push_back(
            {{"name", p.name}, {"group", p.group}, {"model", p.model}, {"attributes", attributes}});
    }
    json connections = json::array();
    // Connections refer to processes by name, so a reader does not need the order of the process
    // list.
    for (const auto& c : plan.connections)
        connections.push_back({{"from", plan.processes[c.from].name},
                               {"out", c.out},
                               {"to", plan.processes[c.to].name},
                               {"in", c.in}});
    return {
        {"origin", plan.origin},
        {"file", plan.file ? json(plan.file->string()) : json(nullptr)},
        {"run", run},
        {"processes", processes},
        {"connections", connections},
        {"default_connections", plan.default_connections},
    };
}

json statistic_json(const StatisticRecord& s, const RunResults& results) {
    // Assigned before the numbers, as put_number() adds its keys to an existing object.
    json object = {{"name", s.name}, {"count", s.count}};
    put_number(object, "sum", s.sum);
    // A statistic with no writes has no bounds. The NaN makes put_number() write null with its
    // note, whatever s.min and s.max hold.
    put_number(object, "min", s.count == 0 ? std::nan("") : s.min);
    put_number(object, "max", s.count == 0 ? std::nan("") : s.max);
    put_number(object, "rate", statistic_rate(s, results));
    put_number(object, "last_time", s.last_time);
    return object;
}

json process_json(const ProcessResults& p, const RunResults& results) {
    json attributes = json::object();
    // Attributes are keyed by name, so a repeated name would replace the earlier value. Scalars
    // and statistics are arrays and keep their order and repeats.
    for (const auto& [name, value] : p.attributes) attributes[name] = value_json(value);
    json scalars = json::array();
    for (const auto& s : p.scalars) {
        json object = {{"name", s.name}};
        put_number(object, "value", s.value);
        scalars.push_back(object);
    }
    json statistics = json::array();
    for (const auto& s : p.statistics) statistics.push_back(statistic_json(s, results));
    return {{"name", p.name},           {"model", p.model},   {"object_id", p.object_id},
            {"attributes", attributes}, {"scalars", scalars}, {"statistics", statistics}};
}

json messages_json(const RunResults& results) {
    // Created as an array, so a run without messages gives [] and not null.
    json messages = json::array();
    for (const auto& m : results.messages) {
        json object = {{"event", m.event},
                       {"process", m.process},
                       {"kind", std::string(to_string(m.kind))},
                       {"warning", m.warning()},
                       {"lines", m.lines}};
        put_number(object, "time", m.time);
        messages.push_back(object);
    }
    return messages;
}

json memory_json(const MemoryReport& memory) {
    json categories = json::array();
    for (const auto& c : memory.categories)
        categories.push_back({{"name", c.name}, {"blocks", c.blocks}, {"bytes", c.bytes}});
    return {{"categories", categories},
            {"plain_blocks", memory.plain_blocks},
            {"plain_bytes", memory.plain_bytes}};
}

}  // namespace

// The heading row is written even when there are no scalars, so the columns can be read from an
// empty table too.
std::string scalars_csv(const RunResults& results) {
    std::string text = csv_row({"process", "model", "scalar", "value"});
    for (const auto& p : results.processes)
        for (const auto& s : p.scalars) text += csv_row({p.name, p.model, s.name, format_number(s.value)});
    return text;
}

std::string statistics_csv(const RunResults& results) {
    std::string text = csv_row({"process", "model", "statistic", "count", "sum", "min", "max", "rate"});
    // A row for each statistic, including those never written: their count is 0 and their min and
    // max are nan.
    for (const auto& p : results.processes)
        for (const auto& s : p.statistics)
            text += csv_row({p.name, p.model, s.name, fmt::format("{}", s.count), format_number(s.sum),
                             statistic_bound(s, s.min), statistic_bound(s, s.max),
                             format_number(statistic_rate(s, results))});
    return text;
}

// One row for each recorded sample, in the order of the series. A statistic with an empty series
// adds no row.
std::string vectors_csv(const RunResults& results) {
    std::string text = csv_row({"process", "statistic", "time", "value"});
    for (const auto& p : results.processes)
        for (const auto& s : p.statistics)
            for (const auto& [time, value] : s.series)
                text += csv_row({p.name, s.name, format_number(time), format_number(value)});
    return text;
}

std::string summary_csv(const FinishedRun& record) {
    std::string text = csv_row({"key", "value"});
    for (const auto& item : summary_items(record)) text += csv_row({item.key, item.value});
    return text;
}

// Each part ends with a line end, so the added one makes the blank line that separates tables with
// different columns.
std::string results_csv(const FinishedRun& record) {
    return scalars_csv(*record.results) + "\n" + statistics_csv(*record.results) + "\n" + summary_csv(record);
}

// The record must be complete by now: times, write failures and the file list are copied as they
// stand, and the exit status is worked out from them.
json run_json(const FinishedRun& record) {
    const RunResults& r = *record.results;
    json end = {{"status", end_status_name(r)},
                {"description", ended_text(r, record.stop_signal)},
                {"reason", r.end_reason},
                {"exit_status", exit_status(record)}};
    // Same condition as in exit_status(). A signal that came when the run had already ended in
    // another way is not named.
    if (r.end == RunEnd::Interrupted && record.stop_signal != 0)
        end["signal"] = signal_name(record.stop_signal);
    // Optional keys such as this one are left out, not set to null, when there is nothing to
    // report.
    if (!record.write_failures.empty()) end["write_failures"] = record.write_failures;
    if (record.expected_fingerprint)
        end["expected_fingerprint"] = fingerprint_text(*record.expected_fingerprint);
    json files = json::array();
    for (const auto& file : record.files) files.push_back({{"name", file.name}, {"bytes", file.bytes}});
    json processes = json::array();
    for (const auto& p : r.processes) processes.push_back(process_json(p, r));
    // A braced list becomes an object when every element is a pair that starts with a string, and
    // an array otherwise: "packets" is an object, "notes" an array of texts. An edit to these
    // lists can change which one it is.
    json document = {
        {"cpchsim_version", std::string(cpchsim_version())},
        {"versions",
         {{"cpchsim", std::string(cpchsim_version())},
          {"compiler", fmt::format("GCC {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__)},
          {"fmt", FMT_VERSION},
          {"nlohmann_json", fmt::format("{}.{}.{}", NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
                                        NLOHMANN_JSON_VERSION_PATCH)}}},
        {"started", record.started},
        {"finished", record.finished},
        {"end", end},
        {"seed", r.seed},
        {"fingerprint", fingerprint_text(r.fingerprint)},
        {"events", r.events},
        {"warnings", r.warnings},
        {"model_errors", r.model_errors},
        {"packets",
         {{"created", r.packets.created},
          {"destroyed", r.packets.destroyed},
          {"in_streams", r.packets.in_streams},
          {"held_by_models", r.packets.held_by_models},
          {"never_destroyed", r.packets.never_destroyed}}},
        {"memory", memory_json(r.memory)},
        {"files", files},
        {"notes",
         {"Numbers that are not finite (NaN, infinities) are written null, with a sibling \"<key>_note\" "
          "naming the value.",
          "A statistic's rate is its sum divided by the simulated time; min and max of a statistic never "
          "written are null.",
          "This file is written last, as the commit record of the result set: \"files\" names every other "
          "file of the set with its size. A directory without run.json holds no complete result set."}},
    };
    // Moved in, not copied by the list above: with many processes these are
    // most of the document. (Its keys are sorted, whatever the order of
    // insertion.)
    document["scenario"] = scenario_json(*record.plan);
    // The local value is empty after this and must not be used again.
    document["processes"] = std::move(processes);
    document["messages"] = messages_json(r);
    // These can only be added once the document exists, as put_number() may add a note beside each
    // key.
    put_number(document, "simulated_time", r.end_time);
    put_number(document, "duration", r.duration);
    put_number(document, "wall_seconds", r.wall_seconds);
    put_number(document, "events_per_second", events_per_second(r));
    return document;
}

// ---- The table --------------------------------------------------------------

std::string results_table(const FinishedRun& record) {
    const RunResults& r = *record.results;
    // At least 24, or the longest scalar or statistic name of the whole run, so that the columns
    // line up from one process to the next.
    std::size_t name_width = 24;
    for (const auto& p : r.processes) {
        for (const auto& s : p.scalars) name_width = std::max(name_width, s.name.size());
        for (const auto& s : p.statistics) name_width = std::max(name_width, s.name.size());
    }
    std::string text;
    for (const auto& p : r.processes) {
        text += fmt::format("{} ({})\n", p.name, p.model);
        if (!p.scalars.empty()) {
            text += "  scalars\n";
            for (const auto& s : p.scalars)
                text += fmt::format("    {:<{}}  {}\n", s.name, name_width, format_number(s.value));
        }
        if (!p.statistics.empty()) {
            // The heading has to end where the names end. "  statistics" takes 12 characters and
            // the names start after 4, hence the 8 less: for a width of 24, 12 + 16 equals 4 + 24.
            // The minimum of 24 keeps the subtraction from going below zero.
            text += fmt::format("  statistics{:>{}}  {:>12}  {:>12}  {:>14}\n", "", name_width - 8, "writes",
                                "sum", "rate (/s)");
            for (const auto& s : p.statistics)
                text += fmt::format("    {:<{}}  {:>12}  {:>12}  {:>14}\n", s.name, name_width, s.count,
                                    format_number(s.sum), format_number(statistic_rate(s, r)));
        }
        if (p.scalars.empty() && p.statistics.empty()) text += "  (nothing written)\n";
        text += "\n";
    }
    text += "run\n";
    // Rounded to a whole number for reading; the CSV and JSON keep the full value. Wall time 0
    // gives 0 here as well.
    const std::string eps = fmt::format("{:.0f}", r.wall_seconds > 0.0 ? r.events / r.wall_seconds : 0.0);
    const std::vector<std::pair<std::string, std::string>> rows{
        {"simulated time", fmt::format("{} s", format_number(r.end_time))},
        {"events", fmt::format("{}", r.events)},
        {"wall time", fmt::format("{:.3f} s", r.wall_seconds)},
        {"events per second", eps},
        {"seed", fmt::format("{}", r.seed)},
        {"ended", ended_text(r, record.stop_signal)},
        {"warnings", fmt::format("{}", r.warnings)},
        {"model errors", fmt::format("{}", r.model_errors)},
        {"fingerprint", fingerprint_text(r.fingerprint)},
    };
    // The keys are padded to the width of the names above, so the values continue the same column.
    for (const auto& [key, value] : rows) text += fmt::format("    {:<{}}  {}\n", key, name_width, value);
    return text;
}

// Seconds and milliseconds are taken from one reading of the clock, as two readings could fall on
// either side of a full second.
std::string wall_clock_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    // gmtime_r() fills the caller's struct, where gmtime() would share a static one between
    // threads.
    gmtime_r(&seconds, &utc);
    char buffer[32];
    // The text takes 19 characters and a terminating zero, which fits the buffer. The milliseconds
    // follow with leading zeros: 7 ms is written ".007".
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03}Z", buffer, millis);
}

}  // namespace cpchsim::run_output
