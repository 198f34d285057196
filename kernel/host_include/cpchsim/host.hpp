// cpchsim kernel, host side: catalogues of models and packet formats, building
// and running one simulation, and its results.
//
// A run's whole state lives in one Simulation object: build it, add processes
// and connections, run it once, take its results, destroy it, build another.
// Model modules see none of this; they call the C interface in
// <cpchsim_kernel.h>.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cpchsim_kernel.h"

// Exported from the kernel library (the build hides everything else).
#define CPCHSIM_HOST_API __attribute__((visibility("default")))

namespace cpchsim {

// ---- Descriptions: models, attributes, packet formats -------------------

enum class ValueType { Int, Double };
using Value = std::variant<std::int32_t, double>;

CPCHSIM_HOST_API std::string_view to_string(ValueType type);
CPCHSIM_HOST_API std::string to_string(const Value& value);

// An attribute as its model's description declares it. The description is
// the one owner of an attribute's default and range: the catalog refuses a
// default outside its own range, every process gets the defaults of the
// attributes it is not given, and a model keeps no default of its own.
struct CPCHSIM_HOST_API AttributeSpec {
    std::string name;
    ValueType type = ValueType::Int;
    Value default_value = std::int32_t{0};
    std::optional<double> min;  // inclusive
    std::optional<double> max;  // inclusive
    std::string description;
    // The names of an int attribute's values 0, 1, ...: such an attribute is
    // set by name, and its range is those values. Empty: a number.
    std::vector<std::string> values;

    // The name of `value` among `values`; empty when it has none.
    std::string value_name(const Value& value) const {
        const auto* index = std::get_if<std::int32_t>(&value);
        if (index == nullptr || *index < 0 || static_cast<std::size_t>(*index) >= values.size()) return {};
        return values[static_cast<std::size_t>(*index)];
    }

    // Whether number lies within min and max, where each is declared (for
    // named values, 0 .. their count - 1): the one range rule, by which the
    // catalog checks each default and a host the values it is given.
    bool in_range(double number) const;
};

// A model's description file, "<model>.model.toml", beside its module:
//
//   model = "umts_source"
//   module = "libumts_cpch.so"          # relative to this file
//   description = "..."
//   [[attribute]]
//   name = "Interarrival Time"
//   type = "int"                         # or "double"
//   default = 12
//   min = 1                              # optional, inclusive
//   max = 1000                           # optional, inclusive
//   description = "..."
//   [[attribute]]
//   name = "contest_order"
//   type = "int"
//   values = ["random", "arrival"]       # named values 0, 1, ...: set by name
//   default = "random"
//
// Keys other than these are refused. "module" is required unless the model is
// compiled into the host; a "default" of a double attribute may be written as
// an integer; an int default must fit 32 bits; "min" and "max" are finite,
// with min <= max, and the default lies within them.
//
// The five entry points of a model; resolved from its module by name, or
// given directly for models compiled into the host (tests, benchmarks).
struct ModelEntryPoints {
    PrimModelProc model = nullptr;
    PrimModelInitProc init = nullptr;
    PrimModelDiagProc diag = nullptr;
    PrimModelTerminateProc terminate = nullptr;
    PrimModelSvarProc svar = nullptr;
};

struct CPCHSIM_HOST_API ModelSpec {
    std::string name;
    std::optional<ModelEntryPoints> entry_points;  // set: no module is loaded
    std::filesystem::path module;                  // absolute path of the shared library
    std::filesystem::path description_file;
    std::string description;
    std::vector<AttributeSpec> attributes;

    const AttributeSpec* find_attribute(std::string_view attribute) const;
};

struct FieldSpec {
    std::string name;
    ValueType type = ValueType::Int;
};

// A packet format file, "<format>.format.toml":
//
//   format = "umts_packet"
//   [[field]]
//   name = "id"
//   type = "int"                         # or "double"
struct PacketFormatSpec {
    std::string name;
    std::filesystem::path file;
    std::vector<FieldSpec> fields;
};

// A description file that cannot be read; what() names the file, the line and
// the fault.
struct CPCHSIM_HOST_API DescriptionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Everything found in the model directories, read once.
struct CPCHSIM_HOST_API Catalog {
    std::vector<ModelSpec> models;
    std::vector<PacketFormatSpec> formats;
    std::vector<std::filesystem::path> searched;  // the model directories read, in order

