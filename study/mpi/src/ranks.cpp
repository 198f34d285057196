#include <cpchsim/study/mpi/ranks.hpp>

#include <mpi.h>

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace cpchsim::mpi {

namespace {

using namespace std::chrono_literals;

enum Tag : int { JobTag = 1, RecordTag = 2, StopTag = 3, EndTag = 4 };
constexpr int coordinator = 0;
// How long a process with nothing to do sleeps before it looks again: short
// beside a run, long enough to leave the core to the workers.
constexpr auto idle_pause = 200us;
// A message larger than MPI's eager limit moves only while its sender calls
// into MPI: with sends under way, look again much sooner.
constexpr auto sending_pause = 20us;

// Sleeps; false when a signal cut the sleep short.
bool pause_for(std::chrono::microseconds span) {
    const timespec request{0, static_cast<long>(std::chrono::nanoseconds(span).count())};
    return nanosleep(&request, nullptr) == 0 || errno != EINTR;
}

void check(int code, const char* what) {
    if (code == MPI_SUCCESS) return;
    char text[MPI_MAX_ERROR_STRING];
    int length = 0;
    MPI_Error_string(code, text, &length);
    throw std::runtime_error(fmt::format("MPI: {} failed: {}", what, std::string(text, length)));
}

// Messages sent without blocking; each buffer lives until its send completes,
// so that two processes sending to each other at once never wait on each other.
class Outbox {
public:
    Outbox() = default;
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
    ~Outbox() { flush(); }

    void send(int to, int tag, std::string bytes) {
        auto& message = messages_.emplace_back(Message{std::move(bytes), MPI_REQUEST_NULL});
        check(MPI_Isend(message.bytes.data(), static_cast<int>(message.bytes.size()), MPI_BYTE, to, tag,
                        MPI_COMM_WORLD, &message.request),
              "sending a message");
    }
    // Forgets the sends that completed.
    void progress() {
        std::erase_if(messages_, [](Message& message) {
            int done = 0;
            MPI_Test(&message.request, &done, MPI_STATUS_IGNORE);
            return done != 0;
        });
    }
    bool empty() const { return messages_.empty(); }
    void flush() {
        for (auto& message : messages_) MPI_Wait(&message.request, MPI_STATUS_IGNORE);
        messages_.clear();
    }

private:
    struct Message {
        std::string bytes;
        MPI_Request request;
    };
    std::list<Message> messages_;  // stable addresses: MPI holds the buffers
};

struct Received {
    int from = 0;
    int tag = 0;
    std::string bytes;
};

// A waiting message from `from` (any rank: MPI_ANY_SOURCE) with `tag` (any:
// MPI_ANY_TAG), or none.
std::optional<Received> receive_waiting(int from, int tag) {
    int waiting = 0;
    MPI_Status status;
    check(MPI_Iprobe(from, tag, MPI_COMM_WORLD, &waiting, &status), "looking for a message");
    if (!waiting) return std::nullopt;
    int count = 0;
    MPI_Get_count(&status, MPI_BYTE, &count);
    Received message{status.MPI_SOURCE, status.MPI_TAG, std::string(static_cast<std::size_t>(count), '\0')};
    check(MPI_Recv(message.bytes.data(), count, MPI_BYTE, status.MPI_SOURCE, status.MPI_TAG, MPI_COMM_WORLD,
                   MPI_STATUS_IGNORE),
          "receiving a message");
    return message;
}

std::string processor_name() {
    char name[MPI_MAX_PROCESSOR_NAME];
    int length = 0;
    MPI_Get_processor_name(name, &length);
    return std::string(name, length);
}

// A Record message holds one or more records, each as a 4-byte
// little-endian length and its bytes: a rank sends every record it has
// ready in one message, so that at high rates rank 0 takes one message for
// many runs.
void append_record(std::string& message, const study::RunRecord& record) {
    const std::string bytes = study::to_bytes(record);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) message += static_cast<char>((size >> (8 * i)) & 0xFF);
    message += bytes;
}

std::vector<study::RunRecord> records_of(std::string_view message) {
    std::vector<study::RunRecord> records;
    while (!message.empty()) {
        if (message.size() < 4) throw std::runtime_error("a record message is cut short");
        std::uint32_t size = 0;
        for (int i = 0; i < 4; ++i)
            size |= static_cast<std::uint32_t>(static_cast<unsigned char>(message[i])) << (8 * i);
        if (message.size() - 4 < size) throw std::runtime_error("a record message is cut short");
        records.push_back(study::record_from_bytes(message.substr(4, size)));
        message.remove_prefix(4 + size);
    }
    return records;
}

// Rank 0's view of the other ranks: one executor whose slots are theirs.
class RankExecutor final : public study::JobExecutor {
public:
    explicit RankExecutor(std::vector<std::size_t> capacity)
        : capacity_(std::move(capacity)), held_(capacity_.size(), 0) {}
    // Runs still out (the coordinator gave up early) are stopped and their
    // records taken and dropped, so that every message sent is received;
    // then every rank is told to leave.
    ~RankExecutor() override {
        try {
            if (busy() > 0) stop(1000ms);
            while (busy() > 0) {
                try {
                    wait(100ms);
                } catch (const std::runtime_error&) {
                    // A record that does not read is dropped like the others.
                }
            }
            for (std::size_t rank = 1; rank < capacity_.size(); ++rank)
                outbox_.send(static_cast<int>(rank), EndTag, {});
            outbox_.flush();
        } catch (...) {
            // The ranks cannot be told to leave: only ending the MPI job frees them.
            MPI_Abort(MPI_COMM_WORLD, 1);
        }
    }

    std::size_t size() const override {
        std::size_t total = 0;
        for (auto slots : capacity_) total += slots;
        return total;
    }
    std::size_t busy() const override {
        std::size_t total = arrived_.size();
        for (auto held : held_) total += held;
        return total;
    }

    void submit(study::Job job) override {
        const std::size_t rank = freest_rank();
        if (held_[rank] >= capacity_[rank]) throw std::logic_error("submit() to a full executor");
        outbox_.send(static_cast<int>(rank), JobTag, study::to_bytes(job));
        ++held_[rank];
    }

    std::optional<study::RunRecord> wait(std::chrono::milliseconds timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (busy() > 0) {
            if (!arrived_.empty()) {
                study::RunRecord record = std::move(arrived_.front());
                arrived_.pop_front();
                return record;
            }
            outbox_.progress();
            if (auto message = receive_waiting(MPI_ANY_SOURCE, RecordTag)) {
                auto records = records_of(message->bytes);
                auto& held = held_[static_cast<std::size_t>(message->from)];
                held -= std::min(held, records.size());
                for (auto& record : records) arrived_.push_back(std::move(record));
                continue;
            }
            if (std::chrono::steady_clock::now() >= deadline ||
                !pause_for(outbox_.empty() ? idle_pause : sending_pause))
                break;
        }
        return std::nullopt;
    }

    void stop(std::chrono::milliseconds grace) override {
        for (std::size_t rank = 1; rank < capacity_.size(); ++rank)
            if (held_[rank] > 0) outbox_.send(static_cast<int>(rank), StopTag, std::to_string(grace.count()));
    }

private:
    std::size_t freest_rank() const {
        std::size_t best = 1;
        for (std::size_t rank = 1; rank < capacity_.size(); ++rank)
            if (capacity_[rank] - held_[rank] > capacity_[best] - held_[best]) best = rank;
        return best;
    }

    std::vector<std::size_t> capacity_;     // per rank; rank 0 holds none
    std::vector<std::size_t> held_;         // jobs sent and not yet returned, per rank
    std::deque<study::RunRecord> arrived_;  // records received, not yet returned by wait()
    Outbox outbox_;
};

// A serving rank: runs what rank 0 sends on the local executor until told
// to end, and sends every record back.
void serve(study::JobExecutor& local) {
    std::deque<study::Job> queued;
    Outbox outbox;
    bool ending = false;
    for (;;) {
        while (auto message = receive_waiting(coordinator, MPI_ANY_TAG)) {
            if (message->tag == JobTag) {
                queued.push_back(study::job_from_bytes(message->bytes));
            } else if (message->tag == StopTag) {
                std::string interrupted;
                for (const auto& job : queued)
                    append_record(interrupted,
                                  study::failed_record(job, study::RunStatus::Interrupted,
                                                       "interrupted: the study was stopped", {}));
                if (!interrupted.empty()) outbox.send(coordinator, RecordTag, std::move(interrupted));
                queued.clear();
                local.stop(std::chrono::milliseconds(std::stoll(message->bytes)));
            } else if (message->tag == EndTag) {
                ending = true;
            }
        }
        while (!queued.empty() && !local.full()) {
            local.submit(std::move(queued.front()));
            queued.pop_front();
        }
        outbox.progress();
        if (local.busy() == 0) {
            if (ending) break;
            pause_for(outbox.empty() ? idle_pause : sending_pause);
            continue;
        }
        // While a record is on its way, only a look at the workers, so that
        // MPI moves the record soon.
        std::string records;
        for (auto record = local.wait(outbox.empty() ? 1ms : 0ms); record;
             record = local.busy() > 0 ? local.wait(0ms) : std::nullopt)
            append_record(records, *record);
        if (!records.empty())
            outbox.send(coordinator, RecordTag, std::move(records));
        else if (!outbox.empty())
            pause_for(sending_pause);
    }
    outbox.flush();
}

class Session {
public:
    // Funneled: the coordinator commits records on a thread of its own, which
    // never calls MPI.
    Session() {
        int provided = 0;
        check(MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided), "MPI_Init_thread");
    }
    ~Session() { MPI_Finalize(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int rank() const {
        int rank = 0;
        MPI_Comm_rank(MPI_COMM_WORLD, &rank);
        return rank;
    }
    int size() const {
        int size = 0;
        MPI_Comm_size(MPI_COMM_WORLD, &size);
        return size;
    }
};

// Every rank's capacity (workers + one queued job; 0 for rank 0), on rank 0.
std::vector<std::size_t> gather_capacity(const Session& session, std::size_t workers) {
    const unsigned long long mine = session.rank() == coordinator ? 0 : workers + 1;
    std::vector<unsigned long long> all(
        session.rank() == coordinator ? static_cast<std::size_t>(session.size()) : 0);
    check(MPI_Gather(&mine, 1, MPI_UNSIGNED_LONG_LONG, all.data(), 1, MPI_UNSIGNED_LONG_LONG, coordinator,
                     MPI_COMM_WORLD),
          "gathering the ranks' worker counts");
    return {all.begin(), all.end()};
}

int coordinate_ranks(const Session& session, const Coordinate& coordinate) {
    auto capacity = gather_capacity(session, 0);
    if (session.size() < 2)
        throw std::runtime_error(
            "--mpi needs at least 2 ranks: rank 0 keeps the store and the others run the jobs "
            "(start it with mpirun -n K or srun, K >= 2)");
    RankExecutor ranks(std::move(capacity));  // its end tells every rank to leave
    return coordinate(ranks);
}

int serve_rank(const Session& session, const MakeLocalExecutor& make_local) {
    // Ctrl-C and SIGTERM reach every rank; rank 0 decides, and ends the runs
    // here through a Stop message so that their records still come back.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    try {
        auto local = make_local();
        gather_capacity(session, local->size());
        serve(*local);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cpchsim: rank %d on %s: %s\n", session.rank(), processor_name().c_str(),
                     error.what());
    }
    // The coordinator waits for this rank's runs: only ending the MPI job frees it.
    MPI_Abort(MPI_COMM_WORLD, 1);
    return 1;
}

}  // namespace

bool built_with_mpi() { return true; }

int run_ranks(const Coordinate& coordinate, const MakeLocalExecutor& make_local) {
    Session session;
    if (session.rank() == coordinator) return coordinate_ranks(session, coordinate);
    return serve_rank(session, make_local);
}

}  // namespace cpchsim::mpi
