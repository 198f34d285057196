/*
 * Runs simulation jobs in child processes and returns their results as records, so that a crash or
 * hang costs one run and not the study. WorkerPool::submit() writes a framed job to an idle or
 * newly spawned worker. In that process worker_main() reads it, run_job() makes the record, and
 * the framed record returns on a second pipe. WorkerPool::wait() collects records and standard
 * error and enforces deadlines. When a worker dies or is killed during a job, lost() builds the
 * record in its place.
 */
#include <cpchsim/study/cpch_measures.hpp>
#include <cpchsim/study/worker.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <cpchsim/host.hpp>

#include <cpchsim/run_output/build_info.hpp>
#include <cpchsim/run_output/failure_text.hpp>
#include <cpchsim/run_output/result_writers.hpp>
#include <cpchsim/run_output/stop_signals.hpp>
#include <cpchsim/scenario/plan.hpp>
#include <cpchsim/scenario/scenario.hpp>
#include <cpchsim/scenario/search_paths.hpp>

extern char** environ;

namespace cpchsim::study {

namespace fs = std::filesystem;

namespace {

// spawn() puts the pipe ends at these numbers and worker_main() uses them without being told, so
// both sides must agree.
constexpr int job_fd = 3;
constexpr int record_fd = 4;
// While a worker runs, wait() keeps at most this much of its standard error and drops the oldest
// bytes first.
constexpr std::size_t stderr_tail_bytes = 4096;

// ---- Frames -------------------------------------------------------------------

bool read_exactly(int fd, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        // A signal during the call is no failure: the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        // Zero means end of file, so data cut off in the middle fails just like a read error.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    // A pipe may take only part of the data; the rest is offered again from done onwards.
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string frame(std::string_view bytes) {
    const auto size = static_cast<std::uint32_t>(bytes.size());
    std::string framed(4, '\0');
    // The length goes lowest byte first, whatever the machine's own order: 300 bytes give the
    // header 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        framed[static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
    framed.append(bytes);
    return framed;
}

std::uint32_t frame_size(const char* header) {
    std::uint32_t size = 0;
    // The step through unsigned char keeps a byte such as 0x80 from being sign-extended and
    // setting the higher bits of the size.
    for (int i = 0; i < 4; ++i)
        size |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
    return size;
}

// Gives nothing both at end of file and for a cut-off frame; the caller can't tell the two apart.
std::optional<std::string> read_frame(int fd) {
    std::array<char, 4> header{};
    if (!read_exactly(fd, header.data(), header.size())) return std::nullopt;
    std::string bytes(frame_size(header.data()), '\0');
    if (!read_exactly(fd, bytes.data(), bytes.size())) return std::nullopt;
    return bytes;
}

// ---- One run ------------------------------------------------------------------

std::string host_name() {
    std::array<char, 256> name{};
    // One byte is held back so that the zero-filled array still ends the string when the name
    // fills the rest.
    if (gethostname(name.data(), name.size() - 1) != 0) return "unknown";
    return name.data();
}

std::string file_hash(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened gives an empty hash and no error, so the run still gets its
    // record.
    if (!in) return "";
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return fnv1a_hex(bytes.str());
}

RunStatus status_of(RunEnd end) {
    switch (end) {
    case RunEnd::Completed: return RunStatus::Completed;
    case RunEnd::EventLimit: return RunStatus::EventLimit;
    case RunEnd::EndedByModel: return RunStatus::EndedByModel;
    case RunEnd::Error: return RunStatus::Error;
    case RunEnd::Interrupted: return RunStatus::Interrupted;
    }
    // Reached only by a value outside the cases above, which then counts as an error.
    return RunStatus::Error;
}

// A worker runs many jobs of one study: the catalogue of its model
// directories is read once.
const Catalog& catalog_for(const scenario::Scenario& scenario) {
    static std::map<std::string, Catalog> catalogs;
    const auto dirs = scenario::model_directories(&scenario);
    // The key is the list of directories in order, one per line, so the same directories in
    // another order load as a separate catalogue.
    std::string key;
    for (const auto& d : dirs) key += d.path.string() + '\n';
    auto found = catalogs.find(key);
    if (found == catalogs.end()) found = catalogs.emplace(key, scenario::load_models(dirs)).first;
    // A map doesn't move its elements, so references returned earlier stay valid when more
    // catalogues are added.
    return found->second;
}

void fill_results(RunRecord& record, const scenario::RunPlan& plan, const Catalog& catalog,
                  const RunResults& results) {
    // Model errors take precedence here; only without them does the way the run ended decide the
    // status.
    record.status =
        run_output::completed_with_model_errors(results) ? RunStatus::ModelErrors : status_of(results.end);
    record.ended = run_output::ended_text(results);
    record.end_reason = results.end_reason;
    record.sim_time = results.end_time;
    record.duration = results.duration;
    record.events = results.events;
    record.wall_seconds = results.wall_seconds;
    record.warnings = results.warnings;
    record.model_errors = results.model_errors;
    record.fingerprint = results.fingerprint;
    for (const auto& p : results.processes) {
        for (const auto& s : p.scalars) record.scalars.push_back({p.name, p.model, s.name, s.value});
        for (const auto& s : p.statistics)
            record.statistics.push_back({p.name, p.model, s.name, s.count, s.sum, s.min, s.max,
                                         run_output::statistic_rate(s, results)});
    }
    // A run with model errors in every event has hundreds of thousands of
    // messages: the first ones are kept and the rest counted.
    const std::size_t kept = std::min(results.messages.size(), max_stored_messages);
    for (std::size_t i = 0; i < kept; ++i) {
        const auto& m = results.messages[i];
        record.messages.push_back(
            {m.time, m.event, m.process, std::string(to_string(m.kind)), joined_lines(m.lines)});
    }
    // The full count is passed along because the record itself holds only the kept messages.
    bound_messages(record, results.messages.size());
    // Both calls take the filled record as input, so they come after the scalars, statistics and
    // messages.
    record.measures = derived_measures(record);
    audit(record);
    // Processes can share a module. Each path is stored once, and its hash has the same index in
    // module_hashes.
    for (const auto& p : plan.processes) {
        const ModelSpec* model = catalog.find_model(p.model);
        if (model == nullptr || model->module.empty()) continue;
        const std::string path = model->module.string();
        bool known = false;
        for (const auto& m : record.provenance.module_paths) known = known || m == path;
        if (known) continue;
        record.provenance.module_paths.push_back(path);
        record.provenance.module_hashes.push_back(file_hash(model->module));
    }
}

Provenance base_provenance() {
    Provenance p;
    p.cpchsim_version = run_output::cpchsim_version();
    p.git_commit = run_output::build_commit();
    p.compiler = run_output::compiler_name();
    p.host = host_name();
    return p;
}

}  // namespace

namespace {

// SIGINT and SIGTERM end the worker's current run as interrupted.
run_output::StopOnSignals& stop_signals() {
    static run_output::StopOnSignals signals;
    return signals;
}

}  // namespace

// Any std::exception from reading, planning or running the scenario becomes a SetupFailed record
// that carries the error text, so one bad job doesn't end the worker's loop.
RunRecord run_job(const Job& job) {
    auto& stop = stop_signals();
    // The record begins as a failure and fill_results() overwrites it. The messages are emptied
    // because fill_results() appends to them.
    RunRecord record = failed_record(job, RunStatus::SetupFailed, "", {});
    record.messages.clear();
    record.provenance = base_provenance();
    record.provenance.started = run_output::wall_clock_now();
    try {
        scenario::Scenario scenario =
            scenario::read_scenario_text(job.scenario_text, job.scenario_origin, job.base_dir);
        // The job's seed replaces the scenario's own, so jobs with the same text can still be
        // different runs.
        scenario.run.seed = job.seed;
        // The two lists run in parallel: value i belongs to key i.
        std::vector<VariedKey> keys;
        Point point;
        for (const auto& p : job.parameters) {
            keys.push_back(p.key);
            point.values.push_back(p.value);
        }
        const Catalog& catalog = catalog_for(scenario);
        const scenario::RunPlan plan = scenario::make_plan(scenario, catalog, point_overrides(keys, point));
        Simulation simulation(catalog, scenario::run_config(plan));
        scenario::add_plan(simulation, plan);
        stop.attach(&simulation);
        // The pointer carries the results out of the inner block, which limits end_program to the
        // run itself.
        const RunResults* results = nullptr;
        {
            // A fatal error report ends the run through its normal finish,
            // as in `cpchsim run`, so the record is the same as that run's.
            const scenario::EndProgramDuringRun end_program;
            results = &simulation.run();
        }
        // The simulation is a local of this block, so the signal handling lets go of it before it
        // is destroyed.
        stop.attach(nullptr);
        fill_results(record, plan, catalog, *results);
    } catch (const std::exception& error) {
        stop.attach(nullptr);
        record.status = RunStatus::SetupFailed;
        record.ended = "set-up failed";
        record.end_reason = {run_output::failure_text(error)};
        record.messages = {{0.0, 0, "", "worker", run_output::failure_text(error)}};
    }
    record.provenance.finished = run_output::wall_clock_now();
    return record;
}

// Serves one job at a time until the job pipe ends, which is the normal finish and returns 0. A
// job that can't be decoded or a record that can't be written returns 1.
int worker_main() {
    // Die with the coordinator; if it is gone already, there is nobody to
    // work for.
    const pid_t parent = getppid();
    // The death signal covers only a parent that dies after this call. Comparing the parent before
    // and after catches one that died in between.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent || parent == 1) return 1;
    // The first call constructs the object, so it exists before the first job is read.
    stop_signals();
    // With the signal ignored, writing to a coordinator that has gone fails as an ordinary error
    // and ends the loop below.
    signal(SIGPIPE, SIG_IGN);
    while (true) {
        const auto bytes = read_frame(job_fd);
        if (!bytes) return 0;
        Job job;
        try {
            job = job_from_bytes(*bytes);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "cpchsim study-worker: %s\n", error.what());
            return 1;
        }
        const std::string out = frame(to_bytes(run_job(job)));
        if (!write_all(record_fd, out.data(), out.size())) return 1;
    }
}

// On Linux this link leads to the running program's own binary, however it was started.
fs::path current_executable() { return fs::read_symlink("/proc/self/exe"); }

// ---- The pool -----------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// The coordinator's view of one child process. job is set while a record is owed, and pid is -1
// once the child has been reaped. Such an entry stays in the list until wait() removes it.
struct Worker {
    pid_t pid = -1;
    int to_worker = -1;    // jobs
    int from_worker = -1;  // records
    int errors = -1;       // the worker's standard error
    std::optional<Job> job;
    std::optional<Clock::time_point> deadline;
    bool stopping = false;  // asked to end its run (stop())
    std::string incoming;   // bytes of a record not yet whole
    std::string stderr_tail;
};

// Resetting to -1 makes a second call harmless; end() needs this because wait() may have closed
// the error pipe already.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string exit_text(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        return fmt::format("the worker was killed by signal {} ({})", sig, strsignal(sig));
    }
    if (WIFEXITED(status))
        return fmt::format("the worker exited with status {} during the run", WEXITSTATUS(status));
    return "the worker ended during the run";
}

