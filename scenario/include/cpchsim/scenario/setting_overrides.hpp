// Overrides that change the scenario itself rather than a process's
// attributes: NAME.count (the number of instances of an entry) and the run
// settings run.duration, run.event_limit and run.tie_order. They are given
// like attribute overrides (--set, or a study's varied keys) and applied
// before the processes are expanded.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <cpchsim/host.hpp>

#include <cpchsim/scenario/plan.hpp>
#include <cpchsim/scenario/scenario.hpp>

namespace cpchsim::scenario {

// The process part that names the run settings: run.duration, ...
inline constexpr std::string_view run_settings_name = "run";
// The attribute part that names an entry's instance count: src.count.
inline constexpr std::string_view count_name = "count";

// Takes the count and run overrides out of `overrides` and applies them to
// the scenario. Throws ScenarioError for an unknown run setting, a count of
// an unknown entry or of one instance (NAME[i]), and a value of the wrong
// type or out of range.
void apply_scenario_overrides(Scenario& scenario, std::vector<AttributeOverride>& overrides);

// "fifo", "lifo", "random"; none for other text.
std::optional<TieOrder> parse_tie_order(std::string_view text);

}  // namespace cpchsim::scenario
