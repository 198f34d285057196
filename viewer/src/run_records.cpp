/*
 * Turns the records that a cpchsim run leaves behind into the viewer's structs, and refuses
 * malformed input with a ViewError that names the file and, where known, the line.
 * read_run_summary has to come first, because the other readers take its RunSummary and use it to
 * turn process names into indices. They go through their streams line by line with a LineReader.
 * State bars, trace events and packet lines are handed to a callback one at a time, so a long
 * record need not be held in memory, while the statistic series are collected and returned whole.
 */
#include <cpchsim/viewer/run_records.hpp>

#include <charconv>
#include <unordered_map>

#include <fast_float/fast_float.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cpchsim/host.hpp>

namespace cpchsim::viewer {

namespace {

[[noreturn]] void fail(const std::string& file, std::size_t line, const std::string& what) {
    throw ViewError(line == 0 ? fmt::format("{}: {}", file, what)
                              : fmt::format("{}:{}: {}", file, line, what));
}

// Reads lines, counting them, for the messages.
struct LineReader {
    // Both arguments are kept as references, so the stream and the name must outlive the reader.
    LineReader(std::istream& source, const std::string& name) : in(source), file(name) {}
    std::istream& in;
    const std::string& file;
    std::size_t number = 0;
    // Overwritten by next(), so views cut from it, such as those of split_tabs, hold only until
    // the next call.
    std::string text;

    bool next() {
        if (!std::getline(in, text)) return false;
        ++number;
        return true;
    }
    [[noreturn]] void fail(const std::string& what) const { viewer::fail(file, number, what); }
};

// The whole text has to be the number: the check of the end pointer turns down "1.5s", which
// from_chars alone would read as 1.5. The words nan, inf and -inf are accepted, so a caller can
// get a value that is not finite.
double read_double(const LineReader& reader, std::string_view text, std::string_view what) {
    double value = 0.0;
    const auto result = fast_float::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result.ec != std::errc{} || result.ptr != text.data() + text.size()) {
        if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
        if (text == "inf") return std::numeric_limits<double>::infinity();
        if (text == "-inf") return -std::numeric_limits<double>::infinity();
        reader.fail(fmt::format("\"{}\" is not a number ({})", text, what));
    }
    return value;
}

// Int sets the range. from_chars reports overflow, and for an unsigned type it takes no minus
// sign, so an event number of "-1" is an error and does not wrap round.
template <class Int>
Int read_whole(const LineReader& reader, std::string_view text, std::string_view what) {
    Int value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result.ec != std::errc{} || result.ptr != text.data() + text.size())
        reader.fail(fmt::format("\"{}\" is not a whole number ({})", text, what));
    return value;
}

// Empty columns are kept, so callers can rely on the count: two tabs in a row give an empty field
// between them, and an empty line gives one empty field. The fields are views into line.
std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t at = line.find('\t'); at != std::string_view::npos; at = line.find('\t', start)) {
        fields.push_back(line.substr(start, at - start));
        start = at + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

// Turns the -1 of process_index into an error, so callers can index run.processes with the result
// without another check.
int known_process(const LineReader& reader, const RunSummary& run, const std::string& name) {
    const int index = run.process_index(name);
    if (index < 0) reader.fail(fmt::format("no process \"{}\" in the run's run.json", name));
    return index;
}

// CSV fields as the result writers write them: quoted when they hold a
// comma, a quote or a line end, with quotes doubled.
std::vector<std::string> split_csv(const LineReader& reader, const std::string& line) {
    // Starts with one field because n commas outside quotes make n + 1 fields.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Two quotes inside a quoted field stand for one. Both are consumed here, or the
            // second would be taken for the closing quote.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    // Only one line is looked at, so a field with a line end inside its quotes is refused here and
    // not joined with the next line.
    if (quoted) reader.fail("a quoted field does not end on its line");
    return fields;
}

}  // namespace

int RunSummary::process_index(const std::string& name) const {
    for (std::size_t i = 0; i < processes.size(); ++i)
        if (processes[i].name == name) return static_cast<int>(i);
    return -1;
}

// Works from left to right and consumes the escaped character together with its backslash. Two
// backslashes followed by a t therefore give one backslash and a t, not a tab.
std::string unescape_record_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept; the test also keeps the
        // ++i below inside the text.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        // A doubled backslash ends up here and gives one. Any other unknown escape just loses its
        // backslash.
        default: out += text[i];
        }
    }
    return out;
}

