// An MPI program around run_ranks() with stand-in executors, for the tests of
// the transport under a real mpirun:
//   ranks_probe OUT JOBS [DYING_RANK]
// Rank 0 submits JOBS jobs and appends one line per record received to OUT
// ("point replication seed value rank"), flushed at once: a line written is a
// record taken. The other ranks "run" a job by turning its seed into a value,
// taking a little time so that ranks interleave; DYING_RANK kills itself on
// its third job.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <cpchsim/study/mpi/ranks.hpp>

namespace {

using namespace cpchsim;

class StandInExecutor final : public study::JobExecutor {
public:
    StandInExecutor(int rank, bool dies) : rank_(rank), dies_(dies) {}
    std::size_t size() const override { return 1; }
    std::size_t busy() const override { return jobs_.size(); }
    void submit(study::Job job) override { jobs_.push_back(std::move(job)); }
    std::optional<study::RunRecord> wait(std::chrono::milliseconds) override {
        if (jobs_.empty()) return std::nullopt;
        if (dies_ && ++taken_ == 3) raise(SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        study::Job job = std::move(jobs_.front());
        jobs_.pop_front();
        auto record = study::failed_record(job, study::RunStatus::Completed, "completed", {});
        record.scalars.push_back({"probe", "probe", "value", static_cast<double>(job.seed % 1000) / 8.0});
        record.provenance.host = std::to_string(rank_);
        return record;
    }
    void stop(std::chrono::milliseconds) override {}

private:
    int rank_;
    bool dies_;
    int taken_ = 0;
    std::deque<study::Job> jobs_;
};

int coordinate(study::JobExecutor& ranks, const char* out_path, std::int64_t jobs) {
    std::ofstream out(out_path, std::ios::app);
    std::int64_t next = 0;
    std::int64_t taken = 0;
    while (taken < jobs) {
        while (next < jobs && !ranks.full()) {
            study::Job job;
            job.point_id = next / 4;
            job.replication = next % 4;
            job.seed = study::replication_seed(1, job.replication) + static_cast<std::uint64_t>(job.point_id);
            job.scenario_text = std::string(100000, 'x');  // larger than an eager MPI message
            ranks.submit(std::move(job));
            ++next;
        }
        if (auto record = ranks.wait(std::chrono::milliseconds(100))) {
            out << record->point_id << ' ' << record->replication << ' ' << record->seed << ' '
                << record->scalars.at(0).value << ' ' << record->provenance.host << std::endl;
            ++taken;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ranks_probe OUT JOBS [DYING_RANK]\n");
        return 1;
    }
    const std::int64_t jobs = std::atoll(argv[2]);
    const int dying_rank = argc > 3 ? std::atoi(argv[3]) : -1;
    const char* rank_text = std::getenv("OMPI_COMM_WORLD_RANK");
    const int rank = rank_text ? std::atoi(rank_text) : -1;
    try {
        return mpi::run_ranks([&](study::JobExecutor& ranks) { return coordinate(ranks, argv[1], jobs); },
                              [&] { return std::make_unique<StandInExecutor>(rank, rank == dying_rank); });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ranks_probe: %s\n", error.what());
        return 1;
    }
}
