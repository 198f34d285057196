// A tiny recording process model for driving the kernel end to end.
//
// Every invocation of a "probe" process is logged and then handed to the hook
// the test set for that process (by object id), so each test writes its model
// behaviour as a lambda calling the C interface. The block is categorised
// memory, like a real model's, with a few pointer fields the packet report
// can find.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cpchsim/host.hpp"
#include "cpchsim_kernel.h"

namespace probe {

struct Block {
    std::int32_t state = 0;
    std::int32_t invocations = 0;
    PrimPacket* held[3] = {};
    PrgList* list = nullptr;
    double scratch = 0.0;
};

struct Invocation {
    std::string what;  // "invoke" or "terminate"
    PrimObjid id = 0;
    int type = 0;
    int code = 0;
    int stream = -1;
    double time = 0.0;

    bool operator==(const Invocation&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Invocation& i);

using Hook = std::function<void(Block&)>;

// The hooks and the log, shared by every probe process of the program.
struct Recorder {
    std::map<PrimObjid, Hook> hooks;
    std::vector<Invocation> log;

    void reset() {
        hooks.clear();
        log.clear();
    }
};
Recorder& recorder();

// The probe model (entry points compiled in) with attributes "count" (int,
// default 3) and "rate" (double, default 0.5), and the format "probe_packet"
// with fields "id" (int) and "time" (double).
cpchsim::Catalog catalog();

// The invocations of one interrupt type, in order.
std::vector<Invocation> of_type(int type);

}  // namespace probe
