// The records of one run as the viewer reads them: run.json (processes,
// scalars, statistics, how the run ended), the animation records (states
// over time), the trace (events and their text), the packet record and the
// statistics' vectors. Each reader takes the text of one file and throws
// ViewError naming the file, the line and what is wrong.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cpchsim::viewer {

// A result folder or record the page cannot be made from; what() says which
// file and why.
struct ViewError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct StatisticSummary {
    std::string name;
    std::uint64_t count = 0;
    double sum = 0.0;
    double rate = 0.0;
};

struct ProcessSummary {
    std::string name;
    std::string model;
    std::vector<std::pair<std::string, double>> scalars;  // in the order written
    std::vector<StatisticSummary> statistics;             // in the order registered
    // The attributes of named values as the run set them: name, value name.
    std::vector<std::pair<std::string, std::string>> named_settings;
};

struct RunSummary {
    std::string origin;  // the scenario: its file, or the built-in default
    double duration = 0.0;
    double end_time = 0.0;
    std::uint64_t events = 0;
    std::uint64_t seed = 0;
    std::string fingerprint;
    std::string ended;  // "completed: reached the duration", ...
    std::vector<ProcessSummary> processes;

    // The index of the process with that name; -1 for none.
    int process_index(const std::string& name) const;
};

// One state of a process, from its entry to its exit (an exit at the end of
// the run when none was recorded: to_event 0).
struct StateBar {
    int process = 0;
    std::string state;
    bool forced = false;
    double from = 0.0;
    double to = 0.0;
    std::uint64_t from_event = 0;
    std::uint64_t to_event = 0;
};

struct TraceEvent {
    std::uint64_t number = 0;
    double time = 0.0;
    int process = 0;
    int type = 0;  // interrupt type: 1 begin, 3 self, 4 stream, 9 end of simulation
    int code = 0;
    int stream = -1;
    std::string text;  // the event's lines after its header, each ending in a line feed
};

struct PacketLine {
    std::uint64_t event = 0;
    double time = 0.0;
    int process = -1;  // -1 outside a process
    std::uint64_t packet = 0;
    std::string action;  // create, copy, set, size, send, arrive, insert, remove, destroy
    std::string subject;
    std::string value;
};

struct StatisticSeries {
    int process = 0;
    std::string statistic;
    std::vector<double> times;
    std::vector<double> values;
};

RunSummary read_run_summary(std::istream& in, const std::string& file);

// The record readers call `take` for each item, in the order of the file,
// and hold only what is still open, so that a long record is never held
// whole.
//
// A bar is given when its state is left (in the order of the exits), or at
// the end for the states still held then (closing at the run's end time).
void read_animation(std::istream& in, const std::string& file, const RunSummary& run,
                    const std::function<void(StateBar&&)>& take);
// `take` returns false to stop reading.
void read_trace(std::istream& in, const std::string& file, const RunSummary& run,
                const std::function<bool(TraceEvent&&)>& take);
void read_packets(std::istream& in, const std::string& file, const RunSummary& run,
                  const std::function<void(PacketLine&&)>& take);
std::vector<StatisticSeries> read_vectors(std::istream& in, const std::string& file, const RunSummary& run);

// A text of the packet record read back: \\, \t, \n and \r undone.
std::string unescape_record_text(const std::string& text);

}  // namespace cpchsim::viewer
