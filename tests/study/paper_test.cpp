// From a study to a paper's tables: one study file with a total-load design
// ([study.computed]), the tables of `results --format latex`, the one row per
// point of `--compare`, column names for other tools, and `--where` on the
// report and the plot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cpchsim/study/results.hpp>
#include "command_test_support.hpp"

namespace cpchsim::study {
namespace {

namespace fs = std::filesystem;
using test_support::parse_csv;
using test_support::read_text;
using test_support::run_cpchsim;
using test_support::TempDir;
using test_support::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

// The paper's task: S, loss and delay against G for 1, 4 and 16 sources at
// the same total loads, and waiting_time 1 against 2, in one file. A source
// waits "Interarrival Time" slots between bursts, so the total load is the
// same along `slots_per_source` whatever the count.
constexpr const char* paper_study = R"([run]
duration = 1.0

[[process]]
name = "src"
model = "umts_source"

[[process]]
name = "queue"
model = "umts_queue_cpch"

[study]
seed = 7
replications = 3
[study.vary]
"src.count" = [1, 4, 16]
slots_per_source = [2, 4, 8, 16]
"queue.waiting_time" = [1.0, 2.0]
[study.computed]
"src.Interarrival Time" = "slots_per_source * src.count"
[study.labels]
"src.count" = "{} source|{} sources & 50% of_#$~^\\"
)";

// The study is costly, 3 counts x 4 slot values x 2 waiting times x 3 replications = 72 runs, so
// it runs once and the tests share its store. They read `paper.db` and write their own files
// beside it under names of their own, which keeps them independent of each other's order. A new
// test must not change `paper.toml` or the store.
class PaperTask : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        write_text(*dir_ / "paper.toml", paper_study);
        // The command names no store, so it lands beside the study file as `paper.db`, which is
        // the path `db()` hands to the tests.
        const auto study = run_cpchsim({"study", (*dir_ / "paper.toml").string(), "--quiet"}, dir_->path());
        ASSERT_EQ(study.status, 0) << study.err;
    }
    // The pointer is static and would otherwise hold the directory until the program exits.
    // Resetting it here destroys the TempDir once the suite's last test is done.
    static void TearDownTestSuite() { dir_.reset(); }
    // Puts the subcommand and the store in front, so callers pass options alone. Status 0 is
    // expected on each call, so a test of a refused command has to call `run_cpchsim` itself. The
    // check is an EXPECT because ASSERT cannot be used in a function that returns a value.
    static test_support::CommandOutcome results(std::vector<std::string> args) {
        args.insert(args.begin(), {"results", db()});
        auto outcome = run_cpchsim(args, dir_->path());
        EXPECT_EQ(outcome.status, 0) << ::testing::PrintToString(args) << outcome.err;
        return outcome;
    }
    static std::string db() { return (*dir_ / "paper.db").string(); }
    static std::unique_ptr<TempDir> dir_;
};
// A static member that is not inline needs this one definition outside the class to link.
std::unique_ptr<TempDir> PaperTask::dir_;

