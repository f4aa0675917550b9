/*
 * Fills the Route records from a bouncer and turns them into the JSON sent to the cluster.
 * build_route chooses the target port from the shared endpoint list, and route_body serialises
 * metadata and spec, reaching the to_json overloads through nlohmann's argument-dependent lookup.
 */
#include "resources/route.hpp"

#include "resources/common.hpp"

namespace bouncer::resources {

void to_json(nlohmann::json& j, const RouteTargetReference& v) {
    j = {{"kind", v.kind}, {"name", v.name}};
    if (v.weight) j["weight"] = *v.weight;
}

void to_json(nlohmann::json& j, const RoutePort& v) { j = {{"targetPort", v.target_port}}; }

void to_json(nlohmann::json& j, const RouteTlsConfig& v) {
    j = {{"termination", v.termination}};
    if (v.insecure_edge_termination_policy) j["insecureEdgeTerminationPolicy"] = *v.insecure_edge_termination_policy;
}

void to_json(nlohmann::json& j, const OcpRouteSpec& v) {
    j = nlohmann::json::object();
    // Absent optionals are left out rather than written as null; only the target is written
    // unconditionally.
    if (v.host) j["host"] = *v.host;
    j["to"] = v.to;
    if (v.port) j["port"] = *v.port;
    if (v.tls) j["tls"] = *v.tls;
    if (v.wildcard_policy) j["wildcardPolicy"] = *v.wildcard_policy;
}

const kube::Resource& route_resource() {
    static const kube::Resource r{"route.openshift.io", "v1", "Route", "routes", true};
    return r;
}

OcpRoute build_route(const SojuBouncer& bouncer) {
    const std::string name = bouncer.metadata.name.value_or("");
    OcpRoute r;
    r.metadata = owned_metadata(bouncer, name);
    if (bouncer.spec.route) r.spec.host = bouncer.spec.route->host;
    r.spec.to = RouteTargetReference{"Service", name, 100};
    auto eps = endpoints(bouncer);
    // Points into eps, so the loop must bind by reference and eps must outlive the last use of
    // target.
    const Endpoint* target = nullptr;
    for (const auto& e : eps)
        if (e.listener.tls) {
            target = &e;
            break;
        }
    if (!target && !eps.empty()) target = &eps.front();
    // With no listeners at all the port stays absent.
    if (target) r.spec.port = RoutePort{target->name};
    r.spec.tls = RouteTlsConfig{"passthrough", "None"};
    r.spec.wildcard_policy = "None";
    return r;
}

nlohmann::ordered_json route_body(const OcpRoute& route) {
    // An ordered_json keeps insertion order, whereas a plain nlohmann::json sorts its keys, as it
    // still does inside metadata and spec.
    nlohmann::ordered_json body;
    body["apiVersion"] = route_resource().api_version();
    body["kind"] = route_resource().kind;
    body["metadata"] = nlohmann::json(route.metadata);
    body["spec"] = nlohmann::json(route.spec);
    return body;
}

}  // namespace bouncer::resources
