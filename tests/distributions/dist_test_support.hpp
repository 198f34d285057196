// Test doubles for the distribution tests: a recorder of what the module
// reports outside a run, and scripted uniform draws for the samplers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cpchsim/host.hpp"
#include "cpchsim/host_testing.hpp"
#include "oms_dist.h"

namespace dist_test {

struct Report {
    std::string operation;  // the C operation that made it: "prim_sim_end", ...
    std::vector<std::string> lines;

    bool operator==(const Report&) const = default;
};

inline void PrintTo(const Report& report, std::ostream* out) {
    *out << report.operation << "{";
    for (const std::string& line : report.lines) {
        *out << "\"" << line << "\" ";
    }
    *out << "}";
}

// Every test starts with an empty record of reports, the fixture files as the
// data directory and the kernel's own uniform draws.
class DistTest : public ::testing::Test {
protected:
    void SetUp() override {
        reports().clear();
        cpchsim::testing::set_detached_sink(
            [](std::string_view operation, const std::vector<std::string>& lines) {
                reports().push_back({std::string(operation), lines});
            });
        cpchsim::testing::set_detached_data_dirs({DIST_TEST_DATA_DIR});
        cpchsim::testing::set_uniform_source({});
    }

    void TearDown() override { cpchsim::testing::set_uniform_source({}); }

    static std::vector<Report>& reports() {
        static std::vector<Report> recorded;
        return recorded;
    }

    // The uniform draws come from the list, in order; running out is a fault.
    void script_uniforms(std::vector<double> draws) {
        uniforms_ = std::deque<double>(draws.begin(), draws.end());
        uniform_calls_ = 0;
        cpchsim::testing::set_uniform_source([this] {
            ++uniform_calls_;
            if (uniforms_.empty()) {
                ADD_FAILURE() << "more uniform draws than scripted";
                return 0.5;
            }
            const double u = uniforms_.front();
            uniforms_.pop_front();
            return u;
        });
    }

    // Uniform draws from a fixed-seed generator (SplitMix64), for sample tests.
    void seeded_uniforms(std::uint64_t seed) {
        uniform_calls_ = 0;
        cpchsim::testing::set_uniform_source([this, state = seed]() mutable {
            ++uniform_calls_;
            state += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            return static_cast<double>(z >> 11) * 0x1.0p-53;
        });
    }

    int uniform_calls() const { return uniform_calls_; }

private:
    std::deque<double> uniforms_;
    int uniform_calls_ = 0;
};

inline Report sim_end_report(const std::string& text) {
    return {"prim_sim_end",
            {"Error loading distribution \"" + text + "\"", "Please check the input string ....."}};
}

inline Report fallback_report(const std::string& request, const std::string& constant) {
    return {"prim_sim_message",
            {"Unable to load specified distribution \"" + request + "\".",
             "Loading a \"constant (" + constant + ")\" distribution instead."}};
}

}  // namespace dist_test
