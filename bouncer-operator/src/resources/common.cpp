/*
 * Derives what a bouncer's resources have in common: labels, owner metadata, endpoint names with
 * their ports, and the certificate's name and need. It reads only the SojuBouncer passed in, so
 * equal input gives equal output.
 */
#include "resources/common.hpp"

#include <charconv>
#include <map>

#include "constants.hpp"

namespace bouncer::resources {

kube::StringMap selector_labels(const SojuBouncer& bouncer) {
    return {{std::string(LABEL_NAME), std::string(APP_NAME)},
            {std::string(LABEL_INSTANCE), bouncer.metadata.name.value_or("")}};
}

kube::ObjectMeta owned_metadata(const SojuBouncer& bouncer, std::string name) {
    kube::ObjectMeta m;
    m.name = std::move(name);
    m.namespace_ = bouncer.metadata.namespace_;
    auto labels = selector_labels(bouncer);
    // Added to this copy only, so selector_labels stays free of it.
    labels.emplace(std::string(LABEL_MANAGED_BY), std::string(FIELD_MANAGER));
    m.labels = std::move(labels);
    // Kubernetes rejects an owner reference without a uid or name, so a bouncer lacking either
    // yields metadata without an owner.
    if (bouncer.metadata.uid && !bouncer.metadata.uid->empty() && bouncer.metadata.name) {
        kube::OwnerReference owner;
        owner.api_version = std::string(API_VERSION);
        owner.kind = std::string(KIND);
        owner.name = *bouncer.metadata.name;
        owner.uid = *bouncer.metadata.uid;
        owner.controller = true;
        owner.block_owner_deletion = true;
        m.owner_references = std::vector<kube::OwnerReference>{std::move(owner)};
    }
    return m;
}

std::int32_t listener_port(const std::string& address) {
    // The last colon is the one before the port, so "[::]:6697" gives 6697.
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return 0;
    std::string_view digits = std::string_view(address).substr(colon + 1);
    std::int32_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // 0 stands for no usable port: "host:", "host:66x" and "host:70000" all end here.
    if (ec != std::errc{} || end != digits.data() + digits.size() || port < 1 || port > 65535) return 0;
    return port;
}

std::vector<Endpoint> endpoints(const SojuBouncer& bouncer) {
    std::vector<Endpoint> out;
    std::map<std::string, int> seen;
    for (const auto& l : bouncer.spec.listeners) {
        std::string base = l.websocket ? (l.tls ? "wss" : "ws") : (l.tls ? "ircs" : "irc");
        // Numbering is per base name and follows listener order: two TLS listeners become "ircs"
        // and "ircs-2", so reordering them swaps their names.
        int n = ++seen[base];
        std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        out.push_back(Endpoint{std::move(name), listener_port(l.address), l});
    }
    return out;
}

std::string certificate_secret_name(const SojuBouncer& bouncer) {
    return bouncer.metadata.name.value_or("") + "-tls";
}

// A single TLS listener is enough, even when `spec.tls` is absent.
bool uses_certificate(const SojuBouncer& bouncer) {
    if (bouncer.spec.tls) return true;
    for (const auto& l : bouncer.spec.listeners)
        if (l.tls) return true;
    return false;
}

}  // namespace bouncer::resources
