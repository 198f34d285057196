// Texts and files: token splitting, the kernel's name lists, the reader of
// generic data files, and the diagnostic prints.
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal.hpp"

namespace cpchsim::detail {
namespace {

// Appends a copy of text; a failed allocation leaves the text out.
void append_text(PrgList* list, std::string_view text) {
    // A text left out leaves no gap: the entries after it stand one place earlier than in the
    // source.
    if (char* copy = allocate_text(text)) prg_list_insert(list, copy, -1);
}

// Runs of separators count as one, and those at either end give no empty token: "a,,b," split at
// "," gives "a" and "b". With no separators a non-empty text comes back whole as one token. The
// tokens are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> tokens;
    std::size_t start = text.find_first_not_of(separators);
    while (start != std::string_view::npos) {
        const std::size_t end = text.find_first_of(separators, start);
        tokens.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = text.find_first_not_of(separators, end);
    }
    return tokens;
}

// The largest data file read (prim_prg_gdf_read reads one whole).
constexpr std::uintmax_t data_file_limit = std::uintmax_t{256} << 20;

// Binary mode keeps every "\r" in the contents, so line ends are left to lines_of().
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string contents{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return contents;
}

// One entry per line; "\r\n" ends a line as "\n" does; a last line without
// a newline counts; an empty file has no lines.
std::vector<std::string_view> lines_of(std::string_view contents) {
    // The lines are views into contents. Blank lines are kept as empty entries: "a\r\n\r\nb" gives
    // "a", "" and "b".
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < contents.size()) {
        std::size_t end = contents.find('\n', start);
        if (end == std::string_view::npos) end = contents.size();
        std::string_view line = contents.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // When the contents end in a newline, start now equals their size and the loop stops, so
        // no empty line is added at the end.
        start = end + 1;
    }
    return lines;
}

}  // namespace

// The arguments must end with a null const char*, since nothing else stops the reading; a null
// first gives no lines. Each text is copied, so the result does not depend on the caller's
// pointers.
std::vector<std::string> lines_until_null(const char* first, std::va_list rest) {
    std::vector<std::string> lines;
    for (const char* line = first; line != nullptr; line = va_arg(rest, const char*))
        lines.emplace_back(line);
    return lines;
}

}  // namespace cpchsim::detail

namespace cpchsim {

DataFileSearch find_data_file(std::string_view name, const std::vector<std::filesystem::path>& data_dirs) {
    DataFileSearch search;
    const std::filesystem::path given{name};
    std::error_code error;
    // An absolute path is tried only as it stands, and searched stays empty.
    if (given.is_absolute()) {
        if (std::filesystem::is_regular_file(given, error)) search.found = given;
        return search;
    }
    for (const std::filesystem::path& dir : data_dirs) {
        // Noted before the test, so searched also holds the directory where the file was found;
        // the first match wins and later directories are not tried.
        search.searched.push_back(dir);
        std::filesystem::path candidate = dir / given;
        // With the error argument, a path that cannot be examined counts as not found instead of
        // throwing through the C entry points.
        if (std::filesystem::is_regular_file(candidate, error)) {
            search.found = std::move(candidate);
            break;
        }
    }
    return search;
}

}  // namespace cpchsim

using namespace cpchsim::detail;

extern "C" {

PrgList* prg_str_decomp(const char* text, const char* separators) {
    PrgList* tokens = prg_list_create();
    // A null text gives an empty list; null comes back only when the list itself could not be
    // created.
    if (tokens == nullptr || text == nullptr) return tokens;
    const std::string_view separator_set = separators == nullptr ? "" : separators;
    for (std::string_view token : split(text, separator_set)) append_text(tokens, token);
    return tokens;
}

PrgList* prg_tfile_name_list_get(int type) {
    PrgList* names = prg_list_create();
    if (names == nullptr || type != PRG_TFILE_TYPE_DISTRIBUTION) return names;
    for (const cpchsim::DistributionInfo& info : cpchsim::kernel_distributions())
        append_text(names, info.name);
    return names;
}

// Null means there was nothing to read or the read failed; an empty file gives an empty list
// instead.
PrgList* prim_prg_gdf_read(const char* file_name) {
    if (file_name == nullptr || *file_name == '\0') return nullptr;
    const std::optional<std::filesystem::path> path =
        cpchsim::find_data_file(file_name, current_data_dirs()).found;
    if (!path) return nullptr;
    // Read whole into memory: a file beyond the limit is refused unread.
    std::error_code error;
    const std::uintmax_t bytes = std::filesystem::file_size(*path, error);
    // A size that cannot be told does not stop the read. The limit is 268435456 bytes, and a file
    // of exactly that size is still read.
    if (!error && bytes > data_file_limit) {
        report(cpchsim::MessageKind::Kernel,
               {"Warning: the data file \"" + path->string() + "\" is " + std::to_string(bytes) +
                " bytes, more than the " + std::to_string(data_file_limit) +
                " a data file may be; it is not read"});
        return nullptr;
    }
    const std::optional<std::string> contents = read_whole_file(*path);
    if (!contents) return nullptr;
    PrgList* entries = prg_list_create();
    if (entries == nullptr) return nullptr;
    // The lines point into contents, so each is copied into the list before contents goes away.
    for (std::string_view line : lines_of(*contents)) append_text(entries, line);
    return entries;
}

void prim_prg_odb_print_major(const char* line, ...) {
    std::va_list rest;
    va_start(rest, line);
    std::vector<std::string> lines = lines_until_null(line, rest);
    // The lines own their text by now, so the report does not need the argument list.
    va_end(rest);
    report(cpchsim::MessageKind::Major, std::move(lines));
}

void prim_prg_odb_print_minor(const char* line, ...) {
    std::va_list rest;
    va_start(rest, line);
    std::vector<std::string> lines = lines_until_null(line, rest);
    va_end(rest);
    report(cpchsim::MessageKind::Minor, std::move(lines));
}

}  // extern "C"
