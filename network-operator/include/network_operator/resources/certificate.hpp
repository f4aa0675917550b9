#pragma once
// The cert-manager Certificate "<name>-tls" for a network with `spec.tls`. cert-manager writes
// the key pair into the Secret of the same name, which the Deployment mounts for the TLS
// listeners.

#include "kube/core/cert_manager.hpp"
#include "network_operator/types.hpp"

namespace network_operator::resources {

// The Secret name the Certificate fills and the Deployment mounts.
std::string tls_secret_name(const ErgoNetwork& network);

// Only called when `spec.tls` is present; without it the Certificate has no issuer and no names.
kube::Certificate build_certificate(const ErgoNetwork& network);

}  // namespace network_operator::resources
