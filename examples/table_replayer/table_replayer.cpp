// A process model that replays the data file "replayed.txt" through the
// distribution text 'scripted(replayed.txt)', as a model of the module
// would, and writes its first draws as the scalars "draw 1", "draw 2", ...
// ("draws" of them), so that where a run finds its data files and what a
// scripted table gives can be seen from outside.
#include <cpchsim_kernel.h>
#include <oms_dist.h>

#include <string>

#define TABLE_REPLAYER_API extern "C" __attribute__((visibility("default")))

namespace {

int block_of_every_process = 0;

}  // namespace

TABLE_REPLAYER_API void table_replayer() {
    if (prim_intrpt_type() != PRIM_INTRPT_BEGIN_SIM) return;
    int draws = 0;
    prim_ima_obj_attr_get(prim_id_self(), "draws", &draws);
    DistHandle* table = oms_dist_load_from_string("scripted(replayed.txt)");
    for (int i = 1; i <= draws; ++i)
        prim_stat_scalar_write(("draw " + std::to_string(i)).c_str(), oms_dist_outcome(table));
    oms_dist_destroy(table);  // tables are not shared: this load made it
}

TABLE_REPLAYER_API int table_replayer_init(void** gen_state_pptr) {
    *gen_state_pptr = &block_of_every_process;
    return -1;
}

TABLE_REPLAYER_API void table_replayer_diag() {}
TABLE_REPLAYER_API void table_replayer_terminate() {}
TABLE_REPLAYER_API void table_replayer_svar(void*, const char*, void** var_p_ptr) { *var_p_ptr = nullptr; }
