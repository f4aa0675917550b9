#pragma once
// What every owned object of a network shares: its labels, its owner reference, and the ports
// that the listeners open.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kube/core/meta.hpp"
#include "network_operator/types.hpp"

namespace network_operator::resources {

// app.kubernetes.io/name=ergo, instance=<network name>, managed-by=network-operator.
kube::StringMap labels(const ErgoNetwork& network);
// The two labels that pick the network's pods (name and instance).
kube::StringMap selector_labels(const ErgoNetwork& network);

// A controller reference to the network, so the cluster removes the object with it. Absent when
// the network carries no uid (never the case for objects the runtime delivers).
std::optional<kube::OwnerReference> owner_reference(const ErgoNetwork& network);

// Metadata for an object named `name` in the network's namespace, with the labels and, when
// `owned`, the owner reference.
kube::ObjectMeta object_meta(const ErgoNetwork& network, std::string name, bool owned);

// The network's name, or "" for a network without one (the apply sequence refuses those before
// any builder runs).
std::string network_name(const ErgoNetwork& network);

// One port the server listens on. Listeners that share a port number share one entry (a
// container or Service port is keyed by number and protocol); the first listener decides
// whether it is TLS.
struct ListenPort {
    std::string name;  // "ircs-6697" or "irc-6667": a valid port name, unique per number
    std::int32_t port = 0;
    bool tls = false;
    bool operator==(const ListenPort&) const = default;
};

// The port of an address "[host]:port"; absent when the text after the last ':' is not a
// number from 1 to 65535 (the schema rules such addresses out).
std::optional<std::int32_t> listener_port(const std::string& address);

// The distinct ports of the network's listeners, in the order of the listeners.
std::vector<ListenPort> listen_ports(const ErgoNetwork& network);

}  // namespace network_operator::resources
