// Searches over a study's store: the samples a search judges, the
// replications it asks for next, and its answers as `results` shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <cpchsim/study/results.hpp>
#include <cpchsim/study/search.hpp>
#include <cpchsim/study/store.hpp>
#include <cpchsim/study/study.hpp>

namespace cpchsim::study {

// The summary quantity a search judges: a derived measure by its name or
// column (loss_ratio, S, ...), or PROCESS.SCALAR.
Quantity search_quantity(const Search& search);

// The replications each of the study's points is to have next (ids: the
// store's id of each point, in the study's order). Unchanged when every
// group's search has finished or waits on points at their most.
std::vector<std::int64_t> search_targets(const Store& store, const StudyDescription& study,
                                         const std::vector<std::int64_t>& ids);

// One group's search: the other keys' values, where it stands, and the
// answer in words.
struct SearchAnswer {
    std::vector<ParameterValue> others;  // the values of every key but the searched one
    SearchState state;
    std::size_t values_taken = 0;  // values of the key with stored runs
    std::string words;
};

// The search a store's study ran (from the study text it stored); none for
// a study without one.
std::optional<Search> stored_search(const StoredStudy& study);

// Each group's answer from the runs stored (keys: the store's varied keys).
std::vector<SearchAnswer> search_answers(const Store& store, const Search& search,
                                         const std::vector<std::string>& keys);
// The answers as `results` prints them, and as JSON (keys: the study's
// varied keys, the searched one last).
std::string search_answers_text(const Store& store, const Search& search,
                                const std::vector<std::string>& keys);
nlohmann::json search_answers_json(const Store& store, const Search& search,
                                   const std::vector<std::string>& keys);

}  // namespace cpchsim::study
