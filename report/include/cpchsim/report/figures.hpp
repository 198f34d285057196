// What a report draws: one figure per measure against one axis, one series
// per combination of the other varied keys, from a study's summary. Plain
// data; the gnuplot and HTML writers render it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <cpchsim/study/cpch_measures.hpp>
#include <cpchsim/study/results.hpp>

namespace cpchsim::report {

// A request that names something the store does not have; what() says what
// and lists the valid names.
struct ReportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The name of the derived measure used as the load axis, and its short form.
inline constexpr const char* offered_load = study::measure::offered_load;
inline constexpr const char* offered_load_short = "G";
inline constexpr const char* throughput = study::measure::throughput;

// The x axis: the values of one varied key (the sweep key), drawn at the
// key's value or at the offered load G measured at each point.
struct Axis {
    std::size_t sweep_key = 0;  // index in Summary::keys
    bool at_offered_load = false;
};

// `wanted`: a varied key as written (lines run along it, drawn at its
// values), "G" or "offered load G" (lines run along the default key, drawn
// at the G measured at each point), or empty for the default: lines run
// along the first of the keys of numbers with the most values, drawn at G when that key
// sets the load (G grows by half or more along it) and the store has G.
Axis choose_axis(const study::Summary& summary, const std::string& wanted);

// A scalar of one process, or a derived measure (process = derived_process).
struct Measure {
    std::string process;
    std::string scalar;
};

// `names`: "PROCESS.SCALAR", a derived measure's name or a scalar's name (of
// every process that has it). Empty: throughput S, loss ratio, mean access
// delay and the mean preamble count per packet of each process, those the
// store has. `option` names the command-line option in the message about an
// unknown name.
std::vector<Measure> choose_measures(const study::Summary& summary, const std::vector<std::string>& names,
                                     std::string_view option = "--scalar");

// The curves drawn beside the data: on a throughput figure against G,
// S = G and slotted ALOHA; on a comparison figure, the zero line. Each with
// its gnuplot dash type and that pattern's name, which the captions give.
struct ReferenceCurve {
    const char* formula;  // gnuplot, of x
    const char* title;    // in the key (enhanced text); empty: none
    const char* words;    // in the caption
    int dash_type;
    const char* dash_words;  // "dashed", "dotted"
    const char* colour;
    double line_width;
};
inline constexpr ReferenceCurve throughput_references[] = {
    {"x", "S = G", "S = G (every packet gets through)", 2, "dashed", "#555555", 1.5},
    {"x * exp(-x)", "slotted ALOHA S = G e^{-G}", "slotted ALOHA, S = G e^-G", 3, "dotted", "#222222", 2.0},
};
inline constexpr ReferenceCurve zero_line{"0", "", "no difference", 2, "dashed", "#555555", 1.0};

struct PlotPoint {
    double x = 0.0;
    double mean = 0.0;
    double half_width = 0.0;  // NaN when n < 2
    std::int64_t n = 0;
    std::string sweep_value;  // the sweep key's value as text
};

struct Series {
    std::string label;              // "src.count = 4, queue.x = 2"; empty when only one key is varied
    std::vector<PlotPoint> points;  // in x order; points without a succeeded run left out
};

struct Figure {
    std::string name;  // file stem: "throughput_S"
    Measure measure;
    std::string title;
    std::string x_label;  // with units where known
    std::string y_label;
    std::string sweep_key;
    bool log_x = false;                  // positive x values spanning more than a decade
    bool throughput_references = false;  // S = G and slotted ALOHA S = G e^-G
    bool zero_line = false;              // y = 0 drawn (differences)
    std::string caption;                 // what the figure shows beyond its title, for the page
    std::vector<Series> series;
};

// One figure; `used_names` keeps file stems unique within a report.
Figure make_figure(const study::Summary& summary, const Axis& axis, const Measure& measure,
                   std::vector<std::string>& used_names);

// The differences of one measure to the baseline points (study::compare),
// drawn as make_figure draws the measure: at the same x, one line per
// combination of the other keys (the compared key's values among them).
Figure make_comparison_figure(const study::Summary& summary, const study::Comparison& comparison,
                              const Axis& axis, const Measure& measure, std::vector<std::string>& used_names);

// "src.count = 4, tie = lifo" of the keys other than the sweep key.
std::string series_label(const study::Summary& summary, std::size_t sweep_key,
                         const std::vector<study::ParameterValue>& values);

// Letters and digits kept, every other run of characters one '_'.
std::string file_stem(const std::string& text);

}  // namespace cpchsim::report
