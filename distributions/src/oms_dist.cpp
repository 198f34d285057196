// Distribution support: shared, reference-counted distribution handles loaded
// from texts such as "uniform(1,100)", the module's own samplers, scripted
// value tables replayed from files, and closed-form moments.
//
// Handles are plain records from the kernel's memory; identical requests
// share one handle through a module-wide cache kept in dist_handle_compare
// order. Everything here runs on the kernel's simulation thread, one
// invocation at a time, so nothing is locked.
#include "oms_dist.h"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

// The module was built against this kernel release; the word is never read.
[[maybe_unused]] __attribute__((used)) const void* const release_marker =
    &This_File_Was_Compiled_With_Kernel_Release_80A;

constexpr std::string_view scripted_name = "scripted";
constexpr std::size_t message_line_size = 128;

// Module-wide state: made by the first oms_dist_load, kept while the library
// is loaded.
struct ModuleState {
    PrgList* dist_cache = nullptr;  // handles in dist_handle_compare order
};
ModuleState module_state;

// The closed-form moments of each kernel distribution, by the kernel's name
// and in the order of the kernel's list (prim_dist_load in
// <cpchsim_kernel.h>), from the handle's two numbers read as the kernel reads
// them.
struct KernelMoments {
    std::string_view name;
    double (*mean)(double p1, double p2);
    double (*variance)(double p1, double p2);
};

double gamma_function(double x) { return std::exp(std::lgamma(x)); }

constexpr KernelMoments kernel_moments[] = {
    // degrees of freedom k
    {"chi_square", [](double p1, double) { return p1; }, [](double p1, double) { return 2.0 * p1; }},
    // the value
    {"constant", [](double p1, double) { return p1; }, [](double, double) { return 0.0; }},
    // mean
    {"exponential", [](double p1, double) { return p1; }, [](double p1, double) { return p1 * p1; }},
    // mean, variance
    {"normal", [](double p1, double) { return p1; }, [](double, double p2) { return p2; }},
    // mean
    {"poisson", [](double p1, double) { return p1; }, [](double p1, double) { return p1; }},
    // lower and upper bound
    {"uniform", [](double p1, double p2) { return (p1 + p2) / 2.0; },
     [](double p1, double p2) { return (p2 - p1) * (p2 - p1) / 12.0; }},
    // mean, variance
    {"fast_normal", [](double p1, double) { return p1; }, [](double, double p2) { return p2; }},
    // order, mean
    {"erlang", [](double, double p2) { return p2; }, [](double p1, double p2) { return p2 * p2 / p1; }},
    // shape k, scale lambda: lambda G(1 + 1/k) and lambda^2 (G(1 + 2/k) - G(1 + 1/k)^2),
    // written with G(1 + x) = x G(x)
    {"weibull", [](double p1, double p2) { return (p2 / p1) * gamma_function(1.0 / p1); },
     [](double p1, double p2) {
         const double gamma_1 = gamma_function(1.0 / p1);
         return (p2 * p2 / p1) * (2 * gamma_function(2.0 / p1) - gamma_1 * gamma_1 / p1);
     }},
    // integers lower..upper inclusive: n = upper - lower + 1 equally likely values
    {"uniform_int", [](double p1, double p2) { return (p1 + p2) / 2.0; },
     [](double p1, double p2) {
         const double n = p2 - p1 + 1.0;
         return (n * n - 1.0) / 12.0;
     }},
    // probability p of a 1
    {"bernoulli", [](double p1, double) { return p1; }, [](double p1, double) { return p1 * (1.0 - p1); }},
    // success probability p; failures before the first success
    {"geometric", [](double p1, double) { return (1.0 - p1) / p1; },
     [](double p1, double) { return (1.0 - p1) / (p1 * p1); }},
    // the lognormal's own mean and variance
    {"lognormal", [](double p1, double) { return p1; }, [](double, double p2) { return p2; }},
    // shape k, scale theta
    {"gamma", [](double p1, double p2) { return p1 * p2; },
     [](double p1, double p2) { return p1 * p2 * p2; }},
    // lower and upper bound, mode at the middle
    {"triangular", [](double p1, double p2) { return (p1 + p2) / 2.0; },
     [](double p1, double p2) { return (p2 - p1) * (p2 - p1) / 24.0; }},
};

const KernelMoments* find_kernel_moments(std::string_view name);

// A message line of at most message_line_size - 1 characters; longer texts
// are cut.
class MessageLine {
public:
    MessageLine& operator<<(std::string_view piece);
    MessageLine& operator<<(double value);  // as "%.2f" in the C locale
    const char* c_str() const { return text_; }

private:
    char text_[message_line_size] = {};
    std::size_t length_ = 0;
};

DistHandle* load_text(const char* text, bool scaled, double scale);
DistHandle* new_handle(std::string_view name);
void copy_name(DistHandle* handle, std::string_view name);
bool is_scripted(const DistHandle* handle);
int dist_handle_compare(const void* a, const void* b);
void ensure_module_state();
void release_handle(DistHandle* handle);
void install_fallback(DistHandle* handle);
double constant_outcome(double first, double second);
double unit_uniform_draw();
double decimal_number(std::string_view text);
double table_mean(const DistHandle* handle);
double table_variance(const DistHandle* handle);

}  // namespace

