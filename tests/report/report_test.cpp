// The report of fixture stores through the built command: the page, its
// links, the figures' data against the summary, failed runs and precision,
// a missing gnuplot, bad requests and the single-figure `cpchsim plot`.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cpchsim/report/gnuplot.hpp>
#include <cpchsim/report/page.hpp>
#include <cpchsim/run_output/result_writers.hpp>
#include <cpchsim/study/results.hpp>
#include "command_test_support.hpp"
#include "report_fixture.hpp"

namespace cpchsim::report::testing {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::run_cpchsim;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- reading the page and the data files back ----------------------------

// Empty when every element is closed in order (void elements aside) and no
// '<' of text is left unescaped; else what is wrong.
std::string well_formed(const std::string& html) {
    // Void elements have no closing tag, so they must never reach the stack of open elements
    // below. With one on it, the next closing tag would look misplaced.
    static const std::vector<std::string> void_elements = {"meta", "img", "br", "hr", "link", "input"};
    // Stack of the elements still open, innermost last. A closing tag has to match the last entry,
    // so <b><i></b> is reported as "</b> closes i".
    std::vector<std::string> open;
    std::size_t at = 0;
    while ((at = html.find('<', at)) != std::string::npos) {
        const std::size_t end = html.find('>', at);
        if (end == std::string::npos) return "a tag is not closed at the end";
        const std::string tag = html.substr(at + 1, end - at - 1);
        // Moving past the '>' before the checks keeps the loop advancing when a doctype or comment
        // is skipped.
        at = end + 1;
        if (tag.rfind("!DOCTYPE", 0) == 0 || tag.rfind("!--", 0) == 0) continue;
        const bool closing = !tag.empty() && tag[0] == '/';
        // The name runs from after an optional '/' to the first space or '/'. For "a href=..."
        // that is "a". For "/td" nothing is found, and substr cuts the huge count down to the
        // rest, "td".
        std::string name =
            tag.substr(closing ? 1 : 0, tag.find_first_of(" />", closing ? 1 : 0) - (closing ? 1 : 0));
        // This is where unescaped text shows up: in "a < b" the characters after '<' begin with a
        // space, the name comes out empty, and the piece is reported as no tag. Upper-case names
        // are reported too.
        if (name.empty() ||
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos)
            return "not a tag: <" + tag + ">";
        if (closing) {
            if (open.empty() || open.back() != name)
                return "</" + name + "> closes " + (open.empty() ? "nothing" : open.back());
            open.pop_back();
        } else if (tag.back() != '/' &&
                   std::find(void_elements.begin(), void_elements.end(), name) == void_elements.end()) {
            open.push_back(name);
        }
    }
    // With several elements left open, the message names the innermost one.
    return open.empty() ? "" : "<" + open.back() + "> is never closed";
}

// The values of every href and src attribute that are not page anchors.
std::vector<std::string> linked_files(const std::string& html) {
    std::vector<std::string> files;
    // The leading space makes the match start at a whole attribute name, so something like
    // data-src="..." is not taken. The result holds the href targets first, then the src targets,
    // with duplicates kept.
    for (const std::string attribute : {" href=\"", " src=\""}) {
        for (std::size_t at = html.find(attribute); at != std::string::npos;
             at = html.find(attribute, at + 1)) {
            // The target runs from after the opening quote to the next quote and is kept as
            // written in the page. Callers join it to the report's folder, so it has to be a
            // relative path there.
            const std::size_t start = at + attribute.size();
            const std::string target = html.substr(start, html.find('"', start) - start);
            if (!target.empty() && target[0] != '#') files.push_back(target);
        }
    }
    return files;
}

// One data line. The columns stay text, so that they can be compared exactly with what
// format_number() gives, with no parsing or tolerance in between.
struct DataPoint {
    std::string x, mean, half_width, bar, n, sweep_value;
};
// One curve of a figure: the label as its comment line gives it and the points in file order.
struct DataSeries {
    std::string label;
    std::vector<DataPoint> points;
};

// A figure's data file: the blocks, each with the label of its comment line.
std::vector<DataSeries> read_data(const fs::path& file) {
    std::vector<DataSeries> series;
    std::istringstream in(read_text(file));
    const std::string marker = "# series ";
    for (std::string line; std::getline(in, line);) {
        // The marker has to be tested before the general '#' test, because a series line is itself
        // a comment line to gnuplot.
        if (line.rfind(marker, 0) == 0) {
            // The label is what follows the first ": ", so a line "# series 1: src.count = 4"
            // gives "src.count = 4", and a later ": " inside a label stays part of it.
            series.push_back({line.substr(line.find(": ") + 2), {}});
        } else if (!line.empty() && line[0] != '#') {
            std::istringstream fields(line);
            DataPoint p;
            fields >> p.x >> p.mean >> p.half_width >> p.bar >> p.n;
            // The sweep value is the last column and takes the rest of the line, since a text
            // value may hold spaces. Skipping white space first removes the separator that >> left
            // behind.
            std::getline(fields >> std::ws, p.sweep_value);
            // A data line belongs to the latest series line, so a file must have a series line
            // before its first point; back() on an empty list is undefined.
            series.back().points.push_back(p);
        }
    }
    return series;
}

// The names directly in `dir` that begin with a dot. Tests call it on the folder around the report
// to see that the command left no hidden working files there; folders below are not searched.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto name = entry.path().filename().string();
        if (name[0] == '.') names.push_back(name);
    }
    return names;
}

// A temporary folder with a freshly written store in it, one for each test that needs one, so that
// no test sees another's reports.
struct Fixture {
    // Declared before `db`, because members are initialised in this order and the store's path is
    // built from the folder.
    TempDir dir;
    fs::path db;
    explicit Fixture(FixtureKind kind) : db(dir / "study.db") { write_fixture_store(db, kind); }
    // Gives the path without creating it. Tests rely on that when they check that a refused or
    // interrupted command left no report.
    fs::path report() const { return dir / "report"; }
};

