// `cpchsim study` and `cpchsim results` as their users meet them: a study
// file, the built command, a real SQLite store read back with SQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include <cpchsim/study/cpch_measures.hpp>
#include <cpchsim/study/results.hpp>
#include "command_test_support.hpp"

namespace cpchsim::study {
namespace {

namespace fs = std::filesystem;
using test_support::run_cpchsim;
using test_support::TempDir;
using test_support::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

// Four sources at one queue; the [study] table is added by each test.
const std::string scenario = R"([run]
duration = 1.0

[[process]]
name = "src"
model = "umts_source"
count = 2
[process.attributes]
"Interarrival Time" = 48

[[process]]
name = "queue"
model = "umts_queue_cpch"
[process.attributes]
waiting_time = 2.0
)";

std::string small_study(const std::string& values = "[24, 48]", int replications = 3) {
    return scenario + fmt::format(R"(
[study]
seed = 5
replications = {}
[study.vary]
"src.Interarrival Time" = {}
"src.count" = {{ from = 1, to = 2, step = 1 }}
)",
                                  replications, values);
}

// ---- Reading the store with SQL ---------------------------------------------

class Db {
public:
    explicit Db(const fs::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path.string());
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    std::vector<std::vector<std::string>> rows(const std::string& sql) const {
        std::vector<std::vector<std::string>> rows;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                if (sqlite3_column_type(statement, i) == SQLITE_FLOAT)
                    row.push_back(fmt::format("{}", sqlite3_column_double(statement, i)));
                else {
                    const auto* text = sqlite3_column_text(statement, i);
                    row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
                }
            }
            rows.push_back(row);
        }
        sqlite3_finalize(statement);
        return rows;
    }
    std::string one(const std::string& sql) const {
        const auto r = rows(sql);
        return r.empty() ? "" : r.front().front();
    }
    void exec(const std::string& sql) const { sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

private:
    sqlite3* db_ = nullptr;
};

int run_count(const fs::path& db) { return std::stoi(Db(db).one("SELECT count(*) FROM run")); }

// Every stored value by (point key, replication, process, scalar): what must
// be the same whatever way the study got there.
std::map<std::tuple<std::string, std::string, std::string, std::string>, std::string> stored_values(
    const fs::path& path) {
    std::map<std::tuple<std::string, std::string, std::string, std::string>, std::string> values;
    const Db db(path);
    for (const auto& r :
         db.rows("SELECT p.point_key, r.replication, s.process, s.name, s.value, r.seed, r.status "
                 "FROM run r JOIN point p ON p.id = r.point_id JOIN scalar s ON s.run_id = r.id"))
        values[{r[0], r[1], r[2], r[3]}] = r[4] + " " + r[5] + " " + r[6];
    return values;
}

std::string study_dir_file(const TempDir& dir, const std::string& text) {
    write_text(dir / "s.toml", text);
    return (dir / "s.toml").string();
}

// ---- Points, runs and reproduction ------------------------------------------------

// A process's start is a study key like an attribute: seconds or a
// distribution text, each point stored with what it ran.
TEST(Study, StartIsAKeyOfItsOwn) {
    TempDir dir;
    const auto file = study_dir_file(dir, scenario + R"toml(
[study]
seed = 5
replications = 2
[study.vary]
"src.start" = [0, 0.5, "uniform(0, 0.5)"]
)toml");
    const auto outcome = run_cpchsim({"study", file, "--jobs", "2"}, dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Db db(dir / "s.db");
    EXPECT_EQ(db.one("SELECT count(*) FROM point"), "3");
    EXPECT_EQ(db.one("SELECT count(*) FROM run WHERE status = 'completed'"), "6");
    // Sources that begin later send fewer packets in the same second.
    const auto generated = [&](const std::string& start) {
        return std::stod(
            db.one("SELECT sum(s.value) FROM run r JOIN point p ON p.id = r.point_id JOIN scalar s ON "
                   "s.run_id = r.id "
                   "WHERE s.name = 'Packets generated' AND p.point_key = '{\"src.start\":" +
                   start + "}'"));
    };
    EXPECT_GT(generated("0"), 1.5 * generated("0.5"));
}

TEST(Study, SmallStudyStoresEveryPointAndReplicationAndEachRunIsReproducedByRun) {
    TempDir dir;
    const auto file = study_dir_file(dir, small_study());
    const auto outcome = run_cpchsim({"study", file, "--jobs", "3"}, dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Db db(dir / "s.db");
    EXPECT_EQ(db.one("SELECT count(*) FROM point"), "4");
    EXPECT_EQ(db.one("SELECT count(*) FROM run WHERE status = 'completed'"), "12");
    // Common random numbers: replication r has one seed at every point.
    EXPECT_EQ(db.one("SELECT count(DISTINCT seed) FROM run"), "3");
    EXPECT_EQ(db.one("SELECT seed FROM run WHERE replication = 1 LIMIT 1"),
              std::to_string(replication_seed(5, 1)));
    EXPECT_EQ(db.one("SELECT count(*) FROM run WHERE audit_ok = 1"), "12");

    for (const auto& run : db.rows("SELECT id, command_line FROM run")) {
        // The stored command, as a shell would split it.
        std::vector<std::string> words;
        std::string word;
        bool quoted = false;
        for (const char c : run[1]) {
            if (c == '\'')
                quoted = !quoted;
            else if (c == ' ' && !quoted) {
                words.push_back(word);
                word.clear();
            } else
                word += c;
        }
        words.push_back(word);
        ASSERT_EQ(words.at(0), "cpchsim");
        words.erase(words.begin());
        words.insert(words.end(), {"--quiet", "--format", "csv"});
        const auto again = run_cpchsim(words, dir.path());
        ASSERT_EQ(again.status, 0) << again.err;
        std::map<std::pair<std::string, std::string>, double> printed;
        std::istringstream in(again.out);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line) && !line.empty()) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
            printed[{f[0], f[2]}] = std::strtod(f[3].c_str(), nullptr);
        }
        const auto stored = db.rows("SELECT process, name, value FROM scalar WHERE run_id = " + run[0]);
        ASSERT_EQ(stored.size(), printed.size()) << run[1];
        for (const auto& s : stored) EXPECT_EQ(fmt::format("{}", printed.at({s[0], s[1]})), s[2]) << run[1];
    }
}

