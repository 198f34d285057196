// The kernel's packet record of the real queue, fed by the scripted test
// process: small runs whose packet lives are known, line by line.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "model_test_support.hpp"

namespace cpchsim::models_test {
namespace {

// Checks the text the kernel writes about packets against lines known in advance. Each case gives
// timed sends, a run length and the expected lines. packet_record() turns the sends into script
// actions, runs queue and script together, checks the header of the captured text and splits the
// rest into lines, which the test body then compares one by one. Cases share no state, since each
// has its own stream and run. The expected text depends on the order in which processes are added
// and sends are listed, as well as on number formatting.
struct Timed {
    double time;
    SentPacket packet;
};

// The expected lines are compared as exact text, so tabs count, including the trailing one when
// the value column is empty. The time column has nine decimals, while a field value is written
// with as many digits as it needs: in_slot(3, 0.2) appears as 0.001846400 in one and as
// 0.0018464000000000002 in the other.
struct RecordCase {
    // Also becomes the last part of the test's name, so it must be unique in the suite and hold
    // only characters GoogleTest accepts there: letters, digits and underscores.
    std::string name;
    // Entries may share a time. The three sends of BurstOfThreeColliding do, and their expected
    // lines follow the order of this list.
    std::vector<Timed> sent;
    // In seconds. It shapes the expected lines too, because packets still waiting at the end of
    // the run are recorded as removed and destroyed at that time: in_slot(4, 0.5) gives 4.5 x
    // 0.000577 = 0.0025965.
    double duration;
    std::vector<std::string> expected;  // the record's lines after its header
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// RecordCase. Without it a parameter would be printed as a dump of its raw bytes.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// The record of a run of the queue (waiting_time 2.5, max_retrans_time 1:
// every back-off ends on the slot boundary 4 slots on) fed by the script;
// each packet is judged as it is heard, so each contest is in its arrival's event.
std::vector<std::string> packet_record(const RecordCase& c) {
    // Declared before the run so that it is destroyed after it: the configuration carries only a
    // pointer to this stream.
    std::ostringstream record;
    RunConfig config;
    config.duration = c.duration;
    config.packets = &record;
    ScriptedRun run(config);
    // The queue must be added before the script. The expected lines name the processes
    // umts_queue_cpch_1 and test_script_2, whose suffixes follow the order of adding.
    const std::size_t queue = run.add(
        "umts_queue_cpch", {{"waiting_time", 2.5},
                            {"max_retrans_time", std::int32_t{1}},
                            {"contest_order", named_value("umts_queue_cpch", "contest_order", "arrival")}});
    const std::size_t script = run.add_script();
    // From script to queue: send_packet() uses output stream 0 of the script, and this connection
    // is what makes a "send" line name the queue and an "arrive" line follow it.
    run.connect(script, queue);
    // The capture copies the packet into the action, so nothing refers to the loop variable when
    // the action runs later. Sending has to happen inside an action because send_packet() works on
    // the current process, which is the script only during its own turn. The list must be complete
    // before run() is called.
    for (const Timed& t : c.sent) run.script.actions.emplace_back(t.time, [p = t.packet] { send_packet(p); });
    // The returned results are not used; what this test judges is the text left in the stream.
    run.run();
    std::istringstream lines(record.str());
    std::vector<std::string> out;
    std::string line;
    std::getline(lines, line);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. With an empty record, line stays empty and this check fails, then the loop
    // below adds nothing and the caller reports each expected line as missing.
    EXPECT_EQ(line, "event\ttime\tprocess\tpacket\taction\tsubject\tvalue");
    while (std::getline(lines, line)) out.push_back(line);
    return out;
}

// Needs no set-up or members, as packet_record() builds the whole run for each case.
class PacketRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(PacketRecordTest, GivesEveryStepOfEveryPacket) {
    const RecordCase& c = GetParam();
    const std::vector<std::string> lines = packet_record(c);
    // Goes up to the longer of the two lists, so both missing and surplus lines are reported. With
    // 11 lines recorded and 13 expected, the last two are compared with "(none)".
    for (std::size_t i = 0; i < std::max(lines.size(), c.expected.size()); ++i) {
        // The placeholder avoids indexing past the shorter list, and it can't match a real line,
        // since those contain tabs.
        const std::string got = i < lines.size() ? lines[i] : "(none)";
        const std::string want = i < c.expected.size() ? c.expected[i] : "(none)";
        EXPECT_EQ(got, want) << "line " << i + 2;
    }
}

// The packet column holds the kernel's number for a packet, not its id field: a copy gets a new
// number and names its source as subject, so in BurstOfThreeColliding id 1 goes on as packets 4
// and 5. Back-off times count from the slot's start: a collision in slot 3 gives 7 x 0.000577 =
// 0.004039. In OneDelivered, boundary 4 gives boundary 8 (0.004616), and boundary 9 gives boundary
// 13 (0.007501), yet there the packet leaves the list at boundary 11 (0.006347), ahead of its
// emission_time.
INSTANTIATE_TEST_SUITE_P(
    Queue, PacketRecordTest,
    ::testing::Values(
        // Won the preamble of slot 3, waits as a copy in the list, wins the
        // collision resolution, waits again and is delivered at boundary 12:
        // every phase keeps a copy and destroys the packet it was handed.
        RecordCase{"OneDelivered",
                   {{in_slot(3, 0.5), {.id = 1}}},
                   boundary(30),
                   {"6\t0.002019500\ttest_script_2\t1\tcreate\tumts_packet\t",
                    "6\t0.002019500\ttest_script_2\t1\tset\tid\t1",
                    "6\t0.002019500\ttest_script_2\t1\tset\tgenerated_time\t0.0020195",
                    "6\t0.002019500\ttest_script_2\t1\tset\temission_time\t0.0020195",
                    "6\t0.002019500\ttest_script_2\t1\tset\ttype\t0",
                    "6\t0.002019500\ttest_script_2\t1\tset\tfailure\t0",
                    "6\t0.002019500\ttest_script_2\t1\tset\tpower\t1",
                    "6\t0.002019500\ttest_script_2\t1\tset\tpriority\t0",
                    "6\t0.002019500\ttest_script_2\t1\tset\tsize\t90",
                    "6\t0.002019500\ttest_script_2\t1\tsend\t0\tumts_queue_cpch_1",
                    "7\t0.002019500\tumts_queue_cpch_1\t1\tarrive\t0\t",
                    "7\t0.002019500\tumts_queue_cpch_1\t2\tcopy\t1\t",
                    "7\t0.002019500\tumts_queue_cpch_1\t1\tdestroy\t\t",
                    "8\t0.002308000\tumts_queue_cpch_1\t2\tset\ttype\t1",
                    "8\t0.002308000\tumts_queue_cpch_1\t2\tset\temission_time\t0.004616",
                    "8\t0.002308000\tumts_queue_cpch_1\t3\tcopy\t2\t",
                    "8\t0.002308000\tumts_queue_cpch_1\t3\tinsert\t1\t0",
                    "8\t0.002308000\tumts_queue_cpch_1\t2\tdestroy\t\t",
                    "12\t0.004616000\tumts_queue_cpch_1\t3\tremove\t1\t0",
                    "12\t0.004616000\tumts_queue_cpch_1\t4\tcopy\t3\t",
                    "12\t0.004616000\tumts_queue_cpch_1\t3\tdestroy\t\t",
                    "13\t0.005193000\tumts_queue_cpch_1\t4\tset\ttype\t2",
                    "13\t0.005193000\tumts_queue_cpch_1\t4\tset\temission_time\t0.007501000000000001",
                    "13\t0.005193000\tumts_queue_cpch_1\t5\tcopy\t4\t",
                    "13\t0.005193000\tumts_queue_cpch_1\t5\tinsert\t1\t0",
                    "13\t0.005193000\tumts_queue_cpch_1\t4\tdestroy\t\t",
                    "15\t0.006347000\tumts_queue_cpch_1\t5\tremove\t1\t0",
                    "15\t0.006347000\tumts_queue_cpch_1\t6\tcopy\t5\t",
                    "15\t0.006347000\tumts_queue_cpch_1\t5\tdestroy\t\t",
                    "16\t0.006924000\tumts_queue_cpch_1\t6\tdestroy\t\t"}},
        // The second arrival collides with the current preamble (power 8):
        // that one is lost without a field written, the arrival backs off
        // with power 8 and is still in the list when the run ends.
        RecordCase{"OneLostAfterTheLimit",
                   {{in_slot(3, 0.2), {.id = 1, .power = 8}}, {in_slot(3, 0.4), {.id = 2, .power = 7}}},
                   in_slot(4, 0.5),
                   {"6\t0.001846400\ttest_script_2\t1\tcreate\tumts_packet\t",
                    "6\t0.001846400\ttest_script_2\t1\tset\tid\t1",
                    "6\t0.001846400\ttest_script_2\t1\tset\tgenerated_time\t0.0018464000000000002",
                    "6\t0.001846400\ttest_script_2\t1\tset\temission_time\t0.0018464000000000002",
                    "6\t0.001846400\ttest_script_2\t1\tset\ttype\t0",
                    "6\t0.001846400\ttest_script_2\t1\tset\tfailure\t0",
                    "6\t0.001846400\ttest_script_2\t1\tset\tpower\t8",
                    "6\t0.001846400\ttest_script_2\t1\tset\tpriority\t0",
                    "6\t0.001846400\ttest_script_2\t1\tset\tsize\t90",
                    "6\t0.001846400\ttest_script_2\t1\tsend\t0\tumts_queue_cpch_1",
                    "7\t0.001846400\tumts_queue_cpch_1\t1\tarrive\t0\t",
                    "7\t0.001846400\tumts_queue_cpch_1\t2\tcopy\t1\t",
                    "7\t0.001846400\tumts_queue_cpch_1\t1\tdestroy\t\t",
                    "8\t0.001961800\ttest_script_2\t3\tcreate\tumts_packet\t",
                    "8\t0.001961800\ttest_script_2\t3\tset\tid\t2",
                    "8\t0.001961800\ttest_script_2\t3\tset\tgenerated_time\t0.0019618",
                    "8\t0.001961800\ttest_script_2\t3\tset\temission_time\t0.0019618",
                    "8\t0.001961800\ttest_script_2\t3\tset\ttype\t0",
                    "8\t0.001961800\ttest_script_2\t3\tset\tfailure\t0",
                    "8\t0.001961800\ttest_script_2\t3\tset\tpower\t7",
                    "8\t0.001961800\ttest_script_2\t3\tset\tpriority\t0",
                    "8\t0.001961800\ttest_script_2\t3\tset\tsize\t90",
                    "8\t0.001961800\ttest_script_2\t3\tsend\t0\tumts_queue_cpch_1",
                    "9\t0.001961800\tumts_queue_cpch_1\t3\tarrive\t0\t",
                    "9\t0.001961800\tumts_queue_cpch_1\t3\tset\tpower\t8",
                    "9\t0.001961800\tumts_queue_cpch_1\t2\tdestroy\t\t",
                    "9\t0.001961800\tumts_queue_cpch_1\t3\tset\temission_time\t0.004039",
                    "9\t0.001961800\tumts_queue_cpch_1\t4\tcopy\t3\t",
                    "9\t0.001961800\tumts_queue_cpch_1\t4\tinsert\t1\t0",
                    "9\t0.001961800\tumts_queue_cpch_1\t3\tdestroy\t\t",
                    "11\t0.002596500\tumts_queue_cpch_1\t4\tremove\t1\t0",
                    "11\t0.002596500\tumts_queue_cpch_1\t4\tdestroy\t\t"}},
        // Three packets in one slot: each collides, goes up to power 2 and
        // waits in the list, released in list order at the end.
        RecordCase{"BurstOfThreeColliding",
                   {{in_slot(3, 0.5), {.id = 1}}, {in_slot(3, 0.5), {.id = 2}}, {in_slot(3, 0.5), {.id = 3}}},
                   in_slot(4, 0.5),
                   {"6\t0.002019500\ttest_script_2\t1\tcreate\tumts_packet\t",
                    "6\t0.002019500\ttest_script_2\t1\tset\tid\t1",
                    "6\t0.002019500\ttest_script_2\t1\tset\tgenerated_time\t0.0020195",
                    "6\t0.002019500\ttest_script_2\t1\tset\temission_time\t0.0020195",
                    "6\t0.002019500\ttest_script_2\t1\tset\ttype\t0",
                    "6\t0.002019500\ttest_script_2\t1\tset\tfailure\t0",
                    "6\t0.002019500\ttest_script_2\t1\tset\tpower\t1",
                    "6\t0.002019500\ttest_script_2\t1\tset\tpriority\t0",
                    "6\t0.002019500\ttest_script_2\t1\tset\tsize\t90",
                    "6\t0.002019500\ttest_script_2\t1\tsend\t0\tumts_queue_cpch_1",
                    "7\t0.002019500\ttest_script_2\t2\tcreate\tumts_packet\t",
                    "7\t0.002019500\ttest_script_2\t2\tset\tid\t2",
                    "7\t0.002019500\ttest_script_2\t2\tset\tgenerated_time\t0.0020195",
                    "7\t0.002019500\ttest_script_2\t2\tset\temission_time\t0.0020195",
                    "7\t0.002019500\ttest_script_2\t2\tset\ttype\t0",
                    "7\t0.002019500\ttest_script_2\t2\tset\tfailure\t0",
                    "7\t0.002019500\ttest_script_2\t2\tset\tpower\t1",
                    "7\t0.002019500\ttest_script_2\t2\tset\tpriority\t0",
                    "7\t0.002019500\ttest_script_2\t2\tset\tsize\t90",
                    "7\t0.002019500\ttest_script_2\t2\tsend\t0\tumts_queue_cpch_1",
                    "8\t0.002019500\ttest_script_2\t3\tcreate\tumts_packet\t",
                    "8\t0.002019500\ttest_script_2\t3\tset\tid\t3",
                    "8\t0.002019500\ttest_script_2\t3\tset\tgenerated_time\t0.0020195",
                    "8\t0.002019500\ttest_script_2\t3\tset\temission_time\t0.0020195",
                    "8\t0.002019500\ttest_script_2\t3\tset\ttype\t0",
                    "8\t0.002019500\ttest_script_2\t3\tset\tfailure\t0",
                    "8\t0.002019500\ttest_script_2\t3\tset\tpower\t1",
                    "8\t0.002019500\ttest_script_2\t3\tset\tpriority\t0",
                    "8\t0.002019500\ttest_script_2\t3\tset\tsize\t90",
                    "8\t0.002019500\ttest_script_2\t3\tsend\t0\tumts_queue_cpch_1",
                    "9\t0.002019500\tumts_queue_cpch_1\t1\tarrive\t0\t",
                    "9\t0.002019500\tumts_queue_cpch_1\t4\tcopy\t1\t",
                    "9\t0.002019500\tumts_queue_cpch_1\t1\tdestroy\t\t",
                    "10\t0.002019500\tumts_queue_cpch_1\t2\tarrive\t0\t",
                    "10\t0.002019500\tumts_queue_cpch_1\t2\tset\tpower\t2",
                    "10\t0.002019500\tumts_queue_cpch_1\t4\tset\tpower\t2",
                    "10\t0.002019500\tumts_queue_cpch_1\t4\tset\temission_time\t0.004039",
                    "10\t0.002019500\tumts_queue_cpch_1\t5\tcopy\t4\t",
                    "10\t0.002019500\tumts_queue_cpch_1\t5\tinsert\t1\t0",
                    "10\t0.002019500\tumts_queue_cpch_1\t4\tdestroy\t\t",
                    "10\t0.002019500\tumts_queue_cpch_1\t2\tset\temission_time\t0.004039",
                    "10\t0.002019500\tumts_queue_cpch_1\t6\tcopy\t2\t",
                    "10\t0.002019500\tumts_queue_cpch_1\t6\tinsert\t1\t0",
                    "10\t0.002019500\tumts_queue_cpch_1\t2\tdestroy\t\t",
                    "11\t0.002019500\tumts_queue_cpch_1\t3\tarrive\t0\t",
                    "11\t0.002019500\tumts_queue_cpch_1\t3\tset\tpower\t2",
                    "11\t0.002019500\tumts_queue_cpch_1\t3\tset\temission_time\t0.004039",
                    "11\t0.002019500\tumts_queue_cpch_1\t7\tcopy\t3\t",
                    "11\t0.002019500\tumts_queue_cpch_1\t7\tinsert\t1\t0",
                    "11\t0.002019500\tumts_queue_cpch_1\t3\tdestroy\t\t",
                    "13\t0.002596500\tumts_queue_cpch_1\t7\tremove\t1\t0",
                    "13\t0.002596500\tumts_queue_cpch_1\t6\tremove\t1\t1",
                    "13\t0.002596500\tumts_queue_cpch_1\t5\tremove\t1\t2",
                    "13\t0.002596500\tumts_queue_cpch_1\t7\tdestroy\t\t",
                    "13\t0.002596500\tumts_queue_cpch_1\t6\tdestroy\t\t",
                    "13\t0.002596500\tumts_queue_cpch_1\t5\tdestroy\t\t"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace cpchsim::models_test