// File names of the figures drawn when no --scalar is given. Their order matches `measures` in
// CarryTheSummary, which pairs the two lists by index.
const char* const default_figures[] = {"throughput_S", "loss_ratio", "mean_access_delay_slots",
                                       "queue_Mean_preambule_number_Packet"};

// ---- the figures of a load sweep ------------------------------------------

struct AxisCase {
    std::string name;
    // GoogleTest calls this to describe the parameter; without it a failure would show the bytes
    // of the struct.
    friend void PrintTo(const AxisCase& c, std::ostream* os) { *os << c.name; }
    // Either empty or exactly two words, "--x" and its value: the test reads element 1 whenever
    // the list is not empty.
    std::vector<std::string> x_option;
    // The shape expected in each data file: the number of curves, then the number of points on
    // each of them.
    std::size_t series;
    std::size_t points;
    // True when the x column holds the mean offered load of the point, false when it holds the
    // value of the varied key itself.
    bool x_is_offered_load;
    bool log_x;
};

class SweepReport : public ::testing::TestWithParam<AxisCase> {};

// Compares the drawn data with a summary computed here from the same store through the library, so
// a point with a wrong label, place or number is found as well as a missing one.
TEST_P(SweepReport, CarryTheSummary) {
    const auto& c = GetParam();
    Fixture fixture(FixtureKind::Sweep);
    std::vector<std::string> args = {"report", fixture.db.string(), "--out", fixture.report().string()};
    args.insert(args.end(), c.x_option.begin(), c.x_option.end());
    const auto outcome = run_cpchsim(args);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("4 of 4 figures drawn"));
    EXPECT_THAT(leftovers(fixture.dir.path()), ::testing::IsEmpty());

    const std::string html = read_text(fixture.report() / "index.html");
    EXPECT_EQ(well_formed(html), "");
    // Checks the links in one direction, from page to disk. The loop over the measures below makes
    // sure the expected files are linked at all.
    for (const auto& file : linked_files(html))
        EXPECT_TRUE(fs::is_regular_file(fixture.report() / file)) << file << " is linked but missing";

    const study::Store store(fixture.db, study::Store::Mode::ReadOnly);
    const auto summary = study::summarize(store, 0.95);
    const std::vector<std::string> measures = {"throughput S", "loss ratio", "mean access delay (slots)",
                                               "Mean preambule number / Packet"};
    for (std::size_t m = 0; m < measures.size(); ++m) {
        const std::string name = default_figures[m];
        SCOPED_TRACE(name);
        for (const char* extension : {".svg", ".png", ".dat", ".gp"})
            EXPECT_THAT(linked_files(html), ::testing::Contains(name + extension));
        // A PNG file starts with a byte that is not text, followed by the letters PNG, hence three
        // characters from offset 1.
        EXPECT_EQ(read_text(fixture.report() / (name + ".png")).substr(1, 3), "PNG");
        EXPECT_THAT(read_text(fixture.report() / (name + ".svg")), HasSubstr("<svg"));
        // Compares two booleans, so the case fails both when a wanted log scale is absent and when
        // an unwanted one is set.
        EXPECT_EQ(read_text(fixture.report() / (name + ".gp")).find("set logscale x") != std::string::npos,
                  c.log_x);

        // Every point of the figure, found again in the summary by its series
        // label and its value of the sweep key.
        std::map<std::pair<std::string, std::string>, const study::SummaryRow*> rows;
        // The offered load is a summary row of its own. Indexing it by point id lets a measure's
        // row find the load of the same point, which is its x in figures against G.
        std::map<std::int64_t, const study::SummaryRow*> load;
        // False for both ways of asking for G, by default and by name. Testing for empty first
        // protects the access to element 1.
        const bool at_key = !c.x_option.empty() && c.x_option[1] != "G";
        // Index of the key along which the points of one curve differ. Against G that is still the
        // interarrival time, the store's first key, because G is computed for a point and is not a
        // key. For "src.count" the search gives 1.
        const std::size_t sweep =
            !at_key ? 0
                    : static_cast<std::size_t>(
                          std::find(summary.keys.begin(), summary.keys.end(), c.x_option[1]) -
                          summary.keys.begin());
        for (const auto& row : summary.rows) {
            // The label is built from the keys other than the sweep key, so label and sweep value
            // together name one point. With two keys, "src.count" = 4 gives the label and the
            // interarrival time gives the place on the curve.
            if (row.scalar == measures[m])
                rows[{series_label(summary, sweep, row.values), study::value_text(row.values[sweep])}] = &row;
            if (row.scalar == "offered load G") load[row.point_id] = &row;
        }
        const auto series = read_data(fixture.report() / (name + ".dat"));
        // The shape is checked before the points: the loops below would pass without a word on a
        // file with no series or a series with no points.
        ASSERT_EQ(series.size(), c.series);
        for (const auto& s : series) {
            ASSERT_EQ(s.points.size(), c.points) << s.label;
            for (const auto& p : s.points) {
                const auto found = rows.find({s.label, p.sweep_value});
                // Has to be an ASSERT, since the next line dereferences the iterator.
                ASSERT_NE(found, rows.end()) << s.label << " at " << p.sweep_value;
                const auto& row = *found->second;
                EXPECT_EQ(p.mean, run_output::format_number(row.mean));
                EXPECT_EQ(p.half_width, run_output::format_number(row.half_width));
                EXPECT_EQ(p.n, std::to_string(row.n));
                // Against G the x column is the load's mean in the command's number format.
                // Against a key it repeats the text of the sweep value in the last column.
                EXPECT_EQ(p.x, c.x_is_offered_load ? run_output::format_number(load.at(row.point_id)->mean)
                                                   : p.sweep_value);
            }
        }
    }
}

