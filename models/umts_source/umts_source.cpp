// umts_source: the traffic source. It waits a Poisson number of CPCH slots,
// then sends a burst of one to three umts_packet packets that share one
// random priority and one creation time, on output stream 0.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "burst.hpp"
#include "cpchsim/frame.hpp"
#include "cpchsim_kernel.h"
#include "oms_dist.h"
#include "umts_packet.hpp"

namespace {

using namespace cpchsim::umts;
using cpchsim::frame::current_block;

// The state-variable block of one source process.
struct SourceBlock {
    std::int32_t state_index;
    PrimObjid own_id;
    DistHandle* interarrival_dist;
    DistHandle* simultaneous_clients_dist;
    PrimEventHandle next_burst_event;
    double next_interarrival_slots;
    PrimStatHandle packets_sent_stat;
    PrimStatHandle interarrivals_stat;
    std::int32_t burst_packets_left;
    std::int32_t last_packet_id;
    double burst_time;
    std::int32_t interarrival_mean;
    std::int32_t burst_priority;
};

// Temporaries of one invocation: the interrupt, read once by the exit
// executive of a waiting state, before its conditions look at it.
struct SourceContext {
    int intrpt_type = 0;
    int intrpt_code = 0;
};

// Self-interrupt codes.
constexpr int kStart = 0;
constexpr int kPacketGenerate = 1;
constexpr int kStop = 2;  // DISABLED in init

constexpr const char* kInterarrivalAttribute = "Interarrival Time";
constexpr const char* kSimClientDistribution = "uniform(1,100)";
constexpr std::int32_t kPacketSize = 90;
constexpr double kPacketTotalSize = 90.0;
constexpr int kOutputStream = 0;

// Keeps which kernel release this unit was built for.
[[maybe_unused]] __attribute__((used)) const void* const kernel_release_marker =
    &This_File_Was_Compiled_With_Kernel_Release_80A;

SourceBlock& block() { return current_block<SourceBlock>(); }

void warn(const char* text) { prim_prg_odb_print_major(text, static_cast<const char*>(nullptr)); }

void schedule_stop_now() { prim_intrpt_schedule_self(prim_sim_time(), kStop); }

// The time of the next burst, a whole number of slots (the interarrival drawn,
// at least as long as drawn) after the current slot's start; bursts are sent
// at slot starts, also when the source began between two. Counted on the
// slot grid, so that the times do not drift from it.
double next_burst_time(double interarrival_slots) {
    const auto slots = static_cast<SlotIndex>(std::ceil(interarrival_slots));
    return slot_start(first_slot_from(prim_sim_time()) + slots);
}

// ---- Executives ------------------------------------------------------------

void init_enter(SourceContext&) {
    SourceBlock& b = block();
    // No event yet: an all-zero handle is never valid, so stop reached
    // straight from init cancels nothing.
    b.next_burst_event = PrimEventHandle{};
    b.interarrival_dist = nullptr;

    b.own_id = prim_id_self();
    if (b.own_id == PRIM_NOT_A_PROCESS) {
        warn("Warning: Non-process context.");
        schedule_stop_now();
    }

    // The kernel holds a value for every attribute, the description's
    // default unless the scenario gives one.
    b.interarrival_mean = 0;
    prim_ima_obj_attr_get(b.own_id, kInterarrivalAttribute, &b.interarrival_mean);
    // Below one slot, 'poisson(0.0)' would burst at one instant without end
    // and a negative mean would ask for events in the past: refuse it.
    if (b.interarrival_mean >= 1) {
        char text[32];
        std::snprintf(text, sizeof text, "poisson(%d.0)", static_cast<int>(b.interarrival_mean));
        b.interarrival_dist = oms_dist_load_from_string(text);
    }
    if (b.interarrival_dist == nullptr) {
        warn("Warning: Invalid distribution for interarrival time.");
        schedule_stop_now();
    }

    b.simultaneous_clients_dist = oms_dist_load_from_string(kSimClientDistribution);
    if (b.simultaneous_clients_dist == nullptr) {
        warn("Warning: Invalid distribution for simultaneous client number.");
        schedule_stop_now();
    }

    b.last_packet_id = 0;
    b.burst_time = 0.0;

    if (prim_sim_duration() == 0.0) {
        warn("Warning: No duration for simulation aborted.");
        schedule_stop_now();
    } else {
        prim_intrpt_schedule_self(prim_sim_time(), kStart);
    }

    b.packets_sent_stat = prim_stat_reg(statistic::kTrafficSent, -1, 0);
    b.interarrivals_stat = prim_stat_reg(statistic::kInterarrivals, -1, 0);
}

void read_intrpt_code(SourceContext& context) {
    context.intrpt_type = prim_intrpt_type();
    context.intrpt_code = prim_intrpt_code();
}

void generate_enter(SourceContext&) {
    SourceBlock& b = block();
    // generate is reached without a distribution only through a transition
    // error out of init; there is then nothing to draw from.
    if (b.interarrival_dist == nullptr) return;
    b.next_interarrival_slots = oms_dist_outcome(b.interarrival_dist);
    b.next_burst_event =
        prim_intrpt_schedule_self(next_burst_time(b.next_interarrival_slots), kPacketGenerate);
}

// Creates and sends one burst.
void ss_packet_generate(SourceContext&) {
    SourceBlock& b = block();
    b.burst_packets_left = burst_size_for_draw(oms_dist_outcome(b.simultaneous_clients_dist));
    b.burst_priority = burst_priority_for_draw(oms_dist_outcome(b.simultaneous_clients_dist));
    prim_stat_write(b.interarrivals_stat, 1.0);
    b.burst_time = prim_sim_time();

    while (b.burst_packets_left != 0) {
        PrimPacket* packet = prim_pk_create_fmt(kPacketFormat);
        ++b.last_packet_id;
        if (packet == nullptr) {
            warn("Warning: Invalid format packet");
            schedule_stop_now();
        } else {
            set_int_field(packet, field::kId, b.last_packet_id);
            set_double_field(packet, field::kGeneratedTime, b.burst_time);
            set_double_field(packet, field::kEmissionTime, b.burst_time);
            set_int_field(packet, field::kType, kPhasePreamble);
            set_int_field(packet, field::kFailure, 0);
            set_int_field(packet, field::kPower, 1);
            set_int_field(packet, field::kPriority, b.burst_priority);
            set_int_field(packet, field::kSize, kPacketSize);
            prim_pk_total_size_dbl_set(packet, kPacketTotalSize);
        }
        prim_stat_write(b.packets_sent_stat, 1.0);
        if (packet != nullptr) prim_pk_send(packet, kOutputStream);
        --b.burst_packets_left;
    }
}

void stop_enter(SourceContext&) {
    SourceBlock& b = block();
    if (prim_ev_valid(b.next_burst_event) == 1) prim_ev_cancel(b.next_burst_event);
}

void stat_write_enter(SourceContext&) {
    const SourceBlock& b = block();
    const double now = prim_sim_time();
    // Packets per slot: the packet count over the number of slots elapsed.
    prim_stat_scalar_write(scalar::kPacketsPerSlot,
                           static_cast<double>(b.last_packet_id) / (now / kSlotTime));
    prim_stat_scalar_write(scalar::kInterarrivalMean, static_cast<double>(b.interarrival_mean));
    prim_stat_scalar_write(scalar::kLambda, 1.0 / static_cast<double>(b.interarrival_mean));
}

// ---- Conditions ------------------------------------------------------------

bool start(const SourceContext& c) { return c.intrpt_code == kStart; }
bool disabled(const SourceContext& c) { return c.intrpt_code == kStop; }
bool stop(const SourceContext& c) { return c.intrpt_code == kStop; }
bool packet_generate(const SourceContext& c) { return c.intrpt_code == kPacketGenerate; }
bool end_sim(const SourceContext& c) { return c.intrpt_type == PRIM_INTRPT_ENDSIM; }

// ---- State table -----------------------------------------------------------

using Transition = cpchsim::frame::Transition<SourceContext>;
using State = cpchsim::frame::State<SourceContext>;
using Variable = cpchsim::frame::Variable;

enum StateNumber { kInit, kGenerate, kStopState, kStatWrite };

constexpr std::array init_transitions{
    Transition{kGenerate, start, "START", nullptr, ""},
    Transition{kStopState, disabled, "DISABLED", nullptr, ""},
};
constexpr std::array generate_transitions{
    Transition{kStopState, stop, "STOP", nullptr, ""},
    Transition{kGenerate, packet_generate, "PACKET_GENERATE", ss_packet_generate, "ss_packet_generate();"},
    Transition{kStatWrite, end_sim, "END_SIM", nullptr, ""},
};
constexpr std::array stat_write_transitions{
    Transition{kStopState, nullptr, "default", nullptr, ""},
};

constexpr std::array<State, 4> source_states{{
    {"init", false, init_enter, read_intrpt_code, init_transitions},
    {"generate", false, generate_enter, read_intrpt_code, generate_transitions},
    {"stop", false, stop_enter, nullptr, {}},
    {"stat_write", true, stat_write_enter, nullptr, stat_write_transitions},
}};

// The state variables by their exported names, which the model's diagnostic
// interface and earlier tools use.
#define SOURCE_VARIABLE(NAME, FIELD) \
    Variable { NAME, offsetof(SourceBlock, FIELD) }
constexpr std::array source_variables{
    SOURCE_VARIABLE("own_id", own_id),
    SOURCE_VARIABLE("interarrival_dist_ptr", interarrival_dist),
    SOURCE_VARIABLE("sim_client_dist_ptr", simultaneous_clients_dist),
    SOURCE_VARIABLE("next_pk_evh", next_burst_event),
    SOURCE_VARIABLE("next_intarr_time", next_interarrival_slots),
    SOURCE_VARIABLE("packets_sent_hndl", packets_sent_stat),
    SOURCE_VARIABLE("interarrivals_hndl", interarrivals_stat),
    SOURCE_VARIABLE("sim_client_nb", burst_packets_left),
    SOURCE_VARIABLE("packet_id", last_packet_id),
    SOURCE_VARIABLE("prvtime", burst_time),
    SOURCE_VARIABLE("interarrival_mean", interarrival_mean),
    SOURCE_VARIABLE("priority", burst_priority),
};
#undef SOURCE_VARIABLE

constexpr cpchsim::frame::ModelDefinition<SourceBlock, SourceContext> source_definition{
    model::kSource, source_states, source_variables};

}  // namespace

CPCHSIM_PROCESS_MODEL(umts_source, SourceBlock, SourceContext, source_definition)
