// The one header a process model includes: the definition types of a model
// (frame_definition.hpp), the runner behind its entry points, and
// CPCHSIM_PROCESS_MODEL, which defines those entry points from the model's
// definition.
//
// One invocation of a model function: record on the function-call stack,
// dispatch on the stored state index, then enter block, (for forced states)
// exit block and transition, until an unforced state has run its enter
// executives. Trace, animation and the livelock guard run at fixed points of
// that walk; see ModelWalk. The walk is compiled from the model's constexpr
// definition: each state's flags, executives and transitions are constants,
// so its executives and conditions are called directly and the branches a
// state does not need are not there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cpchsim/frame_definition.hpp"
#include "cpchsim_kernel.h"

namespace cpchsim::frame {

// ---- Function-call stack records ------------------------------------------

// The calling thread's area when the support library runs several threads.
FstackArea* per_thread_fstack_area();

// The calling thread's call-stack area, as the support library keeps it.
inline FstackArea* current_fstack_area() {
    if (VosS_Mt_Multiple_Threads != 0) [[unlikely]]
        return per_thread_fstack_area();
    return VosS_Single_Thread_Local_Data_Ptr;
}

// Reports an unbalanced stack on return (a record left behind when
// record_depth is the smaller, too many popped otherwise) and ends the program.
[[gnu::cold, gnu::noinline]] void report_unbalanced_fstack(const FstackArea& area, const FstackTag& tag,
                                                           std::uint32_t record_depth);

// One record on the function-call stack for the life of a recording entry
// point. The destructor is the last step of every return path: it checks that
// the stack is back at this record's depth (reporting an imbalance and ending
// the program) and then pops. It also runs when a kernel report unwinds the
// invocation, so it must not be noexcept.
class FstackScope {
public:
    explicit FstackScope(FstackTag& tag, std::uint32_t line = 1);
    ~FstackScope() noexcept(false);
    FstackScope(const FstackScope&) = delete;
    FstackScope& operator=(const FstackScope&) = delete;

    // Keeps the record's position marker current.
    void mark(std::uint32_t line) { record_->line = line; }

private:
    FstackArea* area_;
    FstackTag* tag_;
    FstackRecord* record_;
    // The depth pushed, kept here as well as in the record: a call nested more
    // than a slot count deeper reuses this record's slot and overwrites it.
    std::uint32_t depth_;
};

// Inline: the model function runs these on every invocation.
inline FstackScope::FstackScope(FstackTag& tag, std::uint32_t line)
    : area_(current_fstack_area()), tag_(&tag), record_(nullptr), depth_(0) {
    const std::uint32_t slot = area_->depth % FSTACK_SLOT_COUNT;
    record_ = &area_->records[slot];
    area_->slots[slot] = record_;
    area_->depth += 1;
    depth_ = area_->depth;
    record_->depth = depth_;
    record_->tag = tag_;
    tag_->call_count += 1;
    record_->call_number = tag_->call_count;
    record_->line = line;
}

inline FstackScope::~FstackScope() noexcept(false) {
    if (depth_ != area_->depth) [[unlikely]]
        report_unbalanced_fstack(*area_, *tag_, depth_);
    // Subtracted, not set from the record, so an imbalance stays visible.
    area_->depth -= 1;
}

// ---- Per-model statics ----------------------------------------------------

// Everything a model keeps for the life of the library, shared by all its
// processes. Constant-initialised from literals by CPCHSIM_PROCESS_MODEL.
struct ModelStatics {
    const char* category_name;  // "proc state vars (NAME)"
    FstackTag model_tag;
    FstackTag init_tag;
    FstackTag terminate_tag;
    FstackTag svar_tag;
    VosCatmemHandle category = nullptr;  // null until registration succeeds
};

// ---- Trace, animation and the livelock guard ------------------------------

// T: debugging is on and some trace flag is set. Inline reads of the kernel
// variables: the frame asks at every block.
inline bool trace_active() {
    return SimE_Debug != 0 &&
           (SimI_Debug_Global_Trace != 0 || SimI_Event_Mod_Trace != 0 || SimI_Debug_Pro_Trace != 0);
}
void trace_invoking(std::string_view model_name);
void trace_returning(std::string_view model_name);
// The "state (...): enter/exit executives" section, unless tracing of this
// process is inhibited. Call only when trace_active().
void trace_block(const char* state_name, bool entering);
void trace_transition(const char* from, const char* to, const char* condition_text,
                      const char* executive_text);
// Spends one state entry of the kernel's budget; reports a livelock when the
// budget read is 0.
inline void spend_state_entry() {
    const int budget = SimI_Fsm_Transit_Counter;
    SimI_Fsm_Transit_Counter = budget - 1;
    if (budget == 0) [[unlikely]]
        sim_pro_err_livelock();
}

// ---- Checks on a definition -----------------------------------------------

template <class Block>
constexpr bool block_layout_fits() {
    return std::is_standard_layout_v<Block> && std::is_same_v<decltype(Block::state_index), std::int32_t> &&
           offsetof(Block, state_index) == 0;
}

// The state a walk continues in when state s takes no transition.
template <class Context>
constexpr int state_when_none(const State<Context>& state, std::size_t s) {
    return state.when_none == -1 ? static_cast<int>(s) + 1 : state.when_none;
}

template <class Context>
constexpr bool takes_default(const State<Context>& state) {
    return state.transitions.size() == 1 && state.transitions[0].condition == nullptr;
}

// Every state reached lies in the table: destinations and when_none name
// states, and a state whose fall-through would run past the last state has an
// unconditional transition. Variables lie behind the state index.
template <class Block, class Context>
constexpr bool definition_fits(const ModelDefinition<Block, Context>& model) {
    const auto count = static_cast<int>(model.states.size());
    if (count == 0 || model.name == nullptr) return false;
    for (std::size_t s = 0; s < model.states.size(); ++s) {
        const State<Context>& state = model.states[s];
        if (state.name == nullptr) return false;
        for (const Transition<Context>& t : state.transitions) {
            if (t.destination < 0 || t.destination >= count) return false;
            if (t.condition_text == nullptr || t.executive_text == nullptr) return false;
        }
        if (state.when_none < -1 || state.when_none >= count) return false;
        if (state_when_none(state, s) >= count && !takes_default(state)) return false;
    }
    for (const Variable& v : model.variables) {
        if (v.name == nullptr) return false;
        if (v.offset < sizeof(std::int32_t) || v.offset >= sizeof(Block)) return false;
    }
    return true;
}

constexpr bool same_text(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::string_view(a) == std::string_view(b);
}

// ---- The entry points -----------------------------------------------------

template <class Block>
std::int32_t& current_state_index() {
    return current_block<Block>().state_index;
}

// Position markers of the model function: 1 on entry, then 10 + the state
// index value of each block as it starts.
constexpr std::uint32_t block_line(std::size_t state, bool exit) {
    return static_cast<std::uint32_t>(10 + 2 * state + (exit ? 1 : 0));
}

// The model function's block texts, "NAME () [state enter execs]" and
// "NAME () [state exit execs]", indexed by the state index value of the block:
// constant data in the module, so the tag may point into it for as long as
// the library is loaded.
template <const auto& Model>
class BlockTexts {
public:
    static constexpr std::size_t block_count = 2 * Model.states.size();

