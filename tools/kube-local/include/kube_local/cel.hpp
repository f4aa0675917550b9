#pragma once
// The part of CEL that CRD validation rules are written in, enough to hold custom resources to
// their x-kubernetes-validations as a server does: literals, `self` and member selection,
// indexing, `!` `&&` `||` `?:`, comparisons, `in`, arithmetic, `has()`, `size()`, the string
// functions matches/startsWith/endsWith/contains, and the exists/all/exists_one macros. A rule
// that uses anything else (oldSelf, other functions, other macros) does not compile, and is not
// held against objects: a rule is never guessed at.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kube_local {

class CelProgram {
public:
    // Nothing when the rule uses what this evaluator does not read.
    static std::optional<CelProgram> compile(std::string_view rule);

    // Whether the rule holds for `self`, or the text of the evaluation error (a missing member,
    // an index out of range, a type that an operator does not take), as CEL reports it.
    std::expected<bool, std::string> holds(const nlohmann::json& self) const;

    struct Node;

private:
    std::shared_ptr<const Node> root_;
};

}  // namespace kube_local
