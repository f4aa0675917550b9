/*
 * Turns the text of label and field selectors into lists of terms, and tests labels or names
 * against those lists. Both parsers cut the text at top-level commas, read a key or field, an
 * operator and values from each piece, and return either a finished selector or an error string.
 * The match functions walk the list and stop at the first term that fails, so terms are joined by
 * AND and a selector parsed from blank text matches everything. Syntax errors can come out of
 * parsing only; matching has no way to report one.
 */
#include "kube_local/selector.hpp"

#include <cctype>

namespace kube_local {

using nlohmann::json;

namespace {

// The casts keep bytes above 127 from reaching isspace as negative numbers, which it does not
// accept.
std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// Splits on commas that are not inside parentheses.
std::expected<std::vector<std::string>, std::string> split_terms(std::string_view text) {
    // Empty pieces are kept for the caller to judge: "a,,b" gives three pieces, while "a in
    // (x,y),b" gives two.
    std::vector<std::string> out;
    int depth = 0;
    std::string cur;
    for (char c : text) {
        if (c == '(') ++depth;
        if (c == ')') --depth;
        // Tested at each character, so ")a(" fails although its parentheses add up to zero at the
        // end.
        if (depth < 0) return std::unexpected(std::string("unbalanced parentheses"));
        if (c == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (depth != 0) return std::unexpected(std::string("unbalanced parentheses"));
    // No comma follows the last piece, so it is added here; a trailing comma therefore leaves an
    // empty last piece.
    out.push_back(trim(cur));
    return out;
}

bool valid_key(std::string_view key) {
    if (key.empty() || key.size() > 317) return false;
    for (char c : key)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != '/') return false;
    return true;
}

}  // namespace

// Tries the operators in a fixed order: the set words, "!=", "==", "=", a leading "!", and last a
// bare key. Values are taken as they stand; only keys are checked.
std::expected<LabelSelector, std::string> LabelSelector::parse(std::string_view text) {
    LabelSelector sel;
    if (trim(text).empty()) return sel;
    auto terms = split_terms(text);
    if (!terms) return std::unexpected(terms.error());
    for (const auto& term : *terms) {
        if (term.empty()) return std::unexpected("empty requirement in label selector \"" + std::string(text) + "\"");
        Requirement r;
        // The result has three states: nullopt means the word is not in the term and `r` is
        // untouched, an empty string means the term was read into `r`, and other text is the
        // error.
        auto set_op = [&](std::string_view word, Requirement::Op op) -> std::optional<std::string> {
            auto pos = term.find(word);
            if (pos == std::string::npos) return std::nullopt;
            r.key = trim(std::string_view(term).substr(0, pos));
            std::string rest = trim(std::string_view(term).substr(pos + word.size()));
            // The size test comes first because front() and back() need a non-empty string, and
            // the substr below needs two characters to strip.
            if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return std::string("expected a value list");
            if (trim(std::string_view(rest).substr(1, rest.size() - 2)).empty())
                return std::string("for 'in', 'notin' operators, values set can't be empty");
            auto values = split_terms(std::string_view(rest).substr(1, rest.size() - 2));
            if (!values) return values.error();
            for (auto& v : *values) r.values.push_back(v);
            r.op = op;
            return std::string();
        };
        std::optional<std::string> set_result;
        // The words are searched with their spaces, so " in " is not found inside "app notin (a)".
        // A term like "app in(a)" matches neither word, ends up as a bare key and is refused for
        // its space and parentheses.
        if ((set_result = set_op(" notin ", Requirement::Op::not_in)) ||
            (set_result = set_op(" in ", Requirement::Op::in))) {
            if (!set_result->empty()) return std::unexpected(*set_result + " in \"" + term + "\"");
        } else if (auto p = term.find("!="); p != std::string::npos) {
            // The two-character operators must be tried before "=": otherwise "a!=b" would give
            // the key "a!", and "a==b" the value "=b".
            r.op = Requirement::Op::not_equals;
            r.key = trim(term.substr(0, p));
            r.values = {trim(term.substr(p + 2))};
        } else if (auto q = term.find("=="); q != std::string::npos) {
            r.op = Requirement::Op::equals;
            r.key = trim(term.substr(0, q));
            r.values = {trim(term.substr(q + 2))};
        } else if (auto e = term.find('='); e != std::string::npos) {
            r.op = Requirement::Op::equals;
            r.key = trim(term.substr(0, e));
            r.values = {trim(term.substr(e + 1))};
        } else if (term.front() == '!') {
            r.op = Requirement::Op::not_exists;
            r.key = trim(term.substr(1));
        } else {
            r.op = Requirement::Op::exists;
            r.key = term;
        }
        // One check serves all the operators; it also catches the empty keys left by terms such as
        // "=x" or "!".
        if (!valid_key(r.key)) return std::unexpected("invalid label key in \"" + term + "\"");
        sel.requirements_.push_back(std::move(r));
    }
    return sel;
}

// A missing label, a label that is not a string and labels that are not an object all leave `v`
// null, and so count as absent.
bool LabelSelector::matches(const json& labels) const {
    for (const auto& r : requirements_) {
        const json* v = nullptr;
        if (labels.is_object()) {
            auto it = labels.find(r.key);
            if (it != labels.end() && it->is_string()) v = &*it;
        }
        auto in_values = [&] {
            for (const auto& x : r.values)
                if (v && v->get_ref<const std::string&>() == x) return true;
            return false;
        };
        switch (r.op) {
            case Requirement::Op::equals:
            case Requirement::Op::in:
                if (!in_values()) return false;
                break;
            case Requirement::Op::not_equals:
            case Requirement::Op::not_in:
                // An absent label is in no value list, so "a!=b" and "a notin (b)" hold for an
                // object without the label "a".
                if (in_values()) return false;
                break;
            case Requirement::Op::exists:
                if (!v) return false;
                break;
            case Requirement::Op::not_exists:
                if (v) return false;
                break;
        }
    }
    return true;
}

// Unlike a label term, a field term needs an operator, so a bare word or an empty piece is an
// error.
std::expected<FieldSelector, std::string> FieldSelector::parse(std::string_view text) {
    FieldSelector sel;
    if (trim(text).empty()) return sel;
    auto terms = split_terms(text);
    if (!terms) return std::unexpected(terms.error());
    for (const auto& term : *terms) {
        Term t{};
        std::size_t pos;
        std::size_t len;
        // `pos` and `len` mark the operator: in "metadata.name==web" they are 13 and 2, so the
        // value starts at 15.
        if ((pos = term.find("!=")) != std::string::npos) {
            t.equal = false;
            len = 2;
        } else if ((pos = term.find("==")) != std::string::npos) {
            t.equal = true;
            len = 2;
        } else if ((pos = term.find('=')) != std::string::npos) {
            t.equal = true;
            len = 1;
        } else {
            return std::unexpected("invalid field selector \"" + term + "\"");
        }
        std::string field = trim(term.substr(0, pos));
        t.value = trim(term.substr(pos + len));
        if (field == "metadata.name")
            t.name = true;
        else if (field == "metadata.namespace")
            t.name = false;
        else
            return std::unexpected("field label not supported: " + field);
        sel.terms_.push_back(std::move(t));
    }
    return sel;
}

bool FieldSelector::matches(std::string_view namespace_name, std::string_view name) const {
    for (const auto& t : terms_) {
        bool eq = (t.name ? name : namespace_name) == t.value;
        if (eq != t.equal) return false;
    }
    return true;
}

// Gives the first name that a term demands by equality, or null. The pointer leads into `terms_`,
// so it lasts no longer than the selector, and other terms can still refuse that name.
const std::string* FieldSelector::pinned_name() const {
    for (const auto& t : terms_)
        if (t.name && t.equal) return &t.value;
    return nullptr;
}

}  // namespace kube_local
