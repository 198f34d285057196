// What this build of cpchsim is, for the provenance of results and for
// --version.
#pragma once

#include <string_view>

namespace cpchsim::run_output {

// The release, e.g. "0.1.0".
std::string_view cpchsim_version();
// The commit the build was made from (12 hexadecimal digits, "-dirty" when
// the checkout had changes not yet committed), read at build time; "unknown"
// outside a git checkout.
std::string_view build_commit();
// The compiler and its version, e.g. "gcc 12.2.0".
std::string_view compiler_name();

}  // namespace cpchsim::run_output
