/*
 * Turns a scenario file with a [study] table into the complete list of points to run, and stops at
 * the first fault with the position it was written at. The factor readers append their keys to one
 * shared key list and refer to them by index; the product of the factors then gives the points,
 * expressions fill the computed keys, and a run plan is made of each point as a check. The order
 * is fixed: the search's key comes after the other factors and the computed keys after that, and
 * the product is taken only once the key list is complete, since each point has one slot per key.
 * The remaining functions give values, points and designs their texts: identities, labels, hashes
 * and the command that repeats a run.
 */
#include <cpchsim/study/study.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include <cpchsim/conventions/text_match.hpp>
#include <cpchsim/scenario/plan.hpp>
#include <cpchsim/scenario/search_paths.hpp>
#include <cpchsim/scenario/setting_overrides.hpp>

#include <cpchsim/run_output/result_writers.hpp>
#include <cpchsim/study/cpch_measures.hpp>
#include <cpchsim/study/key_expression.hpp>

namespace cpchsim::study {

// A text gives nothing, which callers take as "not a number". Whole numbers beyond 2^53 are
// rounded by the conversion to double.
std::optional<double> numeric_value(const ParameterValue& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&value)) return *d;
    return std::nullopt;
}

// The same text serves messages, labels and the --set values of a run, so a change of the number
// format here reaches all three.
std::string value_text(const ParameterValue& value) {
    struct Text {
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return run_output::format_number(v); }
        std::string operator()(const std::string& v) const { return v; }
    };
    return std::visit(Text{}, value);
}

