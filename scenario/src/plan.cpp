/*
 * Turns a scenario as read into the plan a simulation is built from. make_plan() applies the
 * scenario-level overrides to its own copy, checks the run settings, expands counted entries, adds
 * the remaining overrides to the matching processes, then settles attributes and starts and
 * finally resolves connections. Precedence rests on order alone: settings pile up in a list and
 * the last one of a name wins. Connections refer to processes by position, so the plan's order has
 * to survive up to add_plan().
 */
#include <cpchsim/scenario/plan.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include <cpchsim/conventions/text_match.hpp>
#include <cpchsim/scenario/setting_overrides.hpp>

namespace cpchsim::scenario {

namespace fs = std::filesystem;

AttributeOverride parse_override(const std::string& text) {
    const SourcePosition where{"--set"};
    const auto equals = text.find('=');
    const auto dot = text.find('.');
    // Only the first '.' and the first '=' are looked at. "count=1.5" has its '.' after the '='
    // and is refused, while "src.rate=1.5=x" splits into src, rate and "1.5=x".
    if (dot == std::string::npos || equals == std::string::npos || dot > equals)
        throw ScenarioError(where, fmt::format("\"{}\" is not PROCESS.ATTRIBUTE=VALUE", text));
    AttributeOverride override{text.substr(0, dot),
                               text.substr(dot + 1, equals - dot - 1),
                               text.substr(equals + 1),
                               text,
                               {},
                               std::nullopt,
                               {}};
    if (override.process.empty() || override.attribute.empty() || override.value.empty())
        throw ScenarioError(where,
                            fmt::format("\"{}\" is not PROCESS.ATTRIBUTE=VALUE (a part is empty)", text));
    return override;
}

std::string range_text(const AttributeSpec& spec) {
    // Tested first, so an attribute with named values is described by its names even if it also
    // carries a minimum or maximum.
    if (!spec.values.empty()) return "one of " + conventions::quoted_list(spec.values);
    if (spec.min && spec.max) return fmt::format("{} .. {}", *spec.min, *spec.max);
    if (spec.min) return fmt::format("at least {}", *spec.min);
    if (spec.max) return fmt::format("at most {}", *spec.max);
    return {};
}

namespace {

std::string process_label(const PlannedProcess& process) {
    return fmt::format("process \"{}\" ({})", process.name, process.model);
}

std::vector<std::string> attribute_names(const ModelSpec& model) {
    std::vector<std::string> names;
    for (const auto& attribute : model.attributes) names.push_back(attribute.name);
    return names;
}

// What the message of a value out of range says the value must be.
std::string range_rule(const AttributeSpec& spec) {
    // Two bounds read as "1 .. 100" and a single one as "at least 1", so each form needs its own
    // lead-in to make a sentence.
    if (spec.min && spec.max) return "it must lie in " + range_text(spec);
    return "it must be " + range_text(spec);
}

// Whether a parsed number only stands for a value beyond a double's range:
// infinity from digits (not from "inf"), or zero from non-zero digits.
bool out_of_range(std::string_view text, double value) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    // Digits of the exponent must not count. "0e5" is a true zero and passes, while "1e-400" has a
    // 1 before the `e`, so a result of 0 means the number was lost.
    const std::string_view mantissa = text.substr(0, text.find_first_of("eE"));
    const bool from_digits =
        !text.empty() && (text.front() == '.' || (text.front() >= '0' && text.front() <= '9'));
    // "1e400" starts with a digit and is reported here; a written "inf" starts with a letter, is
    // not, and stays infinity for the caller to judge.
    if (std::isinf(value)) return from_digits;
    return value == 0.0 && from_digits && mantissa.find_first_of("123456789") != std::string_view::npos;
}

// The leading '+' is removed because std::from_chars does not accept one. The parse must use up
// the whole text, so "12x", "3.0" and an empty text give no value, as does a number beyond 64
// bits.
std::optional<std::int64_t> whole_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The value of an attribute of named values: the index of its name.
Value named_value(const AttributeSpec& spec, const RawValue& raw, const std::string& subject) {
    // Only text can name a value: a quoted string from a file or command-line text. A number or
    // bool leaves `name` null and ends in the error below, so the index itself cannot be written
    // in place of the name. With the names a, b, c, the text "b" gives 1.
    const std::string* name = std::get_if<std::string>(&raw);
    if (const auto* t = std::get_if<CommandText>(&raw)) name = &t->text;
    const auto found = name ? std::find(spec.values.begin(), spec.values.end(), *name) : spec.values.end();
    if (found != spec.values.end()) return static_cast<std::int32_t>(found - spec.values.begin());
    // A hint of just "." carries no suggestion; it is left out so that the message ends at "is
    // not".
    const std::string hint = name ? conventions::did_you_mean(*name, spec.values) : ".";
    throw ScenarioError(fmt::format("{} is one of {}; {} is not{}", subject,
                                    conventions::quoted_list(spec.values), describe(raw),
                                    hint == "." ? "" : hint));
}

// The value in the attribute's type, or a message saying why it has none.
Value typed_value(const AttributeSpec& spec, const RawValue& raw, const std::string& subject) {
    // Named values are settled before the type is looked at, since their value is an index
    // whatever the type says.
    if (!spec.values.empty()) return named_value(spec, raw, subject);
    const auto wrong = [&](const std::string& what) {
        return ScenarioError(fmt::format("{} is {} {}; {} is {}", subject,
                                         spec.type == ValueType::Int ? "an" : "a", to_string(spec.type),
                                         describe(raw), what));
    };
    // A quoted "12" in a file stays a string and is refused here, as is a bool; only command-line
    // text is parsed into a number, because it has no type of its own.
    if (spec.type == ValueType::Int) {
        std::optional<std::int64_t> value;
        if (const auto* i = std::get_if<std::int64_t>(&raw)) value = *i;
        if (const auto* t = std::get_if<CommandText>(&raw)) value = whole_number(t->text);
        // Gives a more helpful message for 12.0, which is whole but written as a double: it shows
        // the spelling 12. A value such as 12.5 falls through to "not a whole number". The 1e15
        // bound keeps the cast to a 64-bit integer within range.
        if (const auto* d = std::get_if<double>(&raw);
            d != nullptr && std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) < 1e15)
            throw wrong(fmt::format("written with a decimal point, and an int is written without one: {}",
                                    static_cast<std::int64_t>(*d)));
        if (!value) throw wrong("not a whole number");
        // Parsing is done in 64 bits so that 3000000000 is still read correctly and can be refused
        // by name of its fault instead of wrapping in the cast below.
        if (*value < std::numeric_limits<std::int32_t>::min() ||
            *value > std::numeric_limits<std::int32_t>::max())
            throw wrong("beyond the 32-bit range");
        return static_cast<std::int32_t>(*value);
    }
    std::optional<double> value;
    // An integer is welcome where a double is expected, so `waiting_time = 2` means the same as
    // 2.0. The reverse is refused above.
    if (const auto* i = std::get_if<std::int64_t>(&raw)) value = static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&raw)) value = *d;
    if (const auto* t = std::get_if<CommandText>(&raw)) value = decimal_number(t->text);
    if (!value) throw wrong("not a number");
    // TOML and the number parser both accept "inf" and "nan", so a successful read does not yet
    // mean a usable number.
    if (!std::isfinite(*value)) throw wrong("not a finite number");
    return *value;
}