// The cells "$m \pm h$" of a LaTeX table's rows, row by row.
std::vector<std::vector<std::string>> latex_cells(const std::string& latex) {
    std::vector<std::vector<std::string>> rows;
    // The 9 skips `\midrule` and its newline, so the header row is left out. The text must hold
    // such a line, and with several tables the first one's body is read.
    const auto body = latex.substr(latex.find("\\midrule\n") + 9);
    std::istringstream lines(body.substr(0, body.find("\\bottomrule")));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cells;
        // Cuts the row's closing `\\`. A line without one is kept whole, since rfind then gives
        // npos and substr takes everything.
        line = line.substr(0, line.rfind(" \\\\"));
        for (std::size_t at = 0;;) {
            // The separator is looked for with a space on both sides. The `\&` of an escaped label
            // has a backslash before it, so "16 sources \& 50\%" stays one cell.
            const auto next = line.find(" & ", at);
            // For the last cell `next` is npos, and substr clamps the huge length to the end of
            // the line.
            cells.push_back(line.substr(at, next - at));
            if (next == std::string::npos) break;
            at = next + 3;
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

// Builds the cell expected in LaTeX from two CSV numbers, using the library's own `rounded`. The
// comparison therefore shows that the table and the CSV agree, and does not test the rounding rule
// itself.
std::string interval_cell(const std::string& mean, const std::string& half_width) {
    const auto text = rounded(std::stod(mean), std::stod(half_width));
    return fmt::format("${} \\pm {}$", text.mean, text.half_width);
}

TEST_F(PaperTask, TheComputedKeyGivesEachCountTheSameTotalLoads) {
    // One header row and 3 x 4 x 2 = 24 points make 25 rows. The computed key gets a column like
    // the varied ones, after them.
    const auto rows = parse_csv(results({"--measures", "--format", "csv"}).out);
    // src.count, slots_per_source, queue.waiting_time, src.Interarrival Time, n, G, G_half_width, ...
    ASSERT_EQ(rows.size(), 1u + 3 * 4 * 2);
    ASSERT_EQ(rows[0][3], "src.Interarrival Time");
    // Each entry gathers 6 loads, from 3 counts and 2 waiting times. For 2 slots the expected load
    // is 169 / 99 / 2, about 0.854, and a measured value may be off by a fifth of itself.
    std::map<std::string, std::vector<double>> loads;  // per slots_per_source
    for (std::size_t i = 1; i < rows.size(); ++i) {
        // For example 4 sources at 8 slots per source must each wait 32 slots. The index is
        // printed on failure to find the row.
        EXPECT_EQ(std::stoll(rows[i][3]), std::stoll(rows[i][0]) * std::stoll(rows[i][1])) << i;
        loads[rows[i][1]].push_back(std::stod(rows[i][5]));
    }
    // G = count x 169/99 packets per burst / (count x slots): the same for 1, 4 and 16 sources.
    for (const auto& [slots, g] : loads)
        for (const double value : g)
            EXPECT_NEAR(value, 169.0 / 99.0 / std::stod(slots), 0.2 * value) << slots;
    // Each run's command sets the computed key, not the free variable.
    const auto runs = results({"--runs", "--format", "json"});
    // An empty list means that no run was left out, so the counts of 3 replications expected by
    // the other tests hold.
    const auto flagged = nlohmann::json::parse(results({"--format", "json"}).out);
    EXPECT_TRUE(flagged.at("flagged").empty());
    // `check` lists the points with their values filled in. The 24th is the last of the grid and
    // takes the last value of each key, so its computed key is 16 x 16 = 256.
    const auto check = run_cpchsim({"check", (*dir_ / "paper.toml").string()}, dir_->path());
    EXPECT_THAT(check.out,
                HasSubstr("point 24  src.count = 16, slots_per_source = 16, queue.waiting_time = 2, "
                          "src.Interarrival Time = 256\n"));
    EXPECT_THAT(check.out, HasSubstr("computed: src.Interarrival Time = slots_per_source * src.count\n"));
}

TEST_F(PaperTask, LatexTablesHoldTheNumbersOfMeasuresRoundedAndTheLabelsEscaped) {
    // Fixing the waiting time leaves 12 points. The same filter goes to both formats, so CSV row i
    // + 1 and LaTeX row i are the same point.
    const std::vector<std::string> where = {"--where", "queue.waiting_time=2"};
    auto args = where;
    args.insert(args.end(), {"--measures", "--format", "csv"});
    const auto csv = parse_csv(results(args).out);
    args = where;
    args.insert(args.end(), {"--measures", "--format", "latex"});
    const std::string latex = results(args).out;
    EXPECT_THAT(latex, HasSubstr("\\toprule\n"));
    EXPECT_THAT(latex, HasSubstr("\\caption{Mean $\\pm$ half-width of the 95\\,\\% Student $t$"));
    const auto cells = latex_cells(latex);
    // The CSV has a header row that `latex_cells` has already dropped. This has to be an ASSERT,
    // as the loop below indexes the CSV by the number of LaTeX rows.
    ASSERT_EQ(cells.size(), csv.size() - 1);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const auto& row = csv[i + 1];
        // Four keys, n and four measures. CSV spreads each measure over two columns where LaTeX
        // uses one cell, so measure 2 is cell 7 here and columns 9 and 10 there.
        ASSERT_EQ(cells[i].size(), 4u + 1 + 4) << i;
        EXPECT_EQ(cells[i][4], row[4]);  // n
        for (std::size_t m = 0; m < 4; ++m)
            EXPECT_EQ(cells[i][5 + m], interval_cell(row[5 + 2 * m], row[6 + 2 * m])) << i << " " << m;
    }
    // The label's words with LaTeX's special characters escaped.
    EXPECT_EQ(cells[0][0], "1 source");
    // The label's part before the bar is used for a count of 1 and the part after it for 16. The
    // two backslashes in the study are TOML's escape for one, hence a single `\textbackslash{}`.
    EXPECT_EQ(cells.back()[0],
              "16 sources \\& 50\\% of\\_\\#\\$\\textasciitilde{}\\textasciicircum{}"
              "\\textbackslash{}");
    // At another confidence the caption says so.
    EXPECT_THAT(results({"--measures", "--format", "latex", "--confidence", "0.9"}).out,
                HasSubstr("90\\,\\%"));
}

TEST_F(PaperTask, CompareGivesOneRowPerPointWithEveryMeasureBesideTheKeysAndG) {
    // With the count fixed at 4 and waiting time 1 as the baseline, what remains is waiting time 2
    // at four slot values. The baseline gets no row of its own.
    const std::vector<std::string> compare = {"--compare", "queue.waiting_time=1", "--where", "src.count=4"};
    auto args = compare;
    args.insert(args.end(), {"--format", "csv"});
    const auto wide = parse_csv(results(args).out);
    // `args` still holds the CSV options, so the two calls differ in `--long` alone.
    args.push_back("--long");
    const auto long_rows = parse_csv(results(args).out);
    ASSERT_EQ(wide.size(), 1u + 4);
    EXPECT_EQ(wide[0],
              (std::vector<std::string>{
                  "src.count", "slots_per_source", "queue.waiting_time", "src.Interarrival Time", "method",
                  "n", "G", "G_half_width", "G_difference", "G_difference_half_width", "S_difference",
                  "S_difference_half_width", "loss_ratio_difference", "loss_ratio_difference_half_width",
                  "delay_slots_difference", "delay_slots_difference_half_width"}));
    // The long form's rows, pivoted: the same numbers.
    // long: keys (4), measure, method, n, mean, baseline_mean, difference, half_width
    std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> differences;
    // Slots and measure are enough as a key, because the count and the waiting time are the same
    // in all these rows.
    for (std::size_t i = 1; i < long_rows.size(); ++i)
        differences[{long_rows[i][1], long_rows[i][4]}] = {long_rows[i][9], long_rows[i][10]};
    // G and its half-width in the wide form must be those of the plain measures table. Rows are
    // matched by position, which relies on both commands listing the points in the same order.
    const auto measures = parse_csv(results({"--measures", "--format", "csv", "--where", "src.count=4",
                                             "--where", "queue.waiting_time=2"})
                                        .out);
    for (std::size_t i = 1; i < wide.size(); ++i) {
        EXPECT_EQ(wide[i][2], "2");
        // All 3 replications are sound and share their seeds across the points, so the differences
        // are taken seed by seed over 3 pairs.
        EXPECT_EQ(wide[i][4], "paired");
        EXPECT_EQ(wide[i][5], "3");
        EXPECT_EQ(wide[i][6], measures[i][5]) << "G at the point";
        EXPECT_EQ(wide[i][7], measures[i][6]);
        const char* columns[] = {"G", "S", "loss_ratio", "delay_slots"};
        // Each measure takes two columns from 8 on, so S (m = 1) is at 10 and 11. `at` throws if
        // the long form lacks the row, which fails the test. The texts are compared, so both forms
        // must print the same digits.
        for (std::size_t m = 0; m < 4; ++m) {
            const auto& [difference, half_width] = differences.at({wide[i][1], columns[m]});
            EXPECT_EQ(wide[i][8 + 2 * m], difference) << columns[m];
            EXPECT_EQ(wide[i][9 + 2 * m], half_width) << columns[m];
        }
    }
    // JSON: the same row per point; plain names for R, pgfplots and pandas.
    args = compare;
    // Plain names turn the dot and the space of "src.Interarrival Time" into underscores.
    args.insert(args.end(), {"--format", "json", "--plain-names"});
    const auto json = nlohmann::json::parse(results(args).out);
    ASSERT_EQ(json.size(), 4u);
    // The first point has 4 sources at 2 slots per source, so 4 x 2 = 8.
    EXPECT_EQ(json[0].at("src_Interarrival_Time"), 8);
    // Printing both doubles in their shortest exact form makes this a test of equality, where a
    // tolerance would hide lost digits.
    EXPECT_EQ(fmt::format("{}", json[0].at("S_difference").get<double>()),
              fmt::format("{}", std::stod(wide[1][10])));
    for (const auto& form : {"csv", "table"}) {
        args = compare;
        args.insert(args.end(), {"--format", form, "--plain-names"});
        const std::string out = results(args).out;
        const std::string header = out.substr(0, out.find('\n'));
        // regex_match must cover the whole header, so a leftover dot fails. Comma and space are
        // allowed as the separators of the two forms.
        EXPECT_TRUE(std::regex_match(header, std::regex("[A-Za-z0-9_, ]+"))) << header;
        EXPECT_THAT(header, HasSubstr("src_Interarrival_Time"));
    }
    // The LaTeX form: one row per point, the baseline in the caption.
    args = compare;
    args.insert(args.end(), {"--format", "latex"});
    const std::string latex = results(args).out;
    const auto cells = latex_cells(latex);
    ASSERT_EQ(cells.size(), 4u);
    // Mean and half-width share a cell in LaTeX: cell 5 is G from CSV columns 6 and 7, and cell 7
    // the difference in S from columns 10 and 11.
    EXPECT_EQ(cells[0][5], interval_cell(wide[1][6], wide[1][7]));
    EXPECT_EQ(cells[0][7], interval_cell(wide[1][10], wide[1][11]));
    EXPECT_THAT(latex, HasSubstr("to the mean at waiting\\_time = 1, the other keys the same"));
}

TEST_F(PaperTask, ItsLatexCompiles) {
    // The shell returns non-zero when it finds no pdflatex, and the test is then skipped, not
    // failed.
    if (std::system("command -v pdflatex > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "pdflatex is not installed (Debian texlive-latex-base and texlive-latex-recommended)";
    // booktabs supplies `\toprule`, `\midrule` and `\bottomrule`. The tables are unfiltered, so
    // the label with LaTeX's special characters is compiled too.
    std::string document = "\\documentclass{article}\n\\usepackage{booktabs}\n\\begin{document}\n";
    document += results({"--measures", "--format", "latex"}).out;
    document += results({"--compare", "queue.waiting_time=1", "--format", "latex"}).out;
    document += "\\end{document}\n";
    write_text(*dir_ / "tables.tex", document);
    // `nonstopmode` keeps pdflatex from waiting for input, and `-halt-on-error` turns the first
    // error into a non-zero status. It runs in the suite's directory so that `tables.pdf` is
    // written there.
    const auto latex = test_support::run_program(
        {"/bin/sh", "-c", "pdflatex -interaction=nonstopmode -halt-on-error tables.tex"}, dir_->path());
    EXPECT_EQ(latex.status, 0) << latex.out;
    EXPECT_EQ(read_text(*dir_ / "tables.pdf").substr(0, 5), "%PDF-");
}

TEST_F(PaperTask, ReportAndPlotTakeWhereAsResultsDoes) {
    const auto report = run_cpchsim({"report", db(), "--out", (*dir_ / "r").string(), "--where",
                                     "src.count=4", "--where", "queue.waiting_time=2"});
    ASSERT_EQ(report.status, 0) << report.err;
    // The report's file must equal the output of `results` byte for byte under the same filters.
    EXPECT_EQ(read_text(*dir_ / "r" / "measures.csv"),
              results({"--measures", "--format", "csv", "--where", "src.count=4", "--where",
                       "queue.waiting_time=2"})
                  .out);
    EXPECT_THAT(read_text(*dir_ / "r" / "index.html"), HasSubstr("those where <code>src.count=4</code>"));
    // One line along the load (the computed key follows the free variable), 4 points.
    const std::string data = read_text(*dir_ / "r" / "throughput_S.dat");
    std::istringstream lines(data);
    int points = 0;
    int series = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("# series")) ++series;
        // Comments and the blank lines between blocks are not data. With the count and waiting
        // time fixed, the four slot values must form a single line; treating the computed key as a
        // separate variable would split it into several series.
        if (!line.empty() && line[0] != '#') ++points;
    }
    EXPECT_EQ(series, 1) << data;
    EXPECT_EQ(points, 4) << data;
    const auto plot = run_cpchsim({"plot", db(), "--x", "G", "--y", "S", "--where", "src.count=16", "-o",
                                   (*dir_ / "s16.svg").string()});
    ASSERT_EQ(plot.status, 0) << plot.err;
    // Two ways for a filter to select nothing: a key the study does not have, and a known key with
    // a value that no point takes.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"report", db(), "--out", (*dir_ / "bad").string(), "--where", "src.cont=4"},
             {"plot", db(), "--x", "G", "--y", "S", "--where", "src.count=5", "-o",
              (*dir_ / "bad.svg").string()}}) {
        const auto outcome = run_cpchsim(bad, dir_->path());
        EXPECT_EQ(outcome.status, 1) << ::testing::PrintToString(bad);
        // A refused command must leave no output behind, neither the directory nor the figure.
        EXPECT_FALSE(fs::exists(*dir_ / "bad") || fs::exists(*dir_ / "bad.svg"));
    }
}

}  // namespace
}  // namespace cpchsim::study

