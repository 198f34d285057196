/*
 * Applies the overrides that change the scenario itself, namely run settings and process counts,
 * and leaves the others in the list for the caller. Each override is reduced to a position for
 * messages and a raw value, which whole, number or text then converts; an empty result means the
 * value has the wrong form. A value is checked before it is stored, and a bad one ends the pass
 * with a ScenarioError, with changes from overrides already handled still in place.
 */
#include <cpchsim/scenario/setting_overrides.hpp>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include <cpchsim/conventions/text_match.hpp>

namespace cpchsim::scenario {

namespace {

// Used only for the messages about unknown settings; it must be kept in step with the branches of
// apply_run_setting.
const std::vector<std::string> run_setting_names{"duration", "event_limit", "tie_order"};
constexpr std::int64_t max_count = 100000;

// An override without a recorded origin is reported by its own text, in the form of a --set
// option.
SourcePosition position(const AttributeOverride& override) {
    if (!override.where.origin.empty()) return override.where;
    return {fmt::format("--set \"{}\"", override.text)};
}

// A value that already has a type keeps it; otherwise the words are wrapped as CommandText, which
// the converters below may read as a number or as text. A typed string is never read as a number.
RawValue raw_value(const AttributeOverride& override) {
    return override.raw ? *override.raw : RawValue{CommandText{override.value}};
}

// Accepts no double, not even 3.0, and no text such as "1e3".
std::optional<std::int64_t> whole(const RawValue& raw) {
    if (const auto* i = std::get_if<std::int64_t>(&raw)) return *i;
    if (const auto* t = std::get_if<CommandText>(&raw)) {
        std::string_view text = t->text;
        // from_chars takes a minus sign but no plus sign, so "+5" is read as "5".
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Both tests are needed: "12x" parses as 12 without an error but stops at the x, while a
        // number too large for 64 bits sets the error.
        if (error == std::errc{} && end == text.data() + text.size()) return value;
    }
    return std::nullopt;
}

std::optional<double> number(const RawValue& raw) {
    if (const auto* i = std::get_if<std::int64_t>(&raw)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&raw)) return *d;
    if (const auto* t = std::get_if<CommandText>(&raw)) {
        return decimal_number(t->text);
    }
    return std::nullopt;
}

std::optional<std::string> text(const RawValue& raw) {
    if (const auto* s = std::get_if<std::string>(&raw)) return *s;
    if (const auto* t = std::get_if<CommandText>(&raw)) return t->text;
    return std::nullopt;
}

void apply_run_setting(RunSettings& run, const AttributeOverride& override) {
    const SourcePosition where = position(override);
    const RawValue raw = raw_value(override);
    const std::string& name = override.attribute;
    if (name == "duration") {
        const auto value = number(raw);
        // The finite test also catches NaN, which would pass the comparison with 0.
        if (!value || !std::isfinite(*value) || *value < 0.0)
            throw ScenarioError(where,
                                fmt::format("run.duration is {}; it must be a number of simulated seconds, "
                                            "0 or more",
                                            describe(raw)));
        run.duration = *value;
        run.duration_where = where;
    } else if (name == "event_limit") {
        const auto value = whole(raw);
        // Negative values must be refused before the cast below, which would turn -1 into
        // 18446744073709551615.
        if (!value || *value < 0)
            throw ScenarioError(
                where,
                fmt::format("run.event_limit is {}; it must be a whole number, 0 or more", describe(raw)));
        run.event_limit = static_cast<std::uint64_t>(*value);
        run.event_limit_where = where;
    } else if (name == "tie_order") {
        const auto value = text(raw);
        // A value that is not text and a word that names no order both end up empty here and share
        // one message.
        const auto order = value ? parse_tie_order(*value) : std::nullopt;
        if (!order)
            throw ScenarioError(where,
                                fmt::format("run.tie_order is {}; it must be one of \"fifo\", \"lifo\", "
                                            "\"random\"",
                                            describe(raw)));
        run.tie_order = *order;
    } else {
        throw ScenarioError(where, fmt::format("no run setting \"{}\"{} Run settings that can be set: {}.",
                                               name, conventions::did_you_mean(name, run_setting_names),
                                               conventions::quoted_list(run_setting_names)));
    }
}

void apply_count(Scenario& scenario, const AttributeOverride& override) {
    const SourcePosition where = position(override);
    const auto bracket = override.process.find('[');
    // "ms[3]" gives "ms"; without a bracket the position is npos and the whole name is taken.
    const std::string entry_name = override.process.substr(0, bracket);
    ProcessEntry* entry = nullptr;
    std::vector<std::string> names;
    for (auto& e : scenario.processes) {
        names.push_back(e.name);
        if (e.name == entry_name) entry = &e;
    }
    // Tested before the bracket, so that the advice to write "name.count" is given only for an
    // entry that exists.
    if (entry == nullptr)
        throw ScenarioError(where, fmt::format("no process \"{}\"{} Processes: {}.", entry_name,
                                               conventions::did_you_mean(entry_name, names),
                                               conventions::quoted_list(names)));
    if (bracket != std::string::npos)
        throw ScenarioError(where,
                            fmt::format("count belongs to the entry \"{0}\", not to one instance: write "
                                        "\"{0}.count\"",
                                        entry_name));
    const RawValue raw = raw_value(override);
    const auto value = whole(raw);
    // Both ends are allowed: 1 and 100000 pass, 0 and 100001 do not.
    if (!value || *value < 1 || *value > max_count)
        throw ScenarioError(where,
                            fmt::format("the count of process \"{}\" is {}; it must be a whole number in "
                                        "1 .. {}",
                                        entry_name, describe(raw), max_count));
    entry->count = *value;
}

}  // namespace

// Returning true removes the override from the list once it has been applied; those left keep
// their order.
void apply_scenario_overrides(Scenario& scenario, std::vector<AttributeOverride>& overrides) {
    std::erase_if(overrides, [&](const AttributeOverride& override) {
        // Run settings are matched first, so a "count" addressed to the run is refused as an
        // unknown run setting and is not looked up as a process.
        if (override.process == run_settings_name) {
            apply_run_setting(scenario.run, override);
            return true;
        }
        if (override.attribute == count_name) {
            apply_count(scenario, override);
            return true;
        }
        return false;
    });
}

std::optional<TieOrder> parse_tie_order(std::string_view text) {
    // Matches the exact spelling to_string gives, case included. A new order has to be added to
    // this list, or its name will not be recognised.
    for (const TieOrder order : {TieOrder::Fifo, TieOrder::Lifo, TieOrder::Random})
        if (to_string(order) == text) return order;
    return std::nullopt;
}

}  // namespace cpchsim::scenario