double as_double(const Value& value) {
    return std::visit([](auto v) { return static_cast<double>(v); }, value);
}

PlannedAttribute checked_attribute(const PlannedProcess& process, const AttributeSpec& spec,
                                   const AttributeSetting& setting) {
    const std::string subject = fmt::format("attribute \"{}\" of {}", spec.name, process_label(process));
    Value value;
    // typed_value() does not know where the setting was written and throws without a position. The
    // error is thrown again here with the position of the value in front of the same message.
    try {
        value = typed_value(spec, setting.value, subject);
    } catch (const ScenarioError& error) {
        throw ScenarioError(setting.where, error.what());
    }
    const double number = as_double(value);
    // The test sees the converted value, so for an attribute of named values it is the index that
    // is compared. A double holds every 32-bit int exactly, so nothing is lost on the way.
    if (!spec.in_range(number))
        throw ScenarioError(setting.where, fmt::format("{} = {} is out of range: {}", subject,
                                                       cpchsim::to_string(value), range_rule(spec)));
    return {spec.name, value, false, setting.where, spec.value_name(value)};
}

// A process between expansion and planning. `settings` may hold the same name several times: the
// entry's own come first, then those of the instance, then overrides. plan_attributes() relies on
// that order to find the winner.
struct Expanded {
    PlannedProcess process;
    std::vector<AttributeSetting> settings;
    std::optional<StartSetting> start;  // the last one given
};

