// Files read whole as inputs (scenario and study files, a run's records):
// regular files of a bounded size. A FIFO, a device or a directory given in
// place of one is refused at once with what it is, never read for ever or
// waited on, and a file beyond its reader's limit is refused before it is
// read, never read into memory without end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace cpchsim::conventions {

// The largest scenario or study file read (a scenario is a page of TOML;
// a study's comments and values fit many times over).
inline constexpr std::uintmax_t scenario_file_limit = std::uintmax_t{16} << 20;

// What stands at `path` when it is there and is not a regular file ("a
// directory", "a FIFO", "a device", "a socket"), symbolic links followed;
// empty for a regular file or nothing at all.
std::string not_a_regular_file(const std::filesystem::path& path);

// Why the file at `path` cannot be read as an input of at most `limit`
// bytes: "is a FIFO, not a regular file", "is 20 MiB, more than the 16 MiB
// ..."; empty when it can (or is not there, which its reader says).
// `what` names the kind of file in the message ("a scenario file").
std::string input_file_fault(const std::filesystem::path& path, std::uintmax_t limit, std::string_view what);

// A size in bytes as people read it: "512 bytes", "16 MiB", "1.5 GiB".
std::string size_text(std::uintmax_t bytes);

}  // namespace cpchsim::conventions
