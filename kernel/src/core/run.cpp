// A run: setting up processes and connections, the event loop, the end of the
// run, and the services that models call during an invocation (events,
// statistics, attributes, messages, model errors, trace and animation).
// Packets are in packets.cpp.
#include "run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <unordered_set>

namespace cpchsim::detail {

namespace {

// Raised before use, so the first run gets serial 1. The serial goes into the high half of each
// statistic handle, which lets write_statistic refuse a handle that came from another run.
std::uint64_t g_run_serial = 0;

// Streams a process may have on either side: room for a queue fed by a
// million sources, each on an input stream of its own.
constexpr int max_streams = 1 << 20;

// The random tie order's engine is seeded with the run's seed XOR this
// ("tie-orde" in ASCII), so its draws never touch the models' stream.
constexpr std::uint64_t tie_order_seed_mask = 0x7469652D6F726465ull;

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string_view interrupt_name(int type) {
    switch (type) {
    case PRIM_INTRPT_BEGIN_SIM: return "begin";
    case PRIM_INTRPT_SELF: return "self";
    case PRIM_INTRPT_STRM: return "stream";
    case PRIM_INTRPT_ENDSIM: return "endsim";
    default: return "?";
    }
}

// The state named by a frame's block text, "model () [init exit execs]" -> "init".
std::string state_name_of(const std::vector<std::string>& stack) {
    // Searched from the back, so the last block on the stack that has a bracketed part decides.
    // Entries without a closed "[...]" are passed over.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        const auto open = it->rfind('[');
        const auto close = it->rfind(']');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::string inner = it->substr(open + 1, close - open - 1);
        // Example: "init exit execs" has 15 characters and the suffix " exit execs" has 11, so the
        // first 4, "init", are left. Text with neither suffix is returned whole.
        for (std::string_view suffix : {" enter execs", " exit execs"}) {
            if (inner.ends_with(suffix)) return inner.substr(0, inner.size() - suffix.size());
        }
        return inner;
    }
    // Empty means no block named a state; state_lines then leaves the state name out.
    return {};
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// Runs a model entry so that a livelock report can leave it.
template <class F>
[[gnu::always_inline]] inline void guarded(bool& in_invocation, F&& call) {
    // livelock reads this flag to know whether a catch stands below it on the stack. Only then may
    // it throw InvocationAborted.
    in_invocation = true;
    try {
        call();
    } catch (const InvocationAborted&) {}
    in_invocation = false;
}

}  // namespace

// The run that model calls act on; null while no CurrentRunScope is open. It is set and put back
// by CurrentRunScope only, so scopes must close in the reverse order of opening.
Run* g_current_run = nullptr;
Interrupt g_interrupt;
bool g_packets_recorded = false;

std::string format_time(double time) { return fmt::format("{:.9f}", time); }

// Keeps the run and interrupt that were current, so that scopes can nest: a run set up or
// destroyed while another is current does not disturb it.
CurrentRunScope::CurrentRunScope(Run* run) : previous_(g_current_run), previous_interrupt_(g_interrupt) {
    g_current_run = run;
    g_interrupt = Interrupt{};
    g_packets_recorded = run != nullptr && run->records_packets();
}
CurrentRunScope::~CurrentRunScope() {
    g_current_run = previous_;
    g_interrupt = previous_interrupt_;
    // Worked out again from the previous run instead of being saved, so it always follows
    // g_current_run.
    g_packets_recorded = previous_ != nullptr && previous_->records_packets();
}

// ---- Setting up ------------------------------------------------------------

Run::Run(const Catalog& catalog, RunConfig config)
    : config_(std::move(config)),
      models_(catalog.models),
      serial_(++g_run_serial),
      events_(config_.tie_order, config_.seed ^ tie_order_seed_mask) {
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // along with negative values.
    if (!(config_.duration >= 0.0)) {
        throw SetupError(
            fmt::format("the run's duration must be 0 (none) or positive, not {}", config_.duration));
    }
    // Without either bound, a model that keeps scheduling events would keep the loop going for
    // ever.
    if (config_.duration == 0.0 && config_.event_limit == 0) {
        throw SetupError("a run without a duration needs an event limit");
    }
    if (config_.trace.enabled && config_.trace.out == nullptr) {
        throw SetupError("tracing is enabled but no trace stream is given");
    }
    ++g_listed_packet_changes;  // orders found in an earlier run are not this run's
    for (const auto& format : catalog.formats) formats_.push_back({format.name, format.fields});
    if (config_.packets != nullptr) {
        packet_record_ = std::make_unique<PacketRecord>(*config_.packets);
        for (auto& format : formats_) format.remember_names = false;
    }
    engine_ = make_random_engine(config_.seed);
    // The models' transition counter is an int, so a larger budget is cut to fit: 3000000000
    // becomes 2147483647.
    transit_budget_ = static_cast<int>(std::min<std::uint32_t>(config_.transit_budget, INT_MAX));
    traced_ = config_.trace.enabled;
    results_.seed = config_.seed;
    results_.duration = config_.duration;
}

// A run that has run already terminated its processes in finish; one that was only set up does it
// here. The scope makes this run current because terminate entries may call its services. Packet
// storage is released last, since those entries may still touch packets.
Run::~Run() {
    ++g_listed_packet_changes;
    CurrentRunScope scope(this);
    if (!ran_) {
        for (auto& process : processes_) terminate(process);
    }
    for (PrimPacket* pk : packet_blocks_) release_block_storage(pk);
}

// Checks the configuration before adding anything, then calls the model's init entry, which needs
// the process to be in place already. Returns the index that connect and state_variable take.
// SetupError is thrown on any refusal.
std::size_t Run::add_process(ProcessConfig config) {
    if (ran_) throw SetupError(fmt::format("process '{}': the run has already run", config.name));
    // Looked up, not searched: a run may have a million processes.
    if (process_names_.contains(config.name))
        throw SetupError(fmt::format("process name '{}' is used twice", config.name));
    // The process keeps a pointer to the model found here, so models_ must not grow or move while
    // processes exist.
    auto model = std::find_if(models_.begin(), models_.end(),
                              [&](const ModelSpec& m) { return m.name == config.model; });
    if (model == models_.end()) {
        throw SetupError(fmt::format("process '{}': unknown model '{}'", config.name, config.model));
    }

    if (!std::isfinite(config.start) || config.start < 0.0) {
        throw SetupError(fmt::format("process '{}': its start must be a finite time >= 0 s, not {}",
                                     config.name, config.start));
    }
    // A trial load: a wrong distribution is reported here with the process's name, because
    // draw_starts loads it again during the run without a check.
    if (const auto& drawn = config.drawn_start) {
        PrimDistribution* dist = prim_dist_load(drawn->distribution.c_str(), drawn->first, drawn->second);
        if (dist == nullptr) {
            throw SetupError(
                fmt::format("process '{}': its start '{}({}, {})' is no distribution of the kernel",
                            config.name, drawn->distribution, drawn->first, drawn->second));
        }
        prim_dist_unload(dist);
    }

    Process process;
    process.index = static_cast<std::uint32_t>(processes_.size());
    process.start = config.start;
    process.drawn_start = config.drawn_start;
    // Object ids are the index plus 1, so the first process is object 1 and 0 is never a process.
    // process_of reverses this.
    process.id = static_cast<PrimObjid>(processes_.size() + 1);
    process.name = config.name;
    process.model = &*model;
    process.entry = load_entry_points(*model);
    // Values stand in the order of the model's declarations, starting with the defaults. The
    // overrides below and attribute() rely on the same positions.
    for (const auto& attribute : model->attributes) process.attributes.push_back(attribute.default_value);

    std::vector<std::string> given;
    for (const auto& [name, value] : config.attributes) {
        const AttributeSpec* spec = model->find_attribute(name);
        if (spec == nullptr) {
            throw SetupError(fmt::format("process '{}': model '{}' has no attribute '{}'", config.name,
                                         model->name, name));
        }
        if (contains(given, name)) {
            throw SetupError(fmt::format("process '{}': attribute '{}' is given twice", config.name, name));
        }
        const bool is_int = std::holds_alternative<std::int32_t>(value);
        // No conversion takes place: an int given for a double attribute is refused just like a
        // double given for an int.
        if (is_int != (spec->type == ValueType::Int)) {
            throw SetupError(fmt::format("process '{}': attribute '{}' is {}, not {} ({})", config.name, name,
                                         to_string(spec->type), is_int ? "int" : "double", to_string(value)));
        }
        given.push_back(name);
        // spec points into the model's attribute list, so its distance from the start of the list
        // is the position of the value.
        process.attributes[static_cast<std::size_t>(spec - model->attributes.data())] = value;
    }

    const TraceConfig& trace = config_.trace;
    const bool listed = contains(trace.processes, config.name);
    // An empty list of processes traces every one; otherwise only those listed.
    if (trace.enabled && (trace.processes.empty() || listed)) {
        process.debug = 1;
        // Exactly one of the two flags is set for a traced process: global_trace when no list is
        // given, process_trace when the process is listed.
        process.global_trace = trace.processes.empty() ? 1 : 0;
        process.process_trace = listed ? 1 : 0;
    }
    process.inhibited = contains(trace.inhibited, config.name);

    process_names_.insert(process.name);
    Process& added = processes_.emplace_back(std::move(process));
    // The address is kept for the whole run, and invoke uses it for each event. processes_ must
    // therefore be a container that leaves its elements in place when it grows.
    process_at_.push_back(&added);
    int ready = 0;
    {
        CurrentRunScope scope(this);
        current_ = &added;
        // If a livelock aborts the init entry, the assignment never happens and ready stays 0,
        // which counts as a failed init below.
        guarded(in_invocation_, [&] { ready = added.entry.init(&added.block); });
        current_ = nullptr;
    }
    // Takes the process back out of both lists so that indexes stay dense. After pop_back the
    // reference added is dead, so the message is built from config and model only.
    if (ready == 0 || added.block == nullptr) {
        process_at_.pop_back();
        processes_.pop_back();
        throw SetupError(
            fmt::format("process '{}' (model '{}'): {}", config.name, model->name,
                        ready == 0 ? "its init entry failed (returned 0): no state block could be set up"
                                   : "its init entry reported success but gave no state block"));
    }
    // Set only once init has succeeded, so terminate skips a process that never got a state block.
    added.alive = true;

    // Appended only for a process that stays, so results_.processes and processes_ share their
    // indexes. The statistics and scalars calls depend on that.
    ProcessResults& out = results_.processes.emplace_back();
    out.name = added.name;
    out.model = model->name;
    out.object_id = added.id;
    for (std::size_t i = 0; i < model->attributes.size(); ++i) {
        out.attributes.emplace_back(model->attributes[i].name, added.attributes[i]);
    }
    return added.index;
}

// Leads one output stream to one input stream. An output stream may have a single target, while an
// input stream is not checked for earlier connections, so several outputs may lead to it.
void Run::connect(const Connection& c) {
    if (ran_) throw SetupError("connections cannot be added after the run");
    if (c.from_process >= processes_.size() || c.to_process >= processes_.size()) {
        throw SetupError(
            fmt::format("connection from process {} to process {}: no such process "
                        "(there are {})",
                        c.from_process, c.to_process, processes_.size()));
    }
    Process& from = processes_[c.from_process];
    Process& to = processes_[c.to_process];
    // Both numbers are checked before either is cast to an unsigned size, where -1 would become a
    // huge index, and before any vector is resized.
    for (int stream : {c.out_stream, c.in_stream}) {
        if (stream < 0 || stream >= max_streams) {
            throw SetupError(fmt::format("connection '{}' -> '{}': stream {} is out of range 0..{}",
                                         from.name, to.name, stream, max_streams - 1));
        }
    }
    const auto out = static_cast<std::size_t>(c.out_stream);
    // Grows just far enough: stream 3 on a process without outputs gives 4 entries, of which 0 to
    // 2 stay unconnected until a call names them.
    if (from.outputs.size() <= out) from.outputs.resize(out + 1);
    if (from.outputs[out].connected) {
        throw SetupError(
            fmt::format("output stream {} of process '{}' is connected twice", c.out_stream, from.name));
    }
    from.outputs[out] = OutputStream{true, to.index, c.in_stream};
    const auto in = static_cast<std::size_t>(c.in_stream);
    if (to.inputs.size() <= in) to.inputs.resize(in + 1);
}

// Asks the model's svar entry for the address of a variable in the live state block. The result is
// null for an unknown index, a model without that entry, or a terminated process, and so for every
// process once run() has finished.
void* Run::state_variable(std::size_t process, const char* name) const {
    if (process >= processes_.size()) return nullptr;
    const Process& p = processes_[process];
    if (!p.alive || p.entry.svar == nullptr) return nullptr;
    void* address = nullptr;
    p.entry.svar(p.block, name, &address);
    return address;
}

// ---- Running ---------------------------------------------------------------

const RunResults& Run::run() {
    // A run happens once; later calls return the stored results. The flag is set before anything
    // else, so add_process and connect refuse calls from then on, also those made during the run.
    if (ran_) return results_;
    ran_ = true;
    CurrentRunScope scope(this);
    started_ = last_progress_ = std::chrono::steady_clock::now();
    SimS_Anim_Active = config_.animation ? 1 : 0;
    // Every process of an untraced run sees the trace variables at 0: set
    // once here rather than at each invocation.
    SimE_Debug = SimI_Debug_Global_Trace = SimI_Event_Mod_Trace = SimI_Debug_Pro_Trace = 0;
    if (config_.animation) *config_.animation << animation_record_header << '\n';
    // Must come before the sort, because it replaces the start times that the sort compares.
    draw_starts();
    for (const auto& process : processes_) begin_order_.push_back(process.index);
    // Stable, so processes with equal starts begin in the order they were added: starts 5, 0, 5
    // give the order 1, 0, 2.
    std::stable_sort(begin_order_.begin(), begin_order_.end(), [&](std::uint32_t a, std::uint32_t b) {
        return processes_[a].start < processes_[b].start;
    });
    finish(loop());
    SimS_Anim_Active = 0;
    return results_;
}

// Hands one interrupt to one process. The globals that the model's code reads (its interrupt,
// state block and transition counter) are set before the entry is called. Clearing current_
// afterwards lets the services tell a call made outside an invocation.
inline void Run::invoke(std::uint32_t index, Interrupt interrupt) {
    Process& p = *process_at_[index];
    current_ = &p;
    g_interrupt = interrupt;
    SimI_Mod_State_Ptr = p.block;
    // Refilled for each invocation, so the livelock budget limits the state entries of a single
    // invocation, not of the whole run.
    SimI_Fsm_Transit_Counter = transit_budget_;
    if (traced_) [[unlikely]]
        invoke_traced(p);
    else
        guarded(in_invocation_, p.entry.model);
    current_ = nullptr;
    g_interrupt = Interrupt{};
}

// The invocation of a traced run: the process's trace variables for its
// length, and the event's header first where it is traced.
void Run::invoke_traced(Process& p) {
    SimE_Debug = p.debug;
    SimI_Debug_Global_Trace = p.global_trace;
    SimI_Event_Mod_Trace = 0;
    SimI_Debug_Pro_Trace = p.process_trace;
    // Printed ahead of the entry so that it stands above the model's own trace lines. It reads
    // current_ and g_interrupt, which invoke has already set.
    if (p.debug != 0) print_event_header();
    guarded(in_invocation_, p.entry.model);
    SimE_Debug = SimI_Debug_Global_Trace = SimI_Debug_Pro_Trace = 0;
}

// The drawn start times, each from stream 0 of its process.
void Run::draw_starts() {
    for (auto& process : processes_) {
        if (!process.drawn_start) continue;
        const DrawnStart& drawn = *process.drawn_start;
        PrimDistribution* dist = prim_dist_load(drawn.distribution.c_str(), drawn.first, drawn.second);
        // An engine of its own, seeded from the run's seed, the process index and stream 0.
        // Drawing a start therefore takes nothing from engine_, and adding a drawn start to one
        // process leaves the others' starts alone.
        RandomEngine starts(stream_seed(config_.seed, process.index, 0));
        const double start = draw_outcome(dist, starts);
        prim_dist_unload(dist);
        // A negative or NaN draw becomes 0. The loop orders times by their bits, which works only
        // for times that are not negative.
        process.start = start > 0.0 ? start : 0.0;
    }
}

RandomEngine& Run::new_stream(Process& process, std::uint64_t key) {
    // Numbers begin at 1 because 0 belongs to the drawn start. The number, and so the seed,
    // follows from the order in which the process first uses its streams, not from the key.
    const auto number = static_cast<std::uint64_t>(process.streams.size()) + 1;
    process.streams.push_back(
        Process::Stream{key, RandomEngine(stream_seed(config_.seed, process.index, number))});
    return process.streams.back().engine;
}

// Until every process has had its begin interrupt: each comes before any
// event of its time. Gives the end of the run when the run ends first.
std::optional<RunEnd> Run::deliver_begins(double end_time, std::uint64_t last_event) {
    while (!stop_ && begun_ < begin_order_.size()) {
        const std::uint32_t process = begin_order_[begun_];
        const double start = processes_[process].start;
        // Strictly less, so a begin wins a tie: with a start at 2.0, an event at 1.5 goes first
        // but an event at 2.0 waits.
        const bool event_first = !events_.empty() && events_.next_time() < start;
        const double next = event_first ? events_.next_time() : start;
        // An event exactly at the end time still runs. With no duration end_time is infinite, so
        // this branch is not taken and config_.duration is never read as 0 here.
        if (next > end_time) {
            now_ = config_.duration;
            return RunEnd::Completed;
        }
        // Tested before the count goes up, so a limit of 100 executes exactly 100 events. Begin
        // interrupts count as events.
        if (executed_ >= last_event) return RunEnd::EventLimit;
        event_number_ = ++executed_;
        if (event_first) {
            const DueEvent due = events_.pop();
            now_ = due.time;
            fingerprint_.event(due.time, due.payload.process + 1, due.payload.type, due.payload.code);
            invoke(due.payload.process, Interrupt{due.payload.type, due.payload.code, due.payload.stream});
        } else {
            // Moves past this process before its model runs; -1 below says that the interrupt has
            // no stream.
            ++begun_;
            now_ = start;
            fingerprint_.event(start, process + 1, PRIM_INTRPT_BEGIN_SIM, 0);
            invoke(process, Interrupt{PRIM_INTRPT_BEGIN_SIM, 0, -1});
        }
        // The flag is looked at after each event, never in the middle of one. If the model stopped
        // the run in the same event, its own end is reported instead.
        if (stop_requested_.load(std::memory_order_relaxed) && !stop_) return RunEnd::Interrupted;
    }
    // Empty when all processes have begun and nothing stopped the run, which tells loop to carry
    // on.
    return stop_;
}

RunEnd Run::loop() {
    // No duration: no end time; no event limit: no last event.
    const double end_time =
        config_.duration > 0.0 ? config_.duration : std::numeric_limits<double>::infinity();
    const std::uint64_t last_event = config_.event_limit != 0 ? config_.event_limit : UINT64_MAX;
    if (const std::optional<RunEnd> end = deliver_begins(end_time, last_event)) return *end;
    // Times are not negative: their bits are ordered as they are, and an
    // empty list's all ones come after any end.
    const std::uint64_t end_bits = std::bit_cast<std::uint64_t>(end_time);
    while (!stop_) {
        // One comparison covers both rare cases. Even with no end time it catches an empty list:
        // infinity is 0x7FF0000000000000, below the empty list's 0xFFFFFFFFFFFFFFFF.
        if (events_.next_time_bits() > end_bits) [[unlikely]] {
            // With no events left the run is complete and now_ stays at the last event's time;
            // when the next event lies past the end, now_ moves to the full duration.
            if (events_.empty()) break;
            now_ = config_.duration;
            return RunEnd::Completed;
        }
        if (executed_ >= last_event) return RunEnd::EventLimit;
        const DueEvent due = events_.pop();
        now_ = due.time;
        event_number_ = ++executed_;
        fingerprint_.event(due.time, due.payload.process + 1, due.payload.type, due.payload.code);
        invoke(due.payload.process, Interrupt{due.payload.type, due.payload.code, due.payload.stream});
        // True when the low 12 bits are zero, at events 4096, 8192 and so on. This keeps the clock
        // reading and the stuck check out of nearly all events.
        if ((executed_ & 0xfff) == 0) [[unlikely]]
            every_4096_events(due.payload.process);
        if (stop_requested_.load(std::memory_order_relaxed) && !stop_) return RunEnd::Interrupted;
    }
    return stop_.value_or(RunEnd::Completed);
}

void Run::terminate(Process& process) {
    // Makes a second call harmless, so finish and the destructor can each go through all
    // processes.
    if (!process.alive) return;
    current_ = &process;
    SimI_Mod_State_Ptr = process.block;
    // Runs with current_ and the block pointer set, as in an invocation. The block pointer is
    // dropped afterwards and must not be used again.
    if (process.entry.terminate != nullptr) guarded(in_invocation_, process.entry.terminate);
    process.alive = false;
    process.block = nullptr;
    current_ = nullptr;
    SimI_Mod_State_Ptr = nullptr;
}

// Closes the run in a fixed order: endsim interrupts, fingerprint, packet report, terminate
// entries, then the final counts. The packet report reads the state blocks, so it has to come
// before terminate.
void Run::finish(RunEnd end) {
    results_.end = end;
    if (end == RunEnd::EndedByModel || end == RunEnd::Error) results_.end_reason = stop_reason_;
    results_.end_time = now_;
    results_.events = executed_;

    // From here on end_by_model only records its message and no longer changes how the run ended.
    ending_ = true;
    for (auto& process : processes_) {
        // Endsim interrupts get numbers past the last event without being counted: after 100
        // events process 0 sees 101 and process 2 sees 103, while results_.events stays 100. Each
        // process gets one, even if its start was never reached.
        event_number_ = executed_ + process.index + 1;
        invoke(process.index, Interrupt{PRIM_INTRPT_ENDSIM, 0, -1});
    }
    // An error raised during an endsim interrupt replaces a normal end. If the run had already
    // ended in an error, the first reason stays.
    if (stop_ == RunEnd::Error && results_.end != RunEnd::Error) {
        results_.end = RunEnd::Error;
        results_.end_reason = stop_reason_;
    }
    // Taken after the endsim interrupts, so the statistics and scalars that models write there are
    // part of it.
    results_.fingerprint = fingerprint_.result(executed_, results_.processes);
    report_packets();
    for (auto& process : processes_) terminate(process);
    // Read after the terminate entries, so packets they destroy are counted too.
    results_.packets.created = packets_created_;
    results_.packets.destroyed = packets_destroyed_;
    results_.memory = memory_report();
    results_.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

// Sorts the packets still alive into those waiting in streams, those that a
// process's block (or a list it refers to) still points at, and the rest.
void Run::report_packets() {
    std::unordered_set<const void*> loose;
    for (const PrimPacket* pk : packet_blocks_) {
        // A block without a format holds no live packet and is left out.
        if (pk->format != nullptr) loose.insert(pk);
    }
    std::uint64_t in_streams = 0;
    for (const auto& process : processes_) {
        for (const auto& queue : process.inputs) {
            // erase gives 1 the first time and 0 after that, so a packet is counted once, and one
            // found in a stream can no longer count as held.
            for (PrimPacket* pk : queue) in_streams += loose.erase(pk);
        }
    }
    std::unordered_set<const void*> held;
    const auto note = [&](const void* word) {
        // held is a set, so a packet that several words point at counts once. Words that match no
        // loose packet are ignored.
        if (loose.contains(word)) held.insert(word);
    };
    for (const auto& process : processes_) {
        if (!process.alive) continue;
        const std::size_t bytes = catmem_block_bytes(process.block);
        const auto begin = reinterpret_cast<std::uintptr_t>(process.block);
        const std::uintptr_t end = begin + bytes;
        // Rounds up to the next pointer boundary: with 8-byte pointers, 0x1003 becomes 0x1008.
        // Only pointers stored at aligned addresses are found.
        const std::uintptr_t first = (begin + alignof(void*) - 1) & ~std::uintptr_t{alignof(void*) - 1};
        for (std::uintptr_t at = first; at + sizeof(void*) <= end; at += sizeof(void*)) {
            const void* word = nullptr;
            std::memcpy(&word, reinterpret_cast<const void*>(at), sizeof word);
            if (word == nullptr) continue;
            note(word);
            // A word may be any value, so it is followed only once it is known to be the address
            // of a live list. Lists inside lists are not searched.
            if (is_live_list(word)) {
                const auto* list = static_cast<const PrgList*>(word);
                const int size = prg_list_size(list);
                for (int i = 0; i < size; ++i) note(prg_list_access(list, i));
            }
        }
    }
    results_.packets.in_streams = in_streams;
    results_.packets.held_by_models = held.size();
    // Example: of 10 live packets, 4 wait in streams, which leaves 6 loose; if 2 of those are
    // held, 4 are reported as never destroyed.
    results_.packets.never_destroyed = loose.size() - held.size();
}

void Run::every_4096_events(std::uint32_t served) {
    if (config_.progress) maybe_report_progress();
    // Time never goes back: the same time at two checks is the time of every
    // event between them.
    if (now_ != time_at_check_) {
        time_at_check_ = now_;
        events_at_time_ = 0;
        return;
    }
    // Adds the 4096 events since the last check. The limit is thus noticed in steps: with a limit
    // of 10000 the count goes 4096, 8192, 12288 and trips at the third. A limit of 0 turns the
    // check off.
    events_at_time_ += 0x1000;
    if (config_.stuck_event_limit != 0 && events_at_time_ >= config_.stuck_event_limit) time_stuck(served);
}

void Run::time_stuck(std::uint32_t served) {
    const Process& process = *process_at_[served];
    // No invocation is under way here, so the last process served is made current for the length
    // of the report, which takes the message's process name from it. The loop leaves at its next
    // test of stop_.
    current_ = process_at_[served];
    fail({fmt::format(
        "Model error: simulated time stuck at {} s: {} events in a row at that time without "
        "it advancing (the limit, [run] stuck_events, is {}); the last one served process {} "
        "({}); the run ends",
        format_time(now_), events_at_time_, config_.stuck_event_limit, process.name, process.model->name)});
    current_ = nullptr;
}

void Run::maybe_report_progress() {
    const auto now = std::chrono::steady_clock::now();
    // The interval is in seconds of real time, not simulated time. It is looked at only every 4096
    // events, so reports may come later than asked.
    if (std::chrono::duration<double>(now - last_progress_).count() < config_.progress_interval) return;
    last_progress_ = now;
    config_.progress(
        Progress{now_, config_.duration, executed_, std::chrono::duration<double>(now - started_).count()});
}

// ---- Events ----------------------------------------------------------------

// A self-interrupt that the common case did not take: outside an invocation,
// before the current time (NaN included), or one the event list takes its
// full path for.
PrimEventHandle Run::schedule_self_in_full(double time, int code) {
    // NaN fails this comparison and so ends in the error below, like a time in the past.
    if (current_ != nullptr && time >= now_) {
        return PrimEventHandle{
            events_.schedule_in_full(time, EventPayload{current_->index, PRIM_INTRPT_SELF, code, -1})};
    }
    // A call outside an invocation is only recorded as a model error, while a bad time inside one
    // ends the run. Both return handle 0.
    if (current_ == nullptr) {
        model_error(
            {"Model error: prim_intrpt_schedule_self called outside a process "
             "invocation; nothing is scheduled"});
        return PrimEventHandle{0};
    }
    fail(
        {fmt::format("Model error: process '{}' scheduled a self-interrupt (code {}) at time "
                     "{}, before the current time {} (prim_intrpt_schedule_self); the run ends",
                     current_->name, code, time, now_)});
    return PrimEventHandle{0};
}

// ---- Statistics and attributes --------------------------------------------

PrimStatHandle Run::register_statistic(const char* name) {
    if (current_ == nullptr || name == nullptr) {
        model_error({name == nullptr ? "Model error: prim_stat_reg called without a name"
                                     : "Model error: prim_stat_reg called outside a process"});
        return PrimStatHandle{0, 0};
    }
    auto& statistics = results_.processes[current_->index].statistics;
    // A name already registered by this process gives the same handle again, so both registrations
    // write to one record.
    auto found = std::find_if(statistics.begin(), statistics.end(),
                              [&](const StatisticRecord& s) { return s.name == name; });
    if (found == statistics.end()) {
        found = statistics.insert(statistics.end(), StatisticRecord{});
        found->name = name;
    }
    // Both halves count from 1, so a zeroed handle is never valid. In run 3, process index 0 gives
    // (3 << 32) | 1 = 12884901889, and its first statistic is number 1.
    return PrimStatHandle{(serial_ << 32) | (current_->index + 1),
                          static_cast<std::uint64_t>(found - statistics.begin()) + 1};
}

void Run::write_statistic(PrimStatHandle stat, double value) {
    const std::uint64_t process = (stat.process & 0xffffffffu);
    // The serial is compared first, then both numbers are checked against the results, so the
    // indexing below cannot leave its vectors.
    if ((stat.process >> 32) != serial_ || process == 0 || process > results_.processes.size() ||
        stat.statistic == 0 || stat.statistic > results_.processes[process - 1].statistics.size()) {
        model_error(
            {fmt::format("Model error: prim_stat_write with a statistic handle that no "
                         "prim_stat_reg of this run gave (in {}); the value {} is dropped",
                         process_label(), value)});
        return;
    }
    StatisticRecord& s = results_.processes[process - 1].statistics[stat.statistic - 1];
    // The first value sets both bounds, so the minimum and maximum need no special starting value.
    if (s.count == 0) {
        s.min = s.max = value;
    } else {
        s.min = std::min(s.min, value);
        s.max = std::max(s.max, value);
    }
    ++s.count;
    s.sum += value;
    s.last_time = now_;
    if (config_.keep_vectors) s.series.emplace_back(now_, value);
}

void Run::write_scalar(const char* name, double value) {
    if (current_ == nullptr || name == nullptr) {
        model_error({name == nullptr ? "Model error: prim_stat_scalar_write called without a name"
                                     : "Model error: prim_stat_scalar_write called outside a process"});
        return;
    }
    // Each call appends a record; writing the same name twice keeps both values in order.
    results_.processes[current_->index].scalars.push_back(ScalarRecord{name, value});
}

Process* Run::process_of(PrimObjid object) {
    if (object < 1 || static_cast<std::size_t>(object) > processes_.size()) return nullptr;
    return &processes_[static_cast<std::size_t>(object) - 1];
}

// Copies a process attribute to the caller's memory: 0 on success, -1 with a model error
// otherwise. On failure the memory is left unchanged.
int Run::attribute(PrimObjid object, const char* attribute, void* value) {
    Process* p = process_of(object);
    if (p == nullptr) {
        model_error(
            {fmt::format("Model error: prim_ima_obj_attr_get for object {}, which is no "
                         "process (in {})",
                         object, process_label())});
        return -1;
    }
    const AttributeSpec* spec = attribute ? p->model->find_attribute(attribute) : nullptr;
    if (spec == nullptr || value == nullptr) {
        model_error({fmt::format(
            "Model error: model '{}' declares no attribute '{}' (prim_ima_obj_attr_get for process "
            "'{}', object {})",
            p->model->name, attribute ? attribute : "(null)", p->name, object)});
        return -1;
    }
    const Value& v = p->attributes[static_cast<std::size_t>(spec - p->model->attributes.data())];
    // Copies as many bytes as the stored type has, 4 for an int and 8 for a double. The caller
    // must pass a variable of the declared type, since nothing here can check it.
    std::visit([&](auto x) { std::memcpy(value, &x, sizeof x); }, v);
    return 0;
}

// ---- Messages, ends and model errors --------------------------------------

void Run::report(MessageKind kind, std::vector<std::string> lines) {
    Message m{now_, event_number_, current_ ? current_->name : std::string{}, kind, std::move(lines)};
    if (kind == MessageKind::ModelError) ++results_.model_errors;
    if (m.warning()) ++results_.warnings;
    if (config_.console != nullptr) {
        std::string text = fmt::format("[t={} ev={}{}{}] {}:", format_time(m.time), m.event,
                                       m.process.empty() ? "" : " ", m.process, to_string(kind));
        for (const auto& line : m.lines) text += fmt::format("\n    {}", line);
        *config_.console << text << '\n';
    }
    results_.messages.push_back(std::move(m));
}

// Records the error and lets the run go on; fail is the variant that also ends it.
void Run::model_error(std::vector<std::string> lines) { report(MessageKind::ModelError, std::move(lines)); }

void Run::fail(std::vector<std::string> lines) {
    // Only the first error gives the reason for the end, though later ones are still recorded. An
    // error also overrides an end that a model asked for.
    if (stop_ != RunEnd::Error) {
        stop_ = RunEnd::Error;
        stop_reason_ = lines;
    }
    model_error(std::move(lines));
}

void Run::end_by_model(std::vector<std::string> lines) {
    if (config_.console != nullptr) {
        *config_.console << fmt::format("[t={} ev={}] simulation ended by {}:", format_time(now_),
                                        event_number_, process_label());
        for (const auto& line : lines) *config_.console << "\n    " << line;
        *config_.console << '\n';
    }
    if (ending_) {
        // The run is already over; keep what the model said.
        results_.messages.push_back(Message{now_, event_number_, current_ ? current_->name : "",
                                            MessageKind::Message, std::move(lines)});
        return;
    }
    // The first reason to stop wins. The current invocation still finishes; the loop leaves before
    // the next event.
    if (!stop_) {
        stop_ = RunEnd::EndedByModel;
        stop_reason_ = std::move(lines);
    }
}

std::string Run::process_label() const {
    if (current_ == nullptr) return "no process";
    return fmt::format("process '{}' (model {}, object {})", current_->name, current_->model->name,
                       current_->id);
}

// The process, its state and its function-call stack, for model errors.
std::vector<std::string> Run::state_lines() const {
    const std::vector<std::string> stack = call_stack_names();
    std::string state = process_label();
    if (current_ != nullptr && current_->block != nullptr) {
        // The state index is read from the first 4 bytes of the block, so every model's state
        // block must begin with a 32-bit integer.
        std::int32_t index = 0;
        std::memcpy(&index, current_->block, sizeof index);
        state += fmt::format(", state index {}", index);
        if (std::string name = state_name_of(stack); !name.empty()) state += fmt::format(" (state {})", name);
    }
    return {state, "function-call stack: " + (stack.empty() ? std::string("(empty)") : join(stack, " > "))};
}

void Run::transit_error(const char* state, int count) {
    std::vector<std::string> lines{fmt::format(
        "Model error: transition error in state ({}): {} transition conditions hold, not exactly one",
        state ? state : "?", count)};
    for (auto& line : state_lines()) lines.push_back(std::move(line));
    model_error(std::move(lines));
}

void Run::livelock() {
    std::vector<std::string> lines{
        fmt::format("Model error: livelock: the process used up its budget of {} state entries in one "
                    "invocation; the run ends",
                    config_.transit_budget)};
    for (auto& line : state_lines()) lines.push_back(std::move(line));
    // Must come before the throw, which leaves this function: it sets stop_, so the loop ends once
    // the invocation has been left.
    fail(std::move(lines));
    // Unwinds the model's own frames up to guarded. Outside an invocation nothing would catch it,
    // so the function then returns normally.
    if (in_invocation_) throw InvocationAborted{};
}

void Run::end_program() {
    // Works on a copy because results_ is still being built: finish has not filled in the end, the
    // counts or the fingerprint.
    RunResults snapshot = results_;
    snapshot.end = RunEnd::Error;
    snapshot.end_reason = {"the program was ended by Vos_End_Program (" + process_label() + ")"};
    snapshot.end_time = now_;
    snapshot.events = executed_;
    snapshot.packets.created = packets_created_;
    snapshot.packets.destroyed = packets_destroyed_;
    snapshot.fingerprint = fingerprint_.result(executed_, snapshot.processes);
    snapshot.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    call_end_program_handler(snapshot);
    // Reached only if the handler returns. The run then ends as an error with the same reason,
    // unless an earlier error has set one.
    if (stop_ != RunEnd::Error) {
        stop_ = RunEnd::Error;
        stop_reason_ = snapshot.end_reason;
    }
}

// ---- Trace and animation ---------------------------------------------------

void Run::print_event_header() {
    std::ostream& out = *config_.trace.out;
    out << fmt::format("* event {}  time {}  process {} ({})  interrupt {} ({})  code {}", event_number_,
                       format_time(now_), current_->name, current_->model->name,
                       interrupt_name(g_interrupt.type), g_interrupt.type, g_interrupt.code);
    if (g_interrupt.type == PRIM_INTRPT_STRM) out << "  stream " << g_interrupt.stream;
    out << '\n';
}

void Run::trace_section(std::string_view text) {
    // debug is set only when tracing is enabled, and the constructor has made sure of a stream in
    // that case, so the stream pointer needs no test here.
    if (current_ == nullptr || current_->debug == 0) return;
    *config_.trace.out << "  >> " << text << '\n';
}

void Run::trace_lines(const std::vector<std::string>& lines) {
    if (current_ == nullptr || current_->debug == 0) return;
    for (const auto& line : lines) *config_.trace.out << "     " << line << '\n';
}

// Writes one tab-separated line per record. The order of the fields must agree with
// animation_record_header, which run() writes first.
void Run::animation_record(const char* state, int forced, int entering) {
    if (config_.animation == nullptr || current_ == nullptr) return;
    *config_.animation << fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", format_time(now_), event_number_,
                                      current_->name, state ? state : "", forced, entering);
}

}  // namespace cpchsim::detail
