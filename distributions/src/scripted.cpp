// Scripted tables: values read from a data file and replayed in order.
#include <climits>
#include <cstdint>

#include "dist_internal.hpp"

using namespace cpchsim::dist;

// Reads numbers from a data file into a table, replays them in a cycle and computes the table's
// mean and variance. Loading returns the handle even when the file can't be read, has no entries
// or its array can't be allocated; the table then stays empty, and its draws and moments are 0.0.
// The replay position belongs to the caller, who passes the index in and gets it back advanced.
extern "C" OMS_DIST_API DistHandle* oms_dist_load_from_file(const char* name, const char* file_name) {
    DistHandle* handle = new_handle(name != nullptr ? name : "");
    // Until the file is read the handle is an empty table that draws 0.0; its
    // replay function marks it as a table from the start, whatever its name.
    handle->outcome_proc.scripted = oms_dist_scripted_file_outcome;
    handle->values = nullptr;
    handle->replay = OmsDistReplay{0, 0};
    handle->second_arg = 0.0;

    PrgList* entries = prim_prg_gdf_read(file_name);
    if (entries == nullptr) {
        MessageLine line1;
        line1 << "Unable to read file: \"" << file_name
              << "\". Please check the name of the file you entered";
        MessageLine line2;
        line2 << "Use \"cpchsim find-file " << file_name << "\" to verify that";
        prim_prg_odb_print_minor(line1.c_str(), line2.c_str(),
                                 "file is contained in one of the directories in your "
                                 "\"data_dirs\".",
                                 static_cast<const char*>(nullptr));
        return handle;
    }

    const int count = prim_prg_list_size(entries);
    // The allocator takes its size as an int, so a count whose byte size would not fit leaves the
    // table empty.
    if (count > 0 && static_cast<std::size_t>(count) <= INT_MAX / sizeof(double)) {
        handle->values = static_cast<double*>(prim_prg_mem_alloc(static_cast<int>(count * sizeof(double))));
    }
    if (handle->values != nullptr) {
        handle->replay.value_count = count;
        for (int i = 0; i < count; ++i) {
            const auto* entry = static_cast<const char*>(prim_prg_list_access(entries, i));
            // A null entry still fills its slot, with 0.0, so later values keep their positions.
            handle->values[i] = entry != nullptr ? leading_decimal_number(entry) : 0.0;
        }
    }

    prim_prg_list_free(entries);
    prim_prg_mem_free(entries);
    return handle;
}

extern "C" OMS_DIST_API double oms_dist_scripted_file_outcome(DistHandle* handle, int32_t* index) {
    const int32_t count = handle->replay.value_count;
    if (handle->values == nullptr || count <= 0) {
        return 0.0;
    }
    // The index must already lie in 0 to count - 1. The remainder keeps it there: with three
    // values, 2 is followed by 0.
    const double value = handle->values[*index];
    *index = (*index + 1) % count;
    return value;
}

namespace cpchsim::dist {

// The moments of a scripted table: each value is drawn equally often.
double table_mean(const DistHandle* handle) {
    const int32_t count = handle->replay.value_count;
    if (handle->values == nullptr || count <= 0) {
        return 0.0;
    }
    double sum = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        sum += handle->values[i];
    }
    return sum / count;
}

double table_variance(const DistHandle* handle) {
    const int32_t count = handle->replay.value_count;
    if (handle->values == nullptr || count <= 0) {
        return 0.0;
    }
    const double mean = table_mean(handle);
    double sum = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        const double deviation = handle->values[i] - mean;
        sum += deviation * deviation;
    }
    // Divides by count, not count - 1, because the table is the whole distribution: values 1 and 3
    // have mean 2 and variance (1 + 1) / 2 = 1.
    return sum / count;
}

}  // namespace cpchsim::dist