// Two values are the same when these texts are equal. The letter in front keeps the text "4" (s4)
// apart from the number 4 (n4), while 4 and 4.0 both read n4, so a list that gives both is refused
// as a repeat.
std::string same_value_text(const ParameterValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return "s" + *text;
    if (const auto* whole = std::get_if<std::int64_t>(&value)) return fmt::format("n{}", *whole);
    const double v = std::get<double>(value);
    // A double that is a whole number within the int64 range reads as that
    // number; -0.0 as 0.
    if (v == std::floor(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0)
        return fmt::format("n{}", static_cast<std::int64_t>(v));
    // Fractions and doubles outside the int64 range come here. The default format writes the
    // shortest digits that read back to the same double, so two different doubles never share a
    // text.
    return fmt::format("n{}", v);
}

// The JSON array quotes and escapes each text, so neighbouring values cannot run together: the
// pair "a", "b" stays apart from the single text "a,b".
std::string same_point_text(const std::vector<ParameterValue>& values) {
    nlohmann::json texts = nlohmann::json::array();
    for (const auto& value : values) texts.push_back(same_value_text(value));
    return texts.dump();
}

// The seed follows from the study's seed and the replication alone, not from the point, so
// replication 3 has the same seed at each point. This is a SplitMix64 step: the + 1 keeps study
// seed 0 with replication 0 from starting at 0, which the mixing would leave at 0. The unsigned
// arithmetic wraps on purpose.
std::uint64_t replication_seed(std::uint64_t study_seed, std::int64_t replication) {
    std::uint64_t z = study_seed + (static_cast<std::uint64_t>(replication) + 1) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z = z ^ (z >> 31);
    // Dropping one bit leaves at most 2^63 - 1, so the seed fits a signed 64-bit whole number, the
    // range a "seed" in the file may have.
    return z >> 1;
}

// Names each value by its key, computed keys and free variables included. The JSON object sorts by
// name, so the order in which the keys were written does not show. Unlike the identity texts
// above, 4 and 4.0 stay different here (4 and 4.0). A point with fewer values than keys gives only
// the keys it has.
std::string point_key(const StudyDescription& study, const Point& point) {
    nlohmann::json key = nlohmann::json::object();
    for (std::size_t i = 0; i < study.keys.size() && i < point.values.size(); ++i)
        key[study.keys[i].text] =
            std::visit([](const auto& v) { return nlohmann::json(v); }, point.values[i]);
    return key.dump();
}

// ---- Reading a study file ---------------------------------------------------

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using scenario::ScenarioError;
using scenario::SourcePosition;

// These lists both decide what a table may hold and feed the suggestions in messages. A key that
// is read below but not listed here would be refused before it is looked at.
const std::vector<std::string> study_keys{"seed",      "replications", "timeout", "vary",
                                          "zip",       "points",       "sample",  "labels",
                                          "precision", "computed",     "search"};
const std::vector<std::string> search_keys{"key",      "values", "find",       "measure", "at_most",
                                           "at_least", "seek",   "confidence", "step",    "max"};
const std::vector<std::string> precision_keys{"scalars", "relative_half_width", "confidence", "min", "max"};
const std::vector<std::string> run_key_names{"duration", "event_limit", "tie_order"};

// Ties a position in the parsed file to the file's name, so that the readers below can report
// where a value stands by passing its node.
struct Place {
    std::string origin;
    SourcePosition at(const toml::source_region& region) const {
        return {origin, region.begin.line, region.begin.column};
    }
    SourcePosition at(const toml::node& node) const { return at(node.source()); }
    // Never returning is part of the contract: callers use a pointer right after the test that
    // failed on null, and some functions end in this call without a return value.
    [[noreturn]] void fail(const toml::node& node, const std::string& message) const {
        throw ScenarioError(at(node), message);
    }
    // The position reported is that of the key, not of its value. Only the first unknown key is
    // reported, in the table's own order, which is by name.
    void only_keys(const toml::table& table, const std::vector<std::string>& known,
                   std::string_view where) const {
        for (auto&& [key, node] : table) {
            const std::string name(key.str());
            if (std::find(known.begin(), known.end(), name) != known.end()) continue;
            throw ScenarioError(
                at(key.source()),
                fmt::format("unknown key \"{}\" in {}{} Valid keys: {}.", name, where,
                            conventions::did_you_mean(name, known), conventions::quoted_list(known)));
        }
    }
    // Both bounds are inclusive. A float is refused even when it is whole: 4 passes, 4.0 does not.
    std::int64_t integer(const toml::node& node, std::string_view key, std::int64_t min,
                         std::int64_t max) const {
        const auto* value = node.as_integer();
        if (value == nullptr) fail(node, fmt::format("\"{}\" must be a whole number", key));
        if (value->get() < min || value->get() > max)
            fail(node, fmt::format("\"{}\" = {} is out of range: it must lie in {} .. {}", key, value->get(),
                                   min, max));
        return value->get();
    }
    // Takes whole numbers as well as floats, so a user may write 10 where 10.0 is meant.
    double number(const toml::node& node, std::string_view key) const {
        double v = 0.0;
        if (const auto* i = node.as_integer())
            v = static_cast<double>(i->get());
        else if (const auto* f = node.as_floating_point())
            v = f->get();
        else
            fail(node, fmt::format("\"{}\" must be a number", key));
        // TOML can write inf and nan as floats, so a value of the right type may still be no
        // usable number. The comparisons in the callers rely on this test, as nan would pass a
        // check such as v < 0.
        if (!std::isfinite(v)) fail(node, fmt::format("\"{}\" must be a finite number", key));
        return v;
    }
};

// A varied key's value with the place it was written.
struct PlacedValue {
    ParameterValue value;
    SourcePosition where;
};

// The lists run in parallel: values[k] belongs to keys[k], and the i-th entries of all lists form
// one tuple. Keys {0, 1} with values {{1, 2}, {10, 20}} stand for the tuples (1, 10) and (2, 20).
// The number of tuples is therefore the size of the first list, so a factor needs at least one key
// before it is used.
struct Factor {
    std::vector<std::size_t> keys;                 // indices into the study's keys
    std::vector<std::vector<PlacedValue>> values;  // per key, the same length for all
};

// A free variable's name: letters, digits and _, not a digit first.
bool is_variable_name(const std::string& name) {
    // The casts are needed: the character functions are undefined for negative values, which a
    // plain char holds for bytes above 127 where it is signed.
    return !name.empty() && std::isdigit(static_cast<unsigned char>(name.front())) == 0 &&
           std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

// Splits the written key and settles its kind: "k" is a variable, "src.count" a count,
// "run.duration" a run setting and "src.rate" an attribute. Whether an attribute exists in the
// model is not known here; it comes out when the plan is made. A variable is accepted
// provisionally too, since the expressions that may read it have not been read yet.
VariedKey parse_key(const Place& place, const toml::key& written) {
    VariedKey key;
    key.text = std::string(written.str());
    key.where = place.at(written.source());
    // The first dot separates, so "a.b.c" is the attribute "b.c" of "a".
    const auto dot = key.text.find('.');
    if (dot == std::string::npos && is_variable_name(key.text)) {
        key.kind = KeyKind::Variable;
        key.attribute = key.text;
        return key;
    }
    // Refuses an undotted name that cannot be a variable, such as "2k", and a dotted one with an
    // empty side, such as ".rate" or "src.".
    if (dot == std::string::npos || dot == 0 || dot + 1 == key.text.size())
        throw ScenarioError(key.where,
                            fmt::format("varied key \"{}\" is not PROCESS.ATTRIBUTE (or PROCESS.count, "
                                        "run.duration, run.event_limit, run.tie_order)",
                                        key.text));
    key.process = key.text.substr(0, dot);
    const std::string name = key.text.substr(dot + 1);
    // Tested before the count and attribute cases, so the name of the run settings is reserved:
    // below it only the three listed settings are accepted.
    if (key.process == scenario::run_settings_name) {
        if (name == "duration")
            key.kind = KeyKind::Duration;
        else if (name == "event_limit")
            key.kind = KeyKind::EventLimit;
        else if (name == "tie_order")
            key.kind = KeyKind::TieOrder;
        else
            throw ScenarioError(key.where,
                                fmt::format("no run setting \"{}\" to vary{} Run settings that can be "
                                            "varied: {}.",
                                            name, conventions::did_you_mean(name, run_key_names),
                                            conventions::quoted_list(run_key_names)));
        key.attribute = name;
    } else if (name == scenario::count_name) {
        key.kind = KeyKind::Count;
        key.attribute = name;
    } else {
        key.kind = KeyKind::Attribute;
        key.attribute = name;
    }
    return key;
}

// One value as the key's kind wants it: counts and event limits whole, the
// duration a number, the tie order a text; attributes as written (the plan
// checks them against the model).
ParameterValue key_value(const Place& place, const VariedKey& key, const toml::node& node) {
    // Each kind with a fixed type returns from its case. Attributes and variables leave the switch
    // and keep the type they were written with.
    switch (key.kind) {
    case KeyKind::Count: return place.integer(node, key.text, 1, 100000);
    case KeyKind::EventLimit:
        return place.integer(node, key.text, 0, std::numeric_limits<std::int64_t>::max());
    case KeyKind::Duration: {
        // Returned as a double even when written whole, so that a duration has the same type from
        // a list, a range, a sample or an expression.
        const double v = place.number(node, key.text);
        if (v < 0.0) place.fail(node, fmt::format("\"{}\" = {} is negative", key.text, v));
        return v;
    }
    case KeyKind::TieOrder: {
        const auto* text = node.as_string();
        // The text is parsed only to check it. The value stays a text, since that is what an
        // override carries.
        if (text == nullptr || !scenario::parse_tie_order(text->get()))
            place.fail(node, fmt::format("\"{}\" values must be \"fifo\", \"lifo\" or \"random\"", key.text));
        return text->get();
    }
    case KeyKind::Attribute: break;
    case KeyKind::Variable:
        if (node.as_integer() == nullptr && node.as_floating_point() == nullptr)
            place.fail(node, fmt::format("\"{}\" is a free variable: its values are numbers", key.text));
        break;
    }
    // A whole number stays one and is not widened to a double, so the type written in the file
    // reaches the plan.
    if (const auto* v = node.as_integer()) return v->get();
    if (const auto* v = node.as_floating_point()) {
        if (!std::isfinite(v->get()))
            place.fail(node, fmt::format("\"{}\" must be a finite number", key.text));
        return v->get();
    }
    if (const auto* v = node.as_string()) return v->get();
    // Booleans, dates, arrays and tables end here.
    place.fail(node, fmt::format("values of \"{}\" must be numbers or texts", key.text));
}

// A number rounded to 15 significant digits and read back. strtod takes
// subnormal numbers as they are (std::stod throws on them).
double rounded_to_15_digits(double value) {
    const std::string text = fmt::format("{:.15g}", value);
    return std::strtod(text.c_str(), nullptr);
}

// The k-th value of a range, computed from k (never accumulated) and read
// back from 15 significant digits, so 0.1 steps give 0.3, not
// 0.30000000000000004.
double range_value(double from, double step, std::int64_t k) {
    return rounded_to_15_digits(from + static_cast<double>(k) * step);
}

// With "step" the values rise by addition, with "times" by multiplication, and "to" is included
// when a value falls on it. { from = 1, to = 64, times = 2 } gives the seven values 1, 2, 4, 8,
// 16, 32, 64; { from = 0, to = 1, step = 0.3 } gives 0, 0.3, 0.6, 0.9.
std::vector<PlacedValue> range_values(const Place& place, const VariedKey& key, const toml::table& range) {
    const std::string where = fmt::format("the range of \"{}\"", key.text);
    place.only_keys(range, {"from", "to", "step", "times"}, where);
    const auto* from = range.get("from");
    const auto* to = range.get("to");
    const auto* step = range.get("step");
    const auto* times = range.get("times");
    // The two null tests are equal when both "step" and "times" are given or neither is, so
    // exactly one of them passes.
    if (from == nullptr || to == nullptr || (step == nullptr) == (times == nullptr))
        place.fail(range, fmt::format("{} needs \"from\", \"to\" and one of \"step\" or \"times\": "
                                      "{{ from = 1, to = 64, times = 2 }}",
                                      where));
    // Only when all three numbers are written whole do the values become whole numbers. { from =
    // 1.0, to = 4, step = 1 } gives doubles for an attribute.
    const bool whole =
        from->is_integer() && to->is_integer() && (step ? step->is_integer() : times->is_integer());
    const double a = place.number(*from, "from");
    const double b = place.number(*to, "to");
    // Equal ends are allowed and give a single value.
    if (b < a) place.fail(*to, fmt::format("{}: \"to\" = {} is below \"from\" = {}", where, b, a));
    std::vector<double> numbers;
    // The count is checked before any value is made: a range of more values
    // than a study may have is refused at once, whatever its numbers.
    const auto too_many = [&](const toml::node& node, double count) {
        // Written as a negated comparison so that a count that is not a number is refused as well;
        // a plain count > max would let it through.
        if (!(count <= static_cast<double>(max_points)))
            place.fail(node,
                       fmt::format("{}: from {} to {} gives more than {} values, the most a key may have",
                                   where, a, b, max_points));
    };
    if (step != nullptr) {
        const double s = place.number(*step, "step");
        if (s <= 0.0) place.fail(*step, fmt::format("{}: \"step\" must be above 0", where));
        // This is the number of steps, one less than the number of values when "to" is hit: 0 to 4
        // by 1 gives 4 here and five values. The loop below therefore still counts what it makes.
        too_many(*step, (b - a) / s);
        // Rounding may put the last value a hair above "to". A billionth of a step lets it in and
        // is far too small to admit a further value.
        const double tolerance = s * 1e-9;
        for (std::int64_t k = 0;; ++k) {
            const double v = range_value(a, s, k);
            if (v > b + tolerance) break;
            numbers.push_back(v);
            if (numbers.size() > max_points) place.fail(range, fmt::format("{} has too many values", where));
        }
    } else {
        const double f = place.number(*times, "times");
        if (f <= 1.0) place.fail(*times, fmt::format("{}: \"times\" must be above 1", where));
        // Zero times any factor stays zero, so the loop would never reach "to"; the logarithms
        // below also need positive ends.
        if (a <= 0.0) place.fail(*from, fmt::format("{}: \"from\" must be above 0 with \"times\"", where));
        // The difference of the logarithms replaces log(b / a), whose quotient could overflow for
        // ends far apart. For 1 to 64 by 2 it gives 6, again one less than the number of values.
        too_many(*times, (std::log(b) - std::log(a)) / std::log(f));
        // The running product itself is never rounded, only the copy that is stored, so the
        // rounding does not feed into later values. The relative tolerance admits a last value
        // that the multiplications pushed just above "to".
        for (double v = a; v <= b * (1.0 + 1e-12); v *= f) {
            numbers.push_back(rounded_to_15_digits(v));
            if (numbers.size() > max_points) place.fail(range, fmt::format("{} has too many values", where));
        }
    }
    if (numbers.empty()) place.fail(range, fmt::format("{} gives no value", where));
    std::vector<PlacedValue> values;
    // The values of a range have no place of their own in the file, so a later fault in one of
    // them points at the range as a whole.
    const SourcePosition at = place.at(range);
    for (const double v : numbers) {
        ParameterValue value = v;
        // Counts and event limits become whole numbers even when the range is written with floats:
        // { from = 1.0, to = 4.0, step = 1.0 } is accepted for a count, while a step of 0.5 is
        // refused at 1.5.
        if (whole || key.kind == KeyKind::Count || key.kind == KeyKind::EventLimit) {
            if (v != std::floor(v))
                place.fail(range, fmt::format("{} gives {}, not a whole number", where, v));
            // Converted only when it fits: a cast of a larger double is undefined.
            if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
                place.fail(range, fmt::format("{} gives {}, beyond the whole numbers a value may have "
                                              "(-2^63 .. 2^63 - 1)",
                                              where, v));
            value = static_cast<std::int64_t>(v);
        }
        // Undoes the conversion above for a range written in whole numbers, since a duration is
        // held as a double.
        if (key.kind == KeyKind::Duration) value = v;
        if (key.kind == KeyKind::TieOrder)
            place.fail(range, "\"run.tie_order\" takes a list of texts, not a range");
        // A count has been converted to a whole number above, so std::get finds that type and
        // cannot throw.
        if (key.kind == KeyKind::Count &&
            (std::get<std::int64_t>(value) < 1 || std::get<std::int64_t>(value) > 100000))
            place.fail(range, fmt::format("{} gives the count {}; counts lie in 1 .. 100000", where, v));
        values.push_back({value, at});
    }
    return values;
}

// `distinct`: a value may not repeat (a [study.vary] key); the keys of a
// zip may repeat values, only not whole tuples.
std::vector<PlacedValue> key_values(const Place& place, const VariedKey& key, const toml::node& node,
                                    bool distinct = true) {
    std::vector<PlacedValue> values;
    if (const auto* list = node.as_array()) {
        if (list->empty()) place.fail(node, fmt::format("\"{}\" has no values", key.text));
        for (const auto& element : *list)
            values.push_back({key_value(place, key, element), place.at(element)});
    } else if (const auto* range = node.as_table()) {
        values = range_values(place, key, *range);
    } else {
        place.fail(node, fmt::format("\"{}\" must be a list of values [a, b, ...] or a range "
                                     "{{ from = ..., to = ..., step = ... }} / {{ from, to, times }}",
                                     key.text));
    }
    // Ranges have been bounded while they were made, so in practice this stops long lists.
    if (values.size() > max_points)
        place.fail(node, fmt::format("\"{}\" has {} values, more than a key may have ({})", key.text,
                                     values.size(), max_points));
    // Linear in the values: each value's identity is looked up once.
    std::unordered_map<std::string, std::size_t> seen;
    // Without `distinct` the loop does not run at all. Repeats are judged by identity and not by
    // spelling, which is why the message quotes both values as written: a list [4, 4.0] has the
    // value 4 twice.
    for (std::size_t i = 0; i < values.size() && distinct; ++i) {
        // emplace leaves an entry that is already there as it is, so on a repeat `first` still
        // leads to the earliest index with that value.
        const auto [first, added] = seen.emplace(same_value_text(values[i].value), i);
        if (!added)
            throw ScenarioError(
                values[i].where,
                fmt::format("\"{}\" has the value {} twice (first as {}, at {})", key.text,
                            value_text(values[i].value), value_text(values[first->second].value),
                            scenario::to_string(values[first->second].where)));
    }
    return values;
}

// The keys of factors, search and computed expressions all enter through here, so a key given in
// two sections is refused wherever the second one stands. Keys are only ever appended, so the
// index returned stays valid as more follow. A reference to an element does not: the next append
// may move the list.
std::size_t add_key(const Place& place, std::vector<VariedKey>& keys, const toml::key& written) {
    VariedKey key = parse_key(place, written);
    for (const auto& k : keys)
        if (k.text == key.text)
            throw ScenarioError(key.where, fmt::format("\"{}\" is varied twice (first at {})", key.text,
                                                       scenario::to_string(k.where)));
    keys.push_back(std::move(key));
    return keys.size() - 1;
}

// A table's entries in the order written (the table itself keeps them by name).
std::vector<std::pair<const toml::key*, const toml::node*>> written_order(const toml::table& table) {
    // The pointers refer into `table`, which must outlive the result and stay unchanged. The order
    // matters beyond looks: it decides which key varies faster in the product and which key takes
    // its random draws first.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (auto&& [key, node] : table) entries.emplace_back(&key, &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& x = a.first->source().begin;
        const auto& y = b.first->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    return entries;
}

// A factor's i-th tuple of values, as text.
std::string tuple_text(const std::vector<VariedKey>& keys, const Factor& factor, std::size_t i) {
    // For messages, as in "src.count = 4, src.rate = 0.5".
    std::string text;
    for (std::size_t k = 0; k < factor.keys.size(); ++k)
        text += fmt::format("{}{} = {}", k ? ", " : "", keys[factor.keys[k]].text,
                            value_text(factor.values[k][i].value));
    return text;
}

// Needs a factor with at least one key and lists of equal length. A single key may repeat a value:
// (1, 10), (1, 20) pass, while (1, 10), (1.0, 10) are the same tuple and are refused.
void check_distinct_tuples(const std::vector<VariedKey>& keys, const Factor& factor, std::string_view where) {
    // Linear in the tuples: each tuple's identity is looked up once.
    std::unordered_map<std::string, std::size_t> seen;
    const std::size_t n = factor.values.front().size();
    for (std::size_t i = 0; i < n; ++i) {
        std::string identity;
        for (const auto& values : factor.values) identity += same_value_text(values[i].value) + '\n';
        const auto [first, added] = seen.emplace(std::move(identity), i);
        if (!added)
            throw ScenarioError(
                factor.values.front()[i].where,
                fmt::format("{} has the point ({}) twice (first at {})", where, tuple_text(keys, factor, i),
                            scenario::to_string(factor.values.front()[first->second].where)));
    }
}

// [[study.points]]: one table per point, each giving every key of the first.
Factor read_points(const Place& place, const toml::node& node, std::vector<VariedKey>& keys) {
    const auto* array = node.as_array();
    if (array == nullptr || !array->is_array_of_tables() || array->empty())
        place.fail(node, "\"points\" must be written as [[study.points]] entries, one per point");
    Factor factor;
    for (std::size_t p = 0; p < array->size(); ++p) {
        // The dereference relies on the test above that the array holds nothing but tables.
        const auto& table = *array->get(p)->as_table();
        if (table.empty()) place.fail(table, "this [[study.points]] entry gives no key");
        // The first entry fixes the keys and their order. Its keys get empty value lists here,
        // which the loop at the end fills for this entry like for the others.
        if (p == 0)
            for (const auto& [written, value] : written_order(table)) {
                factor.keys.push_back(add_key(place, keys, *written));
                factor.values.emplace_back();
            }
        // Runs parallel to factor.keys, so names[k] is the key whose values go to
        // factor.values[k].
        std::vector<std::string> names;
        for (const std::size_t k : factor.keys) names.push_back(keys[k].text);
        // The comparison with the first entry goes both ways: this loop finds a key too many, the
        // next one a key too few. Together they keep the value lists at the same length. The order
        // of keys within later entries does not matter.
        for (auto&& [written, value] : table) {
            const std::string name(written.str());
            if (std::find(names.begin(), names.end(), name) == names.end())
                throw ScenarioError(place.at(written.source()),
                                    fmt::format("\"{}\" is not a key of the first [[study.points]] entry; "
                                                "every entry gives the same keys: {}",
                                                name, conventions::quoted_list(names)));
        }
        for (std::size_t k = 0; k < factor.keys.size(); ++k) {
            const auto* value = table.get(names[k]);
            if (value == nullptr)
                place.fail(table, fmt::format("this [[study.points]] entry has no \"{}\"; every entry gives "
                                              "the same keys: {}",
                                              names[k], conventions::quoted_list(names)));
            // The values pass the same check by kind as those of a list, so a count of 0 is
            // refused here too.
            factor.values[k].push_back({key_value(place, keys[factor.keys[k]], *value), place.at(*value)});
        }
    }
    check_distinct_tuples(keys, factor, "[[study.points]]");
    return factor;
}

// A drawn value as the key's kind wants it.
ParameterValue checked_sample_value(const Place& place, const VariedKey& key, const ParameterValue& value,
                                    const toml::node& range) {
    // A draw is a whole number only when both ends of its range were written whole, so this tells
    // how the range was written and not what number came out.
    const bool whole = std::holds_alternative<std::int64_t>(value);
    switch (key.kind) {
    case KeyKind::TieOrder:
        place.fail(range,
                   fmt::format("\"{}\" has no range to sample: list its values in [study.vary]", key.text));
    case KeyKind::Count:
    case KeyKind::EventLimit: {
        // A range of 1.0 to 8.0 is refused for a count even if the draw happens to be 4.0; the
        // fault lies in the range, so the message points there.
        if (!whole)
            place.fail(range, fmt::format("\"{}\" is a whole number: give the range whole ends", key.text));
        const auto v = std::get<std::int64_t>(value);
        const std::int64_t low = key.kind == KeyKind::Count ? 1 : 0;
        const std::int64_t high =
            key.kind == KeyKind::Count ? 100000 : std::numeric_limits<std::int64_t>::max();
        if (v < low || v > high)
            place.fail(range, fmt::format("\"{}\" = {} is out of range: it must lie in {} .. {}", key.text, v,
                                          low, high));
        return value;
    }
    case KeyKind::Duration: {
        // Brought to a double for the same reason as in the other readers: one type for durations,
        // however they are given.
        const double v = whole ? static_cast<double>(std::get<std::int64_t>(value)) : std::get<double>(value);
        if (v < 0.0) place.fail(range, fmt::format("\"{}\" = {} is negative", key.text, v));
        return v;
    }
    case KeyKind::Attribute:
    case KeyKind::Variable: break;
    }
    return value;
}

// [study.sample]: `points` points by Latin hypercube over ranges
// { from, to }. For each key in the order written: a permutation of the
// strata 0 .. points-1 (Fisher-Yates from the last place down, each swap
// partner drawn uniformly below its place + 1), then one uniform u per
// point; point i takes from + (to - from) * (stratum + u) / points, read back
// from 6 significant digits. Whole-number ranges (both ends whole) take the
// floor of from + (to - from + 1) * (stratum + u) / points. The draws come
// from the runs' engine seeded with `seed` (default: the study's).
Factor read_sample(const Place& place, const toml::node& node, std::vector<VariedKey>& keys,
                   std::uint64_t study_seed) {
    const auto* table = node.as_table();
    if (table == nullptr) place.fail(node, "\"sample\" must be a table: [study.sample]");
    const auto* count = table->get("points");
    if (count == nullptr) place.fail(*table, "[study.sample] needs \"points\", the number of points to draw");
    const auto n = place.integer(*count, "points", 1, static_cast<std::int64_t>(max_points));
    // Without a seed of its own the sample follows the study's seed, so changing that seed moves
    // the points as well as the runs. A seed given here holds the points still.
    std::uint64_t seed = study_seed;
    if (const auto* v = table->get("seed"))
        seed = static_cast<std::uint64_t>(
            place.integer(*v, "seed", 0, std::numeric_limits<std::int64_t>::max()));
    Factor factor;
    // One stream serves all keys in turn. Adding, removing or reordering a key shifts the draws of
    // the keys after it; those before it keep their values.
    RandomStream random(seed);
    for (const auto& [written, value] : written_order(*table)) {
        const std::string name(written->str());
        // These two are settings of the sample, not keys to draw.
        if (name == "points" || name == "seed") continue;
        factor.keys.push_back(add_key(place, keys, *written));
        // This reference holds only until the next key is added, which happens in the next turn of
        // the loop.
        const VariedKey& key = keys.back();
        const auto* range = value->as_table();
        if (range == nullptr || range->get("from") == nullptr || range->get("to") == nullptr)
            place.fail(
                *value,
                fmt::format("\"{}\" in [study.sample] must be a range {{ from = ..., to = ... }}", key.text));
        place.only_keys(*range, {"from", "to"}, fmt::format("the range of \"{}\"", key.text));
        const auto* from = range->get("from");
        const auto* to = range->get("to");
        const double a = place.number(*from, "from");
        const double b = place.number(*to, "to");
        if (b < a) place.fail(*to, fmt::format("\"{}\": \"to\" = {} is below \"from\" = {}", key.text, b, a));
        const bool whole = from->is_integer() && to->is_integer();
        std::vector<std::int64_t> strata(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) strata[static_cast<std::size_t>(i)] = i;
        // The condition tests i before lowering it, so the body sees the last place down to place
        // 1; place 0 has no partner left. With a single point nothing is swapped and nothing is
        // drawn.
        for (std::size_t i = strata.size(); i-- > 1;) std::swap(strata[i], strata[random.below(i + 1)]);
        std::vector<PlacedValue> values;
        for (std::size_t i = 0; i < strata.size(); ++i) {
            // Where the point lies within the whole range, as a fraction. With 4 points, stratum 2
            // and u = 0.5 the share is 2.5 / 4 = 0.625, inside the third quarter. As each stratum
            // occurs once, each quarter gets one point.
            const double share =
                (static_cast<double>(strata[i]) + random.uniform01()) / static_cast<double>(n);
            ParameterValue v;
            if (whole) {
                // The + 1 gives each whole number an equal part of the range, "to" included. For 1
                // to 4 and a share of 0.625 this is floor(1 + 4 * 0.625) = floor(3.5) = 3.
                const double drawn = std::floor(a + (b - a + 1.0) * share);
                // Keeps the draw within the range should rounding carry a share close to 1 up to b
                // + 1.
                v = static_cast<std::int64_t>(std::min(drawn, b));
            } else {
                // For 0 to 10 and a share of 0.625 this gives 6.25. The short form keeps the
                // values readable and makes the text in files and commands read back to the value
                // used.
                v = std::stod(fmt::format("{:.6g}", a + (b - a) * share));
            }
            // As written in a list: the key's kind checks it (counts whole, ...).
            values.push_back({checked_sample_value(place, key, v, *value), place.at(*value)});
        }
        factor.values.push_back(std::move(values));
    }
    if (factor.keys.empty()) place.fail(*table, "[study.sample] samples no key: add \"KEY\" = { from, to }");
    // Rounding or a narrow range of whole numbers can make draws coincide. Two points on a single
    // key from 1 to 1 are refused, while a value repeated in one key passes when another key
    // differs.
    check_distinct_tuples(keys, factor, "[study.sample]");
    return factor;
}

// The search's own keys, and its key as the last factor of the study.
Search read_search(const Place& place, const toml::node& node, std::vector<VariedKey>& keys,
                   std::vector<Factor>& factors) {
    const auto* table = node.as_table();
    if (table == nullptr) place.fail(node, "\"search\" must be a table: [study.search]");
    place.only_keys(*table, search_keys, "[study.search]");
    // Hands back the node and not its text, so that a later complaint about the content can point
    // at it. A value of the wrong type is reported at its own place, a missing one at the search
    // table.
    const auto text = [&](std::string_view name) -> const toml::node& {
        const auto* v = table->get(name);
        if (v == nullptr || v->as_string() == nullptr)
            place.fail(v ? *v : node, fmt::format("[study.search] needs \"{}\", a text", name));
        return *v;
    };
    Search search;
    const toml::node& key_node = text("key");
    const std::string key_text = key_node.as_string()->get();
    search.key = key_text;
    // The key's name is here the value of "key". Wrapping it as a TOML key with that value's
    // position lets it go through the same parsing and the same duplicate check as a key written
    // on the left side.
    const toml::key written(key_text, toml::source_region{key_node.source()});
    Factor factor;
    factor.keys.push_back(add_key(place, keys, written));
    const auto* values = table->get("values");
    if (values == nullptr)
        place.fail(node,
                   "[study.search] needs \"values\": a list or { from = .., to = .., step = .. }, in order");
    // Read as for [study.vary]: a list or a range, with no value twice.
    factor.values.push_back(key_values(place, keys.back(), *values));
    search.values = factor.values.back().size();
    if (keys.back().kind == KeyKind::TieOrder) place.fail(key_node, "a search's key must take numbers");
    // Numbers in increasing order: the procedures halve the range between two of them.
    for (std::size_t i = 0; i < factor.values[0].size(); ++i) {
        const auto v = numeric_value(factor.values[0][i].value);
        // An attribute may take texts elsewhere, but a text has no place in an order that can be
        // halved.
        if (!v) place.fail(*values, "a search's values must be numbers");
        if (i > 0 && !(*numeric_value(factor.values[0][i - 1].value) < *v))
            place.fail(*values, "a search's values must be in increasing order");
    }
    // Whoever calls this must already have collected the other factors, because the last one
    // varies fastest: the search's values then lie side by side for each combination of the other
    // keys.
    factors.push_back(std::move(factor));

    const toml::node& find = text("find");
    const std::string kind = find.as_string()->get();
    if (kind == "boundary")
        search.kind = Search::Kind::Boundary;
    else if (kind == "peak")
        search.kind = Search::Kind::Peak;
    else
        place.fail(find, fmt::format("\"find\" is \"boundary\" or \"peak\", not \"{}\"", kind));
    const toml::node& measure = text("measure");
    search.measure = measure.as_string()->get();
    // A derived measure by its name or column, or PROCESS.SCALAR (which the
    // first runs show to be there or not).
    if (search.measure.find('.') == std::string::npos) {
        std::vector<std::string> names;
        // A measure may be given by its column or by its name. The text is kept as written and not
        // brought to one form, so later lookups have to accept both.
        for (const auto& column : measure::columns) names.insert(names.end(), {column.column, column.name});
        if (std::find(names.begin(), names.end(), search.measure) == names.end())
            place.fail(measure, fmt::format("\"measure\" = \"{}\" is no derived measure{} Give one of {}, or "
                                            "\"PROCESS.SCALAR\"",
                                            search.measure, conventions::did_you_mean(search.measure, names),
                                            conventions::quoted_list(names)));
    }
    const auto* at_most = table->get("at_most");
    const auto* at_least = table->get("at_least");
    if (search.kind == Search::Kind::Boundary) {
        // True when both bounds are given or neither is.
        if ((at_most == nullptr) == (at_least == nullptr))
            place.fail(
                node,
                "a boundary search needs one of \"at_most\" or \"at_least\": the bound the measure meets");
        search.at_most = at_most != nullptr;
        // Only the number is kept as the bound; the side it limits is in at_most, so the two must
        // be read together.
        search.bound = place.number(at_most ? *at_most : *at_least, at_most ? "at_most" : "at_least");
        const toml::node& seek = text("seek");
        const std::string which = seek.as_string()->get();
        if (which != "smallest" && which != "largest")
            place.fail(seek, fmt::format("\"seek\" is \"smallest\" or \"largest\", not \"{}\"", which));
        search.seek_largest = which == "largest";
    } else {
        // Refused, not ignored, so that a user who meant a boundary search learns of it. The loop
        // reports the first of the three that is present.
        for (const auto* v : {at_most, at_least, table->get("seek")})
            if (v != nullptr) place.fail(*v, "a peak search takes no bound and no \"seek\"");
    }
    if (const auto* v = table->get("confidence")) {
        search.confidence = place.number(*v, "confidence");
        if (search.confidence <= 0.0 || search.confidence >= 1.0)
            place.fail(*v, "\"confidence\" must lie between 0 and 1");
    }
    // Two replications are the least from which a variance can be estimated. A value not given
    // keeps the default of the Search type.
    if (const auto* v = table->get("step")) search.step = place.integer(*v, "step", 2, max_replications);
    if (const auto* v = table->get("max")) search.max = place.integer(*v, "max", 2, max_replications);
    if (search.max < search.step)
        place.fail(*table->get("max"),
                   fmt::format("\"max\" = {} is below \"step\" = {}", search.max, search.step));
    return search;
}

// The sections are read in this order wherever they stand in the file, and the order fixes the
// nesting of the product: keys of [study.vary] change slowest, a sample fastest. Two values of a
// varied key and a zip of three tuples give 2 * 3 = 6 points. With no section at all the list is
// empty and the study has one point.
std::vector<Factor> read_factors(const Place& place, const toml::table& study, std::vector<VariedKey>& keys,
                                 std::uint64_t study_seed) {
    std::vector<Factor> factors;
    if (const auto* vary = study.get("vary")) {
        const auto* table = vary->as_table();
        if (table == nullptr) place.fail(*vary, "\"vary\" must be a table: [study.vary]");
        for (const auto& [written, node] : written_order(*table)) {
            // Each key of [study.vary] is a factor of its own and is combined with everything
            // else, whereas the keys of a zip below share a factor and move together.
            Factor factor;
            factor.keys.push_back(add_key(place, keys, *written));
            factor.values.push_back(key_values(place, keys.back(), *node));
            factors.push_back(std::move(factor));
        }
    }
    if (const auto* zip = study.get("zip")) {
        const auto* array = zip->as_array();
        if (array == nullptr || !array->is_array_of_tables())
            place.fail(*zip, "\"zip\" must be written as [[study.zip]] entries");
        for (const auto& element : *array) {
            const auto& table = *element.as_table();
            Factor factor;
            for (const auto& [written, node] : written_order(table)) {
                factor.keys.push_back(add_key(place, keys, *written));
                factor.values.push_back(key_values(place, keys.back(), *node, false));
                // Compares with the first key's list; for the first key itself that is trivially
                // equal. The equal lengths are what the tuple check and the product rely on when
                // they index all lists with one i.
                if (factor.values.back().size() != factor.values.front().size())
                    place.fail(*node,
                               fmt::format("the keys of one [[study.zip]] vary together and need as many "
                                           "values each: \"{}\" has {}, \"{}\" has {}",
                                           keys[factor.keys.front()].text, factor.values.front().size(),
                                           keys.back().text, factor.values.back().size()));
            }
            // Must come before the tuple check, which reads the first list of values.
            if (factor.keys.empty()) place.fail(element, "this [[study.zip]] varies no key");
            check_distinct_tuples(keys, factor, "[[study.zip]]");
            factors.push_back(std::move(factor));
        }
    }
    if (const auto* points = study.get("points")) factors.push_back(read_points(place, *points, keys));
    if (const auto* sample = study.get("sample"))
        factors.push_back(read_sample(place, *sample, keys, study_seed));
    return factors;
}

// `where` runs parallel to the point's values, one position for each key of the study. It travels
// into the overrides, so that a fault found by the plan can name the place of the value.
struct PlacedPoint {
    Point point;
    std::vector<SourcePosition> where;
};

// The product of the factors in the order written, the last varying fastest.
std::vector<PlacedPoint> product(const std::vector<Factor>& factors, std::size_t key_count,
                                 const Place& place) {
    // Starting from one blank point makes a study without factors come out as a single point. The
    // slots cover the computed keys too; no factor fills those, compute_keys does. For factors {1,
    // 2} and {x, y} the result is (1, x), (1, y), (2, x), (2, y).
    std::vector<PlacedPoint> points(1);
    points.front().point.values.resize(key_count);
    points.front().where.resize(key_count);
    for (const auto& factor : factors) {
        std::vector<PlacedPoint> next;
        const std::size_t n = factor.values.front().size();
        // Checked before the copies are made, so an oversized product is refused without building
        // it.
        if (points.size() * n > max_points)
            throw ScenarioError({place.origin}, fmt::format("the study has more than {} points", max_points));
        for (const auto& p : points)
            for (std::size_t i = 0; i < n; ++i) {
                PlacedPoint q = p;
                // Writes only the slots of this factor's keys. Since no key can be added twice, no
                // factor overwrites what an earlier one set.
                for (std::size_t k = 0; k < factor.keys.size(); ++k) {
                    q.point.values[factor.keys[k]] = factor.values[k][i].value;
                    q.where[factor.keys[k]] = factor.values[k][i].where;
                }
                next.push_back(std::move(q));
            }
        points = std::move(next);
    }
    return points;
}

// ---- Computed keys ----------------------------------------------------------

// A key of [study.computed], its expression and the keys it reads.
struct Computed {
    // Both this index and those in `reads` refer to the study's key list. `reads` starts empty, is
    // filled by resolve_reads, and may name varied keys, free variables and other computed keys.
    std::size_t key = 0;
    KeyExpression expression;
    SourcePosition where;            // of the expression
    std::vector<std::size_t> reads;  // key indices
};

// An expression as messages quote it: whole up to 80 characters, else its
// start.
std::string shown_expression(const std::string& text) {
    // A longer text is cut to 77 characters, and with the three dots it has 80 again.
    constexpr std::size_t shown = 80;
    return text.size() <= shown ? text : text.substr(0, shown - 3) + "...";
}

std::string key_texts(const std::vector<VariedKey>& keys) {
    std::vector<std::string> texts;
    for (const auto& key : keys) texts.push_back(key.text);
    return conventions::quoted_list(texts);
}

// The keys each expression reads, as indices; unknown names and text keys
// refused.
void resolve_reads(const std::vector<VariedKey>& keys, std::vector<Computed>& computed) {
    // Runs once all computed keys are in the list, so an expression may also read a computed key
    // that is written further down.
    std::vector<std::string> texts;
    for (const auto& key : keys) texts.push_back(key.text);
    for (auto& c : computed)
        for (const auto& name : c.expression.names()) {
            const auto found = std::find(texts.begin(), texts.end(), name);
            if (found == texts.end())
                throw ScenarioError(c.where,
                                    fmt::format("[study.computed] \"{}\" = \"{}\" reads \"{}\", which the "
                                                "study does not vary{} Its keys: {}.",
                                                keys[c.key].text, shown_expression(c.expression.text()), name,
                                                conventions::did_you_mean(name, texts), key_texts(keys)));
            const auto index = static_cast<std::size_t>(found - texts.begin());
            // Only the tie order is a text by its kind. An attribute may hold texts in some
            // points, which shows only when the expression is evaluated.
            if (keys[index].kind == KeyKind::TieOrder)
                throw ScenarioError(
                    c.where, fmt::format("[study.computed] \"{}\" = \"{}\" reads \"{}\", which is a "
                                         "text, not a number",
                                         keys[c.key].text, shown_expression(c.expression.text()), name));
            c.reads.push_back(index);
        }
}

// The computed keys in an order where each comes after the computed keys
// it reads; a cycle is refused, named key by key.
std::vector<Computed> evaluation_order(const std::vector<VariedKey>& keys, std::vector<Computed> computed) {
    // A depth-first walk: a key is placed once the keys it reads have been placed. With "a.x" =
    // "b.y + 1" and "b.y" = "2 * k", the visit to a.x first goes to b.y, and the order becomes
    // b.y, a.x. Keys that do not depend on each other keep the order written.
    std::vector<Computed> ordered;
    std::vector<int> state(computed.size(), 0);  // 0 unseen, 1 on the path, 2 done
    std::vector<std::size_t> path;
    // Gives nothing for a key the study varies directly. Such a key has its value from the product
    // and needs no place in the order.
    const auto computed_at = [&](std::size_t key) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < computed.size(); ++i)
            if (computed[i].key == key) return i;
        return std::nullopt;
    };
    std::function<void(std::size_t)> visit = [&](std::size_t i) {
        if (state[i] == 2) return;
        // Entered on the path before the state is tested, so that on a cycle the repeated key
        // stands at both ends of the message: "a.x" -> "b.y" -> "a.x". Starting at the first
        // occurrence leaves out the keys that merely led into the cycle.
        path.push_back(i);
        if (state[i] == 1) {
            std::string cycle;
            for (auto at = std::find(path.begin(), path.end(), i); at != path.end(); ++at)
                cycle += (cycle.empty() ? "" : " -> ") + fmt::format("\"{}\"", keys[computed[*at].key].text);
            throw ScenarioError(computed[i].where,
                                fmt::format("[study.computed] keys read each other in a cycle: {}", cycle));
        }
        state[i] = 1;
        for (const std::size_t read : computed[i].reads)
            if (const auto j = computed_at(read)) visit(*j);
        state[i] = 2;
        path.pop_back();
        // Moving empties the expression and the list of reads, but the key index is a plain number
        // and keeps its value, so computed_at still finds this entry and the visit returns at once
        // on state 2.
        ordered.push_back(std::move(computed[i]));
    };
    for (std::size_t i = 0; i < computed.size(); ++i) visit(i);
    return ordered;
}

