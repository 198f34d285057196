/*
 * Draws a stored study either as a report folder with a page, tables and figures, or as one
 * picture. Both commands load the store read-only, filter its summary and build the figures before
 * a temporary folder is made. Data files and gnuplot scripts go into that folder, gnuplot runs
 * there, and a rename puts the result in place at the end. Errors and signals travel as
 * exceptions, so the temporary folder is removed while the stack unwinds; the outermost call turns
 * them into an exit status or an ending signal.
 */
#include <cpchsim/report/study_report.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>

#include <cpchsim/conventions/text_match.hpp>
#include <cpchsim/report/figures.hpp>
#include <cpchsim/report/gnuplot.hpp>
#include <cpchsim/report/page.hpp>
#include <cpchsim/report/report_folder.hpp>
#include <cpchsim/report/report_input.hpp>
#include <cpchsim/run_output/output_files.hpp>
#include <cpchsim/run_output/result_writers.hpp>
#include <cpchsim/run_output/stop_signals.hpp>
#include <cpchsim/study/study_commands.hpp>

namespace cpchsim::report {

namespace fs = std::filesystem;

namespace {

constexpr const char* page_file = "index.html";

// SIGINT or SIGTERM while a report is drawn: it stops at the next figure,
// the folder being filled is removed, and the command ends by the signal.
struct Interrupted {
    int signal = 0;
};

// Signals are only polled, here before each figure is drawn and once more before the result is put
// in place. Throwing instead of ending the process at once lets the destructor of StagedDir remove
// the folder.
void stop_if_signalled(const run_output::StopOnSignals& signals) {
    if (signals.signal() != 0) throw Interrupted{signals.signal()};
}

// The folder as an absolute path without a trailing separator, so that it
// has a name and a parent ("out/" and "." included).
fs::path folder_path(const fs::path& dir) {
    // In /w, "out/" normalises to "/w/out/", whose file name is empty, so the parent "/w/out" is
    // taken; "." becomes "/w/" and then "/w".
    fs::path path = fs::absolute(dir).lexically_normal();
    if (path.filename().empty() && path.has_parent_path()) path = path.parent_path();
    return path;
}

// A folder filled beside its target and renamed into place when complete;
// removed, with whatever is in it, when never published.
class StagedDir {
public:
    explicit StagedDir(const fs::path& target)
        : target_(folder_path(target)), path_(run_output::temporary_beside(target_, "partial")) {
        run_output::remove_dead_temporaries(target_.parent_path());
        std::error_code ec;
        // The result of this removal is not looked at: create_directories sets ec anew, so the
        // test below reports only a folder that could not be made.
        fs::remove_all(path_, ec);
        fs::create_directories(path_, ec);
        if (ec)
            throw std::runtime_error(
                fmt::format("{}: cannot make a folder: {}", path_.string(), ec.message()));
    }
    ~StagedDir() {
        // The error_code overload keeps a failed removal from throwing out of a destructor that
        // may be running during another exception.
        std::error_code ec;
        if (!published_) fs::remove_all(path_, ec);
    }
    StagedDir(const StagedDir&) = delete;
    StagedDir& operator=(const StagedDir&) = delete;

    const fs::path& path() const { return path_; }

