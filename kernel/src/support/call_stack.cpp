// The function-call stack area that process-model frames write into, its
// lookup variables, and the error reports and program end of the system
// services.
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal.hpp"

namespace cpchsim::detail {
namespace {

// The kernel runs one thread, so one area serves it (about 32 KiB).
FstackArea single_thread_area{};

// Ready before main: the key exists and the loading thread's value is its area.
struct ThreadDataSetup {
    ThreadDataSetup() {
        if (pthread_key_create(&VosS_Thread_Data_Key, nullptr) == 0)
            pthread_setspecific(VosS_Thread_Data_Key, &single_thread_area);
    }
};

FstackArea* current_area() {
    if (VosS_Mt_Multiple_Threads != 0)
        return static_cast<FstackArea*>(pthread_getspecific(VosS_Thread_Data_Key));
    return VosS_Single_Thread_Local_Data_Ptr;
}

const char* text_or(const char* text, const char* otherwise) { return text == nullptr ? otherwise : text; }

// Names of the records that still exist in slots (the last 1024 pushed when
// the depth went past the slot count), outermost first.
std::vector<std::string> names_through(FstackRecord* const* slots, std::uint32_t depth) {
    std::vector<std::string> names;
    if (slots == nullptr) return names;
    const std::uint32_t first = depth > FSTACK_SLOT_COUNT ? depth - FSTACK_SLOT_COUNT : 0;
    for (std::uint32_t k = first; k < depth; ++k) {
        const FstackRecord* record = slots[k % FSTACK_SLOT_COUNT];
        const FstackTag* tag = record == nullptr ? nullptr : record->tag;
        names.emplace_back(tag == nullptr ? "(no record)" : text_or(tag->name, "(unnamed)"));
    }
    return names;
}

std::uint32_t current_depth() {
    const FstackArea* area = current_area();
    return area == nullptr ? 0 : area->depth;
}

void append_stack(std::vector<std::string>& lines, const std::vector<std::string>& names) {
    if (names.empty()) {
        lines.emplace_back("Function-call stack: empty");
        return;
    }
    lines.emplace_back("Function-call stack (outermost first):");
    for (std::size_t i = 0; i < names.size(); ++i) lines.push_back(fmt::format("  {}: {}", i + 1, names[i]));
}

}  // namespace

std::vector<std::string> call_stack_names() {
    FstackArea* area = current_area();
    if (area == nullptr) return {};
    return names_through(area->slots, area->depth);
}

}  // namespace cpchsim::detail

using namespace cpchsim::detail;

extern "C" {

int VosS_Mt_Multiple_Threads = 0;
pthread_key_t VosS_Thread_Data_Key{};
FstackArea* VosS_Single_Thread_Local_Data_Ptr = &single_thread_area;
const char* VosI_Package_String = "cpchsim kernel";
const char* VosS_Fstack_Std_Err_String = "function-call stack: a called function left a record behind";
const char* VosS_Fstack_Abnml_Err_String = "function-call stack: more records popped than pushed";

void Vos_Error_Print(int severity, const char* package, const char* message, const char* detail1,
                     const char* detail2) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("{}: {} (severity {})", text_or(package, "(no package)"),
                                text_or(message, "(no message)"), severity));
    if (detail1 != nullptr) lines.emplace_back(detail1);
    if (detail2 != nullptr) lines.emplace_back(detail2);
    lines.push_back(fmt::format("Record depth: {}", current_depth()));
    append_stack(lines, call_stack_names());
    report(cpchsim::MessageKind::StackError, std::move(lines), "Vos_Error_Print");
}

void Vos_Error_Print_Fstack_Size(int severity, const char* package, const char* message,
                                 const char* function_name, int /*flags*/, uint32_t record_depth,
                                 FstackRecord* const* slots) {
    const std::uint32_t depth = current_depth();
    std::vector<std::string> lines;
    lines.push_back(fmt::format("{}: {} (severity {})", text_or(package, "(no package)"),
                                text_or(message, "(no message)"), severity));
    lines.push_back(fmt::format("Function: {}", text_or(function_name, "(unnamed)")));
    lines.push_back(fmt::format("Record depth: {}, stack depth: {}", record_depth, depth));
    append_stack(lines, names_through(slots, depth));
    report(cpchsim::MessageKind::StackError, std::move(lines), "Vos_Error_Print_Fstack_Size");
}

void Vos_End_Program(void) { end_program(); }

}  // extern "C"

namespace cpchsim::detail {
namespace {
// After the variables above, which it writes.
const ThreadDataSetup thread_data_setup;
}  // namespace
}  // namespace cpchsim::detail