    static constexpr const char* of(std::size_t block) { return starts[block]; }

private:
    // The pieces of one block's text, its terminator included.
    static constexpr std::array<std::string_view, 5> pieces(std::size_t block) {
        return {Model.name, " () [", Model.states[block / 2].name,
                block % 2 == 0 ? " enter execs]" : " exit execs]", std::string_view("", 1)};
    }

    static constexpr std::size_t offset(std::size_t block) {
        std::size_t size = 0;
        for (std::size_t b = 0; b < block; ++b) {
            for (const std::string_view piece : pieces(b)) size += piece.size();
        }
        return size;
    }

    static constexpr std::array<char, offset(block_count)> chars = [] {
        std::array<char, offset(block_count)> out{};
        std::size_t at = 0;
        for (std::size_t b = 0; b < block_count; ++b) {
            for (const std::string_view piece : pieces(b)) {
                for (const char c : piece) out[at++] = c;
            }
        }
        return out;
    }();

    static constexpr std::array<const char*, block_count> starts = [] {
        std::array<const char*, block_count> out{};
        for (std::size_t b = 0; b < block_count; ++b) out[b] = chars.data() + offset(b);
        return out;
    }();
};

// Calls an executive or condition given at compile time; a null one is none
// (an executive) or always true (a condition).
template <auto Function, class Context>
void run_executive(Context& context) {
    if constexpr (Function != nullptr) Function(context);
}
template <auto Function, class Context>
bool holds(const Context& context) {
    if constexpr (Function != nullptr) {
        return Function(context);
    } else {
        return true;
    }
}

// The model function's walk over one constexpr definition. Every per-state
// decision of the table is taken at compile time; what is left at run time
// is the stored index, the conditions, the trace flags and the kernel calls.
template <const auto& Model>
class ModelWalk {
public:
    using Block = typename std::remove_cvref_t<decltype(Model)>::block_type;
    using Context = typename std::remove_cvref_t<decltype(Model)>::context_type;

