/*
 * Fills a new study store with computed runs, without simulating anything. description() lays out
 * the keys and the points, record() turns one point and replication into a completed run through
 * closed formulas and repeatable noise, and spoil() then damages three chosen runs of the troubled
 * kind. write_fixture_store() drives these in order: the study is recorded first, because its
 * returned ids go into the runs committed afterwards. The order of values in a point must follow
 * the order of the keys, and spoil() relies on the order of points and scalars.
 */
#include "report_fixture.hpp"

#include <cmath>
#include <cstdint>

#include <cpchsim/study/cpch_measures.hpp>
#include <cpchsim/study/job.hpp>
#include <cpchsim/study/store.hpp>

namespace cpchsim::report::testing {

using namespace cpchsim::study;

namespace {

constexpr double slot = 0.000577;
constexpr double duration = 10.0;
const double interarrival_times[sweep_loads] = {0.0005, 0.001, 0.002, 0.005, 0.01, 0.02};
const std::int64_t counts[sweep_counts] = {1, 4};

// Noise in [-1, 1) from the run's identity, the same on every machine.
double noise(std::uint64_t a, std::uint64_t b) {
    // Unsigned arithmetic wraps by definition, so equal arguments give equal bits everywhere.
    std::uint64_t z = a * 0x9E3779B97F4A7C15ULL + b + 0x632BE59BD9B4E019ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // The shift leaves 53 bits, which a double holds exactly. Dividing by 2^52 gives [0, 2), and
    // subtracting 1 gives [-1, 1).
    return static_cast<double>(z >> 11) / 4503599627370496.0 - 1.0;
}

StudyDescription description(FixtureKind kind) {
    StudyDescription study;
    study.file = kind == FixtureKind::Sweep ? "sweep.toml" : "troubled.toml";
    study.scenario_text =
        "[run]\nduration = 10.0\n\n[study]\nseed = 7\nreplications = 3\n# <b>not bold</b> & co\n";
    study.base_description = R"({"processes":["src","queue"]})";
    study.scenario_hash = "0123456789abcdef";
    study.seed = 7;
    study.replications = sweep_replications;
    study.keys.push_back({"src.Interarrival Time", KeyKind::Attribute, "src", "Interarrival Time", {}});
    study.keys.push_back({"src.count", KeyKind::Count, "src", "", {}});
    if (kind == FixtureKind::Troubled) {
        study.keys.push_back({"run.tie_order", KeyKind::TieOrder, "", "", {}});
        // The target is so tight that the scattered throughput does not meet it. Two replications
        // stay below the maximum of 3, so points can be left unfinished.
        study.precision = Precision{{"throughput S"}, 0.0001, 0.95, 2, 3};
        study.replications = 2;
    }
    for (const double t : interarrival_times)
        for (const std::int64_t c : counts) {
            if (kind == FixtureKind::Sweep) {
                study.points.push_back({{t, c}});
                continue;
            }
            // The second text holds characters special to HTML, gnuplot strings and shells. It
            // doubles the points to 6 x 2 x 2 = 24, with lifo at the odd indexes.
            for (const char* order : {"fifo", "it's <lifo> & \"co\" `touch pwned` @x"})
                study.points.push_back({{t, c, std::string(order)}});
        }
    return study;
}

RunRecord record(const StudyDescription& study, const Point& point, std::int64_t point_id,
                 std::int64_t replication) {
    // std::get throws if the variant holds another type, so the time must be a double and the
    // count a 64-bit integer.
    const double t = std::get<double>(point.values[0]);
    const auto c = std::get<std::int64_t>(point.values[1]);
    const double e = noise(static_cast<std::uint64_t>(point_id), static_cast<std::uint64_t>(replication));
    const double slots = duration / slot;
    // Without noise, t = 0.0005 and c = 1 give load 0.000577 / 0.0005 = 1.154, and load * slots =
    // 10 / 0.0005 = 20000 packets generated. One noise value shifts all the results of a run
    // together.
    const double load = static_cast<double>(c) * slot / t * (1.0 + 0.02 * e);
    const double generated = std::round(load * slots);
    const double success = std::round(generated * std::exp(-0.6 * load) * (1.0 + 0.01 * e));
    const double queued = 3.0;
    const double delay = 3.0 + 8.0 * load * (1.0 + 0.05 * e);

    RunRecord r;
    r.point_id = point_id;
    r.point_key = point_key(study, point);
    r.replication = replication;
    // The seed depends on the replication alone, so all points share it; the noise differs by
    // point as well.
    r.seed = replication_seed(study.seed, replication);
    r.command_line = "cpchsim run sweep.toml --seed " + std::to_string(r.seed);
    r.status = RunStatus::Completed;
    r.ended = "completed: reached the duration";
    r.sim_time = duration;
    r.duration = duration;
    r.events = 1000;
    r.wall_seconds = 0.01;
    // Lost is what remains of generated after success and queued, so the counters balance. spoil()
    // changes the queued entry by its index, 4.
    r.scalars = {
        {"src", "umts_source", "Packets/slot", load},
        {"queue", "umts_queue_cpch", "Packets generated", generated},
        {"queue", "umts_queue_cpch", "Packets success", success},
        {"queue", "umts_queue_cpch", "Packets lost", generated - success - queued},
        {"queue", "umts_queue_cpch", "Packets queued", queued},
        {"queue", "umts_queue_cpch", "Waiting time cumul", success * delay * slot},
        {"queue", "umts_queue_cpch", "Mean preambule number / Packet", 1.0 + 1.5 * load * (1.0 + 0.03 * e)},
    };
    r.provenance = {"0.1.0",
                    "abc1234",
                    "g++ 12.2.0",
                    {"/opt/models/libumts_cpch.so"},
                    {"fedcba9876543210"},
                    "testhost",
                    "2026-12-22T09:00:00Z",
                    "2026-12-22T09:00:01Z"};
    // Both calls read the finished record, so they come after the scalars are filled in.
    r.measures = derived_measures(r);
    audit(r);
    return r;
}

// In the troubled store: every fifth run of the lifo points crashed, and one
// run breaks the audit.
void spoil(RunRecord& r, std::size_t point_index, std::int64_t replication) {
    // Index 3 is the first time, count 4, lifo.
    if (point_index == 3 && replication == 1) {
        r.status = RunStatus::Crashed;
        r.ended = "crashed: killed by signal 11";
        r.end_reason = {"worker died <segfault> & gone"};
        r.scalars.clear();
        r.measures.clear();
        r.messages.push_back({0.0, 0, "", "worker", "<script>alert('x')</script> last words"});
        r.audit_ok = -1;
    }
    if (point_index == 5 && replication == 0) {
        r.scalars[4].value += 1.0;  // queued one more than the counters allow
        // The audit is repeated because record() ran it on the balanced counters.
        audit(r);
    }
    // Index 7 is the second time with count 4, which is the count the message names.
    if (point_index == 7 && replication == 1) {
        r.status = RunStatus::SetupFailed;
        r.ended = "setup_failed: src.count = 4 is out of range";
        r.scalars.clear();
        r.measures.clear();
        r.audit_ok = -1;
    }
}

}  // namespace

void write_fixture_store(const std::filesystem::path& db, FixtureKind kind) {
    const StudyDescription study = description(kind);
    Store store(db, Store::Mode::Create);
    // The ids are used by position: ids[p] belongs to study.points[p].
    const auto ids = store.record_study(study);
    for (std::size_t p = 0; p < study.points.size(); ++p) {
        // The troubled store's first points have reached its maximum of 3.
        const std::int64_t replications = kind == FixtureKind::Troubled && p < 4 ? 3 : study.replications;
        for (std::int64_t r = 0; r < replications; ++r) {
            RunRecord run = record(study, study.points[p], ids[p], r);
            if (kind == FixtureKind::Troubled) spoil(run, p, r);
            store.commit(run);
        }
    }
}

}  // namespace cpchsim::report::testing
