// Scripted tables: values read from a data file and replayed in order.
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "dist_test_support.hpp"

namespace {

using dist_test::DistTest;
using dist_test::Report;

// The length of the expected list decides how many draws are made, so a list longer than the file
// also tests the wrap.
struct ReplayCase {
    const char* file;
    std::vector<double> draws;  // the first draws, in order
};

class ScriptedReplay : public DistTest, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(ScriptedReplay, DrawsTheFileValuesCyclically) {
    const ReplayCase& c = GetParam();
    DistHandle* handle = oms_dist_load_from_string(("scripted(" + std::string(c.file) + ")").c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(handle->name, "scripted");
    EXPECT_EQ(handle->kernel_dist, nullptr);
    EXPECT_EQ(handle->ref_count, 1);

    // The empty script and the zero call count below show that replay takes no uniforms.
    script_uniforms({});
    std::vector<double> draws;
    for (std::size_t i = 0; i < c.draws.size(); ++i) {
        draws.push_back(oms_dist_outcome(handle));
    }
    EXPECT_EQ(draws, c.draws);
    EXPECT_EQ(uniform_calls(), 0);
    EXPECT_TRUE(reports().empty());
    oms_dist_destroy(handle);
}

// A line counts through its leading number only, and a line without one is the value 0.0. Such
// lines keep their place in the order, so the fifth draw of mixed is its first value again.
INSTANTIATE_TEST_SUITE_P(Files, ScriptedReplay,
                         ::testing::Values(ReplayCase{"values", {1, 2, 3, 1, 2, 3, 1}},
                                           ReplayCase{"single", {7.25, 7.25, 7.25}},
                                           // " 4.5abc", "abc", "-2e1" and an empty line
                                           ReplayCase{"mixed", {4.5, 0.0, -20.0, 0.0, 4.5}},
                                           // No entries: nothing to replay, every draw is 0.0.
                                           ReplayCase{"empty", {0.0, 0.0}}),
                         [](const auto& info) { return std::string(info.param.file); });

using ScriptedFile = DistTest;

TEST_F(ScriptedFile, EachLoadHasItsOwnReplayPosition) {
    DistHandle* first = oms_dist_load_from_string("scripted(values)");
    DistHandle* second = oms_dist_load_from_string("scripted(values)");
    ASSERT_NE(first, second);
    EXPECT_EQ(oms_dist_outcome(first), 1.0);
    EXPECT_EQ(oms_dist_outcome(first), 2.0);
    EXPECT_EQ(oms_dist_outcome(second), 1.0);
    // next_value is the index, from 0, of the value to be drawn next.
    EXPECT_EQ(first->replay.next_value, 2);
    EXPECT_EQ(second->replay.next_value, 1);
    oms_dist_destroy(first);
    oms_dist_destroy(second);
}

TEST_F(ScriptedFile, ReplayUsesTheIndexItIsGiven) {
    DistHandle* handle = oms_dist_load_from_file("scripted", "values");
    // Index 2 selects the last of the three values, so the caller's index wraps to 0, while the
    // handle's own position stays untouched.
    int32_t index = 2;
    EXPECT_EQ(oms_dist_scripted_file_outcome(handle, &index), 3.0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(handle->replay.next_value, 0);
    oms_dist_destroy(handle);
}

TEST_F(ScriptedFile, TableUnderAnotherNameStillReplays) {
    DistHandle* handle = oms_dist_load_from_file("arrivals", "values");
    EXPECT_STREQ(handle->name, "arrivals");
    EXPECT_EQ(oms_dist_outcome(handle), 1.0);
    EXPECT_EQ(oms_dist_outcome(handle), 2.0);
    // The mean is (1 + 2 + 3) / 3 and nothing is reported, so the loaded table decides how the
    // handle is treated, not the name; an unknown kind would give the first-argument fallback with
    // its message.
    EXPECT_DOUBLE_EQ(oms_dist_mean_compute(handle), 2.0);
    EXPECT_TRUE(reports().empty());
    oms_dist_destroy(handle);
}

TEST_F(ScriptedFile, ScaleLeavesTheValuesAlone) {
    // The factor 10 has no effect on a table: the draws are the file's values, not 10, 20 and 30.
    DistHandle* handle = oms_dist_scaled_load_from_string("scripted(values)", 10.0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(oms_dist_outcome(handle), 1.0);
    EXPECT_EQ(oms_dist_outcome(handle), 2.0);
    EXPECT_EQ(oms_dist_outcome(handle), 3.0);
    oms_dist_destroy(handle);
}

TEST_F(ScriptedFile, UnreadableFileGivesThreeLinesAndAHandleThatDrawsZero) {
    DistHandle* handle = oms_dist_load_from_string("scripted(no_such_file)");
    ASSERT_NE(handle, nullptr);
    // One report with three lines, not three reports; the first two literals join into a single
    // line.
    EXPECT_EQ(
        reports(),
        (std::vector<Report>{{"prim_prg_odb_print_minor",
                              {"Unable to read file: \"no_such_file\". Please check the name of the file "
                               "you entered",
                               "Use \"cpchsim find-file no_such_file\" to verify that",
                               "file is contained in one of the directories in your \"data_dirs\"."}}}));
    EXPECT_EQ(oms_dist_outcome(handle), 0.0);
    EXPECT_EQ(oms_dist_outcome(handle), 0.0);
    oms_dist_destroy(handle);
}

// Values beyond a double's range in a data file follow the text rule.
TEST_F(ScriptedFile, OutOfRangeValuesBecomeInfinityOrZero) {
    DistHandle* handle = oms_dist_load_from_string("scripted(out_of_range)");
    ASSERT_NE(handle, nullptr);
    const double inf = std::numeric_limits<double>::infinity();
    // Zero results compare equal whatever their sign. The last two entries show that values within
    // range still read normally after the extreme ones.
    for (const double expected : {inf, 0.0, -inf, 0.0, 0.1, 1.1111111111111111e99}) {
        EXPECT_EQ(oms_dist_outcome(handle), expected);
    }
    EXPECT_TRUE(reports().empty());
    oms_dist_destroy(handle);
}

TEST_F(ScriptedFile, LongFileNameIsCutInTheMessage) {
    const std::string file_name(300, 'f');
    DistHandle* handle = oms_dist_load_from_file("scripted", file_name.c_str());
    ASSERT_EQ(reports().size(), 1u);
    const std::vector<std::string>& lines = reports()[0].lines;
    ASSERT_EQ(lines.size(), 3u);
    const std::string full_first = "Unable to read file: \"" + file_name + "\".";
    const std::string full_second = "Use \"cpchsim find-file " + file_name;
    // Each line keeps at most 127 characters. The fixed start of the first takes 22, which leaves
    // 105 of the 300 letters, so the closing quote and the advice are cut away; the third line
    // holds no name and comes through whole.
    EXPECT_EQ(lines[0], full_first.substr(0, 127));
    EXPECT_EQ(lines[1], full_second.substr(0, 127));
    EXPECT_EQ(lines[2], "file is contained in one of the directories in your \"data_dirs\".");
    oms_dist_destroy(handle);
}

TEST_F(ScriptedFile, LongNameIsCutToTheField) {
    const std::string name(100, 'n');
    DistHandle* handle = oms_dist_load_from_file(name.c_str(), "values");
    // The first 63 of the 100 characters are kept, and the load still gives a handle.
    EXPECT_EQ(std::string(handle->name), name.substr(0, 63));
    oms_dist_destroy(handle);
}

TEST_F(ScriptedFile, MomentsAreThoseOfTheTable) {
    DistHandle* values = oms_dist_load_from_string("scripted(values)");
    DistHandle* missing = oms_dist_load_from_string("scripted(no_such_table)");
    DistHandle* empty = oms_dist_load_from_string("scripted(empty)");
    oms_dist_outcome(values);  // the replay position does not matter
    // Drops the message from loading the missing table, so that the final check covers the moment
    // calls alone.
    reports().clear();

    EXPECT_DOUBLE_EQ(oms_dist_mean_compute(values), 2.0);
    // The squared distances 1, 0 and 1 are divided by the count 3, not by 2, which would give 1.
    EXPECT_DOUBLE_EQ(oms_dist_variance_compute(values), 2.0 / 3.0);
    // A table without values has moments of 0.0 and is not reported as an unknown distribution.
    for (const DistHandle* handle : {missing, empty}) {
        EXPECT_EQ(oms_dist_mean_compute(handle), 0.0);
        EXPECT_EQ(oms_dist_variance_compute(handle), 0.0);
    }
    EXPECT_TRUE(reports().empty());
    for (DistHandle* handle : {values, missing, empty}) {
        oms_dist_destroy(handle);
    }
}

TEST(ScriptedRelease, DestroyBeforeAnyCachedLoadIsSafe) {
    // A fresh process, so that no oms_dist_load has made the cache yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs without the fixture and so sets up its own data directories and sink. The
    // first sink swallows the unreadable-file message; the second turns a report during the
    // destroy calls into exit status 3, so status 0 means both handles were released in silence.
    EXPECT_EXIT(
        {
            cpchsim::testing::set_detached_data_dirs({DIST_TEST_DATA_DIR});
            cpchsim::testing::set_detached_sink([](std::string_view, const std::vector<std::string>&) {});
            DistHandle* table = oms_dist_load_from_file("scripted", "values");
            DistHandle* missing = oms_dist_load_from_file("scripted", "no_such_file_here");
            // Any kernel complaint (a bad release) fails the child.
            cpchsim::testing::set_detached_sink(
                [](std::string_view, const std::vector<std::string>&) { std::_Exit(3); });
            oms_dist_destroy(table);
            oms_dist_destroy(missing);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