namespace cpchsim::study {
namespace {

// The lines of a script that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    // Keeps the order of the script. Comparing the whole result with one expected line also proves
    // that there is no second such line.
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(prefix)) found.push_back(line);
    return found;
}

TEST_F(PaperTask, FiguresTakeAPaperSizeNoTitleAndKeysThatFit) {
    const auto out = *dir_ / "column";
    const auto report = run_cpchsim({"report", db(), "--out", out.string(), "--size", "column", "--no-title",
                                     "--where", "queue.waiting_time=2", "--compare", "src.count=1"});
    ASSERT_EQ(report.status, 0) << report.err;
    const std::string s = read_text(out / "throughput_S.gp");
    EXPECT_THAT(s, HasSubstr("set terminal pdfcairo size 3.5in,2.6in enhanced font 'Sans,8'"));
    // `--no-title` has to drop the command itself, so not even an empty title may be set.
    EXPECT_TRUE(lines_starting(s, "set title").empty());
    // A key with a constant key (the --where) names only what tells the lines apart.
    EXPECT_THAT(s, HasSubstr("title '4 sources & 50% of_#$~^\\' noenhanced"));
    // The waiting time has one value here and cannot tell the lines apart. The label above carries
    // `noenhanced` because gnuplot's enhanced text would read `_` and `^` as subscript and
    // superscript.
    EXPECT_THAT(s, Not(HasSubstr("waiting")));
    // Five entries fit neither across 3.5 in at 8 pt nor down beside the
    // plot: the three lines in one column, the reference curves named by the
    // caption.
    EXPECT_EQ(lines_starting(s, "set key"),
              std::vector<std::string>{"set key below center vertical box samplen 2 maxcols 1 maxrows 3"});
    EXPECT_THAT(s, HasSubstr("x with lines linecolor rgb '#555555' dashtype 2 linewidth 1.5 notitle"));
    // The comparison: zero strictly inside the y range, the title in the labels' words.
    const std::string d = read_text(out / "difference_S_to_src_count_1.gp");
    EXPECT_THAT(d, HasSubstr("# Difference in throughput S (packets/slot) to 1 source\n"));
    const auto range = lines_starting(d, "set yrange [");
    ASSERT_EQ(range.size(), 1u);
    // "set yrange [" is 12 characters long, and stod stops at the colon. A bound left to gnuplot
    // as `*` would make stod throw, so the script must give numbers.
    const double low = std::stod(range[0].substr(12));
    const double high = std::stod(range[0].substr(range[0].find(':') + 1));
    EXPECT_LT(low, 0.0);
    EXPECT_GT(high, 0.0);
    // Captions name each reference curve's own dash pattern.
    const std::string page = read_text(out / "index.html");
    // The caption is the reader's guide to curves that have no key entry, so its words must match
    // the dash types that the script sets.
    EXPECT_THAT(page, HasSubstr("Dashed: S = G (every packet gets through). Dotted: slotted ALOHA"));
    EXPECT_THAT(s, HasSubstr("x with lines linecolor rgb '#555555' dashtype 2"));
    EXPECT_THAT(s, HasSubstr("x * exp(-x) with lines linecolor rgb '#222222' dashtype 3"));
    EXPECT_THAT(page, HasSubstr("The dashed line: no difference."));
    // The image on the page keeps the figure's shape: 900 x 2.6 / 3.5 = 668.6, which gives 669.
    EXPECT_THAT(page, HasSubstr("width=\"900\" height=\"669\""));
    // Two short entries fit in one row across two columns' width.
    const auto wide = *dir_ / "wide";
    // One count leaves the two waiting times as entries, "w 1" and "w 2", so the expected key has
    // two columns and one row.
    ASSERT_EQ(run_cpchsim({"report", db(), "--out", wide.string(), "--size", "two-columns", "--where",
                           "src.count=4", "--scalar", "loss ratio", "--legend", "queue.waiting_time=w {}"})
                  .status,
              0);
    EXPECT_EQ(lines_starting(read_text(wide / "loss_ratio.gp"), "set key"),
              std::vector<std::string>{"set key below center horizontal box samplen 2 maxcols 2 maxrows 1"});
    // The three counts in one row at the default size, not two and one.
    const auto counts = *dir_ / "counts";
    // `--legend` replaces the long labels of the study with short ones, without which three
    // entries would be much wider.
    ASSERT_EQ(run_cpchsim({"report", db(), "--out", counts.string(), "--where", "queue.waiting_time=2",
                           "--scalar", "loss ratio", "--legend", "src.count={} source|{} sources"})
                  .status,
              0);
    EXPECT_EQ(lines_starting(read_text(counts / "loss_ratio.gp"), "set key"),
              std::vector<std::string>{"set key below center horizontal box samplen 2 maxcols 3 maxrows 1"});
}

