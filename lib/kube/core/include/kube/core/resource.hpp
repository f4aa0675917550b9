#pragma once
// What the API server needs to address a kind: its group, version, kind and plural, and whether
// objects live in a namespace. Each typed record names its own description through a static
// `resource()`; kinds known only at run time (the OpenShift Route, custom resources) build one
// directly.

#include <concepts>
#include <string>

namespace kube {

struct Resource {
    std::string group{};  // "" for the core group
    std::string version{};
    std::string kind{};
    std::string plural{};
    bool namespaced = true;

    // "v1" for the core group, "<group>/<version>" otherwise.
    std::string api_version() const { return group.empty() ? version : group + "/" + version; }

    bool operator==(const Resource&) const = default;
};

// A record with a fixed description, e.g. kube::Secret::resource().
template <typename T>
concept HasResource = requires {
    { T::resource() } -> std::convertible_to<const Resource&>;
};

}  // namespace kube
