// What the fuzz targets share: the kernel's messages outside a run silenced,
// and a private scratch file per process.
#pragma once

#include <filesystem>
#include <string_view>

namespace fuzz {

// Messages made outside a run are dropped instead of printed.
void quiet_kernel();

// Replaces the contents of this process's scratch file and returns its
// absolute path.
std::filesystem::path write_scratch_file(std::string_view contents);

}  // namespace fuzz