// The sweep has 6 x 2 = 12 points, and the axis decides how they split: along the interarrival
// time 2 curves of 6 points, along the count 6 curves of 2 points. The interarrival time and the
// load it sets get a log axis, the count a linear one.
INSTANTIATE_TEST_SUITE_P(
    Axes, SweepReport,
    ::testing::Values(
        // The interarrival time sets the load: by default the figures are against G.
        AxisCase{"DefaultIsOfferedLoad", {}, sweep_counts, sweep_loads, true, true},
        AxisCase{"AskedForOfferedLoad", {"--x", "G"}, sweep_counts, sweep_loads, true, true},
        AxisCase{"VariedKey", {"--x", "src.Interarrival Time"}, sweep_counts, sweep_loads, false, true},
        AxisCase{"OtherVariedKey", {"--x", "src.count"}, sweep_loads, sweep_counts, false, false}),
    [](const auto& info) { return info.param.name; });

// The rows of the page's summary table, cells joined by commas.
std::vector<std::string> summary_table_rows(const std::string& html) {
    std::vector<std::string> rows;
    // The table is found by its class and the rows are taken from its body, so header rows are
    // left out. On a page without the table each search starting at npos gives npos again, and the
    // result is empty.
    const std::size_t table = html.find("<table class=\"numbers\">");
    const std::size_t body = html.find("<tbody>", table);
    const std::size_t end = html.find("</tbody>", body);
    for (std::size_t at = html.find("<tr>", body); at != std::string::npos && at < end;
         at = html.find("<tr>", at + 1)) {
        std::string row;
        const std::size_t row_end = html.find("</tr>", at);
        // Bounded by the end of this row; otherwise the last cell would lead on into the next row.
        // A row <tr><td>6</td><td>1</td></tr> becomes "6,1".
        for (std::size_t cell = html.find("<td>", at); cell != std::string::npos && cell < row_end;
             cell = html.find("<td>", cell + 1)) {
            if (!row.empty()) row += ',';
            // 4 is the length of "<td>". Cells are matched by that exact text, so a cell with
            // attributes would not be collected.
            row += html.substr(cell + 4, html.find("</td>", cell) - cell - 4);
        }
        rows.push_back(row);
    }
    return rows;
}

// Ties three outputs together: the CSV files of the report equal what `results` prints, and the
// table of the page shows the numbers of the measures file after rounding.
TEST(SummaryTable, HasOneRowPerPointAndLinksTheNumbersOfResults) {
    Fixture fixture(FixtureKind::Sweep);
    ASSERT_EQ(run_cpchsim({"report", fixture.db.string(), "--out", fixture.report().string()}).status, 0);
    const auto results = run_cpchsim({"results", fixture.db.string(), "--format", "csv"});
    ASSERT_EQ(results.status, 0) << results.err;
    // Compared as whole texts, so column order, number format and line ends must agree too.
    EXPECT_EQ(read_text(fixture.report() / "summary.csv"), results.out);
    const auto measures = run_cpchsim({"results", fixture.db.string(), "--measures", "--format", "csv"});
    EXPECT_EQ(read_text(fixture.report() / "measures.csv"), measures.out);
    const std::string html = read_text(fixture.report() / "index.html");
    EXPECT_THAT(linked_files(html), ::testing::IsSupersetOf({"summary.csv", "measures.csv"}));
    // The page's rows: the keys, n and each measure as the table form rounds it.
    const auto rows = summary_table_rows(html);
    const auto csv = test_support::parse_csv(measures.out);
    // The CSV has a header line that the body of the page's table lacks, hence one more row there
    // and the i + 1 below.
    ASSERT_EQ(rows.size() + 1, csv.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = csv[i + 1];
        // With the sweep's two keys the first three columns are the key values and n. A fixture
        // with another number of keys would need other indexes here and in the loop below.
        std::string expected = r[0] + "," + r[1] + "," + r[2];
        // From column 3 on, each measure takes two columns, mean and half width. The condition c +
        // 1 < r.size() keeps the second read inside the row.
        for (std::size_t c = 3; c + 1 < r.size(); c += 2) {
            // Both numbers go into one call, as the table form rounds the mean together with its
            // half width. Rounding them separately here could give another text than the page has.
            const auto text = study::rounded(std::stod(r[c]), std::stod(r[c + 1]));
            expected += "," + text.mean + " &plusmn; " + text.half_width;
        }
        EXPECT_EQ(rows[i], expected);
    }
}

// ---- stores made by the study runner -----------------------------------------

struct RunnerCase {
    std::string name;
    std::string vary;  // the [study.vary] table's lines
    // Pieces of text to be found in the output of the command and in the page.
    std::string drawn;
    std::string page_says;
    friend void PrintTo(const RunnerCase& c, std::ostream* os) { *os << c.name; }
};

class ReportOfARealStudy : public ::testing::TestWithParam<RunnerCase> {};

// Goes the whole way from a study file to a page, with the store written by the runner and not by
// the fixture. Neither the store nor the report is named: s.toml leads to s.db, and s.db to
// s_report.
TEST_P(ReportOfARealStudy, IsWritten) {
    const auto& c = GetParam();
    TempDir dir;
    // The case's lines come last because they open a table of their own; keys added after them
    // would fall into [study.vary]. Empty lines leave a study with no varied key.
    test_support::write_text(dir / "s.toml",
                             "[run]\nduration = 1.0\n\n[[process]]\nname = \"src\"\nmodel = "
                             "\"umts_source\"\n\n[[process]]\nname = \"queue\"\nmodel = "
                             "\"umts_queue_cpch\"\n\n[study]\nseed = 3\nreplications = 2\n" +
                                 c.vary);
    const auto study = run_cpchsim({"study", "s.toml", "--jobs", "2", "--quiet"}, dir.path());
    ASSERT_EQ(study.status, 0) << study.err;
    const auto report = run_cpchsim({"report", "s.db"}, dir.path());
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_THAT(report.out, HasSubstr(c.drawn));
    const std::string html = read_text(dir / "s_report" / "index.html");
    EXPECT_EQ(well_formed(html), "");
    EXPECT_THAT(html, HasSubstr(c.page_says));
    for (const auto& file : linked_files(html))
        EXPECT_TRUE(fs::is_regular_file(dir / "s_report" / file)) << file << " is linked but missing";
}

