// Every scalar and statistic the models write is a name of their vocabulary,
// and every name of the vocabulary is written: a name spelled anew in a model
// (or left behind in the table) fails here; and the glossary of
// docs/model.md says what the vocabulary says.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <cpchsim/models/vocabulary.hpp>

#include "model_test_support.hpp"

namespace cpchsim::models_test {
namespace {

using umts::OutputKind;

// (model, kind, name) of every name one run of a source and a queue wrote.
using Written = std::set<std::tuple<std::string, OutputKind, std::string>>;

Written written_by_run(std::int32_t cpch_flag) {
    RunConfig config;
    config.duration = 2.0;
    config.seed = 7;
    ScriptedRun run(config);
    const std::size_t source = run.add(umts::model::kSource);
    const std::size_t queue = run.add(umts::model::kQueue, {{"cpch_flag", Value{cpch_flag}}});
    run.connect(source, queue);
    const RunResults& results = run.run();
    EXPECT_EQ(results.model_errors, 0u);
    Written written;
    for (const ProcessResults& process : results.processes) {
        for (const auto& s : process.scalars) written.emplace(process.model, OutputKind::Scalar, s.name);
        for (const auto& s : process.statistics)
            written.emplace(process.model, OutputKind::Statistic, s.name);
    }
    return written;
}

TEST(Vocabulary, HoldsEveryNameTheModelsWriteAndNoOther) {
    Written written = written_by_run(1);
    written.merge(written_by_run(0));
    for (const auto& [model, kind, name] : written)
        EXPECT_NE(umts::find_output(model, kind, name), nullptr)
            << model << " writes \"" << name << "\", which the vocabulary does not hold";
    for (const umts::Output& output : umts::kOutputs)
        EXPECT_EQ(written.count({output.model, output.kind, output.name}), 1u)
            << "the vocabulary holds \"" << output.name << "\", which " << output.model << " never writes";
}

// The rows of docs/model.md's glossary for the models' own names, as the
// vocabulary would write them: | source | "NAME" | scalar | UNIT | MEANING |.
std::vector<std::string> glossary_rows() {
    std::ifstream page(CPCHSIM_MODEL_PAGE);
    std::vector<std::string> rows;
    for (std::string line; std::getline(page, line);)
        if (line.starts_with("| source | \"") || line.starts_with("| queue | \"")) rows.push_back(line);
    return rows;
}

TEST(Vocabulary, IsTheGlossaryOfTheModelPage) {
    std::vector<std::string> expected;
    for (const umts::Output& output : umts::kOutputs)
        expected.push_back(
            std::string("| ") + (output.model == std::string(umts::model::kSource) ? "source" : "queue") +
            " | \"" + output.name + "\" | " + (output.kind == OutputKind::Scalar ? "scalar" : "statistic") +
            " | " + output.unit + " | " + output.meaning + " |");
    EXPECT_EQ(glossary_rows(), expected) << "docs/model.md's glossary and the models' vocabulary differ";
}

}  // namespace
}  // namespace cpchsim::models_test