    // One invocation of the model function on the block SimI_Mod_State_Ptr names.
    static void run(ModelStatics& statics) {
        FstackScope record(statics.model_tag);
        // The kernel sets its debugging and animation variables before an
        // invocation and leaves them alone during it: read once here, they
        // answer every block's question.
        Invocation invocation{record, statics.model_tag, {}, trace_active(), SimS_Anim_Active == 1};

        if (invocation.traced) trace_invoking(Model.name);

        const auto stored = static_cast<std::uint32_t>(current_state_index<Block>());
        if (stored > Texts::block_count - 1) {
            leave_out_of_range(invocation);
            return;
        }
        int next = run_state_from(static_cast<int>(stored / 2), (stored % 2) == 1, invocation);
        while (next >= 0) next = run_state_from(next, false, invocation);
        if (next == kLeftTable) leave_out_of_range(invocation);
    }

private:
    using Texts = BlockTexts<Model>;
    static constexpr std::size_t state_count = Model.states.size();

    // What run_state returns instead of the next state's number.
    static constexpr int kWaiting = -1;    // an unforced state has run its enter block
    static constexpr int kLeftTable = -2;  // the walk would continue past the last state

    struct Invocation {
        FstackScope& record;
        FstackTag& tag;
        Context context;
        bool traced;    // T, the trace condition
        bool animated;  // SimS_Anim_Active is exactly 1
    };

    static void animate(const Invocation& invocation, const char* state_name, bool forced, bool entering) {
        if (invocation.animated) [[unlikely]]
            sim_obj_aapb_pr_state_update(state_name, forced ? 1 : 0, entering ? 1 : 0);
    }

    // Resets the index when the walk leaves the table; the invocation then returns.
    static void leave_out_of_range(const Invocation& invocation) {
        current_state_index<Block>() = 0;
        if (invocation.traced) trace_returning(Model.name);
    }

    // Runs state s (from its exit block when at_exit) and returns the state
    // whose enter block runs next, or kWaiting or kLeftTable.
    static int run_state_from(int s, bool at_exit, Invocation& invocation) {
        const auto run_numbered = [&]<std::size_t... S>(std::index_sequence<S...>) {
            int next = kLeftTable;
            static_cast<void>(
                ((s == static_cast<int>(S) && (next = run_state<S>(at_exit, invocation), true)) || ...));
            return next;
        };
        return run_numbered(std::make_index_sequence<state_count>{});
    }

    template <std::size_t S>
    static int run_state(bool at_exit, Invocation& invocation) {
        constexpr const State<Context>& state = Model.states[S];
        if (!at_exit) {
            invocation.tag.name = Texts::of(2 * S);
            invocation.record.mark(block_line(S, false));
            spend_state_entry();
            animate(invocation, state.name, state.forced, true);
            if (invocation.traced) trace_block(state.name, true);
            run_executive<state.enter>(invocation.context);
            current_state_index<Block>() = static_cast<std::int32_t>(2 * S + 1);
            if constexpr (!state.forced) {
                if (invocation.traced) trace_returning(Model.name);
                return kWaiting;
            }
        }

        invocation.tag.name = Texts::of(2 * S + 1);
        invocation.record.mark(block_line(S, true));
        animate(invocation, state.name, state.forced, false);
        if (invocation.traced) trace_block(state.name, false);
        run_executive<state.exit>(invocation.context);
        return choose_transition<S>(invocation);
    }

    // Takes the default transition without evaluating it; otherwise evaluates
    // every condition in table order, reports a count other than one and takes
    // the last true transition, if any.
    template <std::size_t S>
    static int choose_transition(Invocation& invocation) {
        constexpr const State<Context>& state = Model.states[S];
        constexpr std::size_t transition_count = state.transitions.size();
        if constexpr (takes_default(state)) {
            return take<S, 0>(invocation);
        } else if constexpr (transition_count == 0) {
            sim_pro_err_transit(state.name, 0);
            return when_none<S>();
        } else {
            return choose_among<S>(invocation, std::make_index_sequence<transition_count>{});
        }
    }

    template <std::size_t S, std::size_t... T>
    static int choose_among(Invocation& invocation, std::index_sequence<T...>) {
        constexpr const State<Context>& state = Model.states[S];
        int count = 0;
        std::size_t chosen = sizeof...(T);
        // Every condition, in table order: a comma fold runs left to right.
        ((holds<state.transitions[T].condition>(invocation.context) && (++count, chosen = T, true)), ...);
        if (count != 1) sim_pro_err_transit(state.name, count);
        int next = when_none<S>();
        static_cast<void>(((chosen == T && (next = take<S, T>(invocation), true)) || ...));
        return next;
    }

    template <std::size_t S, std::size_t T>
    static int take(Invocation& invocation) {
        constexpr const Transition<Context>& transition = Model.states[S].transitions[T];
        constexpr int destination = transition.destination;
        if (invocation.traced) {
            trace_transition(Model.states[S].name, Model.states[destination].name, transition.condition_text,
                             transition.executive_text);
        }
        run_executive<transition.executive>(invocation.context);
        current_state_index<Block>() = static_cast<std::int32_t>(2 * destination);
        return destination;
    }