// [study.computed]: "KEY" = "EXPRESSION" over the point's other keys. A key
// computed sets the scenario (no free variable, no tie order); each free
// variable must be read by an expression.
std::vector<Computed> read_computed(const Place& place, const toml::table& study,
                                    std::vector<VariedKey>& keys) {
    std::vector<Computed> computed;
    if (const auto* node = study.get("computed")) {
        const auto* table = node->as_table();
        if (table == nullptr) place.fail(*node, "\"computed\" must be a table: [study.computed]");
        for (const auto& [written, value] : written_order(*table)) {
            // Adding the key first means that a key both varied and computed is refused as given
            // twice.
            const std::size_t key = add_key(place, keys, *written);
            if (keys[key].kind == KeyKind::Variable || keys[key].kind == KeyKind::TieOrder)
                throw ScenarioError(keys[key].where,
                                    fmt::format("[study.computed] \"{}\": a computed key is a number the "
                                                "scenario takes (PROCESS.ATTRIBUTE, PROCESS.count, "
                                                "run.duration or run.event_limit)",
                                                keys[key].text));
            const auto* text = value->as_string();
            if (text == nullptr)
                place.fail(*value, fmt::format("[study.computed] \"{}\" must be an expression in quotes "
                                               "(\"12 * src.count\")",
                                               keys[key].text));
            // The parser knows nothing of the file, so its error is caught here and given the
            // place and the key before it goes on.
            try {
                computed.push_back({key, KeyExpression(text->get()), place.at(*value), {}});
            } catch (const ExpressionError& error) {
                place.fail(*value, fmt::format("[study.computed] \"{}\" = \"{}\" is not an expression: {}",
                                               keys[key].text, shown_expression(text->get()), error.what()));
            }
        }
    }
    // All computed keys have been added by now, which resolving needs, and the order in turn needs
    // the resolved reads.
    resolve_reads(keys, computed);
    computed = evaluation_order(keys, std::move(computed));
    // Runs even when the study has no [study.computed], which is how a mistyped key without a dot,
    // such as "duration", is caught: parse_key took it for a variable, and here nothing reads it.
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].kind != KeyKind::Variable) continue;
        const bool read = std::any_of(computed.begin(), computed.end(), [&](const Computed& c) {
            return std::find(c.reads.begin(), c.reads.end(), k) != c.reads.end();
        });
        if (!read)
            throw ScenarioError(keys[k].where,
                                fmt::format("varied key \"{}\" is not PROCESS.ATTRIBUTE (or PROCESS.count, "
                                            "run.duration, run.event_limit, run.tie_order); a name without "
                                            "a dot is a free variable only when a [study.computed] "
                                            "expression reads it",
                                            keys[k].text));
    }
    return computed;
}

