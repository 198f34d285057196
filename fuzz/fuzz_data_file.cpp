// Fuzz target: a data file's contents through the kernel's reader and the
// scripted-distribution loader (whose table is then replayed and measured).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cpchsim_kernel.h"
#include "fuzz_support.hpp"
#include "oms_dist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_kernel();
    const auto path = fuzz::write_scratch_file(std::string_view(reinterpret_cast<const char*>(data), size));

    PrgList* lines = prim_prg_gdf_read(path.c_str());
    if (lines != nullptr) {
        const int count = prim_prg_list_size(lines);
        for (int i = 0; i < count; ++i) (void)prim_prg_list_access(lines, i);
        prim_prg_list_free(lines);
        prim_prg_mem_free(lines);
    }

    DistHandle* table = oms_dist_load_from_file("scripted", path.c_str());
    if (table != nullptr) {
        for (int i = 0; i < 8; ++i) (void)oms_dist_outcome(table);
        (void)oms_dist_mean_compute(table);
        (void)oms_dist_variance_compute(table);
        oms_dist_destroy(table);
    }
    return 0;
}