std::string start_rule() {
    return "a time in seconds, 0 or more, or a distribution text such as \"uniform(0, 10)\" naming one "
           "of the kernel's distributions (\"cpchsim models\" lists them)";
}

// A start as written, read: seconds, or a distribution text NAME(FIRST,
// SECOND) of the kernel's, its numbers 0 when left out.
PlannedStart planned_start(const PlannedProcess& process, const StartSetting& setting) {
    const RawValue& raw = setting.value;
    // Declared to return a PlannedStart although it always throws, so that callers can write
    // `return fail(...)` as a single statement.
    const auto fail = [&](const std::string& why) -> PlannedStart {
        throw ScenarioError(setting.where,
                            fmt::format("the start of {} is {}: {}; it must be {}", process_label(process),
                                        describe(raw), why, start_rule()));
    };
    std::optional<double> seconds;
    std::string text;
    if (const auto* i = std::get_if<std::int64_t>(&raw)) seconds = static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&raw)) seconds = *d;
    if (const auto* s = std::get_if<std::string>(&raw)) text = *s;
    if (const auto* t = std::get_if<CommandText>(&raw)) text = t->text;
    // Text is tried as a number first, so "5" in quotes or after --set is a time in seconds; only
    // what is no number goes on to be read as a distribution.
    if (!seconds && !text.empty()) seconds = decimal_number(text);
    if (seconds) {
        if (!std::isfinite(*seconds) || *seconds < 0.0) return fail("no time of the run");
        // The text is filled in even for a bare number, because plan_warnings() takes an empty
        // text to mean that no start was given. A written start of 0 therefore counts as given.
        return {*seconds, std::nullopt, text.empty() ? cpchsim::to_string(Value{*seconds}) : text,
                setting.where};
    }
    std::vector<std::string> tokens;
    // Spaces, parentheses and commas all act as separators, so "uniform(0, 10)" becomes the tokens
    // "uniform", "0" and "10". When no separator follows the last token, the end is clamped to the
    // length of the text.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t begin = text.find_first_not_of(" (,)", at);
        if (begin == std::string::npos) break;
        const std::size_t end = std::min(text.find_first_of(" (,)", begin), text.size());
        tokens.push_back(text.substr(begin, end - begin));
        at = end;
    }
    // Reached by an empty or blank text, and also by a bool, which sets neither `seconds` nor
    // `text`.
    if (tokens.empty()) return fail("empty");
    if (tokens.size() > 3) return fail("more than two numbers");
    const auto& kinds = kernel_distributions();
    const auto kind = std::find_if(kinds.begin(), kinds.end(),
                                   [&](const DistributionInfo& info) { return info.name == tokens[0]; });
    if (kind == kinds.end()) return fail(fmt::format("\"{}\" is no distribution of the kernel", tokens[0]));
    DrawnStart drawn{tokens[0], 0.0, 0.0};
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        const std::optional<double> number = decimal_number(tokens[i]);
        if (!number) return fail(fmt::format("\"{}\" is no number", tokens[i]));
        (i == 1 ? drawn.first : drawn.second) = *number;
    }
    // The kernel decides whether it can use these numbers, so its rules for each distribution are
    // not repeated here; on refusal the message quotes the kernel's own description.
    if (!distribution_loads(drawn.distribution, drawn.first, drawn.second))
        return fail(fmt::format("{} takes ({}): {}", kind->name, kind->parameters, kind->description));
    return {0.0, drawn, text, setting.where};
}

