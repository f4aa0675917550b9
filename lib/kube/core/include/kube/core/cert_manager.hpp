/*
 * Models a cert-manager Certificate as value types shaped like its JSON, with the conversions
 * declared at the end. The spec says which names to certify, who issues and which Secret receives
 * the result; the status reports progress through conditions and validity times. Optional members
 * keep "absent" apart from an empty value, so that cert-manager's defaults can apply. Comparison
 * is memberwise and includes the status.
 */
#pragma once
// cert-manager.io/v1 Certificate: the operators ask for a server certificate in a Secret.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kube/core/json_io.hpp"
#include "kube/core/meta.hpp"
#include "kube/core/resource.hpp"

namespace kube {

// An Issuer is looked up in the Certificate's own namespace, a ClusterIssuer across the cluster,
// so a wrong kind means the issuer isn't found.
struct CertificateIssuerRef {
    std::string name{};
    std::optional<std::string> kind{};   // "Issuer" (default) | "ClusterIssuer"
    std::optional<std::string> group{};  // "cert-manager.io" (default)
    bool operator==(const CertificateIssuerRef&) const = default;
};

struct CertificatePrivateKey {
    std::optional<std::string> algorithm{};  // "RSA" | "ECDSA" | "Ed25519"
    std::optional<std::int32_t> size{};
    std::optional<std::string> encoding{};         // "PKCS1" | "PKCS8"
    std::optional<std::string> rotation_policy{};  // "Never" | "Always"
    bool operator==(const CertificatePrivateKey&) const = default;
};

struct CertificateSecretTemplate {
    std::optional<StringMap> labels{};
    std::optional<StringMap> annotations{};
    bool operator==(const CertificateSecretTemplate&) const = default;
};

struct CertificateSpec {
    // cert-manager writes the key and certificate to the Secret of this name in the Certificate's
    // namespace.
    std::string secret_name{};
    std::optional<std::vector<std::string>> dns_names{};
    std::optional<std::vector<std::string>> ip_addresses{};
    std::optional<std::string> common_name{};
    CertificateIssuerRef issuer_ref{};
    // Go durations have no unit for days, so 90 days is written as 90 * 24 = "2160h".
    std::optional<std::string> duration{};      // Go duration text, "2160h"
    std::optional<std::string> renew_before{};  // Go duration text
    std::optional<std::vector<std::string>> usages{};
    std::optional<CertificatePrivateKey> private_key{};
    std::optional<CertificateSecretTemplate> secret_template{};
    std::optional<bool> is_ca{};  // JSON "isCA"
    std::optional<std::int32_t> revision_history_limit{};
    bool operator==(const CertificateSpec&) const = default;
};

// status is text, not a bool, because "Unknown" is a third state. A certificate is usable once the
// entry of type "Ready" says "True".
struct CertificateCondition {
    std::string type{};    // "Ready" | "Issuing"
    std::string status{};  // "True" | "False" | "Unknown"
    std::optional<std::string> reason{};
    std::optional<std::string> message{};
    std::optional<std::string> last_transition_time{};
    std::optional<std::int64_t> observed_generation{};
    bool operator==(const CertificateCondition&) const = default;
};

struct CertificateStatus {
    std::optional<std::vector<CertificateCondition>> conditions{};
    std::optional<std::string> not_before{};
    std::optional<std::string> not_after{};
    std::optional<std::string> renewal_time{};
    std::optional<std::int32_t> revision{};
    bool operator==(const CertificateStatus&) const = default;
};

// spec is a plain member, so callers can fill it without creating it first; status stays empty
// until one is reported.
struct Certificate {
    ObjectMeta metadata{};
    CertificateSpec spec{};
    std::optional<CertificateStatus> status{};

    static const Resource& resource();
    bool operator==(const Certificate&) const = default;
};

KUBE_JSON_DECLARE(CertificateIssuerRef);
KUBE_JSON_DECLARE(CertificatePrivateKey);
KUBE_JSON_DECLARE(CertificateSecretTemplate);
KUBE_JSON_DECLARE(CertificateSpec);
KUBE_JSON_DECLARE(CertificateCondition);
KUBE_JSON_DECLARE(CertificateStatus);
KUBE_JSON_DECLARE(Certificate);

}  // namespace kube
