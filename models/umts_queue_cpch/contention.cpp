#include "contention.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "oms_dist.h"
#include "queue_block.hpp"
#include "umts_packet.hpp"

namespace cpchsim::umts {
namespace {

enum class Case { Dominant, Collision, Beaten };

// The case is judged once, from the arriving power against the highest power heard in the slot.
Case judge(std::int32_t power, std::int32_t max_power_heard) {
    const std::int32_t diff = power - max_power_heard;
    if (diff >= 2) return Case::Dominant;
    if (diff >= -1) return Case::Collision;
    return Case::Beaten;
}

// Raises the counter of a losing packet by one: past the limit the packet is
// lost (its fields untouched); otherwise the raised value is written and,
// after before_back_off, the packet backs off. Gives the raised value, lost
// or not. Never destroys.
std::int32_t raise_counter(PrimPacket* packet, const char* counter, auto&& before_back_off) {
    const std::int32_t raised = int_field(packet, counter) + 1;
    if (raised > kCounterLimit) {
        ++queue_block().packets_lost;
        return raised;
    }
    set_int_field(packet, counter, raised);
    before_back_off();
    back_off(packet, back_off_slots());
    return raised;
}

std::int32_t raise_counter(PrimPacket* packet, const char* counter) {
    return raise_counter(packet, counter, [] {});
}

// The current packet of a phase loses its place: it raises its counter (and
// backs off or is lost) and is destroyed.
void unseat(PrimPacket*& current, const char* counter) {
    raise_counter(current, counter);
    prim_pk_destroy(current);
    current = nullptr;
}

// The shared shape of the preamble and data contests; they differ in the
// current packet of the phase, the counter raised, and the max_power_heard
// they leave. A colliding packet that is not lost takes the current packet
// down with it; the current packet's back-off is drawn first.
void power_contend(PrimPacket* packet, PrimPacket*& current, const char* counter,
                   bool heard_takes_raised_power) {
    QueueBlock& b = queue_block();
    const std::int32_t power = int_field(packet, field::kPower);
    std::int32_t heard = power;

    switch (judge(power, b.max_power_heard)) {
    case Case::Dominant:
        if (current != nullptr) unseat(current, counter);
        current = prim_pk_copy(packet);
        break;
    case Case::Collision: {
        const std::int32_t raised = raise_counter(packet, counter, [&] {
            if (current != nullptr) unseat(current, counter);
        });
        if (heard_takes_raised_power) heard = raised;
        break;
    }
    case Case::Beaten: {
        const std::int32_t raised = raise_counter(packet, counter);
        if (heard_takes_raised_power) heard = raised;
        break;
    }
    }
    prim_pk_destroy(packet);
    b.max_power_heard = std::max(b.max_power_heard, heard);
    sort_waiting_list();
}

}  // namespace

SlotIndex back_off_slots() {
    const QueueBlock& b = queue_block();
    const auto drawn = static_cast<std::int32_t>(oms_dist_outcome(b.back_off_dist));
    const double delay = drawn + b.waiting_slots;
    // Beyond any run's end; also keeps the count a whole number that fits.
    constexpr double kFarthest = 0x1p53;
    if (!(delay < kFarthest)) return static_cast<SlotIndex>(kFarthest);
    if (delay >= 0.0) {
        // The ceiling without a library call: below 2^53 the truncation is
        // exact, and one more when it falls short of the delay.
        const auto whole = static_cast<SlotIndex>(delay);
        return static_cast<double>(whole) < delay ? whole + 1 : whole;
    }
    return static_cast<SlotIndex>(std::ceil(delay));
}

void back_off(PrimPacket* packet, SlotIndex slots) {
    QueueBlock& b = queue_block();
    const double due = slot_start(b.current_slot + slots);
    set_double_field(packet, field::kEmissionTime, due);
    b.last_self_interrupt = prim_intrpt_schedule_self(due, kPacketResent);
    prg_list_insert(b.waiting_list, prim_pk_copy(packet), kListHead);
}

void sort_waiting_list() { sort_by_emission_time(queue_block().waiting_list); }

void preambule_contend(PrimPacket* packet) {
    // In the preamble phase the counter is the power itself, so a lost
    // contest lifts max_power_heard to the raised power.
    power_contend(packet, queue_block().current_preamble, field::kPower, true);
}

void data_contend(PrimPacket* packet) {
    power_contend(packet, queue_block().current_data, field::kFailure, false);
}

void pb_collision_contend(PrimPacket* packet) {
    QueueBlock& b = queue_block();
    PrimPacket*& current = b.current_collision_resolution;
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
        ++b.packets_lost;
    };
    if (priority == current_priority) {
        const std::int32_t power = int_field(packet, field::kPower);
        const std::int32_t current_power = int_field(current, field::kPower);
        if (power - current_power >= 2) {
            take_over();
        } else if (current_power - power >= 2) {
            ++b.packets_lost;
        } else {
            prim_pk_destroy(current);
            current = nullptr;
            b.packets_lost += 2;
        }
    } else if (priority > current_priority) {
        take_over();
    } else {
        ++b.packets_lost;
    }
    prim_pk_destroy(packet);
}

}  // namespace cpchsim::umts