// Every attribute of the model: the setting's value where there is one,
// else the default.
void plan_attributes(Expanded& expanded, const ModelSpec& model) {
    auto& process = expanded.process;
    // Names are checked in a pass of their own, since the loop below goes by the model's
    // attributes and would silently pass over a setting that matches none. A misspelt name is thus
    // reported before any bad value of the same process.
    for (const auto& setting : expanded.settings) {
        if (model.find_attribute(setting.name) != nullptr) continue;
        const auto names = attribute_names(model);
        throw ScenarioError(
            setting.name_where.origin.empty() ? setting.where : setting.name_where,
            fmt::format("{} has no attribute \"{}\"{} {}", process_label(process), setting.name,
                        conventions::did_you_mean(setting.name, names),
                        names.empty() ? std::string("It has no attributes.")
                                      : fmt::format("Its attributes: {}.", conventions::quoted_list(names))));
    }
    // Walking the model's list rather than the settings gives every attribute exactly once and in
    // the model's order, however often or in whatever order it was set.
    for (const auto& spec : model.attributes) {
        const AttributeSetting* given = nullptr;
        for (const auto& setting : expanded.settings)
            if (setting.name == spec.name) given = &setting;  // the last one wins (--set after the file)
        // Only the winning setting is converted and checked. With waiting_time = 2.0 in the file
        // and --set queue.waiting_time=5, `given` ends at the second, and the 2.0 is never looked
        // at.
        if (given != nullptr) {
            process.attributes.push_back(checked_attribute(process, spec, *given));
        } else {
            PlannedAttribute defaulted;
            defaulted.name = spec.name;
            defaulted.value = spec.default_value;
            defaulted.value_name = spec.value_name(spec.default_value);
            process.attributes.push_back(std::move(defaulted));
        }
    }
}

std::vector<std::string> model_names(const Catalog& catalog) {
    std::vector<std::string> names;
    for (const auto& model : catalog.models) names.push_back(model.name);
    return names;
}

// Names the models found, the folders searched and the file looked for: a
// model is found by its description file, which sits beside its module.
ScenarioError unknown_model(const ProcessEntry& entry, const Catalog& catalog) {
    const auto names = model_names(catalog);
    std::vector<std::string> folders;
    for (const auto& dir : catalog.searched) folders.push_back(dir.lexically_normal().string());
    return ScenarioError(
        entry.model_where,
        fmt::format("process \"{}\": unknown model \"{}\"{} Models found: {} (\"cpchsim models\" lists "
                    "them). Looked in {} for a *.model.toml file with model = \"{}\"; a model's "
                    "description file must sit beside its module (the .so it names) in a folder searched: "
                    "[run] model_dirs, CPCHSIM_MODEL_PATH or the built-in one",
                    entry.name, entry.model, conventions::did_you_mean(entry.model, names),
                    names.empty() ? std::string("none") : conventions::quoted_list(names),
                    folders.empty() ? std::string("no folder") : conventions::quoted_list(folders),
                    entry.model));
}

// Writes each entry out as its processes, in the order of the file. An entry with count = 4 named
// src gives src[0] to src[3]; without a count it gives one process under its plain name. A count
// of 1 still gives src[0], and a count of 0 gives none.
std::vector<Expanded> expand(const Scenario& scenario, const Catalog& catalog) {
    std::vector<Expanded> expanded;
    std::set<std::string> seen;
    for (const auto& entry : scenario.processes) {
        if (!seen.insert(entry.name).second)
            throw ScenarioError(entry.where, fmt::format("a second process is named \"{}\"", entry.name));
        // Checked before the count is used, so an unknown model is reported even for an entry with
        // no instances.
        if (catalog.find_model(entry.model) == nullptr) throw unknown_model(entry, catalog);
        const std::int64_t count = entry.count.value_or(1);
        for (std::int64_t i = 0; i < count; ++i) {
            Expanded process;
            process.process.name = entry.count ? fmt::format("{}[{}]", entry.name, i) : entry.name;
            process.process.group = entry.name;
            process.process.model = entry.model;
            // Each instance gets its own copy, so an override for src[2] leaves its siblings
            // alone. The instance's settings must follow the entry's, as the later one wins.
            process.settings = entry.attributes;
            for (const auto& instance : entry.instances)
                if (instance.index == i)
                    process.settings.insert(process.settings.end(), instance.attributes.begin(),
                                            instance.attributes.end());
            process.start = entry.start;
            expanded.push_back(std::move(process));
        }
    }
    return expanded;
}

