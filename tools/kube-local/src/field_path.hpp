#pragma once
// The path of a field in an object, for the causes of a refusal.

#include <string>
#include <string_view>

namespace kube_local {

// A field's path ("spec.template.spec.containers[0].name", "spec.resources[storage]"), written
// out only when a cause names it: an object that passes costs no strings.
struct FieldPath {
    const FieldPath* parent = nullptr;
    std::string_view member{};                   // a member's name, or a map entry's key
    std::size_t index = std::string_view::npos;  // a list item's step, when it is one
    bool keyed = false;                          // a map entry's step: "[key]"

    // A step points at the path it extends, so it is taken only from a path that outlives it:
    // `a / "b" / "c"` would point at a temporary, and does not compile. Name each step.
    FieldPath operator/(std::string_view m) const& { return FieldPath{this, m}; }
    FieldPath operator[](std::size_t i) const& { return FieldPath{this, {}, i}; }
    FieldPath operator[](std::string_view key) const& { return FieldPath{this, key, std::string_view::npos, true}; }
    FieldPath operator/(std::string_view) const&& = delete;
    FieldPath operator[](std::size_t) const&& = delete;
    FieldPath operator[](std::string_view) const&& = delete;
    std::string text() const {
        std::string out = parent ? parent->text() : std::string();
        if (index != std::string_view::npos) return out + "[" + std::to_string(index) + "]";
        if (keyed) return out + "[" + std::string(member) + "]";
        if (!out.empty()) out += '.';
        out += member;
        return out;
    }
};

}  // namespace kube_local
