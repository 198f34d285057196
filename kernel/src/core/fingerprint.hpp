// The run's fingerprint (RunResults::fingerprint): a hash over every event
// taken from the event list and the end-of-run scalars, as documented at
// RunResults in <cpchsim/host.hpp>.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "cpchsim/host.hpp"

namespace cpchsim::detail {

class Fingerprint {
public:
    // One event: called once per event, in the order they run.
    void event(double time, std::uint32_t object_id, std::int32_t type, std::int32_t code) {
        absorb(std::bit_cast<std::uint64_t>(time));
        absorb((std::uint64_t{object_id} << 32) | static_cast<std::uint32_t>(type));
        absorb(static_cast<std::uint32_t>(code));
    }

    // The fingerprint of the events so far with these end-of-run results.
    std::uint64_t result(std::uint64_t events, const std::vector<ProcessResults>& processes) const;

private:
    static constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87ull;
    static constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4Full;

    // The xxHash64 round: a multiply, a rotation and a multiply per word.
    static std::uint64_t round(std::uint64_t state, std::uint64_t word) {
        return std::rotl(state + word * prime2, 31) * prime1;
    }
    void absorb(std::uint64_t word) { state_ = round(state_, word); }

    std::uint64_t state_ = prime1;
};

}  // namespace cpchsim::detail