// Lists what an override may name: a counted entry's NAME once, just ahead of its instances, and
// each process. It serves only the error message of apply_overrides().
std::vector<std::string> planned_names(const std::vector<Expanded>& processes) {
    std::vector<std::string> names;
    for (const auto& p : processes) {
        if (p.process.group != p.process.name &&
            std::find(names.begin(), names.end(), p.process.group) == names.end())
            names.push_back(p.process.group);
        names.push_back(p.process.name);
    }
    return names;
}

void apply_overrides(std::vector<Expanded>& processes, const std::vector<AttributeOverride>& overrides) {
    for (const auto& override : overrides) {
        // Without a position from a study, the place becomes the argument itself, such as --set
        // "src.count=4", so that the user can tell several --set options apart.
        const SourcePosition where = override.where.origin.empty()
                                         ? SourcePosition{fmt::format("--set \"{}\"", override.text)}
                                         : override.where;
        const SourcePosition key_where = override.key_where.origin.empty() ? where : override.key_where;
        bool matched = false;
        for (auto& p : processes) {
            // An entry's name reaches all its instances, "src[2]" just the one. An uncounted
            // process has the same name and group, so it matches either way.
            if (p.process.name != override.process && p.process.group != override.process) continue;
            // A value from a study keeps the type it was written with and is checked like one in a
            // scenario file; one from --set is wrapped as text to be read in the attribute's type.
            const RawValue value = override.raw ? *override.raw : RawValue{CommandText{override.value}};
            // A start is no attribute of the model. Appended to the settings it would be looked up
            // there, so it replaces the entry's start instead; of several overrides the last one
            // stands.
            if (override.attribute == start_name) {
                p.start = StartSetting{value, where};
            } else {
                p.settings.push_back({override.attribute, value, where, key_where});
            }
            matched = true;
        }
        if (!matched) {
            const auto names = planned_names(processes);
            throw ScenarioError(key_where, fmt::format("no process \"{}\"{} Processes: {}.", override.process,
                                                       conventions::did_you_mean(override.process, names),
                                                       conventions::quoted_list(names)));
        }
    }
}

std::size_t find_process(const std::vector<PlannedProcess>& processes, const std::string& name,
                         const SourcePosition& where) {
    // The index returned is the process's place in the plan, which is what a PlannedConnection
    // stores. A counted entry's bare NAME matches no process here and gets its own message below,
    // listing the instances to choose from.
    for (std::size_t i = 0; i < processes.size(); ++i)
        if (processes[i].name == name) return i;
    std::vector<std::string> members;
    std::vector<std::string> names;
    for (const auto& p : processes) {
        names.push_back(p.name);
        if (p.group == name) members.push_back(p.name);
    }
    if (!members.empty())
        throw ScenarioError(where, fmt::format("\"{}\" names {} processes; a connection joins one of them: "
                                               "\"{}\" .. \"{}\"",
                                               name, members.size(), members.front(), members.back()));
    throw ScenarioError(
        where, fmt::format("no process \"{}\"{} Processes: {}.", name, conventions::did_you_mean(name, names),
                           conventions::quoted_list(names)));
}

