// Fuzz target: distribution texts and raw load requests. The input is split
// at its first newline: the first line is a distribution text, loaded plain
// and scaled; the rest gives a name and two numbers for oms_dist_load. Every
// handle is drawn from, asked for its moments and released again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cpchsim/host.hpp"
#include "fuzz_support.hpp"
#include "oms_dist.h"

namespace {

void exercise(DistHandle* handle) {
    if (handle == nullptr) return;
    for (int i = 0; i < 4; ++i) (void)oms_dist_outcome(handle);
    (void)oms_dist_mean_compute(handle);
    (void)oms_dist_variance_compute(handle);
    oms_dist_destroy(handle);
}

// Reads a double from the bytes (zero-padded), so that the fuzzer reaches
// every bit pattern: infinities, NaNs, subnormals.
double raw_double(std::string_view bytes, std::size_t at) {
    unsigned char word[sizeof(double)] = {};
    for (std::size_t i = 0; i < sizeof word && at + i < bytes.size(); ++i)
        word[i] = static_cast<unsigned char>(bytes[at + i]);
    double value = 0.0;
    std::memcpy(&value, word, sizeof value);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_kernel();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string text = input.substr(0, newline);
    const std::string rest = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    exercise(oms_dist_load_from_string(text.c_str()));
    exercise(oms_dist_scaled_load_from_string(text.c_str(), 0.5));

    std::vector<char> parameters(text.size() + 1);
    std::memcpy(parameters.data(), text.c_str(), text.size() + 1);
    double first = 0.0;
    double second = 0.0;
    oms_dist_parameters_get(parameters.data(), &first, &second);

    // The name is the rest up to a NUL; the sixteen bytes after it are the
    // two numbers, read raw.
    const std::size_t end = rest.find('\0');
    const std::string name = rest.substr(0, end);
    const std::string_view numbers =
        end == std::string::npos ? std::string_view() : std::string_view(rest).substr(end + 1);
    exercise(oms_dist_load(name.c_str(), raw_double(numbers, 0), raw_double(numbers, 8)));
    exercise(oms_dist_load(name.c_str(), first, second));
    return 0;
}
