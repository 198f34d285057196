/*
 * Renders a run plan and a model catalog as plain text for people to read. Both functions build
 * one string from top to bottom and return it, leaving the printing to the caller. Values go
 * through format_number and format_value, so they look as they do in the results. An empty list of
 * attributes, connections or models gets a line that says so.
 */
#include <cpchsim/run_output/listings.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <cpchsim/run_output/result_writers.hpp>

namespace cpchsim::run_output {

std::string plan_text(const scenario::RunPlan& plan) {
    std::string text = fmt::format("scenario: {}\n", plan.origin);
    // A duration or event limit of 0 is marked "(none)", so that it is not read as a run of no
    // length.
    text += fmt::format("run\n    duration     {} s{}\n", format_number(plan.run.duration),
                        plan.run.duration == 0.0 ? " (none)" : "");
    text += fmt::format("    seed         {}\n", plan.run.seed);
    text += fmt::format("    event_limit  {}{}\n", plan.run.event_limit,
                        plan.run.event_limit == 0 ? " (none)" : "");
    text += fmt::format("    tie_order    {}\n", to_string(plan.run.tie_order));
    for (const auto& dir : plan.run.data_dirs) text += fmt::format("    data_dir     {}\n", dir.string());
    for (const auto& dir : plan.run.model_dirs) text += fmt::format("    model_dir    {}\n", dir.string());
    for (const auto& p : plan.processes) {
        text += fmt::format("process {} ({})\n", p.name, p.model);
        if (!p.start.text.empty())
            text += fmt::format("    begins at {}  (set at {})\n", p.start.text, to_string(p.start.where));
        // Names are padded to the widest of this process, with 2 added for the quotes: names of 4
        // and 9 characters give a column of 11.
        std::size_t width = 0;
        for (const auto& a : p.attributes) width = std::max(width, a.name.size() + 2);
        // A value that has a name is shown by that name instead of its number.
        for (const auto& a : p.attributes)
            text +=
                fmt::format("    {:<{}}  {}{}\n", fmt::format("\"{}\"", a.name), width,
                            a.value_name.empty() ? format_value(a.value) : a.value_name,
                            a.is_default ? "  (default)" : fmt::format("  (set at {})", to_string(a.where)));
        if (p.attributes.empty()) text += "    (no attributes)\n";
    }
    text += plan.default_connections ? "connections (one queue: every other process feeds it)\n"
                                     : "connections\n";
    // c.from and c.to are indices into plan.processes and must be in range; they are not checked
    // here.
    for (const auto& c : plan.connections)
        text += fmt::format("    {} out {} -> {} in {}\n", plan.processes[c.from].name, c.out,
                            plan.processes[c.to].name, c.in);
    if (plan.connections.empty()) text += "    (none)\n";
    return text;
}

std::string models_text(const Catalog& catalog, const std::vector<std::string>& model_dirs) {
    std::string text = "model directories, searched in this order\n";
    for (const auto& dir : model_dirs) text += fmt::format("    {}\n", dir);
    text += "\n";
    for (const auto& m : catalog.models) {
        text += fmt::format("model {}\n", m.name);
        if (!m.description.empty()) text += fmt::format("    {}\n", m.description);
        text += fmt::format("    description file: {}\n", m.description_file.string());
        if (!m.module.empty()) text += fmt::format("    module: {}\n", m.module.string());
        for (const auto& a : m.attributes) {
            // Two bounds give "range" and their text, a single bound only its text, and no bound
            // leaves this empty.
            std::string range;
            if (a.min && a.max)
                range = ", range " + scenario::range_text(a);
            else if (a.min || a.max)
                range = ", " + scenario::range_text(a);
            // A list of named values replaces whatever the bounds gave above.
            if (!a.values.empty()) range = ", " + scenario::range_text(a);
            // The default is shown in the form a user would set it: by name for named values,
            // otherwise as a number.
            const std::string default_text =
                a.values.empty() ? format_value(a.default_value) : a.value_name(a.default_value);
            // An attribute of named values is set by name; its int is the model's business.
            const std::string_view type = a.values.empty() ? to_string(a.type) : "choice";
            text += fmt::format("    \"{}\": {}, default {}{}\n", a.name, type, default_text, range);
            if (!a.description.empty()) text += fmt::format("        {}\n", a.description);
        }
        if (m.attributes.empty()) text += "    (no attributes)\n";
        text += "\n";
    }
    if (catalog.models.empty()) text += "no models found\n\n";
    for (const auto& f : catalog.formats) {
        text += fmt::format("packet format {}\n", f.name);
        for (const auto& field : f.fields)
            text += fmt::format("    {}: {}\n", field.name, to_string(field.type));
        text += "\n";
    }
    text += "kernel distributions (in distribution texts such as \"uniform(1,100)\")\n";
    for (const auto& d : kernel_distributions())
        text += fmt::format("    {}({}): {}\n", d.name, d.parameters, d.description);
    return text;
}

}  // namespace cpchsim::run_output
