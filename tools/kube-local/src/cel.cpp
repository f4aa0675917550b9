/*
 * Compiles a rule written in a subset of CEL into a tree and evaluates that tree against a JSON
 * value. CelProgram::compile parses by recursive descent, checks that the names used are known,
 * prepares the literal regular expressions and then freezes the tree. CelProgram::holds walks it
 * with eval, which hands calls, macros and binary operators to functions of their own, while a
 * Scope carries self and the macro variables. A rule that cannot be compiled gives nullopt; an
 * error during evaluation travels upward as text in std::expected, apart from those that the
 * logical operators and macros absorb.
 */
#include "kube_local/cel.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <vector>

#include "kube_local/field_set.hpp"
#include "rule_text.hpp"

namespace kube_local {

using nlohmann::json;

// One node of the tree. The kind decides which of the other fields mean anything, as the notes
// beside the enumerators say; the parser fills them and eval reads them by the same positions, so
// the two must change together.
struct CelProgram::Node {
    enum class Kind {
        literal,   // value
        ident,     // text
        select,    // args[0].text
        index,     // args[0][args[1]]
        call,      // text(args...): size, has, or a method with args[0] the target
        macro,     // args[0].text(var, args[1]) with var in `text`
        unary,     // text args[0]
        binary,    // args[0] text args[1]
        ternary,   // args[0] ? args[1] : args[2]
        list,      // [args...]
    } kind = Kind::literal;
    std::string text;
    std::string name;  // a macro's function name
    json value;
    // std::vector may hold the type that is still being defined here. The children are owned by
    // value, so a tree is released together with its root.
    std::vector<Node> args;
    // Null when the pattern is computed, or when it is a literal that does not compile.
    std::shared_ptr<const RE2> regex;  // matches() with a literal pattern, compiled once
};

namespace {

using Node = CelProgram::Node;

// ---- parsing -------------------------------------------------------------------------------

struct Parser {
    // There is one method for each level of precedence, from expr, the loosest, down to primary.
    // `failed` is never cleared once set, so after a failure the methods may return half-built
    // nodes: compile looks at the flag and throws the tree away.
    std::string_view in;
    std::size_t at = 0;
    bool failed = false;
    int depth = 0;  // nesting so far: a rule nested deeper than any written by hand does not compile
    static constexpr int MAX_DEPTH = 64;

    // Holds one level of depth for as long as it lives and gives it back at the end, so that
    // neighbours do not add up: a list of a hundred short elements stays shallow. A copy would
    // give the same level back twice, which is why copying is ruled out.
    struct Nested {
        Parser& p;
        explicit Nested(Parser& parser) : p(parser) {
            if (++p.depth > MAX_DEPTH) p.failed = true;
        }
        ~Nested() { --p.depth; }
        Nested(const Nested&) = delete;
        Nested& operator=(const Nested&) = delete;
    };

    void space() {
        while (at < in.size() && (in[at] == ' ' || in[at] == '\t' || in[at] == '\n' || in[at] == '\r')) ++at;
    }
    // Takes the token only if it comes next after any blanks. When it does not, nothing but the
    // blanks has been passed, so a caller can try one token after another.
    bool eat(std::string_view token) {
        space();
        // At the end of the text substr gives an empty view, which differs from the token, so no
        // separate test for the end is needed.
        if (in.substr(at, token.size()) != token) return false;
        // `in` and friends are words: not the start of a longer identifier.
        if (std::isalpha(static_cast<unsigned char>(token.back())) && at + token.size() < in.size() &&
            (std::isalnum(static_cast<unsigned char>(in[at + token.size()])) || in[at + token.size()] == '_'))
            return false;
        at += token.size();
        return true;
    }
    Node fail() {
        failed = true;
        return {};
    }
    // An empty result means that no identifier starts here; the callers treat that as a failure.
    std::string identifier() {
        space();
        std::size_t start = at;
        if (at < in.size() && (std::isalpha(static_cast<unsigned char>(in[at])) || in[at] == '_'))
            while (at < in.size() && (std::isalnum(static_cast<unsigned char>(in[at])) || in[at] == '_')) ++at;
        return std::string(in.substr(start, at - start));
    }

