/*
 * Writes a small parameter study into a temporary folder, runs one of its jobs for real, and
 * replays that record as the answer to every later job, so a study can be timed without
 * simulating. Both executors queue an answer in submit and hand answers back first in, first out
 * from wait, which never blocks. One builds each answer at submit; the other encodes all answers
 * in its constructor and decodes one per wait.
 */
#include "simulated_workers.hpp"

#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <stdexcept>
#include <utility>

#include <cpchsim/study/job.hpp>
#include <cpchsim/study/worker.hpp>

namespace cpchsim::bench {

std::string coordinator_study_text(int runs) {
    // The range 12 to 48 in steps of 4 gives 10 points, so replications are runs / 10: 20000 runs
    // become 10 x 2000. The division truncates, so 25 would give 2 replications, 20 runs in all.
    return "[run]\nduration = 1.0\n[[process]]\nname = \"src\"\nmodel = \"umts_source\"\ncount = 4\n"
           "[[process]]\nname = \"queue\"\nmodel = \"umts_queue_cpch\"\n"
           "[study]\nseed = 1\nreplications = " +
           std::to_string(runs / 10) +
           "\n[study.vary]\n\"src.Interarrival Time\" = { from = 12, to = 48, step = 4 }\n";
}

namespace {

double cpu_seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }
double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }

StudyDir::StudyDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "cpchsim-coordinator-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the path is taken from the buffer only after the call.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

StudyDir::~StudyDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

CoordinatorStudy::CoordinatorStudy(int runs) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // read_study opens it.
    std::ofstream(dir / "s.toml") << coordinator_study_text(runs);
    description = study::read_study(dir / "s.toml");
    options.file = (dir / "s.toml").string();
    options.db = (dir / "s.db").string();
    options.quiet = true;
}

TimedStudy timed_study(const study::StudyOptions& options, study::JobExecutor& executor) {
    const double cpu_before = process_cpu_seconds();
    // This clock counts only the calling thread, and both of its readings must come from the same
    // one.
    const double loop_before = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    TimedStudy timed;
    timed.status = study::study_command(options, executor);
    timed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    timed.cpu_seconds = process_cpu_seconds() - cpu_before;
    timed.loop_cpu_seconds = thread_cpu_seconds() - loop_before;
    return timed;
}

namespace {

// The job of a point and replication, as the coordinator makes it (the
// store's point id aside, which the coordinator gives).
study::Job job_of(const study::StudyDescription& study, std::size_t point_index, std::int64_t replication) {
    const study::Point& point = study.points.at(point_index);
    study::Job job;
    job.point_key = study::point_key(study, point);
    for (std::size_t i = 0; i < study.keys.size(); ++i)
        job.parameters.push_back({study.keys[i], point.values[i]});
    job.replication = replication;
    // The seed depends on the study's seed and the replication, not on the point, so a replication
    // has the same seed at every point.
    job.seed = study::replication_seed(study.seed, replication);
    job.scenario_text = study.scenario_text;
    job.scenario_origin = study.file;
    job.base_dir = study.base_dir.string();
    job.timeout = study.timeout;
    job.command_line = study::reproducing_command(study, point, job.seed);
    return job;
}

std::string answer_key(const std::string& point_key, std::int64_t replication) {
    // The newline keeps keys apart: without it, point "1" replication 23 and point "12"
    // replication 3 would both read "123".
    return point_key + '\n' + std::to_string(replication);
}

}  // namespace

study::RunRecord recorded_run(const study::StudyDescription& study, const std::filesystem::path& executable) {
    study::LocalExecutor worker(executable, 1);
    worker.submit(job_of(study, 0, 0));
    // 600 waits of up to 100 ms bound the whole wait at about a minute; an empty result just means
    // another try.
    for (int attempt = 0; attempt < 600; ++attempt)
        if (auto record = worker.wait(std::chrono::milliseconds(100))) {
            if (record->status != study::RunStatus::Completed)
                throw std::runtime_error("the recorded run did not complete: " + record->ended);
            return std::move(*record);
        }
    throw std::runtime_error("the recorded run gave no record within a minute");
}

study::RunRecord answer(const study::RunRecord& recorded, const study::Job& job) {
    // Status and results stay those of the recorded run; only the fields that identify the job are
    // replaced.
    study::RunRecord record = recorded;
    record.point_id = job.point_id;
    record.point_key = job.point_key;
    record.replication = job.replication;
    record.seed = job.seed;
    record.command_line = job.command_line;
    return record;
}

AnsweringWorkers::AnsweringWorkers(std::size_t size, study::RunRecord recorded)
    : size_(size), recorded_(std::move(recorded)) {}

void AnsweringWorkers::submit(study::Job job) { answers_.push_back(answer(recorded_, job)); }

std::optional<study::RunRecord> AnsweringWorkers::wait(std::chrono::milliseconds) {
    if (answers_.empty()) return std::nullopt;
    study::RunRecord record = std::move(answers_.front());
    answers_.pop_front();
    return record;
}

RecordedWorkers::RecordedWorkers(std::size_t size, const study::StudyDescription& study,
                                 const study::RunRecord& recorded)
    : size_(size) {
    for (std::size_t p = 0; p < study.points.size(); ++p)
        for (std::int64_t r = 0; r < study.replications; ++r) {
            // No store id is known yet, so these bytes carry a placeholder that wait overwrites.
            const study::Job job = job_of(study, p, r);
            answers_.emplace(answer_key(job.point_key, r), study::to_bytes(answer(recorded, job)));
        }
}

void RecordedWorkers::submit(study::Job job) {
    job_bytes_ += study::to_bytes(job).size();
    const auto found = answers_.find(answer_key(job.point_key, job.replication));
    if (found == answers_.end()) throw std::logic_error("a job of no run of the study: " + job.point_key);
    // The pointer stays valid because the map is not changed after construction. The entry is
    // kept, so the same run can be submitted again.
    waiting_.push_back({&found->second, job.point_id});
}

std::optional<study::RunRecord> RecordedWorkers::wait(std::chrono::milliseconds) {
    if (waiting_.empty()) return std::nullopt;
    const Waiting next = waiting_.front();
    waiting_.pop_front();
    // Decoding here puts its cost on the thread that calls wait.
    study::RunRecord record = study::record_from_bytes(*next.answer);
    record.point_id = next.point_id;
    return record;
}

}  // namespace cpchsim::bench
