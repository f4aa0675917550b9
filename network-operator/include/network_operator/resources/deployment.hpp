#pragma once
// The Deployment "<name>": one Ergo pod on the network's claim.
//
// One replica with the Recreate strategy: the datastore is a single-writer file on a
// ReadWriteOnce claim, so an old pod must be gone before a new one opens it. The container runs
// `/ircd-bin/ergo run --conf /etc/ergo/conf/ircd.yaml` (bypassing the image's run.sh, which would
// write its own configuration), with the claim as the data folder /ircd, the ConfigMap and the
// certificate Secret (when `spec.tls` is present) mounted read-only, one port per listener port,
// requests and limits from `spec.resources`, TCP probes, and the restricted security context
// (non-root with the configured user and group, no privilege escalation, every capability
// dropped, read-only root filesystem, RuntimeDefault seccomp); the claim is writable through the
// pod's fsGroup.
//
// Credentials never pass through the ConfigMap. For each one that the credential readers found,
// the container takes the raw value from the Secret by secretKeyRef and Ergo reads it through an
// environment override (the configuration allows them):
// - OPER_PASSWORD_HASH from the oper Secret's "password-hash", and ERGO__OPERS, the whole opers
//   map as one JSON value {"admin":{"class":<class>,"password":"$(OPER_PASSWORD_HASH)"}} (Ergo
//   refuses an override of one oper's field);
// - OAUTH2_CLIENT_SECRET from the OAuth2 Secret's "client-secret", and
//   ERGO__ACCOUNTS__OAUTH2__CLIENT_SECRET = "$(OAUTH2_CLIENT_SECRET)", quoted, since Ergo reads
//   each override as YAML.
// The kubelet expands $(NAME) from the variables before it; the expanded value is not read
// again, so the value check of the apply sequence (no quote, backslash or control character)
// is what keeps it a plain string for Ergo.

#include "kube/core/apps_v1.hpp"
#include "network_operator/settings.hpp"
#include "network_operator/types.hpp"

namespace network_operator::resources {

// Which credentials the readers found, so that an absent one yields no variable and no override.
struct FoundCredentials {
    bool oper_hash = false;
    bool oauth2_secret = false;
    bool operator==(const FoundCredentials&) const = default;
};

inline constexpr std::string_view ENV_OPER_HASH = "OPER_PASSWORD_HASH";
inline constexpr std::string_view ENV_OPERS = "ERGO__OPERS";
inline constexpr std::string_view ENV_OAUTH2_SECRET = "OAUTH2_CLIENT_SECRET";
inline constexpr std::string_view ENV_OAUTH2_OVERRIDE = "ERGO__ACCOUNTS__OAUTH2__CLIENT_SECRET";

// True when `value`, put between the double quotes of an override by the kubelet's $(NAME)
// expansion, reads back unchanged: no '"', no '\', no control character (C0, DEL, C1), and no
// U+FFFD, which the credential readers put where the Secret held bytes that are not UTF-8 (the
// variable itself would carry those raw bytes, and Ergo's YAML reader refuses them).
bool survives_override(std::string_view value);

kube::Deployment build_deployment(const ErgoNetwork& network, const Settings& settings, FoundCredentials found);

}  // namespace network_operator::resources
