#pragma once
// Label selectors (`a=b,c!=d,e,!f,g in (x,y),h notin (z)`) and the field selectors the server
// supports (metadata.name and metadata.namespace with = / == / !=).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kube_local {

class LabelSelector {
public:
    static std::expected<LabelSelector, std::string> parse(std::string_view text);
    // `labels` is metadata.labels (an object, or null when absent).
    bool matches(const nlohmann::json& labels) const;
    bool empty() const { return requirements_.empty(); }

private:
    struct Requirement {
        enum class Op { equals, not_equals, in, not_in, exists, not_exists } op;
        std::string key;
        std::vector<std::string> values;
    };
    std::vector<Requirement> requirements_;
};

class FieldSelector {
public:
    static std::expected<FieldSelector, std::string> parse(std::string_view text);
    bool matches(std::string_view namespace_name, std::string_view name) const;
    bool empty() const { return terms_.empty(); }
    // The one name an equality term pins, if any: lets lookups skip a scan.
    const std::string* pinned_name() const;

private:
    struct Term {
        bool name;  // metadata.name, else metadata.namespace
        bool equal;
        std::string value;
    };
    std::vector<Term> terms_;
};

}  // namespace kube_local
