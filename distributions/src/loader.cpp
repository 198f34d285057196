// Distributions loaded from texts such as "uniform(1,100)", and the reading
// of a distribution's numbers from a text.
#include <fast_float/fast_float.h>

#include <string_view>
#include <system_error>

#include "dist_internal.hpp"

namespace {

DistHandle* load_text(const char* text, bool scaled, double scale);

}  // namespace

using namespace cpchsim::dist;

extern "C" OMS_DIST_API DistHandle* oms_dist_load_from_string(const char* text) {
    return load_text(text, false, 1.0);
}

extern "C" OMS_DIST_API DistHandle* oms_dist_scaled_load_from_string(const char* text, double scale) {
    return load_text(text, true, scale);
}

extern "C" OMS_DIST_API void oms_dist_parameters_get(char* text, double* first, double* second) {
    double values[2] = {0.0, 0.0};
    constexpr std::string_view delimiters = ", :;";
    const auto is_delimiter = [&](char c) { return delimiters.find(c) != std::string_view::npos; };

    // Tokenize in place, cutting each of the first three tokens at its end.
    char* cursor = text;
    for (int token = 0; cursor != nullptr && token < 3; ++token) {
        while (*cursor != '\0' && is_delimiter(*cursor)) {
            ++cursor;
        }
        if (*cursor == '\0') {
            break;
        }
        char* const start = cursor;
        while (*cursor != '\0' && !is_delimiter(*cursor)) {
            ++cursor;
        }
        if (*cursor != '\0') {
            *cursor = '\0';
            ++cursor;
        }
        if (token < 2) {
            values[token] = leading_decimal_number(start);
        }
    }
    *first = values[0];
    *second = values[1];
}

namespace cpchsim::dist {

// The longest prefix of text, after leading white space, that forms a decimal
// floating-point number; 0.0 when there is none. The point is always '.',
// whatever the locale. The value is the text's number correctly rounded, for
// mantissas and exponents of any length: a number too large for a double
// becomes +-infinity, one too small becomes (+-)0.
double leading_decimal_number(std::string_view text) {
    std::size_t pos = text.find_first_not_of(" \t\n\v\f\r");
    if (pos == std::string_view::npos) {
        return 0.0;
    }
    bool negative = false;
    if (text[pos] == '+' || text[pos] == '-') {
        negative = text[pos] == '-';
        ++pos;
    }
    const auto is_digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    const std::size_t mantissa_start = pos;
    std::size_t digits = 0;
    while (is_digit(pos)) {
        ++pos;
        ++digits;
    }
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (is_digit(pos)) {
            ++pos;
            ++digits;
        }
    }
    if (digits == 0) {
        return 0.0;
    }
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        std::size_t e = pos + 1;
        if (e < text.size() && (text[e] == '+' || text[e] == '-')) {
            ++e;
        }
        if (is_digit(e)) {
            while (is_digit(e)) {
                ++e;
            }
            pos = e;
        }
    }

    // The parser reads exponents without overflow and rounds numbers out of
    // range to infinity or zero, which is this reader's rule.
    double value = 0.0;
    const char* const first = text.data() + mantissa_start;
    const char* const last = text.data() + pos;
    const auto [end, error] = fast_float::from_chars(first, last, value);
    // Later releases of the parser also say result_out_of_range for such a
    // number; the value is the same.
    if ((error != std::errc() && error != std::errc::result_out_of_range) || end != last) {
        return 0.0;
    }
    return negative ? -value : value;
}

}  // namespace cpchsim::dist

namespace {

// The text loaders: refusals end the simulation with two lines; the scaled
// form multiplies the first number and also refuses "success_prob".
DistHandle* load_text(const char* text, bool scaled, double scale) {
    const char* const whole_text = text != nullptr ? text : "";
    PrgList* tokens = prg_str_decomp(whole_text, " (,)");
    const int token_count = tokens != nullptr ? prg_list_size(tokens) : 0;
    const auto token = [&](int index) -> std::string_view {
        if (index >= token_count) {
            return {};
        }
        const auto* t = static_cast<const char*>(prg_list_access(tokens, index));
        return t != nullptr ? std::string_view(t) : std::string_view();
    };

    DistHandle* result = nullptr;
    if (token_count > 0) {
        const std::string_view name = token(0);
        const int argument_count = token_count - 1;
        const std::string_view first_text = token(1);
        const std::string_view second_text = token(2);
        // A parameter's name standing where its value belongs.
        const bool named_first = first_text == "mean" || first_text == "order" || first_text == "min" ||
                                 first_text == "location" || first_text == "shape";
        const bool named_second = second_text == "variance" || second_text == "shape" ||
                                  second_text == "max" || second_text == "scale" ||
                                  (scaled && second_text == "success_prob");
        if (name == "unset") {
            // refused
        } else if (name == scripted_name) {
            if (argument_count == 1) {
                result =
                    oms_dist_load_from_file("scripted", static_cast<const char*>(prg_list_access(tokens, 1)));
            }
        } else if (!named_first && !named_second) {
            double first = leading_decimal_number(first_text);
            if (scaled) {
                first *= scale;
            }
            const auto* name_text = static_cast<const char*>(prg_list_access(tokens, 0));
            result = oms_dist_load(name_text, first, leading_decimal_number(second_text));
        }
    }

    if (tokens != nullptr) {
        prg_list_free(tokens);
        prg_mem_free(tokens);
    }

    if (result == nullptr) {
        MessageLine line;
        line << "Error loading distribution \"" << whole_text << "\"";
        prim_sim_end(line.c_str(), "Please check the input string .....", nullptr, nullptr);
    }
    return result;
}

}  // namespace