void plan_connections(const Scenario& scenario, RunPlan& plan) {
    std::set<std::pair<std::size_t, int>> outputs;
    for (const auto& entry : scenario.connections) {
        PlannedConnection c{find_process(plan.processes, entry.from, entry.from_where), entry.out,
                            find_process(plan.processes, entry.to, entry.to_where), entry.in};
        // The pair of process and stream is the key, so one process may feed several inputs
        // through different outputs. Only outputs are tracked: two connections into the same input
        // pass this check.
        if (!outputs.insert({c.from, c.out}).second)
            throw ScenarioError(entry.where,
                                fmt::format("output stream {} of process \"{}\" is connected twice; "
                                            "an output feeds one input",
                                            c.out, entry.from));
        plan.connections.push_back(c);
    }
    // A single written connection switches the default rule off entirely; processes it does not
    // mention stay unconnected.
    if (!scenario.connections.empty()) return;

    // The one-queue rule: every other process's stream 0 feeds its own input
    // stream of the queue, in creation order.
    std::vector<std::size_t> queues;
    for (std::size_t i = 0; i < plan.processes.size(); ++i)
        if (plan.processes[i].model == queue_model_name) queues.push_back(i);
    // With several queues there is no telling where a source belongs. Queues alone are no fault:
    // there is nothing to connect, and the test below returns.
    if (queues.size() > 1 && plan.processes.size() > queues.size())
        throw ScenarioError(
            {scenario.origin},
            fmt::format("{} processes of model \"{}\" and no [[connection]] entries: say which "
                        "process feeds which queue",
                        queues.size(), queue_model_name));
    if (queues.size() != 1) return;
    int input = 0;
    // `input` advances only for processes other than the queue, so its input streams are numbered
    // without a gap. For src[0], queue, src[1] the result is process 0 to input 0 and process 2 to
    // input 1.
    for (std::size_t i = 0; i < plan.processes.size(); ++i) {
        if (i == queues.front()) continue;
        plan.connections.push_back({i, 0, queues.front(), input++});
    }
    plan.default_connections = true;
}

void check_run(const RunPlan& plan) {
    const auto& run = plan.run;
    if (run.duration == 0.0 && run.event_limit == 0)
        throw ScenarioError(
            run.duration_where.origin.empty() ? SourcePosition{plan.origin} : run.duration_where,
            "the duration is 0 and there is no event_limit, so the run would never end: give a "
            "duration in simulated seconds or an event_limit");
    // The i-th position belongs to the i-th directory, so both lists must have the same length.
    // The error_code overloads keep a file system failure from throwing its own exception, so it
    // is reported as a ScenarioError with its position.
    for (std::size_t i = 0; i < run.data_dirs.size(); ++i) {
        std::error_code ec;
        if (fs::is_directory(run.data_dirs[i], ec)) continue;
        throw ScenarioError(
            run.data_dirs_where[i],
            fmt::format("data directory \"{}\" {}", run.data_dirs[i].string(),
                        fs::exists(run.data_dirs[i], ec) ? "is not a directory" : "does not exist"));
    }
}

}  // namespace

std::optional<double> decimal_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = fast_float::from_chars(text.data(), text.data() + text.size(), value);
    // The parse has to reach the end of the text: "1.5" is a number, while "1.5s" stops before the
    // `s` and gives none. An empty text fails with an error.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    // Covers a parser that yields infinity or zero without reporting an error. "inf" still passes
    // as infinity, which is why typed_value() tests for a finite value afterwards.
    if (out_of_range(text, value)) return std::nullopt;
    return value;
}

std::vector<std::string> plan_warnings(const RunPlan& plan) {
    std::vector<std::string> warnings;
    std::vector<std::string> groups;  // entries in plan order
    // Counts the instances without a start for each entry. The map sorts by name, so `groups` is
    // kept beside it to give the warnings in plan order.
    std::map<std::string, std::size_t> together;
    for (const auto& p : plan.processes) {
        if (p.group == p.name) continue;  // not a counted entry
        if (!together.contains(p.group)) groups.push_back(p.group);
        // An instance with a start still enters its group with 0, which marks the group as seen;
        // otherwise the next instance would list it again and the warning would appear twice. With
        // a start on the first of three instances the count goes 0, 1, 2 and one warning results.
        if (p.start.text.empty())
            ++together[p.group];
        else
            together.try_emplace(p.group, 0);
    }
    for (const auto& group : groups) {
        const std::size_t count = together[group];
        if (count < 2) continue;
        warnings.push_back(fmt::format(
            "{} processes of \"{}\" have no \"start\" and all begin at 0: processes that begin together "
            "stay bunched for many bursts, so their results depend on the run's length. Spread them with "
            "a start such as start = \"uniform(0, T)\" (docs/model.md, \"Many sources begin in step\")",
            count, group));
    }
    return warnings;
}