    // The condition is read by or_expr but the branches by expr, so ternaries group to the right:
    // a ? b : c ? d : e means a ? b : (c ? d : e).
    Node expr() {
        Nested nested(*this);
        if (failed) return {};
        Node c = or_expr();
        if (eat("?")) {
            Node t = expr();
            if (!eat(":")) return fail();
            Node f = expr();
            Node n{Node::Kind::ternary};
            n.args = {std::move(c), std::move(t), std::move(f)};
            return n;
        }
        return c;
    }
    // Reads operands with `next`, the tighter level, and folds them to the left: 10 - 4 - 3
    // becomes (10 - 4) - 3, which is 3. Precedence comes entirely from which method is passed as
    // `next`. The operators are tried in the order given.
    Node binary_chain(Node (Parser::*next)(), std::initializer_list<std::string_view> ops) {
        Node left = (this->*next)();
        // Every operator of a chain puts the tree a level deeper, as a parenthesis does: the
        // evaluation recurses that deep ("true && true && ..." twenty thousand times overflowed
        // the stack).
        struct Links {
            Parser& p;
            int n = 0;
            void add() {
                ++n;
                if (++p.depth > MAX_DEPTH) p.failed = true;
            }
            // The whole chain gives its levels back when it ends. At the top of a rule expr holds
            // one level and the operand's unary another, so with MAX_DEPTH at 64 a chain may have
            // 62 operators; at the 63rd the depth reaches 65 and the rule fails.
            ~Links() { p.depth -= n; }
        } links{*this};
        for (;;) {
            if (failed) return left;
            std::string_view matched;
            for (auto op : ops)
                if (eat(op)) {
                    matched = op;
                    break;
                }
            // Not an error: the next token belongs to a looser level or closes a bracket, and the
            // caller deals with it.
            if (matched.empty()) return left;
            links.add();
            if (failed) return left;
            Node n{Node::Kind::binary};
            n.text = std::string(matched);
            n.args.push_back(std::move(left));
            n.args.push_back((this->*next)());
            left = std::move(n);
        }
    }
    Node or_expr() { return binary_chain(&Parser::and_expr, {"||"}); }
    Node and_expr() { return binary_chain(&Parser::relation, {"&&"}); }
    // Longer operators first, so that "<=" is not read as "<".
    Node relation() { return binary_chain(&Parser::addition, {"==", "!=", "<=", ">=", "<", ">", "in"}); }
    Node addition() { return binary_chain(&Parser::multiplication, {"+", "-"}); }
    Node multiplication() { return binary_chain(&Parser::unary, {"*", "/", "%"}); }
    Node unary() {
        Nested nested(*this);
        if (failed) return {};
        space();
        // "!=" is not read as a negation. Where an operand should start it falls through to
        // primary, which fails on it. The recursion allows repeated signs, as in !!x, and counts
        // each against the depth.
        if (at < in.size() && (in[at] == '!' || in[at] == '-') && !(in[at] == '!' && at + 1 < in.size() && in[at + 1] == '=')) {
            Node n{Node::Kind::unary};
            n.text = std::string(1, in[at++]);
            n.args.push_back(unary());
            return n;
        }
        return member();
    }
    // Called once the opening bracket has been taken, and takes the closing one itself. An empty
    // list is allowed. A trailing comma is not, since expr must find something after each comma.
    std::vector<Node> arguments(char close) {
        std::vector<Node> out;
        if (eat(std::string_view(&close, 1))) return out;
        for (;;) {
            out.push_back(expr());
            if (failed) return out;
            if (eat(std::string_view(&close, 1))) return out;
            if (!eat(",")) {
                failed = true;
                return out;
            }
        }
    }
    // Reads what may follow a value. Each turn makes the tree built so far args[0] of a new node,
    // so self.a[0].b becomes a select of b, over an index, over a select of a, over self.
    Node member() {
        Node n = primary();
        for (;;) {
            if (failed) return n;
            if (eat(".")) {
                std::string field = identifier();
                if (field.empty()) return fail();
                if (eat("(")) {
                    std::vector<Node> args = arguments(')');
                    if (field == "exists" || field == "all" || field == "exists_one") {
                        // The first argument has been parsed like any other expression, but it
                        // must be a bare name, because it declares the variable. Only its text is
                        // kept, so names_known does not meet it as a name in use.
                        if (args.size() != 2 || args[0].kind != Node::Kind::ident) return fail();
                        Node m{Node::Kind::macro};
                        m.name = field;
                        m.text = args[0].text;
                        m.args.push_back(std::move(n));
                        m.args.push_back(std::move(args[1]));
                        n = std::move(m);
                        continue;
                    }
                    static const char* methods[] = {"size", "matches", "startsWith", "endsWith", "contains"};
                    // An unknown method fails the compilation, not the evaluation. How many
                    // arguments a string method gets is checked later, in call.
                    if (std::find(std::begin(methods), std::end(methods), field) == std::end(methods)) return fail();
                    Node c{Node::Kind::call};
                    c.text = field;
                    c.args.push_back(std::move(n));
                    for (auto& a : args) c.args.push_back(std::move(a));
                    n = std::move(c);
                    continue;
                }
                Node s{Node::Kind::select};
                s.text = std::move(field);
                s.args.push_back(std::move(n));
                n = std::move(s);
            } else if (eat("[")) {
                Node i{Node::Kind::index};
                i.args.push_back(std::move(n));
                i.args.push_back(expr());
                if (!eat("]")) return fail();
                n = std::move(i);
            } else {
                return n;
            }
        }
    }
    Node primary() {
        space();
        if (at >= in.size()) return fail();
        const char c = in[at];
        if (c == '(') {
            ++at;
            Node n = expr();
            if (!eat(")")) return fail();
            return n;
        }
        if (c == '[') {
            ++at;
            Node n{Node::Kind::list};
            n.args = arguments(']');
            return n;
        }
        if (c == '\'' || c == '"') return string_literal();
        if (std::isdigit(static_cast<unsigned char>(c))) return number_literal();
        std::string name = identifier();
        if (name.empty()) return fail();
        if (name == "true" || name == "false") return Node{Node::Kind::literal, {}, {}, json(name == "true"), {}, {}};
        if (name == "null") return Node{Node::Kind::literal, {}, {}, json(nullptr), {}, {}};
        // These two are the only functions that are not methods. has needs a member access,
        // because it asks whether the last member exists without reading it: has(self.a) compiles,
        // has(self) does not.
        if (eat("(")) {
            std::vector<Node> args = arguments(')');
            if ((name == "size" && args.size() == 1) ||
                (name == "has" && args.size() == 1 && args[0].kind == Node::Kind::select)) {
                Node n{Node::Kind::call};
                n.text = name;
                n.args = std::move(args);
                return n;
            }
            return fail();
        }
        // `self`, or a macro's variable (names_known checks which, once the whole rule is read).
        return Node{Node::Kind::ident, name, {}, {}, {}, {}};
    }
    // Called with `at` on the opening quote. Only the same kind of quote ends the literal, so the
    // other kind may stand inside it unescaped.
    Node string_literal() {
        const char quote = in[at++];
        std::string out;
        while (at < in.size() && in[at] != quote) {
            char ch = in[at++];
            if (ch == '\\' && at < in.size()) {
                const char e = in[at++];
                // A known escape gives one character and an unknown one keeps its backslash. A
                // pattern may therefore be written with \d or with \\d, and both reach the regular
                // expression as a backslash and a d.
                ch = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                if (e != 'n' && e != 't' && e != 'r' && e != '\\' && e != '\'' && e != '"') {
                    // Other escapes (regex classes like \d in a pattern) stay as written.
                    out += '\\';
                    ch = e;
                }
            }
            out += ch;
        }
        // The text ran out before the closing quote.
        if (at >= in.size()) return fail();
        ++at;
        return Node{Node::Kind::literal, {}, {}, json(std::move(out)), {}, {}};
    }
    Node number_literal() {
        std::size_t start = at;
        while (at < in.size() && std::isdigit(static_cast<unsigned char>(in[at]))) ++at;
        // The dot is a decimal point only when a digit follows. In 1.5 it is; in 1.x it is left
        // for member to read as an access.
        bool real = at < in.size() && in[at] == '.' && at + 1 < in.size() && std::isdigit(static_cast<unsigned char>(in[at + 1]));
        if (real) {
            ++at;
            while (at < in.size() && std::isdigit(static_cast<unsigned char>(in[at]))) ++at;
            double d = 0;
            std::from_chars(in.data() + start, in.data() + at, d);
            return Node{Node::Kind::literal, {}, {}, json(d), {}, {}};
        }
        std::int64_t v = 0;
        // Digits that do not fit a signed 64-bit integer make from_chars report a range error, so
        // the rule is refused at compile time.
        if (std::from_chars(in.data() + start, in.data() + at, v).ec != std::errc{}) return fail();
        return Node{Node::Kind::literal, {}, {}, json(v), {}, {}};
    }
};

// Only `self` and the variables of enclosing macros may be named.
bool names_known(const Node& n, std::vector<std::string>& scope) {
    if (n.kind == Node::Kind::ident) return n.text == "self" || std::find(scope.begin(), scope.end(), n.text) != scope.end();
    if (n.kind == Node::Kind::macro) {
        // The range is checked before the variable comes into scope, so in x.all(x, x > 0) the
        // leading x has to be known from outside. Popping afterwards keeps the variable from being
        // seen beyond its macro.
        if (!names_known(n.args[0], scope)) return false;
        scope.push_back(n.text);
        const bool ok = names_known(n.args[1], scope);
        scope.pop_back();
        return ok;
    }
    for (const auto& a : n.args)
        if (!names_known(a, scope)) return false;
    return true;
}

// Has to run while the tree can still be changed. A pattern that does not compile leaves regex
// null without refusing the rule; call then tries the text again and reports the error during
// evaluation.
void compile_patterns(Node& n) {
    if (n.kind == Node::Kind::call && n.text == "matches" && n.args.size() == 2 &&
        n.args[1].kind == Node::Kind::literal && n.args[1].value.is_string()) {
        n.regex = compile_pattern(n.args[1].value.get<std::string>());
    }
    for (auto& a : n.args) compile_patterns(a);
}

// ---- evaluation ----------------------------------------------------------------------------

// A value met during evaluation: a member of the object (or a literal of the rule), held by
// reference so that nothing of the object is copied, or one the evaluation made.
struct Val {
    // When set, this points at something that outlives the Val: the object under test, a literal
    // in the tree, or the item a macro is on. `made` counts only while ref is null, and reading
    // through the operators hides which of the two it is.
    const json* ref = nullptr;
    json made;
    Val(const json* r) : ref(r) {}  // NOLINT: a reference is the common case
    Val(json v) : made(std::move(v)) {}  // NOLINT
    const json& operator*() const { return ref ? *ref : made; }
    const json* operator->() const { return &**this; }
};
using Value = std::expected<Val, std::string>;

struct Scope {
    const json& self;
    // macro pushes an entry for each item and pops it again, so inner variables come last. The
    // search runs from the back, which lets an inner name hide an outer one. `self` is tried only
    // after the variables, so a macro variable of that name hides the object.
    std::vector<std::pair<std::string_view, const json*>> vars;
    const json* find(std::string_view name) const {
        for (auto it = vars.rbegin(); it != vars.rend(); ++it)
            if (it->first == name) return it->second;
        return name == "self" ? &self : nullptr;
    }
};

// Goes by how the JSON library holds a number: a 5 read from a document is "uint", a 5 written in
// a rule is "int". The names are used in error messages and decide nothing.
std::string type_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null_type";
        case json::value_t::boolean: return "bool";
        case json::value_t::number_integer: return "int";
        case json::value_t::number_unsigned: return "uint";
        case json::value_t::number_float: return "double";
        case json::value_t::string: return "string";
        case json::value_t::array: return "list";
        case json::value_t::object: return "map";
        default: return "unknown";
    }
}

