// umts_source: the traffic source. It waits a Poisson number of CPCH slots,
// then sends a burst of one to three umts_packet packets that share one
// random priority and one creation time, on output stream 0.
#include <array>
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
    DistHandle* interarrival_dist_ptr;
    DistHandle* sim_client_dist_ptr;
    PrimEventHandle next_pk_evh;
    double next_intarr_time;
    PrimStatHandle packets_sent_hndl;
    PrimStatHandle interarrivals_hndl;
    std::int32_t sim_client_nb;
    std::int32_t packet_id;
    double prvtime;
    std::int32_t interarrival_mean;
    std::int32_t priority;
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
constexpr std::int32_t kDefaultInterarrival = 12;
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

// ---- Executives ------------------------------------------------------------

void init_enter(SourceContext&) {
    SourceBlock& b = block();
    // No event yet: an all-zero handle is never valid, so stop reached
    // straight from init cancels nothing.
    b.next_pk_evh = PrimEventHandle{};
    b.interarrival_dist_ptr = nullptr;

    b.own_id = prim_id_self();
    if (b.own_id == PRIM_NOT_A_PROCESS) {
        warn("Warning: Non-process context.");
        schedule_stop_now();
    }

    b.interarrival_mean = kDefaultInterarrival;
    prim_ima_obj_attr_get(b.own_id, kInterarrivalAttribute, &b.interarrival_mean);
    // Below one slot, 'poisson(0.0)' would burst at one instant without end
    // and a negative mean would ask for events in the past: refuse it.
    if (b.interarrival_mean >= 1) {
        char text[32];
        std::snprintf(text, sizeof text, "poisson(%d.0)", static_cast<int>(b.interarrival_mean));
        b.interarrival_dist_ptr = oms_dist_load_from_string(text);
    }
    if (b.interarrival_dist_ptr == nullptr) {
        warn("Warning: Invalid distribution for interarrival time.");
        schedule_stop_now();
    }

    b.sim_client_dist_ptr = oms_dist_load_from_string(kSimClientDistribution);
    if (b.sim_client_dist_ptr == nullptr) {
        warn("Warning: Invalid distribution for simultaneous client number.");
        schedule_stop_now();
    }

    b.packet_id = 0;
    b.prvtime = 0.0;

    if (prim_sim_duration() == 0.0) {
        warn("Warning: No duration for simulation aborted.");
        schedule_stop_now();
    } else {
        prim_intrpt_schedule_self(prim_sim_time(), kStart);
    }

    b.packets_sent_hndl = prim_stat_reg("Generator.Traffic Sent (packets/sec)", -1, 0);
    b.interarrivals_hndl = prim_stat_reg("Generator.Packet Interarrival Time (secs)", -1, 0);
}

void read_intrpt_code(SourceContext& context) {
    context.intrpt_type = prim_intrpt_type();
    context.intrpt_code = prim_intrpt_code();
}

void generate_enter(SourceContext&) {
    SourceBlock& b = block();
    // generate is reached without a distribution only through a transition
    // error out of init; there is then nothing to draw from.
    if (b.interarrival_dist_ptr == nullptr) return;
    b.next_intarr_time = oms_dist_outcome(b.interarrival_dist_ptr);
    b.next_pk_evh =
        prim_intrpt_schedule_self(prim_sim_time() + b.next_intarr_time * kSlotTime, kPacketGenerate);
}

// Creates and sends one burst.
void ss_packet_generate(SourceContext&) {
    SourceBlock& b = block();
    b.sim_client_nb = burst_size_for_draw(oms_dist_outcome(b.sim_client_dist_ptr));
    b.priority = burst_priority_for_draw(oms_dist_outcome(b.sim_client_dist_ptr));
    prim_stat_write(b.interarrivals_hndl, 1.0);
    b.prvtime = prim_sim_time();

    while (b.sim_client_nb != 0) {
        PrimPacket* packet = prim_pk_create_fmt(kPacketFormat);
        ++b.packet_id;
        if (packet == nullptr) {
            warn("Warning: Invalid format packet");
            schedule_stop_now();
        } else {
            set_int_field(packet, field::kId, b.packet_id);
            set_double_field(packet, field::kGeneratedTime, b.prvtime);
            set_double_field(packet, field::kEmissionTime, b.prvtime);
            set_int_field(packet, field::kType, kPhasePreamble);
            set_int_field(packet, field::kFailure, 0);
            set_int_field(packet, field::kPower, 1);
            set_int_field(packet, field::kPriority, b.priority);
            set_int_field(packet, field::kSize, kPacketSize);
            prim_pk_total_size_dbl_set(packet, kPacketTotalSize);
        }
        prim_stat_write(b.packets_sent_hndl, 1.0);
        if (packet != nullptr) prim_pk_send(packet, kOutputStream);
        --b.sim_client_nb;
    }
}

void stop_enter(SourceContext&) {
    SourceBlock& b = block();
    if (prim_ev_valid(b.next_pk_evh) == 1) prim_ev_cancel(b.next_pk_evh);
}

void stat_write_enter(SourceContext&) {
    const SourceBlock& b = block();
    const double now = prim_sim_time();
    // Packets per slot: the packet count over the number of slots elapsed.
    prim_stat_scalar_write("Packets/slot", static_cast<double>(b.packet_id) / (now / kSlotTime));
    prim_stat_scalar_write("inter_mean", static_cast<double>(b.interarrival_mean));
    prim_stat_scalar_write("lambda", 1.0 / static_cast<double>(b.interarrival_mean));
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

#define SOURCE_VARIABLE(NAME) \
    Variable { #NAME, offsetof(SourceBlock, NAME) }
constexpr std::array source_variables{
    SOURCE_VARIABLE(own_id),
    SOURCE_VARIABLE(interarrival_dist_ptr),
    SOURCE_VARIABLE(sim_client_dist_ptr),
    SOURCE_VARIABLE(next_pk_evh),
    SOURCE_VARIABLE(next_intarr_time),
    SOURCE_VARIABLE(packets_sent_hndl),
    SOURCE_VARIABLE(interarrivals_hndl),
    SOURCE_VARIABLE(sim_client_nb),
    SOURCE_VARIABLE(packet_id),
    SOURCE_VARIABLE(prvtime),
    SOURCE_VARIABLE(interarrival_mean),
    SOURCE_VARIABLE(priority),
};
#undef SOURCE_VARIABLE

constexpr cpchsim::frame::ModelDefinition<SourceBlock, SourceContext> source_definition{
    "umts_source", source_states, source_variables};

}  // namespace

CPCHSIM_PROCESS_MODEL(umts_source, SourceBlock, SourceContext, source_definition)
