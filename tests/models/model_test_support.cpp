/*
 * Drives the umts models from a scripted process and reads back what they did. A ScriptedRun owns
 * one simulation; its script process turns the script's actions into self interrupts, and those
 * actions can send packets or take snapshots while the kernel runs. QueueProbe reads a queue's
 * state through its named state variables, and the functions at the end search the results of a
 * run. The entry points are plain functions without a context argument, so they find their script
 * through one shared pointer, which must be set before the run starts.
 */
#include "model_test_support.hpp"

#include <algorithm>
#include <stdexcept>

#include "umts_packet.hpp"

namespace cpchsim::models_test {
namespace {

// The script of the run being served; the kernel runs one invocation at a
// time and one run at a time in these tests.
Script* active_script = nullptr;
// Only gives the kernel an address to hold as the process's state; what the script remembers is in
// Script.
int script_block = 0;

void script_model() {
    Script& script = *active_script;
    switch (prim_intrpt_type()) {
    case PRIM_INTRPT_BEGIN_SIM:
        // Each action's index travels as the interrupt code, which the self interrupt uses to find
        // the action again: the third action is scheduled with code 2. Actions set for the same
        // time thus stay distinct.
        for (std::size_t i = 0; i < script.actions.size(); ++i)
            prim_intrpt_schedule_self(script.actions[i].first, static_cast<int>(i));
        break;
    case PRIM_INTRPT_SELF: script.actions.at(static_cast<std::size_t>(prim_intrpt_code())).second(); break;
    case PRIM_INTRPT_STRM:
        // Takes packets until the stream is empty, so several waiting on one interrupt are all
        // received. The fields are copied before the packet is destroyed.
        while (PrimPacket* packet = prim_pk_get(prim_intrpt_strm())) {
            script.received.push_back({prim_sim_time(), read_packet(packet)});
            prim_pk_destroy(packet);
        }
        break;
    case PRIM_INTRPT_ENDSIM:
        if (script.at_end) script.at_end();
        break;
    default: break;
    }
}

int script_init(void** gen_state_pptr) {
    *gen_state_pptr = &script_block;
    return -1;
}
// Serves as both the diagnostic and the terminate entry point: the state block is static, so there
// is nothing to release.
void script_nothing() {}
void script_svar(void*, const char*, void** var_p_ptr) { *var_p_ptr = nullptr; }

// Adds the script model, whose entry points are compiled in here, to the models loaded from the
// build directory, so both kinds can be joined in one run.
Catalog build_catalog() {
    Catalog catalog = load_catalog({CPCHSIM_BUILD_MODEL_DIR});
    ModelSpec script;
    script.name = "test_script";
    script.entry_points =
        ModelEntryPoints{script_model, script_init, script_nothing, script_nothing, script_svar};
    catalog.models.push_back(std::move(script));
    return catalog;
}

using umts::double_field;
using umts::int_field;

// A null pointer means that no packet holds the place, which callers see as an empty optional.
std::optional<PacketFields> read_optional(PrimPacket* packet) {
    if (packet == nullptr) return std::nullopt;
    return read_packet(packet);
}

}  // namespace

// Loaded at the first call and then shared, so the models are read from disk once per program.
const Catalog& model_catalog() {
    static const Catalog catalog = build_catalog();
    return catalog;
}

std::string module_path() { return std::string(CPCHSIM_BUILD_MODEL_DIR) + "/libumts_cpch.so"; }

// The value is the name's position in the attribute's list, so the third name gives 2. An unknown
// model, attribute or name all end in the same exception, which makes a misspelt test fail loudly.
Value named_value(const std::string& model, const std::string& attribute, const std::string& name) {
    for (const ModelSpec& m : model_catalog().models) {
        if (m.name != model) continue;
        const AttributeSpec* spec = m.find_attribute(attribute);
        if (spec == nullptr) break;
        const auto found = std::find(spec->values.begin(), spec->values.end(), name);
        if (found != spec->values.end()) return static_cast<std::int32_t>(found - spec->values.begin());
    }
    throw std::runtime_error(model + " has no attribute " + attribute + " with the value " + name);
}

double boundary(int j) { return static_cast<double>(j) * kSlot; }

// Slots count from 0, so in_slot(3, 0.25) lies a quarter of a slot after boundary(3).
double in_slot(int k, double fraction) { return boundary(k) + fraction * kSlot; }

PacketFields read_packet(PrimPacket* packet) {
    PacketFields fields;
    fields.id = int_field(packet, "id");
    fields.type = int_field(packet, "type");
    fields.power = int_field(packet, "power");
    fields.failure = int_field(packet, "failure");
    fields.priority = int_field(packet, "priority");
    fields.size = int_field(packet, "size");
    fields.generated_time = double_field(packet, "generated_time");
    fields.emission_time = double_field(packet, "emission_time");
    return fields;
}

// Sends from the process being invoked, so it belongs inside a script action. The generation time
// defaults to now but may be set earlier to make a packet look older; the emission time is the
// moment of sending.
void send_packet(const SentPacket& sent) {
    PrimPacket* packet = prim_pk_create_fmt("umts_packet");
    if (packet == nullptr) throw std::runtime_error("umts_packet is not a known format");
    const double now = prim_sim_time();
    prim_pk_nfd_set(packet, "id", sent.id);
    prim_pk_nfd_set(packet, "generated_time", sent.generated_time.value_or(now));
    prim_pk_nfd_set(packet, "emission_time", now);
    prim_pk_nfd_set(packet, "type", sent.type);
    prim_pk_nfd_set(packet, "failure", sent.failure);
    prim_pk_nfd_set(packet, "power", sent.power);
    prim_pk_nfd_set(packet, "priority", sent.priority);
    prim_pk_nfd_set(packet, "size", 90);
    prim_pk_send(packet, 0);
}

// Each held packet counts as 1, so the result runs from 0 to 3.
int QueueState::current_packets() const {
    return int{preamble.has_value()} + int{collision.has_value()} + int{data.has_value()};
}

QueueProbe::QueueProbe(const Simulation& simulation, std::size_t queue)
    : simulation_(&simulation), queue_(queue) {}

// T is not checked against the variable: it has to be the type the queue declares under that name.
// A name the queue does not know throws.
template <class T>
T* QueueProbe::variable(const char* name) const {
    void* address = simulation_->state_variable(queue_, name);
    if (address == nullptr) throw std::runtime_error(std::string("no queue variable ") + name);
    return static_cast<T*>(address);
}

QueueState QueueProbe::read() const {
    QueueState state;
    // The state index is the block's first field, right before own_id.
    state.state_index = *(variable<std::int32_t>("own_id") - 1);
    state.pmax = *variable<std::int32_t>("pmax");
    state.packet_loss = *variable<std::int32_t>("packet_loss");
    state.packet_generated = *variable<std::int32_t>("packet_generated");
    state.packet_success = *variable<std::int32_t>("packet_success");
    state.power_cumul = *variable<std::int32_t>("power_cumul");
    state.waiting_time_cumul = *variable<double>("waiting_time_cumul");
    state.preamble = read_optional(*variable<PrimPacket*>("pkcourant_preambule"));
    state.collision = read_optional(*variable<PrimPacket*>("pkcourant_pb_collision"));
    state.data = read_optional(*variable<PrimPacket*>("pkcourant_data"));
    PrgList* list = *variable<PrgList*>("pklist");
    // Keeps a list that is gone apart from one that is merely empty, since waiting has no entries
    // in either case.
    state.list_released = list == nullptr;
    if (list != nullptr) {
        const int size = prg_list_size(list);
        for (int i = 0; i < size; ++i)
            state.waiting.push_back(read_packet(static_cast<PrimPacket*>(prg_list_access(list, i))));
    }
    return state;
}

// The simulation is built from the member, as the parameter has been moved from by then; catalog_
// must therefore be declared before simulation_ in the class.
ScriptedRun::ScriptedRun(RunConfig config, Catalog catalog)
    : catalog_(std::move(catalog)), simulation_(std::make_unique<Simulation>(catalog_, std::move(config))) {}

ScriptedRun::~ScriptedRun() {
    simulation_.reset();
    // Another run may have made its own script the active one since, and that pointer must stay.
    if (active_script == &script) active_script = nullptr;
}

std::size_t ScriptedRun::add(const std::string& model, std::vector<std::pair<std::string, Value>> attributes,
                             double start) {
    // One counter serves all models, which keeps process names unique: a queue and then a source
    // become "umts_queue_cpch_1" and "umts_source_2".
    ++processes_;
    return simulation_->add_process(
        {model + "_" + std::to_string(processes_), model, std::move(attributes), start});
}

std::size_t ScriptedRun::add_script() {
    active_script = &script;
    return add("test_script");
}

// Both ends use stream 0, the one send_packet sends on, so several sources joined to a queue share
// its input stream.
void ScriptedRun::connect(std::size_t from, std::size_t to) { simulation_->connect({from, 0, to, 0}); }

const RunResults& ScriptedRun::run() {
    // Set again here because another ScriptedRun may have claimed the pointer after this one added
    // its script.
    active_script = &script;
    return simulation_->run();
}

const ProcessResults& process_results(const RunResults& results, std::size_t process) {
    return results.processes.at(process);
}

std::vector<std::string> scalar_names(const ProcessResults& process) {
    std::vector<std::string> names;
    for (const auto& record : process.scalars) names.push_back(record.name);
    return names;
}

// Gives the first record of that name. An empty result means that none was written, which differs
// from a recorded 0.
std::optional<double> scalar(const ProcessResults& process, const std::string& name) {
    for (const auto& record : process.scalars)
        if (record.name == name) return record.value;
    return std::nullopt;
}

// Points into the given results, so it is good only as long as they are; null if no statistic has
// the name.
const StatisticRecord* statistic(const ProcessResults& process, const std::string& name) {
    for (const auto& record : process.statistics)
        if (record.name == name) return &record;
    return nullptr;
}

// Flattens the messages: one with two lines gives two entries, in the order they were recorded.
std::vector<std::string> messages_of_kind(const RunResults& results, MessageKind kind) {
    std::vector<std::string> lines;
    for (const auto& message : results.messages)
        if (message.kind == kind)
            for (const auto& line : message.lines) lines.push_back(line);
    return lines;
}

// Keeps order and repeats, so a test can check the sequence of arrivals by id alone.
std::vector<std::int32_t> ids(const std::vector<PacketFields>& packets) {
    std::vector<std::int32_t> result;
    for (const auto& packet : packets) result.push_back(packet.id);
    return result;
}

}  // namespace cpchsim::models_test
