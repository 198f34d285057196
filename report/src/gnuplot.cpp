#include <cpchsim/report/gnuplot.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include <cpchsim/conventions/text_match.hpp>
#include <cpchsim/run_output/result_writers.hpp>

// Handed to posix_spawn below, so gnuplot runs with the same environment as this process.
extern char** environ;

namespace cpchsim::report {

namespace fs = std::filesystem;

namespace {

// Colours that stay apart for readers with colour-blindness, each with its
// own marker, so that series differ in print too.
struct LineStyle {
    // An RGB value as gnuplot reads it in `linecolor rgb`, and a gnuplot `pointtype` number.
    const char* colour;
    int point_type;
};
constexpr LineStyle line_styles[] = {
    {"#0072b2", 7},  {"#d55e00", 5},  {"#009e73", 9}, {"#cc79a7", 11},
    {"#e69f00", 13}, {"#56b4e9", 15}, {"#000000", 4}, {"#999933", 6},
};
constexpr int line_style_count = static_cast<int>(std::size(line_styles));

// Text for a comment line of a data file or script.
std::string one_line(const std::string& text) {
    // The cast matters: where char is signed, the bytes of a UTF-8 letter are negative and would
    // be blanked as control characters without it. Each byte is replaced in place, so the length
    // stays the same.
    std::string line = text;
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return line;
}

std::string number(double value) { return run_output::format_number(value); }

// The upper end of the y axis on a throughput figure: its data and the
// slotted ALOHA curve over the figure's x range, with a margin; S = G
// leaves the figure at the top.
double throughput_y_max(const Figure& figure) {
    double high = 0.0;
    double x_low = INFINITY;
    double x_high = 0.0;
    for (const auto& series : figure.series)
        for (const auto& p : series.points) {
            // An undefined half-width counts as no bar; used as it is, it would spoil the maximum.
            high = std::max(high, p.mean + (std::isfinite(p.half_width) ? p.half_width : 0.0));
            x_low = std::min(x_low, p.x);
            x_high = std::max(x_high, p.x);
        }
    const auto aloha = [](double g) { return g * std::exp(-g); };
    if (x_low <= x_high) {
        // G e^-G rises up to G = 1 and falls after it, so the highest value over the range is at 1
        // when the range holds 1, else at one of its ends. For x from 0.1 to 3 it is about 0.368,
        // and with lower data the axis ends near 0.423.
        const double peak =
            x_low <= 1.0 && x_high >= 1.0 ? aloha(1.0) : std::max(aloha(x_low), aloha(x_high));
        high = std::max(high, peak);
    }
    // Without points, or with nothing above zero, the axis ends at 1, since a range from 0 to 0
    // would have no height.
    return high > 0.0 ? 1.15 * high : 1.0;
}

// Labelled tics of a logarithmic x axis: every decade, and 2 and 5 within
// each when the data spans fewer than three decades (gnuplot alone may label
// one tic only).
std::string log_tics(const Figure& figure) {
    double low = INFINITY;
    double high = 0.0;
    for (const auto& series : figure.series)
        for (const auto& p : series.points) {
            low = std::min(low, p.x);
            high = std::max(high, p.x);
        }
    // A range that is empty, a single x or not positive gets no list, and gnuplot keeps its own
    // tics.
    if (!(low > 0.0) || !(high > low)) return {};
    const bool fine = std::log10(high / low) < 3.0;
    std::vector<std::string> tics;
    for (int decade = static_cast<int>(std::floor(std::log10(low)));
         decade <= static_cast<int>(std::ceil(std::log10(high))); ++decade)
        for (const double step : {1.0, 2.0, 5.0}) {
            if (step != 1.0 && !fine) continue;
            const double tic = step * std::pow(10.0, decade);
            // Drops tics outside the data but leaves a tenth of slack, so that one just beyond an
            // end, or moved by rounding, survives. For x from 0.1 to 2 the list is 0.1, 0.2, 0.5,
            // 1 and 2; 5 and above exceed 2.2.
            if (tic < low / 1.1 || tic > high * 1.1) continue;
            tics.push_back(fmt::format("'{}' {}", number(tic), number(tic)));
        }
    if (tics.empty()) return {};
    std::string text = "set xtics (";
    for (std::size_t i = 0; i < tics.size(); ++i) text += (i ? ", " : "") + tics[i];
    return text + ")\nset mxtics 10\n";
}

// Looks at the means alone: an error bar that reaches below zero does not change the answer. True
// for a figure without points.
bool never_negative(const Figure& figure) {
    for (const auto& series : figure.series)
        for (const auto& p : series.points)
            if (p.mean < 0.0) return false;
    return true;
}

// Pixels per inch of the SVG and PNG pictures, and their font's pixels per
// point of the PDF's: the proportions of the PDF at its size.
constexpr double svg_pixels_per_inch = 100.0;
constexpr double svg_font_per_point = 17.0 / 11.0;
constexpr double png_pixels_per_inch = 400.0 / 3.0;
constexpr double png_font_per_point = 15.0 / 11.0;

std::string pixels(double inches, double per_inch) { return fmt::format("{:.0f}", inches * per_inch); }

std::string terminal_lines(const ImageOutput& output, const FigureSize& size) {
    const std::string font_pdf = number(size.font_points);
    if (output.format == ImageFormat::Pdf)
        return fmt::format(
            "set terminal pdfcairo size {}in,{}in enhanced font 'Sans,{}' background rgb 'white'\n"
            "set pointsize 0.6\nset output {}\n",
            number(size.width_inches), number(size.height_inches), font_pdf, gnuplot_string(output.file));
    if (output.format == ImageFormat::Svg)
        return fmt::format(
            "set terminal svg size {},{} enhanced font 'Sans,{:.0f}' background rgb 'white'\n"
            "set pointsize 0.8\nset output {}\n",
            pixels(size.width_inches, svg_pixels_per_inch), pixels(size.height_inches, svg_pixels_per_inch),
            size.font_points * svg_font_per_point, gnuplot_string(output.file));
    // pngcairo draws smoother lines; the plain png terminal is the fallback.
    const std::string terminal =
        fmt::format("size {},{} enhanced font 'Sans,{:.0f}' background rgb 'white'",
                    pixels(size.width_inches, png_pixels_per_inch),
                    pixels(size.height_inches, png_pixels_per_inch), size.font_points * png_font_per_point);
    return fmt::format(
        "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {{\n"
        "    set terminal pngcairo {0}\n"
        "}} else {{\n"
        "    set terminal png {0}\n"
        "}}\n"
        "set pointsize 1.4\nset output {1}\n",
        terminal, gnuplot_string(output.file));
}

// `in_key`: the curve has an entry in the key (when it has a title).
std::string curve_clause(const ReferenceCurve& curve, bool in_key = true) {
    return fmt::format(
        "{} with lines linecolor rgb '{}' dashtype {} linewidth {} {}", curve.formula, curve.colour,
        curve.dash_type, number(curve.line_width),
        *curve.title && in_key ? fmt::format("title '{}'", curve.title) : std::string("notitle"));
}

// The key below the plot: in one row when its entries fit across the
// figure, else in one column when that leaves the plot most of the height;
// when neither does, the same for the data's lines alone (the reference
// curves are then named by the caption only), else in one column. The
// bottom margin is made room for its rows, since gnuplot would draw it over
// the x axis title.
struct KeyLayout {
    bool one_row = true;
    bool references = true;  // the reference curves have entries
    std::size_t entries = 1;
};

// Characters of an entry as drawn: enhanced text's ^ { } show nothing.
std::size_t drawn_length(std::string_view text, bool enhanced) {
    if (!enhanced) return text.size();
    return text.size() - static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
               return c == '^' || c == '{' || c == '}';
           }));
}

