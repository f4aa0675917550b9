/*
 * Fills a Certificate from `spec.tls`, with owner metadata and the name taken from the shared
 * resource helpers.
 */
#include "resources/certificate.hpp"

#include "resources/common.hpp"

namespace bouncer::resources {

kube::Certificate build_certificate(const SojuBouncer& bouncer) {
    kube::Certificate c;
    c.metadata = owned_metadata(bouncer, certificate_secret_name(bouncer));
    c.spec.secret_name = certificate_secret_name(bouncer);
    // Without `spec.tls` this falls back to a default TlsSpec instead of reading an empty
    // optional.
    TlsSpec tls = bouncer.spec.tls.value_or(TlsSpec{});
    c.spec.dns_names = tls.dns_names;
    c.spec.issuer_ref.name = tls.issuer_ref.name;
    c.spec.issuer_ref.kind = tls.issuer_ref.kind;
    c.spec.issuer_ref.group = "cert-manager.io";
    c.spec.usages = std::vector<std::string>{"digital signature", "key encipherment", "server auth"};
    return c;
}

}  // namespace bouncer::resources
