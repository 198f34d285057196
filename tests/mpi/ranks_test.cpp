// The transport between ranks under a real mpirun, with stand-in executors
// (ranks_probe): every job comes back once and whole, over shared memory and
// over TCP; a rank that dies ends the job with what was taken intact.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include <cpchsim/study/study.hpp>
#include "mpirun_test_support.hpp"

namespace cpchsim::mpi::testing {
namespace {

using Mca = std::vector<std::pair<std::string, std::string>>;

// One record as the probe writes it, with the fields in the order they stand on the line.
struct Line {
    std::int64_t point = 0, replication = 0;
    std::uint64_t seed = 0;
    double value = 0.0;
    int rank = 0;
};

std::vector<Line> read_lines(const std::filesystem::path& file) {
    std::vector<Line> lines;
    std::istringstream in(read_text(file));
    for (std::string text; std::getline(in, text);) {
        std::istringstream fields(text);
        Line line;
        fields >> line.point >> line.replication >> line.seed >> line.value >> line.rank;
        // The probe flushes each line as it ends it, so even a job cut short is expected to leave
        // whole lines; a missing or malformed field fails the test here.
        EXPECT_FALSE(fields.fail()) << "a partial line: " << text;
        lines.push_back(line);
    }
    return lines;
}

// Each line is the job it names, and no job comes twice.
void expect_each_job_once(const std::vector<Line>& lines) {
    std::set<std::pair<std::int64_t, std::int64_t>> seen;
    for (const auto& line : lines) {
        EXPECT_TRUE(seen.emplace(line.point, line.replication).second)
            << "job " << line.point << "/" << line.replication << " came back twice";
        // The same formula as in the probe's coordinate(), so a record paired with the wrong job
        // shows up here.
        const auto seed =
            study::replication_seed(1, line.replication) + static_cast<std::uint64_t>(line.point);
        EXPECT_EQ(line.seed, seed);
        // Exact equality survives the trip through text: a remainder below 1000 over 8 has at most
        // six significant digits, as in 999 / 8 = 124.875, and six is the stream's default
        // precision.
        EXPECT_EQ(line.value, static_cast<double>(seed % 1000) / 8.0);
    }
}

struct Transport {
    const char* name;
    int ranks;
    Mca mca;
};

void PrintTo(const Transport& transport, std::ostream* out) { *out << transport.name; }

class RanksTransport : public ::testing::TestWithParam<Transport> {};

TEST_P(RanksTransport, EveryJobOnce) {
    const auto& transport = GetParam();
    TempDir dir;
    const auto outcome =
        run_program(mpirun_words(transport.ranks, transport.mca, {RANKS_PROBE, (dir / "out").string(), "60"}),
                    dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto lines = read_lines(dir / "out");
    EXPECT_EQ(lines.size(), 60u);
    expect_each_job_once(lines);
    // Counts lines by the rank that served them; with 4 ranks there must be 3 different keys, and
    // 0 must not be among them.
    std::map<int, int> per_rank;
    for (const auto& line : lines) ++per_rank[line.rank];
    EXPECT_EQ(per_rank.size(), static_cast<std::size_t>(transport.ranks - 1)) << "every serving rank works";
    EXPECT_EQ(per_rank.count(0), 0u) << "rank 0 only coordinates";
}

// An empty mca list leaves the transport to Open MPI, while btl set to tcp,self puts messages
// between ranks on TCP. With two ranks, a single one serves all 60 jobs.
INSTANTIATE_TEST_SUITE_P(Transports, RanksTransport,
                         ::testing::Values(Transport{"SharedMemory", 4, {}},
                                           Transport{"Tcp", 4, {{"btl", "tcp,self"}}},
                                           Transport{"TwoRanks", 2, {{"btl", "tcp,self"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Rank 2 kills itself on its third job before making a record of it, so it can deliver at most two
// of the 200.
TEST(Ranks, ALostRankEndsTheJobAndWhatWasTakenIsWhole) {
    TempDir dir;
    const auto outcome =
        run_program(mpirun_words(4, {{"btl", "tcp,self"}}, {RANKS_PROBE, (dir / "out").string(), "200", "2"}),
                    dir.path());
    EXPECT_NE(outcome.status, 0) << "a lost rank ends the MPI job";
    const auto lines = read_lines(dir / "out");
    EXPECT_LT(lines.size(), 200u);
    expect_each_job_once(lines);
}

TEST(Ranks, OneRankIsRefusedWithWhatToDo) {
    TempDir dir;
    const auto outcome =
        run_program(mpirun_words(1, {}, {RANKS_PROBE, (dir / "out").string(), "5"}), dir.path());
    // The probe's main returns 1 after printing an exception it catches, so the status and the
    // message are checked together.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, ::testing::HasSubstr("needs at least 2 ranks"));
}

}  // namespace
}  // namespace cpchsim::mpi::testing
