// What the parts of the distribution support share: the module-wide cache
// of handles, handle records, message lines, uniform draws and the reading
// of numbers. Internal to the module (its symbols are hidden).
#pragma once

#include <cstddef>
#include <string_view>

#include "oms_dist.h"

namespace cpchsim::dist {

inline constexpr std::string_view scripted_name = "scripted";
inline constexpr std::size_t message_line_size = 128;

// Module-wide state: made by the first oms_dist_load, kept while the library
// is loaded.
struct ModuleState {
    PrgList* dist_cache = nullptr;  // handles in dist_handle_compare order
};
extern ModuleState module_state;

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

// A record from the kernel's (uncleared) memory with its name, no kernel
// distribution and one holder; the caller sets the fields of its kind.
DistHandle* new_handle(std::string_view name);
// Names longer than the field are cut to its 63 significant characters.
void copy_name(DistHandle* handle, std::string_view name);
// A table handle: one made by the file loader, whatever its name.
bool is_scripted(const DistHandle* handle);
// Orders by first number, then second number, then name.
int dist_handle_compare(const void* a, const void* b);
void ensure_module_state();
// A handle with its kernel distribution and its table.
void release_handle(DistHandle* handle);
// A uniform draw in (0, 1).
double unit_uniform_draw();
// The longest prefix of text, after leading white space, that forms a decimal
// floating-point number; 0.0 when there is none.
double leading_decimal_number(std::string_view text);
// The moments of a scripted table.
double table_mean(const DistHandle* handle);
double table_variance(const DistHandle* handle);

}  // namespace cpchsim::dist
