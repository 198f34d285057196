// The study store: one SQLite file (schema.sql, PRAGMA user_version), one
// writer, in WAL mode while it writes and left in rollback mode (one file)
// when it is done. Every statement is prepared with bound parameters; the
// only text built into SQL is the varied keys as column names of the *_wide
// views, quoted as SQL identifiers ("..." with every " doubled).
//
// Use: open (as the coordinator: Mode::Create), then record_study() (first time: records the study; later:
// compares the scenario and refuses a change), missing_runs(), commit() the
// finished records (in batches), summaries through results.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <cpchsim/study/job.hpp>
#include <cpchsim/study/store_error.hpp>
#include <cpchsim/study/study.hpp>

namespace cpchsim::study {

// The schema version a store is written with, and the oldest one read: an
// older store is read as it is and brought to the current version when a
// study opens it for writing (see store.cpp).
inline constexpr int store_schema_version = 4;
inline constexpr int oldest_store_schema_version = 1;

// The id of a point's replication in the store (version 3 on).
constexpr std::int64_t run_id_of(std::int64_t point_id, std::int64_t replication) {
    return point_id * max_replications + replication;
}

// Throws StoreError "the store PATH is damaged: WHAT": a store whose rows do
// not hold together (a hand edit, a truncated file).
[[noreturn]] void damaged(const std::filesystem::path& path, const std::string& what);

// Hex FNV-1a 64 of a stored run's checksum text: its identity, how it ended,
// and the values the summaries use (scalars in the order written, measures
// by name, a later one of a name replacing an earlier one), with the
// record's fingerprint as `fingerprint`, the text the run row holds.
std::string record_checksum(const RunRecord& record, std::string_view fingerprint);

// The default store of a study file: its name with ".db", beside it.
std::filesystem::path default_store_path(const std::filesystem::path& study_file);

// One run to do.
struct RunKey {
    std::size_t point_index = 0;  // index in StudyDescription::points
    std::int64_t point_id = 0;    // the store's id of the point
    std::int64_t replication = 0;
};

// Per point, for --status and the results.
struct PointStatus {
    std::int64_t point_id = 0;
    std::vector<ParameterValue> values;  // in the order of the varied keys
    std::int64_t done = 0;               // sound runs stored
    std::int64_t flagged = 0;            // flagged runs stored (model errors, a broken audit)
    std::int64_t failed = 0;             // failed runs stored
    std::int64_t missing = 0;            // replications asked for (so far) and not stored
    bool in_file = true;                 // the study file (as last run) has the point
};

// What the store holds about the study, without the study file.
struct StoredStudy {
    std::string study_file;
    std::string scenario_text;
    std::string scenario_hash;
    std::uint64_t seed = 0;
    std::int64_t replications = 0;
    std::optional<Precision> precision;
    std::vector<std::string> keys;    // the varied keys as written
    std::vector<std::string> labels;  // per key, its legend (label_text), as the file last gave them
    std::string created;
};

// One stored run's identity and status.
struct StoredRun {
    std::int64_t run_id = 0;
    std::int64_t point_id = 0;
    std::vector<ParameterValue> values;
    std::int64_t replication = 0;
    std::uint64_t seed = 0;
    RunStatus status = RunStatus::Completed;
    std::string ended;
    std::string end_reason;
    int audit_ok = -1;
    std::string audit_note;
    std::string command_line;
    std::int64_t model_errors = 0;
};

// The distinct values over the stored runs, for a report's provenance.
struct RunProvenance {
    std::vector<std::string> versions;  // "0.1.0 (commit abc123, g++ 12.2)"
    std::vector<std::string> modules;   // "path (hash)"
    std::vector<std::string> hosts;
    std::string first_started;
    std::string last_finished;
    double wall_seconds = 0.0;  // summed over the runs
    std::int64_t events = 0;    // summed over the runs
};

// The first messages of a run, and how many more it has.
struct RunMessages {
    std::vector<StoredMessage> first;
    std::int64_t more = 0;
};

class Store {
public:
    // Create: open or make, read-write, as the store's one coordinator (holds
    // its CoordinatorLock while open; a second is refused; on closing, the
    // journal is written into the store and the file left in rollback mode). Inspect: open or
    // make, read-write, beside a running coordinator. ReadOnly: open, never
    // change (--status, the results, the report).
    enum class Mode { Create, Inspect, ReadOnly };
    // Throws StoreError.
    Store(const std::filesystem::path& path, Mode mode);
    ~Store();
    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;

    const std::filesystem::path& path() const;

    // An empty store records the study (keys, points, base description).
    // Otherwise the base description and the varied keys must equal the
    // stored ones (throws StudyChanged); new points and a higher replication
    // count are added. Returns the store's point ids, one per point.
    std::vector<std::int64_t> record_study(const StudyDescription& study);
    // The same comparison without writing: the store's id of each point of
    // the study, 0 for a point not recorded yet (all of them in an empty
    // store).
    std::vector<std::int64_t> stored_point_ids(const StudyDescription& study) const;
    // Reads the study and every run once and looks for rows of no run: a
    // store that does not hold together is refused (StoreError) before a
    // study uses it. An empty store passes.
    void check() const;
    // Whether the study is recorded yet (a coordinator records it first).
    bool has_study() const;

    // The (point, replication) pairs of 0 .. replications-1 at the given
    // points that have no stored run; with retry_failed, failed runs too.
    // In point order, then replication order.
    std::vector<RunKey> missing_runs(const std::vector<std::int64_t>& point_ids, std::int64_t replications,
                                     bool retry_failed) const;
    // The same with a per-point replication count (precision rounds).
    std::vector<RunKey> missing_runs(const std::vector<std::int64_t>& point_ids,
                                     const std::vector<std::int64_t>& replications, bool retry_failed) const;

    // Stores records in one transaction: each run with its scalars,
    // statistics, measures and messages; all of them or (on a failure,
    // which throws StoreError) none. A stored failed run of the same point
    // and replication is replaced; a stored one that reached its end is
    // kept and the record dropped. Records with status Interrupted are never
    // stored. Returns how many were stored.
    std::size_t commit(std::span<const RunRecord> records);
    // The same for one record: whether it was stored.
    bool commit(const RunRecord& record);

    StoredStudy study() const;
    // Per point, the study file's points first in its order, then the
    // points it no longer has (their missing count is 0); `replications` is
    // the count asked for.
    std::vector<PointStatus> point_status(std::int64_t replications) const;
    // In the same point order, then replication order.
    std::vector<StoredRun> runs() const;

    // The provenance of the stored runs: versions, modules, hosts, times.
    RunProvenance provenance() const;
    // A run's first `limit` messages in the order written (time and event
    // are those stored; the event is 0 where none was).
    RunMessages messages(std::int64_t run_id, std::int64_t limit) const;

    // A read transaction: every read while it lives sees the store as it
    // was at the first one, also while a study is still committing runs.
    class ReadSnapshot {
    public:
        explicit ReadSnapshot(const Store& store);
        ~ReadSnapshot();
        ReadSnapshot(const ReadSnapshot&) = delete;
        ReadSnapshot& operator=(const ReadSnapshot&) = delete;

    private:
        void* db_;
    };

    // The raw connection, for the results module and tests (sqlite3*).
    void* handle() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace cpchsim::study
