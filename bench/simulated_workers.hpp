// Workers that answer every job at once with a recorded run's results under
// the job's identity: the coordinator's own cost per run (handing out jobs,
// reading records, committing them), with no simulation beside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include <cpchsim/study/job_executor.hpp>
#include <cpchsim/study/study.hpp>
#include <cpchsim/study/study_commands.hpp>

namespace cpchsim::bench {

// The coordinator benchmarks' study: 10 loads x runs / 10 replications of
// runs of 1 s simulated (runs a multiple of 10).
std::string coordinator_study_text(int runs);

// CPU seconds of the whole process (every thread), or of this thread.
double process_cpu_seconds();
double thread_cpu_seconds();

// A temporary folder, removed with what it holds.
class StudyDir {
public:
    StudyDir();
    ~StudyDir();
    StudyDir(const StudyDir&) = delete;
    StudyDir& operator=(const StudyDir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The coordinator benchmarks' study of `runs` runs in a folder of its own:
// its file s.toml, its description, and the options that run it quietly
// into the store s.db beside it.
struct CoordinatorStudy {
    explicit CoordinatorStudy(int runs);
    StudyDir dir;
    study::StudyDescription description;
    study::StudyOptions options;
};

// One `cpchsim study` of the options with the executor, timed: wall and CPU
// seconds of the whole process and of this thread (the loop that hands out
// jobs and reads records; the rest is the commit thread's), and its status.
struct TimedStudy {
    int status = 0;
    double seconds = 0.0;
    double cpu_seconds = 0.0;
    double loop_cpu_seconds = 0.0;
};
TimedStudy timed_study(const study::StudyOptions& options, study::JobExecutor& executor);

// The results of one real run of the study's first point, done by a real
// worker process (`executable study-worker`).
study::RunRecord recorded_run(const study::StudyDescription& study, const std::filesystem::path& executable);

// The recorded results as the run of `job`: its point, replication, seed and
// command line.
study::RunRecord answer(const study::RunRecord& recorded, const study::Job& job);

// Answers on the spot, with records as they are (no bytes): a serving rank's
// workers, whose costs are that rank's.
class AnsweringWorkers final : public study::JobExecutor {
public:
    AnsweringWorkers(std::size_t size, study::RunRecord recorded);
    std::size_t size() const override { return size_; }
    std::size_t busy() const override { return answers_.size(); }
    void submit(study::Job job) override;
    std::optional<study::RunRecord> wait(std::chrono::milliseconds timeout) override;
    void stop(std::chrono::milliseconds) override {}

private:
    std::size_t size_;
    study::RunRecord recorded_;
    std::deque<study::RunRecord> answers_;
};

// Workers in this process whose transport costs the coordinator what a
// worker pool's does: each job is encoded as for a worker, and each answer
// decoded from the bytes a worker would have sent. The answers' bytes are
// made beforehand for every run of the study (a worker's cost, not the
// coordinator's).
class RecordedWorkers final : public study::JobExecutor {
public:
    RecordedWorkers(std::size_t size, const study::StudyDescription& study, const study::RunRecord& recorded);
    std::size_t size() const override { return size_; }
    std::size_t busy() const override { return waiting_.size(); }
    void submit(study::Job job) override;
    std::optional<study::RunRecord> wait(std::chrono::milliseconds timeout) override;
    void stop(std::chrono::milliseconds) override {}

    // Bytes of the jobs handed out so far (kept, so that encoding them is not
    // optimised away).
    std::size_t job_bytes() const { return job_bytes_; }

private:
    struct Waiting {
        const std::string* answer = nullptr;
        std::int64_t point_id = 0;
    };
    std::size_t size_;
    std::unordered_map<std::string, std::string> answers_;  // by point key and replication
    std::deque<Waiting> waiting_;
    std::size_t job_bytes_ = 0;
};

}  // namespace cpchsim::bench