std::vector<std::string> tail_lines(const std::string& tail) {
    std::vector<std::string> lines;
    std::istringstream in(tail);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

// spawn() adds an entry, end() and drain() reap the process, and lost() writes the record a worker
// can no longer send. size doesn't limit spawning: submit() starts a worker whenever none is idle,
// so the caller has to compare busy() with size().
struct WorkerPool::State {
    fs::path executable;
    std::size_t size = 1;
    std::vector<Worker> workers;

    Worker& spawn();
    void end(Worker& worker, int signal);
    std::optional<RunRecord> drain(Worker& worker);
    RunRecord lost(Worker& worker, RunStatus status, std::string ended);
};

// The returned reference points into workers and holds only until that vector grows or is pruned.
Worker& WorkerPool::State::spawn() {
    int jobs[2], records[2], errors[2];
    // Close-on-exec keeps these ends out of workers started later. An inherited copy of a write
    // end would hold the pipe open and hide its end of file.
    if (pipe2(jobs, O_CLOEXEC) != 0)
        throw std::runtime_error(fmt::format("no pipe: {}", std::strerror(errno)));
    if (pipe2(records, O_CLOEXEC) != 0) {
        ::close(jobs[0]);
        ::close(jobs[1]);
        throw std::runtime_error(fmt::format("no pipe: {}", std::strerror(errno)));
    }
    if (pipe2(errors, O_CLOEXEC) != 0) {
        for (int fd : {jobs[0], jobs[1], records[0], records[1]}) ::close(fd);
        throw std::runtime_error(fmt::format("no pipe: {}", std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates don't carry the close-on-exec flag, so they stay open in the worker while the
    // original descriptors close.
    posix_spawn_file_actions_adddup2(&actions, jobs[0], job_fd);
    posix_spawn_file_actions_adddup2(&actions, records[1], record_fd);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, and the pool ignores SIGPIPE. The worker
    // therefore starts with default actions and an empty signal mask.
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    // In a process group of its own, the worker doesn't get the terminal's Ctrl-C directly; stop()
    // sends it SIGTERM instead.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    const std::string program = executable.string();
    // argv takes pointers to non-const characters, so the subcommand is copied into a string that
    // lives through the call.
    std::string subcommand = worker_subcommand;
    char* argv[] = {const_cast<char*>(program.c_str()), subcommand.data(), nullptr};
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    // From here the clean-up is the same for success and failure. The child's pipe ends are closed
    // too, as an open write end here would keep drain() from ever seeing end of file.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(jobs[0]);
    ::close(records[1]);
    ::close(errors[1]);
    // posix_spawn() returns the error number itself, so strerror() is given this value and not
    // errno.
    if (failed != 0) {
        for (int fd : {jobs[1], records[0], errors[0]}) ::close(fd);
        throw std::runtime_error(
            fmt::format("cannot start the worker {}: {}", program, std::strerror(failed)));
    }
    Worker worker;
    worker.pid = pid;
    worker.to_worker = jobs[1];
    worker.from_worker = records[0];
    worker.errors = errors[0];
    workers.push_back(std::move(worker));
    return workers.back();
}

// Waits for the process after the signal so that no zombie remains; signal 0 sends nothing. job
// and stderr_tail are left alone, so lost() can still use them afterwards.
void WorkerPool::State::end(Worker& worker, int signal) {
    close_fd(worker.to_worker);
    close_fd(worker.from_worker);
    close_fd(worker.errors);
    if (worker.pid > 0) {
        if (signal != 0) ::kill(worker.pid, signal);
        int status = 0;
        while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {}
    }
    worker.pid = -1;
}

// Needs worker.job to be set. The ended text goes to the front of the reasons, and the job is
// dropped only once the record is built.
RunRecord WorkerPool::State::lost(Worker& worker, RunStatus status, std::string ended) {
    auto lines = tail_lines(worker.stderr_tail);
    RunRecord record = failed_record(*worker.job, status, std::move(ended), lines);
    record.end_reason.insert(record.end_reason.begin(), record.ended);
    worker.job.reset();
    return record;
}

// Reads what the worker wrote; a whole record ends its job.
std::optional<RunRecord> WorkerPool::State::drain(Worker& worker) {
    std::array<char, 65536> buffer{};
    // One read per call, because poll() promises only that the first won't block. A record of
    // 70000 bytes needs 70004 with its header, so it takes at least two calls.
    const ssize_t n = ::read(worker.from_worker, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) return std::nullopt;
    if (n > 0) {
        worker.incoming.append(buffer.data(), static_cast<std::size_t>(n));
        if (worker.incoming.size() < 4) return std::nullopt;
        const std::size_t size = frame_size(worker.incoming.data());
        if (worker.incoming.size() < 4 + size) return std::nullopt;
        RunRecord record;
        try {
            record = record_from_bytes(std::string_view(worker.incoming).substr(4, size));
        } catch (const std::exception& error) {
            worker.incoming.clear();
            // The worker is killed and not used again, and its job is reported as crashed.
            end(worker, SIGKILL);
            return lost(worker, RunStatus::Crashed,
                        fmt::format("the worker's record could not be read: {}", error.what()));
        }
        // Only this frame is removed. With job empty, the worker counts as idle and submit() can
        // pick it again.
        worker.incoming.erase(0, 4 + size);
        worker.job.reset();
        worker.deadline.reset();
        worker.stopping = false;
        return record;
    }
    // End of file: the worker is gone.
    int status = 0;
    close_fd(worker.to_worker);
    close_fd(worker.from_worker);
    // Its last words.
    for (ssize_t got = 0;
         worker.errors >= 0 && (got = ::read(worker.errors, buffer.data(), buffer.size())) > 0;)
        worker.stderr_tail.append(buffer.data(), static_cast<std::size_t>(got));
    close_fd(worker.errors);
    // exit_text() needs this status to tell a signal from an exit code.
    while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {}
    worker.pid = -1;
    // An idle worker owes no record, so its death only leads wait() to drop the entry.
    if (!worker.job) return std::nullopt;
    // After stop() the worker's end was asked for, so it counts as interrupted and not as a crash.
    if (worker.stopping) return lost(worker, RunStatus::Interrupted, "interrupted");
    return lost(worker, RunStatus::Crashed, exit_text(status));
}

WorkerPool::WorkerPool(fs::path executable, std::size_t size) : state_(std::make_unique<State>()) {
    state_->executable = std::move(executable);
    state_->size = std::max<std::size_t>(1, size);
    signal(SIGPIPE, SIG_IGN);  // a worker that dies while given a job is seen at its record pipe
}

WorkerPool::~WorkerPool() {
    // There is no grace period here: jobs still running end without a record. A caller that wants
    // those records uses stop() and wait() first.
    for (auto& worker : state_->workers) state_->end(worker, SIGKILL);
}

std::size_t WorkerPool::size() const { return state_->size; }

std::size_t WorkerPool::busy() const {
    std::size_t n = 0;
    for (const auto& worker : state_->workers) n += worker.job ? 1 : 0;
    return n;
}

void WorkerPool::submit(Job job) {
    // A live worker without a job is reused; a new process is started only if there is none.
    Worker* idle = nullptr;
    for (auto& worker : state_->workers)
        if (!worker.job && worker.pid > 0) idle = &worker;
    if (idle == nullptr) idle = &state_->spawn();
    // The job is encoded first because it is moved into the worker below.
    const std::string bytes = frame(to_bytes(job));
    // A timeout of zero or less means no deadline, and one left from an earlier job is cleared.
    if (job.timeout > 0.0)
        idle->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(job.timeout));
    else
        idle->deadline.reset();
    idle->stopping = false;
    // Text from an earlier job must not show up in this job's failure record.
    idle->stderr_tail.clear();
    idle->job = std::move(job);
    // A worker that died since its last job is noticed at its record pipe.
    write_all(idle->to_worker, bytes.data(), bytes.size());
}

// Returns at most one record per call. Nothing comes back when no job is running, the timeout
// passes or a signal interrupts poll(), so the caller has to check busy() to know whether work
// remains.
std::optional<RunRecord> WorkerPool::wait(std::chrono::milliseconds timeout) {
    auto& workers = state_->workers;
    std::erase_if(workers, [](const Worker& w) { return w.pid < 0; });
    if (busy() == 0) return std::nullopt;
    const auto until = Clock::now() + timeout;
    while (true) {
        // Jobs past their deadline.
        const auto now = Clock::now();
        for (auto& worker : workers) {
            if (!worker.job || !worker.deadline || now < *worker.deadline) continue;
            // For a worker asked to stop, the deadline is the end of its grace period, so passing
            // it counts as interrupted and not as timed out.
            const bool stopping = worker.stopping;
            state_->end(worker, SIGKILL);
            if (stopping) return state_->lost(worker, RunStatus::Interrupted, "interrupted");
            return state_->lost(worker, RunStatus::TimedOut,
                                fmt::format("timed out: killed after {} wall seconds", worker.job->timeout));
        }
        // Sleeps until the caller's limit or the earliest job deadline, whichever comes first.
        auto next = until;
        for (const auto& worker : workers)
            if (worker.job && worker.deadline && *worker.deadline < next) next = *worker.deadline;
        std::vector<pollfd> fds;
        std::vector<std::pair<std::size_t, bool>> owners;  // worker, is the record pipe
        for (std::size_t i = 0; i < workers.size(); ++i) {
            if (workers[i].pid < 0) continue;
            fds.push_back({workers[i].from_worker, POLLIN, 0});
            owners.push_back({i, true});
            // A closed error pipe is left out, while the record pipe is still watched.
            if (workers[i].errors >= 0) {
                fds.push_back({workers[i].errors, POLLIN, 0});
                owners.push_back({i, false});
            }
        }
        const auto wait_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        // The conversion to milliseconds cuts off fractions, so 0.4 ms would become 0 and poll()
        // would spin. The added millisecond makes it wake just after the moment instead.
        const int ready =
            ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait_ms) + 1));
        if (ready < 0) {
            if (errno == EINTR) return std::nullopt;
            throw std::runtime_error(fmt::format("waiting for the workers failed: {}", std::strerror(errno)));
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            Worker& worker = workers[owners[k].first];
            // drain() may have reaped this worker a moment ago through its record pipe, which
            // comes before its error pipe in the list.
            if (worker.pid < 0) continue;
            if (!owners[k].second) {
                std::array<char, 4096> buffer{};
                const ssize_t n = ::read(worker.errors, buffer.data(), buffer.size());
                if (n <= 0) {
                    close_fd(worker.errors);
                    continue;
                }
                worker.stderr_tail.append(buffer.data(), static_cast<std::size_t>(n));
                // With 4000 bytes held and 1000 more read, the first 904 are erased and 4096
                // remain.
                if (worker.stderr_tail.size() > stderr_tail_bytes)
                    worker.stderr_tail.erase(0, worker.stderr_tail.size() - stderr_tail_bytes);
                continue;
            }
            if (auto record = state_->drain(worker)) return record;
        }
        // Entries are removed only after the loop, since owners refers to workers by index.
        std::erase_if(workers, [](const Worker& w) { return w.pid < 0; });
        if (busy() == 0 || Clock::now() >= until) return std::nullopt;
    }
}

// Only asks: SIGTERM lets a worker end its run and still send a record. The caller goes on calling
// wait(), which collects those records and kills workers that outlast the grace period.
void WorkerPool::stop(std::chrono::milliseconds grace) {
    const auto deadline = Clock::now() + grace;
    for (auto& worker : state_->workers) {
        if (!worker.job || worker.pid < 0) continue;
        ::kill(worker.pid, SIGTERM);
        worker.stopping = true;
        // The deadline can only move closer, so neither a long grace period nor a second call
        // gives a job more time than it had.
        if (!worker.deadline || deadline < *worker.deadline) worker.deadline = deadline;
    }
}

}  // namespace cpchsim::study
