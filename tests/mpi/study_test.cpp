// `cpchsim study FILE --mpi` under a real mpirun, as a user runs it: the
// store it leaves gives the same results as the local runner's, a study
// moves between the local runner and MPI, and a rank killed mid-study ends
// the job while the next launch finishes it with nothing lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include <cpchsim/study/store.hpp>
#include "mpirun_test_support.hpp"

namespace cpchsim::mpi::testing {
namespace {

namespace fs = std::filesystem;
using test_support::run_cpchsim;
using Mca = std::vector<std::pair<std::string, std::string>>;

// 2 x 2 points; `replications` each.
std::string study_text(int replications, double duration) {
    std::ostringstream text;
    text << "[run]\nduration = " << duration << "\nseed = 1\n\n"
         << "[[process]]\nname = \"src\"\nmodel = \"umts_source\"\n\n"
         << "[[process]]\nname = \"queue\"\nmodel = \"umts_queue_cpch\"\n\n"
         << "[study]\nseed = 7\nreplications = " << replications << "\n\n"
         << "[study.vary]\n\"src.Interarrival Time\" = [8, 24]\n\"src.count\" = [1, 2]\n";
    return text.str();
}

std::vector<std::string> mpi_study(int ranks, const Mca& mca, const fs::path& file, const fs::path& db,
                                   bool quiet = true, std::vector<std::string> more = {}) {
    std::vector<std::string> study{CPCHSIM_EXE, "study", file.string(), "--db", db.string(), "--mpi"};
    if (quiet) study.push_back("--quiet");
    study.insert(study.end(), more.begin(), more.end());
    return mpirun_words(ranks, mca, study);
}

CommandOutcome local_study(const fs::path& file, const fs::path& db, const fs::path& dir) {
    return run_cpchsim({"study", file.string(), "--db", db.string(), "--jobs", "2", "--quiet"}, dir);
}

// What `cpchsim results` says of a store: the summary, and every run's
// values with the store's own run ids left out (they follow commit order).
struct Results {
    std::string summary;
    std::vector<std::string> runs;
};

Results results_of(const fs::path& db, const fs::path& dir) {
    const auto summary = run_cpchsim({"results", db.string(), "--format", "csv"}, dir);
    EXPECT_EQ(summary.status, 0) << summary.err;
    auto runs = run_cpchsim({"results", db.string(), "--runs", "--format", "csv"}, dir);
    EXPECT_EQ(runs.status, 0) << runs.err;
    Results results{summary.out, {}};
    std::istringstream lines(runs.out);
    for (std::string line; std::getline(lines, line);)
        results.runs.push_back(line.substr(line.find(',') + 1));
    std::sort(results.runs.begin(), results.runs.end());
    return results;
}

void expect_same_results(const fs::path& db, const fs::path& expected_db, const fs::path& dir) {
    const auto got = results_of(db, dir);
    const auto expected = results_of(expected_db, dir);
    EXPECT_GT(expected.runs.size(), 1u);
    EXPECT_EQ(got.runs, expected.runs);
    EXPECT_EQ(got.summary, expected.summary);
}

std::size_t stored_runs(const fs::path& db) {
    return study::Store(db, study::Store::Mode::ReadOnly).runs().size();
}

// While the study starts, the store may not be there yet, or not yet be one.
std::size_t stored_runs_so_far(const fs::path& db) {
    try {
        return fs::exists(db) ? stored_runs(db) : 0;
    } catch (const study::StoreError&) {
        return 0;
    }
}

struct Transport {
    const char* name;
    int ranks;
    Mca mca;
    std::vector<std::string> study_options;
};
void PrintTo(const Transport& transport, std::ostream* out) { *out << transport.name; }

class MpiStudy : public ::testing::TestWithParam<Transport> {};

TEST_P(MpiStudy, SameAsLocal) {
    TempDir dir;
    write_text(dir / "s.toml", study_text(3, 2.0));
    ASSERT_EQ(local_study(dir / "s.toml", dir / "local.db", dir.path()).status, 0);
    const auto& transport = GetParam();
    const auto outcome = run_program(mpi_study(transport.ranks, transport.mca, dir / "s.toml", dir / "mpi.db",
                                               true, transport.study_options),
                                     dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    expect_same_results(dir / "mpi.db", dir / "local.db", dir.path());
}

INSTANTIATE_TEST_SUITE_P(
    Transports, MpiStudy,
    ::testing::Values(Transport{"SharedMemory", 4, {}, {}}, Transport{"Tcp", 4, {{"btl", "tcp,self"}}, {}},
                      // One rank per host with a pool of workers.
                      Transport{"TwoWorkersPerRank", 2, {{"btl", "tcp,self"}}, {"--jobs", "2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MpiStudyResume, StartsLocallyGoesOnUnderMpiAndFinishesLocally) {
    TempDir dir;
    write_text(dir / "all.toml", study_text(3, 2.0));
    ASSERT_EQ(local_study(dir / "all.toml", dir / "whole.db", dir.path()).status, 0);

    write_text(dir / "s.toml", study_text(1, 2.0));
    ASSERT_EQ(local_study(dir / "s.toml", dir / "moved.db", dir.path()).status, 0);
    write_text(dir / "s.toml", study_text(2, 2.0));
    const auto outcome =
        run_program(mpi_study(3, {{"btl", "tcp,self"}}, dir / "s.toml", dir / "moved.db"), dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(stored_runs(dir / "moved.db"), 8u);
    write_text(dir / "s.toml", study_text(3, 2.0));
    ASSERT_EQ(local_study(dir / "s.toml", dir / "moved.db", dir.path()).status, 0);

    // The study file differs from all.toml in nothing but its name.
    expect_same_results(dir / "moved.db", dir / "whole.db", dir.path());
}

TEST(MpiStudyLaunch, CopiesStartedWithoutMpiFlagAreRefusedBeforeTouchingTheStore) {
    TempDir dir;
    write_text(dir / "s.toml", study_text(1, 2.0));
    const auto outcome = run_program(mpirun_words(2, {}, {CPCHSIM_EXE, "study", "s.toml"}), dir.path());
    EXPECT_NE(outcome.status, 0);
    EXPECT_THAT(outcome.err, ::testing::HasSubstr("started as 2 copies by an MPI launcher without --mpi"));
    EXPECT_FALSE(fs::exists(dir / "s.db"));
}

// How a study under MPI is cut short part way.
struct Ending {
    const char* name;
    // Ends the job and checks what it said.
    void (*end)(RunningCommand& job);
};
void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

pid_t rank_pid(RunningCommand& job, int rank) {
    for (const auto& child : children(job.pid()))
        if (child.rank == rank) return child.pid;
    return 0;
}

void kill_rank_2(RunningCommand& job) {
    const pid_t victim = rank_pid(job, 2);
    ASSERT_NE(victim, 0) << "rank 2 of the job";
    kill(victim, SIGKILL);
    const auto outcome = job.wait();
    EXPECT_NE(outcome.status, 0) << "a lost rank ends the MPI job";
}

// SIGTERM to every rank is how a stop reaches a study: scancel sends it at
// once, mpirun a second after Ctrl-C. The serving ranks ignore it; rank 0
// stops the study.
void terminate_ranks(RunningCommand& job) {
    for (const auto& child : children(job.pid())) kill(child.pid, SIGTERM);
    const auto outcome = job.wait();
    EXPECT_NE(outcome.status, 0);
    EXPECT_THAT(outcome.err, ::testing::HasSubstr("Run the same command again"));
}

class MpiStudyCutShort : public ::testing::TestWithParam<Ending> {};

TEST_P(MpiStudyCutShort, ResumesToTheSameResults) {
    TempDir dir;
    constexpr std::size_t total = 4 * 6;
    write_text(dir / "s.toml", study_text(6, LONG_RUN_SECONDS));
    const Mca tcp{{"btl", "tcp,self"}};
    {
        RunningCommand job(Program{mpi_study(4, tcp, dir / "s.toml", dir / "mpi.db")}, dir.path());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline && stored_runs_so_far(dir / "mpi.db") < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        GetParam().end(job);
    }
    const auto kept = stored_runs(dir / "mpi.db");  // the store opens: not corrupt
    EXPECT_GE(kept, 3u);
    EXPECT_LT(kept, total) << "cut short before the end";

    const auto resumed = run_program(mpi_study(4, tcp, dir / "s.toml", dir / "mpi.db", false), dir.path());
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_THAT(resumed.err, ::testing::HasSubstr(std::to_string(total - kept) + " runs done now"));
    EXPECT_EQ(stored_runs(dir / "mpi.db"), total);

    ASSERT_EQ(local_study(dir / "s.toml", dir / "local.db", dir.path()).status, 0);
    expect_same_results(dir / "mpi.db", dir / "local.db", dir.path());
}

INSTANTIATE_TEST_SUITE_P(Endings, MpiStudyCutShort,
                         ::testing::Values(Ending{"RankKilled", kill_rank_2},
                                           Ending{"Terminated", terminate_ranks}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cpchsim::mpi::testing
