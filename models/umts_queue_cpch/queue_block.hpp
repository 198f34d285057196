// The state-variable block of one umts_queue_cpch process, shared by the
// model's executives and its contention procedures, with the queue's
// interrupt codes and list position.
#pragma once

#include <cstdint>

#include "cpchsim/frame.hpp"
#include "cpchsim_kernel.h"
#include "oms_dist.h"
#include "umts_packet.hpp"

namespace cpchsim::umts {

// Self-interrupt codes of the queue.
inline constexpr int kNextSlot = 0;      // a slot boundary
inline constexpr int kPacketResent = 1;  // a backed-off packet falls due
// Where the waiting list takes insertions and gives removals: its head.
inline constexpr int kListHead = -2;

// The fields in the order of the block's layout. The svar entry serves them
// under their exported names, which the table in umts_queue_cpch.cpp gives.
struct QueueBlock {
    std::int32_t state_index;
    PrimObjid own_id;
    DistHandle* back_off_dist;            // back-off draws; null after a failed load
    PrimEventHandle last_self_interrupt;  // the self-interrupt scheduled last
    PrimStatHandle resent_stat;           // "Queue.Nbresent", registered only
    std::int32_t unused_time;
    std::int32_t max_power_heard;  // highest power heard in this slot; -1: none yet
    std::int32_t packets_lost;
    std::int32_t packets_generated;
    std::int32_t packets_delivered;
    double total_waiting_time;                 // seconds, over delivered packets
    PrimPacket* current_data;                  // the data phase's current packet
    PrimPacket* current_preamble;              // the preamble phase's current packet
    PrgList* waiting_list;                     // waiting copies, by emission time; null once released
    std::int32_t total_power;                  // over delivered packets
    double waiting_slots;                      // the attribute waiting_time: slots added to every back-off
    PrimPacket* current_collision_resolution;  // the collision-resolution phase's current packet
    std::int32_t cpch_flag;                    // 1: winning preambles go to collision resolution
    // The queue's own bookkeeping of the slot grid, behind the exported
    // variables: the slot being played out, and its end's NEXT_SLOT.
    SlotIndex current_slot;
    PrimEventHandle next_boundary;
    // The attribute contest_order (a ContestOrder). Under every order but
    // Arrival a slot's packets are gathered as they are heard and judged at
    // the slot's end; packets heard at the instant the next slot begins,
    // before its boundary has been served, wait for that slot. A
    // PACKET_RESENT only counts: its packet, the earliest waiting, is taken
    // when the slot is judged, so that no boundary's back-offs can change
    // which packet it takes.
    std::int32_t contest_order;
    std::int32_t resent_in_slot;
    std::int32_t resent_next_slot;
    PrgList* heard_in_slot;
    PrgList* heard_next_slot;
};

inline QueueBlock& queue_block() { return frame::current_block<QueueBlock>(); }

}  // namespace cpchsim::umts
