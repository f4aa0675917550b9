/*
 * Builds an OpenShift Route to the network's Service and serializes it as an apply body.
 * build_route fills the record and route_patch turns it into text; both the JSON value and the
 * text forms come from the same member descriptions, so a member added there reaches both. The
 * router passes TLS through unopened, so the server behind it has to present the certificate
 * itself.
 */
#include "network_operator/resources/route.hpp"

#include <type_traits>

#include "kube/core/json_io.hpp"
#include "network_operator/resources/common.hpp"

namespace network_operator::resources {

// Found by kube::json_io's writers through the records' namespace.
KUBE_DESCRIBE(RouteTargetReference) {
    io("kind", r.kind);
    io("name", r.name);
    io("weight", r.weight);
}
KUBE_DESCRIBE(RoutePort) { io("targetPort", r.target_port); }
KUBE_DESCRIBE(RouteTlsConfig) {
    io("termination", r.termination);
    io("insecureEdgeTerminationPolicy", r.insecure_edge_termination_policy);
}
KUBE_DESCRIBE(OcpRouteSpec) {
    io("host", r.host);
    io("to", r.to);
    io("port", r.port);
    io("tls", r.tls);
    io("wildcardPolicy", r.wildcard_policy);
}
// The apply body's four members, in this order, whatever the record holds.
KUBE_DESCRIBE(OcpRoute) {
    io.constant("apiVersion", ROUTE_API_VERSION);
    io.constant("kind", ROUTE_KIND);
    io("metadata", r.metadata);
    io("spec", r.spec);
}


void to_json(nlohmann::json& j, const RouteTargetReference& v) { kube::json_io::write(j, v); }
void to_json(nlohmann::json& j, const RoutePort& v) { kube::json_io::write(j, v); }
void to_json(nlohmann::json& j, const RouteTlsConfig& v) { kube::json_io::write(j, v); }
void to_json(nlohmann::json& j, const OcpRouteSpec& v) { kube::json_io::write(j, v); }
void write_json(std::string& out, const RouteTargetReference& v) { kube::json_io::write_text(out, v); }
void write_json(std::string& out, const RoutePort& v) { kube::json_io::write_text(out, v); }
void write_json(std::string& out, const RouteTlsConfig& v) { kube::json_io::write_text(out, v); }
void write_json(std::string& out, const OcpRouteSpec& v) { kube::json_io::write_text(out, v); }

// Built on the first call and shared afterwards; C++ makes that initialization thread-safe, and
// the returned reference stays valid until program exit.
const kube::Resource& route_resource() {
    static const kube::Resource r{std::string(ROUTE_GROUP), std::string(ROUTE_VERSION), std::string(ROUTE_KIND),
                                  std::string(ROUTE_PLURAL), true};
    return r;
}

OcpRoute build_route(const ErgoNetwork& network) {
    OcpRoute route;
    route.metadata = object_meta(network, network_name(network), true);
    if (network.spec.route) route.spec.host = network.spec.route->host;
    // The target is the Service that build_service names with the same network_name call. As the
    // only target it receives all traffic, whatever its weight.
    route.spec.to = RouteTargetReference{.kind = "Service", .name = network_name(network), .weight = 100};
    // Takes the first TLS listener and refers to it by port name. With listeners plain, TLS, TLS
    // the second one is used; with no TLS listener the port stays unset.
    for (const auto& p : listen_ports(network)) {
        if (p.tls) {
            route.spec.port = RoutePort{p.name};
            break;
        }
    }
    // Passthrough routing picks the target by the server name in the TLS handshake, so clients
    // have to send one. The None policy refuses plain HTTP on the route.
    route.spec.tls = RouteTlsConfig{.termination = "passthrough", .insecure_edge_termination_policy = "None"};
    route.spec.wildcard_policy = "None";
    return route;
}

// The reservation only avoids regrowth; longer bodies still fit.
std::string route_patch(const OcpRoute& route) {
    std::string out;
    out.reserve(1024);
    kube::json_io::write_text(out, route);
    return out;
}

}  // namespace network_operator::resources
