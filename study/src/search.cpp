#include <cpchsim/study/search.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

#include <fmt/format.h>

#include <cpchsim/study/results.hpp>

namespace cpchsim::study {

namespace {

std::int64_t looks(const Search& search) {
    return std::max<std::int64_t>(1, (search.max + search.step - 1) / search.step);
}

std::size_t halvings(std::size_t values) {
    std::size_t k = 0;
    while ((std::size_t{1} << k) < values) ++k;
    return k;
}

std::int64_t stored(const std::vector<double>& samples) { return static_cast<std::int64_t>(samples.size()); }

// The replications a value gets next: `step` more, at most `max`.
std::int64_t more(const Search& search, std::int64_t now) { return std::min(search.max, now + search.step); }

enum class Judgement { Needs, Meets, Fails, Tie };

// A value against the bound: its interval wholly on one side, or straddling
// it (more runs, or a tie once it has `max`).
Judgement judge(const Search& search, const std::vector<double>& samples, double level) {
    const std::int64_t n = stored(samples);
    if (n < search.step) return Judgement::Needs;
    const Interval in = interval(samples, level);
    if (in.n >= 2 && std::isfinite(in.half_width)) {
        const bool below = in.mean + in.half_width <= search.bound;
        const bool above = in.mean - in.half_width >= search.bound;
        if (below || above) {
            // Equal to the bound on its whole width only with no spread:
            // that meets it.
            const bool meets = search.at_most ? below : above;
            return meets ? Judgement::Meets : Judgement::Fails;
        }
    }
    return n >= search.max ? Judgement::Tie : Judgement::Needs;
}

// The interval of the paired differences a[r] - b[r] over the replications
// both have a value for.
Interval paired(const std::vector<double>& a, const std::vector<double>& b, double level) {
    std::vector<double> differences;
    for (std::size_t r = 0; r < std::min(a.size(), b.size()); ++r)
        if (std::isfinite(a[r]) && std::isfinite(b[r])) differences.push_back(a[r] - b[r]);
    return interval(differences, level);
}

bool significantly_below(const Interval& difference) {
    return difference.n >= 2 && std::isfinite(difference.half_width) &&
           difference.mean + difference.half_width < 0.0;
}

// Five indices spread over 0 .. last, the ends among them (fewer for a
// short range).
std::set<std::size_t> spread(std::size_t last) {
    std::set<std::size_t> indices;
    for (std::size_t k = 0; k <= 4; ++k) indices.insert((k * last + 2) / 4);
    indices.insert(last);
    return indices;
}

SearchState start(const SearchSamples& samples) {
    SearchState state;
    for (const auto& s : samples) {
        state.targets.push_back(stored(s));
        state.runs += stored(s);
    }
    return state;
}

SearchState boundary(const Search& search, const SearchSamples& samples) {
    SearchState state = start(samples);
    const std::size_t last = samples.size() - 1;
    const double level = judgement_confidence(search, samples.size());
    std::vector<std::optional<Judgement>> judged(samples.size());
    const auto ask = [&](std::size_t i) {
        const Judgement j = judge(search, samples[i], level);
        if (j == Judgement::Needs) {
            state.targets[i] = std::max(state.targets[i], more(search, stored(samples[i])));
            return false;
        }
        judged[i] = j;
        return true;
    };
    // Five values spread over the range first: the ends say on which side
    // the bound is met, and the three between are what can show that the
    // measure is not monotone.
    bool ready = true;
    for (const std::size_t i : spread(last)) ready &= ask(i);
    if (!ready) return state;

    state.finished = true;
    const Judgement at_low = *judged[0];
    const Judgement at_high = *judged[last];
    if (at_low == Judgement::Tie && at_high == Judgement::Tie) {
        state.outcome = Outcome::EndsTie;
        return state;
    }
    if (at_low == at_high) {
        state.outcome = at_low == Judgement::Meets ? Outcome::AllMeet : Outcome::NoneMeet;
        return state;
    }
    // Values on the side of the end that meets the bound meet it.
    const bool meets_above = at_high == Judgement::Meets || at_low == Judgement::Fails;
    // Judge the values between the nearest two of either side, one at a
    // time, halving the gap.
    for (;;) {
        std::optional<std::size_t> fail_edge, meet_edge;  // the innermost of each side
        for (std::size_t i = 0; i <= last; ++i) {
            if (!judged[i] || *judged[i] == Judgement::Tie) continue;
            if (*judged[i] == Judgement::Meets) {
                if (!meet_edge || (meets_above ? i < *meet_edge : i > *meet_edge)) meet_edge = i;
            } else if (!fail_edge || (meets_above ? i > *fail_edge : i < *fail_edge)) {
                fail_edge = i;
            }
        }
        // Both sides as the ends stand, or an end that ties.
        const std::size_t a = meets_above ? fail_edge.value_or(0) : meet_edge.value_or(0);
        const std::size_t b = meets_above ? meet_edge.value_or(last) : fail_edge.value_or(last);
        // A value meeting the bound on the failing side of one that does
        // not (or the reverse): the measure is not monotone.
        if (a > b) {
            state.monotone = false;
            state.low = b;
            state.high = a;
            state.outcome = Outcome::NotMonotone;
            return state;
        }
        // The value nearest the middle that is not settled yet.
        std::optional<std::size_t> probe;
        const std::size_t middle = (a + b) / 2;
        for (std::size_t i = a + 1; i < b; ++i) {
            if (judged[i]) continue;
            const auto distance = [&](std::size_t k) { return k > middle ? k - middle : middle - k; };
            if (!probe || distance(i) < distance(*probe)) probe = i;
        }
        if (!probe) {
            state.low = a;
            state.high = b;
            state.outcome = Outcome::Bracket;
            return state;
        }
        if (!ask(*probe)) {
            state.finished = false;
            return state;
        }
    }
}

// Rising, then falling: of two taken values on one side of the best, the
// one nearer the best is not judged below the farther.
void check_rise_and_fall(const SearchSamples& samples, const std::set<std::size_t>& taken, std::size_t best,
                         double level, SearchState& state) {
    std::vector<std::size_t> order(taken.begin(), taken.end());
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
        const std::size_t near = order[k + 1] <= best ? order[k + 1] : order[k];
        const std::size_t far = order[k + 1] <= best ? order[k] : order[k + 1];
        if (significantly_below(paired(samples[near], samples[far], level))) {
            state.monotone = false;
            state.outcome = Outcome::NotMonotone;
            state.below = near;
            state.above = far;
        }
    }
}

SearchState peak(const Search& search, const SearchSamples& samples) {
    SearchState state = start(samples);
    const std::size_t last = samples.size() - 1;
    const double level = judgement_confidence(search, samples.size());
    std::set<std::size_t> taken;
    for (std::size_t i = 0; i <= last; ++i)
        if (!samples[i].empty()) taken.insert(i);
    if (taken.empty()) taken = spread(last);
    const auto want = [&](std::size_t i, std::int64_t replications) {
        state.targets[i] = std::max(state.targets[i], std::min(search.max, replications));
    };
    for (;;) {
        bool waiting = false;
        for (const std::size_t i : taken)
            if (stored(samples[i]) < search.step) {
                want(i, search.step);
                waiting = true;
            }
        if (waiting) return state;

        std::optional<std::size_t> best;
        double best_mean = 0.0;
        for (const std::size_t i : taken) {
            const Interval in = interval(samples[i], level);
            if (in.n > 0 && (!best || in.mean > best_mean)) {
                best = i;
                best_mean = in.mean;
            }
        }
        if (!best) {
            state.finished = true;
            state.outcome = Outcome::NoSoundRun;
            return state;
        }
        std::set<std::size_t> below;
        for (const std::size_t i : taken) {
            if (i == *best) continue;
            if (significantly_below(paired(samples[i], samples[*best], level))) {
                below.insert(i);
                continue;
            }
            if (stored(samples[i]) >= search.max && stored(samples[*best]) >= search.max) continue;  // a tie
            want(i, stored(samples[i]) + search.step);
            want(*best, stored(samples[*best]) + search.step);
            waiting = true;
        }
        if (waiting) return state;

        // Settled: the best's nearest taken values on either side, halved
        // towards it.
        const auto left = taken.lower_bound(*best) == taken.begin()
                              ? std::optional<std::size_t>{}
                              : std::optional<std::size_t>{*std::prev(taken.lower_bound(*best))};
        const auto right_at = taken.upper_bound(*best);
        const auto right =
            right_at == taken.end() ? std::optional<std::size_t>{} : std::optional<std::size_t>{*right_at};
        bool added = false;
        if (left && *best - *left > 1) added |= taken.insert((*left + *best) / 2).second;
        if (right && *right - *best > 1) added |= taken.insert((*best + *right + 1) / 2).second;
        if (added) continue;

        state.finished = true;
        state.outcome = Outcome::Bracket;
        state.best = *best;
        // The bracket: the nearest values judged below the best, or the range's ends.
        std::size_t low = 0, high = last;
        for (const std::size_t i : below) {
            if (i < *best) low = std::max(low, i);
            if (i > *best) high = std::min(high, i);
        }
        state.low = low;
        state.high = high;
        const Interval at_best = interval(samples[*best], search.confidence);
        state.best_mean = at_best.mean;
        state.best_half_width = at_best.half_width;
        check_rise_and_fall(samples, taken, *best, level, state);
        return state;
    }
}

}  // namespace

