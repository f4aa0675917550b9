#pragma once
// JSON patch (RFC 6902) documents built without I/O, and the content types of the patch kinds.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kube {

inline constexpr std::string_view apply_patch_content_type = "application/apply-patch+yaml";
inline constexpr std::string_view json_patch_content_type = "application/json-patch+json";
inline constexpr std::string_view merge_patch_content_type = "application/merge-patch+json";

// One token of a JSON pointer: "~" becomes "~0", "/" becomes "~1".
std::string json_pointer_escape(std::string_view token);

// Adds `name` to the finalizer list. The patch first tests the list as the caller saw it
// (`null` when it was absent), so a list that another writer changed meanwhile fails the whole
// patch (422) instead of being replaced; then it creates the list or appends to it.
nlohmann::json finalizer_add_patch(const std::optional<std::vector<std::string>>& current, std::string_view name);

// Removes the finalizer at `index` after testing that the entry there is still `name`.
nlohmann::json finalizer_remove_patch(std::size_t index, std::string_view name);

}  // namespace kube