TEST_F(PaperTask, APlotTitleOrLegendWithQuotesDraws) {
    // Quotes at the start, doubled and at the end would each end a gnuplot string early if copied
    // as they are. Backticks run a shell command inside gnuplot's double-quoted strings.
    for (const char* title : {"'Quoted' title", "it''s", "end'", "`touch pwned` \"x\" \\"}) {
        const auto svg = *dir_ / "quoted.svg";
        // The command runs in the suite's directory, so a `touch pwned` that was carried out would
        // leave its file where the check below looks.
        const auto plot = run_cpchsim({"plot", db(), "--x", "G", "--y", "S", "--title", title, "--legend",
                                       "src.count='{}' src", "-o", svg.string()},
                                      dir_->path());
        // Each round writes the same file. Stopping here on failure keeps the next check from
        // reading the figure of the round before.
        ASSERT_EQ(plot.status, 0) << title << plot.err;
        // The legend's own quotes must reach the figure. The comma follows because the waiting
        // time also varies here and is named after the count.
        EXPECT_NE(read_text(svg).find("<text>'4' src, "), std::string::npos) << title;
        EXPECT_FALSE(fs::exists(dir_->path() / "pwned"));
    }
    const auto both = run_cpchsim({"plot", db(), "--x", "G", "--y", "S", "--title", "t", "--no-title"});
    EXPECT_EQ(both.status, 1);
    EXPECT_THAT(both.err, HasSubstr("--title and --no-title"));
    // A misspelt size is refused and does not fall back to the default.
    const auto size = run_cpchsim({"plot", db(), "--x", "G", "--y", "S", "--size", "colum"});
    EXPECT_EQ(size.status, 1);
}

}  // namespace
}  // namespace cpchsim::study

