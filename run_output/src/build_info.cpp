/*
 * Reports the program's version and the compiler that built it, both fixed at compile time.
 */
#include <cpchsim/run_output/build_info.hpp>

namespace cpchsim::run_output {

std::string_view cpchsim_version() { return CPCHSIM_VERSION; }

// Clang defines __GNUC__ too, so it is tested first.
std::string_view compiler_name() {
#if defined(__clang__)
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "gcc " __VERSION__;
#else
    return "unknown";
#endif
}

}  // namespace cpchsim::run_output
