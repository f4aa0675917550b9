#pragma once
// The OpenShift Route (route.openshift.io/v1) of a network with `spec.route`: TLS passthrough to
// the Service port of the first TLS listener, routed by SNI on the router's TLS port.
//
// The Route is not a kind the cluster layer knows, so its records live here, and the apply step
// sends `route_patch(...)` (JSON text) through a handle for a kind given at run time (`route_resource()`).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kube/core/meta.hpp"
#include "kube/core/resource.hpp"
#include "network_operator/types.hpp"

namespace network_operator::resources {

struct RouteTargetReference {
    std::string kind;
    std::string name;
    std::optional<std::int32_t> weight;
    bool operator==(const RouteTargetReference&) const = default;
};

struct RoutePort {
    std::string target_port;
    bool operator==(const RoutePort&) const = default;
};

struct RouteTlsConfig {
    std::string termination;
    std::optional<std::string> insecure_edge_termination_policy;
    bool operator==(const RouteTlsConfig&) const = default;
};

struct OcpRouteSpec {
    std::optional<std::string> host;
    RouteTargetReference to;
    std::optional<RoutePort> port;
    std::optional<RouteTlsConfig> tls;
    std::optional<std::string> wildcard_policy;
    bool operator==(const OcpRouteSpec&) const = default;
};

struct OcpRoute {
    kube::ObjectMeta metadata;
    OcpRouteSpec spec;
    bool operator==(const OcpRoute&) const = default;
};

// JSON in the member names of OpenShift's Route schema; absent optionals left out.
void to_json(nlohmann::json& j, const RouteTargetReference& v);
void to_json(nlohmann::json& j, const RoutePort& v);
void to_json(nlohmann::json& j, const RouteTlsConfig& v);
void to_json(nlohmann::json& j, const OcpRouteSpec& v);
// The same as JSON text, for nested records in request bodies.
void write_json(std::string& out, const RouteTargetReference& v);
void write_json(std::string& out, const RoutePort& v);
void write_json(std::string& out, const RouteTlsConfig& v);
void write_json(std::string& out, const OcpRouteSpec& v);

inline constexpr std::string_view ROUTE_GROUP = "route.openshift.io";
inline constexpr std::string_view ROUTE_VERSION = "v1";
inline constexpr std::string_view ROUTE_KIND = "Route";
inline constexpr std::string_view ROUTE_PLURAL = "routes";
inline constexpr std::string_view ROUTE_API_VERSION = "route.openshift.io/v1";

// group route.openshift.io, version v1, kind Route, plural routes, namespaced.
const kube::Resource& route_resource();

// Only called when `spec.route` is present. Named as the network; host from `spec.route.host`;
// to the Service of the same name with weight 100; port the name of the first TLS listener's
// port (left out when there is none, which the schema rules out); passthrough termination with
// plain text refused.
OcpRoute build_route(const ErgoNetwork& network);

// The apply body, as JSON text: exactly "apiVersion" ("route.openshift.io/v1"), "kind"
// ("Route"), "metadata" and "spec", in this order, whatever the record holds.
std::string route_patch(const OcpRoute& route);

}  // namespace network_operator::resources