KeyLayout key_layout(const Figure& figure, const FigureSize& size) {
    constexpr std::size_t sample = 8;  // the line sample (samplen 2) and the gaps, in characters
    std::vector<std::size_t> lines;
    for (const auto& series : figure.series) lines.push_back(series.label.size() + sample);
    std::vector<std::size_t> all = lines;
    if (figure.throughput_references)
        for (const auto& curve : throughput_references)
            all.push_back(drawn_length(curve.title, true) + sample);
    // gnuplot makes every column of a key as wide as its widest entry, and
    // takes a character as 0.6 of its font size wide; a line is 1.2 high.
    const double room = 0.9 * size.width_inches * 72.0 / (0.6 * size.font_points);
    const auto fits_across = [&](const std::vector<std::size_t>& widths) {
        const std::size_t widest = widths.empty() ? 0 : *std::max_element(widths.begin(), widths.end());
        return static_cast<double>(widest * widths.size()) <= room;
    };
    const auto fits_down = [&](const std::vector<std::size_t>& widths) {
        return static_cast<double>(widths.size()) * 1.2 * size.font_points <=
               0.25 * size.height_inches * 72.0;
    };
    const auto count = [](const std::vector<std::size_t>& widths) {
        return std::max<std::size_t>(widths.size(), 1);
    };
    if (fits_across(all)) return {true, true, count(all)};
    if (fits_down(all) || !figure.throughput_references) return {false, true, count(all)};
    if (fits_across(lines)) return {true, false, count(lines)};
    if (fits_down(lines)) return {false, false, count(lines)};
    return {false, true, count(all)};
}

