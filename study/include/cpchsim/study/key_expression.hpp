// Arithmetic over the keys of one point, for [study.computed]:
//
//   expression := term { ("+" | "-") term }
//   term       := factor { ("*" | "/") factor }
//   factor     := number | name | "(" expression ")" | "-" factor
//   number     := digits [ "." digits ] [ ("e" | "E") [ "+" | "-" ] digits ]
//   name       := a key as written, bare (letters, digits, _ . [ ]; not a
//                 digit first) or in single quotes ('src.Interarrival Time')
//
// Spaces between the parts are ignored. The text is read by the parser
// below and evaluated over doubles; nothing else reads or runs it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cpchsim::study {

// A text that is not an expression, or one that cannot be evaluated;
// what() says why (and, when parsing, at which character).
struct ExpressionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The most characters an expression may have, and the deepest nesting.
inline constexpr std::size_t max_expression_length = 1000;
inline constexpr std::size_t max_expression_depth = 50;

class KeyExpression {
public:
    // Throws ExpressionError for a text that does not follow the grammar.
    explicit KeyExpression(const std::string& text);
    ~KeyExpression();
    KeyExpression(KeyExpression&&) noexcept;
    KeyExpression& operator=(KeyExpression&&) noexcept;

    const std::string& text() const { return text_; }
    // The names it reads, in the order they first appear.
    const std::vector<std::string>& names() const { return names_; }
    // `value_of` gives a name's value. Throws ExpressionError on a division
    // by zero or a result that is not a finite number.
    double evaluate(const std::function<double(const std::string&)>& value_of) const;

    struct Node;

private:
    std::string text_;
    std::vector<std::string> names_;
    std::unique_ptr<Node> root_;
};

}  // namespace cpchsim::study
