/*
 * Turns the text of an arithmetic expression over named keys into a tree once, so that it can be
 * evaluated repeatedly with different values. The constructor checks the length, runs the
 * recursive-descent Parser over the text and keeps the root of the tree together with the distinct
 * names found; evaluate() then walks the tree and asks the caller's function for the value of a
 * name. The Parser methods share one position in the text, which moves on as pieces are read.
 * Problems in either phase are reported as ExpressionError.
 */
#include <cpchsim/study/key_expression.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace cpchsim::study {

// A number, a name, a negation or a binary operation.
struct KeyExpression::Node {
    // Number uses `number`, Name uses `name`, Negate has `left` alone, and the four binary kinds
    // have both children. evaluated() dereferences the children by kind without testing them, so a
    // new kind must keep to this.
    enum class Kind { Number, Name, Negate, Add, Subtract, Multiply, Divide };
    Kind kind = Kind::Number;
    double number = 0.0;
    std::string name;
    std::unique_ptr<Node> left;
    std::unique_ptr<Node> right;
};

namespace {

using Node = KeyExpression::Node;

// A minus is not a name character, so `a-b` is a subtraction and a key containing a minus has to
// be quoted. The cast is needed because isalnum is undefined for negative char values.
bool name_character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '[' || c == ']';
}

// Recursive descent over the grammar in the header; `at` is the next
// character.
class Parser {
public:
    explicit Parser(const std::string& text) : text_(text) {}

    // Reads one expression and then insists on the end of the text: `2 3` parses the 2 and fails
    // at the 3.
    std::unique_ptr<Node> whole(std::vector<std::string>& names) {
        names_ = &names;
        auto node = expression(0);
        skip_spaces();
        if (at_ < text_.size())
            fail(fmt::format("\"{}\" where an operator (+ - * /) or the end belongs", text_[at_]));
        return node;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw ExpressionError(fmt::format("{} at character {}", what, at_ + 1));
    }
    void skip_spaces() {
        while (at_ < text_.size() && text_[at_] == ' ') ++at_;
    }
    // Skips spaces even when the character does not match, so after a failed take() the position
    // is already at the next piece.
    bool take(char c) {
        skip_spaces();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    static std::unique_ptr<Node> binary(Node::Kind kind, std::unique_ptr<Node> left,
                                        std::unique_ptr<Node> right) {
        auto node = std::make_unique<Node>();
        node->kind = kind;
        node->left = std::move(left);
        node->right = std::move(right);
        return node;
    }
    // Bounds the parser's recursion. A parenthesis or a minus sign adds a level; a long chain such
    // as 1+1+1 does not, since loops read it, and its length is bounded by the constructor.
    void deeper(std::size_t depth) const {
        if (depth > max_expression_depth)
            fail(fmt::format("more than {} levels of nesting", max_expression_depth));
    }
    // Each further operator takes the tree so far as its left child, which makes operators
    // associate to the left: `8-3-2` becomes (8-3)-2 = 3. Operands come from term(), so `1+2*3`
    // adds 1 to a finished product.
    std::unique_ptr<Node> expression(std::size_t depth) {
        deeper(depth);
        auto node = term(depth);
        while (true) {
            if (take('+'))
                node = binary(Node::Kind::Add, std::move(node), term(depth));
            else if (take('-'))
                node = binary(Node::Kind::Subtract, std::move(node), term(depth));
            else
                return node;
        }
    }
    std::unique_ptr<Node> term(std::size_t depth) {
        auto node = factor(depth);
        while (true) {
            if (take('*'))
                node = binary(Node::Kind::Multiply, std::move(node), factor(depth));
            else if (take('/'))
                node = binary(Node::Kind::Divide, std::move(node), factor(depth));
            else
                return node;
        }
    }
    // A minus applies to one factor: `-2*3` is (-2)*3, and `2*-3` is accepted. Digits and dots are
    // tested before name characters because they are name characters too; an unquoted key
    // therefore cannot begin with one.
    std::unique_ptr<Node> factor(std::size_t depth) {
        deeper(depth);
        skip_spaces();
        if (at_ >= text_.size()) fail("the expression ends where a number, a key or \"(\" belongs");
        const char c = text_[at_];
        if (take('(')) {
            auto node = expression(depth + 1);
            if (!take(')')) fail("a \"(\" is not closed");
            return node;
        }
        if (take('-')) {
            auto node = std::make_unique<Node>();
            node->kind = Node::Kind::Negate;
            node->left = factor(depth + 1);
            return node;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '.') return number();
        if (c == '\'') return quoted_name();
        if (name_character(c)) return bare_name();
        fail(fmt::format("\"{}\" where a number, a key or \"(\" belongs", c));
    }
    std::unique_ptr<Node> number() {
        const std::size_t start = at_;
        const auto digits = [&] {
            const std::size_t from = at_;
            while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_])) != 0) ++at_;
            return at_ > from;
        };
        bool any = digits();
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            // digits() has to be called first: with `any ||` in front, the 5 of `1.5` would stay
            // unread. `5.` and `.5` pass, a lone dot does not.
            any = digits() || any;
        }
        if (!any) fail("a number without digits");
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (!digits()) fail("a number's exponent without digits");
        }
        // Refuses `3x` and `1.2.3` as a whole instead of reading a number and complaining about a
        // missing operator.
        if (at_ < text_.size() && name_character(text_[at_]))
            fail(fmt::format("\"{}\" right after a number", text_[at_]));
        auto node = std::make_unique<Node>();
        node->number = std::strtod(text_.substr(start, at_ - start).c_str(), nullptr);
        if (!std::isfinite(node->number)) fail("a number too large");
        return node;
    }
    std::unique_ptr<Node> named(std::string name) {
        // The caller's list gets a name once, in order of first appearance, however often the
        // expression uses it.
        if (std::find(names_->begin(), names_->end(), name) == names_->end()) names_->push_back(name);
        auto node = std::make_unique<Node>();
        node->kind = Node::Kind::Name;
        node->name = std::move(name);
        return node;
    }
    std::unique_ptr<Node> bare_name() {
        const std::size_t start = at_;
        while (at_ < text_.size() && name_character(text_[at_])) ++at_;
        return named(text_.substr(start, at_ - start));
    }
    std::unique_ptr<Node> quoted_name() {
        const std::size_t start = ++at_;
        while (at_ < text_.size() && text_[at_] != '\'') ++at_;
        if (at_ >= text_.size()) {
            // Goes back to the opening quote, so the message points there and not at the end of
            // the text.
            at_ = start - 1;
            fail("a quoted key is not closed with '");
        }
        if (at_ == start) fail("an empty quoted key");
        std::string name = text_.substr(start, at_ - start);
        ++at_;
        return named(std::move(name));
    }

    const std::string& text_;
    std::size_t at_ = 0;
    std::vector<std::string>* names_ = nullptr;
};