std::string describe(const Search& search, const SearchState& state, const std::vector<std::string>& values) {
    const auto value = [&](std::optional<std::size_t> i) {
        return i && *i < values.size() ? values[*i] : "?";
    };
    const std::string bound =
        fmt::format("{} {} {}", search.measure, search.at_most ? "<=" : ">=", search.bound);
    if (!state.finished) return fmt::format("not finished ({} runs so far)", state.runs);
    switch (state.outcome) {
    case Outcome::Bracket:
        if (search.kind == Search::Kind::Peak)
            return fmt::format("{} is highest at {} = {}: {:.6g} +- {:.2g}; the peak lies in [{}, {}]",
                               search.measure, search.key, value(state.best), state.best_mean,
                               state.best_half_width, value(state.low), value(state.high));
        return fmt::format("the {} {} meeting {} lies in [{}, {}]",
                           search.seek_largest ? "largest" : "smallest", search.key, bound, value(state.low),
                           value(state.high));
    case Outcome::AllMeet: return fmt::format("every value of {} meets {}", search.key, bound);
    case Outcome::NoneMeet: return fmt::format("no value of {} meets {}", search.key, bound);
    case Outcome::EndsTie:
        return fmt::format("neither end of {} can be told from the bound of {} with {} runs", search.key,
                           bound, search.max);
    case Outcome::NotMonotone:
        if (search.kind == Search::Kind::Peak)
            return fmt::format(
                "{} does not rise and then fall over {}: it is lower at {} than at {}, farther "
                "from its highest value",
                search.measure, search.key, value(state.below), value(state.above));
        return fmt::format("{} is not monotone in {}: the bound is met on both sides of [{}, {}]",
                           search.measure, search.key, value(state.low), value(state.high));
    case Outcome::NoSoundRun:
        return fmt::format("no value of {} has a sound run with {}", search.key, search.measure);
    }
    return {};
}

double judgement_confidence(const Search& search, std::size_t values) {
    const std::size_t judgements =
        search.kind == Search::Kind::Boundary ? 5 + halvings(values) : 5 + 2 * halvings(values);
    return 1.0 - (1.0 - search.confidence) /
                     static_cast<double>(judgements * static_cast<std::size_t>(looks(search)));
}

SearchState advance_search(const Search& search, const SearchSamples& samples) {
    if (samples.empty()) {
        SearchState state;
        state.finished = true;
        state.outcome = Outcome::NoSoundRun;
        return state;
    }
    return search.kind == Search::Kind::Boundary ? boundary(search, samples) : peak(search, samples);
}

}  // namespace cpchsim::study
