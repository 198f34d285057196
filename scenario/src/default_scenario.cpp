// The built-in default scenario; the same text is scenarios/default.toml.
#include <cpchsim/scenario/scenario.hpp>

namespace cpchsim::scenario {

// Returns a view of a literal with static storage, so callers may keep it for the life of the
// program. The text has no active connection entries and relies on the one-queue rule of
// plan_connections(): src is process 0 and queue is process 1, which gives one connection from
// output 0 of src to input 0 of queue. The commented sample at its end spells out that result and
// has to change together with the rule.
std::string_view default_scenario_text() {
    // The `toml` delimiter is needed because the text itself contains a closing parenthesis
    // followed by a quote, as in "uniform(0, 10)"; a raw string without a delimiter would end
    // there.
    static constexpr std::string_view text =
        R"toml(# cpchsim scenario: one traffic source feeding one CPCH access queue.
#
# Run it with "cpchsim run default.toml"; "cpchsim check default.toml" shows
# every attribute value that would be used, defaults included, and
# "cpchsim models" lists the models with their attributes and ranges.

[run]
duration = 60.0         # simulated seconds (one CPCH slot is 0.000577 s)
seed = 1                # same scenario and seed give the same results
# event_limit = 0       # stop after this many events; 0 = no limit
# data_dirs = ["data"]  # where data files named in distributions are found,
#                       # relative to this file (default: this file's directory)
# model_dirs = []       # more directories of model description files

# The traffic source: waits a Poisson number of slots, then sends a burst of
# one to three access packets on its output stream 0.
[[process]]
name = "src"
model = "umts_source"
# count = 4             # makes src[0] .. src[3]
# start = "uniform(0, 10)"  # when it begins: seconds, or a distribution drawn
#                           # for each instance (default 0)

[process.attributes]
"Interarrival Time" = 12   # mean slots between bursts

# The receiving end of the channel: preamble, collision resolution and data
# phases, slot by slot, with random back-off of beaten packets.
[[process]]
name = "queue"
model = "umts_queue_cpch"

[process.attributes]
waiting_time = 2.0         # slots added to every back-off
max_retrans_time = 10      # back-off draws uniform(1, max_retrans_time) slots
cpch_flag = 1              # 1: winning preambles go through collision resolution
contest_order = "random"   # order of a slot's contest: random, oldest_first,
                           # newest_first or arrival (the kernel's order)

# Without [[connection]] entries and with one queue, every other process's
# output stream 0 feeds the queue's input stream i, i = 0, 1, ... in the order
# of the processes above. Written out, the default is:
#
# [[connection]]
# from = "src"
# out = 0
# to = "queue"
# in = 0
)toml";
    return text;
}

}  // namespace cpchsim::scenario
