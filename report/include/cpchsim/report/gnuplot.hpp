// Figures drawn by gnuplot: the data file and the script are written by us,
// gnuplot (a child process given an argument vector, never a shell) draws.
// Both files stay beside the pictures so that a user can restyle a figure
// and render it again with `gnuplot NAME.gp` in that folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <cpchsim/report/figures.hpp>

namespace cpchsim::report {

// The Debian package to install when gnuplot is missing.
inline constexpr const char* gnuplot_package = "gnuplot-nox";

enum class ImageFormat { Svg, Png, Pdf };

// A figure's size as placed and its text size at that size: the PDF's
// inches and points (SVG and PNG take the same proportions in pixels).
struct FigureSize {
    const char* name;  // as --size takes it; "" for the default
    double width_inches;
    double height_inches;
    double font_points;
};
// The default (a page of its own) and the presets of --size: one column of
// a two-column paper, the whole width of one, a slide.
inline constexpr FigureSize default_figure_size{"", 9.0, 6.0, 11.0};
inline constexpr FigureSize figure_sizes[] = {
    {"column", 3.5, 2.6, 8.0},
    {"two-columns", 7.0, 3.6, 9.0},
    {"slide", 9.0, 5.0, 18.0},
};
// --size NAME; throws ReportError naming the presets for another name.
FigureSize figure_size(const std::string& name);

// How a script draws: the size and whether the figure has its title.
struct FigureStyle {
    FigureSize size = default_figure_size;
    bool title = true;
};
struct ImageOutput {
    ImageFormat format = ImageFormat::Svg;
    std::string file;  // relative to the script's folder
};

// One block per series (gnuplot's `index`), separated by two blank lines;
// columns: x, mean, half_width (nan when undefined), the bar drawn (the
// half-width, 0 when undefined: gnuplot draws a stray bar for a nan), n, the
// sweep key's value.
std::string data_file_text(const Figure& figure);

// A script that reads `data_file` and writes each output, both relative to
// the folder it is run in.
std::string script_text(const Figure& figure, const std::string& data_file,
                        const std::vector<ImageOutput>& outputs, const FigureStyle& style = {});

// Text as a gnuplot string expression: single-quoted pieces (gnuplot
// substitutes nothing in them) joined by "'" where the text has a quote,
// control characters (line breaks among them) as spaces.
std::string gnuplot_string(const std::string& text);

// gnuplot's full path from PATH, or empty when it is not there.
std::filesystem::path find_gnuplot();

struct GnuplotOutcome {
    bool ran = false;    // false: could not be started
    int status = -1;     // exit status; -1 when killed by a signal
    std::string errors;  // what gnuplot wrote to its standard error
};

// Runs `gnuplot SCRIPT` in `dir`, standard input closed.
GnuplotOutcome run_gnuplot(const std::filesystem::path& gnuplot, const std::filesystem::path& dir,
                           const std::string& script);

}  // namespace cpchsim::report
