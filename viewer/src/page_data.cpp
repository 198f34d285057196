/*
 * Reads a run's record files and writes what lies in a time window as one JSON text.
 * make_page_data drives it: the run summary first, then the trace, whose event budget may pull the
 * window's end back, then the bars and packet lines filtered by that final window, and the
 * statistics' series whole. The writers then append to one string in a fixed order, since the
 * outer braces and the commas between sections are shared out among them. Rows go out as columns,
 * and repeated texts as indices into a text table.
 */
#include <cpchsim/viewer/page_data.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cpchsim/conventions/input_file.hpp>
#include <cpchsim/models/vocabulary.hpp>
#include <cpchsim/run_output/output_files.hpp>
#include <cpchsim/study/cpch_measures.hpp>
#include <cpchsim/viewer/cpch_channel.hpp>

namespace cpchsim::viewer {

namespace {

// The CPCH access slot in seconds, the models' own: the grid the lanes
// show when zoomed in.
constexpr double slot_seconds = umts::kSlotTime;

// Both failures, a fault found by the check and an open that does not succeed, end in a ViewError
// naming the file and, through what, its role.
std::ifstream open_record(const std::filesystem::path& file, std::string_view what) {
    // Checked before it is opened: opening a FIFO would wait for a writer.
    if (const std::string fault =
            conventions::input_file_fault(file, run_output::default_record_limit, "a record file");
        !fault.empty())
        throw ViewError(fmt::format("{}: {} ({})", file.string(), fault, what));
    // Binary mode hands the bytes over as they are, without the newline translation some platforms
    // do.
    std::ifstream in(file, std::ios::binary);
    // The check above and the open are separate steps, so the open can still fail, as for a file
    // the user may not read.
    if (!in) throw ViewError(fmt::format("{}: cannot be read ({})", file.string(), what));
    return in;
}

// Texts kept once, referred to by their index.
struct TextTable {
    std::unordered_map<std::string, std::size_t> index;
    // Pointers to the keys of index, which an unordered_map keeps in place when it rehashes. They
    // die with the table, and a copied table would still point into the first one, so tables are
    // passed by reference.
    std::vector<const std::string*> texts;
    std::size_t of(const std::string& text) {
        // The next free index is texts.size(), used only if the text is new: "a", "b", "a" gives
        // 0, 1, 0.
        const auto [at, added] = index.try_emplace(text, texts.size());
        if (added) texts.push_back(&at->first);
        return at->second;
    }
};

// JSON has no form for infinity or NaN, so both become null. Finite values are printed with the
// fewest digits that read back as the same double.
std::string number(double value) {
    if (!std::isfinite(value)) return "null";
    return fmt::format("{}", value);
}

// Appends "name":[v,v,...] from a column.
template <class T, class F>
void column(std::string& out, std::string_view name, const std::vector<T>& items, F&& value) {
    // The name goes in unescaped, so it must be a plain literal, and value must return finished
    // JSON text. No items gives an empty array.
    out += fmt::format("\"{}\":[", name);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ',';
        out += value(items[i]);
    }
    out += ']';
}

// Writes a TextTable's texts in index order, so that position k holds the text that index k stands
// for. Call it after the last use of the table's of(), or late texts would be missing.
void text_list(std::string& out, std::string_view name, const std::vector<const std::string*>& texts) {
    out += fmt::format("\"{}\":[", name);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) out += ',';
        out += script_safe_json_string(*texts[i]);
    }
    out += ']';
}

std::string whole(std::uint64_t value) { return fmt::format("{}", value); }

// Two parallel vectors: bodies[i] is the text index of events[i]. Whatever adds to or drops from
// one must do the same to the other.
struct EventColumns {
    std::vector<TraceEvent> events;  // texts moved into the table
    std::vector<std::size_t> bodies;
};