// A point does not tell which of its values were computed, so the messages ask here by key index.
bool is_computed(const std::vector<Computed>& computed, std::size_t key) {
    return std::any_of(computed.begin(), computed.end(), [&](const Computed& c) { return c.key == key; });
}

// "k=2, src.count=4": the point's keys that are not computed.
std::string point_words(const std::vector<VariedKey>& keys, const std::vector<Computed>& computed,
                        const Point& point) {
    // Leaving out the computed keys lets this be used while they are still being filled in; their
    // slots hold no meaningful value until then.
    std::string text;
    for (std::size_t k = 0; k < keys.size(); ++k)
        if (!is_computed(computed, k))
            text +=
                fmt::format("{}{}={}", text.empty() ? "" : ", ", keys[k].text, value_text(point.values[k]));
    return text.empty() ? "(the one point)" : text;
}

// The counterpart of point_words, in evaluation order. It may be called only after compute_keys
// has filled the point.
std::string computed_words(const std::vector<VariedKey>& keys, const std::vector<Computed>& computed,
                           const Point& point) {
    std::string text;
    for (const auto& c : computed)
        text += fmt::format("{}{}={}", text.empty() ? "" : ", ", keys[c.key].text,
                            value_text(point.values[c.key]));
    return text;
}

// The largest whole number a double holds exactly: computed results up to
// it that are whole are whole numbers.
constexpr double largest_exact_whole = 9007199254740992.0;  // 2^53

