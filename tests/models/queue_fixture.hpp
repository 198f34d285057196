// A queue on the real kernel, fed and observed by the scripted test process.
// With max_retrans_time 1 every back-off draw is 1, so a back-off lasts
// exactly 1 + waiting_time slots, rounded up to whole slots, counted from
// the start of the slot the packet contended in.
#pragma once

#include <utility>
#include <vector>

#include "model_test_support.hpp"

namespace cpchsim::models_test {

inline constexpr double kWaitingTime = 2.5;
inline constexpr int kBackOffSlots = 4;  // 1 + 2.5, rounded up

// The queue's contest_order setting of that name.
inline std::pair<std::string, Value> contest_order(const std::string& name) {
    return {"contest_order", named_value("umts_queue_cpch", "contest_order", name)};
}

// Unless the attributes choose a contest order, the queue judges each packet
// as it is heard: these tests look into a slot while it is played out, and
// with one packet per instant the order is the script's.
inline std::vector<std::pair<std::string, Value>> judged_as_heard_unless_chosen(
    std::vector<std::pair<std::string, Value>> attributes) {
    for (const auto& a : attributes)
        if (a.first == "contest_order") return attributes;
    attributes.push_back(contest_order("arrival"));
    return attributes;
}

class QueueRun {
public:
    explicit QueueRun(double duration,
                      std::vector<std::pair<std::string, Value>> attributes = default_attributes(),
                      std::uint64_t seed = 1, Catalog catalog = model_catalog(),
                      const std::string& queue_model = "umts_queue_cpch")
        : run_(config(duration, seed), std::move(catalog)),
          queue_(run_.add(queue_model, judged_as_heard_unless_chosen(std::move(attributes)))),
          script_(run_.add_script()),
          probe_(run_.simulation(), queue_) {
        run_.connect(script_, queue_);
    }

    static std::vector<std::pair<std::string, Value>> default_attributes() {
        return {{"waiting_time", kWaitingTime}, {"max_retrans_time", std::int32_t{1}}};
    }

    void send_at(double time, SentPacket packet) {
        run_.script.actions.emplace_back(time, [packet] { send_packet(packet); });
    }
    // Records the queue's state at that time; snapshots() keeps them in order.
    void snapshot_at(double time) {
        run_.script.actions.emplace_back(time, [this] { snapshots_.push_back(probe_.read()); });
    }
    void snapshot_at_end() {
        run_.script.at_end = [this] { snapshots_.push_back(probe_.read()); };
    }

    const RunResults& run() { return run_.run(); }
    const std::vector<QueueState>& snapshots() const { return snapshots_; }
    const ProcessResults& queue_results() { return process_results(run_.simulation().results(), queue_); }
    Simulation& simulation() { return run_.simulation(); }
    std::size_t queue() const { return queue_; }

private:
    static RunConfig config(double duration, std::uint64_t seed) {
        RunConfig config;
        config.duration = duration;
        config.seed = seed;
        return config;
    }

    ScriptedRun run_;
    std::size_t queue_;
    std::size_t script_;
    QueueProbe probe_;
    std::vector<QueueState> snapshots_;
};

}  // namespace cpchsim::models_test