std::unexpected<std::string> no_overload(std::string_view op, const json& a) {
    return std::unexpected("no such overload: " + std::string(op) + "(" + type_name(a) + ")");
}
std::unexpected<std::string> no_overload(std::string_view op, const json& a, const json& b) {
    return std::unexpected("no such overload: " + std::string(op) + "(" + type_name(a) + ", " + type_name(b) + ")");
}

Value eval(const Node& n, Scope& scope);

// No other type is converted: null, 0 or an empty string where a condition is expected is an
// error, not false.
std::expected<bool, std::string> truth(const Node& n, Scope& scope) {
    Value v = eval(n, scope);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_boolean()) return std::unexpected("no such overload: expected bool, found " + type_name(**v));
    return (*v)->get<bool>();
}

// An integer as CEL's 64-bit int; absent for an unsigned value past its range (JSON keeps
// non-negative integers unsigned).
std::optional<std::int64_t> int64_of(const json& v) {
    // The callers test is_number_integer first, which is true for unsigned numbers as well.
    // 9223372036854775807 is the largest that passes; one more gives nullopt.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
}

Value binary(const Node& n, Scope& scope) {
    const std::string& op = n.text;
    if (op == "||" || op == "&&") {
        // CEL's logic absorbs errors: true || error is true, false && error is false.
        const bool is_or = op == "||";
        // The right side is skipped only when the left one decides, so in has(self.a) && self.a >
        // 0 a missing member is never read. If the left side is an error, the right one is still
        // evaluated: self.a > 0 || true is true without a. When neither decides, the left error is
        // reported first.
        auto a = truth(n.args[0], scope);
        if (a && *a == is_or) return Val(json(is_or));
        auto b = truth(n.args[1], scope);
        if (b && *b == is_or) return Val(json(is_or));
        if (!a) return std::unexpected(a.error());
        if (!b) return std::unexpected(b.error());
        return Val(json(!is_or));
    }
    Value a = eval(n.args[0], scope);
    if (!a) return a;
    Value b = eval(n.args[1], scope);
    if (!b) return b;
    const json& x = **a;
    const json& y = **b;
    if (op == "==" || op == "!=") {
        // Numbers are compared as doubles so that an int, a uint and a double can be equal, as 1
        // == 1.0 is. Other values of different types are simply unequal, not an error.
        const bool same = (x.is_number() && y.is_number()) ? x.get<double>() == y.get<double>() : x == y;
        return Val(json(op == "==" ? same : !same));
    }
    if (op == "in") {
        // In a list an equal element is searched for, in a map a key.
        if (y.is_array()) return Val(json(std::find(y.begin(), y.end(), x) != y.end()));
        if (y.is_object() && x.is_string()) return Val(json(y.contains(x.get_ref<const std::string&>())));
        return no_overload("@in", x, y);
    }
    if (op == "<" || op == "<=" || op == ">" || op == ">=") {
        // Only the sign is used, since compare may return any positive or negative number. Strings
        // are ordered byte by byte. A string against a number has no order and is an error.
        int order;
        if (x.is_number() && y.is_number())
            order = x.get<double>() < y.get<double>() ? -1 : x.get<double>() > y.get<double>() ? 1 : 0;
        else if (x.is_string() && y.is_string())
            order = x.get_ref<const std::string&>().compare(y.get_ref<const std::string&>());
        else
            return no_overload(op == "<" ? "_<_" : op == "<=" ? "_<=_" : op == ">" ? "_>_" : "_>=_", x, y);
        const bool r = op == "<" ? order < 0 : op == "<=" ? order <= 0 : op == ">" ? order > 0 : order >= 0;
        return Val(json(r));
    }
    if (op == "+") {
        if (x.is_string() && y.is_string()) return Val(json(x.get<std::string>() + y.get<std::string>()));
        if (x.is_array() && y.is_array()) {
            json out = x;
            for (const auto& item : y) out.push_back(item);
            return Val(std::move(out));
        }
    }
    if (x.is_number_integer() && y.is_number_integer() &&
        (op == "+" || op == "-" || op == "*" || op == "/" || op == "%")) {
        // CEL's ints are 64 bits, and a result that does not fit is an error, not a wrap.
        const auto p = int64_of(x), q = int64_of(y);
        if (!p || !q) return std::unexpected(std::string("integer overflow"));
        // Must come before the division below, as dividing an integer by zero is undefined in C++.
        if ((op == "/" || op == "%") && *q == 0)
            return std::unexpected(std::string(op == "/" ? "division by zero" : "modulus by zero"));
        // The builtins return true when the exact result does not fit, so 9223372036854775807 + 1
        // sets `over` and its wrapped result is never used.
        std::int64_t r = 0;
        bool over = false;
        if (op == "+")
            over = __builtin_add_overflow(*p, *q, &r);
        else if (op == "-")
            over = __builtin_sub_overflow(*p, *q, &r);
        else if (op == "*")
            over = __builtin_mul_overflow(*p, *q, &r);
        else if (*p == std::numeric_limits<std::int64_t>::min() && *q == -1)
            over = true;  // the quotient does not fit, and the division traps on x86
        else
            r = op == "/" ? *p / *q : *p % *q;
        if (over) return std::unexpected(std::string("integer overflow"));
        return Val(json(r));
    }
    // Both sides must be doubles. An int and a double together, as in 1 + 1.5, match neither this
    // block nor the one above and end as "no such overload". Division needs no test for zero here:
    // floating point gives an infinity or NaN.
    if (x.is_number_float() && y.is_number_float()) {
        const double p = x.get<double>(), q = y.get<double>();
        if (op == "+") return Val(json(p + q));
        if (op == "-") return Val(json(p - q));
        if (op == "*") return Val(json(p * q));
        if (op == "/") return Val(json(p / q));
    }
    return no_overload("_" + op + "_", x, y);
}