// The scenario's attributes of named values, for the processes of the run.
void read_named_settings(const nlohmann::json& scenario, RunSummary& run) {
    if (!scenario.contains("processes")) return;
    for (const auto& planned : scenario.at("processes")) {
        const std::string name = planned.at("name").get<std::string>();
        for (ProcessSummary& process : run.processes) {
            if (process.name != name) continue;
            // Attributes without a value_name are passed over. A missing key throws a json
            // exception, which read_run_summary turns into a ViewError.
            for (const auto& a : planned.at("attributes"))
                if (a.contains("value_name"))
                    process.named_settings.emplace_back(a.at("name").get<std::string>(),
                                                        a.at("value_name").get<std::string>());
        }
    }
}

// Parsing and picking out the fields are guarded separately but give the same message, so broken
// JSON and valid JSON with a missing or mistyped field are both reported as not being a run.json.
// The scenario's origin may be absent and is then empty.
RunSummary read_run_summary(std::istream& in, const std::string& file) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& error) {
        fail(file, 0, fmt::format("not a run.json of cpchsim run: {}", error.what()));
    }
    RunSummary run;
    try {
        run.origin = doc.at("scenario").value("origin", "");
        run.duration = doc.at("duration").get<double>();
        run.end_time = doc.at("simulated_time").get<double>();
        run.events = doc.at("events").get<std::uint64_t>();
        run.seed = doc.at("seed").get<std::uint64_t>();
        run.fingerprint = doc.at("fingerprint").get<std::string>();
        run.ended = doc.at("end").at("description").get<std::string>();
        for (const auto& p : doc.at("processes")) {
            ProcessSummary& process = run.processes.emplace_back();
            process.name = p.at("name").get<std::string>();
            process.model = p.at("model").get<std::string>();
            if (process.name.find_first_of("\n\r") != std::string::npos)
                fail(file, 0,
                     fmt::format(
                         "process name \"{}\" holds a line break, which the trace and animation records "
                         "cannot carry",
                         process.name));
            // A null value becomes NaN, which JSON has no number for.
            for (const auto& s : p.at("scalars"))
                process.scalars.emplace_back(s.at("name").get<std::string>(),
                                             s.at("value").is_null()
                                                 ? std::numeric_limits<double>::quiet_NaN()
                                                 : s.at("value").get<double>());
            // Here null becomes 0.0, not NaN as for the scalars, so a rate of 0 can also mean that
            // run.json gave none.
            for (const auto& s : p.at("statistics"))
                process.statistics.push_back({s.at("name").get<std::string>(),
                                              s.at("count").get<std::uint64_t>(), s.at("sum").get<double>(),
                                              s.at("rate").is_null() ? 0.0 : s.at("rate").get<double>()});
        }
        // Must follow the loop above, as it adds to processes that are already in run.processes.
        read_named_settings(doc.at("scenario"), run);
    } catch (const nlohmann::json::exception& error) {
        fail(file, 0, fmt::format("not a run.json of cpchsim run: {}", error.what()));
    }
    return run;
}

