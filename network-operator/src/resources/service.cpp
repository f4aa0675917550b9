/*
 * Builds the cluster-internal Service that fronts the network's pod, with one TCP port per
 * listener and the selector the Deployment uses.
 */
#include "network_operator/resources/service.hpp"

#include "network_operator/resources/common.hpp"

namespace network_operator::resources {

kube::Service build_service(const ErgoNetwork& network) {
    kube::Service svc;
    svc.metadata = object_meta(network, network_name(network), true);
    kube::ServiceSpec spec;
    spec.type = "ClusterIP";
    spec.selector = selector_labels(network);
    std::vector<kube::ServicePort> ports;
    for (const auto& p : listen_ports(network)) {
        kube::ServicePort sp;
        sp.name = p.name;
        sp.port = p.port;
        // The target is the container port's name, not its number. It resolves because
        // build_deployment names its ports from the same listen_ports result.
        sp.target_port = kube::IntOrString(p.name);
        sp.protocol = "TCP";
        ports.push_back(std::move(sp));
    }
    spec.ports = std::move(ports);
    svc.spec = std::move(spec);
    return svc;
}

}  // namespace network_operator::resources
