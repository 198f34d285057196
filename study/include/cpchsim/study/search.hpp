// Searches: questions a grid answers only by eye, answered by sequential
// procedures that spend replications where the answer is uncertain.
//
//   [study.search]
//   key = "src.Interarrival Time"           # the key searched, over the
//   values = { from = 2, to = 48, step = 1 }  # values given as for [study.vary]
//   find = "boundary"                        # or "peak"
//   measure = "loss_ratio"                   # a derived measure (G, S,
//                                            # loss_ratio, delay_slots) or
//                                            # "PROCESS.SCALAR"
//   at_most = 0.1                            # boundary: the bound (or at_least)
//   seek = "smallest"                        # boundary: the key value sought
//   confidence = 0.95                        # that the answer holds
//   step = 5                                 # replications added at a time
//   max = 40                                 # most replications at one value
//
// The other varied keys of the study make groups; each group is searched
// apart, over the same values of the key.
//
// Boundary: the smallest (or largest) value of the key at which the
// measure's mean meets the bound. The measure is taken to be monotone in the
// key. Five values spread over the range, its ends among them, are judged
// first: a value is judged to meet
// the bound when its interval lies on the bound's side, not to meet it when
// it lies on the other, and gets `step` more replications while it straddles
// the bound (up to `max`, after which it cannot be told from the bound).
// Then the value halfway between the nearest values judged on either side is
// judged, until they are neighbours on the grid. The answer is the bracket
// [a, b] of those two values: with the stated confidence the boundary lies
// inside (each interval is taken at confidence 1 - (1 - confidence) / J,
// J the most judgements the search can make, so that all of them hold
// together). The ends say on which side the bound is met; a value judged
// out of that order (among the five, or later) is reported as a measure
// that is not monotone, and a range whose two ends meet the bound (or both
// fail it) is reported as such.
//
// Peak: the value at which the measure's mean is largest, the measure taken
// to rise and then fall. Five values spread over the range are taken first;
// each is compared with the best so far by the interval of their paired
// differences (replication r has the same seed at every value), and a value
// judged below the best needs no more runs; the others get `step` more, up
// to `max`. Then the values halfway between the best and its nearest taken
// values on either side are added, until those are its neighbours on the
// grid. The answer is the best value, the bracket between the nearest values
// judged below it on either side (or the range's end), and the best value's
// mean with its interval. A value judged below a value farther from the
// best on the same side is reported as a measure that does not rise and
// then fall.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cpchsim::study {

struct Search {
    enum class Kind { Boundary, Peak };
    Kind kind = Kind::Boundary;
    std::string key;         // the searched key, as written; the study's last varied key
    std::size_t values = 0;  // how many values it takes
    std::string measure;     // "PROCESS.SCALAR" or a derived measure's name as stored
    double bound = 0.0;
    bool at_most = true;        // the bound is met by a mean at most (else at least) `bound`
    bool seek_largest = false;  // the largest value meeting the bound (else the smallest)
    double confidence = 0.95;
    std::int64_t step = 5;
    std::int64_t max = 40;
};

// The values of one group: per value of the key, in the key's order, the
// measure of each replication 0, 1, ... stored so far (NaN where the run is
// not sound or has no value).
using SearchSamples = std::vector<std::vector<double>>;

// What a finished search found.
enum class Outcome {
    Bracket,      // the boundary, or the peak, lies in [low, high]
    AllMeet,      // boundary: every value meets the bound
    NoneMeet,     // boundary: no value does
    EndsTie,      // boundary: neither end can be told from the bound
    NotMonotone,  // the judgements contradict the assumed shape
    NoSoundRun,   // nothing to judge
};

// How a search stands, recomputed from the samples alone: so a study that
// is interrupted and resumed takes the same steps.
struct SearchState {
    std::vector<std::int64_t> targets;  // replications wanted per value (never fewer than stored)
    bool finished = false;
    // Finished: the bracket as indices of the values [low, high]; none when
    // the whole range meets the bound or none of it does.
    std::optional<std::size_t> low, high;
    // Peak: the best value's index, mean and half-width (at the search's
    // confidence, over its sound runs).
    std::optional<std::size_t> best;
    double best_mean = 0.0, best_half_width = 0.0;
    Outcome outcome = Outcome::Bracket;
    bool monotone = true;                     // false: the judgements contradict the assumed shape
    std::optional<std::size_t> below, above;  // peak, not monotone: the nearer value below the farther
    std::int64_t runs = 0;                    // stored runs it rests on
};

// The next step of a search over `samples` (one entry per value of the key).
SearchState advance_search(const Search& search, const SearchSamples& samples);

// The answer in words, with the key's values as `values` gives them.
std::string describe(const Search& search, const SearchState& state, const std::vector<std::string>& values);

// The confidence of each single judgement of a search over `values` values.
double judgement_confidence(const Search& search, std::size_t values);

}  // namespace cpchsim::study