// A result as the key takes it: whole results as whole numbers; counts and
// event limits only whole and in their range, the duration not negative.
ParameterValue computed_value(const VariedKey& key, double result, const std::string& fault_prefix) {
    // Neither infinity nor a NaN counts as whole: the first fails the size limit, the second is
    // unequal to itself. For an attribute, 12 * 4 becomes the whole number 48 and 5 / 2 stays 2.5.
    const bool whole = std::floor(result) == result && std::fabs(result) <= largest_exact_whole;
    if (key.kind == KeyKind::Count || key.kind == KeyKind::EventLimit) {
        if (!whole)
            throw ScenarioError(fmt::format("{} gives {}: \"{}\" takes whole numbers only", fault_prefix,
                                            run_output::format_number(result), key.text));
        const double low = key.kind == KeyKind::Count ? 1.0 : 0.0;
        // An event limit from an expression stops at 2^53, not at 2^63 - 1 as in a list, since the
        // result is a double and larger ones no longer tell neighbouring whole numbers apart.
        const double high = key.kind == KeyKind::Count ? 100000.0 : largest_exact_whole;
        if (result < low || result > high)
            throw ScenarioError(fmt::format("{} gives {}: \"{}\" must lie in {} .. {}", fault_prefix,
                                            run_output::format_number(result), key.text, low, high));
    }
    // Returned before the conversion to a whole number, so a duration stays a double as elsewhere.
    if (key.kind == KeyKind::Duration) {
        if (result < 0.0)
            throw ScenarioError(fmt::format("{} gives {}, a negative duration", fault_prefix, result));
        return result;
    }
    if (whole) return static_cast<std::int64_t>(result);
    return result;
}