std::string key_lines(const KeyLayout& key) {
    return fmt::format("set key below center {} box samplen 2 maxcols {} maxrows {}\nset bmargin {}\n",
                       key.one_row ? "horizontal" : "vertical", key.one_row ? key.entries : 1,
                       key.one_row ? 1 : key.entries, 4 + (key.one_row ? 1 : key.entries));
}

// A comparison's y range: its bars and zero, with a margin each side, so
// that the zero line lies inside the axes rather than on a border.
std::string range_with_zero(const Figure& figure) {
    double low = 0.0;
    double high = 0.0;
    for (const auto& series : figure.series)
        for (const auto& p : series.points) {
            const double bar = std::isfinite(p.half_width) ? p.half_width : 0.0;
            low = std::min(low, p.mean - bar);
            high = std::max(high, p.mean + bar);
        }
    const double margin = high > low ? 0.08 * (high - low) : 1.0;
    return fmt::format("set yrange [{}:{}]\n", number(low - margin), number(high + margin));
}

std::string plot_command(const Figure& figure, const std::string& data_file, bool references_in_key) {
    std::vector<std::string> clauses;
    const std::string data = gnuplot_string(data_file);
    // Each series twice: its error bars (no key entry), then its line and
    // markers, so that the key shows the plain line and marker.
    for (std::size_t i = 0; i < figure.series.size(); ++i) {
        const auto& label = figure.series[i].label;
        const int style = static_cast<int>(i % line_style_count) + 1;
        clauses.push_back(
            fmt::format("{} index {} using 1:2:4 with yerrorbars linetype {} pointtype -1 notitle",
                        i == 0 ? data : "''", i, style));
        clauses.push_back(
            fmt::format("'' index {} using 1:2 with linespoints linetype {} title {} noenhanced", i, style,
                        label.empty() ? gnuplot_string(figure.y_label) : gnuplot_string(label)));
    }
    if (figure.zero_line) clauses.push_back(curve_clause(zero_line));
    if (figure.throughput_references)
        for (const auto& curve : throughput_references)
            clauses.push_back(curve_clause(curve, references_in_key));
    std::string command = "plot ";
    for (std::size_t i = 0; i < clauses.size(); ++i) {
        if (i > 0) command += ", \\\n     ";
        command += clauses[i];
    }
    return command + "\n";
}

}  // namespace

std::string gnuplot_string(const std::string& text) {
    // gnuplot reads a doubled quote inside a single-quoted string only now
    // and then (not at its start, not twice running), and a double-quoted
    // string runs `commands`: so each quote is a piece of its own, "'",
    // which holds nothing else.
    std::string quoted = "'";
    for (const char c : one_line(text)) {
        if (c == '\'')
            quoted += "' . \"'\" . '";
        else
            quoted += c;
    }
    return quoted + "'";
}

FigureSize figure_size(const std::string& name) {
    std::vector<std::string> names;
    for (const auto& size : figure_sizes) {
        if (name == size.name) return size;
        names.emplace_back(size.name);
    }
    throw ReportError(fmt::format("--size \"{}\": not a size; the sizes are {}{}", name,
                                  conventions::quoted_list(names), conventions::did_you_mean(name, names)));
}

std::string data_file_text(const Figure& figure) {
    std::string text = fmt::format(
        "# {}\n# one block per series (gnuplot index 0, 1, ...); columns:\n"
        "# x  mean  half_width  bar  n  {}\n"
        "# (bar: the error bar drawn, the half-width or 0 when it is undefined)\n",
        one_line(figure.title), one_line(figure.sweep_key));
    for (std::size_t i = 0; i < figure.series.size(); ++i) {
        const auto& series = figure.series[i];
        // The row before has already ended its line, so two more line breaks make exactly the two
        // blank lines that start a new index; a single one would only break the line within the
        // same index.
        if (i > 0) text += "\n\n";
        text += fmt::format("# series {}: {}\n", i, one_line(series.label));
        // The sweep value comes last because it may be a text with spaces, which would otherwise
        // shift the columns that the script reads by number.
        for (const auto& p : series.points)
            text += fmt::format("{} {} {} {} {} {}\n", number(p.x), number(p.mean), number(p.half_width),
                                number(std::isfinite(p.half_width) ? p.half_width : 0.0), p.n,
                                one_line(p.sweep_value));
    }
    return text;
}

