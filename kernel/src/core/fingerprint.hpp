// The run's fingerprint (RunResults::fingerprint): a hash over every instant
// of the run with the events taken from the event list at it, and the
// end-of-run scalars, as documented at RunResults in <cpchsim/host.hpp>.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "cpchsim/host.hpp"

namespace cpchsim::detail {

class Fingerprint {
public:
    // One event: called once per event, in the order they run. The events of
    // one instant are summed, so their order within it does not count.
    void event(double time, std::uint32_t object_id, std::int32_t type, std::int32_t code) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(time);
        if (bits != instant_bits_ && instant_events_ != 0) close_instant();
        instant_bits_ = bits;
        ++instant_events_;
        const std::uint64_t h =
            round(round(prime1, (std::uint64_t{object_id} << 32) | static_cast<std::uint32_t>(type)),
                  static_cast<std::uint32_t>(code));
        instant_sum_ += avalanche(h);
    }

    // The fingerprint of the events so far with these end-of-run results.
    std::uint64_t result(std::uint64_t events, const std::vector<ProcessResults>& processes) const;

    // The xxHash64 final mix: every input bit reaches every output bit.
    static std::uint64_t avalanche(std::uint64_t h) {
        h ^= h >> 33;
        h *= 0xC2B2AE3D27D4EB4Full;
        h ^= h >> 29;
        h *= 0x165667B19E3779F9ull;
        h ^= h >> 32;
        return h;
    }

private:
    // The instant's time, its number of events and the sum of their hashes.
    void close_instant() {
        absorb(instant_bits_);
        absorb(instant_events_);
        absorb(instant_sum_);
        instant_events_ = 0;
        instant_sum_ = 0;
    }

    static constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87ull;
    static constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4Full;

    // The xxHash64 round: a multiply, a rotation and a multiply per word.
    static std::uint64_t round(std::uint64_t state, std::uint64_t word) {
        return std::rotl(state + word * prime2, 31) * prime1;
    }
    void absorb(std::uint64_t word) { state_ = round(state_, word); }

    std::uint64_t state_ = prime1;
    std::uint64_t instant_bits_ = 0;
    std::uint64_t instant_events_ = 0;
    std::uint64_t instant_sum_ = 0;
};

}  // namespace cpchsim::detail
