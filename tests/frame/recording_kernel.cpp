/*
 * Stands in for the simulation kernel by writing a text entry for calls it receives into one
 * ordered list, and by answering from settings a test changes beforehand. The list and settings
 * live in a single Kernel object, while the C globals below hold the state that callers read
 * directly. A test calls reset() first, sets what it needs, runs the code under test, then reads
 * the entries back. The memory functions do real work: registration fixes a block size and hands
 * out a handle, which allocation then checks.
 */
#include "recording_kernel.hpp"

#include <pthread.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace recording {
namespace {

void log(std::string entry) { kernel().calls.push_back(std::move(entry)); }

// Building a std::string from a null pointer is undefined, so null arguments become visible text
// in the log instead.
std::string text(const char* value) { return value == nullptr ? "(null)" : value; }

// Written by a successful registration and read by allocation. All registrations share one handle,
// so the latest size applies to every later block.
int category_size = 0;
int category_storage = 0;  // what a registered handle points at

// The key has no destructor because the area stored under it belongs to the Kernel object and must
// not be freed when a thread ends.
pthread_key_t make_key() {
    pthread_key_t key{};
    pthread_key_create(&key, nullptr);
    return key;
}

}  // namespace

Kernel& kernel() {
    // Allocated once and never deleted, so it stays usable for calls made while other static
    // objects are being destroyed.
    static Kernel* instance = new Kernel;
    return *instance;
}

void reset() {
    Kernel& k = kernel();
    k.calls.clear();
    k.trace_inhibited = 0;
    k.livelock_throws = false;
    k.register_results.clear();
    k.alloc_fails = false;
    k.reported_slots = nullptr;
    k.last_dealloc = nullptr;
    std::memset(&k.single_area, 0, sizeof k.single_area);
    std::memset(&k.thread_area, 0, sizeof k.thread_area);
    // Thread-specific values belong to the calling thread, so reset() must run on the thread that
    // will use thread_area; another thread would read null under this key.
    pthread_setspecific(VosS_Thread_Data_Key, &k.thread_area);
    SimI_Mod_State_Ptr = nullptr;
    SimE_Debug = 1;
    SimI_Debug_Global_Trace = 1;
    SimI_Event_Mod_Trace = 0;
    SimI_Debug_Pro_Trace = 0;
    SimI_Fsm_Transit_Counter = 1000;
    SimS_Anim_Active = 1;
    VosS_Mt_Multiple_Threads = 0;
    VosS_Single_Thread_Local_Data_Ptr = &k.single_area;
}

std::vector<std::string> calls_starting(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& call : kernel().calls) {
        // With start position 0, rfind can match only at the beginning. An empty prefix therefore
        // matches every entry.
        if (call.rfind(prefix, 0) == 0) found.push_back(call);
    }
    return found;
}

}  // namespace recording

using recording::kernel;

extern "C" {

void* SimI_Mod_State_Ptr = nullptr;
int SimE_Debug = 0;
int SimI_Debug_Global_Trace = 0;
int SimI_Event_Mod_Trace = 0;
int SimI_Debug_Pro_Trace = 0;
int SimI_Fsm_Transit_Counter = 0;
int SimS_Anim_Active = 0;

int VosS_Mt_Multiple_Threads = 0;
pthread_key_t VosS_Thread_Data_Key = recording::make_key();
FstackArea* VosS_Single_Thread_Local_Data_Ptr = nullptr;
const char* VosI_Package_String = "pkg";
const char* VosS_Fstack_Std_Err_String = "stack size error";
const char* VosS_Fstack_Abnml_Err_String = "stack abnormal error";

void sim_trace_section(const char* text) { recording::log("section: " + recording::text(text)); }

void sim_trace_print(const char* line, ...) {
    std::string entry = "print: " + recording::text(line);
    va_list more;
    va_start(more, line);
    // The arguments must all be C strings ended by a null pointer, as nothing else stops the loop.
    // The pieces "a", "b", null give "print: a | b".
    for (const char* next = va_arg(more, const char*); next != nullptr; next = va_arg(more, const char*)) {
        entry += " | " + std::string(next);
    }
    va_end(more);
    recording::log(std::move(entry));
}

int sim_ev_trace_inhibited(void) {
    recording::log("inhibited?");
    return kernel().trace_inhibited;
}

void sim_obj_aapb_pr_state_update(const char* state, int forced, int entering) {
    recording::log("anim: " + recording::text(state) + " " + std::to_string(forced) + " " +
                   std::to_string(entering));
}

void sim_pro_err_transit(const char* state, int count) {
    recording::log("transit: " + recording::text(state) + " " + std::to_string(count));
}

void sim_pro_err_livelock(void) {
    // Logged before the throw, so the entry is there even when the invocation is aborted.
    recording::log("livelock");
    if (kernel().livelock_throws) throw recording::InvocationAborted{};
}

int Vos_Catmem_Register(const char* name, int size, VosProcedure procedure, VosCatmemHandle* handle) {
    recording::log("register: " + recording::text(name) + " " + std::to_string(size) +
                   (procedure == &Vos_Vnop ? " Vos_Vnop" : " other"));
    // Queued results are used up one per call. With -1 queued, the first call returns -1 and
    // leaves *handle untouched; the next finds the queue empty, returns 0 and sets it.
    int result = 0;
    if (!kernel().register_results.empty()) {
        result = kernel().register_results.front();
        kernel().register_results.pop_front();
    }
    if (result != -1) {
        recording::category_size = size;
        *handle = reinterpret_cast<VosCatmemHandle>(&recording::category_storage);
    }
    return result;
}

void* Vos_Catmem_Alloc(VosCatmemHandle handle, int count) {
    const bool known = handle == reinterpret_cast<VosCatmemHandle>(&recording::category_storage);
    // Logged before the failure check, so refused requests show up too. A size of 48 and a count
    // of 2 would give 96 bytes.
    recording::log("alloc: " + std::to_string(count) + (known ? "" : " unknown handle"));
    if (kernel().alloc_fails || !known) return nullptr;
    const auto bytes = static_cast<std::size_t>(recording::category_size) * static_cast<std::size_t>(count);
    void* block = std::malloc(bytes);
    // A nonzero fill exposes callers that expect new memory to be zeroed.
    std::memset(block, recording::kFreshByte, bytes);
    return block;
}

void Vos_Catmem_Dealloc(void* block) {
    recording::log("dealloc");
    // Kept for comparing addresses only; the block is freed on the next line, so it must not be
    // read through this pointer.
    kernel().last_dealloc = block;
    std::free(block);
}

void Vos_Vnop(void) { recording::log("Vos_Vnop"); }

void Vos_Error_Print(int severity, const char* package, const char* message, const char* detail1,
                     const char* detail2) {
    recording::log("error_print: " + std::to_string(severity) + " " + recording::text(package) + " " +
                   recording::text(message) + " " + recording::text(detail1) + " " +
                   recording::text(detail2));
}

void Vos_Error_Print_Fstack_Size(int severity, const char* package, const char* message,
                                 const char* function_name, int flags, uint32_t record_depth,
                                 FstackRecord* const* slots) {
    recording::log("fstack_size: " + std::to_string(severity) + " " + recording::text(package) + " " +
                   recording::text(message) + " " + recording::text(function_name) + " " +
                   std::to_string(flags) + " " + std::to_string(record_depth));
    // Keeps the caller's pointer without copying the slots, so it is usable only as long as the
    // caller's array exists.
    kernel().reported_slots = slots;
}

// Returns normally after logging, so the statements that follow the call in the caller still run.
void Vos_End_Program(void) { recording::log("end_program"); }

}  // extern "C"
