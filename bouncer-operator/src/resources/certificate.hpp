#pragma once
// The bouncer's cert-manager Certificate, "<name>-tls", issued into the Secret of the same name
// that the Deployment mounts. Only built when `spec.tls` is set.

#include "kube/core/cert_manager.hpp"
#include "types.hpp"

namespace bouncer::resources {

// dnsNames and the issuer (name, kind, group cert-manager.io) come from `spec.tls`; usages make
// it a TLS server certificate.
kube::Certificate build_certificate(const SojuBouncer& bouncer);

}  // namespace bouncer::resources
