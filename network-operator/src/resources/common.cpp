/*
 * Holds the pieces that the resource builders share: names, labels, ownership, metadata and the
 * ports read from listener addresses. object_meta joins the first four, so objects built with it
 * carry the network's namespace and the same labels. labels starts from selector_labels, which
 * keeps every labelled object matched by the selector.
 */
#include "network_operator/resources/common.hpp"

#include <algorithm>
#include <charconv>

#include "network_operator/constants.hpp"

namespace network_operator::resources {

std::string network_name(const ErgoNetwork& network) { return network.metadata.name.value_or(""); }

// Built member by member: a braced list of pairs would make every text twice.
kube::StringMap selector_labels(const ErgoNetwork& network) {
    kube::StringMap l;
    l.emplace(LABEL_NAME, APP_NAME);
    l.emplace(LABEL_INSTANCE, network.metadata.name ? std::string_view(*network.metadata.name) : std::string_view());
    return l;
}

kube::StringMap labels(const ErgoNetwork& network) {
    auto l = selector_labels(network);
    l.emplace(LABEL_MANAGED_BY, FIELD_MANAGER);
    return l;
}

// Kubernetes identifies an owner by its uid, so without one there is no reference at all. With it,
// the garbage collector removes the object once the network is deleted.
std::optional<kube::OwnerReference> owner_reference(const ErgoNetwork& network) {
    if (!network.metadata.uid || network.metadata.uid->empty()) return std::nullopt;
    return kube::OwnerReference{
        .api_version = std::string(API_VERSION),
        .kind = std::string(KIND),
        .name = network_name(network),
        .uid = *network.metadata.uid,
        .controller = true,
        .block_owner_deletion = true,
    };
}

kube::ObjectMeta object_meta(const ErgoNetwork& network, std::string name, bool owned) {
    kube::ObjectMeta m;
    m.name = std::move(name);
    m.namespace_ = network.metadata.namespace_;
    m.labels = labels(network);
    if (owned) {
        if (auto ref = owner_reference(network)) m.owner_references = std::vector{*ref};
    }
    return m;
}

// Reads the number after the last colon, so IPv6 addresses work: "[::1]:6697" gives 6697 and
// ":6667" gives 6667. "6667", "host:", ":6697x" and ":70000" all give nullopt.
std::optional<std::int32_t> listener_port(const std::string& address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const char* first = address.data() + colon + 1;
    const char* last = address.data() + address.size();
    if (first == last) return std::nullopt;
    std::int32_t port = 0;
    auto [end, ec] = std::from_chars(first, last, port);
    if (ec != std::errc{} || end != last || port < 1 || port > 65535) return std::nullopt;
    return port;
}

std::vector<ListenPort> listen_ports(const ErgoNetwork& network) {
    std::vector<ListenPort> out;
    for (const auto& l : network.spec.listeners) {
        auto port = listener_port(l.address);
        if (!port) continue;
        if (std::ranges::any_of(out, [&](const ListenPort& p) { return p.port == *port; })) continue;
        out.push_back({(l.tls ? "ircs-" : "irc-") + std::to_string(*port), *port, l.tls});
    }
    return out;
}

}  // namespace network_operator::resources