// Sets the computed keys of one point, in evaluation order.
void compute_keys(const std::vector<VariedKey>& keys, const std::vector<Computed>& computed, PlacedPoint& p) {
    // Relies on evaluation order: each turn writes its result into the point, where later
    // expressions read it.
    for (const auto& c : computed) {
        const std::string prefix = fmt::format(
            "{}: [study.computed] \"{}\" = \"{}\" at the point {}", scenario::to_string(c.where),
            keys[c.key].text, shown_expression(c.expression.text()), point_words(keys, computed, p.point));
        double result = 0.0;
        try {
            // Looks the name up among all keys of the point, computed ones included. Names the
            // study lacks were refused by resolve_reads, so the last return is a fallback. An
            // attribute that holds a text at this point reads as NaN.
            result = c.expression.evaluate([&](const std::string& name) {
                for (std::size_t k = 0; k < keys.size(); ++k)
                    if (keys[k].text == name)
                        return numeric_value(p.point.values[k])
                            .value_or(std::numeric_limits<double>::quiet_NaN());
                return std::numeric_limits<double>::quiet_NaN();
            });
        } catch (const ExpressionError& error) {
            throw ScenarioError(fmt::format("{} {}", prefix, error.what()));
        }
        p.point.values[c.key] = computed_value(keys[c.key], result, prefix);
        // The value was written nowhere, so its place is that of the expression; a fault the plan
        // finds in it then leads to the formula.
        p.where[c.key] = c.where;
    }
}

// Only "scalars" is required; the other settings keep the defaults of the Precision type when not
// given. Whether the named scalars exist is not checked here, only that each is a text that is not
// empty.
Precision read_precision(const Place& place, const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr) place.fail(node, "\"precision\" must be a table: [study.precision]");
    place.only_keys(*table, precision_keys, "[study.precision]");
    Precision p;
    const auto* scalars = table->get("scalars");
    const auto* list = scalars ? scalars->as_array() : nullptr;
    if (list == nullptr || list->empty())
        place.fail(scalars ? *scalars : node,
                   "[study.precision] needs \"scalars\", a list of \"PROCESS.SCALAR\" "
                   "names or derived measures (\"throughput S\", ...)");
    for (const auto& element : *list) {
        const auto* text = element.as_string();
        if (text == nullptr || text->get().empty()) place.fail(element, "\"scalars\" holds texts");
        p.scalars.push_back(text->get());
    }
    if (const auto* v = table->get("relative_half_width")) {
        p.relative_half_width = place.number(*v, "relative_half_width");
        if (p.relative_half_width <= 0.0) place.fail(*v, "\"relative_half_width\" must be above 0");
    }
    if (const auto* v = table->get("confidence")) {
        p.confidence = place.number(*v, "confidence");
        if (p.confidence <= 0.0 || p.confidence >= 1.0)
            place.fail(*v, "\"confidence\" must lie between 0 and 1");
    }
    // As in a search, at least two replications are needed before a half width can be estimated.
    if (const auto* v = table->get("min")) p.min = place.integer(*v, "min", 2, max_replications);
    if (const auto* v = table->get("max")) p.max = place.integer(*v, "max", 2, max_replications);
    if (p.max < p.min)
        place.fail(*table->get("max"), fmt::format("\"max\" = {} is below \"min\" = {}", p.max, p.min));
    return p;
}

// Each type a setting can have gets its own overload, so that none reaches the JSON through a
// conversion; a boolean stays true and does not become 1. A command is stored as its text.
json raw_json(const scenario::RawValue& raw) {
    struct ToJson {
        json operator()(std::int64_t v) const { return v; }
        json operator()(double v) const { return v; }
        json operator()(bool v) const { return v; }
        json operator()(const std::string& v) const { return v; }
        json operator()(const scenario::CommandText& v) const { return v.text; }
    };
    return std::visit(ToJson{}, raw);
}

