// umts_queue_cpch: the receiving end of one Common Packet Channel. It plays
// out access contention slot by slot (preamble, collision resolution, data),
// moves each phase's winner on at every slot boundary, and writes the
// end-of-run scalars.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <utility>
#include <vector>

#include "contention.hpp"
#include "contest_order.hpp"
#include "cpchsim/frame.hpp"
#include "cpchsim_kernel.h"
#include "oms_dist.h"
#include "queue_block.hpp"
#include "umts_packet.hpp"

namespace {

using namespace cpchsim::umts;

// Temporaries of one invocation: the interrupt, read once by the exit
// executive of a waiting state, before its conditions look at it.
struct QueueContext {
    int intrpt_type = 0;
    int intrpt_code = 0;
};

// Keeps which kernel release this unit was built for.
[[maybe_unused]] __attribute__((used)) const void* const kernel_release_marker =
    &This_File_Was_Compiled_With_Kernel_Release_80A;

void warn(const char* text) { prim_prg_odb_print_major(text, static_cast<const char*>(nullptr)); }

// The NEXT_SLOT at the end of the current slot, on the slot grid.
void schedule_slot_end() {
    QueueBlock& b = queue_block();
    b.next_boundary = prim_intrpt_schedule_self(slot_start(b.current_slot + 1), kNextSlot);
    b.last_self_interrupt = b.next_boundary;
}

// ---- Executives ------------------------------------------------------------

void init_enter(QueueContext&) {
    QueueBlock& b = queue_block();
    b.own_id = prim_id_self();
    if (b.own_id == PRIM_NOT_A_PROCESS) warn("Warning: Non-process context.");

    // The kernel holds a value for every attribute, the description's
    // default unless the scenario gives one.
    b.waiting_slots = 0.0;
    std::int32_t max_retrans_time = 0;
    b.cpch_flag = 0;
    b.contest_order = 0;
    prim_ima_obj_attr_get(b.own_id, "waiting_time", &b.waiting_slots);
    prim_ima_obj_attr_get(b.own_id, "max_retrans_time", &max_retrans_time);
    prim_ima_obj_attr_get(b.own_id, "cpch_flag", &b.cpch_flag);
    prim_ima_obj_attr_get(b.own_id, "contest_order", &b.contest_order);

    char text[32];
    std::snprintf(text, sizeof text, "uniform(1,%d)", static_cast<int>(max_retrans_time));
    // A failed load has already asked the run to end; from then on arriving
    // packets are counted and lost (packet_arrival), so nothing draws from it.
    b.back_off_dist = oms_dist_load_from_string(text);
    if (b.back_off_dist == nullptr) warn("Warning: Invalid distribution for packet resent number.");

    // The slot in progress when the queue begins; at time 0 slot 0, whose
    // end is the first boundary, one slot on.
    b.current_slot = slot_at(prim_sim_time());
    schedule_slot_end();

    b.current_data = nullptr;
    b.current_preamble = nullptr;
    b.current_collision_resolution = nullptr;
    b.packets_lost = 0;
    b.packets_delivered = 0;
    b.packets_generated = 0;
    b.total_power = 0;
    b.total_waiting_time = 0.0;

    b.waiting_list = prg_list_create();
    b.max_power_heard = -1;
    b.resent_in_slot = 0;
    b.resent_next_slot = 0;
    b.heard_in_slot = prg_list_create();
    b.heard_next_slot = prg_list_create();

    b.resent_stat = prim_stat_reg(statistic::kResent, -1, 0);
}

void read_intrpt_code(QueueContext& context) {
    context.intrpt_type = prim_intrpt_type();
    context.intrpt_code = prim_intrpt_code();
}

// Slot end: each phase's winner moves on, in the order preamble, collision
// resolution, data. The slot that begins here is current from now on, so the
// winners' back-offs count from its start. `now` is prim_sim_time(), read
// once by the caller: time stands still within an invocation.
void end_slot(double now) {
    QueueBlock& b = queue_block();
    b.current_slot = slot_at(now);

    if (PrimPacket* winner = b.current_preamble) {
        const SlotIndex slots = back_off_slots();
        set_int_field(winner, field::kType, b.cpch_flag == 1 ? kPhaseCollisionResolution : kPhaseData);
        back_off(winner, slots);
        sort_waiting_list();
        prim_pk_destroy(winner);
        b.current_preamble = nullptr;
    }

    if (PrimPacket* winner = b.current_collision_resolution) {
        // The copy is due n + waiting_time slots on, but its PACKET_RESENT
        // fires after two slots and takes whichever waiting packet is earliest.
        const SlotIndex slots = back_off_slots();
        set_int_field(winner, field::kType, kPhaseData);
        set_double_field(winner, field::kEmissionTime, slot_start(b.current_slot + slots));
        b.last_self_interrupt = prim_intrpt_schedule_self(slot_start(b.current_slot + 2), kPacketResent);
        prg_list_insert(b.waiting_list, prim_pk_copy(winner), kListHead);
        sort_waiting_list();
        prim_pk_destroy(winner);
        b.current_collision_resolution = nullptr;
    }

    if (PrimPacket* delivered = b.current_data) {
        const double generated_time = double_field(delivered, field::kGeneratedTime);
        const std::int32_t power = int_field(delivered, field::kPower);
        ++b.packets_delivered;
        b.total_waiting_time += now - generated_time;
        b.total_power += power;
        prim_pk_destroy(delivered);
        b.current_data = nullptr;
    }
}

// The new slot starts: its end is scheduled and nothing is heard in it yet.
void start_slot() {
    schedule_slot_end();
    queue_block().max_power_heard = -1;
}

bool judged_as_heard() {
    return queue_block().contest_order == static_cast<std::int32_t>(ContestOrder::Arrival);
}

// Runs the contest procedure of the packet's phase; it consumes the packet.
void contend(PrimPacket* packet) {
    QueueBlock& b = queue_block();
    // Without a back-off distribution no contest can be played out.
    if (b.back_off_dist == nullptr) {
        ++b.packets_lost;
        prim_pk_destroy(packet);
        return;
    }
    switch (int_field(packet, field::kType)) {
    case kPhaseData: data_contend(packet); break;
    case kPhasePreamble: preambule_contend(packet); break;
    case kPhaseCollisionResolution: pb_collision_contend(packet); break;
    default:
        // No phase of this access procedure: the packet cannot go on.
        ++b.packets_lost;
        prim_pk_destroy(packet);
        break;
    }
}

// The contest of the slot in progress, played out at its end: the packets
// the slot's PACKET_RESENTs fall due for are taken from the waiting list
// (earliest first, as each would have taken it), then every packet heard in
// the slot is judged, one after another, in the queue's contest order. Their
// back-offs count from the start of this slot, as if each had been judged
// when it was heard.
void judge_slot() {
    QueueBlock& b = queue_block();
    for (; b.resent_in_slot > 0; --b.resent_in_slot) {
        if (void* waiting = prg_list_remove(b.waiting_list, kListHead))
            prg_list_insert(b.heard_in_slot, waiting, -1);
    }
    const int count = prg_list_size(b.heard_in_slot);
    if (count == 0) return;
    // Reused from slot to slot; the frame runs one invocation at a time.
    static std::vector<PrimPacket*> heard;
    heard.clear();
    for (int i = 0; i < count; ++i)
        heard.push_back(static_cast<PrimPacket*>(prg_list_access(b.heard_in_slot, i)));
    while (prg_list_remove(b.heard_in_slot, -1) != nullptr) {}
    order_contest(heard, static_cast<ContestOrder>(b.contest_order));
    for (PrimPacket* packet : heard) contend(packet);
}

// What was heard at this instant before its boundary belongs to the slot
// that begins now.
void begin_heard_slot() {
    QueueBlock& b = queue_block();
    std::swap(b.heard_in_slot, b.heard_next_slot);
    b.resent_in_slot = b.resent_next_slot;
    b.resent_next_slot = 0;
}

void next_slot_enter(QueueContext&) {
    if (!judged_as_heard()) judge_slot();
    end_slot(prim_sim_time());
    if (!judged_as_heard()) begin_heard_slot();
}

void next_slot_exit(QueueContext&) { start_slot(); }

// A packet that arrives at the instant a slot ends contends in the slot that
// begins there, whatever order the kernel gives the arrival and the NEXT_SLOT
// of that instant: when the arrival comes first, the boundary's work is done
// here, before the contest, and its NEXT_SLOT is cancelled.
void end_slot_due_now(double now) {
    QueueBlock& b = queue_block();
    // current_slot was found from an earlier time, so the slot in progress
    // is still that one exactly while the next slot has not begun.
    if (now < slot_start(b.current_slot + 1)) return;
    prim_ev_cancel(b.next_boundary);
    end_slot(now);
    start_slot();
}

// Arrival order: each packet is judged as it is heard, in the order the
// kernel delivers the events of an instant.
void judge_as_heard(const QueueContext& context) {
    QueueBlock& b = queue_block();
    end_slot_due_now(prim_sim_time());
    PrimPacket* packet = nullptr;
    if (context.intrpt_type == PRIM_INTRPT_STRM) {
        packet = prim_pk_get(prim_intrpt_strm());
        if (packet == nullptr) return;
        ++b.packets_generated;
    } else {
        packet = static_cast<PrimPacket*>(prg_list_remove(b.waiting_list, kListHead));
        if (packet == nullptr) return;
    }
    contend(packet);
}

// Every other order: the packet is heard now and judged at its slot's end.
void hear(const QueueContext& context) {
    QueueBlock& b = queue_block();
    // The NEXT_SLOT of this instant has not been served yet: the packet
    // contends in the slot that begins now.
    const bool next_slot = prim_sim_time() >= slot_start(b.current_slot + 1);
    if (context.intrpt_type == PRIM_INTRPT_STRM) {
        PrimPacket* packet = prim_pk_get(prim_intrpt_strm());
        if (packet == nullptr) return;
        ++b.packets_generated;
        prg_list_insert(next_slot ? b.heard_next_slot : b.heard_in_slot, packet, -1);
    } else {
        ++(next_slot ? b.resent_next_slot : b.resent_in_slot);
    }
}

void packet_arrival_enter(QueueContext& context) {
    if (judged_as_heard()) {
        judge_as_heard(context);
    } else {
        hear(context);
    }
}

// End of the run: cancel the last self-interrupt, write the scalars and
// release the waiting list. The queue stays in stop for good; interrupts that
// still reach it come back here and find the list gone.
void stop_enter(QueueContext&) {
    QueueBlock& b = queue_block();
    if (b.waiting_list == nullptr) return;

    // The slot in progress has been heard: its contest counts, as it would
    // had each packet been judged as heard. Packets heard for a slot that
    // has not begun (a run cut short within an instant) are still waiting.
    if (!judged_as_heard()) {
        judge_slot();
        while (void* waiting = prg_list_remove(b.heard_next_slot, kListHead))
            prg_list_insert(b.waiting_list, waiting, -1);
    }

    if (prim_ev_valid(b.last_self_interrupt) == 1) prim_ev_cancel(b.last_self_interrupt);

    const double generated = static_cast<double>(b.packets_generated);
    const double success = static_cast<double>(b.packets_delivered);
    prim_stat_scalar_write(scalar::kReceivedPercent, success / generated * 100.0);
    prim_stat_scalar_write(scalar::kMeanWaitingSlots, b.total_waiting_time / success / kSlotTime);
    prim_stat_scalar_write(scalar::kWaitingTimeCumul, b.total_waiting_time);
    prim_stat_scalar_write(scalar::kPacketsGenerated, generated);
    prim_stat_scalar_write(scalar::kPacketsSuccess, success);
    prim_stat_scalar_write(scalar::kPacketsLost, static_cast<double>(b.packets_lost));
    prim_stat_scalar_write(scalar::kPacketsQueued, static_cast<double>(prg_list_size(b.waiting_list)));
    prim_stat_scalar_write(scalar::kPreamblesPerPacket, static_cast<double>(b.total_power) / success);

    prg_list_free(b.waiting_list);
    prg_mem_free(b.waiting_list);
    b.waiting_list = nullptr;
    for (PrgList** heard : {&b.heard_in_slot, &b.heard_next_slot}) {
        prg_list_free(*heard);
        prg_mem_free(*heard);
        *heard = nullptr;
    }
}

// ---- Conditions ------------------------------------------------------------

bool end_sim(const QueueContext& c) { return c.intrpt_type == PRIM_INTRPT_ENDSIM; }

bool next_slot(const QueueContext& c) {
    return c.intrpt_type == PRIM_INTRPT_SELF && c.intrpt_code == kNextSlot;
}

bool packet_received_or_resent(const QueueContext& c) {
    const int type = c.intrpt_type;
    return type == PRIM_INTRPT_STRM || (type == PRIM_INTRPT_SELF && c.intrpt_code == kPacketResent);
}

// ---- State table -----------------------------------------------------------

using Transition = cpchsim::frame::Transition<QueueContext>;
using State = cpchsim::frame::State<QueueContext>;
using Variable = cpchsim::frame::Variable;

enum StateNumber { kInit, kIdle, kStop, kNextSlotState, kPacketArrival };

constexpr std::array to_idle{
    Transition{kIdle, nullptr, "default", nullptr, ""},
};
constexpr std::array idle_transitions{
    Transition{kStop, end_sim, "END_SIM", nullptr, ""},
    Transition{kNextSlotState, next_slot, "NEXT_SLOT", nullptr, ""},
    Transition{kPacketArrival, packet_received_or_resent, "PACKET_RECEIVED || PACKET_RESENT", nullptr, ""},
};

constexpr std::array<State, 5> queue_states{{
    {"init", true, init_enter, nullptr, to_idle},
    {"idle", false, nullptr, read_intrpt_code, idle_transitions},
    // A final state: an interrupt that still arrives is reported and the
    // process stays here.
    {"stop", false, stop_enter, nullptr, {}, kStop},
    {"next_slot", true, next_slot_enter, next_slot_exit, to_idle},
    {"packet_arrival", true, packet_arrival_enter, nullptr, to_idle},
}};

// The state variables under their exported names, in declaration order.
#define QUEUE_VARIABLE(NAME, FIELD) \
    Variable { NAME, offsetof(QueueBlock, FIELD) }
constexpr std::array queue_variables{
    QUEUE_VARIABLE("own_id", own_id),
    QUEUE_VARIABLE("packet_resent_dist_ptr", back_off_dist),
    QUEUE_VARIABLE("next_pk_evh", last_self_interrupt),
    QUEUE_VARIABLE("Nbresent", resent_stat),
    QUEUE_VARIABLE("prvtime", unused_time),
    QUEUE_VARIABLE("pmax", max_power_heard),
    QUEUE_VARIABLE("packet_loss", packets_lost),
    QUEUE_VARIABLE("packet_generated", packets_generated),
    QUEUE_VARIABLE("packet_success", packets_delivered),
    QUEUE_VARIABLE("waiting_time_cumul", total_waiting_time),
    QUEUE_VARIABLE("pkcourant_data", current_data),
    QUEUE_VARIABLE("pkcourant_preambule", current_preamble),
    QUEUE_VARIABLE("pklist", waiting_list),
    QUEUE_VARIABLE("power_cumul", total_power),
    QUEUE_VARIABLE("waiting_time", waiting_slots),
    QUEUE_VARIABLE("pkcourant_pb_collision", current_collision_resolution),
    QUEUE_VARIABLE("cpch_flag", cpch_flag),
};
#undef QUEUE_VARIABLE

constexpr cpchsim::frame::ModelDefinition<QueueBlock, QueueContext> queue_definition{
    model::kQueue, queue_states, queue_variables};

}  // namespace

CPCHSIM_PROCESS_MODEL(umts_queue_cpch, cpchsim::umts::QueueBlock, QueueContext, queue_definition)