// ---- The handle ---------------------------------------------------------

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

// ---- Scripted tables ----------------------------------------------------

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
    if (count > 0 && static_cast<std::size_t>(count) <= INT_MAX / sizeof(double)) {
        handle->values = static_cast<double*>(prim_prg_mem_alloc(static_cast<int>(count * sizeof(double))));
    }
    if (handle->values != nullptr) {
        handle->replay.value_count = count;
        for (int i = 0; i < count; ++i) {
            const auto* entry = static_cast<const char*>(prim_prg_list_access(entries, i));
            handle->values[i] = entry != nullptr ? decimal_number(entry) : 0.0;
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
    const double value = handle->values[*index];
    *index = (*index + 1) % count;
    return value;
}

// ---- Direct samplers ----------------------------------------------------

extern "C" OMS_DIST_API double oms_dist_exponential_outcome(double mean) {
    const double u = unit_uniform_draw();
    return std::log(u) * (-mean);
}

extern "C" OMS_DIST_API double oms_dist_pareto_outcome(double location, double shape) {
    const double u = unit_uniform_draw();
    return std::pow(u, -1.0 / shape) * location;
}

extern "C" OMS_DIST_API double oms_dist_smoothed_pareto_outcome(double location, double shape) {
    const double u = unit_uniform_draw();
    if (u >= std::exp(-1.0 * shape)) {
        return (std::log(u) * -1.0 * location) / shape;  // exponential head
    }
    return std::pow(u, -1.0 / shape) * (std::exp(-1.0) * location);  // Pareto tail
}

extern "C" OMS_DIST_API double oms_dist_smoothed_pareto_first_outcome(double location, double shape) {
    const double u = unit_uniform_draw();
    const double y = ((shape - 1.0) * std::exp(shape) + 1.0) * u / shape;
    if (y >= 1.0) {
        return std::log(((shape * y - 1.0) * u) / (shape * y - u)) * ((location * -1.0) / shape);
    }
    return std::pow(y, 1.0 / (1.0 - shape)) * location;
}

extern "C" OMS_DIST_API double oms_dist_normal_box_mueller_outcome(double mean, double std_dev) {
    // The decimal constant is part of the sampler's definition, not 2*pi.
    constexpr double two_pi_approximation = 6.2831852;
    const double u1 = unit_uniform_draw();
    const double u2 = unit_uniform_draw();
    return std_dev * (std::cos(two_pi_approximation * u2) * std::sqrt(std::log(u1) * -2.0)) + mean;
}

extern "C" OMS_DIST_API void oms_dist_lognormal_parameters_get(double mean, double variance, double* mu,
                                                               double* sigma) {
    if (mean == 0.0) {
        *mu = 0.0;
        *sigma = 0.0;
        return;
    }
    const double c = std::log(variance / (mean * mean) + 1.0);
    *sigma = std::sqrt(c);
    *mu = std::log(mean) - c / 2.0;
}

extern "C" OMS_DIST_API double oms_dist_lognormal_from_normal_outcome(double normal_draw) {
    return std::exp(normal_draw);
}

// ---- Moments ------------------------------------------------------------

extern "C" OMS_DIST_API double oms_dist_mean_compute(const DistHandle* handle) {
    if (const KernelMoments* moments = find_kernel_moments(handle->name)) {
        return moments->mean(handle->first_arg, handle->second_arg);
    }
    if (is_scripted(handle)) {
        return table_mean(handle);
    }
    prim_sim_message("Unknown Distribution: Returning first argument as mean", nullptr);
    return handle->first_arg;
}

extern "C" OMS_DIST_API double oms_dist_variance_compute(const DistHandle* handle) {
    if (const KernelMoments* moments = find_kernel_moments(handle->name)) {
        return moments->variance(handle->first_arg, handle->second_arg);
    }
    if (is_scripted(handle)) {
        return table_variance(handle);
    }
    prim_sim_message("Unknown Distribution: Returning seconds argument as variance", nullptr);
    return handle->second_arg;
}

// ---- Loading from text, the cache and release ---------------------------

extern "C" OMS_DIST_API DistHandle* oms_dist_load_from_string(const char* text) {
    return load_text(text, false, 1.0);
}

extern "C" OMS_DIST_API DistHandle* oms_dist_scaled_load_from_string(const char* text, double scale) {
    return load_text(text, true, scale);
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

extern "C" OMS_DIST_API void oms_dist_parameters_get(char* text, double* first, double* second) {
    double values[2] = {0.0, 0.0};
    constexpr std::string_view delimiters = ", :;";
    const auto is_delimiter = [&](char c) { return delimiters.find(c) != std::string_view::npos; };

    // Tokenize in place, cutting each of the first three tokens at its end.
    char* cursor = text;
    for (int token = 0; cursor != nullptr && token < 3; ++token) {
        while (*cursor != '\0' && is_delimiter(*cursor)) {
            ++cursor;
        }
        if (*cursor == '\0') {
            break;
        }
        char* const start = cursor;
        while (*cursor != '\0' && !is_delimiter(*cursor)) {
            ++cursor;
        }
        if (*cursor != '\0') {
            *cursor = '\0';
            ++cursor;
        }
        if (token < 2) {
            values[token] = decimal_number(start);
        }
    }
    *first = values[0];
    *second = values[1];
}

// ---- Internals ----------------------------------------------------------

namespace {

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

// The text loaders: refusals end the simulation with two lines; the scaled
// form multiplies the first number and also refuses "success_prob".
DistHandle* load_text(const char* text, bool scaled, double scale) {
    const char* const whole_text = text != nullptr ? text : "";
    PrgList* tokens = prg_str_decomp(whole_text, " (,)");
    const int token_count = tokens != nullptr ? prg_list_size(tokens) : 0;
    const auto token = [&](int index) -> std::string_view {
        if (index >= token_count) {
            return {};
        }
        const auto* t = static_cast<const char*>(prg_list_access(tokens, index));
        return t != nullptr ? std::string_view(t) : std::string_view();
    };

    DistHandle* result = nullptr;
    if (token_count > 0) {
        const std::string_view name = token(0);
        const int argument_count = token_count - 1;
        const std::string_view first_text = token(1);
        const std::string_view second_text = token(2);
        // A parameter's name standing where its value belongs.
        const bool named_first = first_text == "mean" || first_text == "order" || first_text == "min" ||
                                 first_text == "location" || first_text == "shape";
        const bool named_second = second_text == "variance" || second_text == "shape" ||
                                  second_text == "max" || second_text == "scale" ||
                                  (scaled && second_text == "success_prob");
        if (name == "unset") {
            // refused
        } else if (name == scripted_name) {
            if (argument_count == 1) {
                result =
                    oms_dist_load_from_file("scripted", static_cast<const char*>(prg_list_access(tokens, 1)));
            }
        } else if (!named_first && !named_second) {
            double first = decimal_number(first_text);
            if (scaled) {
                first *= scale;
            }
            const auto* name_text = static_cast<const char*>(prg_list_access(tokens, 0));
            result = oms_dist_load(name_text, first, decimal_number(second_text));
        }
    }

    if (tokens != nullptr) {
        prg_list_free(tokens);
        prg_mem_free(tokens);
    }

    if (result == nullptr) {
        MessageLine line;
        line << "Error loading distribution \"" << whole_text << "\"";
        prim_sim_end(line.c_str(), "Please check the input string .....", nullptr, nullptr);
    }
    return result;
}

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

const KernelMoments* find_kernel_moments(std::string_view name) {
    for (const KernelMoments& moments : kernel_moments) {
        if (moments.name == name) {
            return &moments;
        }
    }
    return nullptr;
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

// A uniform draw in (0, 1): zeros are drawn again so that logarithms stay
// finite.
double unit_uniform_draw() {
    double u = prim_dist_uniform(1.0);
    while (u == 0.0) {
        u = prim_dist_uniform(1.0);
    }
    return u;
}

// The longest prefix of text, after leading white space, that forms a decimal
// floating-point number; 0.0 when there is none. The point is always '.',
// whatever the locale. The value is the text's number correctly rounded, for
// mantissas and exponents of any length: a number too large for a double
// becomes +-infinity, one too small becomes (+-)0.
double decimal_number(std::string_view text) {
    std::size_t pos = text.find_first_not_of(" \t\n\v\f\r");
    if (pos == std::string_view::npos) {
        return 0.0;
    }
    bool negative = false;
    if (text[pos] == '+' || text[pos] == '-') {
        negative = text[pos] == '-';
        ++pos;
    }
    const auto is_digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    const std::size_t mantissa_start = pos;
    std::size_t digits = 0;
    while (is_digit(pos)) {
        ++pos;
        ++digits;
    }
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (is_digit(pos)) {
            ++pos;
            ++digits;
        }
    }
    if (digits == 0) {
        return 0.0;
    }
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        std::size_t e = pos + 1;
        if (e < text.size() && (text[e] == '+' || text[e] == '-')) {
            ++e;
        }
        if (is_digit(e)) {
            while (is_digit(e)) {
                ++e;
            }
            pos = e;
        }
    }

    // The parser reads exponents without overflow and rounds numbers out of
    // range to infinity or zero, which is this reader's rule.
    double value = 0.0;
    const char* const first = text.data() + mantissa_start;
    const char* const last = text.data() + pos;
    const auto [end, error] = fast_float::from_chars(first, last, value);
    // Later releases of the parser also say result_out_of_range for such a
    // number; the value is the same.
    if ((error != std::errc() && error != std::errc::result_out_of_range) || end != last) {
        return 0.0;
    }
    return negative ? -value : value;
}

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
    return sum / count;
}

}  // namespace