// A store without a varied key is no error: the command still ends with status 0 and writes a
// page, which says why it has no figures.
INSTANTIATE_TEST_SUITE_P(
    Studies, ReportOfARealStudy,
    ::testing::Values(RunnerCase{"LoadSweep", "[study.vary]\n\"src.Interarrival Time\" = [6, 24]\n",
                                 "4 of 4 figures drawn", "Throughput S against offered load G"},
                      RunnerCase{"NoVariedKey", "", "0 of 0 figures drawn", "nothing to draw against"}),
    [](const auto& info) { return info.param.name; });

// ---- the default axis -------------------------------------------------------

// A summary of G alone over count x interarrival time (in the order given),
// G = count / interarrival time, or constant when `load_varies` is false.
study::Summary load_summary(bool count_first, bool load_varies) {
    // Built in memory, so that choose_axis() can be tested without a store or a command. It holds
    // 3 counts x 4 times = 12 points, and the time is the key with more values.
    study::Summary summary;
    summary.keys = count_first ? std::vector<std::string>{"src.count", "src.Interarrival Time"}
                               : std::vector<std::string>{"src.Interarrival Time", "src.count"};
    std::int64_t id = 0;
    for (const std::int64_t count : {1, 4, 16})
        for (const double time : {6.0, 12.0, 24.0, 48.0}) {
            study::SummaryRow row;
            row.point_id = ++id;
            // Values go by position and must follow the order of `keys`; a mismatch would exchange
            // the two parameters.
            row.values = count_first ? std::vector<study::ParameterValue>{count, time}
                                     : std::vector<study::ParameterValue>{time, count};
            row.process = study::derived_process;
            row.scalar = "offered load G";
            row.n = 3;
            // With a count of 4 and a time of 24, G is 4 / 24, about 0.167. The constant 0.5
            // stands for a study in which no key moves the load.
            row.mean = load_varies ? static_cast<double>(count) / time : 0.5;
            summary.rows.push_back(row);
        }
    return summary;
}

struct DefaultAxisCase {
    std::string name;
    bool count_first;
    bool load_varies;
    // What --x would say; empty leaves the choice to choose_axis().
    std::string wanted;
    std::string sweep_key;
    bool at_offered_load;
    friend void PrintTo(const DefaultAxisCase& c, std::ostream* os) { *os << c.name; }
};

class DefaultAxis : public ::testing::TestWithParam<DefaultAxisCase> {};

// The axis consists of two answers: the key the points run along, and whether they are placed at
// that key's value or at the offered load.
TEST_P(DefaultAxis, MostValues) {
    const auto& c = GetParam();
    const auto summary = load_summary(c.count_first, c.load_varies);
    const Axis axis = choose_axis(summary, c.wanted);
    // at() throws if the index is outside the keys, so a bad axis fails the test and does not read
    // past the list.
    EXPECT_EQ(summary.keys.at(axis.sweep_key), c.sweep_key);
    EXPECT_EQ(axis.at_offered_load, c.at_offered_load);
}

// The interarrival time wins with its 4 values against 3, whether it comes first or second. With a
// constant G the points stay at the key's own values, unless G is asked for by name, which is
// followed even then.
INSTANTIATE_TEST_SUITE_P(
    Studies, DefaultAxis,
    ::testing::Values(DefaultAxisCase{"LoadKeyFirst", false, true, "", "src.Interarrival Time", true},
                      DefaultAxisCase{"LoadKeySecond", true, true, "", "src.Interarrival Time", true},
                      DefaultAxisCase{"LoadNotSetByTheKey", true, false, "", "src.Interarrival Time", false},
                      DefaultAxisCase{"KeyAsked", true, true, "src.count", "src.count", false},
                      DefaultAxisCase{"LoadAsked", true, false, "G", "src.Interarrival Time", true}),
    [](const auto& info) { return info.param.name; });

// ---- failed runs, the audit, precision, escaping ---------------------------

TEST(TroubledReport, ShowsFailedAndFlaggedRunsAndUnmetPrecision) {
    Fixture fixture(FixtureKind::Troubled);
    const auto outcome = run_cpchsim({"report", fixture.db.string(), "--out", fixture.report().string()});
    // Failed and flagged runs are findings to report and not errors of the command, so the status
    // is still 0.
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("3 runs flagged"));
    const std::string html = read_text(fixture.report() / "index.html");
    EXPECT_EQ(well_formed(html), "");  // text from the store is escaped
    EXPECT_THAT(html, Not(HasSubstr("<script")));
    // The same text must be there in escaped form. Without this check, dropping it from the page
    // would satisfy the one above.
    EXPECT_THAT(html, HasSubstr("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; last words"));
    EXPECT_THAT(html, HasSubstr("crashed: killed by signal 11"));
    EXPECT_THAT(html, HasSubstr("setup_failed: src.count = 4 is out of range"));
    EXPECT_THAT(html, HasSubstr("audit: queue: generated"));
    EXPECT_THAT(html, HasSubstr("stopped at the maximum of replications"));
    EXPECT_THAT(html, HasSubstr("not reached yet"));
    EXPECT_THAT(html, HasSubstr("0 of 24 points reached it"));
    // The label of a series with quotes reaches gnuplot quoted, and it draws.
    EXPECT_THAT(
        read_text(fixture.report() / "throughput_S.gp"),
        HasSubstr("title 'src.count = 1, run.tie_order = it' . \"'\" . 's <lifo> & \"co\" `touch pwned` @x' "
                  "noenhanced"));
    EXPECT_TRUE(fs::is_regular_file(fixture.report() / "throughput_S.svg"));
    // The label holds `touch pwned` in backquotes, which gnuplot runs as a shell command in a
    // double-quoted string. A file of that name would show that the command ran.
    EXPECT_FALSE(fs::exists(fixture.report() / "pwned"));
}

