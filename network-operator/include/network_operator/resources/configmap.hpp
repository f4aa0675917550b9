#pragma once
// The ConfigMap "<name>-config" with the key "ircd.yaml": the whole Ergo configuration.
//
// The file holds everything Ergo needs to start (network and server name, one listener per
// `Listener`, the send queue, the datastore on the claim, limits, languages off, logging to
// stderr) and never a secret: the operator password hash and the OAuth2 client secret reach
// Ergo through environment overrides that the Deployment takes from the Secrets
// (`allow-environment-overrides: true` is set here for that).
//
// What the file holds for the optional parts of the spec:
// - `networkName` absent: derived from the hostname (see derived_network_name).
// - `maxSendq` absent: 96k. `limits`: each given value, Ergo's recommended default for the others.
// - `cloaking`: server.ip-cloaking enabled with its netname; absent values 32, 64 and 64 bits.
// - `vhosts`: accounts.vhosts with the given values; absent ones: enabled, 64, Ergo's regexp.
// - `oauth2`: accounts.oauth2 (enabled, introspection-url, client-id when given, autocreate,
//   a 10s timeout); the client secret is never written here.
// - an operator hash (`oper_hash` present): the oper classes "chanop" and "server-admin"
//   (every capability); the "admin" oper itself arrives as the whole opers map in ERGO__OPERS.
// Accounts (SASL, registration) are always enabled, so OAUTHBEARER is offered whenever OAuth2 is.

#include <optional>
#include <string>
#include <string_view>

#include "kube/core/core_v1.hpp"
#include "network_operator/types.hpp"

namespace network_operator::resources {

inline constexpr std::string_view CONFIG_KEY = "ircd.yaml";
// Where the Deployment mounts the ConfigMap, the certificate Secret and the claim.
inline constexpr std::string_view CONFIG_DIR = "/etc/ergo/conf";
inline constexpr std::string_view CONFIG_PATH = "/etc/ergo/conf/ircd.yaml";
inline constexpr std::string_view TLS_DIR = "/etc/ergo/tls";
inline constexpr std::string_view DATA_DIR = "/ircd";

inline constexpr std::string_view OPER_NAME = "admin";
inline constexpr std::string_view DEFAULT_OPER_CLASS = "server-admin";

std::string config_map_name(const ErgoNetwork& network);

// `network.name` when the resource gives none: the first label of the hostname, skipping a
// leading "irc" label when more follow ("irc.demo.example" -> "demo", "chat.example.org" ->
// "chat", "localhost.localdomain" -> "localhost").
std::string derived_network_name(const std::string& hostname);

// The Ergo configuration text for the network.
std::string ergo_config(const ErgoNetwork& network, const std::optional<std::string>& oper_hash,
                        const std::optional<std::string>& oauth2_secret);

kube::ConfigMap build_configmap(const ErgoNetwork& network, const std::optional<std::string>& oper_hash,
                                const std::optional<std::string>& oauth2_secret);

}  // namespace network_operator::resources
