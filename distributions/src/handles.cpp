// Distribution handles: shared, reference-counted records from the kernel's
// memory. Identical requests share one handle through a module-wide cache
// kept in dist_handle_compare order. Everything here runs on the kernel's
// simulation thread, one invocation at a time, so nothing is locked.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

#include "dist_internal.hpp"

namespace {

// The module was built against this kernel release; the word is never read.
[[maybe_unused]] __attribute__((used)) const void* const release_marker =
    &This_File_Was_Compiled_With_Kernel_Release_80A;

void install_fallback(DistHandle* handle);
double constant_outcome(double first, double second);

}  // namespace

namespace cpchsim::dist {

ModuleState module_state;

MessageLine& MessageLine::operator<<(std::string_view piece) {
    const std::size_t room = message_line_size - 1 - length_;
    const std::size_t taken = std::min(room, piece.size());
    std::memcpy(text_ + length_, piece.data(), taken);
    length_ += taken;
    text_[length_] = '\0';
    return *this;
}

MessageLine& MessageLine::operator<<(double value) {
    // Room for the largest double written out in full with two decimals.
    char digits[std::numeric_limits<double>::max_exponent10 + 16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 2);
    return *this << std::string_view(digits, static_cast<std::size_t>(result.ptr - digits));
}

}  // namespace cpchsim::dist

using namespace cpchsim::dist;

extern "C" OMS_DIST_API double oms_dist_outcome(DistHandle* handle) {
    if (handle->kernel_dist != nullptr) {
        return prim_dist_outcome(handle->kernel_dist);
    }
    if (is_scripted(handle)) {
        return handle->outcome_proc.scripted(handle, &handle->replay.next_value);
    }
    // Every two-number handle without a kernel distribution has its
    // sampler; a null function would draw 0.0 rather than crash.
    if (handle->outcome_proc.two_args == nullptr) {
        return 0.0;
    }
    return handle->outcome_proc.two_args(handle->first_arg, handle->second_arg);
}

extern "C" OMS_DIST_API DistHandle* oms_dist_load(const char* name, double first_arg, double second_arg) {
    const bool first_call = module_state.dist_cache == nullptr;
    ensure_module_state();

    if (!first_call) {
        DistHandle key;
        copy_name(&key, name);
        key.first_arg = first_arg;
        key.second_arg = second_arg;
        auto* cached = static_cast<DistHandle*>(
            prim_prg_list_elem_find(module_state.dist_cache, dist_handle_compare, &key, nullptr, nullptr));
        if (cached != nullptr) {
            ++cached->ref_count;
            return cached;
        }
    }

    DistHandle* handle = new_handle(name);
    handle->values = nullptr;
    handle->outcome_proc.two_args = nullptr;
    handle->first_arg = first_arg;
    handle->second_arg = second_arg;
    // The kernel answers null for a name it does not offer and for numbers it
    // refuses; either way the module's samplers or the fallback take over.
    handle->kernel_dist = prim_dist_load(handle->name, first_arg, second_arg);
    if (handle->kernel_dist == nullptr) {
        const std::string_view handle_name = handle->name;
        if (handle_name == "oms_pareto") {
            handle->outcome_proc.two_args = oms_dist_pareto_outcome;
        } else if (handle_name == "smoothed pareto") {
            handle->outcome_proc.two_args = oms_dist_smoothed_pareto_outcome;
        } else {
            install_fallback(handle);
        }
    }
    prim_prg_list_insert_sorted(module_state.dist_cache, handle, dist_handle_compare);
    return handle;
}

extern "C" OMS_DIST_API void oms_dist_destroy(DistHandle* handle) {
    if (handle == nullptr) {
        return;
    }
    --handle->ref_count;
    if (handle->ref_count != 0) {
        return;
    }
    // Scripted handles were never cached, and there may be no cache yet.
    if (module_state.dist_cache != nullptr) {
        const int size = prim_prg_list_size(module_state.dist_cache);
        for (int i = 0; i < size; ++i) {
            if (prim_prg_list_access(module_state.dist_cache, i) == handle) {
                prim_prg_list_remove(module_state.dist_cache, i);
                break;
            }
        }
    }
    release_handle(handle);
}

