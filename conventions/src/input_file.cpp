/*
 * Judges a path by its metadata alone: stat is called and the file is never opened, so a FIFO
 * cannot block the check. The answers are message fragments, and an empty one means no objection,
 * which includes a path that stat cannot reach, so the reader must still handle a failed open.
 */
#include <cpchsim/conventions/input_file.hpp>

#include <sys/stat.h>

#include <fmt/format.h>

namespace cpchsim::conventions {

namespace fs = std::filesystem;

std::string not_a_regular_file(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return {};
    if (S_ISDIR(status.st_mode)) return "a directory";
    if (S_ISFIFO(status.st_mode)) return "a FIFO";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "a device";
    if (S_ISSOCK(status.st_mode)) return "a socket";
    return "not a regular file";
}

std::string size_text(std::uintmax_t bytes) {
    if (bytes < 1024) return fmt::format("{} bytes", bytes);
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // The bound on unit keeps the index inside the table, so 2048 TiB stays in TiB.
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    // Only exact multiples drop the decimal: 1536 bytes give 1.5 KiB and 16777216 give 16 MiB, but
    // one byte more gives 16.0 MiB.
    return value == static_cast<double>(static_cast<std::uintmax_t>(value))
               ? fmt::format("{} {}", static_cast<std::uintmax_t>(value), units[unit])
               : fmt::format("{:.1f} {}", value, units[unit]);
}

std::string input_file_fault(const fs::path& path, std::uintmax_t limit, std::string_view what) {
    if (const std::string kind = not_a_regular_file(path); !kind.empty())
        return fmt::format("is {}, not a regular file; give {} (a regular file)", kind, what);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};
    const auto size = static_cast<std::uintmax_t>(status.st_size);
    // A file of exactly limit bytes passes.
    if (size > limit)
        return fmt::format("is {}, more than the {} {} may be", size_text(size), size_text(limit), what);
    return {};
}

}  // namespace cpchsim::conventions
