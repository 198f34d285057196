// A recording stand-in for the kernel's C interface, linked into frame_tests
// in place of the kernel library. Every call the frame makes is appended to
// one log, in order, as a short text.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "cpchsim_kernel.h"

namespace recording {

// Thrown by sim_pro_err_livelock when asked to, as the real kernel ends an
// invocation.
struct InvocationAborted {};

struct Kernel {
    std::vector<std::string> calls;
    int trace_inhibited = 0;
    bool livelock_throws = false;
    std::deque<int> register_results;  // next results of Vos_Catmem_Register; 0 when empty
    bool alloc_fails = false;
    FstackRecord* const* reported_slots = nullptr;
    void* last_dealloc = nullptr;
    FstackArea single_area{};  // VosS_Single_Thread_Local_Data_Ptr
    FstackArea thread_area{};  // behind VosS_Thread_Data_Key
};

Kernel& kernel();

// A fresh log and the defaults: tracing and animation on, a large state-entry
// budget, one thread, empty call-stack areas.
void reset();

// The log entries that start with prefix.
std::vector<std::string> calls_starting(const std::string& prefix);

// Fill byte of blocks handed out by Vos_Catmem_Alloc.
constexpr unsigned char kFreshByte = 0xAB;

}  // namespace recording
