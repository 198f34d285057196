// The scenario the command's tests break off: a source and a queue, and a
// run_ender named "ender" to do the breaking.
#pragma once

#include <string>

#include <fmt/format.h>

namespace cpchsim::test_support {

// `ender_attributes` are the run_ender's [process.attributes] lines (none:
// its defaults); `duration` is the run's, as written in TOML.
inline std::string run_ender_scenario(const std::string& duration, const std::string& ender_attributes) {
    return fmt::format(R"([run]
duration = {}
model_dirs = ["{}"]

[[process]]
name = "src"
model = "umts_source"

[[process]]
name = "queue"
model = "umts_queue_cpch"

[[process]]
name = "ender"
model = "run_ender"
[process.attributes]
{}
)",
                       duration, RUN_ENDER_MODEL_DIR, ender_attributes);
}

}  // namespace cpchsim::test_support