Value call(const Node& n, Scope& scope) {
    // Evaluates only what stands before the last member. has(self.a.b) reads self.a, which is an
    // error if a is missing, and then asks whether b is there. A member that is null counts as
    // absent.
    if (n.text == "has") {
        const Node& sel = n.args[0];
        Value target = eval(sel.args[0], scope);
        if (!target) return target;
        if (!(*target)->is_object()) return no_overload("has", **target);
        const auto it = (*target)->find(sel.text);
        return Val(json(it != (*target)->end() && !it->is_null()));
    }
    Value target = eval(n.args[0], scope);
    if (!target) return target;
    const json& t = **target;
    if (n.text == "size") {
        // A string is measured by code_points and not by its own size(), which would count bytes.
        // The results are made signed so that they are held like the integer literals of a rule.
        if (t.is_string()) return Val(json(static_cast<std::int64_t>(code_points(t.get_ref<const std::string&>()))));
        if (t.is_array() || t.is_object()) return Val(json(static_cast<std::int64_t>(t.size())));
        return no_overload("size", t);
    }
    // What remains are the string methods, which take the target and exactly one argument.
    if (n.args.size() != 2) return std::unexpected("no matching overload for '" + n.text + "'");
    Value arg = eval(n.args[1], scope);
    if (!arg) return arg;
    if (!t.is_string() || !(*arg)->is_string()) return no_overload(n.text, t, **arg);
    const std::string& s = t.get_ref<const std::string&>();
    const std::string& a = (*arg)->get_ref<const std::string&>();
    if (n.text == "matches") {
        // The pattern may match anywhere in the string, so 'b' matches "abc"; a rule that means
        // the whole string needs ^ and $. The compiled literal is used if there is one, and
        // otherwise the pattern is compiled on every evaluation.
        if (n.regex) return Val(json(RE2::PartialMatch(s, *n.regex)));
        const auto re = compile_pattern(a);
        if (!re) return std::unexpected("invalid regular expression: " + a);
        return Val(json(RE2::PartialMatch(s, *re)));
    }
    if (n.text == "startsWith") return Val(json(s.starts_with(a)));
    if (n.text == "endsWith") return Val(json(s.ends_with(a)));
    return Val(json(s.find(a) != std::string::npos));  // contains
}

