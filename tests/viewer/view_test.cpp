// The run viewer through the built command: the folder it writes in, the
// records it needs, the packet record's option; and the page's data through
// the library (escaping, the window, the event budget).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <cpchsim/viewer/page_data.hpp>
#include <cpchsim/viewer/view_files.hpp>

#include "command_test_support.hpp"

namespace cpchsim::viewer {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::run_cpchsim;
using test_support::TempDir;
using test_support::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

// A result folder with every record the page needs, of a short default run.
void write_records(const fs::path& out) {
    // The page data test relies on this duration: it expects the whole page to end at 0.2 and cuts
    // a window of 0.05 to 0.1 out of it.
    const auto made = run_cpchsim({"run", "--duration", "0.2", "--out", out.string(), "--trace", "--animate",
                                   "--packets", "--vectors", "--quiet"});
    // A fatal assertion can only stand in a function that returns void, so this helper fills the
    // folder it is given and returns nothing.
    ASSERT_EQ(made.status, 0) << made.err;
}

struct FolderCase {
    // Besides naming the test, the value "EmptyFolder" decides whether the folder is created when
    // files is empty.
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // already in the view's folder
    // Whether both commands, view and run --view, must accept the folder.
    bool written;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class ViewFolderTest : public ::testing::TestWithParam<FolderCase> {};

// Both ways of writing a page are tried in turn on the same folder, so the second command meets
// whatever the first one left there.
TEST_P(ViewFolderTest, WritesOnlyWhereNoUsersFileIs) {
    const FolderCase& c = GetParam();
    TempDir dir;
    write_records(dir / "out");
    const fs::path view = dir / "view";
    // NewFolder and EmptyFolder both list no files, so only the name tells them apart. Renaming
    // EmptyFolder here or in the table alone would turn it into a second NewFolder.
    if (!c.files.empty() || c.name == "EmptyFolder") fs::create_directories(view);
    for (const auto& [name, text] : c.files) write_text(view / name, text);

    // In the cases that are written, run --view comes second and so also has to replace the page
    // that view has just made, even where the folder was new.
    for (const auto& args :
         {std::vector<std::string>{"view", (dir / "out").string(), "--out", view.string()},
          std::vector<std::string>{"run", "--duration", "0.1", "--view", view.string(), "--quiet"}}) {
        const auto done = run_cpchsim(args);
        if (c.written) {
            EXPECT_EQ(done.status, 0) << done.err;
            // The data element shows that a real page was written; the "old page" text of
            // EarlierView does not contain it.
            EXPECT_THAT(read_text(view / "index.html"),
                        HasSubstr("<script type=\"application/json\" id=\"run-data\">"));
        } else {
            EXPECT_EQ(done.status, 1) << args[0];
            EXPECT_THAT(done.err, HasSubstr("no view of cpchsim wrote")) << args[0];
            EXPECT_THAT(done.out, Not(HasSubstr("fingerprint"))) << "refused before the run";
        }
        // Checked after each command and for both results. After a refusal each listed file must
        // be unchanged, the page included; after a success the marker must still have exactly the
        // text given in the table.
        for (const auto& [name, text] : c.files) {
            if (name == "index.html" && c.written) continue;  // the earlier view's page, replaced
            EXPECT_EQ(read_text(view / name), text) << name << " is kept";
        }
    }
    // A run's own records folder (run --view without --out) is taken away again.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_THAT(entry.path().filename().string(), Not(::testing::EndsWith(".records"))) << entry.path();
}

// Three cases are accepted: no folder, an empty one, and one with the marker and the page alone.
// The others show that one extra file is enough for a refusal, that a page without a marker counts
// as the user's, and that a marker is judged by its text, since "x" under the right name is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Viewer, ViewFolderTest,
    ::testing::Values(
        FolderCase{"NewFolder", {}, true}, FolderCase{"EmptyFolder", {}, true},
        FolderCase{"EarlierView",
                   {{".cpchsim-view", "cpchsim view: this folder holds a page written by cpchsim\n"},
                    {"index.html", "old page"}},
                   true},
        FolderCase{"UsersFile", {{"notes.txt", "mine"}}, false},
        FolderCase{"UsersPage", {{"index.html", "my page"}}, false},
        FolderCase{"ViewWithUsersFile",
                   {{".cpchsim-view", "cpchsim view: this folder holds a page written by cpchsim\n"},
                    {"index.html", "old page"},
                    {"notes.txt", "mine"}},
                   false},
        FolderCase{"ForgedMarker", {{".cpchsim-view", "x"}, {"index.html", "my page"}}, false}),
    [](const auto& info) { return info.param.name; });

// As the README shows it: cpchsim view out writes out_view/index.html.
TEST(ViewRecords, ThePageGoesBesideTheResultFolderByDefault) {
    TempDir dir;
    write_records(dir / "out");
    // The second argument makes the temporary folder the working directory, so the relative name
    // "out" is found there and the printed path is relative too.
    const auto done = run_cpchsim({"view", "out"}, dir.path());
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_THAT(done.out, HasSubstr("wrote out_view/index.html"));
    EXPECT_TRUE(fs::exists(dir / "out_view" / "index.html"));
    // Without the marker, a later view into this folder would be refused, as in the UsersPage
    // case.
    EXPECT_TRUE(fs::exists(dir / "out_view" / ".cpchsim-view"));
}

TEST(ViewRecords, AFolderWithoutTheRecordsNamesWhatIsMissingAndHowToWriteIt) {
    TempDir dir;
    // Only --vectors is given, so the result folder is valid but lacks the other three records,
    // and the message must name exactly those.
    ASSERT_EQ(
        run_cpchsim({"run", "--duration", "0.1", "--out", (dir / "out").string(), "--vectors", "--quiet"})
            .status,
        0);
    const auto partial = run_cpchsim({"view", (dir / "out").string()});
    EXPECT_EQ(partial.status, 1);
    EXPECT_THAT(partial.err, HasSubstr("has no trace.txt, animation.tsv, packets.tsv, which the page needs"));
    // The options come in the same order as the missing files, ready to be added to the run
    // command.
    EXPECT_THAT(partial.err, HasSubstr("--trace --animate --packets"));
    // A failed view must not leave an empty folder behind.
    EXPECT_FALSE(fs::exists(dir / "out_view"));

    // A folder without run.json is a different fault from one with missing records, and gets its
    // own message.
    fs::create_directories(dir / "empty");
    const auto empty = run_cpchsim({"view", (dir / "empty").string()});
    EXPECT_EQ(empty.status, 1);
    EXPECT_THAT(empty.err, HasSubstr("holds no result set (no run.json)"));
}

TEST(ViewRecords, ARecordOptionWithoutFileNeedsTheResultFolder) {
    // Given without a FILE, these options write into the folder named by --out; with neither,
    // there is nowhere to put the record.
    for (const std::string option : {"--animate", "--packets"}) {
        const auto done = run_cpchsim({"run", "--duration", "0.1", option, "--quiet"});
        EXPECT_EQ(done.status, 1) << option;
        EXPECT_THAT(done.err, HasSubstr(option + ": give a FILE, or --out DIR")) << done.err;
    }
    // A window only limits what a page holds, so it is refused when no page is asked for.
    const auto window = run_cpchsim({"run", "--duration", "0.1", "--view-window", "0:1", "--quiet"});
    EXPECT_EQ(window.status, 1);
    EXPECT_THAT(window.err, HasSubstr("--view-window: needs --view DIR"));
}

// A record's FILE may be a scenario meant for the run ("--packets my.toml"):
// only a record of its kind is replaced.
TEST(ViewRecords, ARecordFileReplacesOnlyARecordOfItsKind) {
    TempDir dir;
    for (const std::string option : {"--animate", "--packets"}) {
        // Written afresh for each option, so that the second pass does not depend on what the
        // first did to the file.
        write_text(dir / "mine.toml", "[run]\n");
        const auto refused =
            run_cpchsim({"run", "--duration", "0.1", option, (dir / "mine.toml").string(), "--quiet"});
        EXPECT_EQ(refused.status, 1) << option;
        EXPECT_THAT(refused.err, HasSubstr("exists and is not a record this option wrote"));
        EXPECT_EQ(read_text(dir / "mine.toml"), "[run]\n");
        // Dropping the two dashes gives each option its own file: "--animate" writes animate.tsv
        // and "--packets" writes packets.tsv.
        const std::string record = (dir / (option.substr(2) + ".tsv")).string();
        // The first run creates the record; the second finds it there and must recognise it as its
        // own kind and replace it.
        for (int again = 0; again < 2; ++again)
            EXPECT_EQ(run_cpchsim({"run", "--duration", "0.1", option, record, "--quiet"}).status, 0)
                << option;
    }
}

// The packet record changes nothing of the run it records.
TEST(PacketRecord, LeavesTheResultsAsTheyAre) {
    TempDir dir;
    const auto fingerprint = [](const std::string& csv) {
        // The search starts at a line feed so that only a line beginning with the label matches.
        // Of the 30 characters taken, 13 are the line feed, label and comma, which leaves 17 for
        // what follows.
        const auto at = csv.find("\nfingerprint,");
        return at == std::string::npos ? std::string("none") : csv.substr(at, 30);
    };
    // Three runs that differ only in recording: no packet record, one in the result folder, and
    // one in a named file without a result folder.
    const auto plain = run_cpchsim(
        {"run", "--duration", "3", "--out", (dir / "plain").string(), "--quiet", "--format", "csv"});
    const auto recorded = run_cpchsim({"run", "--duration", "3", "--out", (dir / "recorded").string(),
                                       "--packets", "--quiet", "--format", "csv"});
    const auto alone = run_cpchsim({"run", "--duration", "3", "--packets", (dir / "packets.tsv").string(),
                                    "--quiet", "--format", "csv"});
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(fingerprint(plain.out), fingerprint(recorded.out));
    EXPECT_EQ(fingerprint(plain.out), fingerprint(alone.out));
    // The run called alone has no result folder, so these files are compared between the other two
    // only.
    for (const std::string file : {"scalars.csv", "statistics.csv"})
        EXPECT_EQ(read_text(dir / "plain" / file), read_text(dir / "recorded" / file)) << file;
    // Where the record is written must not change its content, byte for byte.
    EXPECT_EQ(read_text(dir / "recorded" / "packets.tsv"), read_text(dir / "packets.tsv"));
}

TEST(PageData, NamesCannotEndTheirScriptElement) {
    const std::string text = script_safe_json_string("</script><!-- & \u2028\u2029 \"q\"");
    EXPECT_EQ(text, "\"\\u003c/script\\u003e\\u003c!-- \\u0026 \\u2028\\u2029 \\\"q\\\"\"");
    EXPECT_EQ(html_text("<b a=\"1\">'&'</b>"), "&lt;b a=&quot;1&quot;&gt;&#39;&amp;&#39;&lt;/b&gt;");
}

TEST(PageData, TheWindowAndTheEventBudgetBoundWhatThePageHolds) {
    TempDir dir;
    write_records(dir / "out");
    // Throws ViewError if a record is missing, so it also depends on write_records having asked
    // for all of them.
    const RecordFiles records = records_in(dir / "out");

    // An empty window leaves both ends unset, which means the whole run.
    const PageData all = make_page_data(records, {});
    EXPECT_FALSE(all.cut);
    EXPECT_EQ(all.to, 0.2);

    const PageData part = make_page_data(records, parse_time_window("0.05:0.1"));
    // Exact comparison is meant: the page reports the ends as they were parsed, not the times of
    // the nearest events.
    EXPECT_EQ(part.from, 0.05);
    EXPECT_EQ(part.to, 0.1);
    EXPECT_LT(part.events, all.events);
    EXPECT_GT(part.events, 0u);

    // A budget of 100 stands in for the default of 250000, so that a short run is enough to reach
    // it.
    const PageData budget = make_page_data(records, {}, 100);
    EXPECT_TRUE(budget.cut);
    EXPECT_LE(budget.events, 100u);
    // Events at the time where the page ends are left out together, so the count may fall short of
    // the budget. The two bounds accept 91 to 100, at most nine left out.
    EXPECT_GT(budget.events, 90u) << "only the events of the time it ends at are left out";
    // The end moves back to the time the page really reaches, so it does not claim the part that
    // was cut.
    EXPECT_LT(budget.to, 0.2);
    EXPECT_THAT(budget.json, HasSubstr("\"cut\":true"));

    // Three ways to be malformed: no colon, an end before the start, and a side that is not a
    // number.
    EXPECT_THROW(parse_time_window("1"), ViewError);
    EXPECT_THROW(parse_time_window("2:1"), ViewError);
    EXPECT_THROW(parse_time_window("a:1"), ViewError);
    // An empty side is valid and stays unset, which stands for the start of the run; it is not
    // stored as 0.
    EXPECT_FALSE(parse_time_window(":3").from.has_value());
}

}  // namespace
}  // namespace cpchsim::viewer
