#pragma once
// Request paths and query strings of the API, with no I/O. Names, namespaces and query values
// are percent-encoded, so a value can never add a path segment or a query parameter.
//
//   object_path(Secret::resource(), "ns", "db")  ->  /api/v1/namespaces/ns/secrets/db
//   collection_path(Certificate::resource(), "ns")
//                                  ->  /apis/cert-manager.io/v1/namespaces/ns/certificates
//   collection_path(r, std::nullopt)  ->  /apis/<g>/<v>/<plural> (all namespaces, or a
//                                          cluster-scoped kind)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kube/core/resource.hpp"

namespace kube {

// RFC 3986 percent-encoding of everything except the unreserved characters.
std::string percent_encode(std::string_view text);

// The group-version prefix: "/api/v1" or "/apis/<group>/<version>".
std::string group_version_path(const Resource& r);

// The collection in one namespace; with no namespace (or for a cluster-scoped kind) the
// collection across all namespaces.
std::string collection_path(const Resource& r, const std::optional<std::string>& ns);
std::string object_path(const Resource& r, const std::optional<std::string>& ns, std::string_view name);
// A subresource of one object, e.g. "status".
std::string subresource_path(const Resource& r, const std::optional<std::string>& ns, std::string_view name,
                             std::string_view subresource);

// Query parameters; absent ones are left out. Written in this member order.
struct Query {
    std::optional<std::string> field_manager{};
    std::optional<bool> force{};
    std::optional<bool> watch{};
    std::optional<std::string> resource_version{};
    std::optional<bool> allow_watch_bookmarks{};
    std::optional<std::int64_t> timeout_seconds{};
    std::optional<std::string> label_selector{};
    std::optional<std::string> field_selector{};
    std::optional<std::int64_t> limit{};
    std::optional<std::string> continue_token{};
    std::optional<std::string> propagation_policy{};
    std::optional<std::string> dry_run{};

    bool operator==(const Query&) const = default;
};

// "" when no parameter is set, else "?a=b&c=d".
std::string query_string(const Query& q);

}  // namespace kube
