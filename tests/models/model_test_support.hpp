// Runs the model module on the real kernel with a scripted test process: it
// sends packets with chosen fields at chosen times, receives what reaches it,
// and reads the queue's state through its svar entry at chosen times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cpchsim/host.hpp"
#include "cpchsim_kernel.h"

namespace cpchsim::models_test {

inline constexpr double kSlot = 0.000577;

// The catalogue of the built module plus the scripted test model "test_script".
const Catalog& model_catalog();
std::string module_path();

// The value of an attribute of named values, by its name, as the model's
// description file lists it.
Value named_value(const std::string& model, const std::string& attribute, const std::string& name);

// Time of the j-th slot boundary: j x the slot time, on the grid the models
// keep (boundary(0) is the start of the run).
double boundary(int j);
// A time inside slot k (between boundary(k) and boundary(k + 1)).
double in_slot(int k, double fraction);

struct PacketFields {
    std::int32_t id = 0;
    std::int32_t type = 0;
    std::int32_t power = 1;
    std::int32_t failure = 0;
    std::int32_t priority = 0;
    std::int32_t size = 0;
    double generated_time = 0.0;
    double emission_time = 0.0;
};

PacketFields read_packet(PrimPacket* packet);

// A packet the script sends; generated_time defaults to the sending time and
// emission_time is always the sending time.
struct SentPacket {
    std::int32_t id = 0;
    std::int32_t type = 0;
    std::int32_t power = 1;
    std::int32_t failure = 0;
    std::int32_t priority = 0;
    std::optional<double> generated_time{};
};
// Sends on output stream 0 of the current (script) process.
void send_packet(const SentPacket& packet);

struct ReceivedPacket {
    double time = 0.0;
    PacketFields fields;
};

// What the script process does; one script per run.
struct Script {
    std::vector<std::pair<double, std::function<void()>>> actions;  // at those times
    std::function<void()> at_end;                                   // end of simulation
    std::vector<ReceivedPacket> received;                           // stream arrivals
};

// The queue's state variables, as seen through its svar entry.
struct QueueState {
    std::int32_t state_index = 0;
    std::int32_t pmax = 0;
    std::int32_t packet_loss = 0;
    std::int32_t packet_generated = 0;
    std::int32_t packet_success = 0;
    std::int32_t power_cumul = 0;
    double waiting_time_cumul = 0.0;
    std::optional<PacketFields> preamble;
    std::optional<PacketFields> collision;
    std::optional<PacketFields> data;
    std::vector<PacketFields> waiting;  // in list order; empty once released
    bool list_released = false;
    int current_packets() const;
};

class QueueProbe {
public:
    QueueProbe(const Simulation& simulation, std::size_t queue);
    // Reads packets through the kernel: call from inside a run (a script action).
    QueueState read() const;

private:
    template <class T>
    T* variable(const char* name) const;

    const Simulation* simulation_;
    std::size_t queue_;
};

// One run: a catalogue, a Simulation, and at most one script process.
class ScriptedRun {
public:
    explicit ScriptedRun(RunConfig config = {}, Catalog catalog = model_catalog());
    ~ScriptedRun();

    // start: when the process begins, in seconds.
    std::size_t add(const std::string& model, std::vector<std::pair<std::string, Value>> attributes = {},
                    double start = 0.0);
    std::size_t add_script();
    void connect(std::size_t from, std::size_t to);
    const RunResults& run();

    Simulation& simulation() { return *simulation_; }
    Script script;

private:
    Catalog catalog_;
    std::unique_ptr<Simulation> simulation_;
    std::size_t processes_ = 0;
};

// Convenience views of the results.
const ProcessResults& process_results(const RunResults& results, std::size_t process);
std::vector<std::string> scalar_names(const ProcessResults& process);
std::optional<double> scalar(const ProcessResults& process, const std::string& name);
const StatisticRecord* statistic(const ProcessResults& process, const std::string& name);
std::vector<std::string> messages_of_kind(const RunResults& results, MessageKind kind);
std::vector<std::int32_t> ids(const std::vector<PacketFields>& packets);

}  // namespace cpchsim::models_test
