/*
 * Builds JSON Patch documents that add or remove one finalizer, each starting with a test of what
 * the caller last saw, so that a list changed in the meantime makes the whole patch fail.
 */
#include "kube/core/patch.hpp"

namespace kube {

std::string json_pointer_escape(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    for (char c : token) {
        // One pass, so the ~ of an escape is not escaped again: a/b~c becomes a~1b~0c.
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

nlohmann::json finalizer_add_patch(const std::optional<std::vector<std::string>>& current, std::string_view name) {
    auto patch = nlohmann::json::array();
    patch.push_back({{"op", "test"},
                     {"path", "/metadata/finalizers"},
                     {"value", current ? nlohmann::json(*current) : nlohmann::json(nullptr)}});
    // The - index appends to an existing array; without one, the array itself is added.
    if (current)
        patch.push_back({{"op", "add"}, {"path", "/metadata/finalizers/-"}, {"value", name}});
    else
        patch.push_back({{"op", "add"}, {"path", "/metadata/finalizers"}, {"value", nlohmann::json::array({name})}});
    return patch;
}

nlohmann::json finalizer_remove_patch(std::size_t index, std::string_view name) {
    std::string path = "/metadata/finalizers/" + std::to_string(index);
    auto patch = nlohmann::json::array();
    patch.push_back({{"op", "test"}, {"path", path}, {"value", name}});
    patch.push_back({{"op", "remove"}, {"path", path}});
    return patch;
}

}  // namespace kube
