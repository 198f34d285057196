/*
 * Callers write to a StagedFile's stream and then call commit(), which checks the stream before
 * the rename; destruction without a commit deletes the temporary file. write_results() renders its
 * documents first and then sends each through write_file_atomically().
 */
#include "output_files.hpp"

#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

namespace cpchsim::app {

namespace fs = std::filesystem;

// The temporary file lies beside the target because a rename cannot cross file systems, and the
// process id keeps processes apart: out/run.json in process 42 is written as
// out/.run.json.42.partial. The name is built from target_, which must stay declared before
// temporary_.
StagedFile::StagedFile(fs::path target)
    : target_(std::move(target)),
      temporary_(target_.parent_path() / fmt::format(".{}.{}.partial", target_.filename().string(), getpid())) {
    out_.open(temporary_, std::ios::binary | std::ios::trunc);
    if (!out_) throw std::runtime_error(fmt::format("{}: cannot be written", target_.string()));
}

StagedFile::~StagedFile() {
    if (committed_) return;
    out_.close();
    std::error_code ec;
    fs::remove(temporary_, ec);
}

void StagedFile::commit() {
    out_.flush();
    // Checked after the flush and again after the close, since a full disk may show only when
    // buffered data is written out.
    const bool written = out_.good();
    out_.close();
    std::error_code ec;
    if (!written || out_.fail()) {
        fs::remove(temporary_, ec);
        throw std::runtime_error(fmt::format("{}: writing failed (disk full?)", target_.string()));
    }
    fs::rename(temporary_, target_, ec);
    if (ec) {
        fs::remove(temporary_, ec);
        throw std::runtime_error(fmt::format("{}: cannot be put in place: {}", target_.string(), ec.message()));
    }
    committed_ = true;
}

void write_file_atomically(const fs::path& target, std::string_view contents) {
    StagedFile file(target);
    file.stream() << contents;
    file.commit();
}

void write_results(const fs::path& dir, const RunRecord& record, bool vectors) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec))
        throw std::runtime_error(fmt::format("{}: cannot make the output directory", dir.string()));
    // Everything is rendered before the first file goes in place, so that a
    // fault in rendering leaves no partial set.
    const std::string scalars = scalars_csv(*record.results);
    const std::string statistics = statistics_csv(*record.results);
    const std::string series = vectors ? vectors_csv(*record.results) : std::string();
    const std::string document = run_json(record).dump(2) + "\n";
    // Each file is replaced whole, but a failure here leaves the earlier ones in place.
    write_file_atomically(dir / "scalars.csv", scalars);
    write_file_atomically(dir / "statistics.csv", statistics);
    if (vectors) write_file_atomically(dir / "vectors.csv", series);
    write_file_atomically(dir / "run.json", document);
}

}  // namespace cpchsim::app
