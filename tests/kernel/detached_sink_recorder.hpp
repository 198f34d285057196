// Records what the kernel reports outside any run, for the length of a test.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cpchsim/host.hpp"
#include "cpchsim/host_testing.hpp"

struct DetachedSinkRecorder {
    struct Call {
        std::string operation;
        std::vector<std::string> lines;
    };
    std::vector<Call> calls;

    DetachedSinkRecorder() {
        cpchsim::testing::set_detached_sink(
            [this](std::string_view operation, const std::vector<std::string>& lines) {
                calls.push_back({std::string(operation), lines});
            });
    }
    ~DetachedSinkRecorder() { cpchsim::testing::set_detached_sink({}); }
    DetachedSinkRecorder(const DetachedSinkRecorder&) = delete;
    DetachedSinkRecorder& operator=(const DetachedSinkRecorder&) = delete;

    // All lines of all calls, joined, for substring checks.
    std::string text() const {
        std::string all;
        for (const Call& call : calls)
            for (const std::string& line : call.lines) all += line + "\n";
        return all;
    }
};
