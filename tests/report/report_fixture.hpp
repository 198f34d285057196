// Study stores made directly with the store's API, for the report's tests:
// a load sweep with plausible numbers, and one with failed runs, a run that
// breaks the audit, a precision target not reached and text that must be
// escaped.
#pragma once

#include <filesystem>

namespace cpchsim::report::testing {

enum class FixtureKind {
    Sweep,     // "src.Interarrival Time" (6 values) x "src.count" (1, 4), 3 replications
    Troubled,  // the sweep's keys and a text key, precision not reached, failed and flagged runs
};

// Writes a new store at `db`.
void write_fixture_store(const std::filesystem::path& db, FixtureKind kind);

// The sweep's shape.
inline constexpr int sweep_loads = 6;
inline constexpr int sweep_counts = 2;
inline constexpr int sweep_replications = 3;

}  // namespace cpchsim::report::testing
