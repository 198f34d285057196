// Contention within one CPCH slot: who becomes the current packet of each
// phase, who backs off with a raised counter, and who is lost. Each
// procedure consumes (destroys) the packet it is given.
#pragma once

#include "cpchsim_kernel.h"
#include "umts_packet.hpp"

namespace cpchsim::umts {

// Power contest of a preamble-phase packet (type 0) against the highest power heard in the slot.
void preambule_contend(PrimPacket* packet);
// Priority-then-power contest of a collision-resolution packet (type 1).
void pb_collision_contend(PrimPacket* packet);
// Power contest of a data-phase packet (type 2); losers raise "failure".
void data_contend(PrimPacket* packet);

// Back-off delay in whole slots: one draw from the back-off distribution,
// truncated toward zero, plus the waiting_time attribute, rounded up (a
// packet transmits only at a slot's start).
SlotIndex back_off_slots();
// Files a copy of the packet in the waiting list, due `slots` after the start
// of the current slot, and schedules its PACKET_RESENT. The packet itself
// keeps its type.
void back_off(PrimPacket* packet, SlotIndex slots);
// Sorts the waiting list by emission time.
void sort_waiting_list();

}  // namespace cpchsim::umts
