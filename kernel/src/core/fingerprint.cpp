#include "fingerprint.hpp"

#include <cmath>
#include <string>

namespace cpchsim::detail {

namespace {

// A double's bits; every NaN counts as one value, since the sign and payload
// of a NaN depend on whether the compiler folded the operation or the
// processor computed it.
std::uint64_t value_bits(double value) {
    return std::isnan(value) ? 0x7FF8000000000000ull : std::bit_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t Fingerprint::result(std::uint64_t events, const std::vector<ProcessResults>& processes) const {
    Fingerprint closed = *this;
    if (closed.instant_events_ != 0) closed.close_instant();
    std::uint64_t state = round(closed.state_, events);
    for (const ProcessResults& process : processes) {
        state = round(state, process.scalars.size());
        for (const ScalarRecord& scalar : process.scalars) {
            // The name in little-endian words of eight bytes, the last one
            // padded with zeros, then its length.
            const std::string& name = scalar.name;
            for (std::size_t at = 0; at < name.size(); at += 8) {
                std::uint64_t word = 0;
                for (std::size_t i = 0; i < 8 && at + i < name.size(); ++i)
                    word |= std::uint64_t{static_cast<unsigned char>(name[at + i])} << (8 * i);
                state = round(state, word);
            }
            state = round(state, name.size());
            state = round(state, value_bits(scalar.value));
        }
    }
    return avalanche(state);
}

}  // namespace cpchsim::detail
