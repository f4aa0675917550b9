#pragma once
// The OpenShift Route (route.openshift.io/v1) of a bouncer that asks for one (`spec.route`).
//
// The Route is not a standard kind, so it has its own records here, written in the member names
// of OpenShift's Route schema (absent optionals left out). The bouncer's Route passes TLS through
// to the Service port of the first TLS listener: IRC over TLS is not HTTP, so the router can only
// route it by SNI and must not terminate it.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kube/core/meta.hpp"
#include "kube/core/resource.hpp"
#include "types.hpp"

namespace bouncer::resources {

struct RouteTargetReference {
    std::string kind;
    std::string name;
    std::optional<std::int32_t> weight;
    bool operator==(const RouteTargetReference&) const = default;
};

struct RoutePort {
    std::string target_port;  // a Service port's name, or a number written as text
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

void to_json(nlohmann::json& j, const RouteTargetReference& v);
void to_json(nlohmann::json& j, const RoutePort& v);
void to_json(nlohmann::json& j, const RouteTlsConfig& v);
void to_json(nlohmann::json& j, const OcpRouteSpec& v);

// Group "route.openshift.io", version "v1", kind "Route", plural "routes".
const kube::Resource& route_resource();

// Only called when `spec.route` is set. Host from `spec.route.host`, to the Service "<name>"
// (weight 100), target port the name of the first TLS listener's port (the first listener's when
// none serves TLS, which the schema forbids), TLS passthrough, wildcard policy None.
OcpRoute build_route(const SojuBouncer& bouncer);

// The apply body: exactly "apiVersion" ("route.openshift.io/v1"), "kind" ("Route"), "metadata"
// and "spec", in this order, whatever the record holds.
nlohmann::ordered_json route_body(const OcpRoute& route);

}  // namespace bouncer::resources