// ---- without gnuplot -------------------------------------------------------

TEST(ReportWithoutGnuplot, SaysWhichPackageAndStillWritesTheTables) {
    Fixture fixture(FixtureKind::Sweep);
    TempDir empty_path;
    // Copied into a string before the change, because setenv() may invalidate the pointer that
    // getenv() returned.
    const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // The command inherits a PATH that leads to one empty folder, so a search for gnuplot finds
    // nothing whatever is installed on the machine.
    setenv("PATH", empty_path.path().c_str(), 1);
    const auto outcome = run_cpchsim({"report", fixture.db.string(), "--out", fixture.report().string()});
    // Restored before any check, so that a failing one cannot leave later tests of this process
    // without gnuplot.
    setenv("PATH", saved.c_str(), 1);
    // A missing gnuplot has a status of its own, apart from the 1 of a refused request, since the
    // report is written here except for its pictures.
    EXPECT_EQ(outcome.status, 2);
    EXPECT_THAT(outcome.err, HasSubstr("install the Debian package gnuplot-nox"));
    const std::string html = read_text(fixture.report() / "index.html");
    EXPECT_EQ(well_formed(html), "");
    EXPECT_THAT(html, HasSubstr("gnuplot-nox"));
    EXPECT_THAT(html, HasSubstr("<th>throughput S</th>"));
    // As no pictures exist, this also means that the page must not link to any.
    for (const auto& file : linked_files(html))
        EXPECT_TRUE(fs::is_regular_file(fixture.report() / file)) << file << " is linked but missing";
    // Data and scripts are written without gnuplot, so the figures can still be drawn from them by
    // hand.
    for (const char* name : default_figures) {
        EXPECT_TRUE(fs::is_regular_file(fixture.report() / (std::string(name) + ".dat")));
        EXPECT_TRUE(fs::is_regular_file(fixture.report() / (std::string(name) + ".gp")));
        EXPECT_FALSE(fs::exists(fixture.report() / (std::string(name) + ".svg")));
    }
}

// ---- interrupted while drawing ---------------------------------------------