// time  event  process  state  forced  entering; the process name may hold
// tabs, the state names (a model's own) hold none.
void read_animation(std::istream& in, const std::string& file, const RunSummary& run,
                    const std::function<void(StateBar&&)>& take) {
    LineReader reader{in, file};
    if (!reader.next() || reader.text != animation_record_header)
        reader.fail("not an animation record of cpchsim run (its header line is missing)");
    // One slot per process, in the order of run.processes, for the state it is in at the moment; a
    // process has at most one open bar.
    std::vector<std::optional<StateBar>> open(run.processes.size());
    while (reader.next()) {
        const std::string_view line = reader.text;
        // The first two tabs are sought from the left and the last three from the right, so what
        // lies between is the process name, tabs included. Writing | for a tab, 1.5|7|a|b|idle|0|1
        // has second at 5 and state_at at 9, which leaves a|b as the name.
        const auto first = line.find('\t');
        const auto second = first == std::string_view::npos ? first : line.find('\t', first + 1);
        const auto entering_at = line.rfind('\t');
        const auto forced_at =
            entering_at == std::string_view::npos ? entering_at : line.rfind('\t', entering_at - 1);
        const auto state_at =
            forced_at == std::string_view::npos ? forced_at : line.rfind('\t', forced_at - 1);
        // With five columns the third tab from the right is also the second from the left, so
        // state_at equals second and no name is left between them.
        if (second == std::string_view::npos || state_at == std::string_view::npos || state_at <= second)
            reader.fail("an animation record has six tab-separated columns");
        const double time = read_double(reader, line.substr(0, first), "time");
        const auto event =
            read_whole<std::uint64_t>(reader, line.substr(first + 1, second - first - 1), "event");
        const int process =
            known_process(reader, run, std::string(line.substr(second + 1, state_at - second - 1)));
        const std::string state(line.substr(state_at + 1, forced_at - state_at - 1));
        const bool forced = line.substr(forced_at + 1, entering_at - forced_at - 1) == "1";
        const bool entering = line.substr(entering_at + 1) == "1";
        auto& held = open[static_cast<std::size_t>(process)];
        // Entering a state ends whatever bar is open; leaving ends it only if the state names
        // agree, and is ignored otherwise. Entering idle at 1 and busy at 2 gives an idle bar from
        // 1 to 2 and then opens one for busy.
        if (held && (entering || held->state == state)) {
            held->to = time;
            held->to_event = event;
            take(std::move(*held));
            // Moving the bar out leaves the optional engaged, so without this a closed bar would
            // be handed over again later.
            held.reset();
        }
        // The bar starts with no length; its end time and end event are set when it closes.
        if (entering) held = StateBar{process, state, forced, time, time, event, 0};
    }
    // States still open when the record ends last until the end of the run. The max keeps a bar
    // from ending before it starts, and to_event stays 0 because no event closed it.
    for (auto& held : open) {
        if (!held) continue;
        held->to = std::max(held->from, run.end_time);
        take(std::move(*held));
    }
}

namespace {

// "* event N  time T  process NAME (MODEL)  interrupt KIND (TYPE)  code C[  stream S]"
TraceEvent read_event_header(const LineReader& reader, const RunSummary& run) {
    const std::string_view line = reader.text;
    // Returns the position just after the key, so the value before a key ends at that position
    // less the key's length: 7 for "  time ", 10 for "  process ".
    const auto field = [&](std::string_view key, std::size_t from) {
        const auto at = line.find(key, from);
        if (at == std::string_view::npos) reader.fail(fmt::format("an event header without \"{}\"", key));
        return at + key.size();
    };
    TraceEvent event;
    const auto number_at = field("* event ", 0);
    const auto time_at = field("  time ", number_at);
    // In "* event 12  time 0.5" number_at is 8 and time_at is 17, so the number is 17 - 7 - 8 = 2
    // characters long.
    event.number =
        read_whole<std::uint64_t>(reader, line.substr(number_at, time_at - 7 - number_at), "event");
    const auto process_at = field("  process ", time_at);
    event.time = read_double(reader, line.substr(time_at, process_at - 10 - time_at), "time");
    // Searched from the end, so a process name that itself holds "  interrupt " is not cut short.
    const auto interrupt = line.rfind("  interrupt ");
    if (interrupt == std::string_view::npos || interrupt < process_at)
        reader.fail("an event header without \"  interrupt \"");
    // "NAME (MODEL)": the model's name is known, so the process name may hold anything.
    const std::string_view named = line.substr(process_at, interrupt - process_at);
    event.process = -1;
    for (std::size_t i = 0; i < run.processes.size(); ++i) {
        const auto& p = run.processes[i];
        // The 3 counts the space and the two brackets. The whole text is compared, so "a (b) (m)"
        // matches a process "a (b)" of model m but not a process "a" of model b.
        if (named.size() == p.name.size() + p.model.size() + 3 && named.starts_with(p.name) &&
            named.substr(p.name.size()) == " (" + p.model + ")") {
            event.process = static_cast<int>(i);
            break;
        }
    }
    if (event.process < 0) reader.fail(fmt::format("no process \"{}\" in the run's run.json", named));
    // Sought from the interrupt onwards, because the process part before it has brackets of its
    // own.
    const auto type_open = line.find('(', interrupt);
    const auto type_close = line.find(')', type_open);
    const auto code_at = field("  code ", interrupt);
    if (type_open == std::string_view::npos || type_close == std::string_view::npos)
        reader.fail("an event header without its interrupt type");
    event.type =
        read_whole<int>(reader, line.substr(type_open + 1, type_close - type_open - 1), "interrupt type");
    const auto stream_at = line.find("  stream ", code_at);
    // The stream is optional; without it the code runs to the end of the line and event.stream
    // keeps its initial value.
    const auto code_end = stream_at == std::string_view::npos ? line.size() : stream_at;
    event.code = read_whole<int>(reader, line.substr(code_at, code_end - code_at), "code");
    if (stream_at != std::string_view::npos)
        event.stream = read_whole<int>(reader, line.substr(stream_at + 9), "stream");
    return event;
}

}  // namespace