// The CPCH queues' contests, in columns; the names of the enumerations'
// values, in their order, beside them.
void channel_json(std::string& out, const Channel& channel) {
    const auto i64 = [](std::int64_t v) { return fmt::format("{}", v); };
    const auto small = [](int v) { return fmt::format("{}", v); };
    out += "\"channel\":{\"queues\":[";
    for (std::size_t i = 0; i < channel.queues.size(); ++i)
        out += fmt::format("{}{}", i ? "," : "", channel.queues[i]);
    // The phase column below holds the enumeration's numbers, so these names, and those of
    // outcomes, fates and ends, must be reordered or extended together with their enumerations.
    out += "],\"phases\":[\"preamble\",\"collision resolution\",\"data\",\"no phase\"],";
    out += "\"outcomes\":[\"won\",\"unseated\",\"collided\",\"beaten\"],";
    out += "\"fates\":[\"moved on\",\"delivered\",\"backed off\",\"lost\",\"held\",\"open\"],";
    out += "\"ends\":[\"delivered\",\"lost\"],\"contenders\":{";
    const auto& c = channel.contenders;
    column(out, "slot", c, [&](const Contender& x) { return i64(x.slot); });
    out += ',';
    column(out, "event", c, [](const Contender& x) { return whole(x.event); });
    out += ',';
    column(out, "queue", c, [&](const Contender& x) { return small(x.queue); });
    out += ',';
    column(out, "packet", c, [](const Contender& x) { return whole(x.packet); });
    out += ',';
    column(out, "journey", c, [](const Contender& x) { return whole(x.journey); });
    out += ',';
    column(out, "source", c, [&](const Contender& x) { return small(x.source); });
    out += ',';
    column(out, "phase", c, [&](const Contender& x) { return small(static_cast<int>(x.phase)); });
    out += ',';
    column(out, "power", c, [&](const Contender& x) { return small(x.power); });
    out += ',';
    column(out, "priority", c, [&](const Contender& x) { return small(x.priority); });
    out += ',';
    column(out, "failure", c, [&](const Contender& x) { return small(x.failure); });
    out += ',';
    column(out, "outcome", c, [&](const Contender& x) { return small(static_cast<int>(x.outcome)); });
    out += ',';
    column(out, "fate", c, [&](const Contender& x) { return small(static_cast<int>(x.fate)); });
    out += ',';
    column(out, "fateSlot", c, [&](const Contender& x) { return i64(x.fate_slot); });
    out += ',';
    // A slot number, or -1 for a copy put back with no emission time set, as slot_named gives it.
    column(out, "due", c, [&](const Contender& x) { return i64(x.due); });
    out += ',';
    column(out, "back", c, [&](const Contender& x) { return i64(x.back); });
    out += ',';
    column(out, "rival", c, [](const Contender& x) { return whole(x.rival); });
    out += "},\"arrivals\":{";
    column(out, "queue", channel.arrivals, [&](const Arrival& x) { return small(x.queue); });
    out += ',';
    column(out, "slot", channel.arrivals, [&](const Arrival& x) { return i64(x.slot); });
    out += ',';
    column(out, "packet", channel.arrivals, [](const Arrival& x) { return whole(x.packet); });
    out += "},\"waiting\":{";
    column(out, "queue", channel.waiting, [&](const WaitingLength& x) { return small(x.queue); });
    out += ',';
    column(out, "time", channel.waiting, [](const WaitingLength& x) { return number(x.time); });
    out += ',';
    column(out, "length", channel.waiting, [](const WaitingLength& x) { return whole(x.length); });
    out += "},\"packetEnds\":{";
    column(out, "packet", channel.ends, [](const PacketEnd& x) { return whole(x.packet); });
    out += ',';
    column(out, "end", channel.ends, [&](const PacketEnd& x) { return small(static_cast<int>(x.end)); });
    out += ',';
    // The packet that took this one down while it was its phase's current one. It is 0 for a
    // delivered packet and for one that lost its own contest.
    column(out, "rival", channel.ends, [](const PacketEnd& x) { return whole(x.rival); });
    out += ',';
    // For a delivered packet this is the slot of the contest it won, not that of its delivery; for
    // one taken down, the slot of the contest that did it.
    column(out, "slot", channel.ends, [&](const PacketEnd& x) { return i64(x.slot); });
    out += "}},";
}

// The run's derived CPCH measures (G, S, loss ratio, access delay) from its
// end-of-run scalars, as studies compute them.
void measures_json(std::string& out, const RunSummary& run) {
    // Just the end time and the scalars are filled in here; the other inputs of a measure, if it
    // has any, keep their defaults.
    study::RunRecord record;
    record.sim_time = run.end_time;
    // The scalars are nested by process in the summary; the record wants them flat, so the
    // process's name and model are repeated on each.
    for (const ProcessSummary& p : run.processes)
        for (const auto& [name, value] : p.scalars) record.scalars.push_back({p.name, p.model, name, value});
    out += "\"measures\":[";
    const auto measures = study::derived_measures(record);
    for (std::size_t i = 0; i < measures.size(); ++i)
        out += fmt::format("{}[{},{}]", i ? "," : "", script_safe_json_string(measures[i].name),
                           number(measures[i].value));
    out += "],";
}

}  // namespace