// The seed of replication r, from the study's seed, as the README documents
// it: written out here apart from the code under test, since stored studies
// rely on the seeds staying what they were.
constexpr std::uint64_t documented_seed(std::uint64_t study_seed, std::uint64_t r) {
    std::uint64_t z = study_seed + (r + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    return z >> 1;
}
static_assert(documented_seed(1, 0) == 5225608189600411232u &&
              documented_seed(1, 1) == 6878622605533214259u && documented_seed(1, 2) == 8955919645141445295u);

TEST(Study, ReplicationsGetTheDocumentedSeedsAtEveryPoint) {
    TempDir dir;
    std::string text = small_study("[24]", 3);
    text.replace(text.find("seed = 5"), 8, "seed = 1");
    const auto file = study_dir_file(dir, text);
    ASSERT_EQ(run_cpchsim({"study", file, "--quiet"}, dir.path()).status, 0);
    const Db db(dir / "s.db");
    const auto runs =
        db.rows("SELECT point_id, replication, seed, command_line FROM run ORDER BY point_id, replication");
    ASSERT_EQ(runs.size(), 6u);
    for (const auto& run : runs) {
        const std::string seed = std::to_string(documented_seed(1, std::stoull(run[1])));
        EXPECT_EQ(run[2], seed) << "point " << run[0] << " replication " << run[1];
        EXPECT_THAT(run[3], ::testing::ContainsRegex("--seed " + seed + "( |$)"))
            << "point " << run[0] << " replication " << run[1];
    }
}

TEST(Study, RangesGiveValuesWithoutDriftAndZipVariesKeysTogether) {
    TempDir dir;
    const auto file = study_dir_file(dir, scenario + R"(
[study]
replications = 1
[study.vary]
"queue.waiting_time" = { from = 0.1, to = 0.5, step = 0.1 }
[[study.zip]]
"src.count" = { from = 1, to = 4, times = 2 }
"run.duration" = [0.25, 0.5, 0.75]
)");
    // --status lists the points without running or writing anything.
    const auto outcome = run_cpchsim({"study", file, "--status"}, dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_FALSE(fs::exists(dir / "s.db"));
    // The columns line up however long a point's label is: every row is as wide as the header.
    std::istringstream rows(outcome.out);
    std::string header;
    std::getline(rows, header);
    std::vector<std::string> points;
    for (std::string row; std::getline(rows, row);) {
        EXPECT_EQ(row.size(), header.size()) << row;
        if (row.rfind("queue.waiting_time=", 0) == 0) points.push_back(row.substr(0, row.find("  ")));
    }
    // 5 x 3 points, the zipped keys paired element by element, the steps
    // without drift.
    ASSERT_EQ(points.size(), 15u) << outcome.out;
    EXPECT_EQ(points[0], "queue.waiting_time=0.1, src.count=1, run.duration=0.25");
    EXPECT_EQ(points[4], "queue.waiting_time=0.2, src.count=2, run.duration=0.5");
    EXPECT_EQ(points[8], "queue.waiting_time=0.3, src.count=4, run.duration=0.75");
    EXPECT_EQ(points[14], "queue.waiting_time=0.5, src.count=4, run.duration=0.75");
    EXPECT_THAT(outcome.out, HasSubstr("queue.waiting_time=0.1, src.count=1, run.duration=0.25"));
}

// ---- Resume ------------------------------------------------------------------------

TEST(Study, ResumeRunsExactlyTheMissingRuns) {
    TempDir dir;
    const auto file = study_dir_file(dir, small_study());
    ASSERT_EQ(run_cpchsim({"study", file, "--quiet"}, dir.path()).status, 0);
    const auto before = stored_values(dir / "s.db");

    // Runs deleted: only they run again, with the same results.
    Db(dir / "s.db")
        .exec(
            "PRAGMA foreign_keys = ON; DELETE FROM run WHERE replication = 1 OR (replication = 0 AND "
            "point_id = 1)");
    EXPECT_EQ(run_count(dir / "s.db"), 7);
    auto outcome = run_cpchsim({"study", file}, dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("5 runs done now"));
    EXPECT_EQ(stored_values(dir / "s.db"), before);

    // Nothing missing: nothing runs.
    outcome = run_cpchsim({"study", file}, dir.path());
    EXPECT_THAT(outcome.err, HasSubstr("0 runs done now"));

    // A value added: its points only.
    study_dir_file(dir, small_study("[24, 48, 96]"));
    outcome = run_cpchsim({"study", file}, dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("6 runs done now"));

    // Replications added: the new replications at every point.
    study_dir_file(dir, small_study("[24, 48, 96]", 4));
    outcome = run_cpchsim({"study", file}, dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("6 runs done now"));
    EXPECT_EQ(run_count(dir / "s.db"), 24);
    const auto after = stored_values(dir / "s.db");
    for (const auto& [key, value] : before) EXPECT_EQ(after.at(key), value);

    outcome = run_cpchsim({"study", file, "--status"}, dir.path());
    ASSERT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.out, HasSubstr("src.Interarrival Time=96, src.count=2"));
    EXPECT_THAT(outcome.out, ::testing::ContainsRegex("total +24 +0 +0"));
}

TEST(Study, AChangedScenarioIsRefusedWithWhatChanged) {
    TempDir dir;
    const auto file = study_dir_file(dir, small_study());
    ASSERT_EQ(run_cpchsim({"study", file, "--quiet"}, dir.path()).status, 0);
    std::string changed = small_study();
    changed.replace(changed.find("waiting_time = 2.0"), 18, "waiting_time = 3.0");
    study_dir_file(dir, changed);
    const auto outcome = run_cpchsim({"study", file}, dir.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, HasSubstr("waiting_time: was 2.0, now 3.0"));
    EXPECT_THAT(outcome.err, HasSubstr("--db"));
    EXPECT_EQ(run_count(dir / "s.db"), 12);
    // A new store starts afresh.
    EXPECT_EQ(run_cpchsim({"study", file, "--quiet", "--db", (dir / "new.db").string()}, dir.path()).status,
              0);
}

// Kills the study at random moments, many times, and resumes it: the store
// ends as one never interrupted, and is never corrupt.
TEST(Study, KilledAtRandomMomentsAndResumedEndsWithTheSameStore) {
    TempDir dir;
    const auto file = study_dir_file(dir, small_study("[12, 24, 48, 96]", 10));
    ASSERT_EQ(run_cpchsim({"study", file, "--quiet", "--db", (dir / "whole.db").string()}, dir.path()).status,
              0);
    const auto whole = stored_values(dir / "whole.db");

    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> delay_ms(5, 80);
    const std::string db = (dir / "killed.db").string();
    for (int kill_round = 0; kill_round < 20; ++kill_round) {
        test_support::RunningCommand command({"study", file, "--quiet", "--jobs", "4", "--db", db}, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        command.send(SIGKILL);
        command.wait();
        if (fs::exists(db)) {
            EXPECT_EQ(Db(db).one("PRAGMA integrity_check"), "ok") << "after kill " << kill_round;
        }
    }
    const auto outcome = run_cpchsim({"study", file, "--db", db}, dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(stored_values(db), whole);
}

// Runs are committed in batches, one transaction each. Killed as it writes
// a batch (at its Nth write to the store's log: every such write is part of
// a transaction being committed), the study leaves whole runs of the batches
// committed before and nothing of the one cut short; resuming runs exactly
// the runs not stored and ends with the store of a study never killed.
class StudyKilledWhileCommitting : public ::testing::TestWithParam<long> {
protected:
    // Runs of a few milliseconds, 4 at a time: several batches.
    static std::string study_text() {
        std::string text = small_study("[12, 24, 48, 96]", 10);
        text.replace(text.find("duration = 1.0"), 14, "duration = 10.0");
        return text;
    }
    static void SetUpTestSuite() {
        whole_dir_ = std::make_unique<TempDir>();
        const auto file = study_dir_file(*whole_dir_, study_text());
        ASSERT_EQ(run_cpchsim({"study", file, "--quiet"}, whole_dir_->path()).status, 0);
    }
    static void TearDownTestSuite() { whole_dir_.reset(); }
    static fs::path whole_db() { return *whole_dir_ / "s.db"; }

private:
    static inline std::unique_ptr<TempDir> whole_dir_;
};

// Rows per stored run in each of the tables that hold a run's results.
std::map<std::string, std::string> rows_per_run(const fs::path& path) {
    std::map<std::string, std::string> rows;
    for (const auto& r : Db(path).rows(
             "SELECT r.id, (SELECT count(*) FROM scalar WHERE run_id = r.id) || ' ' || (SELECT count(*) FROM "
             "statistic WHERE run_id = r.id) || ' ' || (SELECT count(*) FROM measure WHERE run_id = r.id) "
             "FROM run r"))
        rows[r[0]] = r[1];
    return rows;
}

TEST_P(StudyKilledWhileCommitting, KeepsTheCommittedBatchesWholeAndResumesToTheSameStore) {
#ifdef CPCHSIM_SANITIZED
    GTEST_SKIP() << "the killer is preloaded, which a sanitizer's runtime does not allow";
#endif
    TempDir dir;
    const auto file = study_dir_file(dir, study_text());
    const auto killed =
        test_support::run_program({"/usr/bin/env", std::string("LD_PRELOAD=") + WAL_WRITE_KILLER,
                                   "CPCHSIM_KILL_AT_WAL_WRITE=" + std::to_string(GetParam()), CPCHSIM_EXE,
                                   "study", file, "--quiet", "--jobs", "4"},
                                  dir.path());
    ASSERT_EQ(killed.signal, SIGKILL)
        << "killed while writing the store; it ended with status " << killed.status << ": " << killed.err;

    const fs::path db = dir / "s.db";
    int kept = 0;
    if (fs::exists(db) && !Db(db).one("SELECT name FROM sqlite_schema WHERE name = 'run'").empty()) {
        EXPECT_EQ(Db(db).one("PRAGMA integrity_check"), "ok");
        kept = run_count(db);
        const auto whole_rows = rows_per_run(whole_db());
        for (const auto& [run, rows] : rows_per_run(db)) EXPECT_EQ(rows, whole_rows.at(run)) << "run " << run;
    }
    const int total = run_count(whole_db());
    EXPECT_LT(kept, total);
    RecordProperty("committed_before_the_kill", kept);

    const auto resumed = run_cpchsim({"study", file}, dir.path());
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_THAT(resumed.err, HasSubstr(fmt::format("{} runs done now", total - kept)));
    EXPECT_EQ(stored_values(db), stored_values(whole_db()));
}

// From the store's making to well into the runs' batches; the study makes
// more writes than the last even when all its runs come in one batch.
INSTANTIATE_TEST_SUITE_P(AtLogWrite, StudyKilledWhileCommitting,
                         ::testing::Values(1, 30, 90, 120, 135, 150, 160),
                         [](const auto& info) { return "write_" + std::to_string(info.param); });

TEST(Study, SigintStopsTheStudyConsistentlyAndSaysHowToResume) {
    TempDir dir;
    std::string text = small_study("[12, 24, 48, 96]", 4);
    text.replace(text.find("duration = 1.0"), 14, "duration = 200.0");
    const auto file = study_dir_file(dir, text);
    test_support::RunningCommand command({"study", file, "--jobs", "2"}, {});
    // Once the store is made, the study is about to run (or running).
    for (int i = 0; i < 1000 && !fs::exists(dir / "s.db"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    command.send(SIGINT);
    const auto stopped = command.wait();
    ASSERT_EQ(stopped.signal, 0) << "it exits, not killed by the signal";
    EXPECT_EQ(stopped.status, 130);
    EXPECT_THAT(stopped.err, HasSubstr("Run the same command again"));
    const Db db(dir / "s.db");
    EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.one("SELECT count(*) FROM run WHERE status <> 'completed'"), "0");
    EXPECT_LT(run_count(dir / "s.db"), 32);
}

// Whether the store at `db` holds its study yet: a coordinator makes the
// store, then its schema, then records the study.
bool holds_study(const fs::path& db) {
    try {
        return Db(db).one("SELECT count(*) FROM study") == "1";
    } catch (const std::exception&) {
        return false;
    }
}

// A coordinator's commit of the schema while `results` reads the store (a
// test double commits it as the reader turns to the store's tables): a store
// with no study yet, never "not a study store".
TEST(Study, ResultsOnAStoreWhoseSchemaIsBeingCommittedSayItHoldsNoStudyYet) {
#ifdef CPCHSIM_SANITIZED
    GTEST_SKIP() << "the double is preloaded, which a sanitizer's runtime does not allow";
#endif
    TempDir dir;
    const auto file = study_dir_file(dir, small_study("[24]", 1));
    ASSERT_EQ(run_cpchsim({"study", file, "--quiet"}, dir.path()).status, 0);
    // The schema of a store, as one transaction.
    const Db made(dir / "s.db");
    std::string sql = "BEGIN; PRAGMA user_version = " + made.one("PRAGMA user_version") + ";\n";
    for (const auto& row :
         made.rows("SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
                   "ORDER BY rowid"))
        sql += row[0] + ";\n";
    write_text(dir / "schema.sql", sql + "COMMIT;\n");
    write_text(dir / "new.db", "");  // made, its schema not yet committed
    const auto read = test_support::run_program(
        {"/usr/bin/env", std::string("LD_PRELOAD=") + SCHEMA_COMMITTER,
         "CPCHSIM_SCHEMA_STORE=" + (dir / "new.db").string(),
         "CPCHSIM_SCHEMA_SQL=" + (dir / "schema.sql").string(), CPCHSIM_EXE, "results", "new.db"},
        dir.path());
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_THAT(read.err, HasSubstr("new.db holds no study yet: a study is being created in it"));
    EXPECT_THAT(read.err, Not(HasSubstr("not a study store")));
    EXPECT_EQ(Db(dir / "new.db").one("PRAGMA user_version"), made.one("PRAGMA user_version"))
        << "the double committed the schema";
}

// Whether the running command holds the store's lock: the kernel's table
// of locks lists a flock of its PID on the store's device and inode.
bool holds_store_lock(test_support::RunningCommand& command, const fs::path& store) {
    for (int i = 0; i < 2000 && command.running(); ++i) {
        struct stat status {};
        if (stat(store.c_str(), &status) == 0) {
            const std::string file =
                fmt::format("{:02x}:{:02x}:{}", major(status.st_dev), minor(status.st_dev), status.st_ino);
            std::ifstream locks("/proc/locks");
            for (std::string line; std::getline(locks, line);)
                if (line.find(" FLOCK ") != std::string::npos &&
                    line.find(fmt::format(" {} {} ", command.pid(), file)) != std::string::npos)
                    return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// One coordinator per store, whatever name it is given: a second `cpchsim
// study` on a store in use, by its own name, a hard link, a symbolic link
// or another path to it, is refused with the running one's PID, while
// --status and the results read on; the lock goes with its holder, also
// one killed with SIGKILL, and the store is sound afterwards.
TEST(Study, ASecondCoordinatorOnAStoreIsRefusedWhileTheFirstRuns) {
    TempDir dir;
    std::string text = small_study("[12, 24]", 2);
    text.replace(text.find("duration = 1.0"), 14, "duration = 5000.0");
    const auto file = study_dir_file(dir, text);
    test_support::RunningCommand first({"study", file, "--quiet", "--jobs", "1"}, dir.path());
    ASSERT_TRUE(holds_store_lock(first, dir / "s.db"));
    // The lock names its holder before the store is made: the commands below
    // look on once the study is recorded in it.
    for (int i = 0; i < 2000 && first.running() && !holds_study(dir / "s.db"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(holds_study(dir / "s.db"));
    fs::create_directory(dir / "elsewhere");
    fs::create_hard_link(dir / "s.db", dir / "elsewhere" / "linked.db");
    fs::create_symlink(dir / "s.db", dir / "symbolic.db");
    for (const std::string& name : {(dir / "s.db").string(), (dir / "elsewhere" / "linked.db").string(),
                                    (dir / "symbolic.db").string(), std::string("elsewhere/../s.db")}) {
        const auto second = run_cpchsim({"study", file, "--quiet", "--db", name}, dir.path());
        EXPECT_EQ(second.status, 1) << name << ": " << second.err;
        EXPECT_THAT(second.err, HasSubstr(name + ": another cpchsim study is running")) << name;
        EXPECT_THAT(second.err, HasSubstr(fmt::format("pid {} on host", first.pid()))) << name;
    }
    // The refused ones made no journal of their own beside another name.
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "linked.db-wal"));
    const auto status = run_cpchsim({"study", file, "--status"}, dir.path());
    EXPECT_EQ(status.status, 0) << status.err;
    const auto results = run_cpchsim({"results", (dir / "s.db").string()}, dir.path());
    EXPECT_EQ(results.status, 0) << results.err;

    first.send(SIGKILL);
    first.wait();
    // The next coordinator takes the store (it is ended once it holds it).
    test_support::RunningCommand third({"study", file, "--quiet", "--jobs", "1", "--db", "symbolic.db"},
                                       dir.path());
    EXPECT_TRUE(holds_store_lock(third, dir / "s.db")) << third.wait().err;
    third.send(SIGKILL);
    third.wait();
    const Db db(dir / "s.db");
    EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(run_cpchsim({"results", (dir / "s.db").string()}, dir.path()).status, 0);
}

// The lock file of earlier versions (STORE.lock): held by such a study
// still running, the store is refused; left behind, it is removed.
TEST(Study, TheLockFileOfAnEarlierVersionIsHonouredThenRemoved) {
    TempDir dir;
    const auto file = study_dir_file(dir, small_study("[12]", 1));
    test_support::write_text(dir / "s.db.lock", "4242 oldhost\n");
    const int held = ::open((dir / "s.db.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const auto refused = run_cpchsim({"study", file, "--quiet"}, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("an earlier cpchsim's study is running on this store"));
    ::close(held);
    const auto study = run_cpchsim({"study", file, "--quiet"}, dir.path());
    EXPECT_EQ(study.status, 0) << study.err;
    EXPECT_FALSE(fs::exists(dir / "s.db.lock"));
}

// Count and the run settings are settable on the command line, as a study
// sets them.
TEST(Study, CountAndRunSettingsAreSettableWithSet) {
    const auto run = run_cpchsim({"run", "--quiet", "--format", "csv", "--set", "src.count=3", "--set",
                                  "run.duration=0.5", "--tie-order", "lifo"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("src[2],umts_source"));
    const auto bad = run_cpchsim({"run", "--set", "run.tie_order=sideways"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_THAT(bad.err, HasSubstr("run.tie_order is"));
    const auto instance = run_cpchsim({"run", "--set", "src[0].count=2"});
    EXPECT_EQ(instance.status, 1);
    EXPECT_THAT(instance.err, HasSubstr("count belongs to the entry"));
}

// ---- Failing workers ------------------------------------------------------------------

// `scenario` and more, with the test models' directory in its [run] table.
std::string with_test_models(std::string text) {
    text.insert(text.find("duration = 1.0\n") + 15,
                fmt::format("model_dirs = [\"{}\"]\n", RUN_ENDER_MODEL_DIR));
    return text;
}

TEST(Study, AWorkerThatCrashesOrHangsIsRecordedAndTheOthersFinish) {
    TempDir dir;
    const auto file = study_dir_file(dir, with_test_models(scenario + R"(
[[process]]
name = "bad"
model = "run_ender"

[study]
replications = 2
timeout = 3.0
[study.vary]
"bad.action" = [4, 6, 7]
)"));

    const auto outcome = run_cpchsim({"study", file, "--jobs", "3"}, dir.path());
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("failed"));
    const Db db(dir / "s.db");
    const auto statuses = db.rows(
        "SELECT v.value, r.status, count(*) FROM run r JOIN point_value v ON "
        "v.point_id = r.point_id GROUP BY v.value, r.status ORDER BY v.value");
    ASSERT_EQ(statuses.size(), 3u) << ::testing::PrintToString(statuses);
    EXPECT_EQ(statuses[0], (std::vector<std::string>{"4", "completed", "2"}));
    EXPECT_EQ(statuses[1], (std::vector<std::string>{"6", "crashed", "2"}));
    EXPECT_EQ(statuses[2], (std::vector<std::string>{"7", "timed_out", "2"}));
    EXPECT_THAT(db.one("SELECT end_reason FROM run WHERE status = 'crashed'"), HasSubstr("signal"));

    const auto results = run_cpchsim({"results", (dir / "s.db").string()});
    EXPECT_THAT(results.out, HasSubstr("flagged and failed runs"));
    EXPECT_THAT(results.out, HasSubstr("failed: timed_out"));
    // --retry-failed runs the failed runs again (and they fail again).
    const auto retry = run_cpchsim({"study", file, "--retry-failed", "--jobs", "4"}, dir.path());
    EXPECT_EQ(retry.status, 2);
    EXPECT_THAT(retry.err, HasSubstr("4 runs done now"));
}

TEST(Study, RunsEndedByAModelOrAnErrorAreRecordedWithHowTheyEnded) {
    TempDir dir;
    const auto file = study_dir_file(dir, with_test_models(scenario + R"(
[[process]]
name = "ender"
model = "run_ender"

[study]
replications = 1
[study.vary]
"ender.action" = [1, 2, 3]
)"));
    const auto outcome = run_cpchsim({"study", file}, dir.path());
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    const Db db(dir / "s.db");
    const auto runs = db.rows(
        "SELECT v.value, r.status, r.end_reason FROM run r JOIN point_value v ON "
        "v.point_id = r.point_id ORDER BY v.value");
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0][1], "ended_by_model");
    EXPECT_THAT(runs[0][2], HasSubstr("Run stopped by the run_ender model."));
    EXPECT_EQ(runs[1][1], "error");
    EXPECT_THAT(runs[1][2], HasSubstr("before the current time"));
    // A fatal error report ends the run through its normal finish, as in
    // `cpchsim run`: the run is stored with how it ended and with the
    // end-of-run scalars of the queue, as that command writes them.
    EXPECT_EQ(runs[2][1], "error");
    EXPECT_THAT(runs[2][2], HasSubstr("Vos_End_Program"));
    EXPECT_EQ(db.one("SELECT count(*) FROM scalar s JOIN run r ON r.id = s.run_id JOIN point_value v ON "
                     "v.point_id = r.point_id WHERE v.value = 3 AND s.name = 'Packets generated'"),
              "1");
}

// A run that fails after writing its scalars (here a fatal error) counts as
// failed wherever the study counts runs, and its values enter no interval
// and no precision judgement.
TEST(Study, FailedRunsAreCountedAsFailedAndTheirValuesLeftOut) {
    TempDir dir;
    const std::string ender = with_test_models(scenario + R"(
[[process]]
name = "ender"
model = "run_ender"
)");
    const auto file = study_dir_file(dir, ender + R"(
[study]
replications = 2
[study.vary]
"ender.action" = [3, 4]
)");
    EXPECT_EQ(run_cpchsim({"study", file, "--quiet"}, dir.path()).status, 2);
    const auto status = run_cpchsim({"study", file, "--status"}, dir.path());
    // Columns: done, flagged, failed, missing.
    EXPECT_THAT(status.out, ::testing::ContainsRegex("ender.action=3 +0 +0 +2 +0\n"));
    EXPECT_THAT(status.out, ::testing::ContainsRegex("ender.action=4 +2 +0 +0 +0\n"));
    const auto results = run_cpchsim({"results", (dir / "s.db").string(), "--format", "csv"});
    ASSERT_EQ(results.status, 0) << results.err;
    EXPECT_THAT(results.out, HasSubstr("\n4,ender,action,2,4,"));
    EXPECT_THAT(results.out, Not(HasSubstr("\n3,"))) << "a point whose runs all failed has no interval";

    // Precision: the failed runs' "action" (3 every time) would meet any
    // target; unjudged, and with no sound run to judge, their point gets no
    // further round (the study says why) instead of meeting it.
    study_dir_file(dir, ender + R"(
[study]
[study.vary]
"ender.action" = [3, 4]
[study.precision]
scalars = ["ender.action"]
min = 2
max = 4
)");
    const auto precision = run_cpchsim({"study", file, "--db", (dir / "p.db").string()}, dir.path());
    EXPECT_EQ(precision.status, 2);
    EXPECT_THAT(precision.err, HasSubstr("{\"ender.action\":3} gets no more replications"));
    EXPECT_EQ(Db(dir / "p.db")
                  .one("SELECT group_concat(n, ' ') FROM (SELECT count(*) AS n FROM run GROUP BY "
                       "point_id ORDER BY point_id)"),
              "2 2");
}

// ---- Results ---------------------------------------------------------------------------

std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> row;
        std::istringstream fields(line);
        for (std::string f; std::getline(fields, f, ',');) row.push_back(f);
        rows.push_back(row);
    }
    return rows;
}

TEST(StudyResults, SummaryAgreesWithAnIndependentComputationFromTheRuns) {
    TempDir dir;
    const auto file = study_dir_file(dir, small_study("[24]", 4));
    ASSERT_EQ(run_cpchsim({"study", file, "--quiet"}, dir.path()).status, 0);
    const auto runs = run_cpchsim({"results", (dir / "s.db").string(), "--runs", "--format", "csv"});
    const auto summary =
        run_cpchsim({"results", (dir / "s.db").string(), "--format", "csv", "--confidence", "0.9"});
    ASSERT_EQ(runs.status, 0) << runs.err;
    ASSERT_EQ(summary.status, 0) << summary.err;
    // run,replication,seed,status,src.Interarrival Time,src.count,process,scalar,value,flagged
    std::map<std::tuple<std::string, std::string, std::string>, std::vector<double>> samples;
    for (const auto& r : csv_rows(runs.out))
        if (r.size() == 10 && r[0] != "run") samples[{r[5], r[6], r[7]}].push_back(std::stod(r[8]));
    // Student t, two-sided 90 %, 3 degrees of freedom.
    const double t = 2.3533634348018264;
    int checked = 0;
    for (const auto& r : csv_rows(summary.out)) {
        if (r.size() != 10 || r[0] == "src.Interarrival Time") continue;
        const auto& values = samples.at({r[1], r[2], r[3]});
        ASSERT_EQ(values.size(), 4u);
        double mean = 0.0;
        for (const double v : values) mean += v / 4.0;
        double squares = 0.0;
        for (const double v : values) squares += (v - mean) * (v - mean);
        const double half = t * std::sqrt(squares / 3.0) / 2.0;
        EXPECT_EQ(r[4], "4");
        EXPECT_NEAR(std::stod(r[5]), mean, 1e-9 * std::max(1.0, std::fabs(mean))) << r[2] << r[3];
        EXPECT_NEAR(std::stod(r[7]), half, 1e-9 * std::max(1.0, half)) << r[2] << r[3];
        EXPECT_EQ(r[8], "0.9");
        ++checked;
    }
    EXPECT_GT(checked, 20);
    EXPECT_THAT(summary.out, HasSubstr("derived,throughput S,4"));
    EXPECT_THAT(summary.out, HasSubstr("derived,offered load G,4"));
}

TEST(StudyResults, StudentTQuantilesMatchTables) {
    EXPECT_NEAR(student_t_quantile(0.95, 2), 12.706204736174707, 1e-9);
    EXPECT_NEAR(student_t_quantile(0.95, 10), 2.2621571627409915, 1e-9);
    EXPECT_NEAR(student_t_quantile(0.99, 31), 2.7499956535670305, 1e-9);
    EXPECT_TRUE(std::isnan(student_t_quantile(0.95, 1)));
    // Welch's degrees of freedom need not be whole.
    EXPECT_NEAR(student_t_quantile_dof(0.95, 2.5), 3.5746548420037, 1e-9);
}

TEST(StudyResults, PrecisionAddsReplicationsOnlyWhereTheIntervalIsWide) {
    TempDir dir;
    // At 1 ms nothing succeeds at any replication (an interval of width 0);
    // at 1 s the count varies and the target is out of reach.
    const auto file = study_dir_file(dir, scenario + R"(
[study]
seed = 3
[study.vary]
"run.duration" = [0.001, 1.0]
[study.precision]
scalars = ["queue.Packets success"]
relative_half_width = 0.0001
min = 3
max = 7
)");
    const auto outcome = run_cpchsim({"study", file}, dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Db db(dir / "s.db");
    const auto counts = db.rows(
        "SELECT v.value, count(*) FROM run r JOIN point_value v ON v.point_id = "
        "r.point_id GROUP BY v.value ORDER BY v.value");
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0][1], "3");
    EXPECT_EQ(counts[1][1], "7");
    const auto results = run_cpchsim({"results", (dir / "s.db").string()});
    EXPECT_THAT(results.out, HasSubstr("run.duration=0.001: 3 replications, target reached"));
    EXPECT_THAT(results.out, HasSubstr("run.duration=1: 7 replications, stopped at max"));
}

// A point whose half-width after `min` replications is 1.3 times the target
// asks in its first round for n x (half-width / target)^2 = 10 x 1.69, so
// 17 replications: 7 more. The target is set from the stored runs of a
// first study with min = max = 10, and the study resumed with it.
TEST(StudyResults, APrecisionRoundAsksForTheCountTheIntervalSuggests) {
    TempDir dir;
    const auto study_file = [&](double relative_half_width, int max) {
        return study_dir_file(dir, scenario + fmt::format(R"(
[study]
seed = 3
[study.precision]
scalars = ["queue.Packets success"]
relative_half_width = {:.17g}
min = 10
max = {}
)",
                                                          relative_half_width, max));
    };
    ASSERT_EQ(run_cpchsim({"study", study_file(0.0001, 10), "--quiet"}, dir.path()).status, 0);
    std::vector<double> values;
    for (const auto& r : Db(dir / "s.db")
                             .rows("SELECT value FROM scalar WHERE process = 'queue' AND name = "
                                   "'Packets success'"))
        values.push_back(std::stod(r[0]));
    ASSERT_EQ(values.size(), 10u);
    double mean = 0.0;
    for (const double v : values) mean += v / 10.0;
    double squares = 0.0;
    for (const double v : values) squares += (v - mean) * (v - mean);
    const double t = 2.2621571627409915;  // Student t, two-sided 95 %, 9 degrees of freedom
    const double half_width = t * std::sqrt(squares / 9.0) / std::sqrt(10.0);
    ASSERT_GT(half_width, 0.0);
    const double target = half_width / 1.3;

    const auto outcome = run_cpchsim({"study", study_file(target / std::fabs(mean), 100)}, dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("cpchsim: precision round 1: 7 more runs\n"));
}

TEST(StudyResults, APrecisionScalarThatNoRunWritesIsRefusedWithTheNearestNames) {
    TempDir dir;
    const auto file = study_dir_file(dir, scenario + R"(
[study]
[study.precision]
scalars = ["queue.Packets sucess"]
min = 2
max = 50
)");
    const auto outcome = run_cpchsim({"study", file}, dir.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, HasSubstr("lists \"queue.Packets sucess\", which no run wrote; did you mean "
                                       "\"queue.Packets success\""));
    EXPECT_EQ(run_count(dir / "s.db"), 2);
}

// ---- Bad study files ----------------------------------------------------------------------

struct BadStudy {
    std::string name;
    std::string study;     // the [study] table
    std::string expected;  // part of the message
};

class StudyBadFile : public ::testing::TestWithParam<BadStudy> {};

TEST(StudyOptions, JobsOfZeroIsRefusedInPlainWords) {
    TempDir dir;
    const auto file = study_dir_file(dir, small_study());
    const auto outcome = run_cpchsim({"study", file, "--jobs", "0"}, dir.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, HasSubstr("cpchsim: --jobs: \"0\" is not a whole number of 1 or more"));
    EXPECT_FALSE(fs::exists(dir / "s.db"));
}

TEST_P(StudyBadFile, Refused) {
    TempDir dir;
    const auto file = study_dir_file(dir, scenario + "\n" + GetParam().study);
    const auto outcome = run_cpchsim({"study", file}, dir.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, HasSubstr(GetParam().expected));
    EXPECT_FALSE(fs::exists(dir / "s.db"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StudyBadFile,
    ::testing::Values(
        BadStudy{"NoStudyTable", "", "has no [study] table"},
        BadStudy{"UnknownStudyKey", "[study]\nseeds = 1\n",
                 "s.toml:18:1: unknown key \"seeds\" in [study]; did you mean \"seed\"?"},
        BadStudy{"UnknownProcess", "[study]\n[study.vary]\n\"sr.count\" = [1]\n",
                 "s.toml:19:15: no process \"sr\"; did you mean \"src\"?"},
        BadStudy{"UnknownAttribute", "[study]\n[study.vary]\n\"src.Interarival Time\" = [1]\n",
                 "has no attribute \"Interarival Time\"; did you mean \"Interarrival Time\"?"},
        BadStudy{"WrongType", "[study]\n[study.vary]\n\"queue.waiting_time\" = [\"long\"]\n",
                 "s.toml:19:25: attribute \"waiting_time\""},
        BadStudy{"CountOutOfRange", "[study]\n[study.vary]\n\"src.count\" = [1, 0]\n",
                 "\"src.count\" = 0 is out of range"},
        BadStudy{"UnknownRunSetting", "[study]\n[study.vary]\n\"run.seed\" = [1]\n",
                 "no run setting \"seed\" to vary"},
        BadStudy{"BadTieOrder", "[study]\n[study.vary]\n\"run.tie_order\" = [\"fifo\", \"sideways\"]\n",
                 "\"run.tie_order\" values must be \"fifo\", \"lifo\" or \"random\""},
        BadStudy{"RangeWithoutStep", "[study]\n[study.vary]\n\"src.count\" = { from = 1, to = 3 }\n",
                 "needs \"from\", \"to\" and one of \"step\" or \"times\""},
        BadStudy{"RepeatedValue", "[study]\n[study.vary]\n\"src.count\" = [1, 2, 1]\n",
                 "has the value 1 twice"},
        BadStudy{"ZipOfUnequalLengths",
                 "[study]\n[[study.zip]]\n\"src.count\" = [1, 2]\n\"queue.waiting_time\" = [1.0]\n",
                 "need as many values each"},
        BadStudy{"ReplicationsAndPrecision",
                 "[study]\nreplications = 3\n[study.precision]\nscalars = [\"queue.Packets success\"]\n",
                 "give \"replications\" or [study.precision], not both"},
        BadStudy{
            "StepRangeOfTooManyValues",
            "[study]\n[study.vary]\n\"queue.waiting_time\" = { from = 0, to = 1e300, step = 1e-300 }\n",
            "s.toml:19:55: the range of \"queue.waiting_time\": from 0 to 1e+300 gives more than 1000000 "
            "values, the most a key may have"},
        BadStudy{"StepOfTheLeastDouble",
                 "[study]\n[study.vary]\n\"queue.waiting_time\" = { from = 1, to = 2, step = 5e-324 }\n",
                 "gives more than 1000000 values"},
        BadStudy{
            "TimesRangeOfTooManyValues",
            "[study]\n[study.vary]\n\"queue.waiting_time\" = { from = 1, to = 1e300, times = 1.0000000001 "
            "}\n",
            "s.toml:19:56: the range of \"queue.waiting_time\": from 1 to 1e+300 gives more than 1000000 "
            "values"},
        BadStudy{
            "RangeBeyondTheWholeNumbers",
            "[study]\n[study.vary]\n\"run.event_limit\" = { from = 1e19, to = 3e19, step = 1e19 }\n",
            "s.toml:19:21: the range of \"run.event_limit\" gives 1e+19, beyond the whole numbers a value "
            "may have"},
        BadStudy{"RepeatedValueOfADouble", "[study]\n[study.vary]\n\"queue.waiting_time\" = [1, 2.5, 1.0]\n",
                 "s.toml:19:33: \"queue.waiting_time\" has the value 1 twice (first as 1, at "},
        BadStudy{"TimeoutOfCenturies", "[study]\ntimeout = 1e10\n",
                 "s.toml:18:11: \"timeout\" = 10000000000 is out of range: it is the wall seconds a run may "
                 "take, 0 (no limit) .. 31536000 (a year)"},
        BadStudy{"PrecisionMaxBelowMin",
                 "[study]\n[study.precision]\nscalars = [\"throughput S\"]\nmin = 10\nmax = 5\n",
                 "\"max\" = 5 is below \"min\" = 10"}),
    [](const auto& info) { return info.param.name; });

// The audit allows for the current packets a queue still holds at the end
// (none to three, counted by no scalar), and no more.
struct AuditCase {
    const char* name;
    double generated, success, lost, queued;
    int audit_ok;
};

class StudyAudit : public ::testing::TestWithParam<AuditCase> {};

TEST_P(StudyAudit, CountsEveryPacket) {
    const auto& c = GetParam();
    RunRecord record;
    for (auto [name, value] : {std::pair{"Packets generated", c.generated},
                               {"Packets success", c.success},
                               {"Packets lost", c.lost},
                               {"Packets queued", c.queued}})
        record.scalars.push_back({"queue", "umts_queue_cpch", name, value});
    audit(record);
    EXPECT_EQ(record.audit_ok, c.audit_ok);
    EXPECT_EQ(record.audit_note.empty(), c.audit_ok == 1) << record.audit_note;
}

INSTANTIATE_TEST_SUITE_P(Table, StudyAudit,
                         ::testing::Values(AuditCase{"NoneHeld", 100, 90, 6, 4, 1},
                                           AuditCase{"ThreeHeld", 100, 90, 4, 3, 1},
                                           AuditCase{"FourHeld", 100, 90, 3, 3, 0},
                                           AuditCase{"OneTooMany", 100, 90, 6, 5, 0}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace cpchsim::study