double evaluated(const Node& node, const std::function<double(const std::string&)>& value_of) {
    switch (node.kind) {
    case Node::Kind::Number: return node.number;
    case Node::Kind::Name: return value_of(node.name);
    case Node::Kind::Negate: return -evaluated(*node.left, value_of);
    default: break;
    }
    const double a = evaluated(*node.left, value_of);
    const double b = evaluated(*node.right, value_of);
    switch (node.kind) {
    case Node::Kind::Add: return a + b;
    case Node::Kind::Subtract: return a - b;
    case Node::Kind::Multiply: return a * b;
    default: break;
    }
    // The comparison also catches -0.0. A NaN divisor passes here and is caught by the finite
    // check in evaluate().
    if (b == 0.0) throw ExpressionError("divides by zero");
    return a / b;
}

}  // namespace

KeyExpression::KeyExpression(const std::string& text) : text_(text) {
    if (text.size() > max_expression_length)
        throw ExpressionError(fmt::format("longer than {} characters", max_expression_length));
    if (text.find_first_not_of(' ') == std::string::npos) throw ExpressionError("an empty expression");
    root_ = Parser(text_).whole(names_);
}

// Defaulted here, after the definition of Node, because destroying or moving the owned tree may
// need the complete type.
KeyExpression::~KeyExpression() = default;
KeyExpression::KeyExpression(KeyExpression&&) noexcept = default;
KeyExpression& KeyExpression::operator=(KeyExpression&&) noexcept = default;

double KeyExpression::evaluate(const std::function<double(const std::string&)>& value_of) const {
    const double value = evaluated(*root_, value_of);
    // Catches overflow such as 1e300*1e300, and a NaN or infinity from value_of that reaches the
    // result.
    if (!std::isfinite(value)) throw ExpressionError(fmt::format("gives {}, not a finite number", value));
    return value;
}

}  // namespace cpchsim::study