    const ModelSpec* find_model(std::string_view name) const;
    const PacketFormatSpec* find_format(std::string_view name) const;
};

// Reads every "*.model.toml" and "*.format.toml" of the directories, in
// directory order then name order; where two files describe the same model or
// format, find_model()/find_format() give the first. Throws DescriptionError,
// also for a directory that does not exist.
CPCHSIM_HOST_API Catalog load_catalog(const std::vector<std::filesystem::path>& model_dirs);

// The kernel's distribution names with their parameters, for listings, in a
// fixed order; prg_tfile_name_list_get(PRG_TFILE_TYPE_DISTRIBUTION) gives the
// same names in this order.
// What each parameter means and which values are refused is documented at
// prim_dist_load() in <cpchsim_kernel.h>.
struct DistributionInfo {
    std::string name;
    std::string parameters;  // "mean", "lower, upper", ...
    std::string description;
};
CPCHSIM_HOST_API const std::vector<DistributionInfo>& kernel_distributions();
// Whether the kernel loads the distribution of that name with those two
// parameters (prim_dist_load() gives one).
CPCHSIM_HOST_API bool distribution_loads(const std::string& name, double first, double second);

// ---- Building a run ------------------------------------------------------

// A start time drawn from one of the kernel's distributions (by its name and
// two parameters, as prim_dist_load() takes them).
struct DrawnStart {
    std::string distribution;
    double first = 0.0;
    double second = 0.0;
};

struct ProcessConfig {
    std::string name;
    std::string model;
    // Attribute values given by the scenario; the rest take their
    // description's defaults. Values must already have the attribute's type;
    // their ranges are the host's to check (see add_process).
    std::vector<std::pair<std::string, Value>> attributes;
    // When the process gets its begin interrupt, in seconds (finite, >= 0);
    // or, when drawn_start is given, a draw from it made as the run starts,
    // from the process's own stream of start times (a draw below 0 counts
    // as 0).
    double start = 0.0;
    std::optional<DrawnStart> drawn_start = std::nullopt;
};

struct Connection {
    std::size_t from_process = 0;  // index in creation order
    int out_stream = 0;
    std::size_t to_process = 0;
    int in_stream = 0;
};

struct TraceConfig {
    bool enabled = false;
    std::vector<std::string> processes;  // traced processes; empty = all
    std::vector<std::string> inhibited;  // restricted processes
    std::ostream* out = nullptr;         // trace lines; required when enabled
};

struct Progress {
    double sim_time = 0.0;
    double duration = 0.0;
    std::uint64_t events = 0;
    double wall_seconds = 0.0;
};

// Order of events that fall on the same simulated time. Fifo (the order
// they were scheduled in) is the kernel's rule; Lifo and Random exist to show
// whether a result depends on the order of simultaneous events.
// - Fifo: events of one time run in the order they were scheduled.
// - Lifo: in the reverse order: of the events pending for the earliest time,
//   the one scheduled last runs first.
// - Random: in an order drawn when each event is scheduled, from an engine of
//   its own (the run's engine rule, seeded with the run's seed XOR
//   0x7469652D6F726465), so the models' draws are the same under every order
//   and the same seed gives the same order.
// Begin-simulation interrupts are no events of the list: each comes at its
// process's start time before any event of that time, in process order among
// equal starts; end-of-simulation interrupts come in process order. Both
// under all three orders.
enum class TieOrder { Fifo, Lifo, Random };
CPCHSIM_HOST_API std::string_view to_string(TieOrder order);

// The first lines of the animation records and of the packet record.
inline constexpr std::string_view animation_record_header = "time\tevent\tprocess\tstate\tforced\tentering";
inline constexpr std::string_view packet_record_header =
    "event\ttime\tprocess\tpacket\taction\tsubject\tvalue";

// The events in a row at one simulated time after which a run ends as stuck.
inline constexpr std::uint64_t default_stuck_event_limit = 10'000'000;

struct RunConfig {
    double duration = 60.0;  // seconds; 0 = none (needs event_limit)
    std::uint64_t seed = 1;
    std::vector<std::filesystem::path> data_dirs;  // where data files are found
    std::uint64_t event_limit = 0;                 // 0 = none
    // A run whose simulated time has not advanced for this many events in a
    // row (counted in steps of 4096, so it ends within 4096 events after)
    // ends as a model error: "simulated time stuck at T s". 0 = no limit.
    std::uint64_t stuck_event_limit = default_stuck_event_limit;
    std::uint32_t transit_budget = 1000;  // state entries per invocation
    TieOrder tie_order = TieOrder::Fifo;
    bool keep_vectors = false;  // whole time series of statistics
    TraceConfig trace;
    std::ostream* animation = nullptr;  // animation records; null = none
    // The packet record; null = none (then it costs the run nothing). One
    // line per thing that happens to a packet, after a header line, in seven
    // tab-separated columns:
    //   event  time  process  packet  action  subject  value
    // event: the event being served (0 during set-up; the end interrupts
    // follow on from the last event); time: simulated seconds, 9 decimals;
    // process: the process served (empty outside one); packet: its number,
    // 1, 2, ... in the order packets are made (0 for one the record does not
    // know); and by action:
    //   create   subject: the format
    //   copy     subject: the number of the packet copied (the line's packet is the copy)
    //   set      subject: the field; value: the value written
    //   size     value: the total size written
    //   send     subject: the output stream; value: the process it goes to
    //            (empty when the stream is not connected: a destroy follows)
    //   arrive   subject: the input stream it was taken from
    //   insert   subject: the list (numbered 1, 2, ... as lists first hold a
    //            packet); value: the index it was put at
    //   remove   subject: the list; value: the index it was taken from
    //   destroy  (the packet's number is not used again)
    // Names are written with \\, \t, \n and \r for a backslash, tab, line feed
    // and carriage return.
    std::ostream* packets = nullptr;
    std::ostream* console = nullptr;  // messages as they happen; null = none
    // Called now and then during the run (about every progress_interval
    // seconds of wall time).
    std::function<void(const Progress&)> progress;
    double progress_interval = 0.25;
};

// Random numbers for the host outside any run (a study's sampled points):
// the runs' engine (xoshiro256** seeded through SplitMix64), so a seed gives
// the same draws with every compiler, library and machine.
namespace detail {
class RandomEngine;
}
class CPCHSIM_HOST_API RandomStream {
public:
    explicit RandomStream(std::uint64_t seed);
    ~RandomStream();
    RandomStream(const RandomStream&) = delete;
    RandomStream& operator=(const RandomStream&) = delete;
    double uniform01();                    // a multiple of 2^-53 in [0, 1)
    std::uint64_t below(std::uint64_t n);  // uniform in [0, n), n >= 1, exact

private:
    detail::RandomEngine* engine_;
};

// The search for a data file named in a model's distribution text, the one
// rule behind prim_prg_gdf_read() and the host's own look-ups: an absolute
// name is taken as it is; a relative one is looked for in the data
// directories in their order. The first regular file found wins.
struct DataFileSearch {
    std::optional<std::filesystem::path> found;
    std::vector<std::filesystem::path> searched;  // directories looked in, in order
};
CPCHSIM_HOST_API DataFileSearch find_data_file(std::string_view name,
                                               const std::vector<std::filesystem::path>& data_dirs);

// ---- Results -------------------------------------------------------------

struct ScalarRecord {
    std::string name;
    double value = 0.0;
};

struct StatisticRecord {
    std::string name;
    std::uint64_t count = 0;
    double sum = 0.0;
    double min = 0.0;
    double max = 0.0;
    double last_time = 0.0;
    std::vector<std::pair<double, double>> series;  // (time, value) when kept
};

struct ProcessResults {
    std::string name;
    std::string model;
    std::int32_t object_id = 0;
    std::vector<std::pair<std::string, Value>> attributes;  // every value as run
    std::vector<ScalarRecord> scalars;                      // in the order written
    std::vector<StatisticRecord> statistics;                // in the order registered
};

enum class MessageKind {
    Message,     // prim_sim_message
    Major,       // prim_prg_odb_print_major
    Minor,       // prim_prg_odb_print_minor
    Kernel,      // the kernel's own notices (unconnected stream, ...)
    ModelError,  // transition errors, livelock, bad field or attribute, past event
    StackError,  // Vos_Error_Print, Vos_Error_Print_Fstack_Size
};
CPCHSIM_HOST_API std::string_view to_string(MessageKind kind);

struct CPCHSIM_HOST_API Message {
    double time = 0.0;
    std::uint64_t event = 0;  // of the invocation; 0 during set-up; the
                              // end interrupts follow on from the last event
    std::string process;      // empty outside a process
    MessageKind kind = MessageKind::Message;
    std::vector<std::string> lines;
    bool warning() const;  // a major or kernel line beginning "Warning: "
};

enum class RunEnd {
    Completed,     // reached the duration or ran out of events
    EventLimit,    // stopped by the event limit
    EndedByModel,  // a model called prim_sim_end
    Error,         // livelock, an event in the past, a stack error
    Interrupted,   // stopped from outside (request_stop: a signal)
};
CPCHSIM_HOST_API std::string_view to_string(RunEnd end);

struct PacketReport {
    std::uint64_t created = 0;
    std::uint64_t destroyed = 0;
    std::uint64_t in_streams = 0;       // delivered to no model when the run ended
    std::uint64_t held_by_models = 0;   // referenced from a process's block at the end
    std::uint64_t never_destroyed = 0;  // alive, in no stream and held by no model
};

struct MemoryCategoryReport {
    std::string name;
    std::uint64_t blocks = 0;
    std::uint64_t bytes = 0;
};

struct MemoryReport {
    std::vector<MemoryCategoryReport> categories;  // categorised memory still allocated
    std::uint64_t plain_blocks = 0;                // plain memory still allocated
    std::uint64_t plain_bytes = 0;
};

struct RunResults {
    RunEnd end = RunEnd::Completed;
    std::vector<std::string> end_reason;  // prim_sim_end lines or the error
    double end_time = 0.0;
    // Events taken from the event list (the begin-simulation interrupts
    // included; the end-of-simulation interrupts are not events).
    std::uint64_t events = 0;
    double wall_seconds = 0.0;
    std::uint64_t seed = 0;
    double duration = 0.0;
    std::vector<ProcessResults> processes;  // in creation order
    std::vector<Message> messages;
    std::uint64_t warnings = 0;
    std::uint64_t model_errors = 0;
    PacketReport packets;
    MemoryReport memory;
    // A 64-bit hash over the run's trajectory and its end-of-run scalars;
    // equal fingerprints mean the same run. The hash is a sequence of 64-bit
    // words, each taken in by the xxHash64 round
    //     state = rotl(state + word * P2, 31) * P1
    // (P1 = 0x9E3779B185EBCA87, P2 = 0xC2B2AE3D27D4EB4F), from state P1:
    //   - for every instant at which events were taken from the event list,
    //     in time order: the bits of its time (IEEE 754 binary64), the number
    //     of its events, and the sum modulo 2^64 over its events of the final
    //     mix below of round(round(P1, object id << 32 | interrupt type),
    //     interrupt code) (both as 32-bit unsigned), round being the one above. The events of one
    //     instant thus count as a set: a run whose simultaneous events ran in
    //     another order, with the same effects, has the same fingerprint;
    //   - then the number of events;
    //   - then for every process in creation order, its number of scalars
    //     and, for each scalar in the order written, its name in 8-byte
    //     little-endian words (the last padded with zeros), the name's length
    //     and the bits of its value (every NaN as 0x7FF8000000000000);
    // and the final state goes through the xxHash64 final mix
    // (h ^= h >> 33; h *= P2; h ^= h >> 29; h *= 0x165667B19E3779F9; h ^= h >> 32).
    std::uint64_t fingerprint = 0;
};

// A scenario the kernel cannot build (unknown model, module not loadable,
// bad stream, ...); what() says which and why.
struct CPCHSIM_HOST_API SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- The run -------------------------------------------------------------

class CPCHSIM_HOST_API Simulation {
public:
    // Throws SetupError for a negative duration, a duration of 0 without an
    // event limit, or tracing enabled without a stream.
    // The run's random engine is made here from config.seed.
    Simulation(const Catalog& catalog, RunConfig config);
    // Terminates the processes of a run that never ran and reclaims every
    // packet of the run, wherever it still is.
    ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    // Processes get object ids 1, 2, ... in the order they are added. The
    // model's init entry runs here, so the process's block (and
    // state_variable()) exists from now on. Throws SetupError for an unknown
    // model, a module without its entry points, a process name used twice, an
    // attribute the model does not declare, given twice or with the wrong
    // type, an init that fails (returns 0; the process is not added), or a
    // run that already ran. A module is opened once per program and never
    // closed.
    // What the kernel keeps of the attribute rules is what a model loaded by
    // hand needs: every attribute holds a value (the description's default
    // unless given), and a value given is of the attribute's type, since a
    // model reads it as the bytes of that type. These checks guard the kernel
    // against any host and know no file or line. Ranges are not checked here:
    // a host that reads its settings from files checks type and range first
    // and reports there, as the cpchsim command's plan does (by
    // AttributeSpec::in_range); a SetupError from here then means a fault of
    // the host, not of its input, and a model still guards against values
    // it cannot run with.
    std::size_t add_process(ProcessConfig process);
    // Throws SetupError for an unknown process, a negative stream number or
    // an output stream connected twice. Several outputs may feed one input.
    void connect(const Connection& connection);

    // Runs to the end, once; a second call only returns the results. Returns
    // the results; they also stay available through results().
    const RunResults& run();
    const RunResults& results() const;

    // Asks a running run to end after the current event, as RunEnd::Interrupted
    // (end-of-simulation interrupts and results as for any other end). Safe to
    // call from a signal handler or another thread.
    void request_stop() noexcept;

    // A value of a process's state variable, looked up through the model's
    // svar entry; null for an unknown name or process, or a model without
    // svar. Valid until the process terminates (at the end of run()).
    void* state_variable(std::size_t process, const char* name) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- Program end ---------------------------------------------------------

// Vos_End_Program() calls the handler with the results gathered so far. The
// default handler prints a notice and exits with status 2. A handler that
// returns (tests) makes the run end with RunEnd::Error after the current
// invocation.
using EndProgramHandler = std::function<void(const RunResults&)>;
CPCHSIM_HOST_API void set_end_program_handler(EndProgramHandler handler);

// Hooks for tests (failing allocations, scripted draws, what happens
// outside a run) are in <cpchsim/host_testing.hpp>, which is not installed.

}  // namespace cpchsim
