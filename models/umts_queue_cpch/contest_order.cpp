#include "contest_order.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <optional>
#include <tuple>
#include <vector>

#include "umts_packet.hpp"

namespace cpchsim::umts {
namespace {

// A double as a whole number in the same order (IEEE 754's total order), so
// that every field, a NaN a model wrote included, sorts strictly.
std::int64_t ordered(double value) {
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits < 0 ? bits ^ INT64_MAX : bits;
}

// A packet with the fields its place depends on, each read once: the
// creation time and id at once, the rest only when two packets tie on both
// (packets of different sources, sent at one instant with the same id).
struct Heard {
    PrimPacket* packet;
    std::int64_t generated_time;
    std::int32_t id;

    struct Rest {
        std::int32_t type;
        std::int32_t power;
        std::int32_t failure;
        std::int32_t priority;
        std::int64_t emission_time;
        std::int32_t size;
        auto key() const { return std::tie(type, power, failure, priority, emission_time, size); }
    };
    mutable std::optional<Rest> rest;

    const Rest& rest_fields() const {
        if (!rest)
            rest = Rest{int_field(packet, field::kType),
                        int_field(packet, field::kPower),
                        int_field(packet, field::kFailure),
                        int_field(packet, field::kPriority),
                        ordered(double_field(packet, field::kEmissionTime)),
                        int_field(packet, field::kSize)};
        return *rest;
    }
};

Heard read_heard(PrimPacket* packet) {
    return {packet, ordered(double_field(packet, field::kGeneratedTime)), int_field(packet, field::kId), {}};
}

// Every field but generated_time, in the canonical order: id, type, power,
// failure, priority, emission_time, size.
bool tie_before(const Heard& a, const Heard& b) {
    if (a.id != b.id) return a.id < b.id;
    return a.rest_fields().key() < b.rest_fields().key();
}

bool oldest_first(const Heard& a, const Heard& b) {
    if (a.generated_time != b.generated_time) return a.generated_time < b.generated_time;
    return tie_before(a, b);
}

bool newest_first(const Heard& a, const Heard& b) {
    if (a.generated_time != b.generated_time) return a.generated_time > b.generated_time;
    return tie_before(a, b);
}

// Fisher-Yates from the last place down: place i takes one of places 0..i,
// each with chance 1 / (i + 1).
void shuffle(std::vector<Heard>& heard) {
    for (std::size_t i = heard.size() - 1; i > 0; --i) {
        const double places = static_cast<double>(i + 1);
        const auto drawn = static_cast<std::size_t>(prim_dist_uniform(places));
        std::swap(heard[i], heard[std::min(drawn, i)]);
    }
}

}  // namespace

void order_contest(std::span<PrimPacket*> packets, ContestOrder order) {
    if (packets.size() < 2) return;
    // Reused from slot to slot: a slot's contenders are few, and the frame
    // runs one invocation at a time.
    static std::vector<Heard> heard;
    heard.clear();
    for (PrimPacket* packet : packets) heard.push_back(read_heard(packet));

    // Equal packets may swap places in the sort; being equal, that changes
    // nothing the contest can see.
    std::sort(heard.begin(), heard.end(), order == ContestOrder::NewestFirst ? newest_first : oldest_first);
    if (order == ContestOrder::Random) shuffle(heard);
    for (std::size_t i = 0; i < packets.size(); ++i) packets[i] = heard[i].packet;
}

}  // namespace cpchsim::umts
