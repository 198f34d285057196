// The definition of a process model for the frame (a model includes
// cpchsim/frame.hpp, which holds this): one state machine behind the five entry points of
// every model, compiled from the model's constexpr table.
//
// A model declares its state-variable block (a plain struct whose first field
// is the 32-bit state index, named state_index), a per-invocation context for
// its temporaries, its states in order (name, forced or not, enter and exit
// executives, ordered transitions) and its named state variables;
// CPCHSIM_PROCESS_MODEL (frame.hpp) then produces the model function and
// its _init, _diag, _terminate and _svar companions. Executives and
// conditions reach the block only through SimI_Mod_State_Ptr (see
// current_block()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cpchsim_kernel.h"

// Exports a model's entry points from the module; everything else stays hidden.
#define CPCHSIM_MODEL_API __attribute__((visibility("default")))

namespace cpchsim::frame {

// The block of the process being served.
template <class Block>
Block& current_block() {
    return *static_cast<Block*>(SimI_Mod_State_Ptr);
}

template <class Context>
struct Transition {
    int destination;  // state number
    // Null: always true. The single null-condition transition of a state is
    // the unconditional "default" and is taken without evaluation.
    bool (*condition)(const Context&);
    const char* condition_text;   // "START", "default", ...
    void (*executive)(Context&);  // null: none
    const char* executive_text;   // "" when none
};

template <class Context>
struct State {
    const char* name;
    bool forced;
    void (*enter)(Context&);  // null: no enter executives
    void (*exit)(Context&);   // null: no exit executives
    std::span<const Transition<Context>> transitions;
    // Where the invocation goes on when no transition is taken (none true, or
    // a state without transitions): -1 is the next state in the table; a
    // model may name another state, so that a final state can stay final.
    int when_none = -1;
};

// A state variable served by the svar entry: its name and its offset in the block.
struct Variable {
    const char* name;
    std::size_t offset;
};

template <class Block, class Context>
struct ModelDefinition {
    using block_type = Block;
    using context_type = Context;

    const char* name;                        // "umts_source"
    std::span<const State<Context>> states;  // in state-number order
    std::span<const Variable> variables;     // in declaration order
};

}  // namespace cpchsim::frame

// CPCHSIM_PROCESS_MODEL(NAME, BLOCK, CONTEXT, DEFINITION), in
// cpchsim/frame.hpp, defines the five exported entry points NAME,
// NAME_init, NAME_diag, NAME_terminate and NAME_svar from a constexpr
// ModelDefinition<BLOCK, CONTEXT>. Use it once per model, at namespace scope.
