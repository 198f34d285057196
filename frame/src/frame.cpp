// The non-template half of the process-model frame: the per-thread
// function-call stack area, the report of an unbalanced stack, and the trace
// texts.
//
// Module load: nothing to do. On Linux a shared library gets no per-thread
// attach or detach notifications that would need switching off, and the frame
// has no other load-time logic; its statics are constant-initialised.
#include <pthread.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "cpchsim/frame.hpp"
#include "cpchsim_kernel.h"

namespace cpchsim::frame {

// ---- Function-call stack records ------------------------------------------

FstackArea* per_thread_fstack_area() {
    return static_cast<FstackArea*>(pthread_getspecific(VosS_Thread_Data_Key));
}

void report_unbalanced_fstack(const FstackArea& area, const FstackTag& tag, std::uint32_t record_depth) {
    if (record_depth < area.depth) {
        // A called function left a record behind.
        Vos_Error_Print_Fstack_Size(1, VosI_Package_String, VosS_Fstack_Std_Err_String, tag.name, 0,
                                    record_depth, area.slots);
    } else {
        // More records were popped than pushed.
        Vos_Error_Print(1, VosI_Package_String, VosS_Fstack_Abnml_Err_String, nullptr, nullptr);
    }
    Vos_End_Program();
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

void print_line(const std::string& line) { sim_trace_print(line.c_str(), static_cast<const char*>(nullptr)); }

bool has_text(const char* text) { return text != nullptr && text[0] != '\0'; }

}  // namespace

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
    const std::string line =
        quoted_in("state (", state_name, entering ? "): enter executives" : "): exit executives");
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

}  // namespace cpchsim::frame
