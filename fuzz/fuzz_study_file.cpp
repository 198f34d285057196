// Fuzz target: a study file through reading, checking every point's plan,
// and what the store and the runs take from it (each point's key, identity
// and reproducing command, each replication's seed). Nothing runs. Faults of
// the file are ScenarioError; anything else escaping is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <cpchsim/scenario/scenario.hpp>
#include <cpchsim/study/study.hpp>
#include "fuzz_support.hpp"

namespace {

// Points looked at per input: the product may hold up to max_points.
constexpr std::size_t max_points_looked_at = 2000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cpchsim;
    fuzz::quiet_kernel();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const study::StudyDescription study = study::read_study(fuzz::write_scratch_file(text));
        const std::size_t points = std::min(study.points.size(), max_points_looked_at);
        for (std::size_t i = 0; i < points; ++i) {
            const auto& point = study.points[i];
            (void)study::point_key(study, point);
            (void)study::same_point_text(point.values);
            (void)study::reproducing_command(study, point, study::replication_seed(study.seed, 0));
        }
        (void)study::replication_seed(study.seed, study.replications - 1);
    } catch (const scenario::ScenarioError&) {}
    return 0;
}
