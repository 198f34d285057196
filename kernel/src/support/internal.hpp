// Kernel internals shared between the simulation core (events, processes,
// packets, statistics, the host interface) and the support services (memory,
// lists, texts, files, call stack, error reports, random numbers).
//
// The core owns the current run; the support services own memory and the
// library-lifetime registries. Each side implements the functions declared
// under its heading and calls the other's only through this header.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cpchsim/host.hpp"
#include "cpchsim/host_testing.hpp"
#include "cpchsim_kernel.h"

namespace cpchsim::detail {

// ---- Implemented by the support services ---------------------------------

// Every block the kernel hands out carries a header with its kind, so that
// prg_mem_free() and prg_list_free() can release any of them correctly.
// Catmem blocks come from Vos_Catmem_Alloc().
enum class BlockKind : std::uint32_t { Plain = 1, Text, List, Packet, Catmem };

// A block of the given kind with `bytes` of uncleared payload, aligned for any
// scalar type; null on failure. Plain and text blocks count in the memory
// report (as plain memory).
void* allocate_block(std::size_t bytes, BlockKind kind);
// The kind of a live block from allocate_block(); 0 (no kind) for null, for a
// released block whose memory has not been reused, and for a foreign block
// with at least 16 readable bytes before it. The check reads the hidden
// header, so it is not safe for arbitrary pointers; is_live_list() and
// catmem_block_bytes() are.
BlockKind block_kind(const void* block);
// Releases the storage of a block from allocate_block() (no kind dispatch;
// the plain counts follow the kind). A block that is not live is reported as
// a kernel notice and left alone.
void release_block_storage(void* block);
// A text block holding a copy of text.
char* allocate_text(std::string_view text);

// Whether the bytes [p, p + bytes) lie in a read-only segment of an object
// that stays loaded for the program's life (the program, its libraries and
// modules, marked never to be unloaded when first seen), so that their
// content never changes. Safe for any pointer value.
bool in_permanent_read_only_memory(const void* p, std::size_t bytes);

// The lines of a variadic C call: the first, then the others up to a null.
std::vector<std::string> lines_until_null(const char* first, std::va_list rest);

// The names of the records on the current thread's call stack, outermost
// first (as their tags name them now).
std::vector<std::string> call_stack_names();

// Plain and categorised memory still allocated.
MemoryReport memory_report();

// What the core needs to find the packets that models still hold at the end
// of a run (it scans each process's block, and the lists it refers to). Both
// are safe for any pointer value, including dangling and foreign ones.
//
// The payload size in bytes of a live block from Vos_Catmem_Alloc (count x
// the category's size); 0 for anything else.
std::size_t catmem_block_bytes(const void* block);
// Whether p is a list from prg_list_create() that has not been released.
bool is_live_list(const void* p);

// The random-number engine of a run: one per run, seeded from the run's seed.
class RandomEngine;
struct RandomEngineDeleter {
    void operator()(RandomEngine* engine) const;
};
using RandomEnginePtr = std::unique_ptr<RandomEngine, RandomEngineDeleter>;
// The engine's rule (SplitMix64 seeding of xoshiro256**) is documented in
// <cpchsim_kernel.h>; the same seed gives the same draws everywhere.
RandomEnginePtr make_random_engine(std::uint64_t seed);
// The library-lifetime engine used when no run is current: seeded with 0 at
// load, reseeded by testing::reseed_detached_engine(). Never null.
RandomEngine* fallback_random_engine();

// One outcome of a loaded distribution drawn from the given engine.
double draw_outcome(PrimDistribution* dist, RandomEngine& engine);

// ---- Implemented by the simulation core ----------------------------------

// Releases a packet (block kind Packet) as prim_pk_destroy() does.
void destroy_packet(void* packet);

// What lists need to know whether an order they found still holds. A list
// counts, in each packet it holds, the places it holds it at; any change to
// a packet that some list holds (a field or total size written, the packet
// destroyed or its storage reused), and the start and end of every run, add
// one to a counter of changes. An order that a list found over packets alone
// holds while that counter stays the same.
//
// The count of places in lists of the packet stored at element (live, or
// pooled for reuse) of the current run; null for anything else, and for any
// pointer outside a run. Safe for any pointer value.
std::uint32_t* packet_listings(const void* element);
// The counter of changes (read on every list operation, so inline).
extern std::uint64_t g_listed_packet_changes;
inline std::uint64_t listed_packet_changes() { return g_listed_packet_changes; }

// Whether the current run keeps a packet record (set with the current run);
// while it does, lists report each packet they take in or give out.
extern bool g_packets_recorded;
void record_packet_listing(const void* list, const void* element, std::size_t index, bool inserted);

// The engine of a draw from `key` (a loaded distribution's serial, 0 for
// prim_dist_uniform): in a run, the current process's own stream for it (the
// run's engine when no process is being served); outside a run the support
// side's fallback_random_engine() (testing::reseed_detached_engine()
// restarts that one).
RandomEngine* current_random_engine(std::uint64_t key);

// The current run's data directories; outside a run, those given to
// testing::set_detached_data_dirs() (none by default).
const std::vector<std::filesystem::path>& current_data_dirs();

// Records a message of the current run (printed on its console, kept in its
// results); outside a run it goes to the detached sink (standard error by
// default), named by the C operation that made it. The two-argument form
// names the operation after the kind (Major: "prim_prg_odb_print_major",
// Minor: "prim_prg_odb_print_minor", StackError: "Vos_Error_Print", ...).
void report(MessageKind kind, std::vector<std::string> lines);
void report(MessageKind kind, std::vector<std::string> lines, std::string_view operation);

// Vos_End_Program(): hands the results so far to the end-program handler.
void end_program();

}  // namespace cpchsim::detail
