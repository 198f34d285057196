// Checks a table of run fingerprints: every line names a scenario file
// (relative to the table's directory), a seed and the fingerprint that run
// must have.
//
//     fingerprint_table TABLE            exit 0 when every run matches, 1 otherwise
//     fingerprint_table TABLE --first    the same for the first row of each scenario
//     fingerprint_table TABLE --update   rewrites TABLE with the fingerprints found
//
// Lines are "SCENARIO<TAB>SEED<TAB>FINGERPRINT" (16 hex digits); '#' starts a
// comment line. Runs go through the same reading and planning as the
// cpchsim command, without its output.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <cpchsim/host.hpp>

#include <cpchsim/scenario/plan.hpp>
#include <cpchsim/scenario/scenario.hpp>
#include <cpchsim/scenario/search_paths.hpp>

namespace {

namespace fs = std::filesystem;
using namespace cpchsim;

struct Row {
    std::string scenario;
    std::uint64_t seed = 0;
    std::string fingerprint;
};

struct Table {
    std::vector<std::string> comments;  // kept at the top on update
    std::vector<Row> rows;
};

Table read_table(const fs::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error(fmt::format("{}: cannot be read", file.string()));
    Table table;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line.front() == '#') {
            table.comments.push_back(line);
            continue;
        }
        std::istringstream fields(line);
        Row row;
        if (!(fields >> row.scenario >> row.seed >> row.fingerprint))
            throw std::runtime_error(
                fmt::format("{}:{}: not SCENARIO SEED FINGERPRINT", file.string(), number));
        table.rows.push_back(row);
    }
    return table;
}

std::string fingerprint_of(const fs::path& scenario_file, std::uint64_t seed) {
    scenario::Scenario scenario = scenario::read_scenario_file(scenario_file);
    scenario.run.seed = seed;
    const Catalog catalog = scenario::load_models(scenario::model_directories(&scenario));
    const scenario::RunPlan plan = scenario::make_plan(scenario, catalog);
    Simulation simulation(catalog, scenario::run_config(plan));
    scenario::add_plan(simulation, plan);
    return fmt::format("{:016x}", simulation.run().fingerprint);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string option = argc == 3 ? argv[2] : "";
    const bool update = option == "--update";
    const bool first_only = option == "--first";
    if (argc < 2 || argc > 3 || (argc == 3 && !update && !first_only)) {
        std::fputs("usage: fingerprint_table TABLE [--first | --update]\n", stderr);
        return 2;
    }
    try {
        const fs::path table_file = argv[1];
        Table table = read_table(table_file);
        int mismatches = 0;
        std::size_t runs = 0;
        const Row* previous = nullptr;
        for (Row& row : table.rows) {
            const bool first_of_scenario = previous == nullptr || previous->scenario != row.scenario;
            previous = &row;
            if (first_only && !first_of_scenario) continue;
            ++runs;
            const std::string found = fingerprint_of(table_file.parent_path() / row.scenario, row.seed);
            if (found != row.fingerprint) {
                std::printf("%s seed %llu: fingerprint %s, the table says %s\n", row.scenario.c_str(),
                            static_cast<unsigned long long>(row.seed), found.c_str(),
                            row.fingerprint.c_str());
                ++mismatches;
                row.fingerprint = found;
            }
        }
        std::printf("%zu runs, %d mismatches\n", runs, mismatches);
        if (update) {
            std::ofstream out(table_file, std::ios::trunc);
            for (const auto& comment : table.comments) out << comment << '\n';
            for (const auto& row : table.rows)
                out << row.scenario << '\t' << row.seed << '\t' << row.fingerprint << '\n';
            return out ? 0 : 1;
        }
        return mismatches == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fingerprint_table: %s\n", error.what());
        return 1;
    }
}
