// A test fixture that builds one run of probe processes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "probe_model.hpp"

class ProbeRun : public ::testing::Test {
protected:
    void SetUp() override { probe::recorder().reset(); }
    void TearDown() override { probe::recorder().reset(); }

    // Builds the Simulation on first use, from config as it stands then.
    cpchsim::Simulation& sim() {
        if (!sim_) sim_ = std::make_unique<cpchsim::Simulation>(catalog, config);
        return *sim_;
    }

    // Adds a probe process; its object id is its index + 1.
    PrimObjid add(const std::string& name, probe::Hook hook = {},
                  std::vector<std::pair<std::string, cpchsim::Value>> attributes = {}) {
        const std::size_t index = sim().add_process({name, "probe", std::move(attributes)});
        const auto id = static_cast<PrimObjid>(index + 1);
        if (hook) probe::recorder().hooks[id] = std::move(hook);
        return id;
    }

    void connect(std::size_t from, int out, std::size_t to, int in) {
        sim().connect(cpchsim::Connection{from, out, to, in});
    }

    const cpchsim::RunResults& run() { return sim().run(); }

    // Destroys the Simulation (reclaiming its packets).
    void drop() { sim_.reset(); }

    cpchsim::Catalog catalog = probe::catalog();
    cpchsim::RunConfig config = [] {
        cpchsim::RunConfig c;
        c.duration = 10.0;
        return c;
    }();

private:
    std::unique_ptr<cpchsim::Simulation> sim_;
};

// Runs f once, at the process's first (begin-simulation) invocation.
template <class F>
probe::Hook at_begin(F f) {
    return [f](probe::Block& block) {
        if (prim_intrpt_type() == PRIM_INTRPT_BEGIN_SIM) f(block);
    };
}

inline int count_kind(const cpchsim::RunResults& results, cpchsim::MessageKind kind) {
    int n = 0;
    for (const auto& m : results.messages) n += m.kind == kind ? 1 : 0;
    return n;
}

inline std::string all_text(const cpchsim::RunResults& results) {
    std::string text;
    for (const auto& m : results.messages) {
        for (const auto& line : m.lines) text += line + "\n";
    }
    return text;
}
