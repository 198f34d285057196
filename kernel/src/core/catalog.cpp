// Descriptions of models and packet formats (TOML files in the model
// directories), and the names of the host interface's enumerations.
#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "cpchsim/host.hpp"
#include "cpchsim/toml_reading.hpp"

namespace cpchsim {

std::string_view to_string(ValueType type) { return type == ValueType::Int ? "int" : "double"; }

// The int is tried first, so what is left can only be the double. fmt writes the shortest digits
// that read back as the same double: 0.1 gives 0.1, where std::to_string would give 0.100000.
std::string to_string(const Value& value) {
    if (const auto* i = std::get_if<std::int32_t>(&value)) return std::to_string(*i);
    return fmt::format("{}", std::get<double>(value));
}

std::string_view to_string(MessageKind kind) {
    switch (kind) {
    case MessageKind::Message: return "message";
    case MessageKind::Major: return "major";
    case MessageKind::Minor: return "minor";
    case MessageKind::Kernel: return "kernel";
    case MessageKind::ModelError: return "model error";
    case MessageKind::StackError: return "stack error";
    }
    // Reached only by a value that is none of the enumerators. With no default label in the
    // switch, a compiler that checks switches can report an enumerator added without a name here.
    return "?";
}

std::string_view to_string(RunEnd end) {
    switch (end) {
    case RunEnd::Completed: return "completed";
    case RunEnd::EventLimit: return "event limit";
    case RunEnd::EndedByModel: return "ended by model";
    case RunEnd::Error: return "error";
    case RunEnd::Interrupted: return "interrupted";
    }
    return "?";
}

std::string_view to_string(TieOrder order) {
    switch (order) {
    case TieOrder::Fifo: return "fifo";
    case TieOrder::Lifo: return "lifo";
    case TieOrder::Random: return "random";
    }
    return "?";
}

bool Message::warning() const {
    // The test for no lines must come before front(), which is undefined on an empty sequence.
    return (kind == MessageKind::Major || kind == MessageKind::Kernel) && !lines.empty() &&
           lines.front().starts_with("Warning: ");
}

// A linear search that gives the first match, or null. The pointer is to the element inside
// attributes, so it must not be kept across a change to that list; read_model only tests it for
// null before adding an attribute.
const AttributeSpec* ModelSpec::find_attribute(std::string_view attribute) const {
    for (const auto& a : attributes) {
        if (a.name == attribute) return &a;
    }
    return nullptr;
}

// Both bounds are inclusive, and an absent bound admits everything on its side. NaN fails against
// any bound present but passes when there is none, so check_default tests for finite values first.
bool AttributeSpec::in_range(double number) const {
    return (!min || number >= *min) && (!max || number <= *max);
}

// Names are not checked for duplicates when a catalog is loaded: the first model in loading order
// is found, from the earlier directory, then the earlier path within it.
const ModelSpec* Catalog::find_model(std::string_view name) const {
    for (const auto& m : models) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

const PacketFormatSpec* Catalog::find_format(std::string_view name) const {
    for (const auto& f : formats) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

namespace {

namespace fs = std::filesystem;

// Reading one description file; every fault names the file and the line.
class DescriptionReader {
public:
    explicit DescriptionReader(fs::path file) : file_(std::move(file)) {}

    // Turns the parser's exception into a DescriptionError of the same file:line: form that fail()
    // gives, so callers of load_catalog see one kind of error for bad syntax and bad content.
    toml::table parse() const {
        try {
            return toml::parse_file(file_.string());
        } catch (const toml::parse_error& e) {
            throw DescriptionError(
                fmt::format("{}:{}: {}", file_.string(), e.source().begin.line, e.description()));
        }
    }

    // The line comes from the position the parser recorded in the node. For a missing key there is
    // no node, so callers pass the enclosing table. Being noreturn, a call may end a function that
    // returns a value, as in number() and type().
    [[noreturn]] void fail(const toml::node& at, std::string_view fault) const {
        throw DescriptionError(fmt::format("{}:{}: {}", file_.string(), at.source().begin.line, fault));
    }

    // Without this a misspelt optional key, such as "mx" for "max", would pass unnoticed as an
    // absent one. The key was found in this table, so get() cannot return null here.
    void only_keys(const toml::table& table, std::initializer_list<std::string_view> known) const {
        if (const toml::key* key = toml_reading::first_unknown_key(table, known)) {
            fail(*table.get(key->str()), fmt::format("unknown key '{}'", key->str()));
        }
    }

    // An absent optional key and an empty text both give an empty string, so callers cannot tell
    // them apart. The required flag demands only that the key is present, not that its text is
    // non-empty.
    std::string text(const toml::table& table, std::string_view key, bool required) const {
        const toml::node* node = table.get(key);
        if (node == nullptr) {
            if (required) fail(table, fmt::format("missing key '{}'", key));
            return {};
        }
        const std::string* s = toml_reading::text(*node);
        if (s == nullptr) fail(*node, fmt::format("'{}' must be a text", key));
        return *s;
    }

    std::optional<double> number(const toml::table& table, std::string_view key) const {
        const toml::node* node = table.get(key);
        if (node == nullptr) return std::nullopt;
        if (const std::optional<double> v = toml_reading::number(*node)) return v;
        fail(*node, fmt::format("'{}' must be a number", key));
    }

    // A range bound: a finite number, or absent.
    std::optional<double> bound(const toml::table& table, std::string_view key) const {
        const std::optional<double> v = number(table, key);
        // TOML can write inf and nan as numbers. A NaN bound would make every comparison in
        // in_range() false and so refuse every value.
        if (v && !std::isfinite(*v)) fail(*table.get(key), fmt::format("'{}' must be a finite number", key));
        return v;
    }

    // The description's own default obeys its own range.
    void check_default(const toml::table& table, const AttributeSpec& a) const {
        // Tested before the default: with min 5 and max 3 no default could pass, and the message
        // would blame the default instead of the bounds.
        if (a.min && a.max && *a.min > *a.max)
            fail(*table.get("max"),
                 fmt::format("attribute '{}': max {} is below min {}", a.name, *a.max, *a.min));
        // Every 32-bit int is exact as a double, so one comparison serves both types.
        const double value = std::visit([](auto v) { return static_cast<double>(v); }, a.default_value);
        if (!std::isfinite(value))
            fail(*table.get("default"), fmt::format("attribute '{}': its default must be finite", a.name));
        if (a.in_range(value)) return;
        // The value is finite and out of range here, so if it is not below min, max must be
        // present and exceeded. With min 0, max 10 and default 12, below is false and *a.max is
        // read. A NaN let through to this point could reach an absent max.
        const bool below = a.min && value < *a.min;
        fail(*table.get("default"),
             fmt::format("attribute '{}': its default {} is {} {} {}", a.name, to_string(a.default_value),
                         below ? "below" : "above", below ? "min" : "max", below ? *a.min : *a.max));
    }

    ValueType type(const toml::table& table) const {
        const std::string t = text(table, "type", true);
        if (t == "int") return ValueType::Int;
        if (t == "double") return ValueType::Double;
        // text() has already required the key, so get("type") is not null.
        fail(*table.get("type"), fmt::format("type must be \"int\" or \"double\", not \"{}\"", t));
    }

    // The type decides how the node is read, so callers must have read "type" before.
    Value value_of(const toml::table& table, std::string_view key, ValueType type) const {
        const toml::node* node = table.get(key);
        if (node == nullptr) fail(table, fmt::format("missing key '{}'", key));
        if (type == ValueType::Int) {
            const std::optional<std::int64_t> i = toml_reading::integer(*node);
            if (!i) fail(*node, fmt::format("'{}' of an int attribute must be an integer", key));
            const std::int64_t v = *i;
            // TOML integers have 64 bits, so the range is tested before the cast narrows them:
            // 2147483647 passes, 2147483648 is refused.
            if (v < std::numeric_limits<std::int32_t>::min() ||
                v > std::numeric_limits<std::int32_t>::max()) {
                fail(*node, fmt::format("'{}' = {} does not fit a 32-bit int", key, v));
            }
            return static_cast<std::int32_t>(v);
        }
        if (const std::optional<double> v = toml_reading::number(*node)) return *v;
        fail(*node, fmt::format("'{}' of a double attribute must be a number", key));
    }

    // The names of an int attribute's values, each a distinct, non-empty text.
    std::vector<std::string> value_names(const toml::table& table, ValueType type) const {
        const toml::node* node = table.get("values");
        if (node == nullptr) return {};
        const toml::array* array = node->as_array();
        if (type != ValueType::Int) fail(*node, "only an int attribute has named 'values'");
        if (array == nullptr || array->empty()) fail(*node, "'values' must be a list of one or more texts");
        std::vector<std::string> names;
        for (const toml::node& value : *array) {
            const std::string* name = toml_reading::text(value);
            if (name == nullptr || name->empty()) fail(value, "each of 'values' must be a non-empty text");
            // An int value is the position of its name, and named_default() stops at the first
            // match, so a repeated name could never select its second position.
            if (std::find(names.begin(), names.end(), *name) != names.end())
                fail(value, fmt::format("the value \"{}\" is named twice", *name));
            names.push_back(*name);
        }
        return names;
    }

    // The default of an attribute of named values: one of the names.
    Value named_default(const toml::table& table, const std::vector<std::string>& names) const {
        const std::string name = text(table, "default", true);
        const auto found = std::find(names.begin(), names.end(), name);
        if (found == names.end())
            fail(*table.get("default"), fmt::format("the default \"{}\" is not one of 'values'", name));
        // The stored default is the name's position, counted from 0: with values "off", "on",
        // "auto" the default "on" becomes 1.
        return static_cast<std::int32_t>(found - names.begin());
    }

    // Null means that the key is absent, which callers take as an empty list. A non-null result
    // holds tables only, so callers dereference as_table() without a test.
    const toml::array* tables(const toml::table& table, std::string_view key) const {
        const toml::node* node = table.get(key);
        if (node == nullptr) return nullptr;
        const auto* array = node->as_array();
        if (array == nullptr || !array->is_array_of_tables()) {
            fail(*node, fmt::format("'{}' must be written as [[{}]] tables", key, key));
        }
        return array;
    }

    const fs::path& file() const { return file_; }

private:
    fs::path file_;
};

ModelSpec read_model(const fs::path& file) {
    const DescriptionReader reader(file);
    // Every node read below belongs to root, which must therefore outlive the loops.
    const toml::table root = reader.parse();
    reader.only_keys(root, {"model", "module", "description", "attribute"});
    ModelSpec model;
    model.name = reader.text(root, "model", true);
    model.description_file = fs::absolute(file);
    model.description = reader.text(root, "description", false);
    const std::string module = reader.text(root, "module", false);
    // A relative module is taken from the description's directory, not the working directory:
    // "../lib/q.so" in /models/queue/queue.model.toml gives /models/lib/q.so. An absolute one
    // replaces the directory. The path is only tidied as text; nothing here checks that the file
    // exists.
    if (!module.empty()) model.module = (model.description_file.parent_path() / module).lexically_normal();
    if (const toml::array* attributes = reader.tables(root, "attribute")) {
        for (const toml::node& node : *attributes) {
            const toml::table& t = *node.as_table();
            reader.only_keys(t, {"name", "type", "default", "min", "max", "values", "description"});
            AttributeSpec a;
            a.name = reader.text(t, "name", true);
            // The attribute joins the list at the end of the loop, so this compares it with the
            // earlier ones only.
            if (model.find_attribute(a.name) != nullptr) {
                reader.fail(t, fmt::format("attribute '{}' is declared twice", a.name));
            }
            a.type = reader.type(t);
            a.values = reader.value_names(t, a.type);
            a.default_value =
                a.values.empty() ? reader.value_of(t, "default", a.type) : reader.named_default(t, a.values);
            a.min = reader.bound(t, "min");
            a.max = reader.bound(t, "max");
            // Named values bring their own range, the positions of the names: three names give 0
            // to 2. The list is not empty here, so size() - 1 cannot wrap.
            if (!a.values.empty()) {
                if (a.min || a.max) reader.fail(t, "an attribute of named values takes no 'min' or 'max'");
                a.min = 0.0;
                a.max = static_cast<double>(a.values.size() - 1);
            }
            a.description = reader.text(t, "description", false);
            // Must follow the default and both bounds, including those derived from the names.
            reader.check_default(t, a);
            model.attributes.push_back(std::move(a));
        }
    }
    return model;
}

PacketFormatSpec read_format(const fs::path& file) {
    const DescriptionReader reader(file);
    const toml::table root = reader.parse();
    reader.only_keys(root, {"format", "field"});
    PacketFormatSpec format;
    format.name = reader.text(root, "format", true);
    format.file = fs::absolute(file);
    if (const toml::array* fields = reader.tables(root, "field")) {
        for (const toml::node& node : *fields) {
            const toml::table& t = *node.as_table();
            reader.only_keys(t, {"name", "type"});
            FieldSpec f;
            f.name = reader.text(t, "name", true);
            for (const auto& existing : format.fields) {
                if (existing.name == f.name)
                    reader.fail(t, fmt::format("field '{}' is declared twice", f.name));
            }
            f.type = reader.type(t);
            // Fields keep the order in which the file declares them.
            format.fields.push_back(std::move(f));
        }
    }
    return format;
}

}  // namespace

// The first fault in any directory or file throws, so a caller gets a whole catalog or none.
Catalog load_catalog(const std::vector<std::filesystem::path>& model_dirs) {
    Catalog catalog;
    for (const auto& dir : model_dirs) {
        std::error_code error;
        // The overload with an error code returns false instead of throwing, so an unreadable or
        // missing path ends in the same DescriptionError.
        if (!fs::is_directory(dir, error)) {
            throw DescriptionError(fmt::format("{}: model directory not found", dir.string()));
        }
        catalog.searched.push_back(dir);
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        // A directory is iterated in no specified order; sorting makes the order of the catalog,
        // and which fault is reported first, repeatable.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            const std::string name = file.filename().string();
            // Files with neither ending are passed over, and subdirectories are not entered.
            if (name.ends_with(".model.toml")) catalog.models.push_back(read_model(file));
            if (name.ends_with(".format.toml")) catalog.formats.push_back(read_format(file));
        }
    }
    return catalog;
}

}  // namespace cpchsim
