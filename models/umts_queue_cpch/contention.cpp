#include "contention.hpp"

#include <algorithm>
#include <cstdint>

#include "oms_dist.h"
#include "queue_block.hpp"
#include "umts_packet.hpp"

namespace cpchsim::umts {
namespace {

constexpr int kPacketResent = 1;  // self-interrupt code
constexpr int kListHead = -2;     // position of insertions and removals

enum class Case { Dominant, Collision, Beaten };

// The case is judged once, from the arriving power against the slot's pmax.
Case judge(std::int32_t power, std::int32_t pmax) {
    const std::int32_t diff = power - pmax;
    if (diff >= 2) return Case::Dominant;
    if (diff >= -1) return Case::Collision;
    return Case::Beaten;
}

// Raises the counter of a losing packet: lost when it would pass the limit
// (fields untouched), otherwise written and backed off. Never destroys.
void raise_counter(PrimPacket* packet, const char* counter) {
    QueueBlock& b = queue_block();
    const std::int32_t raised = int_field(packet, counter) + 1;
    if (raised > kCounterLimit) {
        ++b.packet_loss;
        return;
    }
    set_int_field(packet, counter, raised);
    back_off(packet, back_off_slots());
}

// The shared shape of the preamble and data contests; they differ in the
// current packet of the phase, the counter raised, and the pmax they leave.
void power_contend(PrimPacket* packet, PrimPacket*& current, const char* counter,
                   bool pmax_takes_raised_power) {
    QueueBlock& b = queue_block();
    const std::int32_t power = int_field(packet, field::kPower);
    std::int32_t heard = power;

    switch (judge(power, b.pmax)) {
    case Case::Dominant:
        if (current != nullptr) {
            raise_counter(current, counter);
            prim_pk_destroy(current);
        }
        current = prim_pk_copy(packet);
        break;
    case Case::Collision: {
        const std::int32_t raised = int_field(packet, counter) + 1;
        if (pmax_takes_raised_power) heard = raised;
        if (raised > kCounterLimit) {
            ++b.packet_loss;
            break;
        }
        set_int_field(packet, counter, raised);
        if (current != nullptr) {
            raise_counter(current, counter);
            prim_pk_destroy(current);
            current = nullptr;
        }
        back_off(packet, back_off_slots());
        break;
    }
    case Case::Beaten: {
        const std::int32_t raised = int_field(packet, counter) + 1;
        if (pmax_takes_raised_power) heard = raised;
        if (raised > kCounterLimit) {
            ++b.packet_loss;
        } else {
            set_int_field(packet, counter, raised);
            back_off(packet, back_off_slots());
        }
        break;
    }
    }
    prim_pk_destroy(packet);
    b.pmax = std::max(b.pmax, heard);
    sort_waiting_list();
}

}  // namespace

double back_off_slots() {
    const QueueBlock& b = queue_block();
    const auto drawn = static_cast<std::int32_t>(oms_dist_outcome(b.packet_resent_dist_ptr));
    return drawn + b.waiting_time;
}

void back_off(PrimPacket* packet, double slots) {
    QueueBlock& b = queue_block();
    const double due = prim_sim_time() + slots * kSlotTime;
    set_double_field(packet, field::kEmissionTime, due);
    b.next_pk_evh = prim_intrpt_schedule_self(due, kPacketResent);
    prg_list_insert(b.pklist, prim_pk_copy(packet), kListHead);
}

void sort_waiting_list() { prg_list_sort(queue_block().pklist, emission_time_compare); }

void preambule_contend(PrimPacket* packet) {
    // In the preamble phase the counter is the power itself, so a lost
    // contest lifts pmax to the raised power.
    power_contend(packet, queue_block().pkcourant_preambule, field::kPower, true);
}

void data_contend(PrimPacket* packet) {
    power_contend(packet, queue_block().pkcourant_data, field::kFailure, false);
}

void pb_collision_contend(PrimPacket* packet) {
    QueueBlock& b = queue_block();
    PrimPacket*& current = b.pkcourant_pb_collision;
    const std::int32_t priority = int_field(packet, field::kPriority);

    if (current == nullptr) {
        current = prim_pk_copy(packet);
        prim_pk_destroy(packet);
        return;
    }

    const std::int32_t current_priority = int_field(current, field::kPriority);
    const auto take_over = [&] {
        prim_pk_destroy(current);
        current = prim_pk_copy(packet);
        ++b.packet_loss;
    };
    if (priority == current_priority) {
        const std::int32_t power = int_field(packet, field::kPower);
        const std::int32_t current_power = int_field(current, field::kPower);
        if (power - current_power >= 2) {
            take_over();
        } else if (current_power - power >= 2) {
            ++b.packet_loss;
        } else {
            prim_pk_destroy(current);
            current = nullptr;
            b.packet_loss += 2;
        }
    } else if (priority > current_priority) {
        take_over();
    } else {
        ++b.packet_loss;
    }
    prim_pk_destroy(packet);
}

}  // namespace cpchsim::umts