// SIGTERM to the command and to its gnuplot (as a Ctrl-C reaches the whole
// foreground group) while a figure is drawn: nothing is left behind and the
// command ends by the signal. The gnuplot is a stand-in that says when it
// runs and waits.
TEST(ReportInterrupted, LeavesNothingAndEndsByTheSignal) {
    Fixture fixture(FixtureKind::Sweep);
    TempDir bin;
    const fs::path marker = bin / "gnuplot.pid";
    // The script writes its process id under another name and renames the file, so the marker is
    // complete once it exists. The exec puts sleep in place of the shell under the same id, so a
    // signal to that id ends the sleep itself.
    test_support::write_text(bin / "gnuplot", "#!/bin/sh\necho $$ > \"" + marker.string() + ".tmp\"\nmv \"" +
                                                  marker.string() + ".tmp\" \"" + marker.string() +
                                                  "\"\nexec sleep 60\n");
    // The file has to be executable, or the search through PATH would not start it.
    fs::permissions(bin / "gnuplot", fs::perms::owner_all);

    const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
    test_support::RunningCommand command({"report", fixture.db.string(), "--out", fixture.report().string()},
                                         {});
    // The command took its environment when it started, so restoring ours now does not change what
    // it finds.
    setenv("PATH", saved.c_str(), 1);

    while (!fs::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The marker shows that a figure is being drawn, so the signals arrive in the middle of the
    // work and not before it. stoi() stops at the newline after the number.
    const pid_t gnuplot = std::stoi(read_text(marker));
    command.send(SIGTERM);
    kill(gnuplot, SIGTERM);
    const auto outcome = command.wait();
    // Ending by the signal differs from exiting with an error code: a shell or script that started
    // the command can tell that it was interrupted.
    EXPECT_EQ(outcome.signal, SIGTERM) << "status " << outcome.status << ": " << outcome.err;
    EXPECT_FALSE(fs::exists(fixture.report()));
    EXPECT_THAT(leftovers(fixture.dir.path()), ::testing::IsEmpty());
}

// ---- replacing a report, and requests that write nothing --------------------

TEST(ReportFolder, AnEarlierReportIsReplacedWhole) {
    Fixture fixture(FixtureKind::Sweep);
    const std::vector<std::string> args = {"report", fixture.db.string(), "--out", fixture.report().string()};
    ASSERT_EQ(run_cpchsim(args).status, 0);
    // The second report is narrower than the first, so files of the first are left without a
    // successor and would show if the new report were merely written over the old one.
    const auto again = run_cpchsim(
        {"report", fixture.db.string(), "--out", fixture.report().string(), "--scalar", "loss ratio"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(fs::exists(fixture.report() / "throughput_S.dat"));
    EXPECT_TRUE(fs::exists(fixture.report() / "loss_ratio.svg"));
    EXPECT_THAT(leftovers(fixture.dir.path()), ::testing::IsEmpty());
}

// A file the user put into a report's folder is never deleted: the report
// is refused, the folder kept as it is.
TEST(ReportFolder, AReportFolderWithAUsersFileIsRefusedAndKept) {
    Fixture fixture(FixtureKind::Sweep);
    const std::vector<std::string> args = {"report", fixture.db.string(), "--out", fixture.report().string()};
    ASSERT_EQ(run_cpchsim(args).status, 0);
    test_support::write_text(fixture.report() / "notes.txt", "mine");
    // The same request as the one that succeeded above, so the added file is what makes the
    // difference.
    const auto again = run_cpchsim(args);
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("holds notes.txt, which no report of cpchsim report wrote"));
    EXPECT_EQ(read_text(fixture.report() / "notes.txt"), "mine");
    EXPECT_TRUE(fs::exists(fixture.report() / "index.html"));
}

// A marker file cpchsim did not write makes no folder a report's: whatever
// its first line (a user's own list, an empty line, the heading with more
// after it), the folder and every file it names are kept.
TEST(ReportFolder, AFolderWithAForeignMarkerFileIsRefusedAndKept) {
    Fixture fixture(FixtureKind::Sweep);
    for (const std::string first_line :
         {"my files", "", "cpchsim report: the files of this report, one per line, and mine"}) {
        // Every round starts from an empty folder; otherwise files of the round before could
        // decide the outcome.
        fs::remove_all(fixture.report());
        fs::create_directories(fixture.report());
        // The second line names notes.txt as if it were a file of a report. If the marker were
        // accepted, replacing that report would delete the user's file.
        const std::string marker = first_line + "\nnotes.txt\n";
        test_support::write_text(fixture.report() / ".cpchsim-report", marker);
        test_support::write_text(fixture.report() / "notes.txt", "mine");
        const auto outcome = run_cpchsim({"report", fixture.db.string(), "--out", fixture.report().string()});
        EXPECT_EQ(outcome.status, 1) << "\"" << first_line << "\"";
        EXPECT_THAT(outcome.err, HasSubstr("which no report of cpchsim report wrote")) << first_line;
        EXPECT_EQ(read_text(fixture.report() / "notes.txt"), "mine") << first_line;
        EXPECT_EQ(read_text(fixture.report() / ".cpchsim-report"), marker) << first_line;
        EXPECT_FALSE(fs::exists(fixture.report() / "index.html")) << first_line;
    }
    // Looks beside the report's folder, so the marker file inside it, which also begins with a
    // dot, does not count.
    EXPECT_THAT(leftovers(fixture.dir.path()), ::testing::IsEmpty());
}

// A folder holding the store (or the study file) is refused from anywhere,
// and the store is kept.
TEST(ReportFolder, AFolderHoldingTheStoreIsRefused) {
    Fixture fixture(FixtureKind::Sweep);
    test_support::write_text(fixture.dir / "index.html", "a page of the user's");
    // Running from another folder keeps the rule about the current folder out of play, so the
    // refusal has to come from the store lying in the target.
    const TempDir elsewhere;
    const auto outcome =
        run_cpchsim({"report", fixture.db.string(), "--out", fixture.dir.path().string()}, elsewhere.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, HasSubstr("holds " + fixture.db.string()));
    EXPECT_TRUE(fs::is_regular_file(fixture.db));
    EXPECT_EQ(read_text(fixture.dir / "index.html"), "a page of the user's");
}

// --out through a symbolic link writes into the folder it names and keeps
// the link.
TEST(ReportFolder, ALinkToAFolderIsFollowedAndKept) {
    Fixture fixture(FixtureKind::Sweep);
    fs::create_directory(fixture.dir / "real");
    fs::create_directory_symlink(fixture.dir / "real", fixture.dir / "link");
    const auto outcome =
        run_cpchsim({"report", fixture.db.string(), "--out", (fixture.dir / "link").string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // Moving a finished folder onto the link's own name would replace the link, so the test asks
    // for both: the link still there, and the page in the folder behind it.
    EXPECT_TRUE(fs::is_symlink(fixture.dir / "link"));
    EXPECT_TRUE(fs::is_regular_file(fixture.dir / "real" / "index.html"));
}

TEST(ReportFolder, DefaultIsBesideTheStore) {
    // Only the store is named. Its folder and its name without the extension give the place:
    // study.db leads to study_report next to it.
    Fixture fixture(FixtureKind::Sweep);
    ASSERT_EQ(run_cpchsim({"report", fixture.db.string()}).status, 0);
    EXPECT_TRUE(fs::is_regular_file(fixture.dir / "study_report" / "index.html"));
}

// A request that must end with status 1, a message holding `message`, and nothing written or
// changed.
struct BadRequest {
    std::string name;
    friend void PrintTo(const BadRequest& c, std::ostream* os) { *os << c.name; }
    std::vector<std::string> args;  // STORE and OUT stand for the fixture's paths
    std::string message;
};

class BadReportRequest : public ::testing::TestWithParam<BadRequest> {};

// Every case gets the same surroundings, whatever it asks for: a plain file, two folders with
// files of a user, and a link to a folder that does not exist. The checks after the command can
// therefore be the same for all of them.
TEST_P(BadReportRequest, Refused) {
    const auto& c = GetParam();
    Fixture fixture(FixtureKind::Sweep);
    test_support::write_text(fixture.dir / "notes.txt", "not a store");
    fs::create_directory(fixture.dir / "holiday");
    test_support::write_text(fixture.dir / "holiday" / "photo.jpg", "keep me");
    fs::create_directory(fixture.dir / "site");
    test_support::write_text(fixture.dir / "site" / "index.html", "my page");
    fs::create_directory_symlink(fixture.dir / "absent", fixture.dir / "nowhere");
    std::vector<std::string> args;
    // The cases are built before any fixture exists, so they carry the words STORE and OUT,
    // replaced here by the real paths.
    for (const auto& arg : c.args)
        args.push_back(arg == "STORE" ? fixture.db.string() : arg == "OUT" ? fixture.report().string() : arg);
    // Run inside the fixture's folder, because names such as "holiday", "." and "nowhere" in the
    // cases are relative to it.
    const auto outcome = run_cpchsim(args, fixture.dir.path());
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(fixture.report()));
    EXPECT_EQ(read_text(fixture.dir / "holiday" / "photo.jpg"), "keep me");
    EXPECT_EQ(read_text(fixture.dir / "site" / "index.html"), "my page");
    EXPECT_THAT(leftovers(fixture.dir.path()), ::testing::IsEmpty());
    // Nothing written beside notes.txt, holiday and the store (with the
    // files of its own: study.db-wal, study.db.lock, ...).
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(fixture.dir.path()))
        entries += entry.path().filename().string().rfind("study.db", 0) == 0 ? 0 : 1;
    // The four are notes.txt, holiday, site and the link nowhere. A picture left by a refused plot
    // command would be a fifth.
    EXPECT_EQ(entries, 4u);
}

// Messages are matched in part, but most cases include the name or value at fault. For "." the
// current folder also holds the store; the expected text fixes which of the two reasons is given.
INSTANTIATE_TEST_SUITE_P(
    Requests, BadReportRequest,
    ::testing::Values(
        BadRequest{"UnknownAxis",
                   {"report", "STORE", "--out", "OUT", "--x", "src.cont"},
                   "did you mean \"src.count\""},
        BadRequest{"UnknownScalar",
                   {"report", "STORE", "--out", "OUT", "--scalar", "throughput Q"},
                   "--scalar \"throughput Q\": the store has no such scalar or measure; did you mean"},
        BadRequest{"OutIsAnotherFolder",
                   {"report", "STORE", "--out", "holiday"},
                   "--out holiday: holds photo.jpg, which no report of cpchsim report wrote"},
        BadRequest{"OutHoldsAUsersPage",
                   {"report", "STORE", "--out", "site"},
                   "--out site: holds index.html, which no report of cpchsim report wrote"},
        BadRequest{"OutIsTheCurrentFolder", {"report", "STORE", "--out", "."}, "the current folder"},
        BadRequest{"OutIsAboveTheCurrentFolder", {"report", "STORE", "--out", ".."}, "the current folder"},
        BadRequest{"OutIsEmpty", {"report", "STORE", "--out", ""}, "--out \"\": an empty name"},
        BadRequest{"OutIsADanglingLink", {"report", "STORE", "--out", "nowhere"}, "names no folder"},
        BadRequest{"OutIsAFile", {"report", "STORE", "--out", "notes.txt"}, "exists and is not a folder"},
        BadRequest{"NoStore", {"report", "missing.db", "--out", "OUT"}, "missing.db: no such study store"},
        BadRequest{"NotAStore",
                   {"report", "notes.txt", "--out", "OUT"},
                   "the store notes.txt is damaged: SQLite cannot read it"},
        BadRequest{"PlotNameNotAPicture",
                   {"plot", "STORE", "--x", "G", "--y", "loss ratio", "-o", "loss.jpg"},
                   "must end in .svg, .png or .pdf"},
        BadRequest{
            "PlotUnknownMeasure",
            {"plot", "STORE", "--x", "G", "--y", "loss rate", "-o", "loss.svg"},
            "--y \"loss rate\": the store has no such scalar or measure; did you mean \"loss ratio\""}),
    [](const auto& info) { return info.param.name; });

// ---- one figure -------------------------------------------------------------

struct PlotCase {
    std::string name;
    friend void PrintTo(const PlotCase& c, std::ostream* os) { *os << c.name; }
    std::string x;
    std::string y;
    std::string file;
    std::string starts;  // the picture's first bytes
};

class PlotCommand : public ::testing::TestWithParam<PlotCase> {};

// x empty: no --x, the axis the report would choose.
std::vector<std::string> plot_arguments(const Fixture& fixture, const std::string& x, const std::string& y,
                                        const std::string& file) {
    // The option is left out altogether when x is empty; passing an empty --x would be a different
    // request.
    std::vector<std::string> arguments{"plot", fixture.db.string(), "--y", y, "-o", file};
    if (!x.empty()) arguments.insert(arguments.end(), {"--x", x});
    return arguments;
}

TEST_P(PlotCommand, WritesThePictureAlone) {
    const auto& c = GetParam();
    Fixture fixture(FixtureKind::Sweep);
    const auto outcome = run_cpchsim(plot_arguments(fixture, c.x, c.y, c.file), fixture.dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // Compares as many bytes as the case gives, enough to tell the format. The rest of the picture
    // depends on the gnuplot installed.
    EXPECT_EQ(read_text(fixture.dir / c.file).substr(0, c.starts.size()), c.starts);
    EXPECT_THAT(leftovers(fixture.dir.path()), ::testing::IsEmpty());
}

// The sweep's key (src.count) sets the load, so the report draws against G;
// plot without --x draws the same picture as with --x G.
TEST(PlotCommandAxis, WithoutXIsTheReportsChoice) {
    Fixture fixture(FixtureKind::Sweep);
    ASSERT_EQ(run_cpchsim(plot_arguments(fixture, "", "loss ratio", "chosen.svg"), fixture.dir.path()).status,
              0);
    ASSERT_EQ(run_cpchsim(plot_arguments(fixture, "G", "loss ratio", "g.svg"), fixture.dir.path()).status, 0);
    // The third picture is the control: if the axis had no effect on the output, the first two
    // would be equal for the wrong reason.
    ASSERT_EQ(run_cpchsim(plot_arguments(fixture, "src.count", "loss ratio", "count.svg"), fixture.dir.path())
                  .status,
              0);
    // Equality of the whole text works as long as a picture does not contain its own file name,
    // which differs between the two.
    EXPECT_EQ(read_text(fixture.dir / "chosen.svg"), read_text(fixture.dir / "g.svg"));
    EXPECT_NE(read_text(fixture.dir / "chosen.svg"), read_text(fixture.dir / "count.svg"));
}

// The escape \x89 ends before the P, which is no hexadecimal digit, so the string has four bytes.
// The second case draws a scalar of one process, where the first draws a derived measure.
INSTANTIATE_TEST_SUITE_P(Pictures, PlotCommand,
                         ::testing::Values(PlotCase{"ThroughputPng", "G", "throughput S", "s.png", "\x89PNG"},
                                           PlotCase{"ScalarSvg", "src.count", "queue.Packets success",
                                                    "success.svg", "<?xml"}),
                         [](const auto& info) { return info.param.name; });

// A title and a legend that open with a quote are drawn as written (gnuplot
// would read '' as an empty string and refuse the rest).
TEST(PlotCommandText, OpeningWithAQuoteIsDrawnAsWritten) {
    // The legend's part before '=' names the key, and {} in the rest takes its value. Against G
    // the curves differ in the count, 1 and 4, so one of them is labelled '4' sources.
    Fixture fixture(FixtureKind::Sweep);
    const auto outcome =
        run_cpchsim({"plot", fixture.db.string(), "--x", "G", "--y", "throughput S", "-o", "s.svg", "--title",
                     "'quoted' title", "--legend", "src.count='{}' sources"},
                    fixture.dir.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string svg = read_text(fixture.dir / "s.svg");
    EXPECT_THAT(svg, HasSubstr("<text>'quoted' title</text>"));
    EXPECT_THAT(svg, HasSubstr("<text>'4' sources</text>"));
}

// ---- quoting of text from the store -----------------------------------------

struct Quoting {
    std::string text;
    // Prints the length, because the texts themselves hold quotes and a line break.
    friend void PrintTo(const Quoting& c, std::ostream* os) { *os << c.text.size() << " characters"; }
    std::string gnuplot;
    std::string html;
};

class TextFromTheStore : public ::testing::TestWithParam<Quoting> {};

// For gnuplot, a quote inside the text closes the string, is added as "'" with the joining
// operator, and a new string opens. A line break becomes a space there, as it would end the
// command, while the HTML form keeps it.
TEST_P(TextFromTheStore, IsQuotedForGnuplotAndHtml) {
    EXPECT_EQ(gnuplot_string(GetParam().text), GetParam().gnuplot);
    EXPECT_EQ(html_escape(GetParam().text), GetParam().html);
}

// "it's" becomes 'it' . "'" . 's'. A quote at either end leaves an empty '' on that side, which is
// expected and harmless when joined. Backslashes and backquotes pass unchanged in both forms.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextFromTheStore,
    ::testing::Values(Quoting{"plain", "'plain'", "plain"}, Quoting{"it's", "'it' . \"'\" . 's'", "it&#39;s"},
                      Quoting{"'quoted'", "'' . \"'\" . 'quoted' . \"'\" . ''", "&#39;quoted&#39;"},
                      Quoting{"a\nset output '/etc/x'", "'a set output ' . \"'\" . '/etc/x' . \"'\" . ''",
                              "a\nset output &#39;/etc/x&#39;"},
                      Quoting{"''x", "'' . \"'\" . '' . \"'\" . 'x'", "&#39;&#39;x"},
                      Quoting{"<b>\"&\"</b> \\ `cmd`", "'<b>\"&\"</b> \\ `cmd`'",
                              "&lt;b&gt;&quot;&amp;&quot;&lt;/b&gt; \\ `cmd`"}));

}  // namespace
}  // namespace cpchsim::report::testing

namespace cpchsim::report::testing {
namespace {

// ---- comparison figures -----------------------------------------------------

TEST(ComparisonFigure, DrawsTheDifferencesResultsComparePrints) {
    // This fixture has the text key run.tie_order, so each point can be set against the one with
    // the same other keys and the baseline's value.
    Fixture fixture(FixtureKind::Troubled);
    const std::string baseline = "run.tie_order=fifo";
    const auto outcome = run_cpchsim(
        {"report", fixture.db.string(), "--out", fixture.report().string(), "--compare", baseline});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string html = read_text(fixture.report() / "index.html");
    EXPECT_EQ(well_formed(html), "");
    // In the file name the baseline appears with '_' for '.' and '=': run.tie_order=fifo gives
    // run_tie_order_fifo.
    const std::string name = "difference_S_to_run_tie_order_fifo";
    for (const char* extension : {".svg", ".png", ".dat", ".gp"})
        EXPECT_THAT(linked_files(html), ::testing::Contains(name + extension));
    EXPECT_THAT(html, HasSubstr("the other keys the same"));
    EXPECT_THAT(read_text(fixture.report() / (name + ".gp")), HasSubstr("0 with lines"));

    // The second source for the same numbers. The --long form gives one line per difference, which
    // makes the comparison with the drawn points direct.
    const auto compared = run_cpchsim({"results", fixture.db.string(), "--compare", baseline, "--long",
                                       "--scalar", "S", "--format", "csv"});
    ASSERT_EQ(compared.status, 0) << compared.err;
    // src.Interarrival Time,src.count,run.tie_order,measure,method,n,mean,baseline_mean,difference,half_width
    std::multiset<std::pair<std::string, std::string>> printed;
    // The header line has "measure" in column 3 and so drops out by the same test that selects S.
    // Columns 8 and 9 are the difference and its half width.
    for (const auto& row : test_support::parse_csv(compared.out))
        if (row.size() == 10 && row[3] == "S") printed.insert({row[8], row[9]});
    // A multiset, because the figure groups its points by curve and the command prints them in its
    // own order, while equal pairs from different points still have to be counted separately.
    std::multiset<std::pair<std::string, std::string>> drawn;
    // In a comparison figure the `mean` column of the data file holds the difference from the
    // baseline.
    for (const auto& series : read_data(fixture.report() / (name + ".dat")))
        for (const auto& p : series.points) drawn.insert({p.mean, p.half_width});
    // Two empty sets would be equal, so without this check a figure with no points could pass.
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn, printed);
}

}  // namespace
}  // namespace cpchsim::report::testing
