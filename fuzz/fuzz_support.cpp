/*
 * Keeps the fuzz targets' per-process setup in function-local statics: the message sink is
 * installed on the first call only, and one scratch path, named with the process id, is
 * overwritten by each input.
 */
#include "fuzz_support.hpp"

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cpchsim/host.hpp"
#include "cpchsim/host_testing.hpp"

namespace fuzz {

void quiet_kernel() {
    static const bool done = [] {
        cpchsim::testing::set_detached_sink([](std::string_view, const std::vector<std::string>&) {});
        return true;
    }();
    (void)done;
}

namespace {

// Removed when the process ends.
struct ScratchFile {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("cpchsim-fuzz-" + std::to_string(getpid()) + ".data");
    ~ScratchFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

}  // namespace

std::filesystem::path write_scratch_file(std::string_view contents) {
    static const ScratchFile scratch;
    const std::filesystem::path& path = scratch.path;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // The stream closes as it leaves scope, so the bytes are flushed before the caller opens the
    // path.
    return path;
}

}  // namespace fuzz
