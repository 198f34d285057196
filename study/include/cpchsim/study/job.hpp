// One job of a study (a point, a replication, its seed and the scenario with
// the point's values) and one run record (everything stored for the run),
// with their serialisation to bytes.
//
// Bytes are MessagePack of a JSON document (nlohmann-json): doubles travel
// bit for bit, NaN and infinities included. A job and a record are
// self-contained: a worker on another host (MPI) needs nothing else but the
// files the scenario names (model and data directories, resolved to absolute
// paths on the coordinating host).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <cpchsim/study/study.hpp>

namespace cpchsim::study {

struct Parameter {
    VariedKey key;
    ParameterValue value;
};

struct Job {
    std::int64_t point_id = 0;          // the store's id of the point
    std::string point_key;              // point_key() of the point
    std::vector<Parameter> parameters;  // the point's values, in key order
    std::int64_t replication = 0;
    std::uint64_t seed = 0;       // replication_seed(study seed, replication)
    std::string scenario_text;    // the study file's text
    std::string scenario_origin;  // the study file's name, for messages
    std::string base_dir;         // absolute; relative directories start here
    double timeout = 0.0;         // wall seconds; 0 = none (enforced by the worker pool)
    std::string command_line;     // reproducing_command() of the run
};

// How a run ended, as stored.
enum class RunStatus {
    Completed,     // reached its duration or ran out of events
    EventLimit,    // stopped by its event limit
    ModelErrors,   // reached its end (as Completed or EventLimit) with model errors: flagged
    EndedByModel,  // a model called prim_sim_end
    Error,         // livelock, an event in the past, a stack error, a fatal error report
    Crashed,       // the worker process died (signal or exit) during the run
    TimedOut,      // killed after the study's timeout
    SetupFailed,   // the scenario with these values could not be built
    Interrupted,   // stopped by Ctrl-C / SIGTERM; never stored, rerun on resume
};
std::string_view to_string(RunStatus status);             // "completed", "event_limit", ...
RunStatus run_status_from_string(std::string_view text);  // throws std::invalid_argument
// A run that did not reach its end (Interrupted aside): it has no results
// to trust, and --retry-failed runs it again. A run that reached its end,
// sound or not, is the same on every rerun and is kept.
bool failed(RunStatus status);

// How a stored run counts. Sound runs make the summaries. Flagged runs
// reached their end but are not sound (model errors, or a broken audit):
// they are left out of every summary unless asked for, and listed with why.
// Failed runs did not reach their end.
enum class RunStanding { Sound, Flagged, Failed };
RunStanding standing(RunStatus status, int audit_ok);

struct StoredScalar {
    std::string process;
    std::string model;
    std::string name;
    double value = 0.0;
};

struct StoredStatistic {
    std::string process;
    std::string model;
    std::string name;
    std::uint64_t count = 0;
    double sum = 0.0;
    double min = 0.0;
    double max = 0.0;
    double rate = 0.0;  // sum / simulated time
};

struct StoredMessage {
    double time = 0.0;
    std::uint64_t event = 0;
    std::string process;
    std::string kind;  // to_string(MessageKind), or "worker" for a worker's own output
    std::string text;  // the message's lines joined by newlines
};

struct Measure {
    std::string name;  // one of the measure:: names (cpch_measures.hpp)
    double value = 0.0;
};

struct Provenance {
    std::string cpchsim_version;
    std::string git_commit;
    std::string compiler;
    std::vector<std::string> module_paths;   // model modules used
    std::vector<std::string> module_hashes;  // hex FNV-1a 64 of each module's bytes
    std::string host;
    std::string started;  // ISO 8601 UTC
    std::string finished;
};

struct RunRecord {
    // Identity, copied from the job.
    std::int64_t point_id = 0;
    std::string point_key;
    std::int64_t replication = 0;
    std::uint64_t seed = 0;
    std::string command_line;

    RunStatus status = RunStatus::Completed;
    std::string ended;  // in words: "completed: reached the duration"
    std::vector<std::string> end_reason;
    double sim_time = 0.0;
    double duration = 0.0;
    std::uint64_t events = 0;
    double wall_seconds = 0.0;
    std::uint64_t warnings = 0;
    std::uint64_t model_errors = 0;
    std::uint64_t fingerprint = 0;

    std::vector<StoredScalar> scalars;        // in the order written
    std::vector<StoredStatistic> statistics;  // in the order registered
    std::vector<StoredMessage> messages;
    std::vector<Measure> measures;  // derived_measures() of the run

    // generated = success + lost + queued at every queue process.
    // audit_ok: 1 holds, 0 broken (audit_note says where), -1 not applicable.
    int audit_ok = -1;
    std::string audit_note;

    Provenance provenance;
};

// A run keeps at most this many messages (the first ones), each at most
// max_message_bytes long; what is left out is counted in one last message.
// The counts of warnings and model errors are always whole.
inline constexpr std::size_t max_stored_messages = 100;
inline constexpr std::size_t max_message_bytes = 4096;
// Cuts the record's messages to those bounds; `total` is how many messages
// the run had (more than the record holds when the caller kept only the first).
void bound_messages(RunRecord& record, std::size_t total);

std::string to_bytes(const Job& job);
Job job_from_bytes(std::string_view bytes);  // throws std::runtime_error
std::string to_bytes(const RunRecord& record);
RunRecord record_from_bytes(std::string_view bytes);  // throws std::runtime_error

// Lines kept as one stored text: joined by newlines, none after the last.
std::string joined_lines(const std::vector<std::string>& lines);

// A record for a run that produced no results (crash, timeout, set-up
// failure), with the job's identity and the message given.
RunRecord failed_record(const Job& job, RunStatus status, std::string ended,
                        std::vector<std::string> messages);

}  // namespace cpchsim::study
