// One simulation run: its processes, event list, packets, statistics,
// messages and results. The C entry points reach the run being served through
// current_run(); the host's Simulation owns one Run.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cpchsim/host.hpp"
#include "cpchsim_kernel.h"
#include "event_list.hpp"
#include "fingerprint.hpp"
#include "internal.hpp"
#include "packet_record.hpp"
#include "packets.hpp"

namespace cpchsim::detail {

class Run;

// The run whose processes are being served (or set up, or terminated); null
// outside. Set for a scope by CurrentRunScope. Inline: every C entry point
// asks for it.
extern Run* g_current_run;
inline Run* current_run() { return g_current_run; }

struct Interrupt {
    int type = -1;
    int code = 0;
    int stream = -1;
};

// The interrupt of the invocation being served: no interrupt (type -1)
// outside one. A global of its own rather than a member of the run, so that
// prim_intrpt_type() and its kin read it with one load. Run::invoke() sets
// and clears it; CurrentRunScope keeps an outer run's while another run is
// current.
extern Interrupt g_interrupt;

// A simulated time as the trace, the animation and the packet records write
// it: fixed, 9 decimals.
std::string format_time(double time);

class CurrentRunScope {
public:
    explicit CurrentRunScope(Run* run);
    ~CurrentRunScope();
    CurrentRunScope(const CurrentRunScope&) = delete;
    CurrentRunScope& operator=(const CurrentRunScope&) = delete;

private:
    Run* previous_;
    Interrupt previous_interrupt_;
};

// The entry points of a model: given in its spec, or found by name in its
// module (opened once per program, never closed). Throws SetupError.
ModelEntryPoints load_entry_points(const ModelSpec& model);

// Hands results to the end-program handler of set_end_program_handler().
void call_end_program_handler(const RunResults& results);

// Where messages made outside any run go.
void report_detached(std::string_view operation, const std::vector<std::string>& lines);

// Thrown by sim_pro_err_livelock() and caught around the invocation.
struct InvocationAborted {};

// The packets waiting on one input stream, first in, first out. A queue that
// never held a packet holds no storage, and one holds a few at a time at
// most, so a process with many input streams (a queue fed by many sources)
// costs little for each.
class InputQueue {
public:
    void push_back(PrimPacket* pk) { packets_.push_back(pk); }
    bool empty() const { return head_ == packets_.size(); }
    PrimPacket* front() const { return packets_[head_]; }
    void pop_front() {
        if (++head_ == packets_.size()) {
            packets_.clear();
            head_ = 0;
        } else if (head_ >= 32 && 2 * head_ >= packets_.size()) [[unlikely]] {
            // Never drained: the taken ones give their room back.
            packets_.erase(packets_.begin(), packets_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    auto begin() const { return packets_.begin() + static_cast<std::ptrdiff_t>(head_); }
    auto end() const { return packets_.end(); }

private:
    std::vector<PrimPacket*> packets_;
    std::size_t head_ = 0;
};

struct OutputStream {
    bool connected = false;
    std::uint32_t to_process = 0;
    int in_stream = 0;
};

// What an event touches comes first (index, block, entry points, streams,
// stream queues), so that with many processes an invocation reads one or two
// cache lines of its record.
struct Process {
    std::uint32_t index = 0;  // in creation order
    void* block = nullptr;
    ModelEntryPoints entry;
    // The process's random streams, keyed by what it draws from (see
    // Run::stream()); few, so searched in order.
    struct Stream {
        std::uint64_t key;
        RandomEngine engine;
    };
    std::vector<Stream> streams;
    std::vector<InputQueue> inputs;
    std::vector<OutputStream> outputs;
    std::string name;
    const ModelSpec* model = nullptr;
    PrimObjid id = 0;
    std::vector<Value> attributes;     // one per declared attribute, in order
    bool alive = false;                // init succeeded, terminate not yet run
    std::vector<int> dropped_outputs;  // unconnected outputs already warned about
    double start = 0.0;                // of its begin interrupt, once the run has drawn it
    std::optional<DrawnStart> drawn_start;
    // The kernel variables set before each invocation of a traced run.
    int debug = 0;
    int global_trace = 0;
    int process_trace = 0;
    bool inhibited = false;
};

class Run {
public:
    Run(const Catalog& catalog, RunConfig config);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // ---- Host side
    std::size_t add_process(ProcessConfig config);
    void connect(const Connection& connection);
    const RunResults& run();
    void request_stop() noexcept { stop_requested_.store(true, std::memory_order_relaxed); }
    const RunResults& results() const { return results_; }
    void* state_variable(std::size_t process, const char* name) const;

    // ---- Served to the models (through the C entry points)
    PrimObjid id_self() const { return current_ ? current_->id : PRIM_NOT_A_PROCESS; }
    double now() const { return now_; }
    double duration() const { return config_.duration; }

    // The common case calls nothing (so it saves no registers); the rest
    // goes to schedule_self_in_full().
    PrimEventHandle schedule_self(double time, int code) {
        if (current_ != nullptr && time >= now_) [[likely]] {
            const std::uint64_t handle =
                events_.try_schedule(time, EventPayload{current_->index, PRIM_INTRPT_SELF, code, -1});
            if (handle != 0) [[likely]]
                return PrimEventHandle{handle};
        }
        return schedule_self_in_full(time, code);
    }
    bool event_pending(PrimEventHandle event) const { return events_.pending(event.id); }
    void cancel_event(PrimEventHandle event) { events_.cancel(event.id); }

    PrimPacket* create_packet(const char* format);
    void set_field(PrimPacket* pk, const char* field, std::va_list* value);
    void get_field(PrimPacket* pk, const char* field, void* value);
    void set_total_size(PrimPacket* pk, double size);
    PrimPacket* copy_packet(PrimPacket* pk);
    void destroy_packet(PrimPacket* pk, const char* operation);
    void send_packet(PrimPacket* pk, int out_stream);
    PrimPacket* get_packet(int in_stream);
    // Whether p is the storage of a packet of this run, live or pooled.
    // Storage stays the run's until its end, so storage found once is kept
    // in a small direct-mapped table that answers the next look-ups.
    bool owns_packet_storage(const void* p) const {
        const void*& known = storage_seen_[(reinterpret_cast<std::uintptr_t>(p) >> 4) % storage_seen_.size()];
        if (known == p) return true;
        if (!packet_storage_.contains(p)) return false;
        known = p;
        return true;
    }

    PrimStatHandle register_statistic(const char* name);
    void write_statistic(PrimStatHandle stat, double value);
    void write_scalar(const char* name, double value);

    int attribute(PrimObjid object, const char* attribute, void* value);

    void end_by_model(std::vector<std::string> lines);
    void transit_error(const char* state, int count);
    // Does not return when called during an invocation.
    void livelock();
    void end_program();

    void trace_section(std::string_view text);
    void trace_lines(const std::vector<std::string>& lines);
    bool trace_inhibited() const { return current_ && current_->inhibited; }
    void animation_record(const char* state, int forced, int entering);

    void report(MessageKind kind, std::vector<std::string> lines);
    // The packet record's line for a list that took in or gave out a packet
    // of this run (only called while the record is kept).
    void record_listing(const void* list, const void* element, std::size_t index, bool inserted);
    bool records_packets() const { return packet_record_ != nullptr; }
    RandomEngine* random_engine() const { return engine_.get(); }
    // The engine that a draw from `key` (a loaded distribution's serial; 0
    // for prim_dist_uniform) uses: the current process's own stream for it,
    // else the run's engine.
    RandomEngine& stream(std::uint64_t key) {
        if (current_ == nullptr) [[unlikely]]
            return *engine_;
        for (Process::Stream& s : current_->streams)
            if (s.key == key) return s.engine;
        return new_stream(*current_, key);
    }
    const std::vector<std::filesystem::path>& data_dirs() const { return config_.data_dirs; }

private:
    struct Counted;

    Process* process_of(PrimObjid object);
    const PacketFormat* find_format(std::string_view name) const;
    // A live packet with the given field values (all zero when null).
    PrimPacket* new_packet(const PacketFormat& format, const FieldSlot* values = nullptr);
    [[gnu::noinline]] PrimPacket* allocate_packet(const PacketFormat& format);
    bool check_packet(PrimPacket* pk, const char* operation);
    [[gnu::cold, gnu::noinline]] void record_copied(const PrimPacket* copy, const PrimPacket* original);
    [[gnu::cold, gnu::noinline]] void record_destroyed(const PrimPacket* pk);
    [[gnu::noinline]] PrimEventHandle schedule_self_in_full(double time, int code);
    [[gnu::noinline]] RandomEngine& new_stream(Process& process, std::uint64_t key);
    void draw_starts();
    std::optional<RunEnd> deliver_begins(double end_time, std::uint64_t last_event);
    [[gnu::cold, gnu::noinline]] void report_bad_packet(PrimPacket* pk, const char* operation);
    [[gnu::cold, gnu::noinline]] void report_unknown_field(PrimPacket* pk, const char* field,
                                                           const char* operation);
    void model_error(std::vector<std::string> lines);
    void fail(std::vector<std::string> lines);
    std::string process_label() const;
    std::vector<std::string> state_lines() const;

    // Inline: the event loop's one call per event.
    [[gnu::always_inline]] inline void invoke(std::uint32_t process, Interrupt interrupt);
    // invoke() in a run that traces: the trace variables set and cleared
    // around the invocation, and its event header.
    [[gnu::cold, gnu::noinline]] void invoke_traced(Process& process);
    void terminate(Process& process);
    RunEnd loop();
    void finish(RunEnd end);
    void report_packets();
    void maybe_report_progress();
    // Every 4096 events: the progress, and whether simulated time still
    // advances (`served`: the process just served).
    void every_4096_events(std::uint32_t served);
    void time_stuck(std::uint32_t served);
    void print_event_header();

    RunConfig config_;
    std::vector<ModelSpec> models_;
    std::vector<PacketFormat> formats_;
    RandomEnginePtr engine_;
    std::uint64_t serial_;  // tells this run's statistic handles from others'

    std::deque<Process> processes_;  // stable addresses for the models' lookups
    std::unordered_set<std::string> process_names_;
    std::vector<Process*> process_at_;  // by index, for the event loop
    int transit_budget_ = 0;            // state entries per invocation
    EventList events_;
    // Processes in the order of their begin interrupts (start time, then
    // creation order), and how many have had theirs.
    std::vector<std::uint32_t> begin_order_;
    std::size_t begun_ = 0;
    Fingerprint fingerprint_;
    double now_ = 0.0;
    double time_at_check_ = -1.0;       // now_ at the last check of every_4096_events
    std::uint64_t events_at_time_ = 0;  // events since time was last seen to advance
    std::uint64_t executed_ = 0;        // events taken from the list
    std::uint64_t event_number_ = 0;    // of the invocation being served
    Process* current_ = nullptr;
    bool traced_ = false;  // some process is traced: the trace variables are set per invocation
    bool in_invocation_ = false;
    bool ran_ = false;
    bool ending_ = false;                      // delivering end interrupts, terminating
    std::optional<RunEnd> stop_;               // the run ends after the current invocation
    std::atomic<bool> stop_requested_{false};  // set by request_stop(), from anywhere
    std::vector<std::string> stop_reason_;

    // Every packet block of the run, in order of allocation: a live packet's
    // has a format, a pooled one's none. Blocks are released at the run's end.
    std::vector<PrimPacket*> packet_blocks_;
    std::unordered_set<const void*> packet_storage_;  // the same blocks, to look up
    mutable std::array<const void*, 1024> storage_seen_{};
    std::uint64_t packets_created_ = 0;
    std::uint64_t packets_destroyed_ = 0;
    std::unique_ptr<PacketRecord> packet_record_;  // null: no packet record (the default)
    RecordPlace record_place() const;

    RunResults results_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_progress_;
};

}  // namespace cpchsim::detail
