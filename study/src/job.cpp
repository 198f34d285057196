/*
 * Carries jobs and run records as MessagePack bytes, and holds the rules for naming, judging and
 * trimming a run's outcome. A Job is packed by to_bytes and rebuilt by job_from_bytes, both going
 * through a JSON value whose field names must agree on the two sides. A RunRecord is packed the
 * same way, with its status written as a name from one table that also serves the reverse lookup.
 * failed_record builds a record straight from a job when the outcome is given by the caller and
 * not by a run's results.
 */
#include <cpchsim/study/job.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace cpchsim::study {

using nlohmann::json;

namespace {

struct StatusName {
    RunStatus status;
    std::string_view name;
};
// Read in both directions, by to_string and run_status_from_string, so each name must stay unique.
// The names also go into packed records: renaming one changes what is written.
constexpr StatusName status_names[] = {
    {RunStatus::Completed, "completed"},
    {RunStatus::EventLimit, "event_limit"},
    {RunStatus::ModelErrors, "model_errors"},
    {RunStatus::EndedByModel, "ended_by_model"},
    {RunStatus::Error, "error"},
    {RunStatus::Crashed, "crashed"},
    {RunStatus::TimedOut, "timed_out"},
    {RunStatus::SetupFailed, "setup_failed"},
    {RunStatus::Interrupted, "interrupted"},
};

// ---- Parameter values and keys ----------------------------------------------

json value_json(const ParameterValue& value) {
    // Each alternative of the variant keeps its own JSON type, which is all value_from_json has to
    // tell them apart by.
    return std::visit([](const auto& v) { return json(v); }, value);
}

// The number's stored type decides: 2 comes back as an integer and 2.0 as a double. Any other
// type, such as a boolean or null, throws a runtime_error, which passes through job_from_bytes
// unchanged because that catches only JSON exceptions.
ParameterValue value_from_json(const json& j) {
    if (j.is_number_integer()) return j.get<std::int64_t>();
    if (j.is_number_float()) return j.get<double>();
    if (j.is_string()) return j.get<std::string>();
    throw std::runtime_error("a parameter value is neither a number nor a text");
}

// The kind travels as its enumerator's number, so writer and reader must number KeyKind alike. The
// position in key.where is flattened into origin, line and column, and key_from_json puts it
// together again.
json key_json(const VariedKey& key) {
    return {{"text", key.text},           {"kind", static_cast<int>(key.kind)}, {"process", key.process},
            {"attribute", key.attribute}, {"origin", key.where.origin},         {"line", key.where.line},
            {"column", key.where.column}};
}

VariedKey key_from_json(const json& j) {
    VariedKey key;
    key.text = j.at("text").get<std::string>();
    key.kind = static_cast<KeyKind>(j.at("kind").get<int>());
    key.process = j.at("process").get<std::string>();
    key.attribute = j.at("attribute").get<std::string>();
    key.where = {j.at("origin").get<std::string>(), j.at("line").get<std::uint32_t>(),
                 j.at("column").get<std::uint32_t>()};
    return key;
}

// ---- Records ---------------------------------------------------------------

json record_json(const RunRecord& r) {
    // Each row is an array without field names, so the order of its values is the format. Starting
    // from json::array() makes a run without scalars pack as an empty array and not as null.
    json scalars = json::array();
    for (const auto& s : r.scalars) scalars.push_back({s.process, s.model, s.name, s.value});
    json statistics = json::array();
    for (const auto& s : r.statistics)
        statistics.push_back({s.process, s.model, s.name, s.count, s.sum, s.min, s.max, s.rate});
    json messages = json::array();
    for (const auto& m : r.messages) messages.push_back({m.time, m.event, m.process, m.kind, m.text});
    json measures = json::array();
    for (const auto& m : r.measures) measures.push_back({m.name, m.value});
    const auto& p = r.provenance;
    return {{"point_id", r.point_id},
            {"point_key", r.point_key},
            {"replication", r.replication},
            {"seed", r.seed},
            {"command_line", r.command_line},
            {"status", to_string(r.status)},
            {"ended", r.ended},
            {"end_reason", r.end_reason},
            {"sim_time", r.sim_time},
            {"duration", r.duration},
            {"events", r.events},
            {"wall_seconds", r.wall_seconds},
            {"warnings", r.warnings},
            {"model_errors", r.model_errors},
            {"fingerprint", r.fingerprint},
            {"scalars", scalars},
            {"statistics", statistics},
            {"messages", messages},
            {"measures", measures},
            {"audit_ok", r.audit_ok},
            {"audit_note", r.audit_note},
            {"provenance",
             {{"cpchsim_version", p.cpchsim_version},
              {"git_commit", p.git_commit},
              {"compiler", p.compiler},
              {"module_paths", p.module_paths},
              {"module_hashes", p.module_hashes},
              {"host", p.host},
              {"started", p.started},
              {"finished", p.finished}}}};
}

// The string is only a container for binary data: it can hold zero bytes, so its size must travel
// with it and it must not be treated as C text.
std::string pack(const json& j) {
    const std::vector<std::uint8_t> bytes = json::to_msgpack(j);
    return {bytes.begin(), bytes.end()};
}

// JSON exceptions are turned into a runtime_error that names what was being read, so callers need
// not know the JSON library.
json unpack(std::string_view bytes, std::string_view what) {
    try {
        return json::from_msgpack(bytes.begin(), bytes.end());
    } catch (const json::exception& error) {
        throw std::runtime_error(fmt::format("a {} could not be read: {}", what, error.what()));
    }
}

}  // namespace