    // An earlier report in the target is replaced; it is moved aside first,
    // so that the target holds one whole report at every moment but one
    // rename's.
    void publish() {
        std::error_code ec;
        // Stays empty when there is no earlier report; the steps below use that to tell whether
        // there is something to put back or to delete.
        fs::path old;
        if (fs::exists(target_, ec)) {
            old = run_output::temporary_beside(target_, "old");
            fs::remove_all(old, ec);
            fs::rename(target_, old, ec);
            if (ec)
                throw std::runtime_error(
                    fmt::format("{}: cannot be replaced: {}", target_.string(), ec.message()));
        }
        fs::rename(path_, target_, ec);
        if (ec) {
            std::error_code undo;
            // The earlier report goes back under its own name when the new one cannot take it. The
            // exception then leaves published_ false, so the destructor removes the staged folder.
            if (!old.empty()) fs::rename(old, target_, undo);
            throw std::runtime_error(
                fmt::format("{}: cannot be put in place: {}", target_.string(), ec.message()));
        }
        published_ = true;
        // The new report is already in place, so a failure to delete the old one is not reported.
        // Its temporary name lets a later command sweep it up once this process has ended.
        if (!old.empty()) fs::remove_all(old, ec);
    }

private:
    // Must stay declared before path_: members are initialised in declaration order, and path_ is
    // computed from this one.
    fs::path target_;
    fs::path path_;
    bool published_ = false;
};

std::string missing_gnuplot_note() {
    return fmt::format(
        "gnuplot was not found on PATH: install the Debian package {} (apt-get install {}) and "
        "run the report again; the data files and scripts of the figures are written",
        gnuplot_package, gnuplot_package);
}

// Runs one figure's script in `dir`; empty when every output was drawn,
// else what went wrong.
std::string draw(const fs::path& gnuplot, const fs::path& dir, const std::string& script,
                 const std::vector<ImageOutput>& outputs) {
    const auto outcome = run_gnuplot(gnuplot, dir, script);
    if (!outcome.ran) return fmt::format("{} could not be started", gnuplot.string());
    std::error_code ec;
    bool drawn = outcome.status == 0;
    // Exit status 0 is not enough: each output must also exist and hold at least one byte. On an
    // error file_size returns the largest value of its type, which passes the test against 0, so
    // ec has to be tested after it.
    for (const auto& output : outputs) drawn = drawn && fs::file_size(dir / output.file, ec) > 0 && !ec;
    if (drawn) return {};
    return fmt::format("gnuplot failed on {} (exit status {}){}{}", script, outcome.status,
                       outcome.errors.empty() ? "" : ": ", outcome.errors);
}

// --size and --no-title; --title beside --no-title is refused.
FigureStyle figure_style(const std::string& size, bool no_title, bool titled) {
    if (no_title && titled) throw ReportError("--title and --no-title: give one of them");
    return {size.empty() ? default_figure_size : figure_size(size), !no_title};
}

// The store travels with what was read from it because a comparison queries it again after
// loading.
struct Loaded {
    study::Store store;
    ReportInput input;
};

// --legend KEY=LABEL: the key's legend in place of the study file's.
void apply_legends(study::Summary& summary, const std::vector<std::string>& legends) {
    for (const auto& legend : legends) {
        const auto equals = legend.find('=');
        // Without an equals sign substr takes the whole text as the key, which still serves for
        // the suggestion in the message. Only the first sign splits, so "a=b=c" gives key "a" the
        // label "b=c".
        const std::string key = legend.substr(0, equals);
        const auto found = std::find(summary.keys.begin(), summary.keys.end(), key);
        if (equals == std::string::npos || found == summary.keys.end())
            throw ReportError(fmt::format("--legend \"{}\": give KEY=LABEL with KEY a varied key ({}){}",
                                          legend, conventions::quoted_list(summary.keys),
                                          conventions::did_you_mean(key, summary.keys)));
        // The labels run parallel to the keys but may be fewer; the list is filled up with empty
        // labels so that the index below is in range. A key given twice keeps its last label.
        summary.labels.resize(summary.keys.size());
        summary.labels[static_cast<std::size_t>(found - summary.keys.begin())] = legend.substr(equals + 1);
    }
}

// --where KEY=VALUE: the points kept, as `cpchsim results --where` keeps
// them.
void keep_points(ReportInput& input, const std::vector<std::string>& where) {
    try {
        // The same filters go over the summary, the point states and the flagged runs, so that the
        // page's sections speak of the same points.
        const auto filters = study::parse_filters(input.summary.keys, where);
        study::keep_points(input.summary, filters);
        std::erase_if(input.points,
                      [&](const study::PointStatus& p) { return !study::kept(filters, p.values); });
        std::erase_if(input.flagged,
                      [&](const FlaggedRunDetail& f) { return !study::kept(filters, f.flagged.run.values); });
    } catch (const study::UnknownName& error) {
        throw ReportError(error.what());
    }
    // A store without points is accepted when no filter was given; only a filter that leaves
    // nothing is an error.
    if (!where.empty() && input.summary.points.empty())
        throw ReportError(
            fmt::format("--where {}: no stored point has these values", conventions::quoted_list(where)));
    input.where = where;
}

Loaded load(const std::string& store_path, double confidence, bool include_flagged,
            const std::vector<std::string>& legends, const std::vector<std::string>& where) {
    study::Store store(store_path, study::Store::Mode::ReadOnly);
    store.check();
    // The level is settled once here, from the option or the study, and then used for the whole
    // summary.
    const double level = report_confidence(store.study(), confidence);
    auto input = read_report_input(store, level, include_flagged);
    apply_legends(input.summary, legends);
    keep_points(input, where);
    return {std::move(store), std::move(input)};
}

// The further stores' summaries merged into the first's, a first key
// "study" telling them apart; the page's other sections are the first
// store's.
void add_stores(ReportInput& input, const ReportOptions& options) {
    if (options.compare)
        throw ReportError("--compare draws the differences within one store; give one store");
    std::vector<std::string> stores = {options.store};
    stores.insert(stores.end(), options.more_stores.begin(), options.more_stores.end());
    std::vector<std::string> labels = options.labels;
    // The labels count the first store too: one store with two further ones needs three labels, or
    // none at all.
    if (!labels.empty() && labels.size() != stores.size())
        throw ReportError(fmt::format("{} labels for {} stores: give one per store, in their order",
                                      labels.size(), stores.size()));
    // Without labels each store is called by its file name less the extension, so "runs/a.db"
    // becomes "a".
    if (labels.empty())
        for (const auto& store : stores) labels.push_back(fs::path(store).stem().string());
    std::vector<study::Summary> parts = {input.summary};
    for (std::size_t i = 1; i < stores.size(); ++i)
        parts.push_back(
            load(stores[i], input.summary.confidence, options.include_flagged, options.legends, options.where)
                .input.summary);
    try {
        input.summary = study::with_study_key(parts, labels);
    } catch (const study::UnknownName& error) {
        throw ReportError(error.what());
    }
}

namespace {

// The figures of the report: each measure against the axis, and with
// --compare each one's difference to the baseline.
std::vector<Figure> report_figures(const ReportOptions& options, const Loaded& loaded, bool has_axis) {
    const auto& input = loaded.input;
    const Axis axis = has_axis ? choose_axis(input.summary, options.x) : Axis{};
    const auto measures = has_axis ? choose_measures(input.summary, options.scalars) : std::vector<Measure>{};
    std::vector<Figure> figures;
    // One list is handed to every call, for measures and comparisons alike. The files of a figure
    // are named after it and share one folder, so two figures with the same name would overwrite
    // each other.
    std::vector<std::string> names;
    for (const auto& measure : measures) figures.push_back(make_figure(input.summary, axis, measure, names));
    if (options.compare) {
        if (!has_axis) throw ReportError("--compare: the study varies no key");
        std::vector<study::Quantity> quantities;
        for (const auto& m : measures) quantities.push_back({m.process, m.scalar});
        // The comparison is computed once for all the measures, at the summary's confidence and
        // with the same choice about flagged runs, so that its figures match the plain ones.
        const auto comparison = study::compare(loaded.store, input.summary, *options.compare, quantities, {},
                                               input.summary.confidence, options.include_flagged);
        for (const auto& measure : measures)
            figures.push_back(make_comparison_figure(input.summary, comparison, axis, measure, names));
    }
    return figures;
}

// Both the script text and the check after drawing take their names from here; were they to
// differ, a good drawing would count as failed.
std::vector<ImageOutput> image_outputs(const std::string& name) {
    return {{ImageFormat::Svg, name + ".svg"},
            {ImageFormat::Png, name + ".png"},
            {ImageFormat::Pdf, name + ".pdf"}};
}

// Each figure with a point to draw: its data and gnuplot script written.
std::vector<FigureFiles> stage_figures(std::vector<Figure> drawn, const fs::path& folder,
                                       const FigureStyle& style) {
    std::vector<FigureFiles> figures;
    for (auto& figure : drawn) {
        // The picture names start empty and are filled in only after gnuplot has succeeded, which
        // is how a drawn figure is later told from one with just data and script.
        FigureFiles files{std::move(figure), {}, {}, {}, {}, {}};
        if (files.figure.series.empty()) continue;  // no point has a value to draw
        const auto& name = files.figure.name;
        files.data = name + ".dat";
        files.script = name + ".gp";
        run_output::write_file_atomically(folder / files.data, data_file_text(files.figure));
        // The script gets the data file's bare name, not its path: gnuplot runs inside the folder,
        // and the folder is renamed afterwards.
        run_output::write_file_atomically(folder / files.script,
                                          script_text(files.figure, files.data, image_outputs(name), style));
        figures.push_back(std::move(files));
    }
    return figures;
}

// gnuplot draws each figure; gives the failures, and the page's note on them.
std::vector<std::string> draw_figures(std::vector<FigureFiles>& figures, const fs::path& folder,
                                      const run_output::StopOnSignals& signals, PageContext& context) {
    const fs::path gnuplot = find_gnuplot();
    std::vector<std::string> failures;
    // A missing gnuplot is one failure for the whole report, not one per figure, and none at all
    // when there is nothing to draw.
    if (gnuplot.empty() && !figures.empty()) {
        context.figures_note = missing_gnuplot_note();
        failures.push_back(context.figures_note);
    }
    for (auto& files : figures) {
        if (gnuplot.empty()) break;
        stop_if_signalled(signals);
        const auto& name = files.figure.name;
        const std::string failure = draw(gnuplot, folder, files.script, image_outputs(name));
        if (failure.empty()) {
            files.svg = name + ".svg";
            files.png = name + ".png";
            files.pdf = name + ".pdf";
        } else {
            // One failed figure does not stop the rest. Each message is kept for the terminal,
            // while the page gets a single general note.
            failures.push_back(failure);
            context.figures_note =
                "gnuplot failed on some figures; the messages are printed by cpchsim report";
        }
    }
    return failures;
}

// The tables and the page, then the marker that lists every file written.
void write_page(const ReportInput& input, const std::vector<FigureFiles>& figures, const PageContext& context,
                const fs::path& folder) {
    run_output::write_file_atomically(folder / summary_csv_file,
                                      study::summary_rows_text(input.summary, "csv"));
    run_output::write_file_atomically(
        folder / measures_csv_file,
        study::point_table_text(study::point_table(input.summary, study::derived_quantities(input.summary)),
                                "csv"));
    run_output::write_file_atomically(folder / page_file, page_html(input, figures, context));
    std::vector<std::string> written;
    std::error_code ec;
    // The listing is taken once the tables, page, figures, data and scripts are there but before
    // the marker is written, so the marker does not list itself. Directory order is unspecified,
    // hence the sort.
    for (const auto& entry : fs::directory_iterator(folder, ec))
        written.push_back(entry.path().filename().string());
    std::sort(written.begin(), written.end());
    run_output::write_file_atomically(folder / report_marker, marker_text(written));
}

}  // namespace

int write_report(const ReportOptions& options) {
    const std::string given = options.out_dir ? *options.out_dir : default_report_dir(options.store).string();
    // The title counts as not given here because in a report it goes to the page, not to a figure;
    // it can therefore stand beside --no-title.
    const FigureStyle style = figure_style(options.size, options.no_title, false);
    auto loaded =
        load(options.store, options.confidence, options.include_flagged, options.legends, options.where);
    if (!options.more_stores.empty()) add_stores(loaded.input, options);
    const auto& input = loaded.input;
    const std::vector<fs::path> kept = {options.store, input.study.study_file};
    const fs::path dir = report_target(given, kept);
    // A study that varies no key has no axis: its page has the tables alone.
    const bool has_axis = !input.summary.keys.empty() || !options.x.empty();
    // Built before the staged folder exists, so a wrong axis, measure or baseline ends the command
    // without touching the disk.
    std::vector<Figure> drawn_figures = report_figures(options, loaded, has_axis);

    // Declared before the staged folder and so destroyed after it: signals are still being watched
    // while the folder is filled and while it is removed.
    const run_output::StopOnSignals signals;
    StagedDir staged(dir);
    std::vector<FigureFiles> figures = stage_figures(std::move(drawn_figures), staged.path(), style);
    PageContext context{run_output::wall_clock_now(), {}, options.title.value_or("")};
    // Keeps the picture's proportions on the page: a width of 800 for a figure of 6 by 4 inches
    // gives 533.
    context.image_height = static_cast<int>(
        std::lround(context.image_width * style.size.height_inches / style.size.width_inches));
    const std::vector<std::string> failures = draw_figures(figures, staged.path(), signals, context);
    write_page(input, figures, context, staged.path());
    // The last point at which a signal can still discard the report; it also catches one that came
    // during the final figure or the writing of the page.
    stop_if_signalled(signals);
    report_target(given, kept);  // the folder may have changed while the figures were drawn
    staged.publish();

    for (const auto& failure : failures) std::cerr << "cpchsim: " << failure << '\n';
    std::size_t drawn = 0;
    for (const auto& files : figures) drawn += files.svg.empty() ? 0 : 1;
    std::cout << fmt::format("wrote {}: {} of {} figures drawn, {} runs flagged\n",
                             (fs::path(given) / page_file).string(), drawn, figures.size(),
                             input.flagged.size());
    // Failed figures do not hold back the report: it is published with its tables, data and
    // scripts, and the status 2 tells a caller that pictures are missing.
    return failures.empty() ? 0 : 2;
}

// Only the last extension counts and its case matters: "a.b.png" is accepted, "a.PNG" is refused.
ImageFormat format_of(const fs::path& file) {
    const auto extension = file.extension().string();
    if (extension == ".svg") return ImageFormat::Svg;
    if (extension == ".png") return ImageFormat::Png;
    if (extension == ".pdf") return ImageFormat::Pdf;
    throw ReportError(fmt::format("-o {}: the picture's name must end in .svg, .png or .pdf", file.string()));
}

int write_plot(const PlotOptions& options) {
    if (options.out_file) format_of(*options.out_file);  // a bad name fails before any work
    const FigureStyle style = figure_style(options.size, options.no_title, options.title.has_value());
    const auto loaded =
        load(options.store, options.confidence, options.include_flagged, options.legends, options.where);
    const auto& input = loaded.input;
    const Axis axis = choose_axis(input.summary, options.x);
    const auto measures = choose_measures(input.summary, {options.y}, "--y");
    // A scalar name alone can match in several processes, but one picture shows one measure, so
    // the message lists the full names to choose from.
    if (measures.size() > 1) {
        std::string names;
        for (const auto& m : measures) names += fmt::format(" \"{}.{}\"", m.process, m.scalar);
        throw ReportError(
            fmt::format("--y \"{}\": several processes have it; name one of{}", options.y, names));
    }
    std::vector<std::string> used;
    Figure figure = make_figure(input.summary, axis, measures.front(), used);
    if (options.title) figure.title = *options.title;
    if (figure.series.empty())
        throw ReportError(fmt::format("--y \"{}\": no point of the store has a value of it", options.y));
    const fs::path target = options.out_file ? fs::path(*options.out_file) : fs::path(figure.name + ".svg");
    const ImageFormat format = format_of(target);
    const fs::path gnuplot = find_gnuplot();
    // Unlike a report, a plot has nothing to offer without its picture, so it stops here, before a
    // folder is made.
    if (gnuplot.empty()) {
        std::cerr << "cpchsim: gnuplot was not found on PATH: install the Debian package " << gnuplot_package
                  << " (apt-get install " << gnuplot_package << ")\n";
        return conventions::exit_statuses::refused;
    }
    // Drawn in a folder of its own beside the target, then the one picture
    // is renamed into place.
    const run_output::StopOnSignals signals;
    // For "a.svg" the staged folder is a temporary beside the name "a.svg.work", a name that
    // itself is never created. publish() is not called, so the destructor removes the folder on
    // success as well as on failure. Lying beside the target keeps the final rename within one
    // directory tree.
    StagedDir staged(fs::absolute(target).parent_path() / (target.filename().string() + ".work"));
    const std::string picture = format == ImageFormat::Svg   ? "figure.svg"
                                : format == ImageFormat::Png ? "figure.png"
                                                             : "figure.pdf";
    run_output::write_file_atomically(staged.path() / "figure.dat", data_file_text(figure));
    run_output::write_file_atomically(staged.path() / "figure.gp",
                                      script_text(figure, "figure.dat", {{format, picture}}, style));
    const std::string failure = draw(gnuplot, staged.path(), "figure.gp", {{format, picture}});
    // Tested before the failure: Ctrl-C in a terminal reaches gnuplot too, and its broken run
    // should count as an interruption, not as a drawing error.
    stop_if_signalled(signals);
    if (!failure.empty()) {
        std::cerr << "cpchsim: " << failure << '\n';
        return conventions::exit_statuses::figures_missing;
    }
    std::error_code ec;
    // On POSIX systems rename replaces an existing file in one step, so an earlier picture stays
    // whole until the new one takes its name.
    fs::rename(staged.path() / picture, target, ec);
    if (ec)
        throw std::runtime_error(
            fmt::format("{}: cannot be put in place: {}", target.string(), ec.message()));
    std::cout << fmt::format("wrote {}\n", target.string());
    return conventions::exit_statuses::completed;
}

template <typename Write, typename Options>
int guarded(const char* command, Write write, const Options& options) {
    try {
        return write(options);
    } catch (const Interrupted& interrupted) {
        std::cerr << "cpchsim: " << command << " interrupted; nothing was written\n";
        run_output::end_by_signal(interrupted.signal);
    } catch (const std::exception& error) {
        std::cerr << "cpchsim: " << error.what() << '\n';
        return conventions::exit_statuses::refused;
    }
}

}  // namespace

fs::path default_report_dir(const fs::path& store) {
    fs::path dir = store;
    // Drops the extension and appends to the name without a separator: "runs/a.db" gives
    // "runs/a_report", beside the store.
    dir.replace_extension();
    dir += "_report";
    return dir;
}

int report_command(const ReportOptions& options) { return guarded("report", write_report, options); }
int plot_command(const PlotOptions& options) { return guarded("plot", write_plot, options); }

}  // namespace cpchsim::report
