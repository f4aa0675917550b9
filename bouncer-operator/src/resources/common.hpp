#pragma once
// What the builders share: the metadata of every owned object and the names of the bouncer's
// endpoints.

#include <cstdint>
#include <string>
#include <vector>

#include "kube/core/meta.hpp"
#include "types.hpp"

namespace bouncer::resources {

// The labels that select the bouncer's pods: app.kubernetes.io/name and instance.
kube::StringMap selector_labels(const SojuBouncer& bouncer);

// Metadata of an owned object: `name`, the bouncer's namespace (when it has one), the selector
// labels plus app.kubernetes.io/managed-by, and a controller owner reference to the bouncer
// (only when the bouncer carries a uid, which every object from the server does), so the
// cluster's garbage collector removes the object with the bouncer.
kube::ObjectMeta owned_metadata(const SojuBouncer& bouncer, std::string name);

// One listener as a container and Service port.
struct Endpoint {
    std::string name;     // "ircs", "irc", "wss" or "ws", with "-2", "-3" ... for repeats
    std::int32_t port;    // from the address; 0 when it has none (the schema requires one)
    Listener listener;
};

std::vector<Endpoint> endpoints(const SojuBouncer& bouncer);

// The port of "[host]:port"; 0 when there is no usable one.
std::int32_t listener_port(const std::string& address);

// The Secret cert-manager writes the bouncer's certificate into, and whether the bouncer uses it
// (it asks for a Certificate or serves any listener with TLS).
std::string certificate_secret_name(const SojuBouncer& bouncer);
bool uses_certificate(const SojuBouncer& bouncer);

}  // namespace bouncer::resources