std::string_view to_string(RunStatus status) {
    for (const auto& entry : status_names)
        if (entry.status == status) return entry.name;
    // A status missing from the table gets this text, which run_status_from_string refuses: it
    // does not survive a round trip.
    return "unknown";
}

RunStatus run_status_from_string(std::string_view text) {
    for (const auto& entry : status_names)
        if (entry.name == text) return entry.status;
    throw std::invalid_argument(fmt::format("unknown run status \"{}\"", text));
}

// Reaching the event limit or ending with model errors does not count as failure here; standing()
// flags the latter instead.
bool failed(RunStatus status) {
    return status != RunStatus::Completed && status != RunStatus::EventLimit &&
           status != RunStatus::ModelErrors;
}

// Failure is tested first, so a crashed run is Failed whatever its audit says. Only an audit_ok of
// 0 flags a run: a completed run with -1, where nothing was audited, is still Sound.
RunStanding standing(RunStatus status, int audit_ok) {
    if (failed(status)) return RunStanding::Failed;
    if (status == RunStatus::ModelErrors || audit_ok == 0) return RunStanding::Flagged;
    return RunStanding::Sound;
}

// Limits both the length of each message and their number. total is how many messages the run
// issued, which may be more than the record holds; the difference is reported in a closing note.
void bound_messages(RunRecord& record, std::size_t total) {
    for (auto& message : record.messages) {
        if (message.text.size() <= max_message_bytes) continue;
        // Cut at a character's start, so the text stays valid UTF-8.
        std::size_t end = max_message_bytes;
        while (end > 0 && (static_cast<unsigned char>(message.text[end]) & 0xC0) == 0x80) --end;
        // With a limit of 10 and a three-byte character at bytes 8 to 10, byte 10 is a
        // continuation byte, so end moves back to 8 and the whole character goes. The suffix comes
        // on top, so a cut text can exceed the limit by up to 6 bytes.
        message.text.resize(end);
        message.text += " [cut]";
    }
    // A total below the number of messages held is raised to it, which keeps the subtraction in
    // the note from wrapping around.
    total = std::max(total, record.messages.size());
    if (total <= max_stored_messages) return;
    // One place is left for the note. With a limit of 100 and a total of 500, 99 messages stay and
    // the note counts 401; if only 50 were held, all stay and it counts 450. The note takes the
    // time and event of the last message kept, so it sorts no earlier than that one.
    record.messages.resize(std::min(record.messages.size(), max_stored_messages - 1));
    const StoredMessage previous = record.messages.empty() ? StoredMessage{} : record.messages.back();
    record.messages.push_back(
        {previous.time, previous.event, "", "note",
         fmt::format("{} more messages not kept (the run had {} warnings and {} model errors in all; its "
                     "command_line run by cpchsim run shows every one)",
                     total - record.messages.size(), record.warnings, record.model_errors)});
}

std::string to_bytes(const Job& job) {
    json parameters = json::array();
    for (const auto& p : job.parameters)
        parameters.push_back({{"key", key_json(p.key)}, {"value", value_json(p.value)}});
    return pack({{"point_id", job.point_id},
                 {"point_key", job.point_key},
                 {"parameters", parameters},
                 {"replication", job.replication},
                 {"seed", job.seed},
                 {"scenario_text", job.scenario_text},
                 {"scenario_origin", job.scenario_origin},
                 {"base_dir", job.base_dir},
                 {"timeout", job.timeout},
                 {"command_line", job.command_line}});
}

// Every field is required: at() throws on a missing one and get() on one of an unconvertible type,
// and both surface as a runtime_error. A field added to to_bytes must be added here too.
Job job_from_bytes(std::string_view bytes) {
    const json j = unpack(bytes, "job");
    try {
        Job job;
        job.point_id = j.at("point_id").get<std::int64_t>();
        job.point_key = j.at("point_key").get<std::string>();
        for (const auto& p : j.at("parameters"))
            job.parameters.push_back({key_from_json(p.at("key")), value_from_json(p.at("value"))});
        job.replication = j.at("replication").get<std::int64_t>();
        job.seed = j.at("seed").get<std::uint64_t>();
        job.scenario_text = j.at("scenario_text").get<std::string>();
        job.scenario_origin = j.at("scenario_origin").get<std::string>();
        job.base_dir = j.at("base_dir").get<std::string>();
        job.timeout = j.at("timeout").get<double>();
        job.command_line = j.at("command_line").get<std::string>();
        return job;
    } catch (const json::exception& error) {
        throw std::runtime_error(fmt::format("a job could not be read: {}", error.what()));
    }
}

std::string to_bytes(const RunRecord& record) { return pack(record_json(record)); }

// The newline goes between lines and not after the last: "a" and "b" give "a\nb", and an empty
// list gives an empty text.
std::string joined_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

RunRecord failed_record(const Job& job, RunStatus status, std::string ended,
                        std::vector<std::string> messages) {
    RunRecord record;
    record.point_id = job.point_id;
    record.point_key = job.point_key;
    record.replication = job.replication;
    record.seed = job.seed;
    record.command_line = job.command_line;
    record.status = status;
    record.ended = std::move(ended);
    record.end_reason = std::move(messages);
    // Each reason is also stored as a message of kind "worker" at time 0, so it shows among the
    // run's messages. The loop reads end_reason because messages has just been moved from.
    for (const auto& line : record.end_reason) record.messages.push_back({0.0, 0, "", "worker", line});
    return record;
}

}  // namespace cpchsim::study
