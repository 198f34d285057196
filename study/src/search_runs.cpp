/*
 * Turns the runs of a store into the state and the answers of a search over one varied key. The
 * measure searched for is collected per point and replication, the points are gathered into groups
 * that differ in the searched key alone, and advance_search judges each group. search_targets
 * hands its replication targets back to whoever plans further runs, while search_answers puts its
 * state into words that the text and JSON writers render. Nothing is kept between calls: each call
 * reads the store again, so its result is as recent as the last commit it sees.
 */
#include <cpchsim/study/search_runs.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include <cpchsim/study/cpch_measures.hpp>

namespace cpchsim::study {

namespace {

// Per point id, its measure by replication: NaN where the run is not sound
// or gave no value, and for a replication not stored.
std::map<std::int64_t, std::vector<double>> samples_by_point(const Store& store, const Quantity& quantity) {
    std::map<std::int64_t, std::vector<double>> samples;
    // Finds the run's place, growing the point's vector up to its replication: a first run of
    // replication 3 gives four entries, with NaN at 0 to 2. The reference holds just until the
    // same vector grows again, so it is used at once.
    const auto slot = [&](const StoredRun& run) -> double& {
        auto& values = samples[run.point_id];
        const auto r = static_cast<std::size_t>(run.replication);
        if (values.size() <= r) values.resize(r + 1, std::numeric_limits<double>::quiet_NaN());
        return values[r];
    };
    // A first pass gives a place to each stored run, sound or not. A point whose runs all failed
    // thus has samples of NaN, while a point without runs has no entry in the map.
    for (const StoredRun& run : store.runs()) slot(run);
    for (const RunValueRow& row : run_values(store)) {
        if (row.process != quantity.process || row.scalar != quantity.scalar) continue;
        if (standing(row.run.status, row.run.audit_ok) != RunStanding::Sound) continue;
        slot(row.run) = row.value;
    }
    return samples;
}

// The result has one entry per id in the order of point_ids, so that index i means the same point
// in both; an id with no runs gets an empty vector instead of being left out.
SearchSamples group_samples(const std::map<std::int64_t, std::vector<double>>& by_point,
                            const std::vector<std::int64_t>& point_ids) {
    SearchSamples samples;
    for (const std::int64_t id : point_ids) {
        const auto found = by_point.find(id);
        samples.push_back(found == by_point.end() ? std::vector<double>{} : found->second);
    }
    return samples;
}

}  // namespace

std::optional<Search> stored_search(const StoredStudy& study) {
    return read_search_text(study.scenario_text, study.study_file);
}

// Tries the known measures first, by name or by column, and both spellings end as the same name
// under the derived process. Other text is split at its first dot: "a.b.c" becomes process "a" and
// scalar "b.c". Text without a dot is taken as a derived scalar.
Quantity search_quantity(const Search& search) {
    for (const auto& column : measure::columns)
        if (search.measure == column.name || search.measure == column.column)
            return {derived_process, column.name};
    const auto dot = search.measure.find('.');
    if (dot == std::string::npos) return {derived_process, search.measure};
    return {search.measure.substr(0, dot), search.measure.substr(dot + 1)};
}

// The study must have a search, and ids must follow the study's point order, one id per point. The
// targets come back in the same order; a point in no complete group keeps the target 0.
std::vector<std::int64_t> search_targets(const Store& store, const StudyDescription& study,
                                         const std::vector<std::int64_t>& ids) {
    const Search& search = *study.search;
    const auto by_point = samples_by_point(store, search_quantity(search));
    std::vector<std::int64_t> targets(ids.size(), 0);
    // The searched key varies fastest: each group is a block of its values.
    const std::size_t values = search.values;
    // With 4 values and 12 ids the groups start at 0, 4 and 8. The test for values > 0 matters
    // because a step of zero would never end the loop.
    for (std::size_t start = 0; values > 0 && start + values <= ids.size(); start += values) {
        const std::vector<std::int64_t> group(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                              ids.begin() + static_cast<std::ptrdiff_t>(start + values));
        const SearchState state = advance_search(search, group_samples(by_point, group));
        for (std::size_t i = 0; i < values; ++i) targets[start + i] = state.targets[i];
    }
    return targets;
}

// Works from the points in the store rather than from a study description, so groups are found by
// comparing values and not by counting blocks.
std::vector<SearchAnswer> search_answers(const Store& store, const Search& search,
                                         const std::vector<std::string>& keys) {
    const auto by_point = samples_by_point(store, search_quantity(search));
    // The searched key follows the keys that make groups; computed keys,
    // which may follow it, move with it and make none.
    const auto at = static_cast<std::size_t>(std::find(keys.begin(), keys.end(), search.key) - keys.begin());
    // Groups by the other keys' values, in the store's point order; within
    // a group the searched key's values in increasing order.
    std::vector<SearchAnswer> answers;
    // Per group: each value of the searched key with its point id and text.
    struct Member {
        double value;
        std::int64_t id;
        std::string text;
        bool operator<(const Member& other) const { return value < other.value; }
    };
    std::vector<std::vector<Member>> members;
    // Asked for 0 replications, the status counts nothing as missing; what is wanted here is the
    // points, their values and whether the study file still has them.
    for (const PointStatus& point : store.point_status(0)) {
        // A searched key absent from keys leaves its index at keys.size(), and points with no
        // value there are skipped. Points the file has dropped are left out although their runs
        // remain stored.
        if (point.values.size() <= at || !point.in_file) continue;
        const std::vector<ParameterValue> others(point.values.begin(),
                                                 point.values.begin() + static_cast<std::ptrdiff_t>(at));
        // Linear search for the group with the same other values. answers and members grow
        // together, so g names the same group in both.
        std::size_t g = 0;
        while (g < answers.size() && answers[g].others != others) ++g;
        if (g == answers.size()) {
            answers.push_back({others, {}, 0, {}});
            members.emplace_back();
        }
        members[g].push_back(
            {numeric_value(point.values[at]).value_or(std::numeric_limits<double>::quiet_NaN()),
             point.point_id, value_text(point.values[at])});
    }
    for (std::size_t g = 0; g < answers.size(); ++g) {
        // The ids and texts are taken after sorting, so samples, ids and texts all run in
        // increasing order of the searched key. Equal values keep the store's order.
        std::stable_sort(members[g].begin(), members[g].end());
        std::vector<std::int64_t> ids;
        std::vector<std::string> texts;
        for (const Member& member : members[g]) {
            ids.push_back(member.id);
            texts.push_back(member.text);
        }
        const SearchSamples samples = group_samples(by_point, ids);
        answers[g].state = advance_search(search, samples);
        // Counts values with at least one stored run, even a failed one, because samples are empty
        // just for points without runs.
        answers[g].values_taken = static_cast<std::size_t>(
            std::count_if(samples.begin(), samples.end(), [](const auto& s) { return !s.empty(); }));
        answers[g].words = describe(search, answers[g].state, texts);
    }
    return answers;
}

namespace {

// "KEY = VALUE, ..." of a group's other keys; empty for a search of one group.
std::string group_text(const std::vector<std::string>& keys, const std::vector<ParameterValue>& others) {
    std::string text;
    for (std::size_t i = 0; i < others.size() && i < keys.size(); ++i)
        text += fmt::format("{}{} = {}", i == 0 ? "" : ", ", keys[i], value_text(others[i]));
    return text;
}

// These words are the JSON form of the outcome, so changing one changes what readers of the output
// must match. A value outside the enumeration gives empty text.
const char* outcome_name(Outcome outcome) {
    switch (outcome) {
    case Outcome::Bracket: return "bracket";
    case Outcome::AllMeet: return "all_meet";
    case Outcome::NoneMeet: return "none_meet";
    case Outcome::EndsTie: return "ends_tie";
    case Outcome::NotMonotone: return "not_monotone";
    case Outcome::NoSoundRun: return "no_sound_run";
    }
    return "";
}

}  // namespace

std::string search_answers_text(const Store& store, const Search& search,
                                const std::vector<std::string>& keys) {
    std::string text = fmt::format("search: {} of {} over {} ({} % confidence)\n",
                                   search.kind == Search::Kind::Peak ? "the peak" : "the boundary",
                                   search.measure, search.key, 100.0 * search.confidence);
    for (const SearchAnswer& answer : search_answers(store, search, keys)) {
        const std::string group = group_text(keys, answer.others);
        text += fmt::format("  {}{}{}; {} runs at {} values\n", group, group.empty() ? "" : ": ",
                            answer.words, answer.state.runs, answer.values_taken);
    }
    return text;
}

nlohmann::json search_answers_json(const Store& store, const Search& search,
                                   const std::vector<std::string>& keys) {
    nlohmann::json list = nlohmann::json::array();
    for (const SearchAnswer& answer : search_answers(store, search, keys)) {
        nlohmann::json row = nlohmann::json::object();
        // The visit keeps the type of the value: a number stays a JSON number and a text a string,
        // unlike the text form, which goes through value_text.
        for (std::size_t i = 0; i < answer.others.size() && i < keys.size(); ++i)
            row[keys[i]] = std::visit([](const auto& v) { return nlohmann::json(v); }, answer.others[i]);
        const SearchState& s = answer.state;
        row["kind"] = search.kind == Search::Kind::Peak ? "peak" : "boundary";
        row["measure"] = search.measure;
        row["key"] = search.key;
        row["confidence"] = search.confidence;
        row["finished"] = s.finished;
        row["outcome"] = outcome_name(s.outcome);
        row["monotone"] = s.monotone;
        row["answer"] = answer.words;
        row["runs"] = s.runs;
        row["values_taken"] = answer.values_taken;
        list.push_back(row);
    }
    return list;
}

}  // namespace cpchsim::study