namespace cpchsim::study {
namespace {

TEST_F(PaperTask, ThePageSaysTheDesignAndShowsZippedValuesAsTuples) {
    const auto page_of = [](const fs::path& out) { return read_text(out / "index.html"); };
    const auto out = *dir_ / "design";
    ASSERT_EQ(run_cpchsim({"report", db(), "--out", out.string()}).status, 0);
    const std::string page = page_of(out);
    EXPECT_THAT(page,
                HasSubstr("<dt>Design</dt><dd>grid: every combination of <code>src.count</code> &times; "
                          "<code>slots_per_source</code> &times; <code>queue.waiting_time</code>; "
                          "computed: <code>src.Interarrival Time</code> = <code>slots_per_source * "
                          "src.count</code></dd>"));
    // The product is 3 x 4 x 2 = 24. The computed key adds no factor, as its value follows from
    // the others.
    EXPECT_THAT(page, HasSubstr("<dt>Points</dt><dd>24 (the product"));
    EXPECT_THAT(page, HasSubstr("<tr><td><code>src.Interarrival Time</code>, computed</td>"));
    EXPECT_THAT(page, Not(HasSubstr("class=\"scroll\"")));

    // A second study with its own store, `zip.db`, so the shared one stays as it is. Its runs last
    // 0.2 s because the test looks at how the design is described and not at the results.
    write_text(*dir_ / "zip.toml", R"([run]
duration = 0.2
[[process]]
name = "src"
model = "umts_source"
[[process]]
name = "queue"
model = "umts_queue_cpch"
[study]
[study.vary]
"src.count" = [1, 4]
[[study.zip]]
"queue.waiting_time" = [1.0, 2.0, 4.0]
"queue.max_retrans_time" = [5, 10, 20]
)");
    ASSERT_EQ(run_cpchsim({"study", (*dir_ / "zip.toml").string(), "--quiet"}, dir_->path()).status, 0);
    const auto zip = *dir_ / "zip_report";
    ASSERT_EQ(run_cpchsim({"report", (*dir_ / "zip.db").string(), "--out", zip.string()}).status, 0);
    const std::string zipped = page_of(zip);
    EXPECT_THAT(zipped,
                HasSubstr("; zip: <code>queue.waiting_time</code>, <code>queue.max_retrans_time</code> "
                          "element by element</dd>"));
    EXPECT_THAT(zipped, HasSubstr("<td>(1, 5), (2, 10), (4, 20)</td>"));
    // The zipped keys move together and count as one factor of 3, so there are 2 x 3 = 6 points,
    // where a full grid would have 2 x 3 x 3 = 18.
    EXPECT_THAT(zipped, HasSubstr("<dt>Points</dt><dd>6 (the product"));
}

TEST_F(PaperTask, TheSummaryTableShowsTheMeasuresFirstAndTheScalarsOnRequest) {
    const auto table = results({});
    const auto measures = results({"--measures"});
    // Comparing the start of the output shows that the measures come first and read the same as
    // under `--measures`, whatever follows them.
    EXPECT_TRUE(table.out.starts_with(measures.out)) << table.out.substr(0, 400);
    EXPECT_THAT(table.out, Not(HasSubstr("inter_mean")));
    const auto scalars = results({"--scalars"});
    EXPECT_TRUE(scalars.out.starts_with(measures.out));
    EXPECT_THAT(scalars.out, HasSubstr("inter_mean"));
    // CSV keeps every scalar's row as before.
    EXPECT_THAT(results({"--format", "csv"}).out, HasSubstr(",src[0],inter_mean,"));
    // CSV already holds the scalars' rows, and the option is refused there. `run_cpchsim` is
    // called directly because `results` expects status 0.
    const auto refused = run_cpchsim({"results", db(), "--scalars", "--format", "csv"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("--scalars"));
}

}  // namespace
}  // namespace cpchsim::study
