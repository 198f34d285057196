// Hooks for the kernel's tests and fuzz targets: failing allocations,
// scripted uniform draws, the engine and sink used outside any run. Part of
// the build tree only, not of the installed package: a host or a model never
// needs them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cpchsim/host.hpp"

namespace cpchsim {

namespace testing {
// Make the next n Vos_Catmem_Register / Vos_Catmem_Alloc calls fail.
CPCHSIM_HOST_API void fail_next_catmem_registers(int n);
CPCHSIM_HOST_API void fail_next_catmem_allocs(int n);
// Replace prim_dist_uniform's draws by a source of values in [0, 1); the value
// is multiplied by the limit. An empty function restores the engine. Works
// inside and outside a run; loaded distributions keep drawing from the engine.
CPCHSIM_HOST_API void set_uniform_source(std::function<double()> source);
// Outside any run, draws come from a library-lifetime engine seeded with 0
// when the library loads; this restarts it from the seed (same rule as a
// run's engine), so tests can draw reproducibly without a Simulation.
CPCHSIM_HOST_API void reseed_detached_engine(std::uint64_t seed);
// The seed of random stream `stream` of the process of creation index
// `process` in a run seeded with run_seed (the rule in <cpchsim_kernel.h>):
// reseed_detached_engine() with it replays that stream's draws.
CPCHSIM_HOST_API std::uint64_t random_stream_seed(std::uint64_t run_seed, std::uint64_t process,
                                                  std::uint64_t stream);
// Plain (plain and text blocks) and categorised memory allocated now, as the
// end of a run reports it.
CPCHSIM_HOST_API MemoryReport memory_report();
// What happens outside any run: messages (prim_sim_message, the odb prints,
// error reports) and prim_sim_end calls go to this sink, named by the C
// operation that made them ("prim_sim_message", "prim_sim_end",
// "prim_prg_odb_print_major", ...). Default (empty function): standard error.
using DetachedSink = std::function<void(std::string_view operation, const std::vector<std::string>& lines)>;
CPCHSIM_HOST_API void set_detached_sink(DetachedSink sink);
// Data directories searched by prim_prg_gdf_read outside any run.
CPCHSIM_HOST_API void set_detached_data_dirs(std::vector<std::filesystem::path> dirs);
}  // namespace testing

}  // namespace cpchsim
