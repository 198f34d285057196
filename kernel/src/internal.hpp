// Kernel internals shared between the simulation core (events, processes,
// packets, statistics, the host interface) and the support services (memory,
// lists, texts, files, call stack, error reports, random numbers).
//
// The core owns the current run; the support services own memory and the
// library-lifetime registries. Each side implements the functions declared
// under its heading and calls the other's only through this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cpchsim/host.hpp"
#include "cpchsim_kernel.h"

namespace cpchsim::detail {

// ---- Implemented by the support services ---------------------------------

// Every block the kernel hands out carries a header with its kind, so that
// prg_mem_free() and prg_list_free() can release any of them correctly.
enum class BlockKind : std::uint32_t { Plain = 1, Text, List, Packet };

// A block of the given kind with `bytes` of uncleared payload; null on
// failure. Plain and text blocks count in the memory report.
void* allocate_block(std::size_t bytes, BlockKind kind);
// The kind of a block from allocate_block(); 0 for anything else.
BlockKind block_kind(const void* block);
// Releases the storage of a block from allocate_block() (no kind dispatch).
void release_block_storage(void* block);
// A text block holding a copy of text.
char* allocate_text(std::string_view text);

// The names of the records on the current thread's call stack, outermost
// first (as their tags name them now).
std::vector<std::string> call_stack_names();

// Plain and categorised memory still allocated.
MemoryReport memory_report();

// The random-number engine of a run: one per run, seeded from the run's seed.
class RandomEngine;
struct RandomEngineDeleter {
    void operator()(RandomEngine* engine) const;
};
using RandomEnginePtr = std::unique_ptr<RandomEngine, RandomEngineDeleter>;
RandomEnginePtr make_random_engine(std::uint64_t seed);

// ---- Implemented by the simulation core ----------------------------------

// Releases a packet (block kind Packet) as prim_pk_destroy() does.
void destroy_packet(void* packet);

// The current run's engine; the support side's fallback engine when no run
// is current.
RandomEngine* current_random_engine();

// The current run's data directories (empty when no run is current).
const std::vector<std::filesystem::path>& current_data_dirs();

// Records a message of the current run (printed on its console, kept in its
// results); outside a run it goes to standard error.
void report(MessageKind kind, std::vector<std::string> lines);

// Vos_End_Program(): hands the results so far to the end-program handler.
void end_program();

}  // namespace cpchsim::detail
