// The subcommands of cpchsim. Each returns the program's exit status; faults
// of the scenario or the command line are thrown as ScenarioError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cpchsim::cli {

// What shapes a scenario on the command line.
struct ScenarioOptions {
    std::optional<std::string> scenario;  // none: the built-in default
    std::vector<std::string> sets;        // --set PROCESS.ATTRIBUTE=VALUE
    std::optional<std::uint64_t> seed;
    std::optional<double> duration;
    std::optional<std::string> tie_order;  // fifo, lifo or random (overrides [run] tie_order)
};

struct RunOptions {
    ScenarioOptions scenario;
    std::optional<std::string> out_dir;
    std::string format = "table";  // table, csv or json
    bool trace = false;
    std::vector<std::string> trace_processes;
    std::vector<std::string> trace_inhibit;
    std::optional<std::string> trace_file;
    // --animate and --packets: a file of their own, or "" for animation.tsv
    // and packets.tsv in --out DIR.
    std::optional<std::string> animate;
    std::optional<std::string> packets;
    std::optional<std::string> view_dir;     // --view DIR: the run viewer's page
    std::optional<std::string> view_window;  // --view-window FROM:TO
    bool vectors = false;
    bool quiet = false;
    std::optional<std::string> fingerprint;   // --fingerprint HEX: the run is checked against it
    std::optional<std::string> record_limit;  // --record-limit SIZE: of each trace and record file
};

// A size given on the command line: a whole number of bytes, or with K, M,
// G or T after it (powers of 1024; "512M"). Throws ScenarioError naming
// `option` for anything else, and for 0.
std::uint64_t parse_size(std::string_view text, std::string_view option);

// A seed given on the command line: a whole number in 0 .. 2^63-1, the range
// of the scenario file's seed. Throws ScenarioError for anything else.
std::uint64_t parse_seed(std::string_view text);

// A fingerprint given on the command line: up to 16 hexadecimal digits,
// "0x" before them allowed. Throws ScenarioError for anything else.
std::uint64_t parse_fingerprint(std::string_view text);

int run_command(const RunOptions& options);
int check_command(const ScenarioOptions& options);
int init_command(const std::optional<std::string>& file, bool force);
int models_command(const std::optional<std::string>& scenario);
int find_file_command(const std::string& name, const std::optional<std::string>& scenario);

}  // namespace cpchsim::cli
