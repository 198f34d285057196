// The state-variable block of one umts_queue_cpch process, shared by the
// model's executives and its contention procedures.
#pragma once

#include <cstdint>

#include "cpchsim/frame.hpp"
#include "cpchsim_kernel.h"
#include "oms_dist.h"

namespace cpchsim::umts {

struct QueueBlock {
    std::int32_t state_index;
    PrimObjid own_id;
    DistHandle* packet_resent_dist_ptr;  // back-off draws; null after a failed load
    PrimEventHandle next_pk_evh;         // the self-interrupt scheduled last
    PrimStatHandle Nbresent;
    std::int32_t prvtime;                // unused
    std::int32_t pmax;                   // highest power heard in this slot; -1: none yet
    std::int32_t packet_loss;
    std::int32_t packet_generated;
    std::int32_t packet_success;
    double waiting_time_cumul;           // seconds
    PrimPacket* pkcourant_data;
    PrimPacket* pkcourant_preambule;
    PrgList* pklist;                     // waiting copies, by emission time; null once released
    std::int32_t power_cumul;
    double waiting_time;                 // slots added to every back-off
    PrimPacket* pkcourant_pb_collision;
    std::int32_t cpch_flag;              // 1: winning preambles go to collision resolution
};

inline QueueBlock& queue_block() { return frame::current_block<QueueBlock>(); }

}  // namespace cpchsim::umts