// Run settings exist once, so their kind alone decides and the names are not looked at. Counts
// need the process to match, attributes also the name.
bool is_varied(const std::vector<VariedKey>& keys, KeyKind kind, const std::string& process = {},
               const std::string& attribute = {}) {
    for (const auto& k : keys) {
        if (k.kind != kind) continue;
        if (kind != KeyKind::Attribute && kind != KeyKind::Count) return true;
        // An index is cut off before comparing: a key "src[2].rate" counts as varying the
        // attribute "rate" of "src".
        const std::string entry = k.process.substr(0, k.process.find('['));
        if (entry == process && (kind == KeyKind::Count || k.attribute == attribute)) return true;
    }
    return false;
}

// What must not change between runs of one study: the scenario as written,
// the varied keys and the run's seed taken out, and the study's seed.
std::string base_description(const scenario::Scenario& scenario, const std::vector<VariedKey>& keys,
                             std::uint64_t study_seed) {
    // Varied values, labels, timeout and the number of replications do not appear, so changing
    // them leaves the description as it is. Varying a further key that the scenario sets takes
    // that setting out and does change it.
    json run = json::object();
    if (!is_varied(keys, KeyKind::Duration)) run["duration"] = scenario.run.duration;
    if (!is_varied(keys, KeyKind::EventLimit)) run["event_limit"] = scenario.run.event_limit;
    if (!is_varied(keys, KeyKind::TieOrder))
        run["tie_order"] = std::string(to_string(scenario.run.tie_order));
    // Directories relative to the study file's, so that a study moved with
    // its store is the same study.
    const auto relative = [&](const std::vector<fs::path>& dirs) {
        json list = json::array();
        for (const auto& d : dirs) {
            // Works on the text of the paths alone, without looking at the disk. With the study in
            // /a/study, /a/study/data becomes "data". A directory outside, such as /a/data, would
            // begin with ".." and is kept as given, and so is one for which no relative path
            // exists.
            const fs::path r = d.lexically_relative(scenario.base_dir);
            list.push_back((r.empty() || *r.begin() == "..") ? d.string() : r.string());
        }
        return list;
    };
    run["data_dirs"] = relative(scenario.run.data_dirs);
    run["model_dirs"] = relative(scenario.run.model_dirs);
    json processes = json::object();
    for (const auto& p : scenario.processes) {
        json entry{{"model", p.model}};
        // A null keeps "no count written" apart from a count of 1 that was written.
        if (!is_varied(keys, KeyKind::Count, p.name))
            entry["count"] = p.count ? json(*p.count) : json(nullptr);
        json attributes = json::object();
        for (const auto& a : p.attributes)
            if (!is_varied(keys, KeyKind::Attribute, p.name, a.name)) attributes[a.name] = raw_json(a.value);
        entry["attributes"] = attributes;
        // Only where there are any, so that the description of a study
        // without them is what it always was.
        if (!p.instances.empty()) {
            json instances = json::object();
            for (const auto& instance : p.instances) {
                const std::string name = fmt::format("{}[{}]", p.name, instance.index);
                json settings = json::object();
                for (const auto& a : instance.attributes)
                    if (!is_varied(keys, KeyKind::Attribute, name, a.name))
                        settings[a.name] = raw_json(a.value);
                instances[std::to_string(instance.index)] = settings;
            }
            entry["instances"] = instances;
        }
        processes[p.name] = entry;
    }
    // Connections are a list and keep their order, so reordering them in the file changes the
    // description. Processes and attributes are objects sorted by name, and their order does not
    // matter.
    json connections = json::array();
    for (const auto& c : scenario.connections)
        connections.push_back(fmt::format("{}.{} -> {}.{}", c.from, c.out, c.to, c.in));
    const json description{
        {"study_seed", study_seed}, {"run", run}, {"process", processes}, {"connection", connections}};
    return description.dump();
}

}  // namespace

// The 64-bit FNV-1a hash: each byte is mixed in by exclusive or, then the state is multiplied,
// wrapping at 2^64. It tells descriptions apart but is no cryptographic hash. The result has 16
// digits with leading zeros, so hashes compare as plain texts.
std::string fnv1a_hex(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Reading the bytes as unsigned keeps those above 127 from being sign-extended, which would
    // alter the upper bits and make the hash depend on the platform's char.
    for (const unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", h);
}

// Each type a parameter can have is also one of the raw types, so the value keeps its type: 4
// stays whole and 4.0 a double.
scenario::RawValue raw_value(const ParameterValue& value) {
    return std::visit([](const auto& v) { return scenario::RawValue(v); }, value);
}

std::vector<scenario::AttributeOverride> point_overrides(const std::vector<VariedKey>& keys,
                                                         const Point& point,
                                                         const std::vector<SourcePosition>& where) {
    // One override for each key that sets something, in key order. Computed keys are among them,
    // so the plan sees them like any other setting and needs no knowledge of expressions.
    std::vector<scenario::AttributeOverride> overrides;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto& key = keys[i];
        if (key.kind == KeyKind::Variable) continue;  // it sets nothing; the computed keys carry it
        const std::string text = value_text(point.values[i]);
        // The value goes in twice, as text and with its type, so the number need not be recovered
        // from its printed form. When `where` is shorter than the keys, as for a caller without
        // positions, the key's own place stands in.
        scenario::AttributeOverride o{key.process,
                                      key.attribute,
                                      text,
                                      fmt::format("{}={}", key.text, text),
                                      i < where.size() ? where[i] : key.where,
                                      raw_value(point.values[i]),
                                      key.where};
        overrides.push_back(std::move(o));
    }
    return overrides;
}

std::vector<std::string> computed_key_names(const std::string& scenario_text) {
    std::vector<std::string> names;
    // At most one part has this kind, so the assignment never replaces an earlier result. The
    // names come in the order written, not in evaluation order.
    for (const auto& part : design_parts(scenario_text))
        if (part.kind == "computed") names = part.keys;
    return names;
}

std::vector<DesignPart> design_parts(const std::string& scenario_text) {
    // Describes the design from the text alone, for text that may be incomplete: sections of the
    // wrong shape are skipped, nothing is checked against a model, and text that does not parse
    // gives no parts. The names are copied out, as the parsed table ends with this function.
    std::vector<DesignPart> parts;
    toml::table root;
    try {
        root = toml::parse(scenario_text);
    } catch (const toml::parse_error&) {
        return parts;  // not TOML: no design to name
    }
    const auto keys_of = [](const toml::table& table, const std::vector<std::string>& skip = {}) {
        std::vector<std::string> keys;
        for (const auto& [key, node] : written_order(table)) {
            std::string name(key->str());
            if (std::find(skip.begin(), skip.end(), name) == skip.end()) keys.push_back(std::move(name));
        }
        return keys;
    };
    // All keys of [study.vary] form a single "grid" part, although the reader of factors makes one
    // factor of each. A [study.search] is not named as a part.
    if (const auto* vary = root.at_path("study.vary").as_table(); vary && !vary->empty())
        parts.push_back({"grid", keys_of(*vary), {}});
    if (const auto* zips = root.at_path("study.zip").as_array())
        for (const auto& zip : *zips)
            if (const auto* table = zip.as_table()) parts.push_back({"zip", keys_of(*table), {}});
    // The first entry suffices, since a valid study gives the same keys in each.
    if (const auto* points = root.at_path("study.points").as_array(); points && !points->empty())
        if (const auto* first = points->front().as_table()) parts.push_back({"list", keys_of(*first), {}});
    // The two settings are skipped because they stand in the same table as the sampled keys.
    if (const auto* sample = root.at_path("study.sample").as_table())
        parts.push_back({"sample", keys_of(*sample, {"points", "seed"}), {}});
    if (const auto* computed = root.at_path("study.computed").as_table()) {
        DesignPart part{"computed", keys_of(*computed), {}};
        // Keeps one expression for each key: a value that is not a text gives an empty one, so
        // that the two lists can be read by the same index.
        for (const auto& key : part.keys)
            part.expressions.push_back(computed->get(key) && computed->get(key)->as_string()
                                           ? computed->get(key)->as_string()->get()
                                           : std::string());
        parts.push_back(std::move(part));
    }
    return parts;
}

// With "{} source|{} sources", 1 gives "1 source" and 4 gives "4 sources". Without a label the
// result is "KEY = VALUE".
std::string label_text(const std::string& label, const std::string& key, const ParameterValue& value) {
    const std::string text = value_text(value);
    if (label.empty()) return fmt::format("{} = {}", key, text);
    std::string form = label;
    if (const auto bar = label.find('|'); bar != std::string::npos) {
        // Only the whole number 1 takes the form before the bar. A double 1.0 takes the other.
        const bool one = std::holds_alternative<std::int64_t>(value) && std::get<std::int64_t>(value) == 1;
        form = one ? label.substr(0, bar) : label.substr(bar + 1);
    }
    std::string words;
    // Replaces each {} by hand and copies the rest unchanged. A label comes from the file and may
    // hold other braces, which a format call would reject. After the last {} `found` is npos, and
    // the oversized length makes substr take all that remains.
    for (std::size_t at = 0;;) {
        const auto found = form.find("{}", at);
        words += form.substr(at, found - at);
        if (found == std::string::npos) break;
        words += text;
        at = found + 2;
    }
    return words;
}