RunPlan make_plan(const Scenario& written, const Catalog& catalog,
                  const std::vector<AttributeOverride>& all_overrides) {
    // Copies, because apply_scenario_overrides() changes the scenario and removes from the list
    // the overrides it has used. What is left is meant for processes.
    Scenario scenario = written;
    std::vector<AttributeOverride> overrides = all_overrides;
    // Has to come before check_run(), which must judge the duration as overridden, and before
    // expand(), which needs the final count: with src.count=4 applied here, an override for src[3]
    // finds its process later.
    apply_scenario_overrides(scenario, overrides);
    RunPlan plan;
    plan.origin = scenario.origin;
    plan.file = scenario.file;
    plan.run = scenario.run;
    check_run(plan);
    auto expanded = expand(scenario, catalog);
    // Also reached when entries exist but all have a count of 0.
    if (expanded.empty())
        throw ScenarioError(
            {scenario.origin},
            "has no process to run: add a [[process]] entry (cpchsim init writes a scenario with two)");
    apply_overrides(expanded, overrides);
    for (auto& p : expanded) {
        // expand() has already refused every entry whose model is not in this catalogue, so the
        // lookup finds one.
        plan_attributes(p, *catalog.find_model(p.process.model));
        if (p.start) p.process.start = planned_start(p.process, *p.start);
        plan.processes.push_back(std::move(p.process));
    }
    // Needs the complete process list, since names are resolved to positions in it and the default
    // rule counts its queues.
    plan_connections(scenario, plan);
    return plan;
}

std::vector<std::string> resolve_process_names(const RunPlan& plan, const std::vector<std::string>& names,
                                               std::string_view option) {
    std::vector<std::string> resolved;
    // The names a fault lists, only for a fault: searched for the entries'
    // names, with many processes they would cost more than the run.
    const auto known_names = [&] {
        std::vector<std::string> known;
        std::set<std::string> groups;
        for (const auto& p : plan.processes) {
            if (p.group != p.name && groups.insert(p.group).second) known.push_back(p.group);
            known.push_back(p.name);
        }
        return known;
    };
    for (const auto& name : names) {
        bool matched = false;
        // The result follows the order of the names asked for, then plan order, with each process
        // once. For three instances, "src[1]" and then "src" give src[1], src[0], src[2].
        for (const auto& p : plan.processes) {
            if (p.name != name && p.group != name) continue;
            matched = true;
            if (std::find(resolved.begin(), resolved.end(), p.name) == resolved.end())
                resolved.push_back(p.name);
        }
        if (!matched) {
            const std::vector<std::string> known = known_names();
            throw ScenarioError({std::string(option)}, fmt::format("no process \"{}\"{} Processes: {}.", name,
                                                                   conventions::did_you_mean(name, known),
                                                                   conventions::quoted_list(known)));
        }
    }
    return resolved;
}

// Keeps the plan's order and drops what only messages need, such as positions and groups. For a
// drawn start, `seconds` is 0 and `drawn` carries the distribution.
std::vector<ProcessConfig> process_configs(const RunPlan& plan) {
    std::vector<ProcessConfig> configs;
    for (const auto& p : plan.processes) {
        ProcessConfig config{p.name, p.model, {}, p.start.seconds, p.start.drawn};
        for (const auto& attribute : p.attributes)
            config.attributes.emplace_back(attribute.name, attribute.value);
        configs.push_back(std::move(config));
    }
    return configs;
}

void add_plan(Simulation& simulation, const RunPlan& plan) {
    // Processes go in first and in plan order, because `from` and `to` below are positions in that
    // order. They fit only a simulation that has no processes yet.
    for (auto& process : process_configs(plan)) simulation.add_process(std::move(process));
    for (const auto& c : plan.connections) simulation.connect({c.from, c.out, c.to, c.in});
}

// Passes on the settings that the kernel acts on. `model_dirs` and `vectors` stay behind: they
// concern finding models and writing output.
RunConfig run_config(const RunPlan& plan) {
    RunConfig config;
    config.duration = plan.run.duration;
    config.seed = plan.run.seed;
    config.event_limit = plan.run.event_limit;
    config.stuck_event_limit = plan.run.stuck_events;
    config.tie_order = plan.run.tie_order;
    config.data_dirs = plan.run.data_dirs;
    return config;
}

}  // namespace cpchsim::scenario