// An error on one item does not end the loop, because a later item may still decide: [1, 'a',
// 3].exists(x, x > 2) fails on 'a' and is true at 3. If nothing decides, the first error is the
// result. exists stops at the first true and all at the first false, while exists_one has to look
// at every item.
Value macro(const Node& n, Scope& scope) {
    Value range = eval(n.args[0], scope);
    if (!range) return range;
    const json& r = **range;
    if (!r.is_array() && !r.is_object()) return no_overload(n.name, r);
    // A map's macros range over its keys.
    std::vector<json> keys;
    // The list of keys is complete before the loop starts. The scope holds pointers to its
    // elements, which a growing vector would move.
    if (r.is_object())
        for (const auto& [k, v] : r.items()) keys.emplace_back(k);
    const std::size_t count = r.is_array() ? r.size() : keys.size();
    std::size_t hits = 0;
    std::optional<std::string> error;
    for (std::size_t i = 0; i < count; ++i) {
        const json* item = r.is_array() ? &r[i] : &keys[i];
        scope.vars.emplace_back(n.text, item);
        auto held = truth(n.args[1], scope);
        scope.vars.pop_back();
        if (!held) {
            if (!error) error = held.error();
            continue;
        }
        if (*held) {
            ++hits;
            if (n.name == "exists") return Val(json(true));
        } else if (n.name == "all") {
            return Val(json(false));
        }
    }
    if (error) return std::unexpected(*error);
    // With an empty range the loop never runs: exists is false, all is true, and exists_one is
    // false because no hit was counted.
    if (n.name == "exists") return Val(json(false));
    if (n.name == "all") return Val(json(true));
    return Val(json(hits == 1));  // exists_one
}