namespace {

// The legend of a key the file gives no label: "{} source|{} sources" for
// the count of a traffic source, "{} order", "{} s" of the duration, the
// attribute's name without its process; empty ("KEY = VALUE") otherwise.
std::string default_label(const scenario::Scenario& scenario, const VariedKey& key) {
    // Where a label is built with fmt, the doubled braces come out as a plain {} for label_text to
    // fill later: "src.rate" gets "rate = {}".
    switch (key.kind) {
    case KeyKind::TieOrder: return "{} order";
    case KeyKind::Duration: return "{} s";
    case KeyKind::EventLimit: return "event limit {}";
    case KeyKind::Count: {
        // The index is cut off, as the scenario lists the process under its plain name.
        const std::string entry = key.process.substr(0, key.process.find('['));
        for (const auto& p : scenario.processes)
            if (p.name == entry && p.model.ends_with("source")) return "{} source|{} sources";
        return fmt::format("{} × {{}}", entry);
    }
    case KeyKind::Attribute:
    case KeyKind::Variable: return fmt::format("{} = {{}}", key.attribute);
    }
    return {};
}

std::vector<std::string> read_labels(const Place& place, const toml::table& study,
                                     const scenario::Scenario& scenario, const std::vector<VariedKey>& keys) {
    // Runs parallel to the keys. It starts with the defaults and replaces those for which the file
    // gives a label, so each key has one even without [study.labels].
    std::vector<std::string> labels;
    for (const auto& key : keys) labels.push_back(default_label(scenario, key));
    const auto* node = study.get("labels");
    if (node == nullptr) return labels;
    const auto* table = node->as_table();
    if (table == nullptr) place.fail(*node, "\"labels\" must be a table: [study.labels]");
    std::vector<std::string> names;
    for (const auto& key : keys) names.push_back(key.text);
    for (auto&& [written, value] : *table) {
        const std::string name(written.str());
        const auto found = std::find(names.begin(), names.end(), name);
        if (found == names.end())
            throw ScenarioError(place.at(written.source()),
                                fmt::format("[study.labels] names \"{}\", which the study does not vary{}",
                                            name, conventions::did_you_mean(name, names)));
        const auto* text = value.as_string();
        // A label without a place for the value would read the same at each point, and the points
        // could not be told apart.
        if (text == nullptr || text->get().find("{}") == std::string::npos)
            place.fail(value,
                       fmt::format("the label of \"{}\" must be a text with {{}} where the value goes "
                                   "(\"{{}} sources\"; \"{{}} source|{{}} sources\" for 1 and the rest)",
                                   name));
        labels[static_cast<std::size_t>(found - names.begin())] = text->get();
    }
    return labels;
}

}  // namespace

// Recovers just the search from a study's text. It answers "no search" for text that does not
// parse, has none or has a faulty one, so a caller cannot tell these cases apart. The keys and
// factors are thrown away, so a clash between the search's key and another varied key goes
// unnoticed here.
std::optional<Search> read_search_text(const std::string& text, const std::string& origin) {
    toml::table root;
    try {
        root = toml::parse(text, origin);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    const auto* study = root.get("study");
    const auto* search = study && study->as_table() ? study->as_table()->get("search") : nullptr;
    if (search == nullptr) return std::nullopt;
    std::vector<VariedKey> keys;
    std::vector<Factor> factors;
    try {
        return read_search(Place{origin}, *search, keys, factors);
    } catch (const ScenarioError&) {
        return std::nullopt;
    }
}

StudyDescription read_study(const fs::path& file) {
    // One read of the file: the scenario, the [study] table and the stored
    // text all come from the same bytes.
    scenario::ScenarioDocument document = scenario::read_scenario_document(file);
    // This and `root` refer into `document`, which therefore has to live to the end of the
    // function.
    const scenario::Scenario& scenario = document.scenario;
    const toml::table& root = document.root;
    StudyDescription study;
    study.file = file.string();
    study.base_dir = scenario.base_dir;
    // Only the text is moved out. The scenario and the parsed table are other members and remain
    // usable.
    study.scenario_text = std::move(document.text);
    const Place place{scenario.origin};
    const auto* node = root.get("study");
    if (node == nullptr)
        throw ScenarioError({scenario.origin},
                            "has no [study] table; a study file is a scenario with a [study] "
                            "table (seed, replications, [study.vary])");
    const auto* table = node->as_table();
    if (table == nullptr) place.fail(*node, "\"study\" must be a table: [study]");
    place.only_keys(*table, study_keys, "[study]");
    // The seed has to be read before the factors, because a sample without a seed of its own draws
    // from it.
    if (const auto* v = table->get("seed"))
        study.seed = static_cast<std::uint64_t>(
            place.integer(*v, "seed", 0, std::numeric_limits<std::int64_t>::max()));
    const auto* replications = table->get("replications");
    const auto* precision = table->get("precision");
    if (replications != nullptr && precision != nullptr)
        place.fail(*replications, "give \"replications\" or [study.precision], not both");
    if (replications != nullptr)
        study.replications = place.integer(*replications, "replications", 1, max_replications);
    if (precision != nullptr) {
        study.precision = read_precision(place, *precision);
        // Starting from the minimum gives the study a definite number of replications even though
        // the final number depends on the results.
        study.replications = study.precision->min;
    }
    if (const auto* v = table->get("timeout")) {
        study.timeout = place.number(*v, "timeout");
        if (study.timeout < 0.0 || study.timeout > max_timeout)
            place.fail(*v,
                       fmt::format("\"timeout\" = {} is out of range: it is the wall seconds a run may take, "
                                   "0 (no limit) .. {} (a year)",
                                   study.timeout, max_timeout));
    }
    auto factors = read_factors(place, *table, study.keys, study.seed);
    // The search's key is the last factor (it varies fastest), before any
    // computed key.
    if (const auto* search = table->get("search")) {
        // Only what the user wrote counts, hence the test of the nodes and not of
        // study.replications, which always has a value.
        if (replications != nullptr || precision != nullptr)
            place.fail(replications ? *replications : *precision,
                       "a study with [study.search] chooses its replications (its \"step\" and \"max\"): "
                       "give neither \"replications\" nor [study.precision]");
        study.search = read_search(place, *search, study.keys, factors);
        study.replications = study.search->step;
    }
    // Comes after all other keys have been added, so that expressions can read any of them, the
    // search's key included.
    const auto computed = read_computed(place, *table, study.keys);
    for (const auto& c : computed) study.computed.push_back({c.key, c.expression.text()});
    // Read after the computed keys so that they can be labelled as well.
    study.labels = read_labels(place, *table, scenario, study.keys);
    auto points = product(factors, study.keys.size(), place);
    for (auto& p : points) compute_keys(study.keys, computed, p);

    // Every point is checked as `cpchsim run` would check it.
    const auto catalog = scenario::load_models(scenario::model_directories(&scenario));
    for (const auto& p : points) {
        // The lambda is called on the spot so that the plan can be const although making it needs
        // a try.
        const scenario::RunPlan plan = [&] {
            try {
                return scenario::make_plan(scenario, catalog, point_overrides(study.keys, p.point, p.where));
            } catch (const ScenarioError& error) {
                // Without computed keys the error passes on unchanged, with the place of the
                // written value. With them the place is a formula, which does not say which point
                // failed, so the point and the computed values are added.
                if (computed.empty()) throw;
                throw ScenarioError(fmt::format("{} (at the point {}, [study.computed] giving {})",
                                                error.what(), point_words(study.keys, computed, p.point),
                                                computed_words(study.keys, computed, p.point)));
            }
        }();
        // Most warnings come back at point after point; each distinct text is kept once, in the
        // order first seen.
        for (std::string& warning : scenario::plan_warnings(plan))
            if (std::find(study.warnings.begin(), study.warnings.end(), warning) == study.warnings.end())
                study.warnings.push_back(std::move(warning));
        // The points keep the order of the product. The positions are dropped here, having served
        // the checks.
        study.points.push_back(p.point);
    }
    // The full description is kept beside its hash, so that a mismatch of hashes can be traced to
    // the setting that differs.
    study.base_description = base_description(scenario, study.keys, study.seed);
    study.scenario_hash = fnv1a_hex(study.base_description);
    return study;
}

namespace {

std::string shell_quoted(std::string_view text) {
    // Plain words stay unquoted for readability. An empty text must not: unquoted it would vanish
    // from the command line, so it becomes ''.
    if (!text.empty() &&
        text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                               "_-.,/:=+@%") == std::string_view::npos)
        return std::string(text);
    std::string quoted = "'";
    for (const char c : text) {
        // Within single quotes the shell takes no escapes, so a quote closes the text, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace

std::string reproducing_command(const StudyDescription& study, const Point& point, std::uint64_t seed) {
    // The result has the form cpchsim run study.toml --seed 7 --set src.count=4. The seed is that
    // of the single run, as the caller passes it, not the study's.
    std::string line = fmt::format("cpchsim run {} --seed {}", shell_quoted(study.file), seed);
    // Computed keys are written out with their values, so the run does not depend on evaluating
    // the expressions again. Free variables set nothing in the scenario and are left out.
    for (std::size_t i = 0; i < study.keys.size() && i < point.values.size(); ++i)
        if (study.keys[i].kind != KeyKind::Variable)
            line += " --set " +
                    shell_quoted(fmt::format("{}={}", study.keys[i].text, value_text(point.values[i])));
    return line;
}

}  // namespace cpchsim::study