namespace cpchsim::dist {

// A record from the kernel's (uncleared) memory with its name, no kernel
// distribution and one holder; the caller sets the fields of its kind.
DistHandle* new_handle(std::string_view name) {
    auto* handle = static_cast<DistHandle*>(prim_prg_mem_alloc(sizeof(DistHandle)));
    copy_name(handle, name);
    handle->kernel_dist = nullptr;
    handle->ref_count = 1;
    return handle;
}

// Names longer than the field are cut to its 63 significant characters.
void copy_name(DistHandle* handle, std::string_view name) {
    const std::size_t length = std::min(name.size(), sizeof handle->name - 1);
    std::memcpy(handle->name, name.data(), length);
    handle->name[length] = '\0';
}

// A table handle: one made by the file loader, whatever its name. Its replay
// function alone tells, so that the function is always called with the type
// it has: a two-number request under the name "scripted" (whose constant
// fallback may hold a two-number function) is never drawn from as a table.
bool is_scripted(const DistHandle* handle) {
    return handle->kernel_dist == nullptr && handle->outcome_proc.scripted == oms_dist_scripted_file_outcome;
}

// Orders by first number, then second number, then name. The numbers are
// compared rather than subtracted so that equal infinities compare equal and
// the name still decides.
int dist_handle_compare(const void* a, const void* b) {
    const auto* left = static_cast<const DistHandle*>(a);
    const auto* right = static_cast<const DistHandle*>(b);
    if (left->first_arg != right->first_arg) {
        return left->first_arg < right->first_arg ? -1 : (left->first_arg > right->first_arg);
    }
    if (left->second_arg != right->second_arg) {
        return left->second_arg < right->second_arg ? -1 : (left->second_arg > right->second_arg);
    }
    const int order = std::strcmp(left->name, right->name);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

void ensure_module_state() {
    if (module_state.dist_cache == nullptr) {
        module_state.dist_cache = prim_prg_list_create();
    }
}

// A handle with its kernel distribution and its table.
void release_handle(DistHandle* handle) {
    if (handle->kernel_dist != nullptr) {
        prim_dist_unload(handle->kernel_dist);
    }
    if (handle->values != nullptr) {
        prim_prg_mem_free(handle->values);
    }
    prim_prg_mem_free(handle);
}

}  // namespace cpchsim::dist

namespace {

// Everything the module made goes back to the kernel when the library
// unloads (at program exit, for a module that is never closed): the cached
// handles with their kernel distributions.
[[gnu::destructor]] void release_module_state() {
    if (module_state.dist_cache != nullptr) {
        while (prim_prg_list_size(module_state.dist_cache) > 0) {
            release_handle(static_cast<DistHandle*>(prim_prg_list_remove(module_state.dist_cache, 0)));
        }
        prim_prg_mem_free(module_state.dist_cache);
    }
    module_state = ModuleState{};
}

// A name nobody offers becomes the kernel's constant distribution at the
// first number, cached under the request. Should even that fail, the handle
// draws the first number itself.
void install_fallback(DistHandle* handle) {
    MessageLine line1;
    line1 << "Unable to load specified distribution \"" << handle->name << " (" << handle->first_arg << ", "
          << handle->second_arg << ")\".";
    MessageLine line2;
    line2 << "Loading a \"constant (" << handle->first_arg << ")\" distribution instead.";
    handle->kernel_dist = prim_dist_load("constant", handle->first_arg, 0.0);
    if (handle->kernel_dist == nullptr) {
        handle->outcome_proc.two_args = constant_outcome;
    }
    prim_sim_message(line1.c_str(), line2.c_str());
}

double constant_outcome(double first, double /*second*/) { return first; }

}  // namespace