    // A definition that passed definition_fits() never falls off the table;
    // one that did not is stopped as a bad index would be.
    template <std::size_t S>
    static constexpr int when_none() {
        constexpr int next = state_when_none(Model.states[S], S);
        return next < static_cast<int>(state_count) ? next : kLeftTable;
    }
};

// The model function of the model Model defines, a constexpr ModelDefinition.
template <const auto& Model>
void run_model(ModelStatics& statics) {
    ModelWalk<Model>::run(statics);
}

template <class Block>
int init_block(ModelStatics& statics, void** gen_state_pptr) {
    FstackScope record(statics.init_tag);
    if (statics.category == nullptr) {
        record.mark(2);
        const int registered = Vos_Catmem_Register(statics.category_name, static_cast<int>(sizeof(Block)),
                                                   Vos_Vnop, &statics.category);
        if (registered == -1) return 0;
    }
    record.mark(3);
    void* block = Vos_Catmem_Alloc(statics.category, 1);
    *gen_state_pptr = block;
    if (block == nullptr) return 0;
    // Only the state index is written; the rest of the block is as allocated.
    static_cast<Block*>(block)->state_index = 0;
    return -1;
}

inline void terminate_block(ModelStatics& statics) {
    FstackScope record(statics.terminate_tag);
    Vos_Catmem_Dealloc(SimI_Mod_State_Ptr);
}

template <class Block, class Context>
void look_up_variable(const ModelDefinition<Block, Context>& model, ModelStatics& statics, void* gen_ptr,
                      const char* var_name, void** var_p_ptr) {
    FstackScope record(statics.svar_tag);
    *var_p_ptr = nullptr;
    if (var_name == nullptr) return;
    for (const Variable& variable : model.variables) {
        if (std::strcmp(variable.name, var_name) == 0) {
            *var_p_ptr = static_cast<char*>(gen_ptr) + variable.offset;
            return;
        }
    }
}

}  // namespace cpchsim::frame

// Defines the exported entry points NAME, NAME_init, NAME_diag,
// NAME_terminate and NAME_svar of one model from DEFINITION, a constexpr
// ModelDefinition<BLOCK, CONTEXT> whose name is NAME. Use at namespace scope,
// once per model.
#define CPCHSIM_PROCESS_MODEL(NAME, BLOCK, CONTEXT, DEFINITION)                                            \
    static_assert(::cpchsim::frame::block_layout_fits<BLOCK>(),                                            \
                  #BLOCK " must be standard-layout with an int32_t state_index first");                    \
    static_assert(::cpchsim::frame::definition_fits(DEFINITION),                                           \
                  #DEFINITION " names a state outside its table or is incomplete");                        \
    static_assert(::cpchsim::frame::same_text((DEFINITION).name, #NAME),                                   \
                  #DEFINITION " must carry the model name " #NAME);                                        \
    namespace {                                                                                            \
    constinit ::cpchsim::frame::ModelStatics NAME##_frame_statics{                                         \
        "proc state vars (" #NAME ")",                                                                     \
        {#NAME " ()", 0},                                                                                  \
        {#NAME "_init (gen_state_pptr)", 0},                                                               \
        {#NAME "_terminate (void)", 0},                                                                    \
        {#NAME "_svar (gen_ptr, var_name, var_p_ptr)", 0},                                                 \
    };                                                                                                     \
    }                                                                                                      \
    extern "C" CPCHSIM_MODEL_API void NAME(void) {                                                         \
        ::cpchsim::frame::run_model<DEFINITION>(NAME##_frame_statics);                                     \
    }                                                                                                      \
    extern "C" CPCHSIM_MODEL_API int NAME##_init(void** gen_state_pptr) {                                  \
        return ::cpchsim::frame::init_block<BLOCK>(NAME##_frame_statics, gen_state_pptr);                  \
    }                                                                                                      \
    extern "C" CPCHSIM_MODEL_API void NAME##_diag(void) {}                                                 \
    extern "C" CPCHSIM_MODEL_API void NAME##_terminate(void) {                                             \
        ::cpchsim::frame::terminate_block(NAME##_frame_statics);                                           \
    }                                                                                                      \
    extern "C" CPCHSIM_MODEL_API void NAME##_svar(void* gen_ptr, const char* var_name, void** var_p_ptr) { \
        ::cpchsim::frame::look_up_variable<BLOCK, CONTEXT>(DEFINITION, NAME##_frame_statics, gen_ptr,      \
                                                           var_name, var_p_ptr);                           \
    }
