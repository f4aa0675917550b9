#pragma once
// The network operator's fixed names: its API, field manager, labels and condition vocabulary.

#include <chrono>
#include <string_view>

namespace network_operator {

inline constexpr std::string_view API_GROUP = "irc.hosting.dev";
inline constexpr std::string_view VERSION = "v1alpha1";
inline constexpr std::string_view API_VERSION = "irc.hosting.dev/v1alpha1";
inline constexpr std::string_view KIND = "ErgoNetwork";
inline constexpr std::string_view PLURAL = "ergonetworks";

// Every write of the operator, the status included, is a server-side apply by this manager.
inline constexpr std::string_view FIELD_MANAGER = "network-operator";

inline constexpr std::string_view LABEL_NAME = "app.kubernetes.io/name";
inline constexpr std::string_view LABEL_INSTANCE = "app.kubernetes.io/instance";
inline constexpr std::string_view LABEL_MANAGED_BY = "app.kubernetes.io/managed-by";
inline constexpr std::string_view APP_NAME = "ergo";

inline constexpr std::string_view CONDITION_READY = "Ready";
inline constexpr std::string_view STATUS_TRUE = "True";
inline constexpr std::string_view STATUS_FALSE = "False";
inline constexpr std::string_view REASON_RECONCILED = "Reconciled";
inline constexpr std::string_view REASON_ERROR = "Error";
inline constexpr std::string_view MESSAGE_APPLIED = "all resources applied";

// A network that applied cleanly is looked at again after this long.
inline constexpr std::chrono::seconds REQUEUE_AFTER{300};

// Secret keys the credential readers look up.
inline constexpr std::string_view OPER_HASH_KEY = "password-hash";
inline constexpr std::string_view OAUTH2_SECRET_KEY = "client-secret";

// Names of owned objects, from the network's name.
inline constexpr std::string_view PVC_SUFFIX = "-data";
inline constexpr std::string_view TLS_SUFFIX = "-tls";
inline constexpr std::string_view CONFIG_SUFFIX = "-config";

}  // namespace network_operator
