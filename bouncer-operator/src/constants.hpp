#pragma once
// Names the bouncer operator writes into the cluster and its database: one place for each, so a
// rename never leaves a stray copy behind.

#include <chrono>
#include <string_view>

namespace bouncer {

inline constexpr std::string_view API_GROUP = "irc.hosting.dev";
inline constexpr std::string_view API_VERSION = "irc.hosting.dev/v1alpha1";
inline constexpr std::string_view KIND = "SojuBouncer";
inline constexpr std::string_view PLURAL = "sojubouncers";

// Server-side apply owner of every field the operator writes, status included.
inline constexpr std::string_view FIELD_MANAGER = "bouncer-operator";
// Holds a deleted bouncer until its tenant database is gone.
inline constexpr std::string_view FINALIZER_NAME = "irc.hosting.dev/tenant-database";

// Labels on every owned object.
inline constexpr std::string_view LABEL_NAME = "app.kubernetes.io/name";
inline constexpr std::string_view LABEL_INSTANCE = "app.kubernetes.io/instance";
inline constexpr std::string_view LABEL_MANAGED_BY = "app.kubernetes.io/managed-by";
inline constexpr std::string_view APP_NAME = "soju";
// Pod-template annotation that changes whenever the configuration text does.
inline constexpr std::string_view CONFIG_HASH_ANNOTATION = "irc.hosting.dev/config-hash";

// The one condition the operator maintains.
inline constexpr std::string_view CONDITION_READY = "Ready";
inline constexpr std::string_view STATUS_TRUE = "True";
inline constexpr std::string_view STATUS_FALSE = "False";
inline constexpr std::string_view REASON_RECONCILED = "Reconciled";
inline constexpr std::string_view REASON_ERROR = "Error";
inline constexpr std::string_view MESSAGE_APPLIED = "all resources applied";

// A bouncer is looked at again this long after a successful pass.
inline constexpr std::chrono::seconds REQUEUE_AFTER{300};

// Keys of the Secrets the operator reads.
inline constexpr std::string_view PASSWORD_KEY = "password";
inline constexpr std::string_view CLIENT_ID_KEY = "client-id";
inline constexpr std::string_view CLIENT_SECRET_KEY = "client-secret";
// Key of the configuration text in the bouncer's ConfigMap.
inline constexpr std::string_view CONFIG_KEY = "config";

// Paths inside the bouncer's container.
inline constexpr std::string_view CONFIG_DIR = "/etc/soju";
inline constexpr std::string_view CONFIG_PATH = "/etc/soju/config";
inline constexpr std::string_view TLS_DIR = "/etc/soju/tls";
inline constexpr std::string_view TLS_CERT_PATH = "/etc/soju/tls/tls.crt";
inline constexpr std::string_view TLS_KEY_PATH = "/etc/soju/tls/tls.key";

}  // namespace bouncer
