#pragma once
// The bouncer's ConfigMap, "<name>-config", whose "config" entry is soju's configuration file.
//
// The text names the host, the listeners, the certificate files (when the bouncer serves TLS),
// the tenant database (host, port, role, database and sslmode, but no password: soju's driver
// reads PGPASSWORD, which the Deployment takes from the database Secret), the message store, and
// the OAuth2 check when `auth_url` is given. Every value is written in scfg quoting, so nothing a
// user puts into the resource can add a directive. A comment carries a short SHA-256 digest of
// the tenant password, never the password: a new password changes the text, its hash and with it
// the pods, which would otherwise keep logging in with the old one.
//
// The OAuth2 URL carries the client secret; soju has no other source for it, so it stays in
// this text (and nowhere else the operator writes or logs).

#include <optional>
#include <string>

#include "kube/core/core_v1.hpp"
#include "settings.hpp"
#include "types.hpp"

namespace bouncer::resources {

std::string build_soju_config(const SojuBouncer& bouncer, const std::string& tenant_uri,
                              const std::optional<std::string>& auth_url, const Settings& settings);

kube::ConfigMap build_configmap(const SojuBouncer& bouncer, const std::string& tenant_uri,
                                const std::optional<std::string>& auth_url, const Settings& settings);

std::string configmap_name(const SojuBouncer& bouncer);

// "ircs://:6697", "irc+insecure://...", "wss://...", "ws+insecure://..." by the listener's flags.
std::string listen_uri(const Listener& listener);

}  // namespace bouncer::resources