Value eval(const Node& n, Scope& scope) {
    switch (n.kind) {
        // Refers to the value inside the node, which lives as long as the program, so nothing is
        // copied.
        case Node::Kind::literal: return Val(&n.value);
        case Node::Kind::ident: {
            const json* v = scope.find(n.text);
            // compile has already refused rules with unknown names, so a compiled rule does not
            // normally get here.
            if (!v) return std::unexpected("undeclared reference to '" + n.text + "'");
            return Val(v);
        }
        case Node::Kind::select: {
            Value target = eval(n.args[0], scope);
            if (!target) return target;
            const json& t = **target;
            if (!t.is_object()) return std::unexpected("no such key: " + n.text);
            const auto it = t.find(n.text);
            // A missing member is an error and not null. A rule for an optional member asks first,
            // as in !has(self.a) || self.a > 0.
            if (it == t.end()) return std::unexpected("no such key: " + n.text);
            // A stored object's managedFields is kept as text: read as the list it is.
            if (it->is_binary() && n.text == "managedFields") return Val(managed_fields_tree(*it));
            // A member of a value the evaluation made is copied out of it; one of the object is not.
            if (target->ref) return Val(&*it);
            return Val(json(*it));
        }
        case Node::Kind::index: {
            Value target = eval(n.args[0], scope);
            if (!target) return target;
            Value key = eval(n.args[1], scope);
            if (!key) return key;
            const json& t = **target;
            const json& k = **key;
            const json* found = nullptr;
            if (t.is_array() && k.is_number_integer()) {
                // Negative indexes are refused, not counted from the end, and that test has to
                // come before the cast to an unsigned type. In a list of two, the indexes 0 and 1
                // are valid and 2 is out of bounds.
                const auto i = k.get<std::int64_t>();
                if (i < 0 || static_cast<std::size_t>(i) >= t.size())
                    return std::unexpected("index out of bounds: " + std::to_string(i));
                found = &t[static_cast<std::size_t>(i)];
            } else if (t.is_object() && k.is_string()) {
                const auto it = t.find(k.get_ref<const std::string&>());
                if (it == t.end()) return std::unexpected("no such key: " + k.get<std::string>());
                if (it->is_binary() && it.key() == "managedFields") return Val(managed_fields_tree(*it));
                found = &*it;
            } else {
                return no_overload("_[_]", t, k);
            }
            if (target->ref) return Val(found);
            return Val(json(*found));
        }
        case Node::Kind::call: return call(n, scope);
        case Node::Kind::macro: return macro(n, scope);
        case Node::Kind::unary: {
            Value v = eval(n.args[0], scope);
            if (!v) return v;
            const json& x = **v;
            if (n.text == "!") {
                if (!x.is_boolean()) return no_overload("!_", x);
                return Val(json(!x.get<bool>()));
            }
            if (x.is_number_integer()) {
                // The smallest 64-bit integer has no positive counterpart, so negating it would
                // overflow. An unsigned number past the signed range is refused here too.
                const auto i = int64_of(x);
                if (!i || *i == std::numeric_limits<std::int64_t>::min())
                    return std::unexpected(std::string("integer overflow"));
                return Val(json(-*i));
            }
            if (x.is_number_float()) return Val(json(-x.get<double>()));
            return no_overload("-_", x);
        }
        case Node::Kind::binary: return binary(n, scope);
        case Node::Kind::ternary: {
            // Only the chosen branch is evaluated, so an error in the other one does not show:
            // has(self.a) ? self.a : 0 works without a.
            auto c = truth(n.args[0], scope);
            if (!c) return std::unexpected(c.error());
            return eval(n.args[*c ? 1 : 2], scope);
        }
        case Node::Kind::list: {
            json out = json::array();
            for (const auto& a : n.args) {
                Value v = eval(a, scope);
                if (!v) return v;
                out.push_back(**v);
            }
            return Val(std::move(out));
        }
    }
    return std::unexpected(std::string("unknown expression"));
}

}  // namespace

// Gives a program only for a rule that is understood completely. The tree keeps its own copies of
// names and strings, so the text of the rule need not outlive this call.
std::optional<CelProgram> CelProgram::compile(std::string_view rule) {
    Parser p{rule};
    Node root = p.expr();
    // Passes trailing blanks, so that the next test sees only real leftovers. "self.a self.b"
    // stops after the first operand with text remaining and is refused.
    p.space();
    if (p.failed || p.at != rule.size()) return std::nullopt;
    std::vector<std::string> scope;
    if (!names_known(root, scope)) return std::nullopt;
    compile_patterns(root);
    CelProgram program;
    // The tree is constant from here on, and copies of the program share it.
    program.root_ = std::make_shared<const Node>(std::move(root));
    return program;
}

// Needs a program made by compile, since the root is dereferenced without a test. Each call has
// its own scope, and self must live until it returns. An error is kept apart from false: the
// caller gets the text and decides what a rule that could not be evaluated means.
std::expected<bool, std::string> CelProgram::holds(const json& self) const {
    Scope scope{self, {}};
    Value v = eval(*root_, scope);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_boolean()) return std::unexpected("rule did not evaluate to a bool, but to " + type_name(**v));
    return (*v)->get<bool>();
}

}  // namespace kube_local
