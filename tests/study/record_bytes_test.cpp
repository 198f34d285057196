// A run record travels from a worker (or a rank) to the coordinator as
// bytes: every field comes back as it was, doubles bit for bit, and bytes
// cut short or not a record are refused with an error, never misread.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <cpchsim/study/job.hpp>

namespace cpchsim::study {
namespace {

// Encodes one record of boundary values with to_bytes, decodes it with record_from_bytes and
// compares the two field by field. The refusal test shortens that record's command line, then
// gives the decoder its proper prefixes, a copy with one extra byte and the bytes of a Job,
// expecting std::runtime_error each time. Both tests start from edge_record, so a value changed
// there affects both. Doubles are compared by their bits, because the record holds NaN and -0.0.
constexpr double inf = std::numeric_limits<double>::infinity();

// Values at the edges of each width the bytes give them.
RunRecord edge_record() {
    RunRecord r;
    r.point_id = 1234567;
    r.point_key = R"({"src.count":4})";
    r.replication = 999999;
    // 2^63 - 1 is the largest value a signed 64-bit integer can also hold; events below needs all
    // 64 bits unsigned.
    r.seed = (std::uint64_t{1} << 63) - 1;
    r.command_line = std::string(70000, 'c');  // longer than 65535 bytes
    r.status = RunStatus::ModelErrors;
    r.ended = "completed with model errors";
    // An empty string, non-ASCII text and 300 bytes, more than a one-byte length can count.
    r.end_reason = {"", "line ünïcode ✓", std::string(300, 'r')};
    r.sim_time = std::nan("");
    r.duration = -0.0;
    r.events = std::numeric_limits<std::uint64_t>::max();
    r.wall_seconds = 0.1;
    // 255 is the last value that fits one byte, and 65536 below is the first that no longer fits
    // two.
    r.warnings = 255;
    r.model_errors = 65536;
    r.fingerprint = 0x8000000000000001ULL;
    // 1e308 and -1e-300 lie outside the range of float, while 3e38 is still inside it but not
    // exact there. Whole numbers such as -128.0, 127.0 and 2^32 would show an encoder that turns
    // them into integers and loses the type or the bits.
    const double values[] = {0.5,   inf,     -inf,  std::numeric_limits<double>::denorm_min(),
                             1e308, -1e-300, 3e38,  1.0,
                             0.0,   -128.0,  127.0, 4294967296.0,
                             -1.5,  2.0,     7.0,   1e-7,
                             42.25};
    for (std::size_t i = 0; i < std::size(values); ++i)
        r.scalars.push_back({"queue", "umts_queue_cpch", "scalar " + std::to_string(i), values[i]});
    // A count of 0 beside NaN and both infinities; the next row's count, 2^40, does not fit 32
    // bits.
    r.statistics.push_back({"src[0]", "umts_source", "delay", 0, std::nan(""), inf, -inf, 0.0});
    r.statistics.push_back({"src[1]", "umts_source", "delay", 1ULL << 40, 1.25, -3.0, 9.5, 1e-9});
    r.messages.push_back({12.5, 70000, "queue", "model_error", std::string(4096, 'm')});
    r.messages.push_back({0.0, 0, "", "note", ""});
    r.measures.push_back({"throughput S", 0.123456789012345678});
    r.audit_ok = -1;
    r.audit_note = "";
    r.provenance = {"0.1", "abcdef", "gcc 12", {"/m/a.so", "/m/b.so"}, {"01", "02"}, "host", "t0", "t1"};
    return r;
}

// Plain == would fail for NaN, which never equals itself, and would pass 0.0 for -0.0; comparing
// bit patterns gets both right.
bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

TEST(RecordBytes, EveryFieldComesBackAsItWas) {
    const RunRecord sent = edge_record();
    const RunRecord got = record_from_bytes(to_bytes(sent));
    EXPECT_EQ(got.point_id, sent.point_id);
    EXPECT_EQ(got.point_key, sent.point_key);
    EXPECT_EQ(got.replication, sent.replication);
    EXPECT_EQ(got.seed, sent.seed);
    EXPECT_EQ(got.command_line, sent.command_line);
    EXPECT_EQ(got.status, sent.status);
    EXPECT_EQ(got.ended, sent.ended);
    EXPECT_EQ(got.end_reason, sent.end_reason);
    EXPECT_TRUE(same(got.sim_time, sent.sim_time));
    EXPECT_TRUE(same(got.duration, sent.duration));
    EXPECT_EQ(got.events, sent.events);
    EXPECT_TRUE(same(got.wall_seconds, sent.wall_seconds));
    EXPECT_EQ(got.warnings, sent.warnings);
    EXPECT_EQ(got.model_errors, sent.model_errors);
    EXPECT_EQ(got.fingerprint, sent.fingerprint);
    // Must stop the test on a mismatch: the loop indexes got by the size of sent and would read
    // past the end of a shorter vector.
    ASSERT_EQ(got.scalars.size(), sent.scalars.size());
    for (std::size_t i = 0; i < sent.scalars.size(); ++i) {
        EXPECT_EQ(got.scalars[i].process, sent.scalars[i].process);
        EXPECT_EQ(got.scalars[i].model, sent.scalars[i].model);
        EXPECT_EQ(got.scalars[i].name, sent.scalars[i].name);
        EXPECT_TRUE(same(got.scalars[i].value, sent.scalars[i].value)) << sent.scalars[i].name;
    }
    ASSERT_EQ(got.statistics.size(), sent.statistics.size());
    for (std::size_t i = 0; i < sent.statistics.size(); ++i) {
        const auto &g = got.statistics[i], &s = sent.statistics[i];
        // The doubles stay out of the tuples, whose == would reject the NaN in the first row.
        EXPECT_EQ(std::tie(g.process, g.model, g.name, g.count),
                  std::tie(s.process, s.model, s.name, s.count));
        EXPECT_TRUE(same(g.sum, s.sum) && same(g.min, s.min) && same(g.max, s.max) && same(g.rate, s.rate));
    }
    ASSERT_EQ(got.messages.size(), sent.messages.size());
    for (std::size_t i = 0; i < sent.messages.size(); ++i) {
        const auto &g = got.messages[i], &s = sent.messages[i];
        EXPECT_TRUE(same(g.time, s.time));
        EXPECT_EQ(std::tie(g.event, g.process, g.kind, g.text), std::tie(s.event, s.process, s.kind, s.text));
    }
    ASSERT_EQ(got.measures.size(), 1u);
    EXPECT_EQ(got.measures[0].name, sent.measures[0].name);
    EXPECT_TRUE(same(got.measures[0].value, sent.measures[0].value));
    EXPECT_EQ(got.audit_ok, sent.audit_ok);
    EXPECT_EQ(got.audit_note, sent.audit_note);
    const auto &g = got.provenance, &s = sent.provenance;
    EXPECT_EQ(std::tie(g.cpchsim_version, g.git_commit, g.compiler, g.module_paths, g.module_hashes, g.host,
                       g.started, g.finished),
              std::tie(s.cpchsim_version, s.git_commit, s.compiler, s.module_paths, s.module_hashes, s.host,
                       s.started, s.finished));
}

TEST(RecordBytes, BytesCutShortOrOfAnotherKindAreRefused) {
    RunRecord small = edge_record();
    // The loop below decodes once per byte of the encoding, so the 70000-byte command line would
    // make it far longer.
    small.command_line = "cpchsim run";
    const std::string bytes = to_bytes(small);
    // Runs from the empty input to one byte short of the whole; the full length is left out
    // because it is valid.
    for (std::size_t size = 0; size < bytes.size(); ++size)
        EXPECT_THROW(record_from_bytes(std::string_view(bytes).substr(0, size)), std::runtime_error)
            << "cut at " << size;
    // A complete record followed by one more byte is refused too, so the decoder has to account
    // for its whole input.
    EXPECT_THROW(record_from_bytes(bytes + '\0'), std::runtime_error);
    Job job;
    EXPECT_THROW(record_from_bytes(to_bytes(job)), std::runtime_error) << "a job is no record";
    try {
        // Decodes again only to read the message; the EXPECT_THROW above already fails if nothing
        // is thrown.
        record_from_bytes(to_bytes(job));
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "a run record could not be read: the record has no \"status\"");
    }
}

}  // namespace
}  // namespace cpchsim::study