std::string script_text(const Figure& figure, const std::string& data_file,
                        const std::vector<ImageOutput>& outputs, const FigureStyle& style) {
    std::string text = fmt::format(
        "# {}\n# Written by cpchsim; draw it again with: gnuplot {}.gp\n"
        "# (in this folder; the data is in {}).\n",
        one_line(figure.title), one_line(figure.name), one_line(data_file));
    text += "set encoding utf8\n";
    if (style.title) text += fmt::format("set title {} noenhanced\n", gnuplot_string(figure.title));
    text += fmt::format("set xlabel {} noenhanced\n", gnuplot_string(figure.x_label));
    text += fmt::format("set ylabel {} noenhanced\n", gnuplot_string(figure.y_label));
    text += "set grid xtics ytics mxtics linecolor rgb '#dddddd'\n";
    const KeyLayout key = key_layout(figure, style.size);
    text += key_lines(key);
    // The x range is the data's own, with a small margin: left to itself,
    // gnuplot widens it to whole tics, a decade each side on a log axis.
    text +=
        "set bars 3 front\nset samples 400\nset autoscale xfix\nset offsets graph 0.03, graph 0.03, 0, 0\n";
    if (figure.log_x) text += "set logscale x 10\n" + log_tics(figure);
    if (figure.throughput_references)
        text += fmt::format("set yrange [0:{}]\n", number(throughput_y_max(figure)));
    else if (figure.zero_line)
        text += range_with_zero(figure);
    else if (never_negative(figure))
        text += "set yrange [0:*]\n";
    for (int i = 0; i < line_style_count; ++i)
        text += fmt::format("set linetype {} linecolor rgb '{}' linewidth 2 pointtype {}\n", i + 1,
                            line_styles[i].colour, line_styles[i].point_type);
    text += fmt::format("set linetype cycle {}\n", line_style_count);
    const std::string plot = plot_command(figure, data_file, key.references);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        text += '\n';
        text += terminal_lines(outputs[i], style.size);
        text += i == 0 ? plot : "replot\n";
        text += "unset output\n";
    }
    return text;
}

fs::path find_gnuplot() {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        // Without a colon left, substr takes the whole rest and the loop ends after this entry.
        // The entry is copied before `dirs` moves on.
        const std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / "gnuplot";
        // Execute permission on a directory means that it may be entered, so access alone would
        // accept a folder called gnuplot. The first match in PATH order is returned.
        if (access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
    }
    return {};
}

// Blocks until gnuplot ends. If the pipe or the process cannot be made, the outcome keeps its
// defaults, with `ran` false; a script that gnuplot rejects shows in `status` and `errors`
// instead.
GnuplotOutcome run_gnuplot(const fs::path& gnuplot, const fs::path& dir, const std::string& script) {
    GnuplotOutcome outcome;
    int pipe_ends[2];
    // O_CLOEXEC closes both original ends in the child when gnuplot starts; the copy made for its
    // standard error does not inherit the flag and stays open.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return outcome;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
    // The child alone changes folder, so the relative names in the script resolve there and this
    // process stays where it is.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

    // argv takes pointers to writable characters, hence the local copies, which must live until
    // posix_spawn returns.
    std::string program = gnuplot.string();
    std::string argument = script;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // This process must give up its write end: while it is open, the read loop below would never
    // see the end of the pipe.
    close(pipe_ends[1]);
    if (spawned != 0) {
        close(pipe_ends[0]);
        return outcome;
    }
    outcome.ran = true;
    char buffer[4096];
    // The pipe is read to its end before waiting for the child: a gnuplot with more messages than
    // the pipe holds would block on writing while this process blocked on waiting. A read
    // interrupted by a signal is tried again; any other error ends the loop.
    for (;;) {
        const ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
        if (got > 0)
            outcome.errors.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    close(pipe_ends[0]);
    int status = 0;
    // Collects the child so that it does not remain as a zombie, again trying anew after an
    // interruption.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

}  // namespace cpchsim::report
