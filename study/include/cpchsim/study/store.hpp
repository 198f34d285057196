// The study store: one SQLite file (schema.sql, PRAGMA user_version), WAL
// mode, one writer. Every statement is prepared with bound parameters; the
// only text built into SQL is the varied keys as column names of the *_wide
// views, quoted as SQL identifiers ("..." with every " doubled).
//
// Use: open (as the coordinator: Mode::Create), then check_study() (first time: records the study; later:
// compares the scenario and refuses a change), missing_runs(), commit() each
// finished record, summaries through results.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <cpchsim/study/job.hpp>
#include <cpchsim/study/study.hpp>

namespace cpchsim::study {

inline constexpr int store_schema_version = 1;

// A store that cannot be opened, is not a study store, has another schema
// version, or an SQLite failure; what() names the file.
struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The study file no longer matches the store: what() lists what changed
// (process, attribute, old and new value) and says to use a new --db.
struct StudyChanged : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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
    std::int64_t done = 0;               // succeeded runs stored
    std::int64_t failed = 0;             // failed runs stored
    std::int64_t missing = 0;            // replications asked for (so far) and not stored
};

// What the store holds about the study, without the study file.
struct StoredStudy {
    std::string study_file;
    std::string scenario_text;
    std::string scenario_hash;
    std::uint64_t seed = 0;
    std::int64_t replications = 0;
    std::optional<Precision> precision;
    std::vector<std::string> keys;  // the varied keys as written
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
};

class Store {
public:
    // Create: open or make, read-write, as the store's one coordinator (holds
    // its CoordinatorLock while open; a second is refused). Inspect: open or
    // make, read-write, beside a running coordinator (--status: records the
    // study's points, runs nothing). ReadOnly: the results.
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
    std::vector<std::int64_t> check_study(const StudyDescription& study);

    // The (point, replication) pairs of 0 .. replications-1 at the given
    // points that have no stored run; with retry_failed, failed runs too.
    // In point order, then replication order.
    std::vector<RunKey> missing_runs(const std::vector<std::int64_t>& point_ids, std::int64_t replications,
                                     bool retry_failed) const;
    // The same with a per-point replication count (precision rounds).
    std::vector<RunKey> missing_runs(const std::vector<std::int64_t>& point_ids,
                                     const std::vector<std::int64_t>& replications, bool retry_failed) const;

    // Stores one record in one transaction: the run, its scalars,
    // statistics, measures and messages. A stored failed run of the same
    // point and replication is replaced; a stored succeeded one is kept and
    // the record dropped (returns false). Records with status Interrupted
    // are never stored (returns false).
    bool commit(const RunRecord& record);

    StoredStudy study() const;
    // Per point, in point id order; `replications` is the count asked for.
    std::vector<PointStatus> point_status(std::int64_t replications) const;
    std::vector<StoredRun> runs() const;

    // The raw connection, for the results module and tests (sqlite3*).
    void* handle() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace cpchsim::study
