#include "network_operator/resources/route.hpp"

#include "network_operator/resources/common.hpp"

namespace network_operator::resources {

void to_json(nlohmann::json& j, const RouteTargetReference& v) {
    j = nlohmann::json::object();
    j["kind"] = v.kind;
    j["name"] = v.name;
    if (v.weight) j["weight"] = *v.weight;
}

void to_json(nlohmann::json& j, const RoutePort& v) { j = nlohmann::json{{"targetPort", v.target_port}}; }

void to_json(nlohmann::json& j, const RouteTlsConfig& v) {
    j = nlohmann::json::object();
    j["termination"] = v.termination;
    if (v.insecure_edge_termination_policy) j["insecureEdgeTerminationPolicy"] = *v.insecure_edge_termination_policy;
}

void to_json(nlohmann::json& j, const OcpRouteSpec& v) {
    j = nlohmann::json::object();
    if (v.host) j["host"] = *v.host;
    j["to"] = v.to;
    if (v.port) j["port"] = *v.port;
    if (v.tls) j["tls"] = *v.tls;
    if (v.wildcard_policy) j["wildcardPolicy"] = *v.wildcard_policy;
}

const kube::Resource& route_resource() {
    static const kube::Resource r{std::string(ROUTE_GROUP), std::string(ROUTE_VERSION), std::string(ROUTE_KIND),
                                  std::string(ROUTE_PLURAL), true};
    return r;
}

OcpRoute build_route(const ErgoNetwork& network) {
    OcpRoute route;
    route.metadata = object_meta(network, network_name(network), true);
    if (network.spec.route) route.spec.host = network.spec.route->host;
    route.spec.to = RouteTargetReference{.kind = "Service", .name = network_name(network), .weight = 100};
    for (const auto& p : listen_ports(network)) {
        if (p.tls) {
            route.spec.port = RoutePort{p.name};
            break;
        }
    }
    route.spec.tls = RouteTlsConfig{.termination = "passthrough", .insecure_edge_termination_policy = "None"};
    route.spec.wildcard_policy = "None";
    return route;
}

nlohmann::json route_patch(const OcpRoute& route) {
    // nlohmann::json keeps object members sorted, and these four sort into the required order.
    nlohmann::json body = nlohmann::json::object();
    body["apiVersion"] = ROUTE_API_VERSION;
    body["kind"] = ROUTE_KIND;
    body["metadata"] = route.metadata;
    body["spec"] = route.spec;
    return body;
}

}  // namespace network_operator::resources
