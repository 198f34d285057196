// What `cpchsim check` and `cpchsim models` print: listings of what would run
// and of what was found, for people.
#pragma once

#include <string>
#include <vector>

#include <cpchsim/host.hpp>

#include <cpchsim/scenario/plan.hpp>

namespace cpchsim::run_output {

// The run settings, every process with every attribute value (defaults
// marked) and the connections.
std::string plan_text(const scenario::RunPlan& plan);

// Every model with its attributes, the packet formats and the kernel's
// distributions.
std::string models_text(const Catalog& catalog, const std::vector<std::string>& model_dirs);

}  // namespace cpchsim::run_output
