// The non-template half of the process-model frame: function-call stack
// records, trace texts, animation and the livelock guard.
//
// Module load: nothing to do. On Linux a shared library gets no per-thread
// attach or detach notifications that would need switching off, and the frame
// has no other load-time logic; its statics are constant-initialised.
#include <pthread.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "cpchsim/frame_impl.hpp"
#include "cpchsim_kernel.h"

namespace cpchsim::frame {

// ---- Function-call stack records ------------------------------------------

FstackArea* current_fstack_area() {
    if (VosS_Mt_Multiple_Threads != 0) {
        return static_cast<FstackArea*>(pthread_getspecific(VosS_Thread_Data_Key));
    }
    return VosS_Single_Thread_Local_Data_Ptr;
}

FstackScope::FstackScope(FstackTag& tag, std::uint32_t line)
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

FstackScope::~FstackScope() noexcept(false) {
    if (depth_ != area_->depth) {
        if (depth_ < area_->depth) {
            // A called function left a record behind.
            Vos_Error_Print_Fstack_Size(1, VosI_Package_String, VosS_Fstack_Std_Err_String,
                                        tag_->name, 0, depth_, area_->slots);
        } else {
            // More records were popped than pushed.
            Vos_Error_Print(1, VosI_Package_String, VosS_Fstack_Abnml_Err_String, nullptr,
                            nullptr);
        }
        Vos_End_Program();
    }
    // Subtracted, not set from the record, so an imbalance stays visible.
    area_->depth -= 1;
}

// ---- Per-model statics ----------------------------------------------------

const BlockTexts& block_texts(ModelStatics& statics, std::span<const char* const> state_names) {
    if (statics.block_texts == nullptr) {
        // Never freed: the tag name points into these texts for as long as the
        // library is loaded, and the kernel may read it at any time.
        auto* texts = new BlockTexts;
        const std::string prefix = std::string(statics.model_text) + " [";
        for (const char* name : state_names) {
            texts->enter.push_back(prefix + name + " enter execs]");
            texts->exit.push_back(prefix + name + " exit execs]");
        }
        statics.block_texts = texts;
    }
    return *statics.block_texts;
}

// ---- Trace, animation and the livelock guard ------------------------------

namespace {

constexpr const char* kInhibitedLine = "<restricted process; tracing inhibited>";

std::string quoted_in(std::string_view before, std::string_view text, std::string_view after) {
    std::string line;
    line.reserve(before.size() + text.size() + after.size());
    line.append(before).append(text).append(after);
    return line;
}

void print_line(const std::string& line) {
    sim_trace_print(line.c_str(), static_cast<const char*>(nullptr));
}

bool has_text(const char* text) { return text != nullptr && text[0] != '\0'; }

}  // namespace

bool trace_active() {
    return SimE_Debug != 0 &&
           (SimI_Debug_Global_Trace != 0 || SimI_Event_Mod_Trace != 0 || SimI_Debug_Pro_Trace != 0);
}

void trace_invoking(std::string_view model_name) {
    const std::string line = quoted_in("invoking process (\"", model_name, "\")");
    const char* second = sim_ev_trace_inhibited() != 0 ? kInhibitedLine : nullptr;
    sim_trace_print(line.c_str(), second, static_cast<const char*>(nullptr));
}

void trace_returning(std::string_view model_name) {
    print_line(quoted_in("returning from process (\"", model_name, "\")"));
}

void trace_block(const char* state_name, bool entering) {
    if (sim_ev_trace_inhibited() != 0) return;
    const std::string line = quoted_in("state (", state_name,
                                       entering ? "): enter executives" : "): exit executives");
    sim_trace_section(line.c_str());
}

void trace_transition(const char* from, const char* to, const char* condition_text,
                      const char* executive_text) {
    std::string section = "transition from state (";
    section.append(from).append(") to state (").append(to).append(")");
    sim_trace_section(section.c_str());
    if (has_text(condition_text)) print_line(quoted_in("condition: \"", condition_text, "\""));
    if (has_text(executive_text)) print_line(quoted_in("executive: \"", executive_text, "\""));
}

void animate_state(const char* state_name, bool forced, bool entering) {
    if (SimS_Anim_Active == 1) {
        sim_obj_aapb_pr_state_update(state_name, forced ? 1 : 0, entering ? 1 : 0);
    }
}

void spend_state_entry() {
    const int budget = SimI_Fsm_Transit_Counter;
    SimI_Fsm_Transit_Counter = budget - 1;
    if (budget == 0) sim_pro_err_livelock();
}

}  // namespace cpchsim::frame