// An event is complete only when the next header or the end of the file is reached, so it is
// handed over at that point with its text gathered. When take returns false, reading stops and the
// rest is neither parsed nor checked.
void read_trace(std::istream& in, const std::string& file, const RunSummary& run,
                const std::function<bool(TraceEvent&&)>& take) {
    LineReader reader{in, file};
    std::optional<TraceEvent> event;
    while (reader.next()) {
        if (reader.text.starts_with("* event ")) {
            if (event && !take(std::move(*event))) return;
            event = read_event_header(reader, run);
            continue;
        }
        if (!event) reader.fail("trace lines before the first event header: not a trace of cpchsim run");
        // The header is not part of the text; the lines below it get back the line end that
        // getline took off.
        event->text += reader.text;
        event->text += '\n';
    }
    // No header follows the last event, so it is handed over here. An empty file gives no events
    // and no error.
    if (event) take(std::move(*event));
}

void read_packets(std::istream& in, const std::string& file, const RunSummary& run,
                  const std::function<void(PacketLine&&)>& take) {
    LineReader reader{in, file};
    if (!reader.next() || reader.text != packet_record_header)
        reader.fail("not a packet record of cpchsim run (its header line is missing)");
    while (reader.next()) {
        // Splitting comes before unescaping: an escaped tab is still a backslash and a t here, so
        // it does not count as a column break.
        const auto fields = split_tabs(reader.text);
        if (fields.size() != 7)
            reader.fail(fmt::format("a packet record line has 7 columns, not {}", fields.size()));
        PacketLine line;
        line.event = read_whole<std::uint64_t>(reader, fields[0], "event");
        line.time = read_double(reader, fields[1], "time");
        const std::string process = unescape_record_text(std::string(fields[2]));
        // An empty process column is allowed and gives -1, so test for that before indexing
        // run.processes.
        line.process = process.empty() ? -1 : known_process(reader, run, process);
        line.packet = read_whole<std::uint64_t>(reader, fields[3], "packet");
        line.action = fields[4];
        line.subject = unescape_record_text(std::string(fields[5]));
        line.value = unescape_record_text(std::string(fields[6]));
        take(std::move(line));
    }
}

std::vector<StatisticSeries> read_vectors(std::istream& in, const std::string& file, const RunSummary& run) {
    LineReader reader{in, file};
    if (!reader.next() || reader.text != "process,statistic,time,value")
        reader.fail("not a vectors.csv of cpchsim run (its header line is missing)");
    std::vector<StatisticSeries> series;
    // Holds indices into series, not pointers, because the vector may move its elements as it
    // grows.
    std::unordered_map<std::string, std::size_t> found;
    while (reader.next()) {
        const auto fields = split_csv(reader, reader.text);
        if (fields.size() != 4)
            reader.fail(fmt::format("a vectors.csv line has 4 fields, not {}", fields.size()));
        const int process = known_process(reader, run, fields[0]);
        // Both parts come from a single line and so hold no line end, which means two different
        // pairs cannot give the same key.
        const std::string key = fields[0] + '\n' + fields[1];
        // series.size() is the index a new series will get; for a known key the stored index
        // stays. Lines of different statistics may be mixed, and the series come out in order of
        // first appearance.
        auto [at, added] = found.try_emplace(key, series.size());
        if (added) series.push_back({process, fields[1], {}, {}});
        StatisticSeries& s = series[at->second];
        s.times.push_back(read_double(reader, fields[2], "time"));
        s.values.push_back(read_double(reader, fields[3], "value"));
    }
    return series;
}

}  // namespace cpchsim::viewer
