// The CPCH contests read from a run's packet record, against the queue's
// own counts, under each contest order and with collision resolution on
// and off.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <cpchsim/viewer/cpch_channel.hpp>
#include <cpchsim/viewer/run_records.hpp>

#include "command_test_support.hpp"

namespace cpchsim::viewer {
namespace {

namespace fs = std::filesystem;
using test_support::run_cpchsim;
using test_support::TempDir;
using test_support::write_text;

// The name becomes the test's suffix, so gtest needs it unique and free of spaces; the other two
// fields are pasted into the scenario text.
struct OrderCase {
    std::string name;
    std::string contest_order;
    int cpch_flag;
};

// gtest finds this overload by argument-dependent lookup and prints the case's name in place of
// its raw bytes.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class ChannelCountsTest : public ::testing::TestWithParam<OrderCase> {};

// Eight sources keep the channel busy: collisions, beaten packets and
// losses in every phase.
std::string scenario(const OrderCase& c) {
    std::string text = "[run]\nduration = 3\nseed = 5\n";
    // The eight processes, src0 to src7, differ only in name. "Interarrival Time" is quoted in the
    // TOML because a bare key cannot hold a space.
    for (int i = 0; i < 8; ++i)
        text += "[[process]]\nname = \"src" + std::to_string(i) +
                "\"\nmodel = \"umts_source\"\n[process.attributes]\n\"Interarrival Time\" = 20\n";
    // The order is written as a quoted TOML string and the flag as a bare integer: the Random case
    // ends in contest_order = "random" and cpch_flag = 1.
    text +=
        "[[process]]\nname = \"queue\"\nmodel = \"umts_queue_cpch\"\n[process.attributes]\ncontest_order = "
        "\"" +
        c.contest_order + "\"\ncpch_flag = " + std::to_string(c.cpch_flag) + "\n";
    return text;
}

// One run gives two accounts of the same traffic: the scalars in run.json and the contests rebuilt
// from packets.tsv. The test holds the second to the first.
TEST_P(ChannelCountsTest, AgreeWithTheQueuesOwnCounts) {
    const OrderCase& c = GetParam();
    TempDir dir;
    write_text(dir / "run.toml", scenario(c));
    const auto done = run_cpchsim(
        {"run", (dir / "run.toml").string(), "--out", (dir / "out").string(), "--packets", "--quiet"});
    ASSERT_EQ(done.status, 0) << done.err;

    std::ifstream json(dir / "out" / "run.json");
    // The summary comes first because both read_packets and read_channel take it.
    const RunSummary run = read_run_summary(json, "run.json");
    std::vector<PacketLine> lines;
    std::ifstream record(dir / "out" / "packets.tsv");
    // The reader hands over one line at a time, so the lines are gathered here, in record order,
    // for read_channel.
    read_packets(record, "packets.tsv", run, [&](PacketLine&& line) { lines.push_back(std::move(line)); });
    // The last argument says that the lines reach the run's end, so packets still in the queue
    // count as Held. The check for zero Open fates rests on it.
    const Channel channel = read_channel(lines, run, true);

    const int queue = run.process_index("queue");
    // This must stop the test before queue is used as an index, as process_index gives -1 for an
    // unknown name.
    ASSERT_EQ(channel.queues, std::vector<int>{queue});
    // With a map, at() throws on a missing scalar, so a renamed count fails the test and is not
    // read as 0.
    std::map<std::string, double> scalars(run.processes[queue].scalars.begin(),
                                          run.processes[queue].scalars.end());
    std::map<Fate, int> fates;
    std::map<ContestOutcome, int> outcomes;
    std::map<Phase, int> phases;
    for (const Contender& x : channel.contenders) {
        ++fates[x.fate];
        ++outcomes[x.outcome];
        ++phases[x.phase];
        // These two fates leave a copy waiting for a later slot, so the slot it names must be
        // strictly later: from slot 7, at least 8.
        if (x.fate == Fate::BackedOff || x.fate == Fate::MovedOn) {
            EXPECT_GT(x.due, x.slot) << "packet " << x.packet;
            // A PACKET_RESENT takes the earliest waiting packet, which may
            // be a copy put back in the same slot.
            if (x.back >= 0) {
                EXPECT_GE(x.back, x.slot) << "packet " << x.packet;
            }
        }
        EXPECT_GT(x.source, -1) << "packet " << x.packet;
    }
    EXPECT_EQ(channel.arrivals.size(), scalars.at("Packets generated"));
    EXPECT_EQ(fates[Fate::Delivered], scalars.at("Packets success"));
    EXPECT_EQ(fates[Fate::Lost], scalars.at("Packets lost"));
    EXPECT_EQ(fates[Fate::Open], 0);
    // Calling back() on an empty vector is undefined, hence the fatal assertion.
    ASSERT_FALSE(channel.waiting.empty());
    // An entry is made when the length changes, so the last one still holds at the end of the run.
    EXPECT_EQ(channel.waiting.back().length, scalars.at("Packets queued"));
    // Keeps the scenario telling: the counts above could agree even if one of these outcomes never
    // came up.
    for (const ContestOutcome o :
         {ContestOutcome::Won, ContestOutcome::Unseated, ContestOutcome::Collided, ContestOutcome::Beaten})
        EXPECT_GT(outcomes[o], 0) << static_cast<int>(o);
    // Compares two truth values: flag 1 needs at least one contender in this phase, flag 0 needs
    // none.
    EXPECT_EQ(phases[Phase::CollisionResolution] > 0, c.cpch_flag == 1);
    // Every journey that ended at the queue ended once.
    std::map<JourneyEnd, int> ends;
    for (const PacketEnd& e : channel.ends) ++ends[e.end];
    EXPECT_EQ(ends[JourneyEnd::Delivered], fates[Fate::Delivered]);
    EXPECT_EQ(ends[JourneyEnd::Lost], fates[Fate::Lost]);
}

// The arrival order runs under both flags, so those two cases differ in collision resolution
// alone.
INSTANTIATE_TEST_SUITE_P(Viewer, ChannelCountsTest,
                         ::testing::Values(OrderCase{"Random", "random", 1},
                                           OrderCase{"Arrival", "arrival", 1},
                                           OrderCase{"Oldest", "oldest_first", 1},
                                           OrderCase{"NoResolution", "newest_first", 0},
                                           OrderCase{"ArrivalNoRes", "arrival", 0}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace cpchsim::viewer
