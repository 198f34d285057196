// Result files that appear whole or not at all: each is written under a
// temporary name in its directory and renamed into place when complete.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "report.hpp"

namespace cpchsim::app {

// A file being written; commit() gives it its name, and a file never
// committed is removed.
class StagedFile {
public:
    explicit StagedFile(std::filesystem::path target);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    std::ostream& stream() { return out_; }
    const std::filesystem::path& target() const { return target_; }
    // Flushes, closes and renames; throws std::runtime_error when the file
    // could not be written completely.
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::ofstream out_;
    bool committed_ = false;
};

void write_file_atomically(const std::filesystem::path& target, std::string_view contents);

// scalars.csv, statistics.csv, vectors.csv (when kept) and run.json in dir,
// which is created when missing.
void write_results(const std::filesystem::path& dir, const RunRecord& record, bool vectors);

}  // namespace cpchsim::app
