#include "network_operator/resources/certificate.hpp"

#include "network_operator/constants.hpp"
#include "network_operator/resources/common.hpp"

namespace network_operator::resources {

std::string tls_secret_name(const ErgoNetwork& network) { return network_name(network) + std::string(TLS_SUFFIX); }

kube::Certificate build_certificate(const ErgoNetwork& network) {
    kube::Certificate cert;
    cert.metadata = object_meta(network, tls_secret_name(network), true);
    cert.spec.secret_name = tls_secret_name(network);
    if (const auto& tls = network.spec.tls) {
        cert.spec.dns_names = tls->dns_names;
        cert.spec.issuer_ref = kube::CertificateIssuerRef{
            .name = tls->issuer_ref.name,
            .kind = tls->issuer_ref.kind,
            .group = "cert-manager.io",
        };
    }
    cert.spec.usages = std::vector<std::string>{"digital signature", "key encipherment", "server auth"};
    // RSA (cert-manager's default) for the widest range of IRC clients; a renewal gets a fresh
    // key; the Secret is labelled like everything else of the network.
    cert.spec.private_key = kube::CertificatePrivateKey{
        .algorithm = "RSA", .size = 2048, .encoding = std::nullopt, .rotation_policy = "Always"};
    cert.spec.secret_template = kube::CertificateSecretTemplate{.labels = labels(network), .annotations = std::nullopt};
    return cert;
}

}  // namespace network_operator::resources
