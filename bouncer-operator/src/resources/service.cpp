/*
 * Builds the ClusterIP Service that exposes every listener endpoint under its own port name.
 */
#include "resources/service.hpp"

#include "resources/common.hpp"

namespace bouncer::resources {

kube::Service build_service(const SojuBouncer& bouncer) {
    kube::Service s;
    s.metadata = owned_metadata(bouncer, bouncer.metadata.name.value_or(""));
    kube::ServiceSpec spec;
    spec.type = "ClusterIP";
    spec.selector = selector_labels(bouncer);
    std::vector<kube::ServicePort> ports;
    for (const auto& e : endpoints(bouncer)) {
        kube::ServicePort p;
        p.name = e.name;
        p.port = e.port;
        // Targets the container port by name, so build_deployment must name its ports from the
        // same endpoints() list.
        p.target_port = kube::IntOrString(e.name);
        p.protocol = "TCP";
        ports.push_back(std::move(p));
    }
    spec.ports = std::move(ports);
    s.spec = std::move(spec);
    return s;
}

}  // namespace bouncer::resources