std::string script_safe_json_string(std::string_view text) {
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the default handler would throw and lose the page over one bad text.
    const std::string plain =
        nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const char c = plain[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < plain.size() && plain[i + 1] == '\x80' &&
                   (plain[i + 2] == '\xA8' || plain[i + 2] == '\xA9')) {
            // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. JSON allows them bare in a
            // string, but JavaScript before ES2019 took them as line ends.
            out += plain[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // Skips the two remaining bytes of the sequence; the loop's own step passes the first.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Escapes for element text and for attribute values in either kind of quotes. One pass over the
// input keeps the ampersands it writes from being escaped again.
std::string html_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

// The trace's events in the window, the event budget ending the window
// early: the page ends before the first event it cannot hold, with every
// event of the time it ends at left out.
EventColumns read_events(const RecordFiles& records, const RunSummary& run, PageData& data, TextTable& bodies,
                         std::size_t event_budget) {
    EventColumns events;
    auto in = open_record(records.trace, "the trace");
    read_trace(in, records.trace.string(), run, [&](TraceEvent&& event) {
        // Events before the window are passed over without counting against the budget.
        if (event.time < data.from) return true;
        // Stopping at the first event past the window relies on the trace being in time order.
        if (event.time > data.to) return false;
        // Tested before adding, so a window holding exactly the budget is not cut; it takes one
        // event more.
        if (events.events.size() == event_budget) {
            data.cut = true;
            data.to = event.time;
            // With a budget of 3 and events at 1, 2, 2, 2, the fourth sets the end to 2 and both
            // kept events at 2 go, leaving the one at 1. Otherwise the page would show part of an
            // instant. The list can run empty, as when all kept events share that time.
            while (!events.events.empty() && events.events.back().time >= data.to) {
                events.events.pop_back();
                // Texts of dropped events stay in the table, so that the indices already given out
                // still hold.
                events.bodies.pop_back();
            }
            return false;
        }
        events.bodies.push_back(bodies.of(event.text));
        // events_json writes the index in its place, so the event need not carry the text any
        // more.
        event.text.clear();
        events.events.push_back(std::move(event));
        return true;
    });
    return events;
}

// Whether a span of time lies in the page's window.
bool in_window(const PageData& data, double from, double to) {
    // A span that overlaps in part counts and is kept whole. The end is inclusive unless the
    // budget cut the window: with a window of 0 to 5, a bar from 5 to 6 is in when uncut and out
    // when cut.
    return to >= data.from && (data.cut ? from < data.to : from <= data.to);
}

std::vector<StateBar> read_bars(const RecordFiles& records, const RunSummary& run, const PageData& data) {
    std::vector<StateBar> bars;
    auto in = open_record(records.animation, "the animation records");
    read_animation(in, records.animation.string(), run, [&](StateBar&& bar) {
        if (in_window(data, bar.from, bar.to)) bars.push_back(std::move(bar));
    });
    // Stable, so bars of one process that start in the same event keep the order of the record.
    std::stable_sort(bars.begin(), bars.end(), [](const StateBar& a, const StateBar& b) {
        if (a.process != b.process) return a.process < b.process;
        return a.from_event < b.from_event;
    });
    return bars;
}

std::vector<PacketLine> read_packet_lines(const RecordFiles& records, const RunSummary& run,
                                          const PageData& data) {
    std::vector<PacketLine> packets;
    auto in = open_record(records.packets, "the packet record");
    read_packets(in, records.packets.string(), run, [&](PacketLine&& line) {
        // A line is an instant, so it is tested as a span of no length. The record's order is
        // kept, because read_channel groups neighbouring lines of one event and replays them in
        // turn.
        if (in_window(data, line.time, line.time)) packets.push_back(std::move(line));
    });
    return packets;
}

// Opens the outermost object, which series_json closes, so this writer must come first and that
// one last.
void run_json(std::string& out, const RunSummary& run, const PageData& data, std::size_t event_budget) {
    out += "{\"run\":{";
    out += fmt::format(
        "\"origin\":{},\"duration\":{},\"endTime\":{},\"events\":{},\"seed\":{},\"fingerprint\":{},"
        "\"ended\":{}}},",
        script_safe_json_string(run.origin), number(run.duration), number(run.end_time), run.events, run.seed,
        script_safe_json_string(run.fingerprint), script_safe_json_string(run.ended));
    // The window as it ended up, after any cut, not as it was asked for.
    out += fmt::format("\"slot\":{},\"window\":{{\"from\":{},\"to\":{},\"cut\":{},\"budget\":{}}},",
                       number(slot_seconds), number(data.from), number(data.to), data.cut ? "true" : "false",
                       event_budget);
}

void processes_json(std::string& out, const RunSummary& run) {
    out += "\"processes\":[";
    // The order must stay that of the summary, because the channel's queues are written as indices
    // into it.
    for (std::size_t i = 0; i < run.processes.size(); ++i) {
        const ProcessSummary& p = run.processes[i];
        if (i != 0) out += ',';
        out += fmt::format("{{\"name\":{},\"model\":{},\"scalars\":[", script_safe_json_string(p.name),
                           script_safe_json_string(p.model));
        for (std::size_t k = 0; k < p.scalars.size(); ++k)
            out += fmt::format("{}[{},{}]", k == 0 ? "" : ",", script_safe_json_string(p.scalars[k].first),
                               number(p.scalars[k].second));
        out += "],\"statistics\":[";
        for (std::size_t k = 0; k < p.statistics.size(); ++k)
            out += fmt::format("{}[{},{},{},{}]", k == 0 ? "" : ",",
                               script_safe_json_string(p.statistics[k].name), p.statistics[k].count,
                               number(p.statistics[k].sum), number(p.statistics[k].rate));
        out += "],\"settings\":{";
        for (std::size_t k = 0; k < p.named_settings.size(); ++k)
            out +=
                fmt::format("{}{}:{}", k == 0 ? "" : ",", script_safe_json_string(p.named_settings[k].first),
                            script_safe_json_string(p.named_settings[k].second));
        out += "}}";
    }
    out += "],";
}

void bars_json(std::string& out, const std::vector<StateBar>& bars) {
    TextTable states;
    // Gives the states their indices in order of first appearance; the column below then just
    // looks them up.
    for (const auto& bar : bars) states.of(bar.state);
    out += "\"bars\":{";
    column(out, "process", bars,
           [](const StateBar& b) { return whole(static_cast<std::uint64_t>(b.process)); });
    out += ',';
    column(out, "state", bars, [&](const StateBar& b) { return whole(states.of(b.state)); });
    out += ',';
    column(out, "forced", bars, [](const StateBar& b) { return std::string(b.forced ? "1" : "0"); });
    out += ',';
    column(out, "from", bars, [](const StateBar& b) { return number(b.from); });
    out += ',';
    column(out, "to", bars, [](const StateBar& b) { return number(b.to); });
    out += ',';
    column(out, "fromEvent", bars, [](const StateBar& b) { return whole(b.from_event); });
    out += ',';
    column(out, "toEvent", bars, [](const StateBar& b) { return whole(b.to_event); });
    out += "},";
    text_list(out, "states", states.texts);
    out += ',';
}

void events_json(std::string& out, const EventColumns& events, const TextTable& bodies) {
    const auto& ev = events.events;
    out += "\"events\":{";
    column(out, "number", ev, [](const TraceEvent& e) { return whole(e.number); });
    out += ',';
    column(out, "time", ev, [](const TraceEvent& e) { return number(e.time); });
    out += ',';
    column(out, "process", ev,
           [](const TraceEvent& e) { return whole(static_cast<std::uint64_t>(e.process)); });
    out += ',';
    column(out, "type", ev, [](const TraceEvent& e) { return fmt::format("{}", e.type); });
    out += ',';
    column(out, "code", ev, [](const TraceEvent& e) { return fmt::format("{}", e.code); });
    out += ',';
    column(out, "stream", ev, [](const TraceEvent& e) { return fmt::format("{}", e.stream); });
    out += ',';
    // Indices given out by read_events, which is why the table comes in from outside here, while
    // the other writers build their own.
    column(out, "body", events.bodies, [](std::size_t b) { return whole(b); });
    out += "},";
    text_list(out, "bodies", bodies.texts);
    out += ',';
}

void packets_json(std::string& out, const std::vector<PacketLine>& packets) {
    TextTable texts;
    TextTable actions;
    out += "\"packets\":{";
    column(out, "event", packets, [](const PacketLine& p) { return whole(p.event); });
    out += ',';
    column(out, "time", packets, [](const PacketLine& p) { return number(p.time); });
    out += ',';
    column(out, "process", packets, [](const PacketLine& p) { return fmt::format("{}", p.process); });
    out += ',';
    column(out, "packet", packets, [](const PacketLine& p) { return whole(p.packet); });
    out += ',';
    column(out, "action", packets, [&](const PacketLine& p) { return whole(actions.of(p.action)); });
    out += ',';
    // Subjects and values share one table, while actions have their own. The lambdas fill both
    // tables as the columns are written, so the lists have to follow.
    column(out, "subject", packets, [&](const PacketLine& p) { return whole(texts.of(p.subject)); });
    out += ',';
    column(out, "value", packets, [&](const PacketLine& p) { return whole(texts.of(p.value)); });
    out += "},";
    text_list(out, "actions", actions.texts);
    out += ',';
    // No comma after this one: series_json starts with its own.
    text_list(out, "texts", texts.texts);
}

// The statistics' series; gives how many points they hold.
std::size_t series_json(std::string& out, const std::vector<StatisticSeries>& series) {
    std::size_t points = 0;
    out += ",\"series\":[";
    for (std::size_t i = 0; i < series.size(); ++i) {
        const StatisticSeries& s = series[i];
        if (i != 0) out += ',';
        out += fmt::format("{{\"process\":{},\"name\":{},", s.process, script_safe_json_string(s.statistic));
        // The series are not filtered by the window, so these columns, and the count of points
        // returned, cover what read_vectors gave.
        column(out, "time", s.times, [](double t) { return number(t); });
        out += ',';
        column(out, "value", s.values, [](double v) { return number(v); });
        out += '}';
        points += s.times.size();
    }
    out += "]}";
    return points;
}

}  // namespace

PageData make_page_data(const RecordFiles& records, const TimeWindow& window, std::size_t event_budget) {
    RunSummary run;
    {
        auto in = open_record(records.run_json, "the run's run.json");
        run = read_run_summary(in, records.run_json.string());
    }
    PageData data;
    data.processes = run.processes.size();
    data.from = window.from.value_or(0.0);
    // Without bounds the window runs from 0 to the run's end time.
    data.to = window.to.value_or(run.end_time);
    if (data.to < data.from)
        throw ViewError(fmt::format("the window {}:{} ends before it starts", data.from, data.to));

    // The trace first: the event budget may end the window early.
    TextTable bodies;
    // May lower data.to and set data.cut, so the bars and packet lines are read after it to share
    // the same end.
    const EventColumns events = read_events(records, run, data, bodies, event_budget);
    const std::vector<StateBar> bars = read_bars(records, run, data);
    const std::vector<PacketLine> packets = read_packet_lines(records, run, data);
    std::vector<StatisticSeries> series;
    {
        auto in = open_record(records.vectors, "the statistics' vectors");
        series = read_vectors(in, records.vectors.string(), run);
    }

    std::string& out = data.json;
    // A rough guess to spare regrowth, not a limit: 1000 rows reserve 68096 bytes.
    out.reserve(64 * (events.events.size() + bars.size() + packets.size()) + 4096);
    run_json(out, run, data, event_budget);
    processes_json(out, run);
    bars_json(out, bars);
    events_json(out, events, bodies);
    // The last argument says whether the lines reach the run's end. If they do, contenders still
    // undecided are marked held; in a run ending at 10 with a window to 8 they stay open, as their
    // fate may lie beyond the page.
    channel_json(out, read_channel(packets, run, !data.cut && data.to >= run.end_time));
    measures_json(out, run);
    packets_json(out, packets);
    data.series_points = series_json(out, series);

    // These counts are of what the page holds after the window and any cut, not of the whole
    // record.
    data.events = events.events.size();
    data.bars = bars.size();
    data.packet_lines = packets.size();
    data.title = run.origin;
    return data;
}

}  // namespace cpchsim::viewer
